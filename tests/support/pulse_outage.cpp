/*
 * Takes the source away according to the kind. Because away is set before acting, end() and the
 * destructor restore the source even after a failed begin().
 */
#include "pulse_outage.h"

bool PulseOutage::begin()
{
    away = true;
    return kind == Kind::SourceUnloaded ? pulse.unloadSource() : pulse.killDaemon();
}

bool PulseOutage::end()
{
    if (!away)
        return true;
    away = false;
    return kind == Kind::SourceUnloaded ? pulse.loadSource() : pulse.restartDaemon();
}
