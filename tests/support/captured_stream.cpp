#include "captured_stream.h"

#include <QFile>

#include <cstdio>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the streams' buffers hold goes where the descriptor points now.
void flushStandardStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace

CapturedStream::CapturedStream(int fd, Forwarding forwarding) : fd(fd), forwarding(forwarding)
{
    if (!file.open())
        qFatal("cannot create a file for a standard stream");
    flushStandardStreams();
    savedFd = ::dup(fd);
    ::dup2(file.handle(), fd);
}

CapturedStream::~CapturedStream()
{
    flushStandardStreams();
    if (forwarding == Forwarding::AtEnd)
        forward();
    ::dup2(savedFd, fd);
    ::close(savedFd);
}

qint64 CapturedStream::size() const
{
    flushStandardStreams();
    struct stat status;
    return ::fstat(file.handle(), &status) == 0 ? qint64(status.st_size) : 0;
}

QByteArray CapturedStream::bytesFrom(qint64 mark) const
{
    flushStandardStreams();
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly) || !reader.seek(mark))
        return {};
    return reader.readAll();
}

QStringList CapturedStream::linesFrom(qint64 mark) const
{
    QStringList lines = QString::fromUtf8(bytesFrom(mark)).split(QLatin1Char('\n'));
    // What follows the last line break is no complete line yet.
    lines.removeLast();
    return lines;
}

void CapturedStream::forward()
{
    char buffer[4096];
    ssize_t count;
    while ((count = ::pread(file.handle(), buffer, sizeof buffer, forwarded)) > 0) {
        if (::write(savedFd, buffer, size_t(count)) < 0)
            return;
        forwarded = forwarded + count;
    }
}
