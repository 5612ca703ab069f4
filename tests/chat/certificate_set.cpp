/*
 * Builds a throwaway CA and two "localhost" server certificates by running openssl in a temporary
 * folder. create writes the extension file, makes the self-signed CA, then has leaf make each
 * server certificate: a new key and request, then a signature by the CA under those extensions.
 * pem reads any file of the set back.
 */
#include "certificate_set.h"

#include <QFile>

namespace {

// Given to each server certificate through -extfile: not a CA, usable for TLS server
// authentication, and named localhost.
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
    // A write of zero bytes counts as a failure too, since leaf needs this file.
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write(SERVER_EXTENSIONS) <= 0) {
        error = QStringLiteral("cannot write ") + extensions.fileName();
        return false;
    }
    // Closing flushes the file before openssl reads it.
    extensions.close();
    // The CA comes first because leaf signs with ca.pem and ca.key; && stops at the first failed
    // step, which leaves its message in error.
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newEcKeyArguments()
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
    // An empty array when the file is missing or cannot be read.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool CertificateSet::leaf(const QString &name, const QString &days)
{
    // -CAcreateserial makes the CA's serial file when it does not exist yet.
    return openssl(QStringList{QStringLiteral("req")} + newEcKeyArguments()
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
