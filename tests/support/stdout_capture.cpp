#include "stdout_capture.h"

#include <QTest>

#include <unistd.h>

StdoutCapture::StdoutCapture() : stream(STDOUT_FILENO, CapturedStream::Forwarding::Never) {}

StdoutCapture::~StdoutCapture()
{
    // A capture inside another passes it on to the outer one, which passes it on in turn.
    if (QTest::currentTestFailed())
        stream.forwardAtEnd();
}

QStringList StdoutCapture::lines() const
{
    return stream.lines();
}
