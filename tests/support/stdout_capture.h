#pragma once

#include <QStringList>
#include <QTemporaryFile>

// Sends this process's standard output into a file while it lives, so that a test can read the
// lines a component printed. One at a time.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Every complete line printed so far.
    QStringList lines();

private:
    QTemporaryFile file;
    int savedStdout = -1;
};
