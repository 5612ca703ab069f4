#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// A TCP relay on 127.0.0.1 to a server's port, on the thread that makes it, that keeps every
// byte the client sent: what the server received, exactly. One client at a time.
class RecordingProxy : public QTcpServer
{
    Q_OBJECT

public:
    explicit RecordingProxy(quint16 targetPort, QObject *parent = nullptr);

    bool listenOnLoopback();
    QByteArray fromClient() const { return clientBytes; }
    void clear() { clientBytes.clear(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const quint16 target;
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> server;
    QByteArray clientBytes;
    QByteArray waiting; // client bytes before the server's side is up
};
