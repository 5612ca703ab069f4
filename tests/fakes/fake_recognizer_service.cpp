#include "fake_recognizer_service.h"

#include <grpcpp/support/byte_buffer.h>

namespace stt = speechkit::stt::v3;

namespace {

QByteArray toBytes(const grpc::ByteBuffer &buffer)
{
    grpc::Slice slice;
    if (!buffer.DumpToSingleSlice(&slice).ok())
        return {};
    return QByteArray(reinterpret_cast<const char *>(slice.begin()), int(slice.size()));
}

grpc::ByteBuffer toBuffer(const QByteArray &bytes)
{
    const grpc::Slice slice(bytes.constData(), size_t(bytes.size()));
    return grpc::ByteBuffer(&slice, 1);
}

QByteArray fromStringRef(const grpc::string_ref &text)
{
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

// One call; its reactions take the service's lock (gRPC may run them concurrently).
class FakeRecognizerService::Reactor final
    : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>
{
public:
    // With the service's lock held.
    Reactor(FakeRecognizerService &service, const FakeRecognitionScript &script, Record record)
        : service(service)
        , script(script)
        , record(std::move(record))
    {
        StartRead(&incoming);
    }

    // With the service's lock held.
    void release()
    {
        released = true;
        finishWhenDue();
    }

    void OnReadDone(bool ok) override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        if (ok) {
            record->requests.append(toBytes(incoming));
            if (!finished)
                StartRead(&incoming);
        } else {
            readsEnded = true;
        }
        // The session options (or the client's close) set the script going.
        respondedTo = true;
        writeNext();
        finishWhenDue();
    }

    void OnWriteDone(bool ok) override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        writing = false;
        if (ok)
            ++written;
        else
            writesFailed = true;
        writeNext();
        finishWhenDue();
    }

    void OnCancel() override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        cancelled = true;
        record->cancelled = true;
        finishWhenDue();
    }

    void OnDone() override
    {
        {
            const std::lock_guard<std::mutex> lock(service.mutex);
            // A cancelled call's reads may end before OnCancel: only now is it known which.
            record->clientClosed = readsEnded && !cancelled;
            record->ended = true;
            service.live.erase(this);
        }
        delete this;
    }

private:
    bool allWritten() const { return writesFailed || written == script.responses.size(); }

    void writeNext()
    {
        if (!respondedTo || writing || finished || allWritten())
            return;
        outgoing = toBuffer(script.responses.at(written));
        writing = true;
        StartWrite(&outgoing);
    }

    bool endIsDue() const
    {
        switch (script.end) {
        case FakeRecognitionScript::End::AfterClientClose:
            return readsEnded && allWritten();
        case FakeRecognitionScript::End::AfterResponses:
            return respondedTo && allWritten();
        case FakeRecognitionScript::End::WhenReleased:
            return released && allWritten();
        }
        return false;
    }

    void finishWhenDue()
    {
        // A write in flight completes (failed, once cancelled) before the call may finish.
        if (finished || writing || !(cancelled || endIsDue()))
            return;
        finished = true;
        Finish(cancelled ? grpc::Status::CANCELLED : script.status);
    }

    FakeRecognizerService &service;
    const FakeRecognitionScript script;
    const Record record;

    grpc::ByteBuffer incoming;
    grpc::ByteBuffer outgoing;
    int written = 0;
    bool respondedTo = false;
    bool writing = false;
    bool writesFailed = false;
    bool readsEnded = false;
    bool cancelled = false;
    bool released = false;
    bool finished = false;
};

void FakeRecognizerService::enqueue(const FakeRecognitionScript &script)
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(script);
}

void FakeRecognizerService::release()
{
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    for (Reactor *reactor : live)
        reactor->release();
}

void FakeRecognizerService::reset()
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.clear();
    seen.clear();
    released = false;
}

int FakeRecognizerService::callCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return int(seen.size());
}

FakeRecognitionCall FakeRecognizerService::call(int index) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return index >= 0 && size_t(index) < seen.size() ? *seen[size_t(index)] : FakeRecognitionCall();
}

QByteArray FakeRecognizerService::response(Event event, const QStringList &alternatives)
{
    stt::StreamingResponse message;
    stt::AlternativeUpdate *update = nullptr;
    switch (event) {
    case Event::Partial:
        update = message.mutable_partial();
        break;
    case Event::Final:
        update = message.mutable_final();
        break;
    case Event::Refinement:
        update = message.mutable_final_refinement()->mutable_normalized_text();
        break;
    }
    for (const QString &text : alternatives)
        update->add_alternatives()->set_text(text.toStdString());
    return QByteArray::fromStdString(message.SerializeAsString());
}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> *
FakeRecognizerService::RecognizeStreaming(grpc::CallbackServerContext *context)
{
    const std::lock_guard<std::mutex> lock(mutex);
    FakeRecognitionScript script;
    if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
    }
    const Record record = std::make_shared<FakeRecognitionCall>();
    for (const auto &[key, value] : context->client_metadata())
        record->metadata.insert(fromStringRef(key), fromStringRef(value));
    record->authority = fromStringRef(context->ExperimentalGetAuthority());
    record->deadline = context->deadline();
    seen.push_back(record);

    // gRPC owns it until its OnDone.
    auto *reactor = new Reactor(*this, script, record);
    live.insert(reactor);
    if (released)
        reactor->release();
    return reactor;
}
