/*
 * Serves HTTP/1.x over loopback TCP sockets for tests. acceptConnections gives each new socket its
 * own Connection state. On each readyRead, readRequests appends the socket's bytes to that state's
 * buffer and takes whole requests out of it with takeRequest. Each complete request is recorded in
 * received and answered by answer, using the response nextResponse picks for its path. Every
 * requestReceived is emitted only after the read loop is done. A connection turns silent after a
 * malformed request, a closing request or a request met while hanging; it is never answered again,
 * but later complete requests on it are still recorded.
 */
#include "fake_http_server.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

// A head longer than this without its blank line is taken for garbage.
constexpr int MAX_HEAD_BYTES = 64 * 1024;

// Gives the phrase for the status line; a code not listed gets the generic "Status", so 418 goes
// out as "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Decides whether the connection ends after this answer. HTTP/1.0 closes unless Connection names
// keep-alive; other versions stay open unless it names close. The value is lowercased, so
// "Connection: Close" on HTTP/1.1 gives true.
bool closesAfter(const HttpRequest &request)
{
    const QByteArray connection = request.headers.value("connection").toLower();
    if (request.version == "HTTP/1.0")
        return !connection.contains("keep-alive");
    return connection.contains("close");
}

// When complete and malformed are both false, the buffer holds only part of the body and the
// caller waits for more bytes.
struct Chunked
{
    bool complete = false;
    bool malformed = false;
    int end = 0; // offset just past the body's last CRLF
    QByteArray data;
};

// RFC 9112 7.1; chunk extensions and trailers are read over.
Chunked readChunked(const QByteArray &buffer, int from)
{
    Chunked result;
    int position = from;
    for (;;) {
        // A chunk is a hex size line, that many bytes, then CRLF; without the line's CRLF the size
        // line has not fully arrived yet.
        const int lineEnd = buffer.indexOf("\r\n", position);
        if (lineEnd < 0)
            return result;
        QByteArray sizeText = buffer.mid(position, lineEnd - position);
        const int extension = sizeText.indexOf(';');
        if (extension >= 0)
            sizeText.truncate(extension);
        bool ok = false;
        // Any ";extension" is dropped before the hex parse, so "1a;x=y" gives 26; text that does
        // not parse is malformed.
        const int size = sizeText.trimmed().toInt(&ok, 16);
        if (!ok || size < 0) {
            result.malformed = true;
            return result;
        }
        position = lineEnd + 2;
        // A zero-size chunk ends the data; trailer lines follow it.
        if (size == 0)
            break;
        // The chunk needs size + 2 bytes after its line: size 5 starting at offset 10 needs a
        // buffer of at least 17 bytes.
        if (buffer.size() < position + size + 2)
            return result;
        // Wrong bytes after a whole chunk can never become valid, so this is malformed rather than
        // incomplete.
        if (buffer.mid(position + size, 2) != "\r\n") {
            result.malformed = true;
            return result;
        }
        result.data.append(buffer.constData() + position, size);
        position += size + 2;
    }
    // Trailer lines are skipped up to the blank line, so end lands past the whole message and the
    // caller can remove all of it.
    for (;;) {
        const int trailerEnd = buffer.indexOf("\r\n", position);
        if (trailerEnd < 0)
            return result;
        const bool blank = trailerEnd == position;
        position = trailerEnd + 2;
        if (blank)
            break;
    }
    result.complete = true;
    result.end = position;
    return result;
}

} // namespace

// Every connection accepted once listen() succeeds reaches acceptConnections through this link.
FakeHttpServer::FakeHttpServer(QObject *parent) : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &FakeHttpServer::acceptConnections);
}

FakeHttpServer::~FakeHttpServer()
{
    // The sockets report their end while the server member takes them down; nobody here listens.
    for (QTcpSocket *socket : connections.keys())
        socket->disconnect(this);
}

bool FakeHttpServer::listen()
{
    // Port 0 lets the system choose a free port, and port() reads it back; serverPort() is 0 while
    // not listening.
    return server.listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    return server.serverPort();
}

QList<HttpRequest> FakeHttpServer::requests() const
{
    return received;
}

// Matches the path exactly; the query is kept apart, so "/a?x=1" counts as "/a".
QList<HttpRequest> FakeHttpServer::requestsTo(const QByteArray &path) const
{
    QList<HttpRequest> some;
    for (const HttpRequest &request : received) {
        if (request.path == path)
            some.append(request);
    }
    return some;
}

int FakeHttpServer::countTo(const QByteArray &path) const
{
    return int(std::count_if(received.cbegin(), received.cend(),
                             [&path](const HttpRequest &request) { return request.path == path; }));
}

void FakeHttpServer::clearRequests()
{
    received.clear();
}

// Replaces any earlier standing answer for the path; it is used only while the path's queue is
// empty.
void FakeHttpServer::setResponse(const QByteArray &path, int status, const QByteArray &body,
                                 const QByteArray &contentType)
{
    standing.insert(path, Response{status, body, contentType});
}

void FakeHttpServer::enqueueResponse(const QByteArray &path, int status, const QByteArray &body,
                                     const QByteArray &contentType)
{
    // operator[] creates the queue on first use; answers leave it in the order they were added,
    // each one only once.
    queued[path].enqueue(Response{status, body, contentType});
}

int FakeHttpServer::queuedResponses(const QByteArray &path) const
{
    // value() gives an empty queue for an unknown path without inserting one, so the result is 0.
    return int(queued.value(path).size());
}

// Only affects requests read afterwards; a connection already silent stays silent after hanging is
// turned off.
void FakeHttpServer::setHanging(bool hanging)
{
    this->hanging = hanging;
}

int FakeHttpServer::openConnections() const
{
    return int(connections.size());
}

// The count is checked before each wait, so requests that arrived earlier return true at once.
// Each nested loop ends at the next requestReceived or at the deadline, and then the count is
// taken again.
bool FakeHttpServer::waitForRequests(const QByteArray &path, int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (countTo(path) < count) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        connect(this, &FakeHttpServer::requestReceived, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void FakeHttpServer::acceptConnections()
{
    // Drains every pending connection, because one newConnection signal can stand for several.
    while (QTcpSocket *const socket = server.nextPendingConnection()) {
        connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
        // The lambdas hold the raw socket pointer. deleteLater is used because disconnected is
        // emitted by the socket itself.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::readRequests(QTcpSocket *socket)
{
    const auto found = connections.find(socket);
    // Guards readyRead from a socket whose state is already gone.
    if (found == connections.end())
        return;
    // Receivers of requestReceived may run an event loop that changes connections: no reference
    // into it survives the loop below.
    QList<HttpRequest> complete;
    Connection &connection = found.value();
    // Bytes pile up because one request may come over many readyRead signals, and several may come
    // in one.
    connection.buffer += socket->readAll();
    while (!connection.silent) {
        HttpRequest request;
        // takeRequest removes bytes only for a complete request, so a partial one stays in the
        // buffer for the next read.
        const Parse state = takeRequest(connection.buffer, request);
        if (state == Parse::Malformed) {
            // Answers 400 with an empty body and Connection: close. The malformed bytes stay in
            // the buffer, so the recording loop below stops at them as well.
            answer(socket, request, Response{400, QByteArray(), "text/plain"}, true);
            connection.silent = true;
            socket->disconnectFromHost();
            break;
        }
        if (state == Parse::Incomplete) {
            // The headers are filled even when only the body is missing, so Expect is seen here.
            // continueSent keeps it to one 100 Continue per request.
            const bool expectsContinue =
                request.headers.value("expect").compare("100-continue", Qt::CaseInsensitive) == 0;
            if (expectsContinue && !connection.continueSent) {
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                connection.continueSent = true;
            }
            break;
        }
        // Reset so the next request on this connection can get its own 100 Continue.
        connection.continueSent = false;
        received.append(request);
        complete.append(request);
        // The request is recorded but left unanswered; staying silent keeps later answers from
        // passing for this one.
        if (hanging) {
            connection.silent = true;
            break;
        }
        const bool closing = closesAfter(request);
        // disconnectFromHost waits until the queued answer has been written before it closes.
        answer(socket, request, nextResponse(request.path), closing);
        if (closing) {
            connection.silent = true;
            socket->disconnectFromHost();
        }
    }
    // Requests behind an unanswered one are still recorded.
    if (connection.silent) {
        HttpRequest request;
        while (takeRequest(connection.buffer, request) == Parse::Complete) {
            received.append(request);
            complete.append(request);
            // takeRequest joins header values onto those already in request, so reusing it would
            // merge the previous request's headers.
            request = HttpRequest();
        }
    }
    for (const HttpRequest &request : complete)
        Q_EMIT requestReceived(request);
}

FakeHttpServer::Parse FakeHttpServer::takeRequest(QByteArray &buffer, HttpRequest &request)
{
    // Blank lines before a request line are allowed (RFC 9112 2.2).
    while (buffer.startsWith("\r\n"))
        buffer.remove(0, 2);
    // The head ends at the first blank line. Without one, more than 64 KiB of buffer is malformed
    // and anything less waits for more bytes.
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return buffer.size() > MAX_HEAD_BYTES ? Parse::Malformed : Parse::Incomplete;

    // Each line is trimmed, which drops the CR, so lines ending in a bare LF are accepted too.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // Needs exactly three parts: "GET /a  HTTP/1.1", with two spaces, splits into four parts and
    // is malformed.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return Parse::Malformed;
    request.method = requestLine.at(0);
    const QByteArray &target = requestLine.at(1);
    const int question = target.indexOf('?');
    // Only the first '?' splits: "/a?b=1?c" gives path "/a" and query "b=1?c".
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QByteArray() : target.mid(question + 1);
    request.version = requestLine.at(2);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // No colon, or an empty name (colon at 0), makes the whole request malformed.
        if (colon <= 0)
            return Parse::Malformed;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (request.headers.contains(name))
            request.headers[name] += ", " + value;
        else
            request.headers.insert(name, value);
    }

    const int bodyStart = headEnd + 4;
    // Chunked is checked first, so a Content-Length sent alongside it is ignored.
    if (request.headers.value("transfer-encoding").toLower().contains("chunked")) {
        const Chunked chunked = readChunked(buffer, bodyStart);
        if (chunked.malformed)
            return Parse::Malformed;
        if (!chunked.complete)
            return Parse::Incomplete;
        request.body = chunked.data;
        buffer.remove(0, chunked.end);
        return Parse::Complete;
    }
    bool ok = false;
    // Without Content-Length the body is empty. "abc" fails the parse and "-1" is negative, so
    // both are malformed.
    const int length = request.headers.value("content-length", "0").toInt(&ok);
    if (!ok || length < 0)
        return Parse::Malformed;
    // With headEnd 40, bodyStart is 44, and a length of 10 needs at least 54 buffered bytes.
    if (buffer.size() - bodyStart < length)
        return Parse::Incomplete;
    request.body = buffer.mid(bodyStart, length);
    // Removes exactly this request, so a pipelined next one stays at the front of the buffer.
    buffer.remove(0, bodyStart + length);
    return Parse::Complete;
}

FakeHttpServer::Response FakeHttpServer::nextResponse(const QByteArray &path)
{
    // find() avoids creating entries. An emptied queue stays in the map and falls through to the
    // standing answer, then to 200 with an empty text/plain body.
    const auto oneShot = queued.find(path);
    if (oneShot != queued.end() && !oneShot->isEmpty())
        return oneShot->dequeue();
    return standing.value(path, Response{200, QByteArray(), "text/plain"});
}

void FakeHttpServer::answer(QTcpSocket *socket, const HttpRequest &request, const Response &response,
                            bool closing)
{
    // RFC 9110 6.4.1: these never carry content.
    const bool bodyless =
        response.status < 200 || response.status == 204 || response.status == 304;
    // 1xx, 204 and 304 answers get neither Content-Type nor Content-Length nor a body.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                      + reasonPhrase(response.status) + "\r\n";
    if (!bodyless) {
        // An empty content type leaves the header out.
        if (!response.contentType.isEmpty())
            head += "Content-Type: " + response.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += closing ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    socket->write(head);
    // A HEAD request gets the Content-Length of the body it would have had, but no body.
    if (!bodyless && request.method != "HEAD")
        socket->write(response.body);
}
