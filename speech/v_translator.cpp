#include "v_translator.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <QDebug>

#include <pthread.h>

#include <chrono>

namespace translation = yandex::cloud::ai::translate::v2;

const QString VTranslator::LOG_TAG = QStringLiteral("[VTranslator]");
const std::string VTranslator::HOST = "translate.api.cloud.yandex.net:443";

namespace {

// translate() waits on the main thread for the previous task: a stalled service must not hold
// it (nor the destructor) longer than this.
constexpr std::chrono::seconds CALL_DEADLINE{10};

// The first two UTF-16 code units (a shorter code stays whole), in UTF-8.
std::string shortCode(const QString &code)
{
    return code.left(2).toStdString();
}

} // namespace

VTranslator::VTranslator(const QString &apiKey, const QString &sourceLanguage,
                         const QString &targetLanguage, QObject *parent)
    : QObject(parent)
    , stub(translation::TranslationService::NewStub(
          grpc::CreateChannel(HOST, grpc::SslCredentials(grpc::SslCredentialsOptions()))))
    , authorizationValue("Api-Key " + apiKey.toStdString())
    , sourceLanguageCode(shortCode(sourceLanguage))
    , targetLanguageCode(shortCode(targetLanguage))
{
}

// The members' order does the work: pendingTranslation goes first and waits for a running task.
VTranslator::~VTranslator() = default;

void VTranslator::setSourceLanguageCode(const QString &code)
{
    sourceLanguageCode = shortCode(code);
}

void VTranslator::setTargetLanguageCode(const QString &code)
{
    targetLanguageCode = shortCode(code);
}

void VTranslator::translate(const QString &text)
{
    if (sourceLanguageCode.empty() || targetLanguageCode.empty())
        return;
    // The new task starts before the assignment releases the previous future, which waits for
    // the previous task. Under the default policy a task that gets no thread is deferred and,
    // never awaited, never runs.
    pendingTranslation = std::async(&VTranslator::runTranslation, this, targetLanguageCode,
                                    sourceLanguageCode, text);
}

void VTranslator::runTranslation(const std::string &targetCode, const std::string &sourceCode,
                                 const QString &text)
{
    pthread_setname_np(pthread_self(), "pel-translate");

    grpc::ClientContext context;
    context.AddMetadata("authorization", authorizationValue);
    context.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);

    translation::TranslateRequest request;
    request.set_source_language_code(sourceCode);
    request.set_target_language_code(targetCode);
    request.add_texts(text.toStdString());

    translation::TranslateResponse response;
    const grpc::Status status = stub->Translate(&context, request, &response);
    if (!status.ok()) {
        qDebug() << LOG_TAG << "Failed to translate: "
                 << QString::fromStdString(status.error_message());
        return;
    }
    if (response.translations_size() == 0)
        return;
    Q_EMIT translated(text, QString::fromStdString(response.translations(0).text()));
}
