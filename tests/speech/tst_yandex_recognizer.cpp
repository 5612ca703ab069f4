/*
 * Tests the streaming recognizer against a fake speech service reached through a local connect
 * proxy, driving it from the capture side and checking what goes out, what the service sees and
 * what the recognizer emits and logs. Each test builds its own recognizer with a fixed key and
 * language, queues scripts on the fake service where the default is not wanted, and speaks into
 * it. The suite checks results through shared fixtures: the proxy's request and tunnel records,
 * the service's recorded calls and the captured log messages. Because init resets the cloud before
 * every test, the counters start afresh per test, though the proxy's request list spans the run.
 */
#include "recognizer_suite.h"

#include <grpcpp/create_channel.h>

// The recognizer's sessions as the service sees them, and what comes of its answers.
class TstYandexRecognizer : public RecognizerSuite
{
    Q_OBJECT

private Q_SLOTS:
    // The cloud is started once for the whole run; init resets it before each test, so service
    // call indexes start at zero in every test.
    void initTestCase() { startCloud(); }
    void cleanupTestCase() { capture.reset(); }
    void init() { resetCloud(); }

    void hasNoMetaObjectOfItsOwn()
    {
        // Both pointers being equal means the recognizer declares no meta-object of its own, so
        // signals and properties come from the abstract base.
        QCOMPARE(&VYandexRecognizer::staticMetaObject, &VAbstractRecognizer::staticMetaObject);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QCOMPARE(recognizer.metaObject(), &VAbstractRecognizer::staticMetaObject);
        // 16000 is the rate callers must capture at; the sample counts in later tests are read at
        // this rate.
        QCOMPARE(recognizer.getRequiredSampleRate(), 16000);
        QCOMPARE(VYandexRecognizer::HOST, std::string("stt.api.cloud.yandex.net:443"));
        // This duration is the call deadline that callMetadataAndDeadline checks as a timeout of
        // about 310 s.
        QCOMPARE(VYandexRecognizer::MAX_RECOGNITIONI_DURATION.count(), 310);
    }

    void constructionConnectsNowhere()
    {
        // Counted before, since the proxy's request list keeps every earlier test's connects.
        const int connectsBefore = cloud.proxy().requests().size();
        {
            VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        }
        QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
        // Neither a tunnel nor a call: the recognizer connects only once a session starts.
        QCOMPARE(service.callCount(), 0);
    }

    void sessionOptions_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("expected");
        // The hex strings are the exact first request each session must send; they are compared
        // byte for byte and not read here.
        QTest::newRow("ru-RU, as on the fact sheet")
            << "ru-RU" << QByteArray::fromHex("0a1a" "0a18" "12070a0510807d1801" "1a021001" "22090801" "1205" "72752d5255");
        QTest::newRow("de-DE, as stored")
            << "de-DE" << QByteArray::fromHex("0a1a" "0a18" "12070a0510807d1801" "1a021001" "22090801" "1205" "64652d4445");
        // The language code is passed through as given, so a two-letter code is not widened to a
        // region form.
        QTest::newRow("two letters stay two")
            << "ru" << QByteArray::fromHex("0a17" "0a15" "12070a0510807d1801" "1a021001" "22060801" "1202" "7275");
    }

    void sessionOptions()
    {
        QFETCH(QString, language);
        QFETCH(QByteArray, expected);
        VYandexRecognizer recognizer(API_KEY, language, nullptr);
        // A session with no audio still opens a call and sends its options request first.
        speak(recognizer, {});
        QVERIFY(waitForSessionsEnded(1));
        const FakeRecognitionCall call = service.call(0);
        QCOMPARE(call.requests.value(0).toHex(' '), expected.toHex(' '));
        QCOMPARE(languagesOf(call.requests.value(0)), QStringList{language});
    }

    void audioAndEndOfUtterance()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        // 6400 + 1600 + 1600 = 9600 samples, each block sent as its own chunk request.
        const QList<std::vector<int16_t>> blocks{samples(6400, 1), samples(1600, 2), samples(1600, 3)};
        speak(recognizer, blocks);
        QVERIFY(waitForSessionsEnded(1));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);

        const FakeRecognitionCall call = service.call(0);
        // One options request, one request per block, then one end-of-utterance request: 1 + 3 + 1
        // = 5.
        QCOMPARE(call.requests.size(), 1 + blocks.size() + 1);
        for (int i = 0; i < blocks.size(); ++i) {
            stt::StreamingRequest request;
            const QByteArray &bytes = call.requests[1 + i];
            QVERIFY(request.ParseFromArray(bytes.constData(), bytes.size()));
            QCOMPARE(request.Event_case(), stt::StreamingRequest::kChunk);
            // Each chunk carries the block's samples unchanged, in little-endian order and in the
            // order they were spoken.
            QCOMPARE(QByteArray::fromStdString(request.chunk().data()), littleEndian(blocks[i]));
        }
        QCOMPARE(call.requests.first().size(), 28);
        // The payload is 6400 samples × 2 bytes = 12800 bytes.
        QCOMPARE(call.requests[1].size(), 3 + 3 + 12800); // 12 <2-byte length> 0a <2-byte length> data
        QCOMPARE(call.requests.last().toHex(' '), QByteArray("22 00"));
        // The client closes its side after the end-of-utterance request, rather than cancelling
        // the call.
        QVERIFY(call.clientClosed);
        QVERIFY(!call.cancelled);
        // 9600 samples × 2 bytes = 19200 B, and 19200 / 1024 = 18.75 kB; no response was scripted,
        // so 0 B of text.
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 18.75 kB. Text received: 0 B.")), 1);
        QCOMPARE(capture->count(QStringLiteral("Writing EOU")), 1);
        QCOMPARE(capture->count(QStringLiteral("Finished writing")), 1);
    }

    void callMetadataAndDeadline()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        const auto before = std::chrono::system_clock::now();
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));
        // The call opens once the connection is there, after the capture thread has moved on.
        const auto after = std::chrono::system_clock::now();

        const FakeRecognitionCall call = service.call(0);
        // The key travels only as an authorization header of the form "Api-Key <key>".
        QCOMPARE(call.metadata.values("authorization"), QList<QByteArray>{"Api-Key " + API_KEY.toUtf8()});
        QCOMPARE(call.authority, QByteArray("stt.api.cloud.yandex.net:443"));
        // The deadline travels as a timeout: compare loosely.
        QVERIFY(call.deadline > before + std::chrono::seconds(305));
        QVERIFY(call.deadline < after + std::chrono::seconds(311));
        // The key itself must appear in no captured log message.
        QCOMPARE(capture->countContaining(API_KEY), 0);
    }

    void emissions_data()
    {
        QTest::addColumn<QList<QByteArray>>("responses");
        // Each row lists the responses the fake sends, the phrases the recognizer must emit and
        // how many responses it must log.
        QTest::addColumn<bool>("failsAfterResponses"); // else the fake ends after the client's close
        QTest::addColumn<QList<Phrase>>("expected");
        QTest::addColumn<int>("responseLines");

        // A response the service marks final is still emitted as not final; a refinement is
        // emitted as final and ends the phrase.
        QTest::newRow("partial, partial, final, refinement")
            << QList<QByteArray>{partial({"привет"}), partial({"привет мир"}), final({"привет мир"}),
                                 refinement({"Привет, мир!"})}
            << false
            << QList<Phrase>{{"привет ", false}, {"привет мир ", false}, {"привет мир ", false}, {"Привет, мир! ", true}}
            << 4;
        // Where no refinement comes, the end of the session repeats the last text once more as
        // final.
        QTest::newRow("a final text is not final")
            << QList<QByteArray>{final({"да"})} << false << QList<Phrase>{{"да ", false}, {"да ", true}} << 1;
        QTest::newRow("first of several alternatives")
            << QList<QByteArray>{partial({"один", "одна"})} << false
            << QList<Phrase>{{"один ", false}, {"один ", true}} << 1;
        // refinements
        QTest::newRow("refinement without alternatives keeps the text")
            << QList<QByteArray>{partial({"one"}), refinement({})} << false
            << QList<Phrase>{{"one ", false}, {"one ", true}} << 2;
        // A refinement whose content is empty keeps the text it already had, as a refinement with
        // no alternatives does.
        QTest::newRow("refinement without normalized text keeps the text")
            << QList<QByteArray>{partial({"one"}), QByteArray::fromHex("3a00")} << false
            << QList<Phrase>{{"one ", false}, {"one ", true}} << 2;
        // A refinement with nothing before it emits nothing, yet the response is still logged.
        QTest::newRow("refinement before any text")
            << QList<QByteArray>{refinement({})} << false << QList<Phrase>{} << 1;
        // Once the first refinement has ended the phrase, later responses are neither emitted nor
        // logged: two log lines of five responses.
        QTest::newRow("responses after the first refinement")
            << QList<QByteArray>{partial({"a"}), refinement({"A"}), partial({"b"}), final({"b"}), refinement({"B"})}
            << false << QList<Phrase>{{"a ", false}, {"A ", true}} << 2;
        // empty texts and updates
        QTest::newRow("empty first alternative is a blank")
            << QList<QByteArray>{partial({""})} << false << QList<Phrase>{{" ", false}, {" ", true}} << 1;
        // A refinement with an empty text replaces the text, leaving only the trailing blank.
        QTest::newRow("refinement to an empty text")
            << QList<QByteArray>{partial({"эм"}), refinement({""})} << false
            << QList<Phrase>{{"эм ", false}, {" ", true}} << 2;
        QTest::newRow("no alternatives before a text")
            << QList<QByteArray>{partial({}), partial({"да"})} << false
            << QList<Phrase>{{"да ", false}, {"да ", true}} << 2;
        // An update with no alternatives after a text emits the last text again, not a blank.
        QTest::newRow("no alternatives after a text")
            << QList<QByteArray>{partial({"да"}), partial({})} << false
            << QList<Phrase>{{"да ", false}, {"да ", false}, {"да ", true}} << 2;
        // eou_update (field 6), an event the device does not know
        QTest::newRow("other event after a text")
            << QList<QByteArray>{partial({"да"}), QByteArray::fromHex("32021005")} << false
            << QList<Phrase>{{"да ", false}, {"да ", false}, {"да ", true}} << 2;
        QTest::newRow("other event before any text")
            << QList<QByteArray>{QByteArray::fromHex("32021005")} << false << QList<Phrase>{} << 1;
        // the stream's end
        QTest::newRow("stream fails after partial texts")
            << QList<QByteArray>{partial({"раз"}), partial({"раз два"})} << true
            << QList<Phrase>{{"раз ", false}, {"раз два ", false}, {"раз два ", true}} << 2;
        // With no responses at all, nothing is emitted, whether the stream fails or waits for the
        // client's close.
        QTest::newRow("stream ends without response")
            << QList<QByteArray>{} << true << QList<Phrase>{} << 0;
        QTest::newRow("no response until the client's close")
            << QList<QByteArray>{} << false << QList<Phrase>{} << 0;
    }

    void emissions()
    {
        QFETCH(QList<QByteArray>, responses);
        QFETCH(bool, failsAfterResponses);
        QFETCH(QList<Phrase>, expected);
        QFETCH(int, responseLines);

        FakeRecognitionScript script{responses};
        if (failsAfterResponses) {
            // A failure of the service's own: one on the way to it would send the phrase again.
            script.end = End::AfterResponses;
            script.status = grpc::Status(grpc::StatusCode::INTERNAL, "stream broken");
            // Once the client has closed its side: a call that fails before the end of the
            // utterance is written goes on in a new call, which is another test's.
            script.answerAfterClientClose = true;
        }
        service.enqueue(script);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(6400, 1), samples(1600, 2)});
        QVERIFY(waitForSessionsEnded(1));

        // The expected list ends with the one final phrase in every row that emits anything.
        QCOMPARE(collector.phrases, expected);
        QVERIFY(!collector.deliveredElsewhere);
        // The number of logged responses follows the rule above, not the number of responses sent.
        QCOMPARE(capture->countContaining(RESPONSE_LINE), responseLines);
        // Text received counts the UTF-8 bytes of every emitted phrase, repeats included; for "да
        // ", "да " that is 5 + 5 = 10 B.
        int bytes = 0;
        for (const Phrase &phrase : expected)
            bytes += phrase.text.toUtf8().size();
        QCOMPARE(capture->countContaining(QStringLiteral("Text received: %1 B.").arg(bytes)), 1);
        // The two draining lines appear once per session, whether the stream ended well or failed.
        QCOMPARE(capture->countContaining(QStringLiteral("Reqding all not more required responses from Yandex")), 1);
        QCOMPARE(capture->countContaining(QStringLiteral("All not more required responses from Yandex are read")), 1);
    }

    void logLinesOfASession()
    {
        // Three responses: a partial, the service's final and a refinement that ends the phrase.
        service.enqueue({{partial({"привет"}), final({"привет"}), refinement({"Привет."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));

        const QStringList debug = capture->messages(QtDebugMsg);
        const QRegularExpression started(
            R"(^"\[VYandexRecognizer\]: \d\d\.\d\d\.\d{4} - \d\d:\d\d:\d\d\.\d{3} - speech recognition started"$)");
        QCOMPARE(debug.filter(started).size(), 1);
        // The log's final flag shows the service's own flag, so the refinement is logged as false
        // though it is emitted as final.
        QCOMPARE(debug.filter(RESPONSE_LINE),
                 QStringList({R"("[VYandexRecognizer]" Response from Yandex:  "привет "  final:  false)",
                              R"("[VYandexRecognizer]" Response from Yandex:  "привет "  final:  true)",
                              R"("[VYandexRecognizer]" Response from Yandex:  "Привет. "  final:  false)"}));
        QVERIFY(debug.contains("Reqding all not more required responses from Yandex"));
        QVERIFY(debug.contains("All not more required responses from Yandex are read"));
        const QRegularExpression finished(
            R"(^"\[VYandexRecognizer\]: \d\d\.\d\d\.\d{4} - \d\d:\d\d:\d\d\.\d{3} - speech recognition finished\. )"
            R"(Sound sent: 3\.125 kB\. Text received: 40 B\."$)");
        QCOMPARE(debug.filter(finished).size(), 1);
        // A session that runs without trouble writes only these two warnings.
        QCOMPARE(capture->messages(QtWarningMsg), QStringList({"Writing EOU", "Finished writing"}));
    }

    void waitLinesFromTheSecondSessionOn()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {});
        QVERIFY(waitForSessionsEnded(1));
        // The first session has no earlier call to wait for, so neither wait line is written.
        QCOMPARE(capture->count(WAITING), 0);
        QCOMPARE(capture->count(PREVIOUS_FINISHED), 0);
        for (int session = 2; session <= 3; ++session) {
            speak(recognizer, {samples(1600, session)});
            QVERIFY(waitForSessionsEnded(session));
            // Each later session waits once for the call before it, so the lines grow by one per
            // session.
            QCOMPARE(capture->count(WAITING), session - 1);
            QCOMPARE(capture->count(PREVIOUS_FINISHED), session - 1);
        }
        QCOMPARE(service.callCount(), 3);
    }

    void languageChangeAppliesFromTheNextSession()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(recognizer.startSpeechRecognition());
        // Set while the first session is open.
        recognizer.setLanguageCode("de-DE");
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        speak(recognizer, {samples(1600, 2)});
        QVERIFY(waitForSessionsEnded(2));
        // The first session keeps the language it started with; the change shows in the second
        // call's options.
        QCOMPARE(languagesOf(service.call(0).requests.value(0)), QStringList{"ru-RU"});
        QCOMPARE(languagesOf(service.call(1).requests.value(0)), QStringList{"de-DE"});
    }

    void callsBeforeAnySessionOnlyWarn()
    {
        const int connectsBefore = cloud.proxy().requests().size();
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        // Without a started session, sound and finish only warn and are dropped.
        QCOMPARE(capture->messages(QtWarningMsg), QStringList({"Trying to write sound to not started Yandex ASR",
                                                           "Trying to stop not started Yandex ASR"}));
        // No connect request and no call: nothing reached the proxy or the service.
        QCOMPARE(cloud.proxy().requests().size(), connectsBefore);
        QCOMPARE(service.callCount(), 0);
    }

    void refusedKey()
    {
        // The call answers nothing and ends with the service's refusal once its scripted responses
        // are out.
        service.enqueue({{}, End::AfterResponses, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unknown api key")});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(1600, 1)});
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(collector.phrases, QList<Phrase>{});
        QCOMPARE(capture->countContaining(QStringLiteral("Text received: 0 B.")), 1);
        // The service's own refusal: the phrase is not sent again.
        QCOMPARE(service.callCount(), 1);
        // Nothing is sent again after a refusal the service itself gave.
        QCOMPARE(capture->count(SENT_AGAIN), 0);
        checkPhraseWorks(recognizer, 1);
    }

    // A call that fails on its way before any answer (the connection was gone, the service not
    // there for a moment) loses nothing: the phrase goes again, whole, and is recognised once.
    void phraseLostOnTheWayIsSentAgain()
    {
        // The first call ends at once with a transport failure; the second answers the phrase.
        service.enqueue({{}, End::AtOnce, grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed")});
        service.enqueue({{partial({"снова"}), refinement({"Снова."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        const QList<std::vector<int16_t>> blocks{samples(6400, 1), samples(1600, 2), samples(1600, 3)};
        speak(recognizer, blocks);
        QVERIFY(waitForSessionsEnded(1));
        QCOMPARE(collector.phrases, answeredPhrase());
        // One resend, and a second call that carries the phrase.
        QCOMPARE(capture->count(SENT_AGAIN), 1);
        QCOMPARE(service.callCount(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(1).ended, WAIT_MS);
        // The second call carries the whole phrase: options, all three chunks and the end of the
        // utterance.
        QCOMPARE(service.call(1).requests.size(), 1 + blocks.size() + 1);
        // The sound is counted as one phrase of 18.75 kB, not twice over the two calls.
        QCOMPARE(capture->countContaining(QStringLiteral("Sound sent: 18.75 kB.")), 1);
        // Only one session started: the resend happens inside it.
        QCOMPARE(capture->countContaining(QStringLiteral("speech recognition started")), 1);
    }

    void writesToAnEndedStreamFailQuietly()
    {
        // The stream fails before the phrase's audio and its end are written.
        service.enqueue({{}, End::AfterResponses, grpc::Status(grpc::StatusCode::INTERNAL, "gone")});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(recognizer.startSpeechRecognition());
        // The failing call ends the session before any audio is put.
        QVERIFY(waitForSessionsEnded(1));
        recognizer.putSound(samples(1600, 1));
        recognizer.finishSpeechRecognition();
        // After the end of a session the recognizer still takes (and drops) audio.
        recognizer.putSound(samples(1600, 2));
        checkPhraseWorks(recognizer, 1);
        // Nothing of the ended session was written: the end of the utterance is the next one's.
        QCOMPARE(capture->messages(QtWarningMsg),
                 QStringList({WAITING, PREVIOUS_FINISHED, "Writing EOU", "Finished writing"}));
        // Only the options request reached the ended call.
        QCOMPARE(service.call(0).requests.size(), 1);
    }

    void secondFinishOfASessionWritesNoSecondEnd()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        speak(recognizer, {samples(1600, 1)});
        // A second finish on the same session writes no second end of utterance.
        recognizer.finishSpeechRecognition();
        QVERIFY(waitForSessionsEnded(1));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        // Options, one chunk and one end of utterance.
        QCOMPARE(service.call(0).requests.size(), 3);
        QCOMPARE(capture->count(QStringLiteral("Writing EOU")), 1);
        QCOMPARE(capture->count(QStringLiteral("EOU already written for this session")), 1);
    }

    void destructionInTheMiddleOfAPhraseCancels()
    {
        // The service sends one partial and then holds the stream open until the test releases it.
        service.enqueue({{partial({"пока"})}, End::WhenReleased});
        auto recognizer = std::make_unique<VYandexRecognizer>(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(*recognizer);
        QVERIFY(recognizer->startSpeechRecognition());
        recognizer->putSound(samples(1600, 1));
        // Waiting for the partial places the destruction in the middle of the phrase.
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases.size(), 1, WAIT_MS);

        QElapsedTimer timer;
        timer.start();
        recognizer.reset();
        // Without the cancel this would last until the call's 310-s deadline.
        QVERIFY(timer.elapsed() < 10000);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        // The call was cancelled, not closed, so no end of utterance went out.
        QVERIFY(!service.call(0).clientClosed);
        QVERIFY(waitForSessionsEnded(1));
        // The text so far ends the session, as when the stream fails.
        QCOMPARE(collector.phrases, QList<Phrase>({{"пока ", false}, {"пока ", true}}));
    }

    // A service that answers a phrase and then holds its stream open: the next phrase waits only
    // the grace, the held call is cancelled and its text so far arrives once, as final.
    void stalledPreviousSessionIsCancelled()
    {
        // The first call answers and then holds its stream open; the second answers normally.
        service.enqueue({{partial({"первая"}), final({"первая фраза"})}, End::WhenReleased});
        service.enqueue({{partial({"вторая"}), refinement({"Вторая."})}});
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        PhraseCollector collector(recognizer);
        speak(recognizer, {samples(1600, 1)});
        QTRY_COMPARE_WITH_TIMEOUT(collector.phrases.size(), 2, WAIT_MS);
        // All three requests of the first phrase are in before the second phrase starts.
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).requests.size() == 3, WAIT_MS);

        QElapsedTimer timer;
        timer.start();
        speak(recognizer, {samples(1600, 2)});
        // The grace, not the held call's 310-s deadline.
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(waitForSessionsEnded(2));
        QCOMPARE(collector.phrases, QList<Phrase>({{"первая ", false}, {"первая фраза ", false}, {"первая фраза ", true},
                                                   {"вторая ", false}, {"Вторая. ", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(service.call(0).ended, WAIT_MS);
        QVERIFY(service.call(0).cancelled);
        QCOMPARE(capture->count(WAITING), 1);
        QCOMPARE(capture->count(PREVIOUS_FINISHED), 1);
        // The grace before cancelling is 2000 ms, well below the 15-s bound checked above.
        QCOMPARE(capture->count(QStringLiteral("Previous grpc call is still open after 2000 ms, cancelling it")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(service.call(1).ended, WAIT_MS);
        // The second call finishes on its own, with its three requests.
        QVERIFY(!service.call(1).cancelled);
        QCOMPARE(service.call(1).requests.size(), 3);
    }

    // A call that has ended is not watched: a refused key, or no connection at all, ends a long
    // phrase's call at once while its sound still comes, and that is no sign of a silent link.
    void endedCallIsNotWatched_data()
    {
        // Each row ends a phrase's call early, one by the service's refusal and one by stopping
        // the proxy.
        QTest::addColumn<bool>("refused"); // else no connection within the bound
        QTest::addColumn<int>("frames");
        QTest::newRow("refused key") << true << 50;
        QTest::newRow("no connection") << false << 250;
    }

    void endedCallIsNotWatched()
    {
        QFETCH(bool, refused);
        QFETCH(int, frames);
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        // A phrase first goes through, so the counts taken next begin from a working recognizer.
        QVERIFY(phraseWorksAgain(recognizer));
        const int tunnelsBefore = cloud.proxy().tunnelCount();
        const int endedBefore = capture->countContaining(FINISHED_LINE);
        if (refused)
            service.enqueue({{}, End::AtOnce, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unknown api key")});
        else
            cloud.proxy().stop();
        PacedCapture speaker(recognizer);
        speaker.speak(frames);
        // Paced speech can take long; the wait allows up to 60 s.
        QVERIFY(QTest::qWaitFor([&] { return speaker.spoken(); }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return capture->countContaining(FINISHED_LINE) > endedBefore; }, WAIT_MS));
        // Only the stopped proxy makes the recognizer give up a connection; a refusal does not.
        QCOMPARE(connectionsGivenUp(), refused ? 0 : 1);
        if (!refused)
            QVERIFY(cloud.proxy().start());
        QVERIFY(phraseWorksAgain(recognizer));
        // No no-answer line and no connection-left line: the ended call was not taken for a silent
        // link.
        QCOMPARE(capture->countContaining(NO_ANSWER), 0);
        QCOMPARE(capture->count(CONNECTION_LEFT), 0);
        // After a refusal the next phrase goes over the tunnel already open, so no new one is
        // made.
        if (refused)
            QCOMPARE(cloud.proxy().tunnelCount(), tunnelsBefore);
    }

    void proxyRefusesOtherHosts()
    {
        const int before = cloud.proxy().requests().size();
        // A subchannel of its own: one shared with earlier tests may still be backing off after
        // their failures and would fail the call without reaching the proxy.
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        const auto stub = stt::Recognizer::NewStub(
            grpc::CreateCustomChannel("example.org:443", grpc::SslCredentials({}), arguments));
        grpc::ClientContext context;
        // The proxy refuses any host other than the speech host, so the call fails as unavailable.
        QCOMPARE(stub->RecognizeStreaming(&context)->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
        // The proxy records the refusal on its own thread, possibly after the client saw the close.
        QTRY_VERIFY_WITH_TIMEOUT(cloud.proxy().requests().size() > before, WAIT_MS);
        // Only the requests made since this test began are checked.
        const QList<ConnectProxy::Request> requests = cloud.proxy().requests().mid(before);
        for (const ConnectProxy::Request &request : requests) {
            QCOMPARE(request.target, QByteArray("example.org:443"));
            QCOMPARE(request.outcome, ConnectProxy::Outcome::Refused);
        }
    }

    // Over every tunnel of the run so far, this test's own phrase included.
    void everyTunnelWentToTheSpeechHost()
    {
        VYandexRecognizer recognizer(API_KEY, "ru-RU", nullptr);
        QVERIFY(phraseWorksAgain(recognizer));
        const QList<ConnectProxy::Request> requests = cloud.proxy().requests();
        QVERIFY(!requests.isEmpty());
        for (const ConnectProxy::Request &request : requests) {
            // Refused requests are skipped, since proxyRefusesOtherHosts leaves its other-host
            // attempts in the run's list.
            if (request.outcome != ConnectProxy::Outcome::Refused)
                QCOMPARE(request.target, QByteArray("stt.api.cloud.yandex.net:443"));
        }
    }
};

// Runs the suite under a core application with no GUI.
QTEST_GUILESS_MAIN(TstYandexRecognizer)
#include "tst_yandex_recognizer.moc"
