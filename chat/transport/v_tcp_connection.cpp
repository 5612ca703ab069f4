/*
 * Replaces gloox's unbounded connect with a bounded one. The name lookup runs on a detached thread
 * and shares its result through a reference-counted Lookup, while the connecting thread waits in
 * slices of at most 100 ms and asks keepGoing between them. The resolved addresses are then tried
 * in order, each with a non-blocking connect and a poll for writability under its own deadline.
 * The first that connects is made blocking again, given a send time-out and handed to gloox. Every
 * failure goes through fail, which calls handleDisconnect and returns the same error.
 */
#include "v_tcp_connection.h"

#include <gloox/logsink.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// How long a wait goes on before it asks keepGoing again.
constexpr std::chrono::milliseconds CHECK_INTERVAL = 100ms;
constexpr gloox::LogArea LOG_AREA = gloox::LogAreaClassConnectionTCPClient;
// Not the connecting thread's name, which it would inherit.
constexpr char LOOKUP_THREAD_NAME[] = "pel-chat-dns";

// One name lookup, shared by the connection that waits for it and the thread that makes it:
// getaddrinfo has no time-out of its own beyond the resolver's (resolv.conf: seconds per try,
// several tries per server), so a connection that stops waiting leaves the thread to finish
// alone, and the last of the two frees the result.
struct Lookup
{
    // Runs in whichever holder, the waiting connection or the thread, lets go last. The addresses
    // of an abandoned lookup are therefore freed by the thread.
    ~Lookup()
    {
        if (addresses)
            freeaddrinfo(addresses);
    }

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = EAI_SYSTEM;
    addrinfo *addresses = nullptr;
};

void runLookup(const std::shared_ptr<Lookup> &lookup, const std::string &host, const std::string &service)
{
    pthread_setname_np(pthread_self(), LOOKUP_THREAD_NAME);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Called without the mutex held, so the waiting side can keep checking keepGoing and its
    // deadline.
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    // Stays null on failure, so the destructor frees nothing.
    lookup->addresses = status == 0 ? found : nullptr;
    lookup->done = true;
    lookup->finished.notify_all();
}

// Closes the descriptor unless it was handed on.
struct SocketGuard
{
    explicit SocketGuard(int fd) : fd(fd) {}
    ~SocketGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    // Hands the descriptor on: the guard will no longer close it.
    int release() { return std::exchange(fd, -1); }

    int fd;
};

std::string numericAddress(const addrinfo *address)
{
    char host[NI_MAXHOST] = {};
    // "?" stands in when the address cannot be formatted. It is used only in log text.
    if (getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// With the port; an IPv6 address in brackets, so that the port stands apart.
std::string endpoint(const addrinfo *address, int port)
{
    const std::string host = numericAddress(address);
    const std::string shown = address->ai_family == AF_INET6 ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

int socketError(int socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the non-blocking connect, where 0 means connected. If
    // getsockopt itself fails, its own errno is returned instead.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

} // namespace

void VTcpConnection::AddressListDeleter::operator()(addrinfo *list) const
{
    freeaddrinfo(list);
}

VTcpConnection::VTcpConnection(const gloox::LogSink &logInstance, const std::string &server, int port,
                               std::chrono::milliseconds timeout, KeepGoing keepGoing)
    : VTcpConnection(nullptr, logInstance, server, port, timeout, std::move(keepGoing))
{
}

VTcpConnection::VTcpConnection(gloox::ConnectionDataHandler *handler, const gloox::LogSink &logInstance,
                               const std::string &server, int port, std::chrono::milliseconds timeout,
                               KeepGoing keepGoing)
    : ConnectionTCPClient(handler, logInstance, server, port), timeout(timeout), keepGoing(std::move(keepGoing))
{
}

gloox::ConnectionError VTcpConnection::connect()
{
    // With no handler nothing could be reported, so the call returns without handleDisconnect.
    if (!m_handler)
        return gloox::ConnNotConnected;
    // A connection that is already connected or connecting makes this a successful no-op.
    if (m_socket >= 0 || m_state != gloox::StateDisconnected)
        return gloox::ConnNoError;
    m_state = gloox::StateConnecting;

    AddressList addresses;
    gloox::ConnectionError result = lookUp(addresses);
    if (result == gloox::ConnNoError)
        result = reach(addresses.get());
    if (result != gloox::ConnNoError)
        return fail(result);
    m_handler->handleConnect(this);
    return gloox::ConnNoError;
}

gloox::ConnectionBase *VTcpConnection::newInstance() const
{
    // The copy gets the same timeout and a copy of keepGoing.
    return new VTcpConnection(m_handler, m_logInstance, m_server, m_port, timeout, keepGoing);
}

gloox::ConnectionError VTcpConnection::lookUp(AddressList &addresses) const
{
    const Clock::time_point deadline = Clock::now() + timeout;
    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread holds its own reference to lookup, and its arguments are copies, so it never
        // touches this connection.
        std::thread(runLookup, lookup, m_server, std::to_string(m_port)).detach();
    } catch (const std::system_error &error) {
        m_logInstance.err(LOG_AREA, m_server + ": cannot start the name lookup: " + error.what());
        return gloox::ConnDnsError;
    }
    // The lock is held while done is checked. wait_until releases it during the wait.
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done) {
        // Returning here abandons the lookup. The thread still holds its reference and frees the
        // result.
        if (keepGoing && !keepGoing())
            return gloox::ConnUserDisconnected;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            m_logInstance.err(LOG_AREA, m_server + ": no answer to the name lookup within "
                                            + std::to_string(timeout.count()) + " ms");
            return gloox::ConnDnsError;
        }
        // Wakes on the thread's notification, at the deadline, or after 100 ms, whichever comes
        // first. A spurious wake-up just goes round the loop again.
        lookup->finished.wait_until(lock, std::min(deadline, now + CHECK_INTERVAL));
    }
    if (lookup->status != 0) {
        m_logInstance.err(LOG_AREA, m_server + ": host not found: " + gai_strerror(lookup->status));
        return gloox::ConnDnsError;
    }
    // Ownership moves out, so Lookup's destructor does not free the list that addresses now owns.
    addresses.reset(std::exchange(lookup->addresses, nullptr));
    return gloox::ConnNoError;
}

// The addresses in the resolver's order, as gloox tries them.
gloox::ConnectionError VTcpConnection::reach(const addrinfo *addresses)
{
    std::string tried;
    for (const addrinfo *address = addresses; address; address = address->ai_next) {
        tried += (tried.empty() ? "" : ", ") + numericAddress(address);
        switch (tryAddress(address)) {
        case Outcome::Connected:
            return gloox::ConnNoError;
        case Outcome::Stopped:
            return gloox::ConnUserDisconnected;
        case Outcome::Failed:
            break;
        }
    }
    m_logInstance.err(LOG_AREA, m_server + ": connection refused (tried " + tried + ")");
    return gloox::ConnConnectionRefused;
}

// The handshake with one address, bounded by timeout of its own.
VTcpConnection::Outcome VTcpConnection::tryAddress(const addrinfo *address)
{
    // A deadline for each address: a host with three silent addresses can take three times
    // timeout, after the lookup.
    const Clock::time_point deadline = Clock::now() + timeout;
    SocketGuard candidate(
        ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol));
    // If the socket cannot be created, its errno is kept and connect is skipped.
    int error = candidate.fd < 0 ? errno : 0;
    if (error == 0 && ::connect(candidate.fd, address->ai_addr, address->ai_addrlen) != 0)
        error = errno;
    // An immediate success, with error still 0, skips the wait.
    if (error == EINPROGRESS) {
        switch (waitUntilWritable(candidate.fd, deadline)) {
        case Wait::Ready:
            // Writability means the connect has finished, with or without success. SO_ERROR tells
            // which.
            error = socketError(candidate.fd);
            break;
        case Wait::Failed:
            error = errno;
            break;
        case Wait::Stopped:
            return Outcome::Stopped;
        case Wait::TimedOut:
            m_logInstance.err(LOG_AREA, m_server + ": no answer from " + numericAddress(address) + " within "
                                            + std::to_string(timeout.count()) + " ms");
            return Outcome::Failed;
        }
    }
    if (error == 0) {
        if (prepareForGloox(candidate.fd)) {
            m_logInstance.dbg(LOG_AREA, "connected to " + endpoint(address, m_port));
            // Also StateConnected: gloox's connect() would not connect again on top of it.
            setSocket(candidate.release());
            return Outcome::Connected;
        }
        // The errno comes from the failed fcntl or setsockopt. The guard then closes the socket.
        error = errno;
    }
    m_logInstance.dbg(LOG_AREA, "connection to " + endpoint(address, m_port) + " failed: " + std::strerror(error));
    return Outcome::Failed;
}

VTcpConnection::Wait VTcpConnection::waitUntilWritable(int socket, Clock::time_point deadline) const
{
    for (;;) {
        if (keepGoing && !keepGoing())
            return Wait::Stopped;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        // The slice is at most 100 ms and rounded up to whole milliseconds, so 0.3 ms left becomes
        // 1 ms. poll never gets a timeout of 0 and so cannot spin.
        const Clock::duration left = std::min(deadline - now, Clock::duration(CHECK_INTERVAL));
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(left);
        pollfd entry{socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, int(slice.count()));
        // Errors such as POLLERR also count as ready. SO_ERROR reports them afterwards.
        if (ready > 0)
            return Wait::Ready;
        // EINTR, or a return of 0 when the slice elapsed, goes round the loop again.
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
    }
}

// gloox works on a blocking socket; its sends get the bound of the connection attempt.
bool VTcpConnection::prepareForGloox(int socket) const
{
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    // The timeout is split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
    // 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval sendTimeout{};
    sendTimeout.tv_sec = seconds.count();
    sendTimeout.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count();
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) == 0;
}

gloox::ConnectionError VTcpConnection::fail(gloox::ConnectionError reason)
{
    // The state is reset so that a later connect() can try again.
    m_state = gloox::StateDisconnected;
    m_handler->handleDisconnect(this, reason);
    return reason;
}
