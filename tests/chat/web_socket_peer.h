#pragma once

#include <QByteArray>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;

// A WebSocket server on 127.0.0.1 that plays a script, on the thread that makes it: it takes one
// client at a time, collects the request head, answers it (the good 101 by default, or any text
// in which "%ACCEPT%" stands for the right Sec-WebSocket-Accept), then writes the bytes it was
// given to follow, and records whatever the client sends after the head. With a certificate and
// key it speaks TLS first.
class WebSocketPeer : public QTcpServer
{
    Q_OBJECT

public:
    static const QByteArray GOOD_ANSWER;

    explicit WebSocketPeer(QObject *parent = nullptr);

    bool listenOnLoopback();
    void setTls(const QByteArray &certificatePem, const QByteArray &keyPem);
    void setAnswer(const QByteArray &answer) { answerText = answer; }
    // Written right after the answer, in the same write.
    void setAfterAnswer(const QByteArray &bytes) { afterAnswer = bytes; }
    // Never answers: the client's upgrade stays pending.
    void setSilent(bool silent) { quiet = silent; }

    bool hasClient() const { return accepted; }
    bool hasRequest() const { return requestDone; }
    bool tlsEncrypted() const { return encrypted; }
    bool clientClosed() const { return closedByClient; }
    QByteArray request() const { return requestHead; }
    // Everything after the request head.
    QByteArray received() const { return afterHead; }

    void write(const QByteArray &bytes);
    void closeClient();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readClient();
    QByteArray answerFor(const QByteArray &head) const;

    QPointer<QSslSocket> client;
    QSslCertificate certificate;
    QSslKey key;
    QByteArray answerText = GOOD_ANSWER;
    QByteArray afterAnswer;
    bool quiet = false;
    bool accepted = false;
    bool encrypted = false;
    bool requestDone = false;
    bool closedByClient = false;
    QByteArray pending;
    QByteArray requestHead;
    QByteArray afterHead;
};
