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

protected:
    int fd() const { return socket.get(); }

private:
    UniqueFd socket;
    quint16 boundPort = 0;
};
