#include "pulse_server.h"

#include "unique_fd.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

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

// The source's module loads and unloads in a moment; 10 s covers a starved machine.
constexpr int PACTL_WAIT_MS = 10000;

// pactl against this process's PULSE_SERVER; its standard output into output when given.
bool runPactl(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), arguments);
    if (!pactl.waitForFinished(PACTL_WAIT_MS) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return false;
    if (output)
        *output = pactl.readAllStandardOutput();
    return true;
}

bool socketAcceptsClients(const QByteArray &path)
{
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    // The source is loaded before the socket: its FIFO is there now.
    if (!QFileInfo::exists(fifoPath()))
        return;
    writer = std::thread([this] { writeLoop(); });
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
    QByteArray outputs;
    return runPactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs) &&
           !outputs.trimmed().isEmpty();
}

bool PulseServer::killDaemon()
{
    daemon.kill();
    return daemon.waitForFinished(PACTL_WAIT_MS);
}

bool PulseServer::restartDaemon()
{
    return daemon.state() == QProcess::NotRunning && startDaemon();
}

bool PulseServer::unloadSource()
{
    // By its index: a test may have loaded pipe sources of its own beside it.
    QByteArray modules;
    if (!runPactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules))
        return false;
    const QByteArray arguments = sourceModuleArguments().toUtf8();
    QByteArray index;
    for (const QByteArray &line : modules.split('\n')) {
        if (line.contains(arguments))
            index = line.left(line.indexOf('\t'));
    }
    if (index.isEmpty() || !runPactl({QStringLiteral("unload-module"), QString::fromLatin1(index)}))
        return false;
    const QDeadlineTimer deadline(PACTL_WAIT_MS);
    QByteArray sources;
    while (runPactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &sources)) {
        if (!sources.contains(source.toUtf8()))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return false;
}

bool PulseServer::loadSource()
{
    // The module makes its FIFO itself and refuses one that is there already.
    QFile::remove(fifoPath());
    return runPactl(QStringList{QStringLiteral("load-module"), QStringLiteral("module-pipe-source")} +
                    sourceModuleArguments().split(QLatin1Char(' ')));
}

QString PulseServer::fifoPath() const
{
    return dir.filePath(QStringLiteral("source.fifo"));
}

QString PulseServer::sourceModuleArguments() const
{
    return QStringLiteral("source_name=%1 file=%2 format=s16le rate=%3 channels=1").arg(source, fifoPath()).arg(SAMPLE_RATE);
}

bool PulseServer::startDaemon()
{
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    const QString script = dir.filePath(QStringLiteral("ci.pa"));
    if (!QDir().mkpath(home) || !QDir().mkpath(runtime))
        return false;
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A FIFO left by an earlier run, or by a daemon that was killed, would fail the module.
    QFile::remove(fifoPath());

    QFile scriptFile(script);
    if (!scriptFile.open(QIODevice::WriteOnly))
        return false;
    // The source first: once the socket accepts clients, its FIFO is open for the writer.
    scriptFile.write(QStringLiteral("load-module module-pipe-source %1\n"
                                    "load-module module-native-protocol-unix auth-anonymous=1 socket=%2\n")
                         .arg(sourceModuleArguments(), dir.filePath(QStringLiteral("native.socket")))
                         .toLocal8Bit());
    scriptFile.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    daemon.setProcessEnvironment(environment);
    // To a file: a pipe nobody reads would stall a daemon that logs a lot.
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    // Appended: a daemon started again keeps what the one before wrote.
    daemon.setStandardOutputFile(dir.filePath(QStringLiteral("daemon.log")), QIODevice::Append);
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

void PulseServer::writeLoop()
{
    pthread_setname_np(pthread_self(), "pel-pulse-feed");
    // A source that went away leaves the FIFO without a reader: EPIPE, not a signal that ends the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const QByteArray path = QFile::encodeName(fifoPath());
    UniqueFd fifo;
    auto next = std::chrono::steady_clock::now();
    std::vector<int16_t> chunk;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(queueMutex);
            if (stopping)
                return;
        }
        // Without a reader (no source yet, or none any more) the open fails with ENXIO or ENOENT,
        // and is tried again at the next tick; the pipe source holds its FIFO open for reading.
        if (!fifo.isValid())
            fifo.reset(::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        // A chunk the full FIFO or a missing source refused is offered again at the next tick.
        if (chunk.empty())
            chunk = nextChunk();
        const size_t bytes = chunk.size() * sizeof(int16_t);
        // Writes below PIPE_BUF are atomic: all or nothing.
        const ssize_t written = fifo.isValid() ? ::write(fifo.get(), chunk.data(), bytes) : -1;
        if (written == ssize_t(bytes)) {
            const auto writtenTime = std::chrono::steady_clock::now();
            chunk.clear();
            {
                const std::lock_guard<std::mutex> lock(queueMutex);
                if (inFlight != 0)
                    lastFedWrite = writtenTime;
                inFlight = 0;
            }
            writtenCondition.notify_all();
        } else if (written < 0 && errno == EPIPE) {
            // The reader is gone; a source loaded again reads a new FIFO of the same name.
            fifo.reset();
        }
        next += CHUNK_DURATION;
        const auto now = std::chrono::steady_clock::now();
        if (now - next > MAX_LAG)
            next = now;
        std::this_thread::sleep_until(next);
    }
}
