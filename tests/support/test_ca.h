#pragma once

#include "openssl_command.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A throw-away certificate authority made with openssl in a temporary folder, and one server
// certificate it signed for the given DNS names (subject alternative names). The folder and its
// files live as long as the object.
class TestCa
{
public:
    explicit TestCa(const QStringList &serverNames);

    // Runs openssl; false (see errorString) when it fails.
    bool create();
    QString errorString() const { return error; }

    // PEM file of the CA certificate: what a client trusts (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH).
    QString caCertificatePath() const;
    QByteArray caCertificatePem() const;
    // The server's certificate and its private key, PEM.
    QByteArray serverCertificatePem() const;
    QByteArray serverKeyPem() const;

private:
    QByteArray readFile(const QString &name) const;
    bool openssl(const QStringList &arguments) { return runOpenssl(dir.path(), arguments, &error); }

    const QStringList names;
    QTemporaryDir dir;
    QString error;
};
