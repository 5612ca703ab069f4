#include "stdout_capture.h"

#include <unistd.h>

StdoutCapture::StdoutCapture() : stream(STDOUT_FILENO, CapturedStream::Forwarding::Never) {}

QStringList StdoutCapture::lines() const
{
    return stream.lines();
}
