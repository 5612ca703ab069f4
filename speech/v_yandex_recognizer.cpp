#include "v_yandex_recognizer.h"

#include "v_cloud_channel.h"

#include <QDebug>

#include <pthread.h>

namespace stt = speechkit::stt::v3;

const QString VYandexRecognizer::LOG_TAG = QStringLiteral("[VYandexRecognizer]");
const std::string VYandexRecognizer::HOST = "stt.api.cloud.yandex.net:443";
const std::chrono::seconds VYandexRecognizer::MAX_RECOGNITIONI_DURATION{310};
const std::chrono::milliseconds VYandexRecognizer::PREVIOUS_SESSION_GRACE{2000};
const std::chrono::milliseconds VYandexRecognizer::BLOCKED_CALL_BOUND =
    VYandexRecognizer::PREVIOUS_SESSION_GRACE + std::chrono::milliseconds(100);

namespace {

constexpr int SAMPLE_RATE_HZ = 16000;

// The alternatives a response brings: its partial or final update, or the normalized text of a
// refinement; nothing for any other event.
const stt::AlternativeUpdate *updateOf(const stt::StreamingResponse &response)
{
    switch (response.Event_case()) {
    case stt::StreamingResponse::kPartial:
        return &response.partial();
    case stt::StreamingResponse::kFinal:
        return &response.final();
    case stt::StreamingResponse::kFinalRefinement:
        return response.final_refinement().has_normalized_text()
                   ? &response.final_refinement().normalized_text()
                   : nullptr;
    default:
        return nullptr;
    }
}

} // namespace

VYandexRecognizer::VYandexRecognizer(const QString &apiKey, const QString &languageCode,
                                     QObject *parent)
    : VAbstractRecognizer(languageCode, parent)
    , channel(VCloudChannel::create(HOST))
    , stub(stt::Recognizer::NewStub(channel))
    , authorizationValue("Api-Key " + apiKey.toStdString())
    , captureWatchdog("pel-asr-watch", BLOCKED_CALL_BOUND)
{
}

VYandexRecognizer::~VYandexRecognizer()
{
    // An open call would hold the join until the service ends it or its deadline passes.
    if (clientContext)
        clientContext->TryCancel();
    joinReadingThread();
    recognitionStream.reset();
    clientContext.reset();
    stub.reset();
}

int VYandexRecognizer::getRequiredSampleRate() const
{
    return SAMPLE_RATE_HZ;
}

bool VYandexRecognizer::startSpeechRecognition()
{
    if (readingThreadHandle) {
        qWarning("Waiting for previous grpc thread to finish");
        endPreviousSession();
        qWarning("Previous grpc thread finished");
    }
    VAbstractRecognizer::startSpeechRecognition();
    if (connectionStalled) {
        // Its calls would wait on it until the keepalive pings give it up.
        qWarning("Grpc connection stalled, opening a new one");
        channel = VCloudChannel::create(HOST);
        stub = stt::Recognizer::NewStub(channel);
        connectionStalled = false;
    }

    clientContext = std::make_shared<grpc::ClientContext>();
    clientContext->AddMetadata("authorization", authorizationValue);
    clientContext->set_deadline(std::chrono::system_clock::now() + MAX_RECOGNITIONI_DURATION);
    // After an outage the phrase waits for the attempt that starts now instead of failing at once
    // in the channel's back-off; the watchdog ends the wait.
    VCloudChannel::connectNowIfFailed(*channel);
    clientContext->set_wait_for_ready(true);

    // While the channel connects, opening waits for the connection; the watchdog ends the wait.
    captureWatchdog.watch(clientContext);
    {
        const VCallWatchdog::Operation opening(captureWatchdog);
        recognitionStream = stub->RecognizeStreaming(clientContext.get());
    }
    endOfUtteranceWritten = false;
    write(sessionOptions());

    logRecognitionStarted(LOG_TAG);
    std::promise<void> finished;
    readingThreadFinished = finished.get_future();
    readingThreadHandle = std::make_shared<std::thread>([this, finished = std::move(finished)]() mutable {
        readingThread();
        finished.set_value();
    });
    return true;
}

void VYandexRecognizer::putSound(const std::vector<int16_t> &samples)
{
    VAbstractRecognizer::putSound(samples);
    if (!recognitionStream) {
        qWarning("Trying to write sound to not started Yandex ASR");
        return;
    }
    // The samples as they lie in memory: s16le on every target of ours. One request is reused for
    // every block, so that its chunk and data keep their storage from block to block.
    audioRequest.mutable_chunk()->mutable_data()->assign(reinterpret_cast<const char *>(samples.data()),
                                                          samples.size() * sizeof(int16_t));
    // Also after the session's end: such a write fails without effect.
    write(audioRequest);
}

void VYandexRecognizer::finishSpeechRecognition()
{
    if (!recognitionStream) {
        qWarning("Trying to stop not started Yandex ASR");
        return;
    }
    if (endOfUtteranceWritten) {
        qWarning("EOU already written for this session");
        return;
    }
    qWarning("Writing EOU");
    stt::StreamingRequest request;
    request.mutable_eou();
    endOfUtteranceWritten = true;
    write(request, grpc::WriteOptions().set_last_message());
    // The capture thread is done with this call; its answers may take their time.
    captureWatchdog.unwatch();
    qWarning("Finished writing");
}

void VYandexRecognizer::readingThread()
{
    pthread_setname_np(pthread_self(), "pel-asr-reader");

    QString currentText;
    stt::StreamingResponse response;
    while (recognitionStream->Read(&response)) {
        const stt::AlternativeUpdate *update = updateOf(response);
        if (update && update->alternatives_size() > 0)
            currentText = QString::fromStdString(update->alternatives(0).text()) + QLatin1Char(' ');
        const bool isFinalEvent = response.Event_case() == stt::StreamingResponse::kFinal;
        qDebug() << LOG_TAG << "Response from Yandex: " << currentText << " final: " << isFinalEvent;
        if (response.Event_case() == stt::StreamingResponse::kFinalRefinement)
            break;
        if (!currentText.isEmpty())
            Q_EMIT phraseRecognized(currentText, false);
    }
    if (!currentText.isEmpty())
        Q_EMIT phraseRecognized(currentText, true);

    // The service ends the stream only after it has answered everything; what comes after the
    // first refinement (further utterances of the phrase) is not shown.
    qDebug() << "Reqding all not more required responses from Yandex";
    while (recognitionStream->Read(&response)) {
    }
    qDebug() << "All not more required responses from Yandex are read";
    recognitionStream->Finish();
    logRecognitionFinished(LOG_TAG);
}

void VYandexRecognizer::write(const stt::StreamingRequest &request, const grpc::WriteOptions &options)
{
    {
        const VCallWatchdog::Operation writing(captureWatchdog);
        recognitionStream->Write(request, options);
    }
    noteStalledConnection();
}

void VYandexRecognizer::noteStalledConnection()
{
    // A channel that was still connecting is left to go on connecting: a slow link may yet make it.
    if (!connectionStalled && captureWatchdog.cancelledWatched())
        connectionStalled = channel->GetState(false) == GRPC_CHANNEL_READY;
}

void VYandexRecognizer::endPreviousSession()
{
    if (readingThreadFinished.valid()
        && readingThreadFinished.wait_for(PREVIOUS_SESSION_GRACE) == std::future_status::timeout) {
        qWarning("Previous grpc call is still open after %lld ms, cancelling it",
                 static_cast<long long>(PREVIOUS_SESSION_GRACE.count()));
        // The reading thread then ends as on a failed stream: the text so far goes out as final.
        clientContext->TryCancel();
    }
    joinReadingThread();
}

void VYandexRecognizer::joinReadingThread()
{
    if (readingThreadHandle && readingThreadHandle->joinable())
        readingThreadHandle->join();
}

stt::StreamingRequest VYandexRecognizer::sessionOptions() const
{
    stt::StreamingRequest request;
    stt::RecognitionModelOptions *model =
        request.mutable_session_options()->mutable_recognition_model();

    stt::LanguageRestrictionOptions *languages = model->mutable_language_restriction();
    languages->set_restriction_type(stt::LanguageRestrictionOptions::WHITELIST);
    languages->add_language_code(languageCode().toStdString());

    stt::RawAudio *audio = model->mutable_audio_format()->mutable_raw_audio();
    audio->set_sample_rate_hertz(SAMPLE_RATE_HZ);
    audio->set_audio_channel_count(1);

    model->mutable_text_normalization()->set_profanity_filter(true);
    return request;
}
