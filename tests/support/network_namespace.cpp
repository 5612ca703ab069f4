#include "network_namespace.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

QString systemError(const char *call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

NetworkNamespace NetworkNamespace::current()
{
    NetworkNamespace space;
    space.fd.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!space.isValid())
        space.error = systemError("open(/proc/thread-self/ns/net)");
    return space;
}

NetworkNamespace NetworkNamespace::create()
{
    NetworkNamespace space;
    // On a thread that ends right after: the caller stays where it was.
    std::thread([&space] {
        if (::unshare(CLONE_NEWNET) != 0) {
            space.error = systemError("unshare(CLONE_NEWNET)") + QStringLiteral(" (needs root)");
            return;
        }
        space = current();
    }).join();
    return space;
}

bool NetworkNamespace::enter() const
{
    return isValid() && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

bool NetworkNamespace::run(const std::function<bool()> &work) const
{
    bool done = false;
    std::thread([&] { done = enter() && work(); }).join();
    return done;
}

QString NetworkNamespace::path() const
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd.get());
}
