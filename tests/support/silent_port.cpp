#include "silent_port.h"

#include "closed_port.h"

#include <sys/socket.h>

namespace {

// Connections that the kernel completes before anyone would accept them.
constexpr int BACKLOG = 16;

} // namespace

SilentPort::SilentPort()
    : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const quint16 port = socket.isValid() ? bindToFreeLoopbackPort(socket.get()) : 0;
    if (port != 0 && ::listen(socket.get(), BACKLOG) == 0)
        boundPort = port;
}
