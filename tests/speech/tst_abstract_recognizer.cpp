/*
 * Tests the shared logic of VAbstractRecognizer through a minimal subclass and a log capture: the
 * started and finished log lines, the sound and text counters, the timestamp format, the language
 * code and the meta-object shape. The tests feed samples through putSound or emit phraseRecognized
 * themselves, then call finishSpeechRecognition and match the last captured line against a pattern
 * built from TIME and the expected counts. init clears the capture before each test, so every
 * message count starts at zero.
 */
#include "v_abstract_recognizer.h"

#include "log_capture.h"

#include <QMetaMethod>
#include <QThread>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

const QString TAG = QStringLiteral("[TestRecognizer]");
// Matches any timestamp in the dd.MM.yyyy - hh:mm:ss.zzz layout by digit count alone, so the
// finished and started lines can be checked without knowing the exact moment.
const QString TIME = QStringLiteral(R"(\d\d\.\d\d\.\d{4} - \d\d:\d\d:\d\d\.\d{3})");

} // namespace

// The base alone: a recognizer whose texts the test emits itself.
class CountingRecognizer : public VAbstractRecognizer
{
public:
    CountingRecognizer() : VAbstractRecognizer(QStringLiteral("ru-RU"), nullptr) {}
    int getRequiredSampleRate() const override { return 16000; }
    // Finishing only writes the closing line, so that line reports the counters exactly as the
    // base class holds them at this moment.
    void finishSpeechRecognition() override { logRecognitionFinished(TAG); }
};

// Writes the closing line when a text reaches it through a queued connection: the count must
// already hold that text.
class QueuedReceiver : public QObject
{
    Q_OBJECT

public:
    // The queued connection delays receive until the receiver's event loop runs, which is after
    // the emitting thread has already left the emit call.
    explicit QueuedReceiver(CountingRecognizer &recognizer) : recognizer(recognizer)
    {
        connect(&recognizer, &VAbstractRecognizer::phraseRecognized, this, &QueuedReceiver::receive,
                Qt::QueuedConnection);
    }
    int received = 0;

public Q_SLOTS:
    void receive()
    {
        ++received;
        recognizer.logRecognitionFinished(TAG);
    }

private:
    CountingRecognizer &recognizer;
};

class TstAbstractRecognizer : public QObject
{
    Q_OBJECT

private:
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;

    // value() returns an empty string when no message exists, since the index is then -1, so a
    // missing line fails the later match instead of crashing.
    QString lastLine() const { return capture->messages().value(capture->messages().size() - 1); }

    // The first arg call fills %1 with TIME and %2 with the kilobytes, and the second fills %3
    // with the bytes; the kilobytes are escaped because their '.' would otherwise match any
    // character.
    static QString finishedLine(const QString &kilobytes, uint bytes)
    {
        return QStringLiteral(R"(^"\[TestRecognizer\]: %1 - speech recognition finished\. )"
                              R"(Sound sent: %2 kB\. Text received: %3 B\."$)")
            .arg(TIME, QRegularExpression::escape(kilobytes))
            .arg(bytes);
    }

private Q_SLOTS:
    void initTestCase() { capture = std::make_unique<LogCapture>(); }
    void cleanupTestCase() { capture.reset(); }

    void init() { capture->clear(); }

    void signalIsTheOnlyMethodOfItsOwn()
    {
        const QMetaObject &meta = VAbstractRecognizer::staticMetaObject;
        // Subtracting the offset leaves out the methods inherited from QObject, so this count of
        // one admits no own slots or invokables besides the signal.
        QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
        const QMetaMethod signal = meta.method(meta.methodOffset());
        QCOMPARE(signal.methodType(), QMetaMethod::Signal);
        QCOMPARE(signal.methodSignature(), QByteArray("phraseRecognized(QString,bool)"));
        QCOMPARE(signal.parameterNames(), QList<QByteArray>({"text", "isFinal"}));
        QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
    }

    void soundSent_data()
    {
        QTest::addColumn<QList<int>>("blocks"); // samples per putSound
        QTest::addColumn<QString>("kilobytes");
        // 6400 + 10 × 1600 = 22400 samples at 2 bytes each is 44800 bytes, and 44800 / 1024 =
        // 43.75, so kB here means 1024 bytes.
        QTest::newRow("pre-roll and ten frames") << QList<int>{6400, 1600, 1600, 1600, 1600, 1600,
                                                                1600, 1600, 1600, 1600, 1600} << "43.75";
        QTest::newRow("pre-roll only") << QList<int>{6400} << "12.5";
        QTest::newRow("one frame") << QList<int>{1600} << "3.125";
        QTest::newRow("nothing") << QList<int>{} << "0";
        // 726400 samples × 2 = 1452800 bytes, and 1452800 / 1024 = 1418.75.
        QTest::newRow("45 s and the pre-roll") << QList<int>{726400} << "1418.75";
    }

    void soundSent()
    {
        QFETCH(QList<int>, blocks);
        QFETCH(QString, kilobytes);
        CountingRecognizer recognizer;
        QVERIFY(recognizer.startSpeechRecognition());
        for (const int samples : blocks)
            recognizer.putSound(std::vector<int16_t>(size_t(samples), 1));
        recognizer.finishSpeechRecognition();
        // putSound writes no log line for each block, so only the closing line is expected.
        QCOMPARE(capture->messages(QtDebugMsg).size(), 1);
        QVERIFY2(QRegularExpression(finishedLine(kilobytes, 0)).match(lastLine()).hasMatch(), qPrintable(lastLine()));
    }

    void textReceived_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<uint>("bytes");
        // Every emission counts, final or not, as UTF-8: 2 + 3 + 3 = 8 bytes.
        QTest::newRow("one letter, two letters, the two as final") << QStringList{"a ", "ab ", "ab "} << 8u;
        // Each Cyrillic letter takes two UTF-8 bytes and the space one: 2 + 2 + 1 = 5.
        QTest::newRow("Cyrillic, two bytes a letter") << QStringList{"пр "} << 5u;
        QTest::newRow("a blank") << QStringList{" "} << 1u;
        QTest::newRow("nothing recognised") << QStringList{} << 0u;
    }

    void textReceived()
    {
        QFETCH(QStringList, texts);
        QFETCH(uint, bytes);
        CountingRecognizer recognizer;
        QVERIFY(recognizer.startSpeechRecognition());
        for (int i = 0; i < texts.size(); ++i)
            Q_EMIT recognizer.phraseRecognized(texts[i], i == texts.size() - 1);
        recognizer.finishSpeechRecognition();
        QVERIFY2(QRegularExpression(finishedLine("0", bytes)).match(lastLine()).hasMatch(), qPrintable(lastLine()));
    }

    void textIsCountedOnTheEmittingThreadFirst()
    {
        CountingRecognizer recognizer;
        QueuedReceiver receiver(recognizer);
        QVERIFY(recognizer.startSpeechRecognition());
        // The emission happens on a thread without an event loop; join ensures it has finished
        // before QTRY_COMPARE spins the main loop that runs the queued slot.
        std::thread reader([&recognizer] { Q_EMIT recognizer.phraseRecognized(QStringLiteral("да "), true); });
        reader.join();
        QTRY_COMPARE(receiver.received, 1);
        QVERIFY2(QRegularExpression(finishedLine("0", 5)).match(lastLine()).hasMatch(), qPrintable(lastLine()));
    }

    void startResetsTheCounters()
    {
        CountingRecognizer recognizer;
        QVERIFY(recognizer.startSpeechRecognition());
        recognizer.putSound(std::vector<int16_t>(1600, 1));
        Q_EMIT recognizer.phraseRecognized(QStringLiteral("да "), true);
        recognizer.finishSpeechRecognition();
        QVERIFY(QRegularExpression(finishedLine("3.125", 5)).match(lastLine()).hasMatch());
        // A second start must zero both counters, so the closing line afterwards reads 0 kB and 0
        // B.
        QVERIFY(recognizer.startSpeechRecognition());
        recognizer.finishSpeechRecognition();
        QVERIFY2(QRegularExpression(finishedLine("0", 0)).match(lastLine()).hasMatch(), qPrintable(lastLine()));
    }

    void startedLine()
    {
        VAbstractRecognizer::logRecognitionStarted(TAG);
        const QRegularExpression started(QStringLiteral(R"(^"\[TestRecognizer\]: %1 - speech recognition started"$)").arg(TIME));
        QCOMPARE(capture->messages(QtDebugMsg).size(), 1);
        QVERIFY2(started.match(lastLine()).hasMatch(), qPrintable(lastLine()));
    }

    void timeString()
    {
        const QString pattern = QStringLiteral("dd.MM.yyyy - hh:mm:ss.zzz");
        const QDateTime before = QDateTime::currentDateTime();
        const QString time = VAbstractRecognizer::getTimeString();
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY2(QRegularExpression(QStringLiteral("^%1$").arg(TIME)).match(time).hasMatch(), qPrintable(time));
        const QDateTime parsed = QDateTime::fromString(time, pattern);
        QVERIFY(parsed.isValid());
        // The parsed time keeps only milliseconds, so the lower bound is widened by one
        // millisecond.
        QVERIFY(parsed >= before.addMSecs(-1) && parsed <= after);
    }

    // Every field at its full width, the hour on the 24-hour clock.
    void timeStringOfAMoment_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 14), QTime(13, 47, 34, 500))
                                   << "14.12.2026 - 13:47:34.500";
        // Each field is zero-padded to its full width, and the milliseconds become three digits
        // (006).
        QTest::newRow("single digits") << QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5, 6)) << "02.01.2027 - 03:04:05.006";
        QTest::newRow("midnight") << QDateTime(QDate(2026, 3, 9), QTime(0, 0, 0, 0)) << "09.03.2026 - 00:00:00.000";
        QTest::newRow("last millisecond of the year") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999))
                                                      << "31.12.2026 - 23:59:59.999";
        QTest::newRow("noon") << QDateTime(QDate(2026, 6, 15), QTime(12, 0, 0, 40)) << "15.06.2026 - 12:00:00.040";
    }

    void timeStringOfAMoment()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(VAbstractRecognizer::getTimeString(time), text);
    }

    void languageCode()
    {
        CountingRecognizer recognizer;
        QCOMPARE(recognizer.languageCode(), QStringLiteral("ru-RU"));
        QVERIFY(recognizer.startSpeechRecognition());
        recognizer.setLanguageCode(QStringLiteral("en-US"));
        QCOMPARE(recognizer.languageCode(), QStringLiteral("en-US"));
        recognizer.setLanguageCode(QString());
        QCOMPARE(recognizer.languageCode(), QString());
        // Changing the code, even to an empty string, is accepted and writes no log message.
        QCOMPARE(capture->messages().size(), 0);
    }
};

// Runs the test object without a GUI application; the moc include is needed because the Q_OBJECT
// classes are defined in this .cpp file.
QTEST_GUILESS_MAIN(TstAbstractRecognizer)
#include "tst_abstract_recognizer.moc"
