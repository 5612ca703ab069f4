#pragma once

#include <gloox/connectiontcpclient.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct addrinfo;

// gloox's TCP client connection with bounds: gloox's own connect() waits as long as the
// resolver and the kernel do (about two minutes for a host that never answers). The lookup, and
// then the handshake with each of the host's addresses in turn, get up to timeout each, so that
// an address that never answers (a broken IPv6 route) leaves the next one its chance; the
// attempt ends at once when keepGoing turns false. A send without progress for timeout fails
// (ConnIoError). Failures end as gloox's do, by handleDisconnect inside connect(), which returns
// the same error: ConnDnsError (lookup), ConnConnectionRefused (every address refused,
// unreachable or timed out), ConnUserDisconnected (keepGoing). Once connected the socket is
// gloox's. One thread at a time; the port is required (no SRV lookup).
class VTcpConnection : public gloox::ConnectionTCPClient
{
public:
    // Asked on the connecting thread between waits of at most 100 ms.
    using KeepGoing = std::function<bool()>;

    VTcpConnection(const gloox::LogSink &logInstance, const std::string &server, int port,
                   std::chrono::milliseconds timeout, KeepGoing keepGoing);
    VTcpConnection(gloox::ConnectionDataHandler *handler, const gloox::LogSink &logInstance,
                   const std::string &server, int port, std::chrono::milliseconds timeout, KeepGoing keepGoing);
    VTcpConnection(const VTcpConnection &) = delete;
    VTcpConnection &operator=(const VTcpConnection &) = delete;

    gloox::ConnectionError connect() override;
    gloox::ConnectionBase *newInstance() const override;

private:
    using Clock = std::chrono::steady_clock;
    struct AddressListDeleter
    {
        void operator()(addrinfo *list) const;
    };
    using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    enum class Outcome { Connected, Failed, Stopped };

    gloox::ConnectionError lookUp(AddressList &addresses) const;
    // On success the socket is this connection's, connected.
    gloox::ConnectionError reach(const addrinfo *addresses);
    Outcome tryAddress(const addrinfo *address);
    Wait waitUntilWritable(int socket, Clock::time_point deadline) const;
    bool prepareForGloox(int socket) const;
    gloox::ConnectionError fail(gloox::ConnectionError reason);

    const std::chrono::milliseconds timeout;
    const KeepGoing keepGoing;
};
