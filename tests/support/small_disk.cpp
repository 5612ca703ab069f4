#include "small_disk.h"

#include "unique_fd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString FILLER = QStringLiteral(".filler");
// One page of a tmpfs: the filler grows by whole blocks.
constexpr size_t BLOCK_BYTES = 4096;

} // namespace

SmallDisk::SmallDisk(const QString &directoryTemplate, const QByteArray &size) : directory(directoryTemplate)
{
    if (!directory.isValid()) {
        failure = QStringLiteral("cannot make %1: %2").arg(directoryTemplate, directory.errorString());
        return;
    }
    const QByteArray options = "size=" + size + ",mode=0755";
    mounted = ::mount("tmpfs", QFile::encodeName(directory.path()).constData(), "tmpfs", MS_NOSUID,
                      options.constData()) == 0;
    if (!mounted)
        failure = QStringLiteral("mount tmpfs on %1: %2").arg(directory.path(), QString::fromLocal8Bit(std::strerror(errno)));
}

SmallDisk::~SmallDisk()
{
    if (mounted)
        ::umount2(QFile::encodeName(directory.path()).constData(), MNT_DETACH);
}

bool SmallDisk::fill()
{
    const UniqueFd filler(::open(QFile::encodeName(filePath(FILLER)).constData(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!filler.isValid())
        return false;
    const std::vector<char> block(BLOCK_BYTES, 'f');
    for (;;) {
        const ssize_t written = ::write(filler.get(), block.data(), block.size());
        if (written == ssize_t(BLOCK_BYTES))
            continue;
        if (written < 0 && errno == EINTR)
            continue;
        return written >= 0 || errno == ENOSPC;
    }
}

void SmallDisk::empty()
{
    QFile::remove(filePath(FILLER));
}
