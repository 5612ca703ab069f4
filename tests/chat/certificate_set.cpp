#include "certificate_set.h"

#include <QFile>
#include <QProcess>

namespace {

constexpr int OPENSSL_TIMEOUT_MS = 60000;

const QStringList EC_KEY{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

const QByteArray SERVER_EXTENSIONS = "basicConstraints=critical,CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "subjectAltName=DNS:localhost\n";

} // namespace

bool CertificateSet::create()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder: ") + dir.errorString();
        return false;
    }
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write(SERVER_EXTENSIONS) <= 0) {
        error = QStringLiteral("cannot write ") + extensions.fileName();
        return false;
    }
    extensions.close();
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EC_KEY
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                 QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                 QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=Transport test CA"),
                                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && leaf(QStringLiteral("good"), QStringLiteral("2"))
        // openssl's smallest: the end a day before the start, which is now.
        && leaf(QStringLiteral("expired"), QStringLiteral("-1"));
}

QByteArray CertificateSet::pem(const QString &name) const
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool CertificateSet::leaf(const QString &name, const QString &days)
{
    return openssl(QStringList{QStringLiteral("req")} + EC_KEY
                   + QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                 QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=localhost")})
        && openssl({QStringLiteral("x509"), QStringLiteral("-req"),
                    QStringLiteral("-in"), name + QStringLiteral(".csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                    QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), days,
                    QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                    QStringLiteral("-out"), name + QStringLiteral(".pem")});
}

bool CertificateSet::openssl(const QStringList &arguments)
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
