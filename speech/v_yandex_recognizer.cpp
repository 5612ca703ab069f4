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
// A service may take seconds to answer (loaded, a cold model, a quiet start of the phrase), and a
// slow link adds a round trip: 8 s and 1.5 s fit.
const std::chrono::milliseconds VYandexRecognizer::ANSWER_PATIENCE_LIMIT{12000};
const std::chrono::milliseconds VYandexRecognizer::WRITE_BOUND{5000};
const std::chrono::milliseconds VYandexRecognizer::CONNECTION_BOUND{20000};
// 45 s of phrase, its 400-ms pre-roll and the frame that ends it.
const size_t VYandexRecognizer::MAX_WAITING_SAMPLES = 720000 + 6400 + 1600;
// HTTP/2's initial stream window.
const size_t VYandexRecognizer::RESENT_BYTES = 65535;

namespace {

constexpr int SAMPLE_RATE_HZ = 16000;
// A write that waited this long and then went through: the service's side took what went before
// (the stream's window moved), a sign of life that the service's answers need not give. A write
// into an open window returns within microseconds.
constexpr std::chrono::milliseconds WINDOW_WAIT{20};
// The longest a stream window's worth may take to drain: down to half the sound's rate, a phrase
// of 45.5 s leaves 22.75 s of its sound on the way.
constexpr std::chrono::seconds MAX_DRAIN_TIME{25};
// The first answers whose times set how long a call waits for its own.
constexpr size_t ANSWER_TIMES_KEPT = 8;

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

long long millisecondsOf(std::chrono::steady_clock::duration duration)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

long long millisecondsOfSamples(size_t samples)
{
    return static_cast<long long>(samples * 1000 / SAMPLE_RATE_HZ);
}

// The call ended with a status of the service's own (it answered the phrase, or refused it),
// rather than for want of a connection or by a cancel.
bool endedByTheService(const grpc::Status &status)
{
    switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        return false;
    default:
        return true;
    }
}

} // namespace

VYandexRecognizer::VYandexRecognizer(const QString &apiKey, const QString &languageCode,
                                     QObject *parent)
    : VAbstractRecognizer(languageCode, parent)
    , channel(VCloudChannel::create(HOST))
    , stub(stt::Recognizer::NewStub(channel))
    , authorizationValue("Api-Key " + apiKey.toStdString())
    , sender(&VYandexRecognizer::sendSessions, this)
{
}

VYandexRecognizer::~VYandexRecognizer()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // An open call would hold its threads until the service ends it.
        for (const std::shared_ptr<Call> &call : liveCalls) {
            call->abandoned = true;
            call->clientContext->TryCancel();
        }
    }
    requestsAdded.notify_all();
    callsChanged.notify_all();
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
    session->startedAt = Clock::now();
    session->connectionDeadline = session->startedAt + CONNECTION_BOUND;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A phrase left open (its sound stopped coming) ends here, so that its call ends.
        if (latestSession && !latestSession->ended)
            endSession(*latestSession);
        sessions.push_back(session);
    }
    requestsAdded.notify_all();
    callsChanged.notify_all();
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
        if (latestSession->ended || latestSession->closed)
            return;
        latestSession->requests.push_back(std::move(request));
        waitingSamples += samples.size();
        dropSessionsPastTheLimit();
    }
    requestsAdded.notify_all();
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
            requestsAdded.notify_all();
            return;
        }
    }
    qWarning("EOU already written for this session");
}

void VYandexRecognizer::endSession(Session &session)
{
    session.ended = true;
    if (session.closed)
        return;
    Request request;
    request.mutable_eou();
    session.requests.push_back(std::move(request));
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
        oldest->closed = true;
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
            // The previous session's calls ended before this one began.
            qWarning("Waiting for previous grpc thread to finish");
            qWarning("Previous grpc thread finished");
        }
        hadSession = true;
        waitLinesWritten = false;
        serveSession(*session);
        closeSession(session);
        if (waitLinesWritten)
            qWarning("Previous grpc thread finished");
    }
}

std::shared_ptr<VYandexRecognizer::Session> VYandexRecognizer::waitForSession()
{
    std::unique_lock<std::mutex> lock(mutex);
    requestsAdded.wait(lock, [this] { return stopping || !sessions.empty(); });
    return stopping ? nullptr : sessions.front();
}

void VYandexRecognizer::closeSession(const std::shared_ptr<Session> &session)
{
    const std::lock_guard<std::mutex> lock(mutex);
    // What is left of it is not sent; what still comes for it is dropped.
    for (size_t i = session->firstUnsent; i < session->requests.size(); ++i)
        waitingSamples -= samplesOf(session->requests[i]);
    session->firstUnsent = session->requests.size();
    session->closed = true;
    if (!sessions.empty() && sessions.front() == session)
        sessions.pop_front();
}

void VYandexRecognizer::serveSession(Session &session)
{
    // The previous session's closing line has been written: the figures are this session's.
    resetCounters();
    size_t from = 1;
    size_t carried = 0;
    bool firstAttempt = true;
    bool mayBeSentAgain = true;
    while (!stopping) {
        const Outcome outcome = attempt(session, from, firstAttempt, mayBeSentAgain);
        firstAttempt = false;
        carried += outcome.carriedSamples;
        if (outcome.next == Next::Done)
            break;
        if (outcome.next == Next::SendAgain)
            mayBeSentAgain = false;
        else
            from = outcome.from;
    }
    countSentSamples(carried);
    logRecognitionFinished(LOG_TAG);
}

VYandexRecognizer::Outcome VYandexRecognizer::attempt(Session &session, size_t from, bool firstAttempt,
                                                      bool mayBeSentAgain)
{
    bool freshConnection = false;
    if (!connect(session, firstAttempt, &freshConnection)) {
        QString textSoFar;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            textSoFar = session.textSoFar;
        }
        if (!textSoFar.isEmpty())
            Q_EMIT phraseRecognized(textSoFar, true);
        return {};
    }
    std::shared_ptr<Call> primary = startCall(session, from, true, freshConnection);
    if (firstAttempt)
        logRecognitionStarted(LOG_TAG);
    std::unique_lock<std::mutex> lock(mutex);
    return watchCalls(session, lock, std::move(primary), mayBeSentAgain);
}

bool VYandexRecognizer::connect(const Session &session, bool firstAttempt, bool *freshConnection)
{
    if (connectionStalled) {
        // Its calls would go into the void until the keepalive pings give it up.
        qWarning("Grpc connection stalled, opening a new one");
        channel = VCloudChannel::create(HOST);
        stub = stt::Recognizer::NewStub(channel);
        connectionStalled = false;
    }
    // After a phrase that got no connection, the next ones count from their own start; otherwise a
    // phrase, however long it waited behind others, gets a whole wait (so does one sent again).
    const Clock::time_point now = Clock::now();
    // Its turn came as it began (nothing before it waited): the two counts are one.
    const bool fromItsStart = firstAttempt && (connectionFailed || now - session.startedAt < std::chrono::seconds(1));
    const Clock::time_point deadline = firstAttempt && connectionFailed ? session.connectionDeadline
                                                                        : now + CONNECTION_BOUND;
    *freshConnection = channel->GetState(false) != GRPC_CHANNEL_READY;
    const bool connected = VCloudChannel::waitForConnection(*channel, deadline, stopping);
    if (stopping)
        return false;
    connectionFailed = !connected;
    if (!connected && fromItsStart)
        qWarning("No connection to the speech service %lld ms after the phrase began, giving it up",
                 static_cast<long long>(CONNECTION_BOUND.count()));
    else if (!connected)
        qWarning("No connection to the speech service %lld ms after the phrase's turn came, giving it up",
                 static_cast<long long>(CONNECTION_BOUND.count()));
    return connected;
}

std::shared_ptr<VYandexRecognizer::Call> VYandexRecognizer::startCall(Session &session, size_t from, bool primary,
                                                                      bool freshConnection)
{
    auto call = std::make_shared<Call>();
    call->channel = primary ? channel : VCloudChannel::create(HOST);
    call->stub = primary ? stub : std::shared_ptr<Stub>(stt::Recognizer::NewStub(call->channel));
    call->clientContext = std::make_shared<grpc::ClientContext>();
    call->clientContext->AddMetadata("authorization", authorizationValue);
    call->clientContext->set_deadline(std::chrono::system_clock::now() + MAX_RECOGNITIONI_DURATION);
    call->from = from;
    call->primary = primary;
    call->connected = primary;
    call->freshConnection = freshConnection;
    call->connectUntil = Clock::now() + CONNECTION_BOUND;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Also a stop that came while the call was being made.
        if (stopping) {
            call->abandoned = true;
            call->clientContext->TryCancel();
        }
        liveCalls.push_back(call);
    }
    Call &made = *call;
    call->writingThread = std::thread([this, &session, &made] { writingThread(session, made); });
    return call;
}

VYandexRecognizer::Outcome VYandexRecognizer::watchCalls(Session &session, std::unique_lock<std::mutex> &lock,
                                                         std::shared_ptr<Call> primary, bool mayBeSentAgain)
{
    std::shared_ptr<Call> beside;
    bool speakerKnown = false;
    Clock::time_point newerPhraseSince = Clock::time_point::max();
    for (;;) {
        if (stopping) {
            cancel(*primary);
            if (beside)
                cancel(*beside);
        }
        const Call *speaker = session.speaker;
        // The first call to answer is the phrase's; the other one goes.
        if (speaker && !speakerKnown) {
            speakerKnown = true;
            noteFirstAnswer(*speaker);
            if (beside && speaker == beside.get()) {
                qWarning("Grpc call over the new connection answered first, leaving the stalled one");
                cancel(*primary);
                channel = beside->channel;
                stub = beside->stub;
            } else if (beside) {
                cancel(*beside);
            }
        }
        if (primary->finished && (!beside || beside->finished))
            break;
        // The service has had its say on the phrase (a noise it found no words in, a refusal): the
        // copy beside it is not needed.
        if (!speaker && beside && !beside->cancelledHere && primary->finished && !primary->cancelledHere
            && endedByTheService(primary->status)) {
            cancel(*beside);
            continue;
        }

        const Clock::time_point now = Clock::now();
        // Writes may begin at any moment: look at them at least this often.
        Clock::time_point wake = now + WRITE_BOUND;
        const bool newerSoundWaits = sessions.size() > 1 && !stopping;
        if (!speaker && !stopping) {
            // Not one answer, and no sign of life from the connection for longer than the service
            // took of late, though nothing of the call's own holds it: the phrase goes over a new
            // connection too, and the first call to answer is kept. A slow service keeps its call,
            // a dead connection loses nothing.
            if (!beside && primary->opened && !primary->finished) {
                const Clock::duration patience = answerPatience(*primary);
                const Clock::time_point quiet = quietSince(*primary);
                const Clock::time_point due = quiet == Clock::time_point::max() ? quiet : quiet + patience;
                if (now >= due) {
                    qWarning("Grpc call got no answer within %lld ms, sending the phrase over a new connection beside it",
                             millisecondsOf(patience));
                    lock.unlock();
                    beside = startCall(session, primary->from, false, true);
                    lock.lock();
                    continue;
                }
                wake = std::min(wake, due);
            }
            // Newer sound waits behind a phrase whose sound has all gone out and that no call
            // answered: the service took it and is stuck. It costs this phrase, not the next ones.
            if (newerSoundWaits && !primary->givenUp) {
                const Clock::time_point due = givingUpDue(*primary, beside.get());
                if (now >= due) {
                    qWarning("Grpc call got no answer within %lld ms after the phrase's sound went out, giving the phrase up",
                             millisecondsOf(answerPatience(*primary)));
                    primary->givenUp = true;
                    connectionStalled = true;
                    cancel(*primary);
                    if (beside)
                        cancel(*beside);
                    continue;
                }
                wake = std::min(wake, due);
            }
        }
        // A write that waits while nothing comes from the service went into a silent connection.
        bool cancelled = false;
        for (Call *call : {primary.get(), beside.get()}) {
            if (!call || call->finished || call->cancelledHere || !call->inWrite)
                continue;
            const Clock::time_point due = std::max(call->writeSince, call->lastAnswerAt) + WRITE_BOUND;
            if (now < due) {
                wake = std::min(wake, due);
                continue;
            }
            qWarning("Grpc call could not write for %lld ms, cancelling it",
                     static_cast<long long>(WRITE_BOUND.count()));
            call->stalled = true;
            cancel(*call);
            cancelled = true;
        }
        if (cancelled)
            continue;
        // A newer phrase waits: the call that answered gets the grace from then, from when its
        // sound has gone out or from its latest answer, whichever came last.
        if (newerSoundWaits) {
            if (!waitLinesWritten) {
                qWarning("Waiting for previous grpc thread to finish");
                waitLinesWritten = true;
            }
            newerPhraseSince = std::min(newerPhraseSince, now);
            Call *current = speaker == primary.get() ? primary.get() : beside.get();
            const Clock::time_point out = speaker ? soundOutAt(*current) : Clock::time_point::max();
            if (out != Clock::time_point::max() && !current->finished && !current->cancelledHere) {
                const Clock::time_point due = std::max({newerPhraseSince, out, current->lastAnswerAt})
                                              + PREVIOUS_SESSION_GRACE;
                if (now >= due) {
                    qWarning("Previous grpc call is still open after %lld ms, cancelling it",
                             static_cast<long long>(PREVIOUS_SESSION_GRACE.count()));
                    // Not one answer since the end of the utterance: the connection may be silent.
                    if (current->responses == current->responsesAtEnd && current->channel == channel)
                        connectionStalled = true;
                    // Its reading thread then ends as on a failed stream: the text so far is final.
                    cancel(*current);
                    continue;
                }
                wake = std::min(wake, due);
            }
        }
        watchUntil = wake;
        callsChanged.wait_until(lock, wake);
        watchUntil = Clock::time_point::max();
    }
    return settle(session, lock, primary, beside, mayBeSentAgain);
}

VYandexRecognizer::Clock::time_point VYandexRecognizer::givingUpDue(const Call &primary, const Call *beside) const
{
    // Every call still open must have had its chance: the phrase's own for the service's usual
    // time, the one beside it, over a connection that answered its handshake, for the least.
    Clock::time_point due = Clock::time_point::min();
    bool open = false;
    for (const Call *call : {&primary, beside}) {
        if (!call || call->finished || call->cancelledHere)
            continue;
        const Clock::time_point out = soundOutAt(*call);
        if (out == Clock::time_point::max())
            return out;
        const Clock::duration patience = call == &primary ? answerPatience(primary) : Clock::duration(FIRST_ANSWER_BOUND);
        due = std::max(due, out + patience);
        open = true;
    }
    return open ? due : Clock::time_point::max();
}

VYandexRecognizer::Outcome VYandexRecognizer::settle(Session &session, std::unique_lock<std::mutex> &lock,
                                                     const std::shared_ptr<Call> &primary,
                                                     const std::shared_ptr<Call> &beside, bool mayBeSentAgain)
{
    joinCall(lock, *primary);
    if (beside)
        joinCall(lock, *beside);
    liveCalls.clear();
    // The service ended the phrase's own call: whatever became of the copy, it had the phrase.
    bool lostOnTheWay = false;
    const bool serviceEndedIt = !primary->cancelledHere && endedByTheService(primary->status);
    for (const Call *call : {primary.get(), beside.get()}) {
        if (!call)
            continue;
        // Its connection did not take what was written: the next call goes over a new one.
        if (call->stalled && call->channel == channel)
            connectionStalled = true;
        const grpc::StatusCode code = call->status.error_code();
        lostOnTheWay = lostOnTheWay || code == grpc::StatusCode::UNAVAILABLE
                       || (code == grpc::StatusCode::CANCELLED && call->cancelledHere);
    }
    lostOnTheWay = lostOnTheWay && !serviceEndedIt;
    const Call *speaker = session.speaker;
    session.speaker = nullptr;
    Outcome outcome;
    if (!speaker) {
        // Not one answer: a call lost on its way (a connection closed while idle, or given up as
        // silent) goes once more, whole, over a connection that answers; a refusal of the
        // service's own (a key it does not take), or a service stuck on it, does not.
        if (mayBeSentAgain && lostOnTheWay && !primary->givenUp && !stopping) {
            qWarning("Grpc call failed without an answer, sending the phrase again");
            outcome.next = Next::SendAgain;
            return outcome;
        }
        outcome.carriedSamples = primary->writtenSamples;
        const QString textSoFar = session.textSoFar;
        lock.unlock();
        if (!textSoFar.isEmpty())
            Q_EMIT phraseRecognized(textSoFar, true);
        lock.lock();
        return outcome;
    }
    outcome.carriedSamples = speaker->writtenSamples;
    const QString text = session.textSoFar + speaker->text;
    const size_t written = std::max(speaker->from, speaker->next);
    // The call ended while the phrase went on, or failed before the service had all of it: the
    // rest of the phrase goes in a new call, whose text follows this one's, from what the service
    // had of it.
    const bool failedBeforeAllArrived = speaker->endWritten && !speaker->cancelledHere && speaker->cursorsSeen
                                        && speaker->allReceivedAt == Clock::time_point::max();
    if (!speaker->refined && (!speaker->endWritten || failedBeforeAllArrived) && written > speaker->from
        && !stopping) {
        qWarning("Grpc call ended in the middle of the phrase, sending the rest in a new one");
        outcome.from = restOf(session, *speaker);
        size_t again = 0;
        for (size_t i = outcome.from; i < written; ++i)
            again += samplesOf(session.requests[i]);
        if (again > 0)
            qWarning("Sending %lld ms of sound again that the service may not have received",
                     millisecondsOfSamples(again));
        session.textSoFar = text;
        outcome.next = Next::GoOn;
        return outcome;
    }
    if (speaker->refined)
        return outcome;
    // The stream failed, or was cancelled, before the service's last word: the text so far.
    lock.unlock();
    if (!text.isEmpty())
        Q_EMIT phraseRecognized(text, true);
    lock.lock();
    return outcome;
}

size_t VYandexRecognizer::restOf(const Session &session, const Call &call) const
{
    const size_t written = std::max(call.from, call.next);
    if (!call.cursorsSeen) {
        // A stream window's worth may not have arrived.
        size_t rest = written;
        for (size_t bytes = 0; rest > call.from && bytes < RESENT_BYTES; --rest)
            bytes += samplesOf(session.requests[rest - 1]) * sizeof(int16_t);
        return rest;
    }
    // The sound its text stands for, and no more than the service said it had: the new call's
    // text takes up where this one's ends, and nothing the service did not get is missing.
    const long long keptMs = std::min(call.receivedMs, call.textEndMs);
    const size_t keptSamples = size_t(std::max(0LL, keptMs)) * SAMPLE_RATE_HZ / 1000;
    size_t rest = call.from;
    for (size_t samples = 0; rest < written; ++rest) {
        const size_t next = samples + samplesOf(session.requests[rest]);
        if (next > keptSamples)
            break;
        samples = next;
    }
    return rest;
}

void VYandexRecognizer::cancel(Call &call)
{
    if (call.cancelledHere)
        return;
    call.cancelledHere = true;
    call.abandoned = true;
    call.clientContext->TryCancel();
    // Its writing thread may be waiting for sound.
    requestsAdded.notify_all();
}

void VYandexRecognizer::joinCall(std::unique_lock<std::mutex> &lock, Call &call)
{
    lock.unlock();
    call.writingThread.join();
    // Started by the writing thread, which has ended.
    if (call.readingThreadHandle.joinable())
        call.readingThreadHandle.join();
    lock.lock();
}

void VYandexRecognizer::noteFirstAnswer(const Call &call)
{
    firstAnswerTimes.push_back(call.firstAnswerAt - call.openedAt);
    if (firstAnswerTimes.size() > ANSWER_TIMES_KEPT)
        firstAnswerTimes.pop_front();
}

VYandexRecognizer::Clock::duration VYandexRecognizer::answerPatience(const Call &call) const
{
    // The connection has just answered its handshake: only the service can be slow.
    if (call.freshConnection)
        return ANSWER_PATIENCE_LIMIT;
    Clock::duration slowest = Clock::duration::zero();
    for (const Clock::duration &time : firstAnswerTimes)
        slowest = std::max(slowest, time);
    return std::clamp<Clock::duration>(2 * slowest, FIRST_ANSWER_BOUND, ANSWER_PATIENCE_LIMIT);
}

VYandexRecognizer::Clock::time_point VYandexRecognizer::soundOutAt(const Call &call)
{
    if (!call.endWritten)
        return Clock::time_point::max();
    if (call.allReceivedAt != Clock::time_point::max())
        return call.allReceivedAt;
    Clock::time_point out = call.endWrittenAt + drainTime(call);
    // A service that tells what it has, and has not said it has it all: the rest is on its way, at
    // the pace the service has been getting the call's sound. Its answers may stall meanwhile: the
    // acknowledgements of them wait in the same queue as the sound.
    if (call.cursorsSeen)
        out = std::max(out, call.lastAnswerAt + std::max<Clock::duration>(WRITE_BOUND, restOnTheWay(call)));
    return out;
}

VYandexRecognizer::Clock::duration VYandexRecognizer::restOnTheWay(const Call &call)
{
    const long long outstandingMs = millisecondsOfSamples(call.writtenSamples) - call.receivedMs;
    const Clock::duration heardFor = call.lastAnswerAt - call.openedAt;
    if (outstandingMs <= 0 || call.receivedMs <= 0 || heardFor <= Clock::duration::zero())
        return Clock::duration::zero();
    return std::min<Clock::duration>(heardFor * outstandingMs / call.receivedMs, MAX_DRAIN_TIME);
}

VYandexRecognizer::Clock::duration VYandexRecognizer::drainTime(const Call &call)
{
    // Writes that did not wait for the window: the link keeps up, nothing much is on its way.
    if (call.waitedBytes == 0 || call.waitedTime <= Clock::duration::zero())
        return Clock::duration::zero();
    // What filled the window before the first wait (more than the window, if the link carried some
    // meanwhile), at the rate the window moved since; no longer than the writes were held back in
    // all, so that a write that only lost its processor for a moment counts for no more.
    const double bytesPerTick = double(call.waitedBytes) / double(call.waitedTime.count());
    const auto drain = Clock::duration(Clock::rep(double(call.bytesBeforeWaiting) / bytesPerTick));
    return std::min<Clock::duration>({drain, call.waitedTime, MAX_DRAIN_TIME});
}

VYandexRecognizer::Clock::time_point VYandexRecognizer::quietSince(const Call &call)
{
    Clock::time_point since = Clock::time_point::max();
    if (call.endWritten)
        since = soundOutAt(call);
    else if (call.inWrite)
        since = call.writeSince; // the window does not move
    if (since == Clock::time_point::max())
        return since;
    return std::max({since, call.openedAt, call.lastProgress});
}

void VYandexRecognizer::noteCursors(Call &call, const stt::StreamingResponse &response, bool textChanged)
{
    if (!response.has_audio_cursors())
        return;
    const stt::AudioCursors &cursors = response.audio_cursors();
    call.cursorsSeen = true;
    call.receivedMs = std::max<long long>(call.receivedMs, cursors.received_data_ms());
    if (textChanged)
        call.textEndMs = response.Event_case() == stt::StreamingResponse::kPartial ? cursors.partial_time_ms()
                                                                                   : cursors.final_time_ms();
    if (call.endWritten && call.allReceivedAt == Clock::time_point::max()
        && call.receivedMs >= millisecondsOfSamples(call.writtenSamples))
        call.allReceivedAt = Clock::now();
}

void VYandexRecognizer::writingThread(Session &session, Call &current)
{
    pthread_setname_np(pthread_self(), "pel-asr-write");
    // A call beside another makes its own connection, while the sending thread watches the other.
    if (!current.connected
        && !VCloudChannel::waitForConnection(*current.channel, current.connectUntil, current.abandoned)) {
        if (!current.abandoned)
            qWarning("No connection for the grpc call beside it within %lld ms",
                     static_cast<long long>(CONNECTION_BOUND.count()));
        current.clientContext->TryCancel();
    }
    current.recognitionStream = current.stub->RecognizeStreaming(current.clientContext.get());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        current.opened = true;
        current.openedAt = Clock::now();
    }
    callsChanged.notify_all();
    current.readingThreadHandle = std::thread([this, &session, &current] { readingThread(session, current); });
    // The session options, then its sound from where this call begins.
    for (size_t index = 0;;) {
        const Request *request = nextRequest(session, current, index);
        if (!request || !write(current, *request, index) || request->has_eou())
            return;
        index = index == 0 ? current.from : index + 1;
    }
}

const VYandexRecognizer::Request *VYandexRecognizer::nextRequest(Session &session, Call &call, size_t index)
{
    std::unique_lock<std::mutex> lock(mutex);
    // A call that has ended, or was given up here, takes nothing more: what is left of the phrase
    // goes in another call, or not at all.
    const auto over = [&] { return stopping || call.finished || call.cancelledHere; };
    requestsAdded.wait(lock, [&] { return over() || index < session.requests.size(); });
    if (over())
        return nullptr;
    for (; session.firstUnsent <= index; ++session.firstUnsent)
        waitingSamples -= samplesOf(session.requests[session.firstUnsent]);
    return &session.requests[index];
}

bool VYandexRecognizer::write(Call &call, const Request &request, size_t index)
{
    const bool endOfUtterance = request.has_eou();
    if (endOfUtterance && call.primary)
        qWarning("Writing EOU");
    {
        const std::lock_guard<std::mutex> lock(mutex);
        call.inWrite = true;
        call.writeSince = Clock::now();
        // The sending thread times a write that waits; it may sleep past the bound.
        if (watchUntil > call.writeSince + WRITE_BOUND)
            callsChanged.notify_all();
    }
    const grpc::WriteOptions options = endOfUtterance ? grpc::WriteOptions().set_last_message()
                                                      : grpc::WriteOptions();
    // False once the call has ended: its reading thread finds out why.
    const bool written = call.recognitionStream->Write(request, options);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        call.inWrite = false;
        if (written) {
            const size_t bytes = request.ByteSizeLong();
            call.next = index == 0 ? call.from : index + 1;
            call.writtenSamples += samplesOf(request);
            if (now - call.writeSince >= WINDOW_WAIT) {
                call.lastProgress = now;
                call.waitedBytes += bytes;
                call.waitedTime += now - call.writeSince;
            } else if (call.waitedBytes == 0) {
                call.bytesBeforeWaiting += bytes;
            }
            if (endOfUtterance) {
                call.endWritten = true;
                call.endWrittenAt = now;
                call.responsesAtEnd = call.responses;
                if (call.cursorsSeen && call.receivedMs >= millisecondsOfSamples(call.writtenSamples))
                    call.allReceivedAt = now;
            }
        }
    }
    if (endOfUtterance) {
        if (call.primary)
            qWarning("Finished writing");
        // The grace of a newer phrase may begin.
        callsChanged.notify_all();
    }
    return written;
}

bool VYandexRecognizer::takeAnswer(Session &session, Call &call, QString *prefix)
{
    bool first = false;
    bool speaking = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        first = call.responses++ == 0;
        if (first)
            call.firstAnswerAt = now;
        call.lastAnswerAt = now;
        if (!session.speaker && !call.cancelledHere)
            session.speaker = &call;
        speaking = session.speaker == &call;
        *prefix = session.textSoFar;
    }
    if (first)
        callsChanged.notify_all();
    return speaking;
}

void VYandexRecognizer::readingThread(Session &session, Call &current)
{
    pthread_setname_np(pthread_self(), "pel-asr-reader");

    QString prefix;
    QString currentText;
    bool speaking = false;
    bool refined = false;
    stt::StreamingResponse response;
    while (current.recognitionStream->Read(&response)) {
        speaking = takeAnswer(session, current, &prefix);
        // Another call answered first: this one is being cancelled.
        if (!speaking)
            continue;
        const stt::AlternativeUpdate *update = updateOf(response);
        const bool textChanged = update && update->alternatives_size() > 0;
        if (textChanged)
            currentText = QString::fromStdString(update->alternatives(0).text()) + QLatin1Char(' ');
        const bool isFinalEvent = response.Event_case() == stt::StreamingResponse::kFinal;
        qDebug() << LOG_TAG << "Response from Yandex: " << currentText << " final: " << isFinalEvent;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            current.text = currentText;
            noteCursors(current, response, textChanged);
        }
        // The sound may have all gone out.
        callsChanged.notify_all();
        if (response.Event_case() == stt::StreamingResponse::kFinalRefinement) {
            refined = true;
            break;
        }
        if (!currentText.isEmpty())
            Q_EMIT phraseRecognized(prefix + currentText, false);
    }
    // Without the service's last word the sending thread decides what the text so far becomes.
    if (refined && !(prefix + currentText).isEmpty())
        Q_EMIT phraseRecognized(prefix + currentText, true);

    // The service ends the stream only after it has answered everything; what comes after the
    // first refinement (further utterances of the phrase) is not shown.
    const bool logged = speaking || current.primary;
    if (logged)
        qDebug() << "Reqding all not more required responses from Yandex";
    while (current.recognitionStream->Read(&response)) {
    }
    if (logged)
        qDebug() << "All not more required responses from Yandex are read";
    const grpc::Status status = current.recognitionStream->Finish();
    if (!status.ok())
        qDebug() << LOG_TAG << "Grpc call ended:" << int(status.error_code())
                 << QString::fromStdString(status.error_message());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        current.status = status;
        current.refined = refined;
        current.finished = true;
    }
    requestsAdded.notify_all();
    callsChanged.notify_all();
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
