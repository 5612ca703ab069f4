#pragma once

#include <yandex/cloud/ai/translate/v2/translation_service.grpc.pb.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Translates final phrases with Translate v2 (yandex.cloud.ai.translate.v2.TranslationService/
// Translate), one unary gRPC call per phrase, in the order of the phrases, on a worker thread of
// its own that runs while translations wait; the result comes back with translated, emitted on
// that thread.
class VTranslator : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;
    static const std::string HOST;
    // Translations that may wait behind the running one; past that the oldest waiting is dropped.
    static const size_t MAX_WAITING_TRANSLATIONS;
    // How long a call may take once the connection is there.
    static const std::chrono::seconds CALL_DEADLINE;
    // How long a translation may wait for a connection, from when it was asked, or from its turn
    // when it waited behind others while the link was up: making one takes seconds on a mobile
    // link, which the call's deadline must not cover.
    static const std::chrono::milliseconds CONNECTION_BOUND;

    VTranslator(const QString &apiKey, const QString &sourceLanguage, const QString &targetLanguage,
                QObject *parent);
    // Cancels the running call and drops the waiting ones; returns once the worker has ended.
    ~VTranslator() override;

    VTranslator(const VTranslator &) = delete;
    VTranslator &operator=(const VTranslator &) = delete;

    // Main thread: these three. A code change applies to the translations asked after it.
    void setSourceLanguageCode(const QString &code);
    void setTargetLanguageCode(const QString &code);
    // Returns at once, whatever the service does.
    void translate(const QString &text);

Q_SIGNALS:
    void translated(QString text, QString translation);

private:
    struct Job
    {
        std::string targetCode;
        std::string sourceCode;
        QString text;
        std::chrono::steady_clock::time_point asked;
    };

    // Worker thread: serves the waiting translations until none is left.
    void serveTranslations();
    // Worker thread; uses the channel and the stub besides its argument.
    void runTranslation(const Job &job);
    // Worker thread: one call; false when the translator is being destroyed.
    bool call(const yandex::cloud::ai::translate::v2::TranslateRequest &request,
              yandex::cloud::ai::translate::v2::TranslateResponse &response, bool connected,
              grpc::Status &status);

    // Replaced, with the stub, after a call that got no answer. Worker thread only.
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<yandex::cloud::ai::translate::v2::TranslationService::Stub> stub;
    bool connectionStalled = false;
    // The latest translation got no connection. Worker thread only.
    bool connectionFailed = false;
    const std::string authorizationValue;
    std::string sourceLanguageCode;
    std::string targetLanguageCode;

    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards the three members below
    std::deque<Job> waiting;
    grpc::ClientContext *runningCall = nullptr; // the worker's, while its call runs
    bool workerRunning = false;
    // Started and joined on the main thread only.
    std::thread worker;
};
