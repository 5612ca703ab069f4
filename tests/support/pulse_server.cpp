#include "pulse_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds CHUNK_DURATION{1000 * PulseServer::CHUNK_SAMPLES / PulseServer::SAMPLE_RATE};
// Behind by more than this (a stalled machine), the writer starts a new pace instead of bursting.
constexpr std::chrono::milliseconds MAX_LAG{200};

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd; }

private:
    const int fd;
};

bool socketAcceptsClients(const QByteArray &path)
{
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    return ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

} // namespace

PulseServer::PulseServer(const QString &sourceName)
    : source(sourceName)
{
    if (!dir.isValid() || !startDaemon())
        return;
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());
    qputenv("PULSE_COOKIE", dir.filePath(QStringLiteral("client-cookie")).toLocal8Bit());
    // The pipe source keeps the FIFO open for reading itself, so this open does not block.
    const int fifo = ::open(QFile::encodeName(dir.filePath(QStringLiteral("source.fifo"))).constData(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
        return;
    writer = std::thread([this, fifo] { writeLoop(fifo); });
    running = true;
}

PulseServer::~PulseServer()
{
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
    }
    if (writer.joinable())
        writer.join();
    qunsetenv("PULSE_SERVER");
    qunsetenv("PULSE_COOKIE");
    if (daemon.state() == QProcess::NotRunning)
        return;
    daemon.terminate();
    if (!daemon.waitForFinished(10000))
        daemon.kill();
    daemon.waitForFinished(5000);
}

QString PulseServer::serverAddress() const
{
    return QStringLiteral("unix:") + dir.filePath(QStringLiteral("native.socket"));
}

QString PulseServer::log() const
{
    QFile file(dir.filePath(QStringLiteral("daemon.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool PulseServer::hasRecordStream() const
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    return pactl.waitForFinished(10000) && pactl.exitCode() == 0 && !pactl.readAllStandardOutput().trimmed().isEmpty();
}

bool PulseServer::startDaemon()
{
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    const QString fifo = dir.filePath(QStringLiteral("source.fifo"));
    const QString script = dir.filePath(QStringLiteral("ci.pa"));
    if (!QDir().mkpath(home) || !QDir().mkpath(runtime))
        return false;
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A FIFO left by an earlier run would be taken over with its stale contents.
    QFile::remove(fifo);

    QFile scriptFile(script);
    if (!scriptFile.open(QIODevice::WriteOnly))
        return false;
    // The source first: once the socket accepts clients, its FIFO is open for the writer.
    scriptFile.write(QStringLiteral("load-module module-pipe-source source_name=%2 file=%3 "
                                    "format=s16le rate=%4 channels=1\n"
                                    "load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                         .arg(dir.filePath(QStringLiteral("native.socket")), source, fifo)
                         .arg(SAMPLE_RATE)
                         .toLocal8Bit());
    scriptFile.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    daemon.setProcessEnvironment(environment);
    // To a file: a pipe nobody reads would stall a daemon that logs a lot.
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.setStandardOutputFile(dir.filePath(QStringLiteral("daemon.log")));
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                  QStringLiteral("--system=false"), QStringLiteral("-n"), QStringLiteral("-F"), script});
    return daemon.waitForStarted(10000) && waitForSocket(20000);
}

bool PulseServer::waitForSocket(int timeoutMs)
{
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("native.socket")));
    const QDeadlineTimer deadline(timeoutMs);
    while (!socketAcceptsClients(path)) {
        if (deadline.hasExpired() || daemon.state() != QProcess::Running)
            return false;
        // The pause between attempts, cut short if the daemon ends.
        daemon.waitForFinished(20);
    }
    return true;
}

void PulseServer::feed(const std::vector<int16_t> &samples)
{
    const std::lock_guard<std::mutex> lock(queueMutex);
    queued.insert(queued.end(), samples.begin(), samples.end());
}

bool PulseServer::waitUntilWritten(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    return writtenCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return queued.empty() && inFlight == 0; });
}

std::chrono::steady_clock::time_point PulseServer::writtenAt()
{
    const std::lock_guard<std::mutex> lock(queueMutex);
    return lastFedWrite;
}

std::vector<int16_t> PulseServer::nextChunk()
{
    std::vector<int16_t> chunk(CHUNK_SAMPLES, 0);
    const std::lock_guard<std::mutex> lock(queueMutex);
    const size_t taken = std::min(queued.size(), chunk.size());
    std::copy_n(queued.begin(), taken, chunk.begin());
    queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(taken));
    inFlight = taken;
    return chunk;
}

void PulseServer::writeLoop(int fifoDescriptor)
{
    pthread_setname_np(pthread_self(), "pel-pulse-feed");
    // A daemon that died leaves the FIFO without a reader: EPIPE, not a signal that ends the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const FileDescriptor fifo(fifoDescriptor);
    auto next = std::chrono::steady_clock::now();
    std::vector<int16_t> chunk;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(queueMutex);
            if (stopping)
                return;
        }
        // A chunk the full FIFO refused is offered again at the next tick.
        if (chunk.empty())
            chunk = nextChunk();
        const size_t bytes = chunk.size() * sizeof(int16_t);
        // Writes below PIPE_BUF are atomic: all or nothing.
        if (::write(fifo.get(), chunk.data(), bytes) == ssize_t(bytes)) {
            const auto writtenTime = std::chrono::steady_clock::now();
            chunk.clear();
            {
                const std::lock_guard<std::mutex> lock(queueMutex);
                if (inFlight != 0)
                    lastFedWrite = writtenTime;
                inFlight = 0;
            }
            writtenCondition.notify_all();
        }
        next += CHUNK_DURATION;
        const auto now = std::chrono::steady_clock::now();
        if (now - next > MAX_LAG)
            next = now;
        std::this_thread::sleep_until(next);
    }
}
