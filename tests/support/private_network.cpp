#include "private_network.h"

#include "process_threads.h"

#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const QString PRIVATE_NETWORK_DEVICE_ADDRESS = QStringLiteral("192.0.2.10");
const QString PRIVATE_NETWORK_AVATAR_ADDRESS = QStringLiteral("192.0.2.11");

namespace {

// Runs ip(8) with the arguments; QProcess wants an event loop, which does not exist yet.
bool runIp(const QStringList &arguments, QString *error)
{
    const QString program = QStandardPaths::findExecutable(
        QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                               QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (program.isEmpty()) {
        *error = QStringLiteral("ip(8) is not installed");
        return false;
    }
    QList<QByteArray> storage{program.toLocal8Bit()};
    for (const QString &argument : arguments)
        storage << argument.toUtf8();
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawn(&child, storage.first().constData(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        *error = QStringLiteral("ip: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("ip %1 failed").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

} // namespace

bool enterPrivateNetwork(QString *error)
{
    if (threadCount() != 1) {
        *error = QStringLiteral("threads are running already; they would stay outside");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *error = QStringLiteral("unshare(CLONE_NEWNET): %1 (needs root)")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QString device = QStringLiteral("pel-dev");
    const QString avatar = QStringLiteral("pel-avatar");
    const QList<QStringList> commands{
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
        {QStringLiteral("link"), QStringLiteral("add"), device, QStringLiteral("type"),
         QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), avatar},
        {QStringLiteral("addr"), QStringLiteral("add"), PRIVATE_NETWORK_DEVICE_ADDRESS + QLatin1String("/24"),
         QStringLiteral("dev"), device},
        {QStringLiteral("addr"), QStringLiteral("add"), PRIVATE_NETWORK_AVATAR_ADDRESS + QLatin1String("/24"),
         QStringLiteral("dev"), avatar},
        {QStringLiteral("link"), QStringLiteral("set"), device, QStringLiteral("up")},
        {QStringLiteral("link"), QStringLiteral("set"), avatar, QStringLiteral("up")},
    };
    for (const QStringList &command : commands) {
        if (!runIp(command, error))
            return false;
    }
    return true;
}
