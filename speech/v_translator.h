#pragma once

#include <yandex/cloud/ai/translate/v2/translation_service.grpc.pb.h>

#include <QObject>
#include <QString>

#include <future>
#include <memory>
#include <string>

// Translates final phrases with Translate v2 (yandex.cloud.ai.translate.v2.TranslationService/
// Translate), one unary gRPC call per phrase on a task thread of its own; the result comes back
// with translated, emitted on that thread.
class VTranslator : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;
    static const std::string HOST;

    VTranslator(const QString &apiKey, const QString &sourceLanguage, const QString &targetLanguage,
                QObject *parent);
    ~VTranslator() override;

    VTranslator(const VTranslator &) = delete;
    VTranslator &operator=(const VTranslator &) = delete;

    // Main thread: these three. A code change applies to the translations started after it.
    void setSourceLanguageCode(const QString &code);
    void setTargetLanguageCode(const QString &code);
    // Returns once the previous translation task has ended.
    void translate(const QString &text);

Q_SIGNALS:
    void translated(QString text, QString translation);

private:
    // Task thread; works on its own copies, the stub and authorizationValue only.
    void runTranslation(const std::string &targetCode, const std::string &sourceCode,
                        const QString &text);

    std::unique_ptr<yandex::cloud::ai::translate::v2::TranslationService::Stub> stub;
    const std::string authorizationValue;
    std::string sourceLanguageCode;
    std::string targetLanguageCode;
    // Last, so that it is destroyed first: its release waits for a running task, which still
    // uses the stub and authorizationValue.
    std::future<void> pendingTranslation;
};
