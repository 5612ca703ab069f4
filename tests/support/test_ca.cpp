#include "test_ca.h"

#include <QFile>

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

    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newEcKeyArguments()
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                 QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                 QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=Loopback test CA"),
                                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && openssl(QStringList{QStringLiteral("req")} + newEcKeyArguments()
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

QByteArray TestCa::readFile(const QString &name) const
{
    QFile file(dir.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
