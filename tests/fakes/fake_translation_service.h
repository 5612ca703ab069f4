#pragma once

#include <yandex/cloud/ai/translate/v2/translation_service.grpc.pb.h>

#include <grpcpp/support/status.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

// How the fake answers one call: with `translations` (one TranslatedText each, in order) when
// `status` is OK, else by failing with `status`; at once, or only when the test calls release().
struct FakeTranslationScript
{
    QStringList translations;
    grpc::Status status = grpc::Status::OK;
    bool stallUntilReleased = false; // a silent service: only release() or the client ends it
};

// What the fake saw of one call.
struct FakeTranslationCall
{
    QMultiMap<QByteArray, QByteArray> metadata; // the client's metadata
    QByteArray authority;                       // :authority
    std::chrono::system_clock::time_point deadline;
    QByteArray request; // the request's bytes as received
    // The request parsed as a TranslateRequest (all empty when `parsed` is false).
    bool parsed = false;
    QString sourceLanguageCode;
    QString targetLanguageCode;
    QStringList texts;
    bool cancelled = false; // cancelled by the client, a deadline or the server's shutdown
    bool ended = false;     // over on the server's side; nothing of it changes any more
};

// yandex.cloud.ai.translate.v2.TranslationService/Translate on the raw callback API, so that the
// request is recorded byte for byte. Thread-safe; register it with FakeCloud::start(), alone or
// beside FakeRecognizerService.
//
//     service.enqueue({{"Hello", "Hi"}});                       // answers two translations
//     service.enqueue({{}, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unknown api key")});
//     service.enqueue({{"late"}, grpc::Status::OK, true});      // answers once released
class FakeTranslationService final
    : public yandex::cloud::ai::translate::v2::TranslationService::WithRawCallbackMethod_Translate<
          yandex::cloud::ai::translate::v2::TranslationService::Service>
{
public:
    FakeTranslationService() = default;

    // The script of the next call that has none yet.
    void enqueue(const FakeTranslationScript &script);
    // The script of calls beyond the queue; at first (and after reset) OK without translations.
    void setDefaultScript(const FakeTranslationScript &script);
    // Answers every call, current or future, whose script waits for release.
    void release();
    // Forgets the calls seen, the queued scripts, the default script and an earlier release;
    // for init().
    void reset();

    int callCount() const;
    // A copy of what call `index` (0 = first since construction or reset) has seen so far.
    FakeTranslationCall call(int index) const;

    grpc::ServerUnaryReactor *Translate(grpc::CallbackServerContext *context,
                                        const grpc::ByteBuffer *request,
                                        grpc::ByteBuffer *response) override;

private:
    class Reactor;

    using Record = std::shared_ptr<FakeTranslationCall>;

    // The one lock of the fake and its reactors: gRPC never runs a reaction inline in a Finish
    // call, so Finish may be called with it held.
    mutable std::mutex mutex;
    std::deque<FakeTranslationScript> scripts;
    FakeTranslationScript defaultScript;
    // Shared with the reactors, so that a call that outlives reset() writes to its own record.
    std::deque<Record> seen;
    std::set<Reactor *> live;
    bool released = false;
};
