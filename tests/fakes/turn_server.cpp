#include "turn_server.h"

#include "program_run.h"

#include <QMessageAuthenticationCode>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

TurnServer::TurnServer(const QString &address, quint16 port, const QString &secret)
    : address(address)
    , port(port)
    , secret(secret)
{
}

TurnServer::~TurnServer() = default;

bool TurnServer::start(int timeoutMs)
{
    const QString binary = QStandardPaths::findExecutable(
        QStringLiteral("turnserver"), {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
    if (binary.isEmpty()) {
        error = QStringLiteral("coturn's turnserver is not installed");
        return false;
    }
    // setpriv(1) makes the kernel end the server with this process, a crashed test included.
    const QString setpriv = QStandardPaths::findExecutable(
        QStringLiteral("setpriv"), {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (setpriv.isEmpty()) {
        error = QStringLiteral("setpriv (util-linux) is not installed");
        return false;
    }
    const QStringList arguments{
        QStringLiteral("--pdeathsig=KILL"),
        QStringLiteral("--"),
        binary,
        QStringLiteral("-n"), // no configuration file
        QStringLiteral("--verbose"), // prints the listener line waited for below
        QStringLiteral("--no-cli"),
        QStringLiteral("--no-tls"),
        QStringLiteral("--no-dtls"),
        QStringLiteral("--no-tcp"),
        QStringLiteral("--listening-ip=%1").arg(address),
        QStringLiteral("--relay-ip=%1").arg(address),
        QStringLiteral("--listening-port=%1").arg(port),
        QStringLiteral("--min-port=49152"),
        QStringLiteral("--max-port=49407"),
        QStringLiteral("--use-auth-secret"),
        QStringLiteral("--static-auth-secret=%1").arg(secret),
        QStringLiteral("--realm=pelmora.test"),
        QStringLiteral("--log-file=stdout"),
        QStringLiteral("--simple-log"),
        QStringLiteral("--pidfile=%1").arg(directory.filePath(QStringLiteral("turnserver.pid"))),
        QStringLiteral("--userdb=%1").arg(directory.filePath(QStringLiteral("turndb"))),
    };
    program = std::make_unique<ProgramRun>(setpriv, arguments,
                                           QProcessEnvironment::systemEnvironment());
    if (!program->waitForLine(QStringLiteral("UDP listener opened on"), timeoutMs)) {
        error = QStringLiteral("turnserver did not start listening:\n%1").arg(program->transcript());
        return false;
    }
    return true;
}

TurnServer::User TurnServer::temporaryUser(const QString &name, const QDateTime &expiry) const
{
    QString user = QString::number(expiry.toSecsSinceEpoch());
    if (!name.isEmpty())
        user += QLatin1Char(':') + name;
    const QByteArray password = QMessageAuthenticationCode::hash(user.toUtf8(), secret.toUtf8(),
                                                                 QCryptographicHash::Sha1)
                                    .toBase64();
    return {user, QString::fromLatin1(password)};
}

QString TurnServer::transcript() const
{
    if (!program)
        return QString();
    // Collects what has arrived; no server prints this.
    program->waitForLine(QStringLiteral("\n"), 0);
    return program->transcript();
}

QString TurnServer::uri() const
{
    return QStringLiteral("turn:%1:%2?transport=udp").arg(address).arg(port);
}

QString TurnServer::gstreamerUri(const User &user) const
{
    // Put together, not with arg(): the escapes look like its placeholders.
    return QLatin1String("turn://") + QString::fromLatin1(QUrl::toPercentEncoding(user.name))
           + QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(user.password))
           + QLatin1Char('@') + address + QLatin1Char(':') + QString::number(port);
}
