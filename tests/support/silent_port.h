#pragma once

#include "closed_port.h"

// A loopback TCP port that listens and never accepts: the kernel completes each connection, and
// then nothing ever answers on it, as a host whose service hangs.
class SilentPort : public ClosedPort
{
public:
    SilentPort();
    bool isValid() const { return listening; }

private:
    bool listening = false;
};
