#pragma once

#include "unique_fd.h"

#include <QtGlobal>

// A loopback TCP port that is bound but never listens: connections to it are refused, and no
// other program can take it while the object lives.
class ClosedPort
{
public:
    ClosedPort();
    bool isValid() const { return port() != 0; }
    quint16 port() const { return boundPort; }

private:
    UniqueFd socket;
    quint16 boundPort = 0;
};

// Binds a TCP socket to a free port on 127.0.0.1: that port, 0 when it fails.
quint16 bindToFreeLoopbackPort(int socket);
