#pragma once

#include "captured_stream.h"

#include <QStringList>

// Sends this process's standard output into a file while it lives, so that a test can read the
// lines a component printed; they do not reach the real output.
class StdoutCapture
{
public:
    StdoutCapture();

    // Every complete line printed so far.
    QStringList lines() const;

private:
    CapturedStream stream;
};
