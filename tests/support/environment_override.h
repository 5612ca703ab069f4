#pragma once

#include <QByteArray>

// Sets an environment variable for the scope of a test.
class EnvironmentOverride
{
public:
    EnvironmentOverride(const char *name, const QByteArray &value);
    ~EnvironmentOverride();
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    const char *const name;
    const QByteArray previous;
    const bool hadValue;
};
