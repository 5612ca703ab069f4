#pragma once

#include "captured_stream.h"

#include <QStringList>

// Sends this process's standard output into a file while it lives, so that a test can read the
// lines a component printed; they do not reach the real output unless a check of the running
// test function has failed by the end: QtTest prints its message and location to standard
// output too, into the file, and the destructor then passes on all that was captured.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Every complete line printed so far.
    QStringList lines() const;

private:
    CapturedStream stream;
};
