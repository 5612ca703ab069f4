#pragma once

// A call of a scripted fake that a test's release() may end.
class ScriptedCall
{
public:
    virtual ~ScriptedCall() = default;
    // With the service's lock held.
    virtual void release() = 0;
};
