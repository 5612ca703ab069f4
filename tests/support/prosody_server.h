#pragma once

#include "test_ca.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A Prosody XMPP server of the test's own on 127.0.0.1, never the system's service:
//
//   ProsodyServer prosody(QStringLiteral("localhost"));
//   QVERIFY2(prosody.isRunning(), qPrintable(prosody.errorString()));
//   QVERIFY(prosody.registerUser("alice", "secret"));
//   // ws://localhost:<httpPort()>/ws/ and wss://localhost:<httpsPort()>/ws/, the latter with a
//   // certificate of a test CA (caFilePath(), for SSL_CERT_FILE)
//
// Runs as the prosody user from a configuration in a temporary folder that user owns; its own
// free HTTP and HTTPS ports, no c2s or s2s ports. The virtual host is the domain, with a MUC
// component "conference.<domain>" that archives every room (muc_mam), so that room messages
// carry <stanza-id/>. SASL without TLS is allowed (ws://). Needs root, prosody and setpriv.
class ProsodyServer
{
public:
    // The HTTPS certificate names "localhost", the domain and extraNames. Each extra name is a
    // virtual host of its own besides, for which TLS is answered too: Prosody refuses a name that
    // none of its hosts bears (unrecognized_name).
    explicit ProsodyServer(const QString &domain = QStringLiteral("localhost"),
                           const QStringList &extraNames = QStringList());
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer &) = delete;
    ProsodyServer &operator=(const ProsodyServer &) = delete;

    bool isRunning() const;
    // Why the server did not start, with what it wrote.
    QString errorString() const { return error; }

    QString domain() const { return host; }
    QString mucDomain() const { return QStringLiteral("conference.") + host; }
    quint16 httpPort() const { return ports[HTTP]; }
    quint16 httpsPort() const { return ports[HTTPS]; }
    // The path of the WebSocket endpoint.
    static QString webSocketPath() { return QStringLiteral("/ws/"); }
    // PEM file of the CA that signed the HTTPS certificate.
    QString caFilePath() const;
    // The server's process (setpriv executes prosody in its place).
    qint64 pid() const { return process.processId(); }
    // Prosody's log so far (debug level).
    QString log() const;

    // prosodyctl register: the account exists afterwards, also across stop() and start(). A
    // failure is logged with qWarning.
    bool registerUser(const QString &user, const QString &password);

    // Stops the server (SIGTERM, SIGKILL after 10 s); accounts and archives stay.
    void stop();
    // Starts it again on the same ports; true once it serves the WebSocket endpoint again.
    bool start();

private:
    enum Port { HTTP, HTTPS, PORT_COUNT };

    bool prepare();
    bool writeConfiguration();
    bool launch();
    bool waitUntilReady(int timeoutMs);
    bool servesWebSocket() const;
    bool portFailed() const;
    bool ownByProsody(const QString &path);
    QString path(const QString &name) const;
    QString configPath() const { return path(QStringLiteral("prosody.cfg.lua")); }
    QStringList asProsody(const QString &program, const QStringList &arguments) const;

    const QString host;
    const QStringList extraHosts;
    QTemporaryDir dir;
    TestCa ca;
    QProcess process;
    quint16 ports[PORT_COUNT] = {};
    unsigned int prosodyUid = 0;
    unsigned int prosodyGid = 0;
    bool ready = false;
    QString error;
};
