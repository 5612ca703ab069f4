#include "v_yandex_recognizer.h"

#include "v_cloud_channel.h"

#include <QDebug>

#include <pthread.h>

#include <algorithm>

namespace stt = speechkit::stt::v3;

const QString VYandexRecognizer::LOG_TAG = QStringLiteral("[VYandexRecognizer]");
const std::string VYandexRecognizer::HOST = "stt.api.cloud.yandex.net:443";
const std::chrono::seconds VYandexRecognizer::MAX_RECOGNITIONI_DURATION{310};
const std::chrono::milliseconds VYandexRecognizer::PREVIOUS_SESSION_GRACE{2000};
const std::chrono::milliseconds VYandexRecognizer::FIRST_ANSWER_BOUND{3000};
const std::chrono::milliseconds VYandexRecognizer::WRITE_BOUND{5000};
const std::chrono::milliseconds VYandexRecognizer::CONNECTION_BOUND{20000};
// 45 s of phrase, its 400-ms pre-roll and the frame that ends it.
const size_t VYandexRecognizer::MAX_WAITING_SAMPLES = 720000 + 6400 + 1600;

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

size_t samplesOf(const stt::StreamingRequest &request)
{
    return request.has_chunk() ? request.chunk().data().size() / sizeof(int16_t) : 0;
}

} // namespace

VYandexRecognizer::VYandexRecognizer(const QString &apiKey, const QString &languageCode,
                                     QObject *parent)
    : VAbstractRecognizer(languageCode, parent)
    , channel(VCloudChannel::create(HOST))
    , stub(stt::Recognizer::NewStub(channel))
    , authorizationValue("Api-Key " + apiKey.toStdString())
    , callWatchdog("pel-asr-watch", FIRST_ANSWER_BOUND, WRITE_BOUND)
    , sender(&VYandexRecognizer::sendSessions, this)
{
}

VYandexRecognizer::~VYandexRecognizer()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // An open call would hold its reading thread until the service ends it.
        if (openContext)
            openContext->TryCancel();
    }
    changed.notify_all();
    sender.join();
}

int VYandexRecognizer::getRequiredSampleRate() const
{
    return SAMPLE_RATE_HZ;
}

bool VYandexRecognizer::startSpeechRecognition()
{
    auto session = std::make_shared<Session>();
    session->requests.push_back(sessionOptions());
    session->connectionDeadline = std::chrono::steady_clock::now() + CONNECTION_BOUND;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A phrase left open (its sound stopped coming) ends here, so that its call ends.
        if (latestSession && !latestSession->ended)
            endSession(*latestSession);
        sessions.push_back(session);
    }
    changed.notify_all();
    latestSession = std::move(session);
    return true;
}

void VYandexRecognizer::putSound(const std::vector<int16_t> &samples)
{
    if (!latestSession) {
        qWarning("Trying to write sound to not started Yandex ASR");
        return;
    }
    // The samples as they lie in memory: s16le on every target of ours.
    Request request;
    request.mutable_chunk()->mutable_data()->assign(reinterpret_cast<const char *>(samples.data()),
                                                    samples.size() * sizeof(int16_t));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // After its end a session takes nothing more, as its stream would not.
        if (latestSession->ended || latestSession->dropped)
            return;
        latestSession->requests.push_back(std::move(request));
        waitingSamples += samples.size();
        dropSessionsPastTheLimit();
    }
    changed.notify_all();
}

void VYandexRecognizer::finishSpeechRecognition()
{
    if (!latestSession) {
        qWarning("Trying to stop not started Yandex ASR");
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!latestSession->ended) {
            endSession(*latestSession);
            changed.notify_all();
            return;
        }
    }
    qWarning("EOU already written for this session");
}

void VYandexRecognizer::endSession(Session &session)
{
    Request request;
    request.mutable_eou();
    session.requests.push_back(std::move(request));
    session.ended = true;
}

void VYandexRecognizer::dropSessionsPastTheLimit()
{
    // The sending thread's own session is never dropped: it may be on its way.
    while (waitingSamples > MAX_WAITING_SAMPLES && sessions.size() > 1) {
        const std::shared_ptr<Session> oldest = sessions[1];
        size_t unsent = 0;
        for (size_t i = oldest->firstUnsent; i < oldest->requests.size(); ++i)
            unsent += samplesOf(oldest->requests[i]);
        waitingSamples -= unsent;
        oldest->dropped = true;
        sessions.erase(sessions.begin() + 1);
        qWarning("Sound waiting for the speech service is over %lld s, a phrase of %lld ms dropped",
                 static_cast<long long>(MAX_WAITING_SAMPLES / SAMPLE_RATE_HZ),
                 static_cast<long long>(unsent * 1000 / SAMPLE_RATE_HZ));
    }
}

void VYandexRecognizer::sendSessions()
{
    pthread_setname_np(pthread_self(), "pel-asr-send");
    while (const std::shared_ptr<Session> session = waitForSession()) {
        if (hadSession && !waitLinesWritten) {
            // The previous session's call ended before this one began.
            qWarning("Waiting for previous grpc thread to finish");
            qWarning("Previous grpc thread finished");
        }
        hadSession = true;
        waitLinesWritten = false;
        bool firstAttempt = true;
        while (!stopping) {
            sendSession(*session, firstAttempt);
            firstAttempt = false;
            if (!settleCall())
                break;
        }
        popSession(session);
    }
    if (call) {
        call->clientContext->TryCancel();
        joinReadingThread();
    }
}

std::shared_ptr<VYandexRecognizer::Session> VYandexRecognizer::waitForSession()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return stopping || !sessions.empty(); });
    return stopping ? nullptr : sessions.front();
}

void VYandexRecognizer::popSession(const std::shared_ptr<Session> &session)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!sessions.empty() && sessions.front() == session)
        sessions.pop_front();
}

void VYandexRecognizer::sendSession(Session &session, bool firstAttempt)
{
    // The previous call's closing line has been written: the figures are this session's.
    resetCounters();
    if (connectionStalled) {
        // Its calls would go into the void until the keepalive pings give it up.
        qWarning("Grpc connection stalled, opening a new one");
        channel = VCloudChannel::create(HOST);
        stub = stt::Recognizer::NewStub(channel);
        connectionStalled = false;
    }
    // A phrase sent again gets a whole wait of its own: its connection is a new one.
    const auto deadline = firstAttempt ? session.connectionDeadline
                                       : std::chrono::steady_clock::now() + CONNECTION_BOUND;
    const bool connected = VCloudChannel::waitForConnection(*channel, deadline, stopping);
    if (stopping)
        return;
    if (!connected)
        qWarning("No connection to the speech service %lld ms after the phrase began, giving it up",
                 static_cast<long long>(CONNECTION_BOUND.count()));
    openCall(connected, firstAttempt && connected);
    sendRequests(session, firstAttempt);
}

void VYandexRecognizer::openCall(bool connected, bool mayBeSentAgain)
{
    auto next = std::make_shared<Call>();
    next->clientContext = std::make_shared<grpc::ClientContext>();
    next->clientContext->AddMetadata("authorization", authorizationValue);
    next->clientContext->set_deadline(std::chrono::system_clock::now() + MAX_RECOGNITIONI_DURATION);
    // Without a connection the call fails at once, and the session ends as an unreachable
    // service's does.
    if (!connected)
        next->clientContext->TryCancel();
    next->mayBeSentAgain = mayBeSentAgain;
    // From before the opening: over a connection gone silent even the first write may wait.
    callWatchdog.watch(next->clientContext);
    next->recognitionStream = stub->RecognizeStreaming(next->clientContext.get());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        openContext = next->clientContext;
        // Also a cancel that came while the call was being opened.
        if (stopping)
            next->clientContext->TryCancel();
    }
    call = std::move(next);
}

void VYandexRecognizer::sendRequests(Session &session, bool firstAttempt)
{
    for (size_t index = 0;; ++index) {
        const Request *request = nextRequest(session, index);
        if (!request)
            return;
        const bool endOfUtterance = request->has_eou();
        if (endOfUtterance)
            qWarning("Writing EOU");
        // The result is not looked at: writes to a call that has ended fail without effect.
        write(*request);
        if (endOfUtterance) {
            call->responsesAtEnd = call->responses;
            qWarning("Finished writing");
            return;
        }
        if (index == 0) {
            if (firstAttempt)
                logRecognitionStarted(LOG_TAG);
            Call &current = *call;
            call->readingThreadHandle = std::thread([this, &current] { readingThread(current); });
        }
    }
}

const VYandexRecognizer::Request *VYandexRecognizer::nextRequest(Session &session, size_t index)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A call that gave its session back takes nothing more: the rest waits for the next attempt.
    const auto givenBack = [this] { return call->finished && call->sendAgain; };
    changed.wait(lock, [&] { return stopping || givenBack() || index < session.requests.size(); });
    if (stopping || givenBack())
        return nullptr;
    const Request *request = &session.requests[index];
    if (index >= session.firstUnsent) {
        waitingSamples -= samplesOf(*request);
        session.firstUnsent = index + 1;
    }
    return request;
}

bool VYandexRecognizer::write(const Request &request)
{
    countSentSamples(samplesOf(request));
    const grpc::WriteOptions options = request.has_eou() ? grpc::WriteOptions().set_last_message()
                                                         : grpc::WriteOptions();
    callWatchdog.writing();
    const bool written = call->recognitionStream->Write(request, options);
    callWatchdog.written();
    return written;
}

bool VYandexRecognizer::settleCall()
{
    if (!call || !call->readingThreadHandle.joinable())
        return false;
    // Until the call ends by itself, or a newer phrase is waiting for it.
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || call->finished || sessions.size() > 1; });
        ended = call->finished;
    }
    if (!ended && !stopping) {
        qWarning("Waiting for previous grpc thread to finish");
        waitLinesWritten = true;
        if (!waitForCallEnd(std::chrono::steady_clock::now() + PREVIOUS_SESSION_GRACE)) {
            qWarning("Previous grpc call is still open after %lld ms, cancelling it",
                     static_cast<long long>(PREVIOUS_SESSION_GRACE.count()));
            // Not one answer since the end of the utterance: the connection may be silent.
            if (call->responses == call->responsesAtEnd)
                connectionStalled = true;
            call->cancelledHere = true;
            // The reading thread then ends as on a failed stream: the text so far goes out as final.
            call->clientContext->TryCancel();
        }
    }
    joinReadingThread();
    if (waitLinesWritten)
        qWarning("Previous grpc thread finished");
    if (callWatchdog.cancelledWatched())
        connectionStalled = true;
    return call->sendAgain && !stopping;
}

bool VYandexRecognizer::waitForCallEnd(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [this] { return stopping || call->finished; });
}

void VYandexRecognizer::joinReadingThread()
{
    if (call && call->readingThreadHandle.joinable())
        call->readingThreadHandle.join();
    callWatchdog.unwatch();
}

void VYandexRecognizer::readingThread(Call &current)
{
    pthread_setname_np(pthread_self(), "pel-asr-reader");

    QString currentText;
    stt::StreamingResponse response;
    while (current.recognitionStream->Read(&response)) {
        if (current.responses++ == 0)
            callWatchdog.answered();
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
    while (current.recognitionStream->Read(&response)) {
    }
    qDebug() << "All not more required responses from Yandex are read";
    endCall(current, current.recognitionStream->Finish());
}

void VYandexRecognizer::endCall(Call &current, const grpc::Status &status)
{
    // Nothing was shown: the phrase goes again, whole, over a connection that answers. A call
    // refused by the service itself (a key it does not take) is not sent again.
    const bool lostOnTheWay = status.error_code() == grpc::StatusCode::UNAVAILABLE
                              || (status.error_code() == grpc::StatusCode::CANCELLED
                                  && (current.cancelledHere || callWatchdog.cancelledWatched()));
    current.sendAgain = current.mayBeSentAgain && current.responses == 0 && lostOnTheWay && !stopping;
    if (current.sendAgain)
        qWarning("Grpc call failed without an answer, sending the phrase again");
    else
        logRecognitionFinished(LOG_TAG);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        current.finished = true;
    }
    changed.notify_all();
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
