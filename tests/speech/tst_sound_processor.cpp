/*
 * Drives VSoundProcessor one 100 ms frame at a time and checks how it splits sound into phrases,
 * what it sends to the recognizer and in what order, and the raw sound logs it writes. Segmenter
 * turns a script of characters into frames and records the results of putSound. TestRecognizer
 * appends its calls to the same event list that the processor's phraseStarted and phraseFinished
 * signals write to. Each test case builds its own Segmenter. All of them except realSpeech and
 * detectorFailure share one detector with threshold 0, so every judged frame counts as speech.
 */
#include "log_capture.h"
#include "set_up_failure.h"
#include "stdout_capture.h"
#include "synthetic_speech.h"
#include "v_abstract_recognizer.h"
#include "v_sound_processor.h"
#include "v_vad.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <thread>

namespace {

using Samples = std::vector<int16_t>;

// Path of the voice-activity model. initTestCase fails early when the file is absent.
const std::string MODEL = PELMORA_VAD_MODEL;
// Samples per frame: 1600 at the recognizer's 16000 Hz is 100 ms.
constexpr int FRAME = 1600;
// Pre-roll in samples: four frames, 400 ms, the same length as the hang-over.
constexpr int PRE_ROLL = 6400;

// Records the segmenter's calls; the processor's signals are added to the same list, so the list
// shows their order. Refuses the first `refusals` sessions (all of them when negative).
class TestRecognizer : public VAbstractRecognizer
{
public:
    // `events` is the list owned by the Segmenter. Holding it by reference lets recognizer calls
    // and processor signals land in one ordered list.
    TestRecognizer(QStringList &events, int refusals)
        : VAbstractRecognizer(QStringLiteral("ru-RU"), nullptr)
        , events(events)
        , refusals(refusals)
    {
    }

    int getRequiredSampleRate() const override { return 16000; }

    // Every request is logged as "start", including refused ones. This is how the timeline rows
    // count how often the processor asks for a session.
    bool startSpeechRecognition() override
    {
        events << QStringLiteral("start");
        if (refusals != 0) {
            // A positive count goes down by one per refusal until it reaches 0. A negative count
            // stays at -1 (max(-2, -1)), so it refuses forever.
            refusals = std::max(refusals - 1, -1);
            return false;
        }
        // A new sample buffer is added only for an accepted session. Refused requests leave no
        // entry in `sessions`.
        sessions.emplace_back();
        return VAbstractRecognizer::startSpeechRecognition();
    }

    void putSound(const Samples &samples) override
    {
        VAbstractRecognizer::putSound(samples);
        events << QStringLiteral("put:%1").arg(samples.size());
        // Appends to the buffer of the last accepted session. That is the sound the raw-log tests
        // compare files against.
        sessions.back().insert(sessions.back().end(), samples.begin(), samples.end());
    }

    void finishSpeechRecognition() override { events << QStringLiteral("finish"); }

    // The sound of every opened session, pre-roll first.
    std::vector<Samples> sessions;

private:
    QStringList &events;
    int refusals;
};

// The log line expected when a phrase opens its raw log at `fileName`. LogCapture compares whole
// lines, so every character must match.
QString savingLine(const QString &fileName)
{
    return QStringLiteral("\"[VSoundProcessor]\" Saving soun to  \"%1\"").arg(fileName);
}

const QString CLOSED_LINE = QStringLiteral("\"[VSoundProcessor]\" Sound log closed");

// The 16000 passed here is the rate the detector runs at. It matches TestRecognizer's required
// rate.
std::shared_ptr<VVAD> makeDetector(const std::string &model, float threshold)
{
    const StdoutCapture quiet; // the detector's name lines stay out of the test log
    return std::make_shared<VVAD>(16000, model, threshold);
}

// A segmenter fed from a script, one character a frame:
//   'S' the next frame of the synthetic sentence, judged by the detector;
//   'u' the next frame of the sentence, passed with useVad false, so it is never speech;
//   '.' a frame of silence (zeros), passed with useVad false;
//   'z' a frame of silence judged by the detector.
// With the detector's threshold at 0 every judged frame is speech (the score is a probability, never
// below 0), so scripts give the same verdicts on every run while the real model runs every 'S'.
class Segmenter
{
public:
    // Members are built in declaration order. So `events` exists before the recognizer binds to
    // it, and the recognizer exists before the processor takes its address. The 400 and 45 are the
    // hang-over in ms and the longest phrase in s, as the durationToSamples rows show.
    Segmenter(const std::vector<Samples> &speech, std::shared_ptr<VVAD> vad,
              const QString &soundDirectory = QString(), int refusals = 0)
        : speech(speech)
        , recognizer(events, refusals)
        , processor(&recognizer, std::move(vad), soundDirectory, 400, 45, nullptr)
    {
        // Direct connections within one thread, so each signal enters the list at the exact point
        // it is emitted.
        QObject::connect(&processor, &VSoundProcessor::phraseStarted, [this] { events << "phraseStarted"; });
        QObject::connect(&processor, &VSoundProcessor::phraseFinished, [this] { events << "phraseFinished"; });
    }

    // "T" or "F" per frame: putSound's results.
    QString play(const QString &script)
    {
        // One character per frame, in script order: 'T' where putSound returned true.
        QString results;
        for (const QChar frame : script)
            results += feed(frame) ? 'T' : 'F';
        return results;
    }

    // The frames played from index `from` up to, not including, `to`, joined.
    Samples played(size_t from, size_t to) const
    {
        // Concatenates the frames in the order played. A session's expected content is a
        // consecutive slice, pre-roll included.
        Samples joined;
        for (size_t i = from; i < to; ++i)
            joined.insert(joined.end(), frames[i].begin(), frames[i].end());
        return joined;
    }

    // Borrowed from the test object, which outlives every Segmenter.
    const std::vector<Samples> &speech;
    QStringList events;
    TestRecognizer recognizer;
    VSoundProcessor processor;
    // Every frame ever fed, kept so played() can rebuild what a session should contain.
    std::vector<Samples> frames;

private:
    // Returns putSound's answer for one script character.
    bool feed(QChar kind)
    {
        const bool isSpeech = kind == 'S' || kind == 'u';
        // The modulo wraps around the sentence, so scripts longer than it, such as the 451-frame
        // phrase, keep getting speech frames.
        frames.push_back(isSpeech ? speech[speechFrames++ % speech.size()] : Samples(FRAME, 0));
        // Only 'S' and 'z' ask the detector. 'u' and '.' pass useVad false.
        return processor.putSound(frames.back(), kind == 'S' || kind == 'z');
    }

    // Counts the sentence frames used so far. It is shared by 'S' and 'u', so both continue the
    // sentence from where the last one stopped.
    size_t speechFrames = 0;
};

// Events of a phrase: its session opens and gets the pre-roll, ...
QStringList opened(int preRoll)
{
    // Pre-roll of 0 is a valid case: the phrase opens on the very first frame.
    return {"start", "phraseStarted", QStringLiteral("put:%1").arg(preRoll)};
}

// ... then `count` frames, ...
QStringList sent(int count)
{
    QStringList events;
    for (int i = 0; i < count; ++i)
        events << QStringLiteral("put:%1").arg(FRAME);
    return events;
}

// ... and closes.
QStringList closed()
{
    return {"finish", "phraseFinished"};
}

// The samples' bytes as they sit in memory, two per sample. This is what the tests expect a raw
// log file to hold.
QByteArray bytesOf(const Samples &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), int(samples.size() * sizeof(int16_t)));
}

// An unreadable file gives an empty array, so a comparison fails instead of the test aborting.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesIn(const QString &directory)
{
    // Sorted by name. QDir::System widens the listing beyond regular files.
    return QDir(directory).entryList(QDir::Files | QDir::System, QDir::Name);
}

// The model file with its first input renamed: every run of the detector then fails.
QString writeRenamedInputModel(const QTemporaryDir &dir)
{
    QFile original(QString::fromStdString(MODEL));
    if (!original.open(QIODevice::ReadOnly))
        return {};
    // Both patterns are six bytes long, so the model keeps its size. Only a name inside it
    // changes.
    const QByteArray model = original.readAll().replace(QByteArray("\x05input", 6), QByteArray("\x05sound", 6));
    const QString path = dir.filePath(QStringLiteral("renamed.onnx"));
    QFile file(path);
    // An empty path signals any read or write failure. detectorFailure checks for it.
    if (!file.open(QIODevice::WriteOnly) || file.write(model) != model.size())
        return {};
    return path;
}

} // namespace

class TstSoundProcessor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void durationToSamples_data();
    void durationToSamples();
    void timeline_data();
    void timeline();
    void soundSent();
    void realSpeech();
    void detectorFailure();

    void rawLogName_data();
    void rawLogName();
    void twoPhrasesInOneSecond();
    void saveSwitchedMidPhrase_data();
    void saveSwitchedMidPhrase();
    void unopenableDirectory();
    void writeFailureMidPhrase();

    void relayReachesMainThread();

private:
    std::vector<Samples> speech;
    // The shared threshold-0 detector, built once in initTestCase.
    std::shared_ptr<VVAD> alwaysSpeech;
};

void TstSoundProcessor::initTestCase()
{
    QVERIFY2(QFile::exists(QString::fromStdString(MODEL)), "voice-activity model missing: run scripts/setup");
    const Samples sound =
        synthesizeSpeech(QStringLiteral("Привет, как дела? Сегодня хорошая погода, и мы идём гулять в парк."));
    // Cuts the synthesized sound into whole frames. A tail shorter than FRAME is dropped.
    for (size_t start = 0; start + FRAME <= sound.size(); start += FRAME)
        speech.emplace_back(sound.begin() + std::ptrdiff_t(start), sound.begin() + std::ptrdiff_t(start + FRAME));
    // Needs more than 20 frames, over 2 s of sentence. Fewer means synthesis did not produce real
    // speech.
    QVERIFY2(speech.size() > 20, "espeak-ng or sox failed");
    alwaysSpeech = makeDetector(MODEL, 0.0f);
}

void TstSoundProcessor::durationToSamples_data()
{
    QTest::addColumn<qint64>("milliseconds");
    QTest::addColumn<quint32>("samples");
    // Milliseconds times 16 at 16 kHz: 400 → 6400, which is also PRE_ROLL.
    QTest::newRow("hang-over") << qint64(400) << quint32(6400);
    // 45000 ms → 720000 samples, exactly 450 frames.
    QTest::newRow("longest phrase") << qint64(45000) << quint32(720000);
    QTest::newRow("one millisecond") << qint64(1) << quint32(16);
    QTest::newRow("zero") << qint64(0) << quint32(0);
}

void TstSoundProcessor::durationToSamples()
{
    QFETCH(qint64, milliseconds);
    QFETCH(quint32, samples);
    // The detector and recognizer play no part here. A Segmenter is just the simplest way to get a
    // processor.
    Segmenter segmenter(speech, alwaysSpeech);
    QCOMPARE(segmenter.processor.durationToSamples(milliseconds), samples);
}

void TstSoundProcessor::timeline_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<QString>("results");
    QTest::addColumn<QStringList>("events");

    // Four silent frames fill the pre-roll. Then 451 speech frames follow: one more than the 450
    // frames that make 720000 samples.
    const QString longPhrase = QString("....") + QString(451, 'S');
    // Every frame of the long phrase is accepted. The cut only shows on the frame after these.
    const QString longResults = QString("FFFF") + QString(451, 'T');

    // phrases with the detector
    QTest::newRow("silence first") << "." << 0 << "F" << QStringList{};
    // Nothing precedes the first frame, so the pre-roll put carries 0 samples.
    QTest::newRow("speech first, empty pre-roll") << "S" << 0 << "T" << opened(0) + sent(1);
    // The speech frame plus three silent frames lie within the 400 ms hang-over, so 4 frames are
    // sent. The fifth frame closes the phrase and is not sent.
    QTest::newRow("one speech frame, then silence") << "S....." << 0 << "TTTTFF" << opened(0) + sent(4) + closed();
    // Only two frames precede the speech, so the pre-roll is 3200 samples.
    QTest::newRow("pre-roll of two frames") << "..S" << 0 << "FFT" << opened(2 * FRAME) + sent(1);
    // Six silent frames precede, but the pre-roll keeps only the last four: 6400 samples.
    QTest::newRow("pre-roll stays at four frames") << "......S" << 0 << "FFFFFFT" << opened(PRE_ROLL) + sent(1);
    // The second speech frame restarts the hang-over. Seven frames are sent before the eighth
    // closes the phrase.
    QTest::newRow("speech within the hang-over extends") << "S..S...." << 0 << "TTTTTTTF"
                                                         << opened(0) + sent(7) + closed();
    // The fifth frame closes the first phrase. The second 'S' opens a new session, and four frames
    // precede it, so its pre-roll is full.
    QTest::newRow("speech after the hang-over opens anew")
        << "S....S" << 0 << "TTTTFT" << opened(0) + sent(4) + closed() + opened(PRE_ROLL) + sent(1);

    // the longest phrase: 451 frames after the pre-roll, cut at the next speech frame
    QTest::newRow("cut, then speech opens at once")
        << longPhrase + "SS" << 0 << longResults + "FT"
        << opened(PRE_ROLL) + sent(451) + closed() + opened(PRE_ROLL) + sent(1);
    // The cut frame returns F and is not sent. The next frame, still within the hang-over, opens a
    // new session at once with a full pre-roll.
    QTest::newRow("cut, then silence within the hang-over opens at once")
        << longPhrase + "S..." << 0 << longResults + "FTTF"
        << opened(PRE_ROLL) + sent(451) + closed() + opened(PRE_ROLL) + sent(2) + closed();

    // useVad false: no frame is speech
    QTest::newRow("without the detector a phrase ends after the hang-over")
        << "Suuuuuuu" << 0 << "TTTTFFFF" << opened(0) + sent(4) + closed();
    // Without a detector verdict no frame is speech, so no session is ever requested.
    QTest::newRow("without the detector no phrase starts") << "uuuuuu" << 0 << "FFFFFF" << QStringList{};

    // a recognizer that refuses sessions
    QTest::newRow("refused sessions are asked for every frame")
        << "S....." << -1 << "TTTTFF" << QStringList{"start", "start", "start", "start"};
    // The refused first frame still counts as speech. At frame 1 the session opens, with frame 0
    // as a one-frame pre-roll.
    QTest::newRow("refused once, opened at the next frame")
        << "S....." << 1 << "TTTTFF" << QStringList{"start"} + opened(FRAME) + sent(3) + closed();
}

void TstSoundProcessor::timeline()
{
    QFETCH(QString, script);
    QFETCH(int, refusals);
    QFETCH(QString, results);
    QFETCH(QStringList, events);
    // A fresh Segmenter per row, so the refusal count and the pre-roll start from zero.
    Segmenter segmenter(speech, alwaysSpeech, QString(), refusals);
    QCOMPARE(segmenter.play(script), results);
    QCOMPARE(segmenter.events, events);
}

void TstSoundProcessor::soundSent()
{
    Segmenter segmenter(speech, alwaysSpeech);
    // Frame 5 opens the phrase, frame 8 extends it, frame 12 ends it.
    QCOMPARE(segmenter.play("uuuuuS..S...."), QString("FFFFFTTTTTTTF"));
    // Frame 8 falls within frame 5's hang-over, so there is only one session.
    QCOMPARE(segmenter.recognizer.sessions.size(), size_t(1));
    // Frames 1 to 4 are the pre-roll, then frames 5 to 11 follow. Frame 12, which closes the
    // phrase, is not in the session.
    QCOMPARE(segmenter.recognizer.sessions[0], segmenter.played(1, 12));
}

void TstSoundProcessor::realSpeech()
{
    const QTemporaryDir dir;
    const QString directory = dir.path() + "/";
    // Threshold 0.5 with the real model: the verdicts depend on the sound, so only bounds are
    // checked below.
    Segmenter segmenter(speech, makeDetector(MODEL, 0.5f), directory);
    // Logging is switched on before any phrase opens. Each phrase decides whether to log when it
    // opens.
    segmenter.processor.saveSound = true;
    const LogCapture messages;
    // 1 s of silence, the sentence, 3 s of silence, every frame judged by the model.
    const int sentence = int(speech.size());
    const QString results = segmenter.play(QString(10, 'z') + QString(sentence, 'S') + QString(30, 'z'));

    // The first and last 10 frames are silence outside any hang-over, so they must be refused.
    QVERIFY2(results.startsWith(QString(10, 'F')) && results.endsWith(QString(10, 'F')), qPrintable(results));
    // More than half of the sentence frames must be accepted.
    QVERIFY2(results.mid(10, sentence).count('T') * 2 > sentence, qPrintable(results));
    const int phrases = segmenter.events.count("phraseStarted");
    QVERIFY(phrases >= 1);
    // No refusals here, so each start opens exactly one phrase.
    QCOMPARE(segmenter.events.count("start"), phrases);
    QCOMPARE(segmenter.events.count("phraseFinished"), phrases);
    QCOMPARE(messages.count(CLOSED_LINE), phrases);

    // One raw sound log per phrase, each holding what its session was sent.
    QList<QByteArray> logged;
    for (const QString &file : filesIn(directory))
        logged << contentOf(directory + file);
    QList<QByteArray> sessions;
    for (const Samples &session : segmenter.recognizer.sessions)
        sessions << bytesOf(session);
    // Sorting both lists makes the comparison independent of file-name order.
    std::sort(logged.begin(), logged.end());
    std::sort(sessions.begin(), sessions.end());
    QCOMPARE(logged, sessions);
}

void TstSoundProcessor::detectorFailure()
{
    const QTemporaryDir dir;
    // An empty path means the model could not be copied. The rest of the test would be
    // meaningless.
    const QString model = writeRenamedInputModel(dir);
    QVERIFY(!model.isEmpty());
    Segmenter segmenter(speech, makeDetector(model.toStdString(), 0.0f));
    // The exception propagates out of putSound through play.
    QVERIFY_EXCEPTION_THROWN(segmenter.play("S"), Ort::Exception);
    // useVad false never asks the detector.
    QCOMPARE(segmenter.play("uuuu"), QString("FFFF"));
    // The failed frame opened nothing. No start request reached the recognizer.
    QCOMPARE(segmenter.events, QStringList{});
}

void TstSoundProcessor::rawLogName_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("prefix");
    // With a trailing slash the file goes inside snd with a purely numeric name.
    QTest::newRow("directory ending in a slash") << "snd/" << "snd" << "";
    // Without the slash, "snd" becomes a prefix of the file name in the parent folder.
    QTest::newRow("directory without a slash") << "snd" << "." << "snd";
}

void TstSoundProcessor::rawLogName()
{
    QFETCH(QString, directory);
    QFETCH(QString, folder);
    QFETCH(QString, prefix);
    const QTemporaryDir dir;
    // The folder must exist beforehand. The unopenableDirectory case shows the processor does not
    // create it.
    QVERIFY(QDir(dir.path()).mkpath(folder));
    const QString folderPath = QDir(dir.path()).filePath(folder);
    Segmenter segmenter(speech, alwaysSpeech, dir.path() + "/" + directory);
    segmenter.processor.saveSound = true;
    const LogCapture messages;

    // Fills the pre-roll first. Its four frames also give the file its PRE_ROLL bytes.
    segmenter.play("....");
    // Brackets the opening frame. The file name is the epoch second at which the phrase opened.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    segmenter.play("S");
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(segmenter.play("S....."), QString("TTTTFF"));

    const QStringList files = filesIn(folderPath);
    QCOMPARE(files.size(), 1);
    const QString name = files.first();
    QVERIFY2(name.startsWith(prefix) && name.endsWith(".raw"), qPrintable(name));
    bool isNumber = false;
    // Strips the prefix and the four characters of ".raw" to leave the number.
    const qint64 second = name.mid(prefix.size(), name.size() - prefix.size() - 4).toLongLong(&isNumber);
    QVERIFY2(isNumber && second >= before && second <= after, qPrintable(name));

    // Pre-roll and the five frames sent; the frame that ended the phrase is not there.
    const QString path = dir.path() + "/" + directory + QString::number(second) + ".raw";
    const QByteArray content = contentOf(path);
    // Two bytes per sample: the pre-roll plus the first 'S' and the four frames accepted by the
    // next play.
    QCOMPARE(content.size(), 2 * (PRE_ROLL + FRAME * 5));
    QCOMPARE(content, bytesOf(segmenter.recognizer.sessions[0]));
    // Exactly one opening line for this path, and exactly one closing line below.
    QCOMPARE(messages.count(savingLine(path)), 1);
    QCOMPARE(messages.count(CLOSED_LINE), 1);
}

void TstSoundProcessor::twoPhrasesInOneSecond()
{
    // Two phrases take a few milliseconds: retry the rare run that crosses a second.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QTemporaryDir dir;
        const QString directory = dir.path() + "/";
        Segmenter segmenter(speech, alwaysSpeech, directory);
        segmenter.processor.saveSound = true;
        segmenter.play("....");
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        segmenter.play("S....S");
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        segmenter.play("....");
        // The two phrases opened in different seconds, so their names would not collide. Try
        // again.
        if (before != after)
            continue;
        const QString first = QString::number(before) + ".raw";
        // A second phrase opening in the same second gets "_1" before the extension.
        const QString second = QString::number(before) + "_1.raw";
        QCOMPARE(filesIn(directory), (QStringList{first, second}));
        QCOMPARE(segmenter.recognizer.sessions.size(), size_t(2));
        QCOMPARE(contentOf(directory + first), bytesOf(segmenter.recognizer.sessions[0]));
        QCOMPARE(contentOf(directory + second), bytesOf(segmenter.recognizer.sessions[1]));
        // The first phrase holds the pre-roll plus 'S' and three silent frames, 4 frames in all.
        QCOMPARE(contentOf(directory + first).size(), 2 * (PRE_ROLL + FRAME * 4));
        return;
    }
    QFAIL("no two phrases opened within one second");
}

void TstSoundProcessor::saveSwitchedMidPhrase_data()
{
    QTest::addColumn<bool>("saveAtStart");
    QTest::addColumn<int>("loggedSession");
    QTest::newRow("off mid-phrase keeps that phrase's file complete") << true << 0;
    QTest::newRow("on mid-phrase logs from the next phrase") << false << 1;
}

void TstSoundProcessor::saveSwitchedMidPhrase()
{
    QFETCH(bool, saveAtStart);
    QFETCH(int, loggedSession);
    const QTemporaryDir dir;
    const QString directory = dir.path() + "/";
    Segmenter segmenter(speech, alwaysSpeech, directory);
    // The value at the moment the first phrase opens decides whether that phrase is logged.
    segmenter.processor.saveSound = saveAtStart;
    QCOMPARE(segmenter.play("....SS"), QString("FFFFTT"));
    // Flipped while the first phrase is open. It must only affect the second phrase.
    segmenter.processor.saveSound = !saveAtStart;
    // Three accepted frames end the first phrase's hang-over. The fourth closes it, then 'S' opens
    // the second.
    QCOMPARE(segmenter.play("....S...."), QString("TTTFTTTTF"));

    QCOMPARE(segmenter.recognizer.sessions.size(), size_t(2));
    const QStringList files = filesIn(directory);
    QCOMPARE(files.size(), 1);
    // Only the phrase that opened while saveSound was true has a file, and it holds that phrase's
    // full session.
    QCOMPARE(contentOf(directory + files.first()), bytesOf(segmenter.recognizer.sessions[size_t(loggedSession)]));
}

void TstSoundProcessor::unopenableDirectory()
{
    const QTemporaryDir dir;
    // This directory is never created. Opening a file inside it fails.
    const QString directory = dir.path() + "/missing/";
    Segmenter segmenter(speech, alwaysSpeech, directory);
    segmenter.processor.saveSound = true;
    const LogCapture messages;
    QCOMPARE(segmenter.play("S....S...."), QString("TTTTFTTTTF"));
    QCOMPARE(segmenter.events, opened(0) + sent(4) + closed() + opened(PRE_ROLL) + sent(4) + closed());
    // A failed open must not create the directory as a side effect.
    QVERIFY(!QFileInfo::exists(directory));
    // Each phrase tries again; nothing was open, so nothing is closed.
    int savingLines = 0;
    for (const QString &message : messages.messages())
        savingLines += message.startsWith(savingLine(directory).chopped(1)) ? 1 : 0;
    QCOMPARE(savingLines, 2);
    QCOMPARE(messages.count(CLOSED_LINE), 0);
}

void TstSoundProcessor::writeFailureMidPhrase()
{
    if (!QFileInfo::exists("/dev/full"))
        SET_UP_FAILED("no /dev/full to fail writes");
    const QTemporaryDir dir;
    const QString directory = dir.path() + "/";
    // The first phrase opens its log at some second from now on: every name it may get leads to a
    // device that refuses every write.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList links;
    // One link per second for two minutes covers whatever second the phrase happens to open at.
    for (qint64 second = now; second < now + 120; ++second) {
        links << directory + QString::number(second) + ".raw";
        QVERIFY(QFile::link("/dev/full", links.last()));
    }
    Segmenter segmenter(speech, alwaysSpeech, directory);
    segmenter.processor.saveSound = true;
    const LogCapture messages;
    QCOMPARE(segmenter.play("....S"), QString("FFFFT"));
    // Exactly one of the links was opened as the log.
    QVERIFY(std::any_of(links.begin(), links.end(),
                        [&](const QString &link) { return messages.count(savingLine(link)) == 1; }));
    // With the links gone, the second phrase's name leads to a real file.
    for (const QString &link : links)
        QVERIFY(QFile::remove(link));

    // Three frames within the hang-over, then the fourth closes the failed phrase.
    QCOMPARE(segmenter.play("...."), QString("TTTF"));
    // A new phrase opens. It is logged to an ordinary file and closed at its fifth frame.
    QCOMPARE(segmenter.play("S...."), QString("TTTTF"));
    // The failed log was closed at its phrase's end, so the next phrase gets a file of its own.
    const QStringList files = filesIn(directory);
    QCOMPARE(files.size(), 1);
    QCOMPARE(contentOf(directory + files.first()), bytesOf(segmenter.recognizer.sessions[1]));
    // The two phrases produce one closing line between them, and below, exactly one failure line.
    QCOMPARE(messages.count(CLOSED_LINE), 1);
    const QStringList all = messages.messages();
    QCOMPARE(std::count_if(all.begin(), all.end(),
                           [](const QString &message) {
                               return message.startsWith("\"[VSoundProcessor]\" Writing the sound log failed");
                           }),
             1);
}

void TstSoundProcessor::relayReachesMainThread()
{
    Segmenter segmenter(speech, alwaysSpeech);
    // Records the processor's re-emission of the recognizer's signal, not the recognizer's own
    // emission.
    QSignalSpy spy(&segmenter.processor, &VSoundProcessor::phraseRecognized);
    QList<QThread *> threads;
    QObject::connect(&segmenter.processor, &VSoundProcessor::phraseRecognized,
                     [&threads] { threads << QThread::currentThread(); });

    // Emits from a thread without a Qt event loop, as a recognizer reading results in the
    // background would.
    std::thread reader([&segmenter] {
        Q_EMIT segmenter.recognizer.phraseRecognized(QStringLiteral("при "), false);
        Q_EMIT segmenter.recognizer.phraseRecognized(QStringLiteral("привет "), true);
    });
    // After join, both emissions have happened. Any direct delivery would already be counted.
    reader.join();
    // Queued to the main thread: nothing arrives before its event loop runs.
    QCOMPARE(spy.count(), 0);
    // QTRY runs the main event loop, which delivers the queued calls.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
    QCOMPARE(spy.at(0), (QVariantList{QStringLiteral("при "), false}));
    QCOMPARE(spy.at(1), (QVariantList{QStringLiteral("привет "), true}));
    // Both deliveries ran on the test's own thread.
    QCOMPARE(threads, (QList<QThread *>{QThread::currentThread(), QThread::currentThread()}));
}

// No GUI is needed, so QCoreApplication is enough to provide the event loop.
QTEST_GUILESS_MAIN(TstSoundProcessor)
#include "tst_sound_processor.moc"
