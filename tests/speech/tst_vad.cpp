/*
 * Tests the voice-activity detector VVAD against its model run directly. Frames of synthesized
 * speech and of silence, 1600 samples each at 16 kHz, are scored by both, and every verdict must
 * equal the bare score compared with the threshold. initTestCase builds the shared speech frames
 * once, so every test that indexes speech needs it to have run first. Further tests pin the frame
 * size per sample rate, the logged input and output names, the session options, the thread count,
 * the exact threshold boundary, the carried state, and the errors for a missing or altered model
 * file. Detectors are built inside a StdoutCapture, which either reads or hides the lines they
 * print.
 */
#include "process_threads.h"
#include "stdout_capture.h"
#include "synthetic_speech.h"
#include "v_vad.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Path of the model, supplied at build time by the PELMORA_VAD_MODEL macro.
const std::string MODEL = PELMORA_VAD_MODEL;
constexpr int RATE = 16000;
// 1600 samples is a tenth of a second at RATE, the size frameSize expects for 16000 Hz.
constexpr size_t FRAME = 1600;
constexpr float THRESHOLD = 0.5f;

using Frame = std::vector<float>;

// Whole frames, scaled as the segmenter scales them for the detector.
std::vector<Frame> framesOf(const std::vector<int16_t> &samples)
{
    std::vector<Frame> frames;
    // A trailing remainder shorter than FRAME is dropped; e.g. 4000 samples give two frames and
    // leave 800 samples unused.
    for (size_t start = 0; start + FRAME <= samples.size(); start += FRAME) {
        Frame frame(FRAME);
        for (size_t i = 0; i < FRAME; ++i)
            frame[i] = float(samples[start + i]) / 32767.0f;
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<Frame> silentFrames(int count)
{
    // The result holds count identical zero frames; a count of zero gives an empty vector.
    return std::vector<Frame>(size_t(count), Frame(FRAME, 0.0f));
}

// The same model run directly, its state fed back by hand: the scores the detector's verdicts
// must follow. By default with the library's default session options (a pool of one thread per
// core), which the detector's own options must not change the arithmetic of.
class BareModel
{
public:
    // Each BareModel owns its own environment and session, so two instances share no state.
    // environment is declared before session, so it is constructed first, as this initializer
    // needs.
    explicit BareModel(const Ort::SessionOptions &options = Ort::SessionOptions())
        : session(environment, MODEL.c_str(), options)
    {
    }

    // Runs one frame with the stored h and c, then replaces them with the returned hn and cn, so
    // successive calls continue one stream as a detector does. The result is the raw score, with
    // no threshold applied.
    float score(const Frame &frame)
    {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        // The frame is a batch of one, the state is 2x1x64 = 128 floats to match h and c, the rate
        // is a single value and the score is 1x1.
        const int64_t inputShape[] = {1, int64_t(FRAME)};
        const int64_t stateShape[] = {2, 1, 64};
        const int64_t rateShape[] = {1};
        const int64_t scoreShape[] = {1, 1};
        // Copied because CreateTensor takes a non-const pointer, while frame is const.
        Frame input = frame;
        int64_t rate = RATE;
        float result = 0;
        // Separate output buffers mean the run never writes into the state buffers it is reading.
        std::vector<float> hn(h.size()), cn(c.size());
        Ort::Value inputs[] = {Ort::Value::CreateTensor<float>(memory, input.data(), FRAME, inputShape, 2),
                               Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), stateShape, 3),
                               Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), stateShape, 3),
                               Ort::Value::CreateTensor<int64_t>(memory, &rate, 1, rateShape, 1)};
        Ort::Value outputs[] = {Ort::Value::CreateTensor<float>(memory, &result, 1, scoreShape, 2),
                                Ort::Value::CreateTensor<float>(memory, hn.data(), hn.size(), stateShape, 3),
                                Ort::Value::CreateTensor<float>(memory, cn.data(), cn.size(), stateShape, 3)};
        const char *inputNames[] = {"input", "h", "c", "sr"};
        const char *outputNames[] = {"output", "hn", "cn"};
        // Four inputs and three outputs are bound by name, so their order here need not match the
        // order the model declares.
        session.Run(Ort::RunOptions{nullptr}, inputNames, inputs, 4, outputNames, outputs, 3);
        h = hn;
        c = cn;
        return result;
    }

private:
    Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "reference"};
    Ort::Session session;
    std::vector<float> h = std::vector<float>(128, 0.0f);
    std::vector<float> c = std::vector<float>(128, 0.0f);
};

// The model file with its first input renamed from "input" to "sound": protobuf strings are
// length-prefixed, so every exact "input" (graph input and the nodes reading it) is renamed alike.
QByteArray renamedInputModel()
{
    // Returns empty on failure, which renamedInput checks for.
    QFile file(QString::fromStdString(MODEL));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Both patterns are six bytes, so the file length and every enclosing length prefix stay
    // valid.
    return file.readAll().replace(QByteArray("\x05input", 6), QByteArray("\x05sound", 6));
}

} // namespace

class TstVad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void frameSize_data();
    void frameSize();
    void nameLines();

    void silenceIsNotSpeech();
    void speechMostlyIs();
    void verdictsFollowScores();
    void ownOptionsKeepTheScores();
    void runsOnTheCallersThread();
    void thresholdBoundary_data();
    void thresholdBoundary();
    void sameFrameTwice();

    void missingModelFile();
    void renamedInput();

private:
    // Silence, then the whole synthesized speech, then silence; both counts are in frames.
    std::vector<Frame> speechBetweenSilence(int leading, int trailing) const;

    std::vector<Frame> speech;
};

std::vector<Frame> TstVad::speechBetweenSilence(int leading, int trailing) const
{
    std::vector<Frame> frames = silentFrames(leading);
    frames.insert(frames.end(), speech.begin(), speech.end());
    const std::vector<Frame> after = silentFrames(trailing);
    frames.insert(frames.end(), after.begin(), after.end());
    return frames;
}

void TstVad::initTestCase()
{
    QVERIFY2(QFile::exists(QString::fromStdString(MODEL)), "voice-activity model missing: run scripts/setup");
    speech = framesOf(synthesizeSpeech(
        QStringLiteral("Привет, как дела? Сегодня хорошая погода, и мы идём гулять в парк.")));
    // More than 20 frames means over two seconds of audio came back from synthesis.
    QVERIFY2(speech.size() > 20, "espeak-ng or sox failed");
}

void TstVad::frameSize_data()
{
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<unsigned>("frameSize");
    QTest::newRow("16000 Hz") << 16000 << 1600u;
    QTest::newRow("8000 Hz") << 8000 << 800u;
    // The expected sizes are a tenth of the rate with any fraction dropped, so 16005 Hz still
    // yields 1600.
    QTest::newRow("16005 Hz rounds down") << 16005 << 1600u;
}

void TstVad::frameSize()
{
    QFETCH(int, sampleRate);
    QFETCH(unsigned, frameSize);
    // Keeps the detector's startup lines out of the test log.
    const StdoutCapture quiet;
    const VVAD vad(sampleRate, MODEL, THRESHOLD);
    QCOMPARE(vad.getFrameSize(), frameSize);
}

void TstVad::nameLines()
{
    QStringList lines;
    {
        const StdoutCapture capture;
        const VVAD vad(RATE, MODEL, THRESHOLD);
        lines = capture.lines();
    }
    // The model's own order (the Silero file declares sr second); the runs use fixed names.
    const QStringList expected{
        "[VVAD] VAD input #0 name: input",    "[VVAD] VAD input #1 name: sr",  "[VVAD] VAD input #2 name: h",
        "[VVAD] VAD input #3 name: c",        "[VVAD] VAD output #0 name: output", "[VVAD] VAD output #1 name: hn",
        "[VVAD] VAD output #2 name: cn",
    };
    // Comparing the full list also proves nothing else is printed during construction.
    QCOMPARE(lines, expected);
}

void TstVad::silenceIsNotSpeech()
{
    const StdoutCapture quiet;
    // A fresh detector starts from zero state, so this silence is judged with no earlier speech.
    VVAD vad(RATE, MODEL, THRESHOLD);
    for (const Frame &frame : silentFrames(30))
        QVERIFY(!vad.isSpeech(frame.data()));
}

void TstVad::speechMostlyIs()
{
    const StdoutCapture quiet;
    VVAD vad(RATE, MODEL, THRESHOLD);
    // Leading silence, which must itself be rejected, settles the state before the speech starts.
    for (const Frame &frame : silentFrames(10))
        QVERIFY(!vad.isSpeech(frame.data()));
    int speechFrames = 0;
    for (const Frame &frame : speech)
        speechFrames += vad.isSpeech(frame.data()) ? 1 : 0;
    // Words are separated by short pauses, which are silence.
    QVERIFY2(speechFrames * 2 > int(speech.size()),
             qPrintable(QStringLiteral("%1 of %2 frames").arg(speechFrames).arg(speech.size())));
    // The state carries speech into the first frames after it; a second later it has decayed.
    const std::vector<Frame> trailing = silentFrames(30);
    // Only the first ten frames, one second, may still report speech; from frame 10 on every
    // verdict must be false.
    for (size_t i = 0; i < trailing.size(); ++i) {
        const bool verdict = vad.isSpeech(trailing[i].data());
        QVERIFY2(i < 10 || !verdict, qPrintable(QStringLiteral("silent frame %1 after speech").arg(i)));
    }
}

void TstVad::verdictsFollowScores()
{
    const StdoutCapture quiet;
    VVAD vad(RATE, MODEL, THRESHOLD);
    // The reference starts from the same zero state and sees the same frames in the same order, so
    // both states stay in step frame by frame.
    BareModel reference;
    const std::vector<Frame> frames = speechBetweenSilence(5, 10);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Using >= matches thresholdBoundary, where a threshold equal to the score counts as
        // speech.
        const float score = reference.score(frames[i]);
        QVERIFY2(vad.isSpeech(frames[i].data()) == (score >= THRESHOLD),
                 qPrintable(QStringLiteral("frame %1, score %2").arg(i).arg(double(score))));
    }
}

void TstVad::ownOptionsKeepTheScores()
{
    BareModel byDefault;
    BareModel own(VVAD::sessionOptions());
    const std::vector<Frame> frames = speechBetweenSilence(10, 20);
    // Each model keeps its own state, so any difference would also carry into later frames; every
    // score must agree within 1e-5.
    for (size_t i = 0; i < frames.size(); ++i) {
        const float expected = byDefault.score(frames[i]);
        const float actual = own.score(frames[i]);
        QVERIFY2(std::fabs(actual - expected) < 1e-5f,
                 qPrintable(QStringLiteral("frame %1: %2 against %3").arg(i).arg(double(actual)).arg(double(expected))));
    }
}

void TstVad::runsOnTheCallersThread()
{
    const StdoutCapture quiet;
    // The library's first session brings one idle thread of its own for the process.
    std::make_unique<VVAD>(RATE, MODEL, THRESHOLD).reset();
    const int before = threadCount();
    {
        VVAD vad(RATE, MODEL, THRESHOLD);
        for (const Frame &frame : speech)
            vad.isSpeech(frame.data());
        // Checked while the detector is still alive, so any threads it owned would still be
        // counted.
        QCOMPARE(threadCount(), before);
    }
}

void TstVad::thresholdBoundary_data()
{
    QTest::addColumn<float>("towards");
    QTest::addColumn<bool>("isSpeech");
    QTest::newRow("equal to the score") << 0.0f << true;
    QTest::newRow("just above the score") << 1.0f << false;
    QTest::newRow("just below the score") << -1.0f << true;
}

void TstVad::thresholdBoundary()
{
    QFETCH(float, towards);
    QFETCH(bool, isSpeech);
    // The middle frame is scored from zero state, just as the fresh detector below will score it.
    const Frame &frame = speech[speech.size() / 2];
    const float score = BareModel().score(frame);
    // nextafter moves the threshold one representable float past the score in the direction of
    // towards, and 0 keeps it equal. With towards 1.0 the threshold sits just above the score, so
    // the score falls short and the verdict is false.
    const float threshold = towards == 0.0f ? score : std::nextafter(score, towards);
    const StdoutCapture quiet;
    VVAD vad(RATE, MODEL, threshold);
    QCOMPARE(vad.isSpeech(frame.data()), isSpeech);
}

void TstVad::sameFrameTwice()
{
    const Frame &frame = speech[speech.size() / 2];
    BareModel reference;
    const float first = reference.score(frame);
    const float second = reference.score(frame);
    // The second score comes from the state left by the first run, and the test requires the two
    // scores to differ.
    QVERIFY(first != second);
    // A midpoint threshold separates the two scores, so exactly one verdict is true, which shows
    // the detector carries state between calls.
    const float between = (first + second) / 2;
    const StdoutCapture quiet;
    VVAD vad(RATE, MODEL, between);
    const bool firstVerdict = vad.isSpeech(frame.data());
    const bool secondVerdict = vad.isSpeech(frame.data());
    QCOMPARE(firstVerdict, first >= between);
    QCOMPARE(secondVerdict, second >= between);
    QVERIFY(firstVerdict != secondVerdict);
}

void TstVad::missingModelFile()
{
    const QTemporaryDir dir;
    // The file is never created inside the fresh temporary directory, so the path does not exist.
    const std::string path = dir.filePath(QStringLiteral("missing.onnx")).toStdString();
    try {
        const VVAD vad(RATE, path, THRESHOLD);
        QFAIL("a detector without a model file");
    } catch (const Ort::Exception &error) {
        QCOMPARE(error.GetOrtErrorCode(), ORT_NO_SUCHFILE);
        QVERIFY2(QByteArray(error.what()).contains(QByteArray::fromStdString(path)), error.what());
    }
}

void TstVad::renamedInput()
{
    // Empty means the model file could not be read.
    const QByteArray model = renamedInputModel();
    QVERIFY(!model.isEmpty());
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("renamed.onnx"));
    QFile file(path);
    // The file is written in full and closed before the detector opens it.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(model) == model.size());
    file.close();

    QStringList lines;
    std::unique_ptr<VVAD> vad;
    {
        const StdoutCapture capture;
        // Construction succeeds here; the mismatch only surfaces on the first run, which uses
        // fixed names.
        vad = std::make_unique<VVAD>(RATE, path.toStdString(), THRESHOLD);
        lines = capture.lines();
    }
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QStringLiteral("[VVAD] VAD input #0 name: sound"));
    const Frame frame = speech.front();
    // Three runs show the same error on each call, not only the first.
    for (int run = 0; run < 3; ++run) {
        try {
            vad->isSpeech(frame.data());
            QFAIL("a run with the name \"input\" that the model does not have");
        } catch (const Ort::Exception &error) {
            QCOMPARE(error.GetOrtErrorCode(), ORT_INVALID_ARGUMENT);
            QVERIFY2(QByteArray(error.what()).contains("input"), error.what());
        }
    }
}

// Provides main with a non-GUI application object.
QTEST_GUILESS_MAIN(TstVad)
#include "tst_vad.moc"
