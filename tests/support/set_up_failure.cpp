#include "set_up_failure.h"

#include <QtGlobal>

bool isFullRun()
{
    return qEnvironmentVariableIntValue("PELMORA_FULL_RUN") != 0;
}
