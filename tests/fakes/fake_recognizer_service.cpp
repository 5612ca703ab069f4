/*
 * Serves RecognizeStreaming on gRPC's raw callback API. Each call takes the next script and a
 * fresh record under the service's mutex, then hands both to a Reactor driven by
 * ScriptedBidiReactor. The reactor's hooks store the request bytes, the close, the cancel and the
 * end in the record; at the end it detaches from the service. When isLive() holds, it also reads
 * audio chunks and writes partial, final and refinement responses built by response(), with
 * cursors when hasLiveCursors() holds.
 */
#include "fake_recognizer_service.h"

#include "grpc_bytes.h"

namespace stt = speechkit::stt::v3;

// One call, recorded into its own record.
class FakeRecognizerService::Reactor final : public ScriptedBidiReactor
{
public:
    // With the service's lock held.
    Reactor(FakeRecognizerService &service, const FakeRecognitionScript &script, Record record)
        : ScriptedBidiReactor(service.mutex, script)
        , service(service)
        , record(std::move(record))
    {
    }

private:
    // Two bytes a sample (soundBytes / 2 below) at 16 samples a millisecond (liveText) make 32000
    // bytes a second.
    static constexpr qint64 BYTES_A_SECOND = 16000 * 2;

    void recordRequest(const QByteArray &request) override
    {
        record->requests.append(request);
        if (!isLive())
            return;
        stt::StreamingRequest message;
        // Requests that fail to parse or carry no chunk, such as the session options, are recorded
        // but get no live answer.
        if (!message.ParseFromArray(request.constData(), request.size()) || !message.has_chunk())
            return;
        // One partial for each whole second crossed: 30000 bytes and then 40000 more go from
        // second 0 to second 2, giving "1 s" and "2 s" with partial cursors 1000 and 2000.
        const qint64 secondsBefore = soundBytes / BYTES_A_SECOND;
        soundBytes += qint64(message.chunk().data().size());
        for (qint64 second = secondsBefore + 1; second <= soundBytes / BYTES_A_SECOND; ++second)
            respond(withCursors(response(Event::Partial, {QStringLiteral("%1 s").arg(second)}), second * 1000, 0));
    }

    void recordClientClose() override
    {
        if (!isLive())
            return;
        // Both responses name all the sound received: 48000 bytes are 24000 samples, giving "1500
        // ms." with final cursor 1500.
        const QString text = liveText(soundBytes / 2);
        respond(withCursors(response(Event::Final, {text}), 0, receivedMs()));
        respond(withCursors(response(Event::Refinement, {text}), 0, receivedMs()));
    }

    // Integer division truncates: 100 bytes give 3 ms.
    qint64 receivedMs() const { return soundBytes * 1000 / BYTES_A_SECOND; }

    // The response with the audio cursors of a live service, when the script wants them.
    QByteArray withCursors(const QByteArray &bytes, qint64 partialMs, qint64 finalMs) const
    {
        if (!hasLiveCursors())
            return bytes;
        stt::StreamingResponse message;
        // The bytes come from response(), so the parse result is not checked before the cursors
        // are added.
        message.ParseFromArray(bytes.constData(), bytes.size());
        stt::AudioCursors *cursors = message.mutable_audio_cursors();
        cursors->set_received_data_ms(receivedMs());
        cursors->set_partial_time_ms(partialMs);
        cursors->set_final_time_ms(finalMs);
        return QByteArray::fromStdString(message.SerializeAsString());
    }

    void recordCancel() override { record->cancelled = true; }

    void recordEnd(bool clientClosed) override
    {
        // clientClosed is written before ended, so it holds its final value once ended is seen.
        record->clientClosed = clientClosed;
        record->ended = true;
        service.detach(this);
    }

    FakeRecognizerService &service;
    const Record record;
    qint64 soundBytes = 0;
};

QString FakeRecognizerService::liveText(qint64 samples)
{
    // 16 samples a millisecond: 24000 samples give "1500 ms.".
    return QStringLiteral("%1 ms.").arg(samples / 16);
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
        // A refinement's alternatives go into normalized_text. An empty list still sets the
        // event's field, so the message names the event with no alternatives.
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
    // The script, the record and the reactor's construction all happen under the mutex, as the
    // Reactor constructor requires.
    const std::lock_guard<std::mutex> lock(mutex);
    const FakeRecognitionScript script = takeScript();
    const Record record = newRecord();
    record->metadata = clientMetadataOf(*context);
    record->authority = bytesOf(context->ExperimentalGetAuthority());
    record->deadline = context->deadline();

    // gRPC owns it until its OnDone.
    auto *reactor = new Reactor(*this, script, record);
    reactor->start();
    attach(reactor);
    return reactor;
}
