#pragma once

#include <QStringList>
#include <QTemporaryFile>

#include <sys/types.h>

// One standard stream of this process (STDOUT_FILENO, STDERR_FILENO), sent into a file while it
// lives, from every thread: a byte written to the descriptor is in the file when write()
// returns, so that a line printed before a signal is there when the signal arrives. forward()
// copies what is new on to the real stream, so that the output stays visible.
class CapturedStream
{
public:
    explicit CapturedStream(int fd);
    ~CapturedStream();
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;

    // Bytes written so far: a mark for linesFrom().
    qint64 size() const;
    // The complete lines written from the mark on.
    QStringList linesFrom(qint64 mark) const;
    // Async-signal-safe, so that a crash handler can pass on the last words.
    void forward();

private:
    const int fd;
    QTemporaryFile file;
    int savedFd = -1;
    volatile off_t forwarded = 0;
};
