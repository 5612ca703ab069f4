#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QQueue>
#include <QTcpServer>

class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    QByteArray path;                      // the request target up to '?', with its leading slash
    QMap<QByteArray, QByteArray> headers; // names in lower case; repeated ones joined by ", "
    QByteArray body;                      // Content-Length or chunked, decoded
    QByteArray query;                     // the request target after '?', empty without one
    QByteArray version;                   // "HTTP/1.1" or "HTTP/1.0"
};
Q_DECLARE_METATYPE(HttpRequest)

// An HTTP/1.1 server on 127.0.0.1 for tests, on the thread that makes it: keep-alive connections,
// bodies by Content-Length or chunked, answers with Content-Length. Each answer is chosen by the
// request's path: queued one-shot answers first, then the standing one, else 200 with an empty
// text/plain body.
class FakeHttpServer : public QObject
{
    Q_OBJECT

public:
    explicit FakeHttpServer(QObject *parent = nullptr);
    ~FakeHttpServer() override;
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    bool listen(); // 127.0.0.1, an ephemeral port
    quint16 port() const;

    QList<HttpRequest> requests() const; // in order of arrival
    QList<HttpRequest> requestsTo(const QByteArray &path) const;
    int countTo(const QByteArray &path) const;
    void clearRequests();

    void setResponse(const QByteArray &path, int status, const QByteArray &body,
                     const QByteArray &contentType = "application/json");
    void enqueueResponse(const QByteArray &path, int status, const QByteArray &body,
                         const QByteArray &contentType = "application/json");
    int queuedResponses(const QByteArray &path) const; // one-shot answers not given yet

    // While hanging, requests are read and recorded but never answered; a connection that held
    // one stays silent for good, so that no later answer passes for the missing one.
    void setHanging(bool hanging);
    int openConnections() const;

    // Runs the event loop until at least count requests to path have arrived or timeoutMs passed.
    bool waitForRequests(const QByteArray &path, int count, int timeoutMs = 10000);

Q_SIGNALS:
    // After the request has been recorded and answered (or, while hanging, left unanswered).
    void requestReceived(const HttpRequest &request);

private:
    struct Response
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType;
    };
    struct Connection
    {
        QByteArray buffer;
        bool continueSent = false; // "100 Continue" for the request being read
        bool silent = false;
    };
    enum class Parse { Incomplete, Complete, Malformed };

    void acceptConnections();
    void readRequests(QTcpSocket *socket);
    static Parse takeRequest(QByteArray &buffer, HttpRequest &request);
    Response nextResponse(const QByteArray &path);
    static void answer(QTcpSocket *socket, const HttpRequest &request, const Response &response,
                       bool closing);

    QList<HttpRequest> received;
    QHash<QByteArray, Response> standing;
    QHash<QByteArray, QQueue<Response>> queued;
    bool hanging = false;
    QHash<QTcpSocket *, Connection> connections;
    QTcpServer server; // last: its sockets go first
};
