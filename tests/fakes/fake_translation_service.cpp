/*
 * Serves Translate as a unary callback call. Translate takes the next script and a fresh record
 * under the service's mutex, stores the raw request and what parseInto reads from it, and returns
 * a Reactor. The reactor finishes at once with the scripted translations or status. A stalling
 * script instead finishes on release() or on cancellation, and the finished flag allows Finish
 * only once. OnDone marks the record ended, detaches the reactor and deletes it.
 */
#include "fake_translation_service.h"

#include "grpc_bytes.h"

namespace translation = yandex::cloud::ai::translate::v2;

namespace {

void parseInto(FakeTranslationCall &call)
{
    translation::TranslateRequest request;
    // When the parse fails, the languages and texts stay empty and parsed tells the test why.
    call.parsed = request.ParseFromArray(call.request.constData(), call.request.size());
    if (!call.parsed)
        return;
    call.sourceLanguageCode = QString::fromStdString(request.source_language_code());
    call.targetLanguageCode = QString::fromStdString(request.target_language_code());
    for (const std::string &text : request.texts())
        call.texts << QString::fromStdString(text);
}

QByteArray serializedResponse(const QStringList &translations)
{
    translation::TranslateResponse response;
    // One translation per given text, in order.
    for (const QString &text : translations)
        response.add_translations()->set_text(text.toStdString());
    return QByteArray::fromStdString(response.SerializeAsString());
}

} // namespace

// One call; its reactions take the service's lock.
class FakeTranslationService::Reactor final : public grpc::ServerUnaryReactor, public ScriptedCall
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
        // A script that does not stall is answered right here, still under the service's lock.
        if (!script.stallUntilReleased)
            answer();
    }

    // With the service's lock held.
    void release() override { answer(); }

    void OnCancel() override
    {
        // Takes the lock because release() may run on another thread. It finishes with CANCELLED
        // only if no answer has finished the call yet.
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
            service.detach(this);
        }
        delete this;
    }

private:
    void answer()
    {
        if (finished)
            return;
        finished = true;
        // The response buffer is filled only for an OK status; an error status goes out without a
        // payload.
        if (script.status.ok())
            *response = bufferOf(serializedResponse(script.translations));
        Finish(script.status);
    }

    FakeTranslationService &service;
    const FakeTranslationScript script;
    const Record record;
    grpc::ByteBuffer *const response; // gRPC's, valid until OnDone
    // Set by whichever of answer() and OnCancel() comes first.
    bool finished = false;
};

grpc::ServerUnaryReactor *FakeTranslationService::Translate(grpc::CallbackServerContext *context,
                                                            const grpc::ByteBuffer *request,
                                                            grpc::ByteBuffer *response)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const FakeTranslationScript script = takeScript();
    const Record record = newRecord();
    record->metadata = clientMetadataOf(*context);
    record->authority = bytesOf(context->ExperimentalGetAuthority());
    record->deadline = context->deadline();
    record->request = bytesOf(*request);
    parseInto(*record);

    // gRPC owns it until its OnDone.
    auto *reactor = new Reactor(*this, script, record, response);
    attach(reactor);
    return reactor;
}
