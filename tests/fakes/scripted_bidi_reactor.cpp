#include "scripted_bidi_reactor.h"

#include "grpc_bytes.h"

ScriptedBidiReactor::ScriptedBidiReactor(std::mutex &serviceMutex, const ScriptedBidiScript &script)
    : serviceMutex(serviceMutex)
    , script(script)
    , responses(script.responses)
{
}

void ScriptedBidiReactor::respond(const QByteArray &response)
{
    responses.append(response);
}

void ScriptedBidiReactor::start()
{
    if (script.end == ScriptedBidiScript::End::AtOnce) {
        finished = true;
        Finish(script.status);
        return;
    }
    if (script.firstResponseDelay.count() > 0) {
        delayOver = false;
        alarmSet = true;
        firstResponseAlarm.Set(std::chrono::system_clock::now() + script.firstResponseDelay, [this](bool) {
            const std::lock_guard<std::mutex> lock(this->serviceMutex);
            alarmSet = false;
            delayOver = true;
            writeNext();
            finishWhenDue();
        });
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
    } else if (!readsEnded) {
        readsEnded = true;
        recordClientClose();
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
    // Its callback comes at once and lets the call finish.
    if (alarmSet)
        firstResponseAlarm.Cancel();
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
    return writesFailed || written == responses.size();
}

bool ScriptedBidiReactor::endIsDue() const
{
    switch (script.end) {
    case ScriptedBidiScript::End::AfterClientClose:
        return readsEnded && allWritten();
    case ScriptedBidiScript::End::AfterResponses:
        return respondedTo && delayOver && (readsEnded || !script.answerAfterClientClose) && allWritten();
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
    if (!respondedTo || !delayOver || writing || finished || allWritten())
        return;
    if (script.answerAfterClientClose && !readsEnded)
        return;
    outgoing = bufferOf(responses.at(written));
    writing = true;
    StartWrite(&outgoing);
}

void ScriptedBidiReactor::finishWhenDue()
{
    // A write in flight completes (failed, once cancelled) before the call may finish, and so
    // does the alarm's callback, which uses the reactor.
    if (finished || writing || alarmSet || !(cancelled || endIsDue()))
        return;
    finished = true;
    Finish(cancelled ? grpc::Status::CANCELLED : script.status);
}
