/*
 * Relays one loopback client to the target port and appends every byte the client sends to
 * clientBytes. Bytes that arrive before the server side connects are held in waiting and written
 * once it connects.
 */
#include "recording_proxy.h"

#include <QHostAddress>
#include <QTcpSocket>

RecordingProxy::RecordingProxy(quint16 targetPort, QObject *parent)
    : QTcpServer(parent), target(targetPort)
{
}

bool RecordingProxy::listenOnLoopback()
{
    // Port 0 lets the system pick a free port.
    return listen(QHostAddress::LocalHost, 0);
}

void RecordingProxy::incomingConnection(qintptr descriptor)
{
    // A new client replaces the previous pair, whose sockets are deleted later.
    if (client)
        client->deleteLater();
    if (server)
        server->deleteLater();
    client = new QTcpSocket(this);
    client->setSocketDescriptor(descriptor);
    server = new QTcpSocket(this);
    // Bytes held for the previous pair must not reach the new server.
    waiting.clear();

    // The lambdas keep this pair's own sockets, so a later connection never receives this pair's
    // data.
    QTcpSocket *const from = client;
    QTcpSocket *const to = server;
    connect(from, &QTcpSocket::readyRead, this, [this, from, to] {
        const QByteArray bytes = from->readAll();
        clientBytes += bytes;
        if (to->state() == QAbstractSocket::ConnectedState)
            to->write(bytes);
        else
            waiting += bytes;
    });
    connect(to, &QTcpSocket::connected, this, [this, to] {
        to->write(waiting);
        waiting.clear();
    });
    connect(to, &QTcpSocket::readyRead, this, [from, to] { from->write(to->readAll()); });
    // Either side closing closes the other.
    connect(from, &QTcpSocket::disconnected, to, &QTcpSocket::disconnectFromHost);
    connect(to, &QTcpSocket::disconnected, from, &QTcpSocket::disconnectFromHost);
    server->connectToHost(QHostAddress::LocalHost, target);
}
