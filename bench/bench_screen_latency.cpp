// From the recognition service's final answer to the frame that draws the sentence: the real
// program and scene under Xvfb, speech through a PulseAudio daemon, recognition and translation
// by the loopback fakes. One phrase per session, each with letters, digits and signs of its own,
// so that the run meets new glyphs as a conversation does, the first phrase of the program
// most of all. Each run starts the program afresh; prints every phrase, then per run the first
// phrase, the median and the maximum over all phrases (the first one included).
// Usage: bench_screen_latency [phrases per run, at most 20] [runs]
#include "fake_cloud.h"
#include "fake_recognizer_service.h"
#include "fake_translation_service.h"
#include "program_checkout.h"
#include "program_run.h"
#include "pulse_server.h"
#include "synthetic_speech.h"
#include "test_files.h"
#include "xvfb_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);
// Every log line of the program starts with its wall-clock time, to the ms.
const QString LOG_TIME_FORMAT = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");
// No line of the program holds it: waiting for it only reads the program's output meanwhile.
const QString NO_LINE = QStringLiteral("\x01");
constexpr int TIMEOUT_MS = 30000;
constexpr double GOAL_MS = 50;

// What the fake service recognises, phrase by phrase: Cyrillic in both cases, Latin, digits and
// punctuation, spread so that most phrases bring glyphs the earlier ones did not.
const char *const PHRASES[] = {
    "съешь же ещё этих мягких французских булок, да выпей чаю",
    "в 1987 году Щукин привёз из Гжели 46 ваз",
    "эй, жлоб! где туз? прячь юных съёмщиц в шкаф",
    "Wi-Fi на 5 ГГц и USB 3.0 работают: заряд 73%",
    "поезд № 246 «Москва — Вологда» уходит в 18:35",
    "Юлия купила 9 яблок (Golden) за 120 рублей",
    "экзамен по физике перенесли на 21 октября; аудитория 305",
    "Фёдор, Ярослав и Эльза ждут вас у входа Б",
    "QR-код для чата гостей висит справа от экрана",
    "температура снизится до −8 °C, ветер 14 м/с",
    "Zoom, Skype и Telegram: выберите одно приложение",
    "шесть чашек чая и 2 пирожка, пожалуйста",
    "ЦСКА выиграл 3:1 у «Спартака» в субботу",
    "вход в кабинет 47 через холл, затем налево",
    "Хорошо, я перезвоню вам завтра после 10 утра",
    "объём памяти 64 ГБ, а экран — 10,1 дюйма",
    "Ваш номер в очереди 58, ожидание ~15 минут",
    "Ирина Викторовна, подпишите здесь и здесь",
    "JPEG, PNG или PDF? пришлите любой формат",
    "ключ от номера 712 оставьте на ресепшене",
};
constexpr int PHRASE_COUNT = int(sizeof PHRASES / sizeof PHRASES[0]);

// The development scene, loaded as it is, with a reporter beside it that prints the wall-clock
// time (Date.now(), ms) of the swap of the first frame in which the newest phrase's sentence
// lies wholly inside the text list's view (its translation, which comes later, may not yet).
const char *const REPORTING_SCENE = R"(
import QtQuick 2.15
import "find.js" as Find
import QtQuick.Window 2.15
Item {
    id: root
    property var list: null
    property int looked: 0     // model entries looked at
    property int pending: -1   // the newest phrase, until a frame has shown it
    // 1: in view in the frame about to be synchronised; 2: that frame is synchronised
    property int stage: 0
    Loader {
        id: loader
        anchors.fill: parent
        source: "RealScene.qml"
        onLoaded: { root.list = Find.find(item, "textList"); console.log("scene loaded"); }
    }
    // The sentence of the entry, or the whole entry when it has no item of that name.
    function sentenceItem(entry) {
        for (var i = 0; i < entry.children.length; ++i) {
            if (entry.children[i].objectName === "text")
                return entry.children[i];
        }
        return entry;
    }
    function inView(index) {
        var entry = list.itemAtIndex(index);
        if (!list.visible || entry === null)
            return false;
        var sentence = sentenceItem(entry);
        var top = entry.y + (sentence === entry ? 0 : sentence.y);
        return sentence.visible && top >= list.contentY && top + sentence.height <= list.contentY + list.height;
    }
    Connections {
        target: root.Window.window
        // GUI thread, after polish and just before the scene graph copies the items: what is laid
        // out now is what that frame draws.
        function onAfterAnimating() {
            if (!root.list)
                return;
            for (; root.looked < root.list.count; ++root.looked) {
                if (root.list.model.get(root.looked).kind === "phrase") {
                    root.pending = root.looked;
                    root.stage = 0;
                }
            }
            if (root.pending >= 0 && root.stage === 0 && root.inView(root.pending))
                root.stage = 1;
        }
        // Render thread signals reach QML queued, in order: a swap of an earlier frame comes
        // before this frame's synchronisation, so the next swap is this frame's own.
        function onAfterSynchronizing() {
            if (root.stage === 1)
                root.stage = 2;
        }
        function onFrameSwapped() {
            if (root.stage !== 2)
                return;
            console.log("sentence drawn at " + Date.now() + ": " + root.list.model.get(root.pending).text);
            root.pending = -1;
            root.stage = 0;
        }
    }
}
)";

int countLines(const ProgramRun &run, const QString &text)
{
    const auto has = [&text](const QString &line) { return line.contains(text); };
    return int(std::count_if(run.stdoutLines().begin(), run.stdoutLines().end(), has) +
               std::count_if(run.stderrLines().begin(), run.stderrLines().end(), has));
}

// The wall-clock time (ms) at the start of the last line holding text, or a negative value.
double lastLoggedAt(const ProgramRun &run, const QString &text)
{
    const QStringList lines = run.stderrLines().filter(text);
    if (lines.isEmpty())
        return -1;
    const QDateTime time = QDateTime::fromString(lines.last().left(LOG_TIME_FORMAT.size()), LOG_TIME_FORMAT);
    return time.isValid() ? double(time.toMSecsSinceEpoch()) : -1;
}

// The wall-clock time (ms) the scene reported for the frame that shows sentence, or a negative value.
double reportedDrawing(const ProgramRun &run, const QString &sentence)
{
    const QRegularExpression report(QStringLiteral("sentence drawn at (\\d+): ") +
                                    QRegularExpression::escape(sentence) + QLatin1Char('$'));
    for (const QString &line : run.stderrLines()) {
        const QRegularExpressionMatch match = report.match(line);
        if (match.hasMatch())
            return match.captured(1).toDouble();
    }
    return -1;
}

// Reads the program's output until condition holds; false on timeout or when the program ended.
bool waitUntil(ProgramRun &run, const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired() || run.waitForFinished(0))
            return false;
        run.waitForLine(NO_LINE, 5);
    }
    return true;
}

// Reads the program's output for a while, so that it never blocks on a full pipe.
void readOutputFor(ProgramRun &run, int ms)
{
    waitUntil(run, [] { return false; }, ms);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The program with a sound server, a cloud and an X server of the bench's own.
class ScreenLatencyBench
{
public:
    // In ms from the moment the fake service ended the session, which makes its partial text final.
    struct Latency
    {
        bool drawn = false;
        double toFrame = 0;    // to the swap of the first frame that shows the sentence
        double toHandler = -1; // to the controller's handling of it on the main thread; -1: not logged
    };

    bool start();
    // Phrase `index`, 0-based.
    Latency measurePhrase(int index);

private:
    bool prepareCheckout();
    QProcessEnvironment environment() const;

    // Services first: the cloud must go before them.
    FakeRecognizerService recognition;
    FakeTranslationService translation;
    FakeCloud cloud;
    PulseServer pulse;
    XvfbServer xserver;
    ProgramCheckout checkout{CHECKOUT};
    std::vector<int16_t> speech;
    // Last: the program ends before the services it talks to.
    std::unique_ptr<ProgramRun> run;
};

bool ScreenLatencyBench::start()
{
    if (!cloud.start({&recognition, &translation})) {
        std::fprintf(stderr, "fake cloud: %s\n", qPrintable(cloud.errorString()));
        return false;
    }
    if (!pulse.isRunning()) {
        std::fprintf(stderr, "PulseAudio did not start\n%s\n", qPrintable(pulse.log()));
        return false;
    }
    if (xserver.display().isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return false;
    }
    speech = synthesizeSpeech(QStringLiteral("Сегодня хорошая погода"));
    if (speech.empty()) {
        std::fprintf(stderr, "espeak-ng or sox failed\n");
        return false;
    }
    if (!prepareCheckout()) {
        std::fprintf(stderr, "cannot prepare the checkout in %s\n", qPrintable(CHECKOUT));
        return false;
    }
    translation.setDefaultScript({{QStringLiteral("A check.")}});
    run = std::make_unique<ProgramRun>(QStringLiteral(PELMORA_BENCH_PROGRAM), QStringList(), environment());
    if (!run->waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), TIMEOUT_MS) ||
        !run->waitForLine(QStringLiteral("scene loaded"), TIMEOUT_MS)) {
        std::fprintf(stderr, "the program did not come up\n%s\n", qPrintable(run->transcript()));
        return false;
    }
    return true;
}

bool ScreenLatencyBench::prepareCheckout()
{
    if (!checkout.prepare())
        return false;
    // The single microphone records the test source (a new device would use the array).
    checkout.writeSettings("[General]\nusing_microphone_array=false\n");
    checkout.writeConfiguration({QString(), QStringLiteral(PELMORA_VAD_MODEL), pulse.sourceName(), QString(), 0});
    return checkout.writeReportedScene(QStringLiteral(PELMORA_SOURCE_DIR "/qml"), REPORTING_SCENE);
}

// After FakeCloud::start and PulseServer: the program inherits the variables they set.
QProcessEnvironment ScreenLatencyBench::environment() const
{
    QProcessEnvironment env = checkout.environment(xserver.display());
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
               QStringLiteral("%{time ") + LOG_TIME_FORMAT + QStringLiteral("} %{if-category}%{category}: %{endif}%{message}"));
    return env;
}

ScreenLatencyBench::Latency ScreenLatencyBench::measurePhrase(int index)
{
    const QString text = QString::fromUtf8(PHRASES[index % PHRASE_COUNT]);
    // As the controller makes a sentence of it: a final stop, the first letter upper case.
    QString sentence = text + QLatin1Char('.');
    sentence[0] = sentence[0].toUpper();
    // The partial text stays until released; the stream's end then makes it final.
    FakeRecognitionScript script;
    script.responses = {FakeRecognizerService::response(FakeRecognizerService::Event::Partial, {text})};
    script.end = FakeRecognitionScript::End::WhenReleased;
    // The previous session has ended: a release must not carry over to this one.
    recognition.reset();
    recognition.enqueue(script);

    const int eouBefore = countLines(*run, QStringLiteral("Finished writing"));
    const int translationsBefore = translation.callCount();
    std::vector<int16_t> fed = silence(300);
    fed.insert(fed.end(), speech.begin(), speech.end());
    pulse.feed(fed);
    // The device has closed its side of the session: the service would answer now.
    if (!waitUntil(*run, [&] { return countLines(*run, QStringLiteral("Finished writing")) > eouBefore; }, TIMEOUT_MS)) {
        std::fprintf(stderr, "phrase %d: the session did not end on the device's side\n", index + 1);
        return {};
    }

    // Whole ms of CLOCK_REALTIME, read as QML's Date.now() and the log's time read it in the
    // program: the differences are good to 1 ms either way.
    const double sentAt = double(QDateTime::currentMSecsSinceEpoch());
    recognition.release();
    double drawnAt = -1;
    if (!waitUntil(*run, [&] { return (drawnAt = reportedDrawing(*run, sentence)) >= 0; }, TIMEOUT_MS)) {
        std::fprintf(stderr, "phrase %d: \"%s\" was never drawn\n", index + 1, qPrintable(sentence));
        return {};
    }

    // Quiet again before the next phrase: the session over, its translation asked for.
    waitUntil(*run, [&] { return recognition.call(0).ended && translation.callCount() > translationsBefore; }, TIMEOUT_MS);
    if (recognition.callCount() != 1)
        std::fprintf(stderr, "phrase %d: %d sessions\n", index + 1, recognition.callCount());
    readOutputFor(*run, 500);
    // The controller logs every text it gets, partial then final; the last one is the final.
    const double handledAt = lastLoggedAt(*run, QStringLiteral("Phrase: \"") + text);
    return {true, drawnAt - sentAt, handledAt < 0 ? -1 : handledAt - sentAt};
}

// One run: the program started afresh, then `phrases` phrases; false when one was not drawn.
bool runOnce(int runNumber, int phrases, std::vector<double> &latencies)
{
    ScreenLatencyBench bench;
    if (!bench.start())
        return false;
    for (int i = 0; i < phrases; ++i) {
        const auto latency = bench.measurePhrase(i);
        if (!latency.drawn)
            return false;
        latencies.push_back(latency.toFrame);
        if (latency.toHandler >= 0)
            std::printf("run %d, phrase %d: %.0f ms (in the controller after %.0f ms)\n", runNumber, i + 1,
                        latency.toFrame, latency.toHandler);
        else
            std::printf("run %d, phrase %d: %.0f ms\n", runNumber, i + 1, latency.toFrame);
        std::fflush(stdout);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int phrases = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, PHRASE_COUNT) : PHRASE_COUNT;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<std::vector<double>> results;
    for (int run = 1; run <= runs; ++run) {
        std::vector<double> latencies;
        if (!runOnce(run, phrases, latencies))
            return 1;
        results.push_back(latencies);
    }
    std::printf("final text to the frame that shows it, %d phrases per run (times to 1 ms; goal: max under %.0f ms in every run):\n",
                phrases, GOAL_MS);
    bool met = true;
    for (size_t run = 0; run < results.size(); ++run) {
        const std::vector<double> &latencies = results[run];
        const double max = *std::max_element(latencies.begin(), latencies.end());
        met = met && max < GOAL_MS;
        std::printf("run %zu: first phrase %.0f ms, median %.1f ms, max %.0f ms — %s\n", run + 1, latencies.front(),
                    median(latencies), max, max < GOAL_MS ? "met" : "NOT met");
    }
    std::printf("goal: max under %.0f ms in each of %d runs — %s\n", GOAL_MS, runs, met ? "met" : "NOT met");
    return 0;
}
