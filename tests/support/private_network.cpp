#include "private_network.h"

#include "iproute2.h"
#include "process_threads.h"

#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>

const QString PRIVATE_NETWORK_DEVICE_ADDRESS = QStringLiteral("192.0.2.10");
const QString PRIVATE_NETWORK_AVATAR_ADDRESS = QStringLiteral("192.0.2.11");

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
        if (!runIproute2(QStringLiteral("ip"), command, nullptr, error))
            return false;
    }
    return true;
}
