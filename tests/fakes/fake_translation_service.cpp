#include "fake_translation_service.h"

#include <grpcpp/support/byte_buffer.h>

namespace translation = yandex::cloud::ai::translate::v2;

namespace {

QByteArray toBytes(const grpc::ByteBuffer &buffer)
{
    grpc::Slice slice;
    if (!buffer.DumpToSingleSlice(&slice).ok())
        return {};
    return QByteArray(reinterpret_cast<const char *>(slice.begin()), int(slice.size()));
}

grpc::ByteBuffer toBuffer(const std::string &bytes)
{
    const grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

QByteArray fromStringRef(const grpc::string_ref &text)
{
    return QByteArray(text.data(), int(text.size()));
}

void parseInto(FakeTranslationCall &call)
{
    translation::TranslateRequest request;
    call.parsed = request.ParseFromArray(call.request.constData(), call.request.size());
    if (!call.parsed)
        return;
    call.sourceLanguageCode = QString::fromStdString(request.source_language_code());
    call.targetLanguageCode = QString::fromStdString(request.target_language_code());
    for (const std::string &text : request.texts())
        call.texts << QString::fromStdString(text);
}

std::string serializedResponse(const QStringList &translations)
{
    translation::TranslateResponse response;
    for (const QString &text : translations)
        response.add_translations()->set_text(text.toStdString());
    return response.SerializeAsString();
}

} // namespace

// One call; its reactions take the service's lock.
class FakeTranslationService::Reactor final : public grpc::ServerUnaryReactor
{
public:
    // With the service's lock held.
    Reactor(FakeTranslationService &service, const FakeTranslationScript &script, Record record,
            grpc::ByteBuffer *response)
        : service(service)
        , script(script)
        , record(std::move(record))
        , response(response)
    {
        if (!script.stallUntilReleased)
            answer();
    }

    // With the service's lock held.
    void release() { answer(); }

    void OnCancel() override
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        record->cancelled = true;
        if (!finished) {
            finished = true;
            Finish(grpc::Status::CANCELLED);
        }
    }

    void OnDone() override
    {
        {
            const std::lock_guard<std::mutex> lock(service.mutex);
            record->ended = true;
            service.live.erase(this);
        }
        delete this;
    }

private:
    void answer()
    {
        if (finished)
            return;
        finished = true;
        if (script.status.ok())
            *response = toBuffer(serializedResponse(script.translations));
        Finish(script.status);
    }

    FakeTranslationService &service;
    const FakeTranslationScript script;
    const Record record;
    grpc::ByteBuffer *const response; // gRPC's, valid until OnDone
    bool finished = false;
};

void FakeTranslationService::enqueue(const FakeTranslationScript &script)
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(script);
}

void FakeTranslationService::setDefaultScript(const FakeTranslationScript &script)
{
    const std::lock_guard<std::mutex> lock(mutex);
    defaultScript = script;
}

void FakeTranslationService::release()
{
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    for (Reactor *reactor : live)
        reactor->release();
}

void FakeTranslationService::reset()
{
    const std::lock_guard<std::mutex> lock(mutex);
    scripts.clear();
    defaultScript = FakeTranslationScript();
    seen.clear();
    released = false;
}

int FakeTranslationService::callCount() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return int(seen.size());
}

FakeTranslationCall FakeTranslationService::call(int index) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return index >= 0 && size_t(index) < seen.size() ? *seen[size_t(index)] : FakeTranslationCall();
}

grpc::ServerUnaryReactor *FakeTranslationService::Translate(grpc::CallbackServerContext *context,
                                                            const grpc::ByteBuffer *request,
                                                            grpc::ByteBuffer *response)
{
    const std::lock_guard<std::mutex> lock(mutex);
    FakeTranslationScript script = defaultScript;
    if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
    }
    const Record record = std::make_shared<FakeTranslationCall>();
    for (const auto &[key, value] : context->client_metadata())
        record->metadata.insert(fromStringRef(key), fromStringRef(value));
    record->authority = fromStringRef(context->ExperimentalGetAuthority());
    record->deadline = context->deadline();
    record->request = toBytes(*request);
    parseInto(*record);
    seen.push_back(record);

    // gRPC owns it until its OnDone.
    auto *reactor = new Reactor(*this, script, record, response);
    live.insert(reactor);
    if (released)
        reactor->release();
    return reactor;
}
