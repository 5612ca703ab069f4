#pragma once

#include "unique_fd.h"

#include <QtGlobal>

#include <cstddef>

#include <netinet/in.h>

// Sends all of data on a stream socket, retrying short and interrupted sends; false once the
// socket fails or closes. No SIGPIPE.
bool sendAll(int fd, const char *data, size_t size);

// A TCP socket listening on address (port 0: a free one), with its port in *port; invalid if it
// cannot be. SO_REUSEADDR: a port just given up is taken again at once. With heldPort, also
// SO_REUSEPORT, so that it may be bound while holdTcpPort() holds the port.
UniqueFd listenTcp(sockaddr_in address, quint16 *port, bool heldPort = false);

// A TCP socket bound to address but not listening, beside a listener made with heldPort: once
// that one is closed, connections to the port are refused, and no other program's free port is
// it (a port is chosen for a bind to port 0 only where no socket is bound). Invalid if it cannot be.
UniqueFd holdTcpPort(sockaddr_in address);
