#include "kernel_queued_uplink.h"

#include "iproute2.h"
#include "stream_socket.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

const QString KernelQueuedUplink::ADDRESS = QStringLiteral("203.0.113.2");

namespace {

// The client's side and the router's (TEST-NET-2), the router's other side and the far end's
// (TEST-NET-3), addresses kept for documentation: apart from the private network's own.
const QString CLIENT_ADDRESS = QStringLiteral("198.51.100.1");
const QString ROUTER_IN_ADDRESS = QStringLiteral("198.51.100.2");
const QString ROUTER_OUT_ADDRESS = QStringLiteral("203.0.113.1");
const QString CLIENT_NET = QStringLiteral("198.51.100.0/24");
const QString FAR_NET = QStringLiteral("203.0.113.0/24");
const QString CLIENT_DEVICE = QStringLiteral("pel-uplink");
const QString ROUTER_IN_DEVICE = QStringLiteral("pel-router-in");
const QString ROUTER_OUT_DEVICE = QStringLiteral("pel-router-out");
const QString FAR_DEVICE = QStringLiteral("pel-far");
constexpr int BUFFER_BYTES = 65536;
constexpr std::chrono::milliseconds SAMPLE_INTERVAL{100};

sockaddr_in inetAddress(const QString &address, quint16 port)
{
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    inet.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &inet.sin_addr);
    return inet;
}

// The bytes in the queue of the device's root qdisc; -1 when tc does not tell.
qint64 queuedBytes(const QString &device)
{
    QByteArray output;
    QString ignored;
    if (!runIproute2(QStringLiteral("tc"), {QStringLiteral("-s"), QStringLiteral("-j"), QStringLiteral("qdisc"),
                                        QStringLiteral("show"), QStringLiteral("dev"), device},
                 &output, &ignored))
        return -1;
    const QJsonArray qdiscs = QJsonDocument::fromJson(output).array();
    for (const QJsonValue &qdisc : qdiscs) {
        if (qdisc.toObject().value(QStringLiteral("root")).toBool())
            return qint64(qdisc.toObject().value(QStringLiteral("backlog")).toDouble(-1));
    }
    return -1;
}

} // namespace

KernelQueuedUplink::~KernelQueuedUplink()
{
    stop();
    // Deleting one end of a veth pair deletes both; the router's other pair goes with its
    // namespace. Now, not when the kernel gets to it: a later link reuses the name here.
    if (linkMade) {
        QString ignored;
        here.run([&] { return runIproute2(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), CLIENT_DEVICE}, nullptr, &ignored); });
    }
}

bool KernelQueuedUplink::start(quint16 target, int bitsPerSecond, int queueBytes)
{
    for (const NetworkNamespace *space : {&here, &router, &far}) {
        if (!space->isValid()) {
            error = space->errorString();
            return false;
        }
    }
    targetPort = target;
    rate = bitsPerSecond;
    if (!setUpLink(bitsPerSecond, queueBytes))
        return false;

    // In the far namespace: every connection accepted from it belongs there too, while the relay's
    // own connections to the target, made on threads started here, belong here.
    const bool listening = far.run([this] {
        listener = listenTcp(inetAddress(ADDRESS, 0), &listenPort);
        return listener.isValid();
    });
    int pipeFds[2];
    if (!listening || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(ADDRESS, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    stopReadEnd.reset(pipeFds[0]);
    stopWriteEnd.reset(pipeFds[1]);
    acceptor = std::thread(&KernelQueuedUplink::acceptConnections, this);
    watcher = std::thread(&KernelQueuedUplink::watchQueue, this);
    return true;
}

bool KernelQueuedUplink::setUpLink(int bitsPerSecond, int queueBytes)
{
    const auto ip = [this](const QStringList &arguments) {
        return runIproute2(QStringLiteral("ip"), arguments, nullptr, &error);
    };
    // Both pairs are made in the router, each with its other end sent where it belongs.
    if (!router.run([&] {
            return ip({"link", "add", ROUTER_IN_DEVICE, "type", "veth", "peer", "name", CLIENT_DEVICE,
                       "netns", here.path()});
        }))
        return false;
    linkMade = true;
    const bool routerReady = router.run([&] {
        if (!ip({"link", "add", ROUTER_OUT_DEVICE, "type", "veth", "peer", "name", FAR_DEVICE, "netns", far.path()})
            || !ip({"addr", "add", ROUTER_IN_ADDRESS + "/24", "dev", ROUTER_IN_DEVICE})
            || !ip({"addr", "add", ROUTER_OUT_ADDRESS + "/24", "dev", ROUTER_OUT_DEVICE})
            || !ip({"link", "set", ROUTER_IN_DEVICE, "up"}) || !ip({"link", "set", ROUTER_OUT_DEVICE, "up"}))
            return false;
        // The namespace's own setting: the calling thread's namespace decides which one opens.
        QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
        if (!forwarding.open(QIODevice::WriteOnly) || forwarding.write("1\n") != 2) {
            error = QStringLiteral("cannot turn forwarding on in the router: %1").arg(forwarding.errorString());
            return false;
        }
        forwarding.close();
        // A burst of two frames: the bucket lets nothing through faster than the rate.
        return runIproute2(QStringLiteral("tc"),
                       {"qdisc", "add", "dev", ROUTER_OUT_DEVICE, "root", "tbf", "rate",
                        QString::number(bitsPerSecond) + "bit", "burst", "3028", "limit", QString::number(queueBytes)},
                       nullptr, &error);
    });
    return routerReady
        && here.run([&] {
               return ip({"addr", "add", CLIENT_ADDRESS + "/24", "dev", CLIENT_DEVICE})
                   && ip({"link", "set", CLIENT_DEVICE, "up"})
                   && ip({"route", "add", FAR_NET, "via", ROUTER_IN_ADDRESS, "dev", CLIENT_DEVICE});
           })
        && far.run([&] {
               return ip({"addr", "add", ADDRESS + "/24", "dev", FAR_DEVICE}) && ip({"link", "set", FAR_DEVICE, "up"})
                   && ip({"route", "add", CLIENT_NET, "via", ROUTER_OUT_ADDRESS, "dev", FAR_DEVICE});
           });
}

QByteArray KernelQueuedUplink::url() const
{
    return "http://" + ADDRESS.toLatin1() + ':' + QByteArray::number(listenPort);
}

std::chrono::milliseconds KernelQueuedUplink::longestWait() const
{
    return std::chrono::milliseconds(rate > 0 ? peakQueued * 8 * 1000 / rate : 0);
}

void KernelQueuedUplink::acceptConnections()
{
    pthread_setname_np(pthread_self(), "test-uplink");
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopReadEnd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.isValid())
            continue;
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        ++connections;
        relays.emplace_back([this, client = std::move(client)]() mutable { relay(std::move(client)); });
    }
}

// Passes each side's bytes on to the other as soon as they come, so that nothing waits here, and
// each side's end (FIN) on as its own.
void KernelQueuedUplink::relay(UniqueFd client)
{
    pthread_setname_np(pthread_self(), "test-uplink");
    UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = inetAddress(QStringLiteral("127.0.0.1"), targetPort);
    if (!target.isValid() || ::connect(target.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return;
    if (!track({client.get(), target.get()}))
        return;
    std::vector<char> buffer(BUFFER_BYTES);
    bool fromClient = true;
    bool fromTarget = true;
    bool failed = false;
    while ((fromClient || fromTarget) && !failed) {
        pollfd fds[3] = {{fromClient ? client.get() : -1, POLLIN, 0},
                         {fromTarget ? target.get() : -1, POLLIN, 0},
                         {stopReadEnd.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            failed = errno != EINTR;
            continue;
        }
        if (fds[2].revents != 0)
            break;
        for (int side = 0; side < 2 && !failed; ++side) {
            if (fds[side].revents == 0)
                continue;
            const int from = side == 0 ? client.get() : target.get();
            const int to = side == 0 ? target.get() : client.get();
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                failed = !sendAll(to, buffer.data(), size_t(got));
                if (side == 0)
                    relayed += got;
            } else if (got == 0) {
                ::shutdown(to, SHUT_WR);
                (side == 0 ? fromClient : fromTarget) = false;
            } else {
                failed = errno != EINTR;
            }
        }
    }
    untrack({client.get(), target.get()});
}

// In the router, where the queue is.
void KernelQueuedUplink::watchQueue()
{
    pthread_setname_np(pthread_self(), "test-uplink-tc");
    if (!router.enter())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        lock.unlock();
        const qint64 queued = queuedBytes(ROUTER_OUT_DEVICE);
        if (queued > peakQueued)
            peakQueued = queued;
        lock.lock();
        stopped.wait_for(lock, SAMPLE_INTERVAL, [this] { return stopping; });
    }
}

bool KernelQueuedUplink::track(std::initializer_list<int> fds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return false;
    openFds.insert(openFds.end(), fds);
    return true;
}

void KernelQueuedUplink::untrack(std::initializer_list<int> fds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (const int fd : fds)
        openFds.erase(std::find(openFds.begin(), openFds.end(), fd));
}

void KernelQueuedUplink::stop()
{
    std::vector<std::thread> started;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        for (const int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
        started.swap(relays);
    }
    stopped.notify_all();
    if (stopWriteEnd.isValid()) {
        const char wake = 1;
        (void)::write(stopWriteEnd.get(), &wake, 1);
    }
    // It starts no relay once stopping is set.
    if (acceptor.joinable())
        acceptor.join();
    for (std::thread &thread : started)
        thread.join();
    if (watcher.joinable())
        watcher.join();
}
