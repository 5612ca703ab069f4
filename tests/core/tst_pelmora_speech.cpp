// The controller's speech path end to end: a real PulseAudio daemon fed with synthetic speech,
// the single-microphone recorder, the real voice-activity model, the segmenter and the unchanged
// cloud recognizer talking TLS gRPC to a fake service on loopback; the jack reported over the
// microcontroller's serial line switches the microphones, and the unchanged translator talks to a
// fake translation service beside the recognizer's.
#include "controller_suite.h"
#include "fake_cloud.h"
#include "fake_http_server.h"
#include "fake_recognizer_service.h"
#include "fake_translation_service.h"
#include "grpc_polling.h"
#include "log_capture.h"
#include "on_scope_exit.h"
#include "pulse_outage.h"
#include "pulse_server.h"
#include "serial_line.h"
#include "spi_wire.h"
#include "stall_watch.h"
#include "synthetic_speech.h"
#include "test_files.h"
#include "v_buttons_controller.h"
#include "v_module_settings.h"
#include "v_pelmora.h"
#include "v_sound_processor.h"

#include <respeaker_standin/direction_of_arrival.h>
#include <yandex/cloud/ai/stt/v3/stt.pb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

const QString MODEL = QStringLiteral("/usr/local/share/pelmora/models/silero_vad.onnx");
constexpr int FRAME_BYTES = 1600 * 2;
constexpr int PRE_ROLL_BYTES = 6400 * 2;

std::unique_ptr<VPelmora> makeController(const QString &home, const QString &microphone,
                                         const QString &arrayMicrophone = QString(), quint16 bridgePort = 0,
                                         const QString &textLogs = QString())
{
    return std::make_unique<VPelmora>(home + QStringLiteral("/sound_"), textLogs.isEmpty() ? home : textLogs,
                                      QStringLiteral("test-key"), 0, 0,
                                      std::chrono::milliseconds(0), bridgePort, 7, arrayMicrophone, microphone, QString(),
                                      QString(), 0, 0, QString(), MODEL, 0.5f, QString(), QString(), QString(), 0);
}

// The audio of one recognition session: the chunks between the options and the end of utterance.
std::vector<int16_t> sessionAudio(const FakeRecognitionCall &call)
{
    std::vector<int16_t> audio;
    for (int i = 1; i < call.requests.size(); ++i) {
        speechkit::stt::v3::StreamingRequest request;
        if (!request.ParseFromArray(call.requests.at(i).constData(), call.requests.at(i).size()) || !request.has_chunk())
            continue;
        const std::string &data = request.chunk().data();
        const size_t before = audio.size();
        audio.resize(before + data.size() / 2);
        std::memcpy(audio.data() + before, data.data(), data.size());
    }
    return audio;
}

// Offset of `part` inside `whole`, or -1.
qsizetype find(const std::vector<int16_t> &whole, const std::vector<int16_t> &part)
{
    const auto it = std::search(whole.begin(), whole.end(), part.begin(), part.end());
    return it == whole.end() ? -1 : it - whole.begin();
}

} // namespace

class TstPelmoraSpeech : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    FakeRecognizerService recognizerService;
    FakeTranslationService translationService;
    std::unique_ptr<FakeCloud> cloud;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<SerialLine> line;

    // The microcontroller reports the jack; returns once the controller's buttons reader has
    // emitted it, so the controller has switched.
    void jackFromMicrocontroller(VPelmora &controller, bool plugged)
    {
        auto *buttons = controller.findChild<VButtonsController *>();
        QVERIFY(buttons);
        QSignalSpy emitted(buttons, &VButtonsController::jackConnected);
        QVERIFY2(line->write(plugged ? "JACK_IN\r" : "JACK_OUT\r"), qPrintable(line->log()));
        QVERIFY(!emitted.isEmpty() || emitted.wait(10000));
        QCOMPARE(emitted.first().first().toBool(), plugged);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(pollGrpcConnectionsOnlyForTheirCalls());
        // The line exists before every controller, which opens it at once.
        line = std::make_unique<SerialLine>();
        QVERIFY2(line->isConnected(), qPrintable(line->log()));
        cloud = std::make_unique<FakeCloud>();
        QVERIFY2(cloud->start({&recognizerService, &translationService}), qPrintable(cloud->errorString()));
        pulse = std::make_unique<PulseServer>();
        QVERIFY2(pulse->isRunning(), qPrintable(pulse->log()));
        // The single microphone: its recorder records the test daemon's source.
        VModuleSettings().setUsingMicrophoneArray(false);
    }

    void cleanupTestCase()
    {
        pulse.reset();
        cloud.reset();
        line.reset();
    }

    void onePhraseOneSession()
    {
        FakeRecognitionScript script;
        script.responses = {
            FakeRecognizerService::response(FakeRecognizerService::Event::Partial, {QStringLiteral("привет")}),
            FakeRecognizerService::response(FakeRecognizerService::Event::Final, {QStringLiteral("привет мир")}),
            FakeRecognizerService::response(FakeRecognizerService::Event::Refinement, {QStringLiteral("Привет мир")}),
        };
        recognizerService.enqueue(script);
        VModuleSettings().setUsingMicrophoneArray(false);

        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        // A sentence without pauses between its words, so that the model hears one phrase at
        // every alignment of the frames.
        QVERIFY(speech.size() > 16000);

        auto controller = makeController(home.path(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QVERIFY(processor);
        QSignalSpy started(processor, &VSoundProcessor::phraseStarted);
        QSignalSpy finished(processor, &VSoundProcessor::phraseFinished);
        QSignalSpy recognized(processor, &VSoundProcessor::phraseRecognized);
        QList<QThread *> relayThreads;
        connect(processor, &VSoundProcessor::phraseRecognized, this,
                [&relayThreads] { relayThreads.append(QThread::currentThread()); }, Qt::DirectConnection);

        QDeadlineTimer connectDeadline(20000);
        while (!pulse->hasRecordStream() && !connectDeadline.hasExpired())
            QTest::qWait(100);
        QVERIFY2(pulse->hasRecordStream(), qPrintable(pulse->log()));

        std::vector<int16_t> fed = silence(1000);
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> trailing = silence(1500);
        fed.insert(fed.end(), trailing.begin(), trailing.end());
        pulse->feed(fed);

        QVERIFY(finished.wait(30000) || finished.count() == 1);
        QTRY_COMPARE_WITH_TIMEOUT(recognized.count(), 3, 20000);
        QCOMPARE(started.count(), 1);
        QCOMPARE(recognized.at(0), (QVariantList{QStringLiteral("привет "), false}));
        QCOMPARE(recognized.at(1), (QVariantList{QStringLiteral("привет мир "), false}));
        QCOMPARE(recognized.at(2), (QVariantList{QStringLiteral("Привет мир "), true}));
        // Relayed on the main thread, not on the recognizer's reading thread.
        QCOMPARE(relayThreads, (QList<QThread *>{thread(), thread(), thread()}));

        QVERIFY(pulse->waitUntilWritten(30000));
        controller.reset();
        QCOMPARE(started.count(), 1);
        QCOMPARE(recognizerService.callCount(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(recognizerService.call(0).ended, 10000);
        const FakeRecognitionCall call = recognizerService.call(0);
        QCOMPARE(call.metadata.value("authorization"), QByteArray("Api-Key test-key"));

        // Session options, the pre-roll, the phrase's frames and the hang-over's, then the end of
        // the utterance: the audio is one unbroken stretch of what was fed.
        QVERIFY(call.requests.size() >= 1 + 1 + 4 + 1);
        speechkit::stt::v3::StreamingRequest request;
        QVERIFY(request.ParseFromArray(call.requests.first().constData(), call.requests.first().size()));
        QVERIFY(request.has_session_options());
        QVERIFY(request.ParseFromArray(call.requests.last().constData(), call.requests.last().size()));
        QVERIFY(request.has_eou());
        std::vector<int16_t> audio;
        for (int i = 1; i < call.requests.size() - 1; ++i) {
            QVERIFY(request.ParseFromArray(call.requests.at(i).constData(), call.requests.at(i).size()));
            QVERIFY(request.has_chunk());
            const std::string &data = request.chunk().data();
            QCOMPARE(int(data.size()), i == 1 ? PRE_ROLL_BYTES : FRAME_BYTES);
            const size_t before = audio.size();
            audio.resize(before + data.size() / 2);
            std::memcpy(audio.data() + before, data.data(), data.size());
        }
        const qsizetype offset = find(fed, audio);
        QVERIFY2(offset >= 0, "the session's audio is not a stretch of the fed sound");
        // It holds the loudest part of the speech, and ends with the hang-over's silence.
        const auto loudest = std::max_element(fed.begin(), fed.end(), [](int16_t a, int16_t b) { return std::abs(a) < std::abs(b); });
        const qsizetype loudestAt = loudest - fed.begin();
        QVERIFY(loudestAt >= offset && loudestAt < offset + qsizetype(audio.size()));
        QVERIFY(std::all_of(audio.end() - 1600, audio.end(), [](int16_t s) { return s == 0; }) ||
                offset + qsizetype(audio.size()) < qsizetype(fed.size()));
    }

    // Array, single microphone, array again, and an array whose source does not exist: after each
    // switch a phrase spoken into the source is heard through the recorder now in use, as one
    // unbroken stretch of what was fed; a recorder that cannot start stays the one in use.
    void switchingMicrophones()
    {
        recognizerService.reset();
        VModuleSettings().setUsingMicrophoneArray(true);
        auto controller = makeController(home.path(), pulse->sourceName(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QSignalSpy finished(processor, &VSoundProcessor::phraseFinished);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        std::vector<int16_t> fed = silence(500);
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> trailing = silence(1000);
        fed.insert(fed.end(), trailing.begin(), trailing.end());

        // A plugged jack selects the single microphone, an unplugged one the array.
        const QList<bool> steps = {true, false, true};
        for (int step = 0; step < steps.size(); ++step) {
            if (step > 0)
                jackFromMicrocontroller(*controller, !steps.at(step));
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(controller->isUsingMicrophoneArray(), steps.at(step));
            QCOMPARE(VModuleSettings().usingMicrophoneArray(), steps.at(step));
            QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
            const int phrasesBefore = finished.count();
            pulse->feed(fed);
            QVERIFY(pulse->waitUntilWritten(30000));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), phrasesBefore + 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(recognizerService.callCount(), step + 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(recognizerService.call(step).ended, 10000);
            QVERIFY2(find(fed, sessionAudio(recognizerService.call(step))) >= 0, qPrintable(QString::number(step)));
        }
        controller.reset();

        // The array's source is missing: its recorder stays in use and delivers nothing; the next
        // switch starts the single microphone normally.
        VModuleSettings().setUsingMicrophoneArray(true);
        controller = makeController(home.path(), pulse->sourceName(), QStringLiteral("no_such_source"));
        processor = controller->findChild<VSoundProcessor *>();
        QSignalSpy finishedAfter(processor, &VSoundProcessor::phraseFinished);
        QVERIFY(controller->isUsingMicrophoneArray());
        jackFromMicrocontroller(*controller, true);
        QVERIFY(!controller->isUsingMicrophoneArray());
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        pulse->feed(fed);
        QTRY_COMPARE_WITH_TIMEOUT(finishedAfter.count(), 1, 30000);
        controller.reset();
        VModuleSettings().setUsingMicrophoneArray(false);
    }

    void speechComesBackWithTheServer_data()
    {
        QTest::addColumn<PulseOutage::Kind>("outage");
        // Else it comes between two utterances.
        QTest::addColumn<bool>("beforeTheStart");
        QTest::newRow("daemon killed and started again") << PulseOutage::Kind::DaemonKilled << false;
        QTest::newRow("source unloaded and loaded again") << PulseOutage::Kind::SourceUnloaded << false;
        // As in a race at boot.
        QTest::newRow("daemon up only after the start") << PulseOutage::Kind::DaemonKilled << true;
    }

    // The single microphone's sound server or source goes away between two utterances and comes
    // back, or comes up only after the controller: the utterance spoken once it is back opens a
    // session of its own, whose audio is an unbroken stretch of what was fed.
    void speechComesBackWithTheServer()
    {
        QFETCH(PulseOutage::Kind, outage);
        QFETCH(bool, beforeTheStart);
        recognizerService.reset();
        VModuleSettings().setUsingMicrophoneArray(false);
        std::vector<int16_t> fed = silence(1000);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        QVERIFY(!speech.empty());
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> trailing = silence(1000);
        fed.insert(fed.end(), trailing.begin(), trailing.end());
        PulseOutage away(*pulse, outage);
        if (beforeTheStart)
            QVERIFY(away.begin());

        auto controller = makeController(home.path(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QVERIFY(processor);
        QSignalSpy finished(processor, &VSoundProcessor::phraseFinished);
        if (!beforeTheStart) {
            QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
            pulse->feed(fed);
            QVERIFY(pulse->waitUntilWritten(30000));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
            QVERIFY(away.begin());
        }
        QVERIFY2(away.end(), qPrintable(pulse->log()));
        // The recorder's new stream.
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        const int phrasesBefore = finished.count();
        pulse->feed(fed);
        QVERIFY(pulse->waitUntilWritten(30000));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), phrasesBefore + 1, 20000);
        const int session = phrasesBefore;
        QTRY_COMPARE_WITH_TIMEOUT(recognizerService.callCount(), session + 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(recognizerService.call(session).ended, 10000);
        QVERIFY2(find(fed, sessionAudio(recognizerService.call(session))) >= 0,
                 "the session's audio is not a stretch of the fed sound");
        controller.reset();
    }

    // The sound server goes while a phrase is being spoken: the phrase ends and its session is
    // closed as when its sound stops, without waiting for the server to come back.
    void phraseCutByTheLossEnds()
    {
        recognizerService.reset();
        VModuleSettings().setUsingMicrophoneArray(false);
        // Speech for far longer than it takes to see the phrase start.
        const std::vector<int16_t> sentence = synthesizeSpeech(
            QStringLiteral("Сегодня хорошая погода и мы долго гуляем по большому зелёному парку вместе с друзьями"));
        QVERIFY(sentence.size() > 3 * 16000);
        std::vector<int16_t> fed = silence(500);
        fed.insert(fed.end(), sentence.begin(), sentence.end());

        auto controller = makeController(home.path(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QVERIFY(processor);
        QSignalSpy started(processor, &VSoundProcessor::phraseStarted);
        QSignalSpy finished(processor, &VSoundProcessor::phraseFinished);
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        PulseOutage away(*pulse, PulseOutage::Kind::DaemonKilled);
        pulse->feed(fed);
        QVERIFY(started.wait(20000));
        QVERIFY(away.begin());

        QVERIFY(finished.wait(20000) || finished.count() == 1);
        QCOMPARE(started.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(recognizerService.callCount() == 1 && recognizerService.call(0).ended, 10000);
        // Closed while the server is still away; the rest of the sentence waits for it.
        QVERIFY(!pulse->waitUntilWritten(0));
        QVERIFY2(away.end(), qPrintable(pulse->log()));
        // Played out before the next test feeds its own.
        QVERIFY(pulse->waitUntilWritten(30000));
        controller.reset();
    }

    // A phrase heard through the array turns the ring toward the direction the array reports,
    // when it is one from 0 to 360 degrees, and the phrase's end darkens it.
    void ringPointsAtTheSpeaker_data()
    {
        QTest::addColumn<int>("degrees");
        QTest::addColumn<QList<int>>("lit");
        QTest::newRow("0 degrees") << 0 << QList<int>{1, 2, 3};
        QTest::newRow("360 degrees") << 360 << QList<int>{1, 2, 3};
        QTest::newRow("400 degrees: no direction") << 400 << QList<int>{};
    }

    void ringPointsAtTheSpeaker()
    {
        QFETCH(int, degrees);
        QFETCH(QList<int>, lit);
        recognizerService.reset();
        const SpiWire wire;
        VModuleSettings().setUsingMicrophoneArray(true);
        auto controller = makeController(home.path(), pulse->sourceName(), pulse->sourceName());
        // The controller's own view of the phrase: its start and its end, handled on this thread.
        QSignalSpy speechStatus(controller.get(), &VPelmora::activeSoundSourceStatusChanged);
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        respeaker::standin::setDirectionOfArrival(degrees);
        std::vector<int16_t> fed = silence(500);
        const std::vector<int16_t> speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
        fed.insert(fed.end(), speech.begin(), speech.end());
        const std::vector<int16_t> trailing = silence(1000);
        fed.insert(fed.end(), trailing.begin(), trailing.end());
        pulse->feed(fed);
        QVERIFY(pulse->waitUntilWritten(30000));
        QTRY_COMPARE_WITH_TIMEOUT(speechStatus.count(), 2, 20000);
        QVERIFY(!controller->isActiveSoundSourceFound());
        controller.reset();
        VModuleSettings().setUsingMicrophoneArray(false);

        const QByteArray dark = SpiWire::frameLighting({});
        if (lit.isEmpty()) {
            // Never opened; the phrase's end still darkens the ring, on no device.
            QCOMPARE(wire.opens(), 0);
            QCOMPARE(wire.frames(), QList<QByteArray>{dark});
            return;
        }
        const QSet<int> leds(lit.begin(), lit.end());
        // Opened at the phrase's start and darkened; the direction; dark at the end and on teardown.
        QCOMPARE(wire.opens(), 1);
        QCOMPARE(wire.frames(), (QList<QByteArray>{dark, SpiWire::frameLighting(leds), dark, dark}));
    }

    // The phone switches the demonstration on while a phrase heard through the array has the ring
    // lit: the ring goes dark at once, although the phrase's end is ignored from then on.
    void demonstrationDarkensTheRing()
    {
        recognizerService.reset();
        FakeHttpServer bridge;
        QVERIFY(bridge.listen());
        const SpiWire wire;
        VModuleSettings().setUsingMicrophoneArray(true);
        auto controller = makeController(home.path(), pulse->sourceName(), pulse->sourceName(), bridge.port());
        auto *processor = controller->findChild<VSoundProcessor *>();
        // The phrase as the controller sees it: queued to this thread like its own receivers. The
        // processor is the context, so that a call still queued when it goes is dropped with it
        // and never reaches these locals after the function has returned.
        int started = 0;
        int finished = 0;
        // Only the first phrase gets the direction: at the demonstration's start it is the one.
        bool firstPhraseInProgressAtDemonstration = false;
        connect(processor, &VSoundProcessor::phraseStarted, processor, [&] { ++started; });
        connect(processor, &VSoundProcessor::phraseFinished, processor, [&] { ++finished; });
        connect(controller.get(), &VPelmora::clearText, controller.get(),
                [&] { firstPhraseInProgressAtDemonstration = started == 1 && finished == 0; });
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        respeaker::standin::setDirectionOfArrival(90);

        // One phrase long enough for the phone's next poll to come while it lasts.
        const std::vector<int16_t> sentence = synthesizeSpeech(
            QStringLiteral("Сегодня хорошая погода и мы долго гуляем по большому зелёному парку вместе с друзьями"));
        std::vector<int16_t> fed = silence(500);
        fed.insert(fed.end(), sentence.begin(), sentence.end());
        pulse->feed(fed);
        const QByteArray dark = SpiWire::frameLighting({});
        const QByteArray lit = SpiWire::frameLighting({4, 5, 6});
        QTRY_VERIFY_WITH_TIMEOUT(wire.frames().contains(lit), 20000);
        bridge.enqueueResponse("/settings", 200, "{\"useDemoMode\": true}");
        QTRY_VERIFY_WITH_TIMEOUT(VModuleSettings().useDemoMode(), 10000);
        QVERIFY2(firstPhraseInProgressAtDemonstration, "the lit phrase ended before the demonstration began");
        QCOMPARE(wire.frames().last(), dark);
        QVERIFY(pulse->waitUntilWritten(30000));

        bridge.enqueueResponse("/settings", 200, "{\"useDemoMode\": false}");
        QTRY_VERIFY_WITH_TIMEOUT(!VModuleSettings().useDemoMode(), 10000);
        controller.reset();
        VModuleSettings().setUsingMicrophoneArray(false);
        respeaker::standin::setDirectionOfArrival(0);
    }

    // With translation on, a final text goes to the translation service and its translation
    // reaches the screen with the sentence it belongs to.
    void translationReachesTheScreen()
    {
        translationService.reset();
        FakeTranslationScript script;
        script.translations = QStringList{QStringLiteral("Hello world.")};
        translationService.enqueue(script);
        {
            VModuleSettings settings;
            settings.setTranslationEnabled(true);
            settings.setRecognitionLanguageCode(QStringLiteral("ru-RU"));
            settings.setTranslationLanguageCode(QStringLiteral("en"));
        }
        const OnScopeExit translationOff([] { VModuleSettings().setTranslationEnabled(false); });
        VModuleSettings().setUsingMicrophoneArray(false);
        auto controller = makeController(home.path(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QVERIFY(processor);
        QSignalSpy translated(controller.get(), &VPelmora::translated);
        Q_EMIT processor->phraseRecognized(QStringLiteral("привет мир "), true);
        QVERIFY(!translated.isEmpty() || translated.wait(20000));
        QCOMPARE(translated.first(), (QVariantList{QStringLiteral("Привет мир."), QStringLiteral("Hello world.")}));
        QCOMPARE(translationService.callCount(), 1);
        QCOMPARE(translationService.call(0).texts, QStringList{"Привет мир."});
        QCOMPARE(translationService.call(0).targetLanguageCode, QStringLiteral("en"));
    }

    // A translation service that holds every call: four sentences in a row reach the screen and
    // the text log at once and in order, while their translations wait, and the main thread
    // keeps serving (its timers fire, the phone bridge is polled every second).
    void heldTranslationsHoldNoSentence()
    {
        translationService.reset();
        translationService.setDefaultScript({{QStringLiteral("held")}, grpc::Status::OK, true});
        {
            VModuleSettings settings;
            settings.setTranslationEnabled(true);
            settings.setRecognitionLanguageCode(QStringLiteral("ru-RU"));
            settings.setTranslationLanguageCode(QStringLiteral("en"));
        }
        const OnScopeExit translationOff([this] {
            VModuleSettings().setTranslationEnabled(false);
            translationService.release();
        });
        FakeHttpServer bridge;
        QVERIFY(bridge.listen());
        const QTemporaryDir logs;
        auto controller = makeController(home.path(), pulse->sourceName(), QString(), bridge.port(), logs.path());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QVERIFY(processor);
        QSignalSpy shown(controller.get(), &VPelmora::phraseRecognized);
        QSignalSpy translated(controller.get(), &VPelmora::translated);
        QVERIFY(bridge.waitForRequests("/settings", 1, 10000));

        const StallWatch gaps;
        // As the recognizer's texts come: queued to the main thread, one after another.
        for (const QString &text : {QStringLiteral("раз два "), QStringLiteral("три четыре "),
                                    QStringLiteral("пять шесть "), QStringLiteral("семь восемь ")}) {
            QMetaObject::invokeMethod(processor, [processor, text] { Q_EMIT processor->phraseRecognized(text, true); },
                                      Qt::QueuedConnection);
        }
        // Each waited for the translation before it, up to the call's 10-s deadline.
        QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 4, 8000);
        QVERIFY2(gaps.longestMs() < 2000, qPrintable(QString::number(gaps.longestMs())));
        QStringList sentences;
        for (const QList<QVariant> &arguments : shown)
            sentences << arguments.first().toString();
        const QStringList expected{"Раз два.", "Три четыре.", "Пять шесть.", "Семь восемь."};
        QCOMPARE(sentences, expected);
        QVERIFY(!translationService.call(0).ended);
        QCOMPARE(translated.count(), 0);
        const QStringList logNames = QDir(logs.path()).entryList(QDir::Files);
        QCOMPARE(logNames.size(), 1);
        QFile log(QDir(logs.path()).filePath(logNames.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(log.readAll()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));

        // The phone bridge is polled on, once a second, while the translations wait.
        QVERIFY(bridge.waitForRequests("/settings", bridge.countTo("/settings") + 3, 10000));
        QVERIFY2(gaps.longestMs() < 2000, qPrintable(QString::number(gaps.longestMs())));
        controller.reset();
    }

    // The link to the speech service goes silent without closing (a Wi-Fi drop without a reset)
    // while people go on talking: a microphone switch meanwhile waits on nothing of the network
    // (the capture thread never does), the main thread keeps serving, and within seconds of the
    // silence a phrase is recognised again, over a new connection, with all of its sound.
    void silentSpeechLinkKeepsTheDeviceServing()
    {
        using Event = FakeRecognizerService::Event;
        recognizerService.reset();
        recognizerService.setDefaultScript({{FakeRecognizerService::response(Event::Partial, {QStringLiteral("снова")}),
                                             FakeRecognizerService::response(Event::Refinement, {QStringLiteral("Снова")})}});
        VModuleSettings().setUsingMicrophoneArray(false);
        // The raw sound logs keep what the device heard of each phrase.
        VModuleSettings().setSaveSound(true);
        const OnScopeExit keepNoSound([] { VModuleSettings().setSaveSound(false); });
        const QTemporaryDir soundHome;
        auto controller = makeController(soundHome.path(), pulse->sourceName(), pulse->sourceName());
        auto *processor = controller->findChild<VSoundProcessor *>();
        QSignalSpy started(processor, &VSoundProcessor::phraseStarted);
        QSignalSpy recognized(processor, &VSoundProcessor::phraseRecognized);
        const auto finalTexts = [&recognized] {
            return int(std::count_if(recognized.cbegin(), recognized.cend(),
                                     [](const QList<QVariant> &arguments) { return arguments.at(1).toBool(); }));
        };
        QTRY_VERIFY_WITH_TIMEOUT(pulse->hasRecordStream(), 20000);
        // Four and a half seconds of speech: more than the 64 kB window a service grants a stream.
        const std::vector<int16_t> sentence = synthesizeSpeech(
            QStringLiteral("Сегодня хорошая погода и мы долго гуляем по большому зелёному парку вместе с друзьями"));
        std::vector<int16_t> phrase = silence(500);
        phrase.insert(phrase.end(), sentence.begin(), sentence.end());
        const std::vector<int16_t> pause = silence(1000);
        phrase.insert(phrase.end(), pause.begin(), pause.end());
        pulse->feed(phrase);
        QTRY_VERIFY_WITH_TIMEOUT(finalTexts() >= 1, 30000);
        QVERIFY(pulse->waitUntilWritten(30000));
        QTRY_VERIFY_WITH_TIMEOUT(recognizerService.call(recognizerService.callCount() - 1).ended, 10000);
        const int callsBefore = recognizerService.callCount();
        const int tunnelsBefore = cloud->proxy().tunnelCount();
        const int finalsBefore = finalTexts();

        cloud->proxy().silenceOpenTunnels();
        QElapsedTimer sinceSilence;
        sinceSilence.start();
        const StallWatch gaps;
        std::vector<int16_t> talk;
        for (int i = 0; i < 8; ++i)
            talk.insert(talk.end(), phrase.begin(), phrase.end());
        const int startedBefore = started.count();
        pulse->feed(talk);

        // The jack while the phrase's call waits for an answer on the silent link, once about 2 s
        // of its sound would fill the window a service grants.
        QTRY_VERIFY_WITH_TIMEOUT(started.count() > startedBefore, 20000);
        QTest::qWait(2500);
        QElapsedTimer switching;
        switching.start();
        jackFromMicrocontroller(*controller, false);
        const qint64 switchMs = switching.elapsed();
        QVERIFY(controller->isUsingMicrophoneArray());

        QTRY_VERIFY_WITH_TIMEOUT(finalTexts() > finalsBefore, 30000);
        const QString figures = QStringLiteral("recognised again after %1 ms, the switch took %2 ms, "
                                               "the main thread still for %3 ms at most")
                                    .arg(sinceSilence.elapsed()).arg(switchMs).arg(gaps.longestMs());
        qInfo().noquote() << figures;
        // A switch stops one recorder and starts the other, nothing more; the bounds leave a
        // loaded machine its room, far below the 2-s waits on the service they guard against.
        QVERIFY2(switchMs < 1000, qPrintable(figures));
        QVERIFY2(gaps.longestMs() < 1000, qPrintable(figures));
        QVERIFY2(sinceSilence.elapsed() < 15000, qPrintable(figures));
        QVERIFY(cloud->proxy().tunnelCount() > tunnelsBefore);
        // The calls on the silent link never reached the service: the first one that did is the
        // phrase recognised again, and it carries all that the device heard of it.
        QVERIFY(recognizerService.callCount() > callsBefore);
        QTRY_VERIFY_WITH_TIMEOUT(recognizerService.call(callsBefore).ended, 20000);
        const std::vector<int16_t> audio = sessionAudio(recognizerService.call(callsBefore));
        QVERIFY2(audio.size() >= 16000, qPrintable(figures)); // a second of sound at least
        QVERIFY2(soundLogsHold(soundHome.path(), audio), qPrintable(figures));
        controller.reset();
        VModuleSettings().setUsingMicrophoneArray(false);
    }

    // One of the raw sound logs in `directory` holds exactly `audio`.
    static bool soundLogsHold(const QString &directory, const std::vector<int16_t> &audio)
    {
        const QByteArray expected(reinterpret_cast<const char *>(audio.data()), int(audio.size() * sizeof(int16_t)));
        const QStringList logs = QDir(directory).entryList({QStringLiteral("sound_*.raw")}, QDir::Files);
        return std::any_of(logs.cbegin(), logs.cend(), [&](const QString &name) {
            QFile log(QDir(directory).filePath(name));
            return log.open(QIODevice::ReadOnly) && log.readAll() == expected;
        });
    }

    // A model that loads but fails on every run (its input renamed): each frame is abandoned
    // with a line, on the capture thread, and capture goes on.
    void failingDetectorLosesOnlyItsFrames()
    {
        QFile original(MODEL);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QString broken = home.filePath(QStringLiteral("renamed-input.onnx"));
        writeTestFile(broken, original.readAll().replace(QByteArray("\x05input", 6), QByteArray("\x05sound", 6)));

        const int callsBefore = recognizerService.callCount();
        // The single microphone, whatever a failed test before left stored.
        VModuleSettings().setUsingMicrophoneArray(false);
        const LogCapture log;
        auto controller = std::make_unique<VPelmora>(home.path() + QStringLiteral("/sound_"), home.path(),
                                                     QStringLiteral("test-key"), 0, 0, std::chrono::milliseconds(0),
                                                     0, 7, QString(), pulse->sourceName(), QString(), QString(), 0, 0,
                                                     QString(), broken, 0.5f, QString(), QString(), QString(), 0);
        pulse->feed(synthesizeSpeech(QStringLiteral("Сегодня хорошая погода")));
        QTRY_VERIFY_WITH_TIMEOUT(log.countContaining(QStringLiteral("Audio frame abandoned:")) >= 10, 30000);
        controller.reset();
        QCOMPARE(recognizerService.callCount(), callsBefore);
        QVERIFY(log.countContaining(QStringLiteral("Invalid input name")) >= 10);
    }
};

int main(int argc, char *argv[])
{
    return runControllerSuite<TstPelmoraSpeech>(argc, argv, SoundServer::Own);
}
#include "tst_pelmora_speech.moc"
