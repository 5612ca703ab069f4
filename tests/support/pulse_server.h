#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// A PulseAudio daemon of the test's own with one source fed through a FIFO: 16 kHz mono s16le.
//
//   PulseServer pulse;                    // starts the daemon, sets PULSE_SERVER for this process
//   QVERIFY2(pulse.isRunning(), qPrintable(pulse.log()));
//   pulse.feed(samples);                  // played into the source at real-time pace
//   QVERIFY(pulse.waitUntilWritten(10000));  // and writtenAt() says when
//
// The writer thread plays silence whenever nothing fed is left, as a quiet microphone would: the
// pipe source delivers nothing at all without a writer. While the source is away (the daemon
// killed, the source unloaded) what is fed waits, and goes into the source once it is back.
// Only one PulseServer at a time per process.
class PulseServer
{
public:
    static constexpr int SAMPLE_RATE = 16000;
    // Samples per write: 10 ms.
    static constexpr int CHUNK_SAMPLES = SAMPLE_RATE / 100;

    // Waits, at most 20 s, until the daemon accepts clients; then sets PULSE_SERVER (and
    // PULSE_COOKIE, so that clients keep their cookie in the temporary folder) in this process's
    // environment and starts the writer. The destructor stops both and removes the two variables.
    explicit PulseServer(const QString &sourceName = QStringLiteral("pelmora_test_microphone"));
    ~PulseServer();
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    bool isRunning() const { return running; }
    QString sourceName() const { return source; }
    // "unix:<socket path>", the form PULSE_SERVER takes.
    QString serverAddress() const;
    // What the daemon wrote so far, for failure messages.
    QString log() const;
    // A client's record stream is connected to one of the daemon's sources.
    bool hasRecordStream() const;

    // Queues samples behind those fed before; any thread.
    void feed(const std::vector<int16_t> &samples);
    // Waits, at most timeoutMs, until every sample fed so far is in the FIFO.
    bool waitUntilWritten(int timeoutMs);
    // When the last sample fed so far went into the FIFO; meaningful once waitUntilWritten is true.
    std::chrono::steady_clock::time_point writtenAt();

    // Ends the daemon as a crash would (SIGKILL): its socket and FIFO stay behind, and clients
    // lose their connection. True once it has ended.
    bool killDaemon();
    // Starts the daemon again on the same socket, and waits as the constructor does.
    bool restartDaemon();
    // Unloads the source's module, and returns once the source has gone (unloading is deferred
    // in the daemon); its record streams end with it.
    bool unloadSource();
    // Loads the source's module again, with the same name and FIFO.
    bool loadSource();

private:
    bool startDaemon();
    bool waitForSocket(int timeoutMs);
    QString fifoPath() const;
    QString sourceModuleArguments() const;
    void writeLoop();
    std::vector<int16_t> nextChunk();

    QTemporaryDir dir;
    const QString source;
    QProcess daemon;
    bool running = false;

    std::mutex queueMutex;
    std::condition_variable writtenCondition;
    std::deque<int16_t> queued;
    // Samples taken from the queue but not yet in the FIFO.
    size_t inFlight = 0;
    std::chrono::steady_clock::time_point lastFedWrite;
    bool stopping = false;
    std::thread writer;
};
