#pragma once

#include "openssl_command.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A CA of the test's own, made with openssl, with two server certificates for "localhost" it
// signed: "good" (in its period) and "expired" (valid from now until a day ago). Files, PEM:
// ca.pem, good.pem, good.key, expired.pem, expired.key; they live as long as the object.
class CertificateSet
{
public:
    // False (see errorString) when openssl fails.
    bool create();
    QString errorString() const { return error; }

    QString caPath() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QByteArray pem(const QString &name) const;

private:
    bool leaf(const QString &name, const QString &days);
    bool openssl(const QStringList &arguments) { return runOpenssl(dir.path(), arguments, &error); }

    QTemporaryDir dir;
    QString error;
};
