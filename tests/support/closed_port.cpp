#include "closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

ClosedPort::ClosedPort()
    : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    , boundPort(socket.isValid() ? bindToFreeLoopbackPort(socket.get()) : 0)
{
}

quint16 bindToFreeLoopbackPort(int socket)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}
