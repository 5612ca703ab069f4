#include "connect_proxy.h"

#include "stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>

namespace {

constexpr int MAX_HEADER_BYTES = 8192;
constexpr int BUFFER_BYTES = 16384;
// How often a tunnel looks whether the link was paused or resumed.
constexpr int PAUSE_CHECK_MS = 20;

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool sendAll(int fd, const QByteArray &data)
{
    return ::sendAll(fd, data.constData(), size_t(data.size()));
}

// Waits until fd or the stop pipe is readable; false when stopping or on error.
bool waitReadable(int fd, int stopFd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return fds[1].revents == 0;
}

using Clock = std::chrono::steady_clock;

// Waits until `until` or the stop pipe; false when stopping.
bool sleepUntil(Clock::time_point until, int stopFd)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return true;
        pollfd fd{stopFd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(left.count()) + 1);
        if (ready > 0)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The CONNECT request's header, up to its blank line; empty when it never comes whole.
QByteArray readHeader(int fd, int stopFd)
{
    QByteArray header;
    while (!header.contains("\r\n\r\n") && header.size() < MAX_HEADER_BYTES) {
        if (!waitReadable(fd, stopFd))
            return {};
        char byte;
        // One byte at a time: nothing past the header may be swallowed.
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got <= 0)
            return {};
        header.append(byte);
    }
    return header.contains("\r\n\r\n") ? header : QByteArray();
}

// "CONNECT host:443 HTTP/1.0" → "host:443"; empty for any other request line.
QByteArray connectTarget(const QByteArray &header)
{
    const QList<QByteArray> words = header.left(header.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || words[0] != "CONNECT" || !words[2].startsWith("HTTP/1."))
        return {};
    return words[1];
}

} // namespace

ConnectProxy::ConnectProxy(const QStringList &allowedHosts, quint16 port)
    : allowed(allowedHosts)
    , targetPort(port)
{
}

ConnectProxy::~ConnectProxy()
{
    stop();
}

bool ConnectProxy::start(quint16 port)
{
    if (isListening())
        return true;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    stopReadEnd.reset(pipeFds[0]);
    stopWriteEnd.reset(pipeFds[1]);

    listener = listenTcp(loopback(port != 0 ? port : listenPort), &listenPort, true);
    if (!listener.isValid())
        return false;
    portHold.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    acceptor = std::thread(&ConnectProxy::acceptConnections, this);
    return true;
}

void ConnectProxy::stop()
{
    if (!isListening())
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (const int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    const char wake = 1;
    (void)::write(stopWriteEnd.get(), &wake, 1);
    acceptor.join();
    std::vector<Connection> remaining;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        remaining.swap(connections);
    }
    for (Connection &connection : remaining)
        connection.thread.join();
    // Tests restart the proxy on its port: meanwhile it refuses connections, and another test's
    // server cannot take the port and get this one's clients.
    portHold = holdTcpPort(loopback(listenPort));
    listener.reset();
    stopReadEnd.reset();
    stopWriteEnd.reset();
}

QByteArray ConnectProxy::url() const
{
    return "http://127.0.0.1:" + QByteArray::number(listenPort);
}

QList<ConnectProxy::Request> ConnectProxy::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

int ConnectProxy::tunnelCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return int(std::count_if(seen.cbegin(), seen.cend(),
                             [](const Request &request) { return request.outcome == Outcome::Tunnelled; }));
}

void ConnectProxy::acceptConnections()
{
    pthread_setname_np(pthread_self(), "test-proxy");
    while (waitReadable(listener.get(), stopReadEnd.get())) {
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.isValid())
            continue;
        joinFinishedConnections();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, done, client = std::move(client)]() mutable {
            serve(std::move(client));
            *done = true;
        });
        const std::lock_guard<std::mutex> lock(mutex);
        connections.push_back({std::move(thread), std::move(done)});
    }
}

void ConnectProxy::joinFinishedConnections()
{
    std::vector<Connection> finished;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto running = std::partition(connections.begin(), connections.end(),
                                            [](const Connection &connection) { return !*connection.done; });
        std::move(running, connections.end(), std::back_inserter(finished));
        connections.erase(running, connections.end());
    }
    for (Connection &connection : finished)
        connection.thread.join();
}

struct ConnectProxy::Tunnel
{
    int clientFd;
    int upstreamFd;
    int openedInSilence;
    int openedInDrops;
    std::chrono::milliseconds delay;
    int uplinkBitsPerSecond;
};

void ConnectProxy::serve(UniqueFd client)
{
    pthread_setname_np(pthread_self(), "test-tunnel");
    const int openedInSilence = silence;
    const int openedInDrops = drops;
    const std::chrono::milliseconds delay(delayMs.load());
    const int uplinkRate = uplinkBitsPerSecond;
    if (!track(client.get()))
        return;
    // The handshake's round trip, then the request's way here.
    if (delay.count() > 0 && !sleepUntil(Clock::now() + 2 * delay, stopReadEnd.get())) {
        untrack(client.get());
        return;
    }
    const QByteArray header = readHeader(client.get(), stopReadEnd.get());
    if (delay.count() > 0 && !sleepUntil(Clock::now() + delay, stopReadEnd.get())) {
        untrack(client.get());
        return;
    }
    const QByteArray target = connectTarget(header);
    UniqueFd upstream;
    const Outcome outcome = openTunnel(target, &upstream);
    // Recorded before the answer, so that a client that has seen the answer finds the record.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.append({target, outcome});
    }
    const QByteArray answer = outcome == Outcome::Tunnelled ? "HTTP/1.1 200 Connection established\r\n\r\n"
                              : outcome == Outcome::Refused ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                                            : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (outcome != Outcome::Tunnelled) {
        if (sleepUntil(Clock::now() + delay, stopReadEnd.get()))
            sendAll(client.get(), answer);
    } else if (track(upstream.get())) {
        Tunnel tunnel{client.get(), upstream.get(), openedInSilence, openedInDrops, delay, uplinkRate};
        noteTunnel(openedInDrops, +1);
        pump(tunnel, answer);
        noteTunnel(openedInDrops, -1);
        untrack(upstream.get());
    }
    untrack(client.get());
}

ConnectProxy::Outcome ConnectProxy::openTunnel(const QByteArray &target, UniqueFd *upstream)
{
    const bool allowedTarget = std::any_of(allowed.cbegin(), allowed.cend(), [&](const QString &host) {
        return target == host.toLatin1() + ":443";
    });
    if (!allowedTarget)
        return Outcome::Refused;
    upstream->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(targetPort);
    if (!upstream->isValid()
        || ::connect(upstream->get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return Outcome::TargetUnreachable;
    return Outcome::Tunnelled;
}

bool ConnectProxy::ended(const Tunnel &tunnel) const
{
    return silence != tunnel.openedInSilence || drops != tunnel.openedInDrops;
}

void ConnectProxy::pump(Tunnel &tunnel, const QByteArray &answer)
{
    struct Chunk
    {
        Clock::time_point due;
        QByteArray bytes;
    };
    // Per direction: 0 towards the client, 1 towards the service.
    const int to[2] = {tunnel.clientFd, tunnel.upstreamFd};
    std::deque<Chunk> inFlight[2];
    bool readerEnded[2] = {false, false};
    bool halfClosed[2] = {false, false};
    // When the uplink has sent what it was given so far.
    Clock::time_point uplinkFreeAt = Clock::now();
    inFlight[0].push_back({Clock::now() + tunnel.delay, answer});

    // The client's side is read into direction 1, the service's into direction 0.
    pollfd fds[3] = {{tunnel.clientFd, POLLIN, 0}, {tunnel.upstreamFd, POLLIN, 0}, {stopReadEnd.get(), POLLIN, 0}};
    char buffer[BUFFER_BYTES];
    while (!halfClosed[0] || !halfClosed[1]) {
        if (drops != tunnel.openedInDrops) {
            if (lastDropResets) {
                const linger reset{1, 0};
                ::setsockopt(tunnel.clientFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::setsockopt(tunnel.upstreamFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            return;
        }
        if (silence != tunnel.openedInSilence) {
            // What comes stays unread, as on a dead link, until the proxy stops or drops it.
            if (::poll(&fds[2], 1, PAUSE_CHECK_MS) > 0)
                return;
            continue;
        }
        if (paused) {
            // Nothing is read, so nothing is lost: TCP holds it until the link is back.
            if (::poll(&fds[2], 1, PAUSE_CHECK_MS) > 0)
                return;
            continue;
        }
        const Clock::time_point now = Clock::now();
        int timeoutMs = PAUSE_CHECK_MS;
        for (int direction = 0; direction < 2; ++direction) {
            std::deque<Chunk> &queue = inFlight[direction];
            while (!queue.empty() && queue.front().due <= now) {
                if (!sendAll(to[direction], queue.front().bytes))
                    return;
                queue.pop_front();
            }
            if (!queue.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now);
                timeoutMs = std::min(timeoutMs, int(wait.count()) + 1);
            } else if (readerEnded[direction] && !halfClosed[direction]) {
                // The end, passed on as a half-close once what came before it is through.
                ::shutdown(to[direction], SHUT_WR);
                halfClosed[direction] = true;
            }
        }
        if (::poll(fds, 3, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[2].revents != 0)
            return;
        if (paused || ended(tunnel))
            continue;
        const Clock::time_point arrival = Clock::now();
        for (int side = 0; side < 2; ++side) {
            if (fds[side].fd < 0 || fds[side].revents == 0)
                continue;
            const int direction = side == 0 ? 1 : 0;
            const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return;
            if (got == 0) {
                readerEnded[direction] = true;
                fds[side].fd = -1; // poll skips it from now on
                continue;
            }
            Clock::time_point sent = arrival;
            if (direction == 1 && tunnel.uplinkBitsPerSecond > 0) {
                const auto onTheLine = std::chrono::microseconds(qint64(got) * 8 * 1000000 / tunnel.uplinkBitsPerSecond);
                uplinkFreeAt = std::max(uplinkFreeAt, arrival) + onTheLine;
                sent = uplinkFreeAt;
            }
            inFlight[direction].push_back({sent + tunnel.delay, QByteArray(buffer, int(got))});
        }
    }
}

void ConnectProxy::dropOpenTunnels(Drop how)
{
    lastDropResets = how == Drop::Reset ? 1 : 0;
    const int dropped = drops++;
    // Each tunnel looks at least every PAUSE_CHECK_MS; tunnels opened meanwhile stay.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (std::none_of(liveTunnels.cbegin(), liveTunnels.cend(),
                             [&](int generation) { return generation <= dropped; }))
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ConnectProxy::noteTunnel(int generation, int change)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (change > 0)
        liveTunnels.push_back(generation);
    else
        liveTunnels.erase(std::find(liveTunnels.begin(), liveTunnels.end(), generation));
}

int ConnectProxy::openTunnelCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return int(liveTunnels.size());
}

bool ConnectProxy::track(int fd)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    openFds.push_back(fd);
    return true;
}

void ConnectProxy::untrack(int fd)
{
    const std::lock_guard<std::mutex> lock(mutex);
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
}
