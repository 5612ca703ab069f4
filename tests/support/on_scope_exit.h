#pragma once

#include <functional>
#include <utility>

// Runs an action when the scope ends, also when a failed check returns early.
class OnScopeExit
{
public:
    explicit OnScopeExit(std::function<void()> action) : action(std::move(action)) {}
    ~OnScopeExit() { action(); }
    OnScopeExit(const OnScopeExit &) = delete;
    OnScopeExit &operator=(const OnScopeExit &) = delete;

private:
    const std::function<void()> action;
};
