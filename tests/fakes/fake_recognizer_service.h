#pragma once

#include "scripted_bidi_reactor.h"
#include "scripted_service.h"

#include <yandex/cloud/ai/stt/v3/stt_service.grpc.pb.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QStringList>

#include <chrono>

// What the fake does in one call: once the first request (the session options) has come, it
// writes `responses` (serialized StreamingResponse messages) in order, then ends the call with
// `status` at the moment `end` names. A `live` call answers as a live service does, as the sound
// comes: a partial for each whole second of sound received ("1 s", "2 s", ...), and once the
// client has closed its side a final and a refinement naming all the sound received
// (liveText()); each with audio cursors (what it received, what the text stands for) unless
// `liveCursors` is off.
using FakeRecognitionScript = ScriptedBidiScript;

// What the fake saw of one call.
struct FakeRecognitionCall
{
    QMultiMap<QByteArray, QByteArray> metadata; // the client's metadata
    QByteArray authority;                       // :authority
    std::chrono::system_clock::time_point deadline;
    QList<QByteArray> requests; // every request's bytes as received, in order
    bool clientClosed = false;  // the client closed its sending side; known once `ended`
    bool cancelled = false;     // cancelled by the client, a deadline or the server's shutdown
    bool ended = false;         // over on the server's side; nothing of it changes any more
};

// speechkit.stt.v3.Recognizer/RecognizeStreaming on the raw callback API, so that requests are
// recorded byte for byte. Thread-safe; register it with FakeCloud::start(). Calls beyond the
// queue of scripts get the default script (no response, end after the client's close);
// release() ends the calls whose script waits for it.
class FakeRecognizerService final
    : public speechkit::stt::v3::Recognizer::WithRawCallbackMethod_RecognizeStreaming<
          speechkit::stt::v3::Recognizer::Service>,
      public ScriptedService<FakeRecognitionScript, FakeRecognitionCall>
{
public:
    enum class Event { Partial, Final, Refinement };

    FakeRecognizerService() = default;

    // A StreamingResponse of the event with one alternative per text (none for an empty list).
    static QByteArray response(Event event, const QStringList &alternatives);
    // A live call's refinement for this much sound, in samples: "<ms> ms.".
    static QString liveText(qint64 samples);

    grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> *
    RecognizeStreaming(grpc::CallbackServerContext *context) override;

private:
    class Reactor;
};
