#pragma once

#include "network_namespace.h"
#include "unique_fd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

// An uplink whose queue is in the kernel, as a modem's or a router's is: what a client sends waits
// there sent and not yet acknowledged, so TCP sees its data unacknowledged for as long as the
// queue holds it. A relay in userland (ConnectProxy's uplink rate) takes the data off the client's
// socket at once, and TCP acknowledges it at once.
//
// The client, in the calling thread's network namespace, dials ADDRESS:port(); its packets go
// through a router, a namespace of its own that passes them on through a token bucket (tc's tbf)
// of the given rate and queue, to a far namespace where a relay accepts them, reads them at once
// and takes each connection on to 127.0.0.1:<target port> back in the client's namespace. What
// comes back (the far end's acknowledgements, the answers) is not held; the client's own
// acknowledgements of the answers wait in the queue with its data, as on a real uplink. The bucket
// sits on a forwarded path on purpose: on the sender's own device TCP would keep all but a few
// packets in its socket's buffer (TCP small queues), never sent, never waiting for an
// acknowledgement.
//
// The queue holds no more than the client may have in flight: a gRPC service that keeps HTTP/2's
// 64-kB window caps it at 2.7 s of a 192-kbit/s link (FakeCloud::setWindowGrowing()).
//
// Needs root and iproute2 (ip, tc), and a namespace of the process's own (enterPrivateNetwork()),
// since one of the link's devices is made there; nothing reaches beyond the machine.
//
//     KernelQueuedUplink uplink;
//     QVERIFY2(uplink.start(cloud.proxy().port(), 204000, 1 << 20), qPrintable(uplink.errorString()));
//     EnvironmentOverride proxy("grpc_proxy", uplink.url());
class KernelQueuedUplink
{
public:
    KernelQueuedUplink() = default;
    ~KernelQueuedUplink();
    KernelQueuedUplink(const KernelQueuedUplink &) = delete;
    KernelQueuedUplink &operator=(const KernelQueuedUplink &) = delete;

    // Sets up the link: bitsPerSecond as tc counts them (whole frames, headers included: a TCP
    // stream of full segments gets some 95 % of it), a queue of at most queueBytes (beyond it the
    // router drops). Call once. Make and start it on a thread in the namespace of the client and
    // the target. False with errorString() if it cannot.
    bool start(quint16 targetPort, int bitsPerSecond, int queueBytes);
    QString errorString() const { return error; }

    static const QString ADDRESS; // the relay's, in the far namespace
    quint16 port() const { return listenPort; }
    // The value for `grpc_proxy` when the target is a CONNECT proxy: "http://<address>:<port>".
    QByteArray url() const;

    // The longest the queue has been since start() (tc's backlog, sampled every 100 ms), and how
    // long the last byte of it waited there, at the link's rate. Any thread.
    qint64 peakQueuedBytes() const { return peakQueued; }
    std::chrono::milliseconds longestWait() const;
    // What the relay took on to the target, of every connection: what the uplink carried.
    qint64 relayedBytes() const { return relayed; }
    int connectionCount() const { return connections; }

private:
    bool setUpLink(int bitsPerSecond, int queueBytes);
    void acceptConnections();
    void relay(UniqueFd client);
    void watchQueue();
    // A relay's sockets, for stop() to shut down; false once stopping.
    bool track(std::initializer_list<int> fds);
    void untrack(std::initializer_list<int> fds);
    void stop();

    NetworkNamespace here = NetworkNamespace::current();
    NetworkNamespace router = NetworkNamespace::create();
    NetworkNamespace far = NetworkNamespace::create();
    bool linkMade = false;
    int rate = 0;
    quint16 targetPort = 0;
    quint16 listenPort = 0;
    UniqueFd listener;
    // Readable once stop() has begun: wakes every thread of the relay.
    UniqueFd stopReadEnd;
    UniqueFd stopWriteEnd;
    std::thread acceptor;
    std::thread watcher;
    std::atomic<qint64> peakQueued{0};
    std::atomic<qint64> relayed{0};
    std::atomic<int> connections{0};
    QString error;

    std::mutex mutex; // guards the members below
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<std::thread> relays;
    std::vector<int> openFds; // not owned: shut down by stop() to unblock their threads
};
