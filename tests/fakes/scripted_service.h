#pragma once

#include "scripted_call.h"

#include <deque>
#include <memory>
#include <mutex>
#include <set>

// What the scripted fakes share: a queue of scripts for the calls to come, a default for calls
// beyond it, a record of every call, and the release of calls whose script waits for it.
// Thread-safe; the fake derives from it beside its gRPC service. `Script` and `Call` are the
// fake's own: what it does in one call, what it saw of one call.
template <typename Script, typename Call>
class ScriptedService
{
public:
    // The script of the next call that has none yet.
    void enqueue(const Script &script)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        scripts.push_back(script);
    }

    // The script of calls beyond the queue; at first (and after reset) a default-made one.
    void setDefaultScript(const Script &script)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        defaultScript = script;
    }

    // Ends every call, current or future, whose script waits for release.
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        for (ScriptedCall *call : live)
            call->release();
    }

    // Forgets the calls seen, the queued scripts, the default script and an earlier release;
    // for init().
    void reset()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        scripts.clear();
        defaultScript = Script();
        seen.clear();
        released = false;
    }

    int callCount() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return int(seen.size());
    }

    // A copy of what call `index` (0 = first since construction or reset) has seen so far.
    Call call(int index) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return index >= 0 && size_t(index) < seen.size() ? *seen[size_t(index)] : Call();
    }

protected:
    // Shared with the call's reactor, so that a call that outlives reset() writes to its own record.
    using Record = std::shared_ptr<Call>;

    ScriptedService() = default;
    ~ScriptedService() = default;
    ScriptedService(const ScriptedService &) = delete;
    ScriptedService &operator=(const ScriptedService &) = delete;

    // With the lock held: the queue's next script, else the default one.
    Script takeScript()
    {
        if (scripts.empty())
            return defaultScript;
        Script script = scripts.front();
        scripts.pop_front();
        return script;
    }

    // With the lock held: the record of a new call, counted from now on.
    Record newRecord()
    {
        seen.push_back(std::make_shared<Call>());
        return seen.back();
    }

    // With the lock held: `call` is released by release() until detach(), at once after an
    // earlier one.
    void attach(ScriptedCall *call)
    {
        live.insert(call);
        if (released)
            call->release();
    }

    void detach(ScriptedCall *call) { live.erase(call); }

    // The one lock of the fake and its reactors: gRPC never runs a reaction inline in a
    // Start*/Finish call, so those may be made with it held.
    mutable std::mutex mutex;

private:
    std::deque<Script> scripts;
    Script defaultScript;
    std::deque<Record> seen;
    std::set<ScriptedCall *> live;
    bool released = false;
};
