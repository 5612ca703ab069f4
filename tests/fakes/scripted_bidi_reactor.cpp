#include "scripted_bidi_reactor.h"

#include "grpc_bytes.h"

ScriptedBidiReactor::ScriptedBidiReactor(std::mutex &serviceMutex, const ScriptedBidiScript &script)
    : serviceMutex(serviceMutex)
    , script(script)
{
}

void ScriptedBidiReactor::start()
{
    if (script.end == ScriptedBidiScript::End::AtOnce) {
        finished = true;
        Finish(script.status);
        return;
    }
    StartRead(&incoming);
}

void ScriptedBidiReactor::release()
{
    released = true;
    finishWhenDue();
}

void ScriptedBidiReactor::OnReadDone(bool ok)
{
    const std::lock_guard<std::mutex> lock(serviceMutex);
    if (ok) {
        recordRequest(bytesOf(incoming));
        if (!finished)
            StartRead(&incoming);
    } else {
        readsEnded = true;
    }
    // The first request (or the client's close) sets the script going.
    respondedTo = true;
    writeNext();
    finishWhenDue();
}

void ScriptedBidiReactor::OnWriteDone(bool ok)
{
    const std::lock_guard<std::mutex> lock(serviceMutex);
    writing = false;
    if (ok)
        recordWritten(++written);
    else
        writesFailed = true;
    writeNext();
    finishWhenDue();
}

void ScriptedBidiReactor::OnCancel()
{
    const std::lock_guard<std::mutex> lock(serviceMutex);
    cancelled = true;
    recordCancel();
    finishWhenDue();
}

void ScriptedBidiReactor::OnDone()
{
    {
        const std::lock_guard<std::mutex> lock(serviceMutex);
        // A cancelled call's reads may end before OnCancel: only now is it known which.
        recordEnd(readsEnded && !cancelled);
    }
    delete this;
}

bool ScriptedBidiReactor::allWritten() const
{
    return writesFailed || written == script.responses.size();
}

bool ScriptedBidiReactor::endIsDue() const
{
    switch (script.end) {
    case ScriptedBidiScript::End::AfterClientClose:
        return readsEnded && allWritten();
    case ScriptedBidiScript::End::AfterResponses:
        return respondedTo && allWritten();
    case ScriptedBidiScript::End::WhenReleased:
        return released && allWritten();
    case ScriptedBidiScript::End::AtOnce:
        return true;
    case ScriptedBidiScript::End::Never:
        return false;
    }
    return false;
}

void ScriptedBidiReactor::writeNext()
{
    if (!respondedTo || writing || finished || allWritten())
        return;
    outgoing = bufferOf(script.responses.at(written));
    writing = true;
    StartWrite(&outgoing);
}

void ScriptedBidiReactor::finishWhenDue()
{
    // A write in flight completes (failed, once cancelled) before the call may finish.
    if (finished || writing || !(cancelled || endIsDue()))
        return;
    finished = true;
    Finish(cancelled ? grpc::Status::CANCELLED : script.status);
}
