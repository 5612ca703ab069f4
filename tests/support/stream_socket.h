#pragma once

#include "unique_fd.h"

#include <QtGlobal>

#include <cstddef>

#include <netinet/in.h>

// Sends all of data on a stream socket, retrying short and interrupted sends; false once the
// socket fails or closes. No SIGPIPE.
bool sendAll(int fd, const char *data, size_t size);

// A TCP socket listening on address (port 0: a free one), with its port in *port; invalid if it
// cannot be. SO_REUSEADDR: a port just given up is taken again at once.
UniqueFd listenTcp(sockaddr_in address, quint16 *port);
