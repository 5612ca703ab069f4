#include "private_devices.h"

#include <QByteArray>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const CHARACTER_DEVICES[] = {"null", "zero", "full", "random", "urandom", "tty"};
const char *const LINKS[][2] = {
    {"fd", "/proc/self/fd"},         {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},   {"stderr", "/proc/self/fd/2"},
    {"ptmx", "pts/ptmx"},
};

bool fail(QString *error, const QString &what)
{
    *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool mountTmpfs(const char *path, const char *options, QString *error)
{
    if (::mount("tmpfs", path, "tmpfs", MS_NOSUID, options) != 0)
        return fail(error, QStringLiteral("mount tmpfs on %1").arg(QLatin1String(path)));
    return true;
}

// Each node of the machine's /dev (kept under saved) is bound into the new /dev.
bool bindNodes(const QByteArray &saved, QString *error)
{
    for (const char *name : CHARACTER_DEVICES) {
        const QByteArray from = saved + '/' + name;
        const QByteArray to = QByteArray("/dev/") + name;
        if (::access(from.constData(), F_OK) != 0)
            continue;
        const int placeholder = ::open(to.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (placeholder < 0)
            return fail(error, QStringLiteral("create %1").arg(QString::fromLatin1(to)));
        ::close(placeholder);
        if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0)
            return fail(error, QStringLiteral("bind %1").arg(QString::fromLatin1(to)));
    }
    return true;
}

bool makeLinks(QString *error)
{
    for (const auto &link : LINKS) {
        const QByteArray to = QByteArray("/dev/") + link[0];
        if (::symlink(link[1], to.constData()) != 0)
            return fail(error, QStringLiteral("link %1").arg(QString::fromLatin1(to)));
    }
    return true;
}

} // namespace

bool enterPrivateDevices(QString *error)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(error, QStringLiteral("unshare (needs root)"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, QStringLiteral("mount --make-rprivate /"));

    // The machine's /dev stays reachable here while the new one is filled.
    char savedTemplate[] = "/tmp/pelmora-dev-XXXXXX";
    if (!::mkdtemp(savedTemplate))
        return fail(error, QStringLiteral("mkdtemp"));
    const QByteArray saved(savedTemplate);
    if (::mount("/dev", saved.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(error, QStringLiteral("bind /dev"));

    const bool made = mountTmpfs("/dev", "mode=0755", error) && bindNodes(saved, error)
        && ::mkdir("/dev/pts", 0755) == 0 && ::mkdir("/dev/shm", 01777) == 0
        && ::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
               == 0
        && mountTmpfs("/dev/shm", "mode=1777", error) && makeLinks(error)
        && mountTmpfs("/run/lock", "mode=1777", error);
    if (!made && error->isEmpty())
        fail(error, QStringLiteral("/dev/pts or /dev/shm"));
    ::umount2(saved.constData(), MNT_DETACH);
    ::rmdir(saved.constData());
    return made;
}

void enterPrivateDevicesOrExit()
{
    QString error;
    if (enterPrivateDevices(&error))
        return;
    std::fprintf(stderr, "No private /dev for this suite: %s\n", qPrintable(error));
    std::exit(1);
}
