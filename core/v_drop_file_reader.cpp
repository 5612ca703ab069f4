#include "v_drop_file_reader.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 NS_PER_S = 1000000000;

// A cut that falls inside a multi-byte UTF-8 character drops that character's first bytes, so
// that the text does not end in a replacement character.
QByteArray withoutCutCharacter(const QByteArray &bytes)
{
    int start = bytes.size();
    int continuation = 0;
    while (continuation < 3 && start > 0 && (uchar(bytes.at(start - 1)) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0)
        return bytes;
    const uchar lead = uchar(bytes.at(start - 1));
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > continuation + 1 ? bytes.left(start - 1) : bytes;
}

} // namespace

bool VDropFileReader::Version::operator==(const Version &other) const
{
    return device == other.device && inode == other.inode && modifiedNs == other.modifiedNs && size == other.size;
}

VDropFileReader::Version VDropFileReader::versionOf(const struct stat &status)
{
    Version version;
    version.device = status.st_dev;
    version.inode = status.st_ino;
    version.modifiedNs = qint64(status.st_mtim.tv_sec) * NS_PER_S + status.st_mtim.tv_nsec;
    version.size = qint64(status.st_size);
    return version;
}

bool VDropFileReader::remember(const QString &path, const Version &version)
{
    const auto previous = lastRead.constFind(path);
    const bool same = previous != lastRead.constEnd() && *previous == version;
    lastRead.insert(path, version);
    return same;
}

VDropFileReader::Content VDropFileReader::read(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    if (::stat(name.constData(), &status) != 0) {
        lastRead.remove(path);
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        if (!remember(path, versionOf(status)))
            qWarning().noquote() << "Drop file is not a regular file, skipped:" << path;
        return {};
    }
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return {};
    }
    // The file that was opened, which may have been put in place since the look at the path.
    if (::fstat(descriptor, &status) != 0)
        return {};
    Content content;
    content.unchanged = remember(path, versionOf(status));
    if (!S_ISREG(status.st_mode)) {
        if (!content.unchanged)
            qWarning().noquote() << "Drop file is not a regular file, skipped:" << path;
        return {};
    }
    QByteArray bytes = file.read(MAX_BYTES + 1);
    const int end = bytes.indexOf('\0');
    if (end >= 0) {
        bytes.truncate(end);
    } else if (bytes.size() > MAX_BYTES) {
        bytes = withoutCutCharacter(bytes.left(int(MAX_BYTES)));
        if (!content.unchanged)
            qWarning().noquote() << QStringLiteral("Drop file longer than %1 bytes, only its beginning is shown:")
                                        .arg(MAX_BYTES)
                                 << path;
    }
    content.text = QString::fromUtf8(bytes);
    return content;
}
