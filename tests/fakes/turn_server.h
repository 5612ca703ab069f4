#pragma once

#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class ProgramRun;

// A real TURN server (coturn) of the test's own, UDP only, that takes the time-limited
// credentials of the TURN REST scheme, as services hand them out per session.
class TurnServer
{
public:
    struct User
    {
        QString name;
        QString password;
    };

    TurnServer(const QString &address, quint16 port, const QString &secret);
    ~TurnServer();
    TurnServer(const TurnServer &) = delete;
    TurnServer &operator=(const TurnServer &) = delete;

    // Starts it and waits, at most timeoutMs, until it listens. False with errorString.
    bool start(int timeoutMs);
    QString errorString() const { return error; }

    // User name "<expiry in seconds since the epoch>:<name>" (the expiry alone when name is empty)
    // and its password, the base64 HMAC-SHA1 of the user name under the server's secret.
    User temporaryUser(const QString &name, const QDateTime &expiry) const;
    // What the server printed so far, for failure messages.
    QString transcript() const;
    // As an ICE server's URI: "turn:host:port?transport=udp".
    QString uri() const;
    // As webrtcbin takes it: "turn://user:password@host:port", both escaped.
    QString gstreamerUri(const User &user) const;

private:
    const QString address;
    const quint16 port;
    const QString secret;
    QTemporaryDir directory;
    std::unique_ptr<ProgramRun> program;
    QString error;
};
