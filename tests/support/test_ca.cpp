#include "test_ca.h"

#include <QFile>
#include <QProcess>

namespace {

constexpr int OPENSSL_TIMEOUT_MS = 60000;

// P-256 keys: quick to make, and every TLS stack of gRPC takes them.
const QStringList EC_KEY{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

} // namespace

TestCa::TestCa(const QStringList &serverNames)
    : names(serverNames)
{
}

bool TestCa::create()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder: ") + dir.errorString();
        return false;
    }
    QStringList sans;
    for (const QString &name : names)
        sans << QStringLiteral("DNS:") + name;
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write ") + extensions.fileName();
        return false;
    }
    extensions.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=" + sans.join(QLatin1Char(',')).toUtf8() + "\n");
    extensions.close();

    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EC_KEY
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                 QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                 QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=Loopback test CA"),
                                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && openssl(QStringList{QStringLiteral("req")} + EC_KEY
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                 QStringLiteral("-out"), QStringLiteral("server.csr"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=") + names.value(0)})
        && openssl(QStringList{QStringLiteral("x509"), QStringLiteral("-req"),
                               QStringLiteral("-in"), QStringLiteral("server.csr"),
                               QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                               QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                               QStringLiteral("-CAcreateserial"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                               QStringLiteral("-out"), QStringLiteral("server.pem")});
}

QString TestCa::caCertificatePath() const
{
    return dir.filePath(QStringLiteral("ca.pem"));
}

QByteArray TestCa::caCertificatePem() const
{
    return readFile(QStringLiteral("ca.pem"));
}

QByteArray TestCa::serverCertificatePem() const
{
    return readFile(QStringLiteral("server.pem"));
}

QByteArray TestCa::serverKeyPem() const
{
    return readFile(QStringLiteral("server.key"));
}

bool TestCa::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    const bool finished = process.waitForFinished(OPENSSL_TIMEOUT_MS);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    error = QStringLiteral("openssl %1 failed (%2): %3")
                .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                     QString::fromLocal8Bit(process.readAll()));
    return false;
}

QByteArray TestCa::readFile(const QString &name) const
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
