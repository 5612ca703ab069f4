#include "environment_override.h"

#include <QtGlobal>

EnvironmentOverride::EnvironmentOverride(const char *name, const QByteArray &value)
    : name(name)
    , previous(qgetenv(name))
    , hadValue(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

EnvironmentOverride::~EnvironmentOverride()
{
    if (hadValue)
        qputenv(name, previous);
    else
        qunsetenv(name);
}
