#include "silent_port.h"

#include <sys/socket.h>

namespace {

// More connections than a test opens: none is refused for a full queue.
constexpr int BACKLOG = 64;

} // namespace

SilentPort::SilentPort()
{
    listening = ClosedPort::isValid() && ::listen(fd(), BACKLOG) == 0;
}
