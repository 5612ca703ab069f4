#include "v_translator.h"

#include "v_cloud_channel.h"

#include <QDebug>

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace translation = yandex::cloud::ai::translate::v2;

const QString VTranslator::LOG_TAG = QStringLiteral("[VTranslator]");
const std::string VTranslator::HOST = "translate.api.cloud.yandex.net:443";
const size_t VTranslator::MAX_WAITING_TRANSLATIONS = 3;
// A stalled service holds one translation for at most this long; those behind it wait.
const std::chrono::seconds VTranslator::CALL_DEADLINE{10};
const std::chrono::milliseconds VTranslator::CONNECTION_BOUND{20000};

namespace {

// The first two UTF-16 code units (a shorter code stays whole), in UTF-8.
std::string shortCode(const QString &code)
{
    return code.left(2).toStdString();
}

} // namespace

VTranslator::VTranslator(const QString &apiKey, const QString &sourceLanguage,
                         const QString &targetLanguage, QObject *parent)
    : QObject(parent)
    , channel(VCloudChannel::create(HOST))
    , stub(translation::TranslationService::NewStub(channel))
    , authorizationValue("Api-Key " + apiKey.toStdString())
    , sourceLanguageCode(shortCode(sourceLanguage))
    , targetLanguageCode(shortCode(targetLanguage))
{
}

VTranslator::~VTranslator()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        waiting.clear();
        // The call then fails at once instead of at its deadline.
        if (runningCall)
            runningCall->TryCancel();
    }
    if (worker.joinable())
        worker.join();
}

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
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (waiting.size() >= MAX_WAITING_TRANSLATIONS) {
            qDebug() << LOG_TAG << "Too many translations waiting, dropped: " << waiting.front().text;
            waiting.pop_front();
        }
        waiting.push_back({targetLanguageCode, sourceLanguageCode, text, std::chrono::steady_clock::now()});
        if (workerRunning)
            return;
        workerRunning = true;
    }
    // A worker that found nothing more to do has left its loop and only ends its thread: the join
    // does not wait for the service.
    if (worker.joinable())
        worker.join();
    try {
        worker = std::thread(&VTranslator::serveTranslations, this);
    } catch (const std::system_error &error) {
        // The translation waits for the next one, which tries again.
        qDebug() << LOG_TAG << "Failed to translate: " << error.what();
        const std::lock_guard<std::mutex> lock(mutex);
        workerRunning = false;
    }
}

void VTranslator::serveTranslations()
{
    pthread_setname_np(pthread_self(), "pel-translate");
    for (;;) {
        Job next;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (waiting.empty()) {
                workerRunning = false;
                return;
            }
            next = std::move(waiting.front());
            waiting.pop_front();
        }
        runTranslation(next);
    }
}

void VTranslator::runTranslation(const Job &job)
{
    translation::TranslateRequest request;
    request.set_source_language_code(job.sourceCode);
    request.set_target_language_code(job.targetCode);
    request.add_texts(job.text.toStdString());

    translation::TranslateResponse response;
    grpc::Status status;
    // A call that fails on its way, before the service has seen it (a connection closed while
    // idle), goes once more, over a connection made afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connectionStalled) {
            qDebug() << LOG_TAG << "Grpc connection stalled, opening a new one";
            channel = VCloudChannel::create(HOST);
            stub = translation::TranslationService::NewStub(channel);
            connectionStalled = false;
        }
        // After a translation that got no connection the next ones count from when they were
        // asked; otherwise one that waited behind others, or goes once more, gets a whole wait.
        const auto deadline = attempt == 0 && connectionFailed ? job.asked + CONNECTION_BOUND
                                                               : std::chrono::steady_clock::now() + CONNECTION_BOUND;
        const bool connected = VCloudChannel::waitForConnection(*channel, deadline, stopping);
        connectionFailed = !connected;
        if (!call(request, response, connected, status))
            return;
        // No answer within the deadline: the connection may have gone silent without closing,
        // which only the keepalive pings would find, after 20 s.
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
            connectionStalled = true;
        if (!connected || status.error_code() != grpc::StatusCode::UNAVAILABLE)
            break;
    }
    if (!status.ok()) {
        qDebug() << LOG_TAG << "Failed to translate: " << QString::fromStdString(status.error_message());
        return;
    }
    if (response.translations_size() == 0)
        return;
    Q_EMIT translated(job.text, QString::fromStdString(response.translations(0).text()));
}

bool VTranslator::call(const translation::TranslateRequest &request, translation::TranslateResponse &response,
                       bool connected, grpc::Status &status)
{
    // Made whole before the destructor may see it.
    grpc::ClientContext context;
    context.AddMetadata("authorization", authorizationValue);
    context.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
    // Without a connection the call fails at once on a failing channel, with gRPC's reason.
    context.set_wait_for_ready(connected);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return false;
        runningCall = &context;
    }
    status = stub->Translate(&context, request, &response);
    const std::lock_guard<std::mutex> lock(mutex);
    runningCall = nullptr;
    return !stopping;
}
