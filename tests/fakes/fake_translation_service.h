#pragma once

#include "scripted_service.h"

#include <yandex/cloud/ai/translate/v2/translation_service.grpc.pb.h>

#include <grpcpp/support/status.h>

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QString>
#include <QStringList>

#include <chrono>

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
//
// Calls beyond the queue get the default script: at first (and after reset) OK without
// translations; release() answers the calls whose script waits for it.
class FakeTranslationService final
    : public yandex::cloud::ai::translate::v2::TranslationService::WithRawCallbackMethod_Translate<
          yandex::cloud::ai::translate::v2::TranslationService::Service>,
      public ScriptedService<FakeTranslationScript, FakeTranslationCall>
{
public:
    FakeTranslationService() = default;

    grpc::ServerUnaryReactor *Translate(grpc::CallbackServerContext *context,
                                        const grpc::ByteBuffer *request,
                                        grpc::ByteBuffer *response) override;

private:
    class Reactor;
};
