#pragma once

#include <QStringList>
#include <QTemporaryFile>

#include <sys/types.h>

// One standard stream of this process (STDOUT_FILENO, STDERR_FILENO), sent into a file while it
// lives, from every thread and from C, C++ and Qt alike: a byte written to the descriptor is in
// the file when write() returns, so that a line printed before a signal is there when the signal
// arrives. forward() copies what is new on to the real stream, so that the output stays visible;
// with Forwarding::AtEnd the destructor does so too, with Never the output is kept from it.
class CapturedStream
{
public:
    enum class Forwarding { AtEnd, Never };

    explicit CapturedStream(int fd, Forwarding forwarding = Forwarding::AtEnd);
    ~CapturedStream();
    CapturedStream(const CapturedStream &) = delete;
    CapturedStream &operator=(const CapturedStream &) = delete;

    // Bytes written so far: a mark for linesFrom().
    qint64 size() const;
    // Every byte written from the mark on, an incomplete last line included (std::cout's and
    // stdio's buffers flushed first).
    QByteArray bytesFrom(qint64 mark) const;
    // The complete lines written from the mark on.
    QStringList linesFrom(qint64 mark) const;
    QStringList lines() const { return linesFrom(0); }
    // Async-signal-safe, so that a crash handler can pass on the last words.
    void forward();
    // The destructor forwards what is new, whatever the forwarding it was made with.
    void forwardAtEnd() { forwarding = Forwarding::AtEnd; }

private:
    const int fd;
    Forwarding forwarding;
    QTemporaryFile file;
    int savedFd = -1;
    volatile off_t forwarded = 0;
};
