#pragma once

#include "unique_fd.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A loopback HTTP CONNECT proxy, for gRPC's `grpc_proxy` variable: a CONNECT to "<name>:443" for
// one of the allowed names is tunnelled to 127.0.0.1:<target port>; any other target is refused
// with 403, and the proxy never connects anywhere but 127.0.0.1. It runs on threads of its own,
// so a test's main thread may block in a gRPC call meanwhile.
class ConnectProxy
{
public:
    enum class Outcome { Tunnelled, Refused, TargetUnreachable };
    struct Request
    {
        QByteArray target; // as the CONNECT line named it, "host:port"
        Outcome outcome;
    };

    ConnectProxy(const QStringList &allowedHosts, quint16 targetPort);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;

    // Listens on 127.0.0.1:port; 0 takes a free port the first time and the same port again
    // after stop(). Call from one thread, like stop().
    bool start(quint16 port = 0);
    // Stops listening (connections to the port are refused; the port stays the proxy's until it
    // starts again) and closes every tunnel.
    void stop();
    bool isListening() const { return listener.isValid(); }

    quint16 port() const { return listenPort; }
    // The value for `grpc_proxy`: "http://127.0.0.1:<port>".
    QByteArray url() const;

    // Where new tunnels go; a port nothing listens on makes the proxy answer 502.
    void setTargetPort(quint16 port) { targetPort = port; }
    // Every tunnel open now stops forwarding, both ways, and keeps both of its connections open:
    // a link that drops without a reset (a Wi-Fi drop). Tunnels opened later forward as usual.
    void silenceOpenTunnels() { ++silence; }
    // While paused, every tunnel stays open and passes nothing on, in either direction; what was
    // sent meanwhile follows once the pause ends: a link that fades and comes back. Any thread.
    void setPaused(bool on) { paused = on; }
    // A slow link: every byte reaches the other side `oneWay` after it came, in each direction,
    // and a new connection is held one round trip before its request is read, as a TCP handshake
    // would hold it. Applies to tunnels opened afterwards. Any thread.
    void setDelay(std::chrono::milliseconds oneWay) { delayMs = int(oneWay.count()); }
    // A slow uplink: what the client sends goes on at most this many bits a second (0: no limit),
    // queued in the proxy meanwhile. Applies to tunnels opened afterwards. Any thread.
    void setUplinkRate(int bitsPerSecond) { uplinkBitsPerSecond = bitsPerSecond; }
    // Every tunnel open now is closed at both ends, with a reset or a plain close (FIN): a server
    // or a NAT that drops a connection. Returns once they are closed. Any thread.
    enum class Drop { Close, Reset };
    void dropOpenTunnels(Drop how);

    // Every CONNECT seen since construction, in order.
    QList<Request> requests() const;
    int tunnelCount() const;
    // Tunnels forwarding now (or silenced, or paused), not yet closed.
    int openTunnelCount() const;

private:
    void acceptConnections();
    void serve(UniqueFd client);
    Outcome openTunnel(const QByteArray &target, UniqueFd *upstream);
    struct Tunnel;
    void pump(Tunnel &tunnel, const QByteArray &answer);
    bool ended(const Tunnel &tunnel) const;
    void noteTunnel(int generation, int change);
    bool track(int fd);
    void untrack(int fd);
    void joinFinishedConnections();

    struct Connection
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    const QStringList allowed;
    std::atomic<quint16> targetPort;
    // Raised by silenceOpenTunnels(): a tunnel opened before the latest raise forwards nothing.
    std::atomic<int> silence{0};
    std::atomic<bool> paused{false};
    std::atomic<int> delayMs{0};
    std::atomic<int> uplinkBitsPerSecond{0};
    // Raised by dropOpenTunnels(): a tunnel opened before the latest raise closes itself.
    std::atomic<int> drops{0};
    std::atomic<int> lastDropResets{0};
    quint16 listenPort = 0;
    UniqueFd listener;
    // While stopped: the port, kept until start() or the end of the proxy.
    UniqueFd portHold;
    // Readable once stop() has begun: wakes every thread of the proxy.
    UniqueFd stopReadEnd;
    UniqueFd stopWriteEnd;
    std::thread acceptor;

    mutable std::mutex mutex; // guards the members below
    bool stopping = false;
    std::vector<Connection> connections;
    std::vector<int> openFds; // not owned: shut down by stop() to unblock their threads
    std::vector<int> liveTunnels; // the drop generation each pumping tunnel was opened in
    QList<Request> seen;
};
