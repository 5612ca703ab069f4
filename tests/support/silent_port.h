#pragma once

#include "unique_fd.h"

#include <QtGlobal>

// A loopback TCP port that takes connections and never answers: the kernel completes each
// handshake (up to its backlog) and nobody reads or writes, as a host on a dead network path
// that still accepts does. Nothing else can take the port while the object lives.
class SilentPort
{
public:
    SilentPort();
    bool isValid() const { return port() != 0; }
    quint16 port() const { return boundPort; }

private:
    UniqueFd socket;
    quint16 boundPort = 0;
};
