// The program's resident memory under continuous speech: the real program and scene under Xvfb,
// one synthetic phrase every few seconds through a PulseAudio daemon, each recognised and
// translated by the loopback fakes, with a phone bridge on loopback that takes every text and
// answers the settings poll each second. Prints VmRSS once a minute, its growth from minute 1 to
// the last, and the growth per phrase (least squares of VmRSS against phrases after a warm-up) with
// its projection to 8 hours at 15 phrases a minute.
//
// Usage: bench_memory [minutes] [--phrases N] [--pause MS] [--warm-up N] [--keep-shown N]
//                     [--under "COMMAND ARGS"] [--log FILE]
//   minutes       how long to run (10 by default; 2 for a quick check), unless --phrases is given
//   --phrases     run until N phrases have been played instead
//   --pause       silence after each phrase in ms (2000 by default: about 15 phrases a minute)
//   --warm-up     phrases left out of the slope (20 by default)
//   --keep-shown  the scene's list keeps at most N texts (its own bound when it has one, else the
//                 bench's reporter drops the oldest), to see the growth beyond the list (0 by
//                 default: the scene as it is)
//   --under       run the program under a wrapper, e.g. --under "heaptrack -o /tmp/pelmora"
//   --log         write the program's output to FILE at the end
#include "fake_cloud.h"
#include "fake_http_server.h"
#include "fake_recognizer_service.h"
#include "fake_translation_service.h"
#include "program_checkout.h"
#include "program_run.h"
#include "pulse_server.h"
#include "synthetic_speech.h"
#include "test_files.h"
#include "xvfb_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);
const QString SHOWN = QStringLiteral("texts shown: ");
const QByteArray JS_HEAP = "JSGCHeap";
// No line of the program holds it: waiting for it only reads the program's output meanwhile.
const QString NO_LINE = QStringLiteral("\x01");
constexpr int TIMEOUT_MS = 30000;
// The projection: 8 hours at 15 phrases a minute.
constexpr int PROJECTED_PHRASES = 8 * 60 * 15;
constexpr double GOAL_KB_PER_PHRASE = 2.0;

struct Options
{
    int minutes = 10;
    int phrases = 0; // when > 0, run until this many phrases have been played
    // Silence after each phrase (ms): with the phrases' own 2 s, a phrase every 4 s or so.
    int pauseMs = 2000;
    int warmUp = 20;
    int keepShown = 0;
    QStringList under;
    QString log;
};

// The development scene, loaded as it is, with a reporter beside it: one line whenever the text
// list's length changes, with how many translations have reached the scene. The reporter runs in
// the program: it keeps no list of its own and makes no garbage per text.
const char *const REPORTING_SCENE = R"(
import QtQuick 2.15
import "find.js" as Find
Item {
    id: root
    property var list: null
    readonly property int keepShown: KEEP_SHOWN
    Loader {
        id: loader
        anchors.fill: parent
        source: "RealScene.qml"
        onLoaded: {
            root.list = Find.find(item, "textList");
            // A scene that bounds its list itself is given the bound.
            if (root.keepShown > 0 && item.maxTexts !== undefined)
                item.maxTexts = root.keepShown;
            console.log("scene loaded");
        }
    }
    property int translated: 0
    Connections {
        target: pelmora
        function onTranslated() { ++root.translated; }
    }
    Connections {
        target: root.list
        function onCountChanged() {
            if (root.keepShown > 0 && loader.item.maxTexts === undefined && root.list.count > root.keepShown) {
                root.list.model.remove(0, root.list.count - root.keepShown);
                return;
            }
            console.log("texts shown: " + root.list.count + ", translated: " + root.translated);
        }
    }
}
)";

// A bridge with a phone connected and nothing typed: no setting of the program changes.
const QByteArray BRIDGE_SETTINGS = R"({"bluetoothConnected": true, "userTexts": []})";

const QStringList PHRASES = {
    QStringLiteral("Сегодня хорошая погода"),
    QStringLiteral("Поезд отправляется с третьего пути"),
    QStringLiteral("Пожалуйста подождите немного"),
};

// A field of /proc/<pid>/status in kB ("VmRSS", "RssAnon", ...); -1 when it cannot be read.
qint64 statusKb(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resident kB of the mappings whose name contains `name`; -1 when smaps cannot be read. The QML
// engine's JavaScript heap is mapped as "memfd:JSGCHeap:QtQml": garbage grows it until the
// collector runs.
qint64 mappedKb(qint64 pid, const QByteArray &name)
{
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    qint64 total = 0;
    bool matching = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        // A mapping's first line starts with its address range in lower-case hex, each of its
        // fields with a capital letter.
        if (!line.isEmpty() && (std::isdigit(uchar(line[0])) || (line[0] >= 'a' && line[0] <= 'f')))
            matching = line.contains(name);
        else if (matching && line.startsWith("Rss:"))
            total += line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return total;
}

// The process below `root` (itself included) whose executable has the given file name; -1 when
// there is none. The program runs as a child of a wrapper such as heaptrack.
qint64 findProgram(qint64 root, const QString &fileName)
{
    std::vector<qint64> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        if (QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(tree[i]))).fileName() == fileName)
            return tree[i];
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // pid (comm) state ppid ...: the name may hold blanks and parentheses.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toLongLong() == tree[i])
                tree.push_back(entry.toLongLong());
        }
    }
    return -1;
}

// Least-squares slope of y against x.
double slope(const std::vector<double> &x, const std::vector<double> &y)
{
    const double n = double(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double denominator = n * sxx - sx * sx;
    return denominator > 0 ? (n * sxy - sx * sy) / denominator : 0.0;
}

// Reads the program's output for ms, so that it never blocks on a full pipe; false once it ended.
bool readOutputFor(ProgramRun &run, int ms)
{
    if (run.waitForFinished(0))
        return false;
    run.waitForLine(NO_LINE, ms);
    return true;
}

// The program with a sound server, a cloud and an X server of the bench's own.
class MemoryBench
{
public:
    explicit MemoryBench(const Options &options) : options(options) {}
    ~MemoryBench();
    bool start();
    // Speech for the options' minutes or phrases, printing the samples; false when the program
    // ended.
    bool run();

private:
    // A phrase's VmRSS once it has been played, its pause included.
    struct PhraseSample
    {
        int phrases; // played so far
        double minutes;
        qint64 vmRss;
        qint64 rssAnon;
        qint64 jsHeap;
    };

    bool prepareCheckout();
    QProcessEnvironment environment() const;
    bool done(const QElapsedTimer &clock) const;
    void feedPhrase(const QElapsedTimer &clock);
    void samplePhrase(const QElapsedTimer &clock);
    void printSample(int minute);
    void printSummary() const;
    void printSlope() const;

    const Options options;
    // Services first: the cloud must go before them.
    FakeRecognizerService recognition;
    FakeTranslationService translation;
    FakeCloud cloud;
    PulseServer pulse;
    XvfbServer xserver;
    FakeHttpServer bridge;
    ProgramCheckout checkout{CHECKOUT};
    std::vector<std::vector<int16_t>> speech; // one per PHRASES entry
    int phrasesFed = 0;
    int sessions = 0;                 // recognition sessions seen before the last reset
    int textsToBridge = 0;            // texts posted to the bridge before the last clear
    std::vector<qint64> vmRss;        // kB, one per minute
    std::vector<PhraseSample> phraseSamples;
    qint64 programPid = -1;           // the program itself, also under a wrapper
    // Last: the program ends before the services it talks to.
    std::unique_ptr<ProgramRun> program;
};

bool MemoryBench::start()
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
    if (!bridge.listen()) {
        std::fprintf(stderr, "the phone bridge did not listen\n");
        return false;
    }
    bridge.setResponse("/settings", 200, BRIDGE_SETTINGS);
    for (const QString &phrase : PHRASES) {
        speech.push_back(synthesizeSpeech(phrase));
        if (speech.back().empty()) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return false;
        }
    }
    if (!prepareCheckout()) {
        std::fprintf(stderr, "cannot prepare the checkout in %s\n", qPrintable(CHECKOUT));
        return false;
    }
    translation.setDefaultScript({{QStringLiteral("A phrase in English.")}});
    const QString path = QStringLiteral(PELMORA_BENCH_PROGRAM);
    if (options.under.isEmpty())
        program = std::make_unique<ProgramRun>(path, QStringList(), environment());
    else
        program = std::make_unique<ProgramRun>(options.under.first(), options.under.mid(1) << path, environment());
    if (!program->waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), TIMEOUT_MS) ||
        !program->waitForLine(QStringLiteral("scene loaded"), TIMEOUT_MS)) {
        std::fprintf(stderr, "the program did not come up\n%s\n", qPrintable(program->transcript()));
        return false;
    }
    programPid = findProgram(program->pid(), QFileInfo(path).fileName());
    std::printf("started: VmRSS %lld kB\n", statusKb(programPid, "VmRSS"));
    return true;
}

// A wrapper writes its results once the program has ended: end the program, not the wrapper.
MemoryBench::~MemoryBench()
{
    if (!program)
        return;
    if (!options.under.isEmpty() && programPid > 0) {
        ::kill(pid_t(programPid), SIGTERM);
        if (!program->waitForFinished(120000))
            std::fprintf(stderr, "the wrapper did not end within 120 s\n");
        const QStringList lines = program->stdoutLines() + program->stderrLines();
        for (const QString &line : lines.filter(QStringLiteral("heaptrack")))
            std::printf("%s\n", qPrintable(line));
    }
    if (!options.log.isEmpty())
        writeTestFile(options.log, program->transcript().toUtf8());
}

bool MemoryBench::prepareCheckout()
{
    if (!checkout.prepare())
        return false;
    // The single microphone records the test source (a new device would use the array).
    checkout.writeSettings("[General]\nusing_microphone_array=false\n");
    checkout.writeConfiguration({QString(), QStringLiteral(PELMORA_VAD_MODEL), pulse.sourceName(), QString(), bridge.port()});
    return checkout.writeReportedScene(QStringLiteral(PELMORA_SOURCE_DIR "/qml"),
                                       QByteArray(REPORTING_SCENE).replace("KEEP_SHOWN", QByteArray::number(options.keepShown)));
}

// After FakeCloud::start and PulseServer: the program inherits the variables they set.
QProcessEnvironment MemoryBench::environment() const
{
    QProcessEnvironment env = checkout.environment(xserver.display());
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
    return env;
}

// Called once everything fed before has been played: the previous phrase's session is over
// (the pause after it outlasts the detector's hang-over).
void MemoryBench::feedPhrase(const QElapsedTimer &clock)
{
    samplePhrase(clock);
    // The fake keeps every request of every call; forgetting the ended ones keeps this process small.
    sessions += recognition.callCount();
    recognition.reset();
    textsToBridge += bridge.countTo("/text");
    bridge.clearRequests();

    const int number = phrasesFed + 1;
    const QString words = PHRASES.at(phrasesFed % PHRASES.size()).toLower();
    FakeRecognitionScript script;
    script.responses = {
        FakeRecognizerService::response(FakeRecognizerService::Event::Partial, {words.section(QLatin1Char(' '), 0, 0)}),
        FakeRecognizerService::response(FakeRecognizerService::Event::Final, {words}),
        FakeRecognizerService::response(FakeRecognizerService::Event::Refinement,
                                        {QStringLiteral("%1, фраза %2").arg(words).arg(number)}),
    };
    recognition.enqueue(script);

    std::vector<int16_t> samples = speech.at(size_t(phrasesFed) % speech.size());
    const std::vector<int16_t> pause = silence(options.pauseMs);
    samples.insert(samples.end(), pause.begin(), pause.end());
    pulse.feed(samples);
    ++phrasesFed;
}

// Everything fed so far has been played.
void MemoryBench::samplePhrase(const QElapsedTimer &clock)
{
    if (phrasesFed == 0)
        return;
    phraseSamples.push_back({phrasesFed, double(clock.elapsed()) / 60000.0, statusKb(programPid, "VmRSS"),
                             statusKb(programPid, "RssAnon"), mappedKb(programPid, JS_HEAP)});
}

void MemoryBench::printSample(int minute)
{
    const qint64 rss = statusKb(programPid, "VmRSS");
    vmRss.push_back(rss);
    std::printf("minute %d: VmRSS %lld kB (RssAnon %lld kB), %d phrases fed\n", minute, rss,
                statusKb(programPid, "RssAnon"), phrasesFed);
    std::fflush(stdout);
}

bool MemoryBench::done(const QElapsedTimer &clock) const
{
    if (options.phrases > 0)
        return phrasesFed >= options.phrases && !phraseSamples.empty() && phraseSamples.back().phrases == phrasesFed;
    return clock.elapsed() >= qint64(options.minutes) * 60000;
}

bool MemoryBench::run()
{
    QElapsedTimer clock;
    clock.start();
    int minute = 1;
    while (!done(clock)) {
        if (clock.elapsed() >= qint64(minute) * 60000) {
            printSample(minute++);
            continue;
        }
        if (pulse.waitUntilWritten(0)) {
            if (options.phrases > 0 && phrasesFed >= options.phrases)
                samplePhrase(clock);
            else
                feedPhrase(clock);
        }
        if (!readOutputFor(*program, 50)) {
            std::fprintf(stderr, "the program ended\n%s\n", qPrintable(program->transcript()));
            return false;
        }
    }
    if (options.phrases == 0)
        printSample(minute);
    printSummary();
    return true;
}

void MemoryBench::printSummary() const
{
    const QStringList reports = program->stderrLines().filter(SHOWN);
    const QString shown = reports.isEmpty() ? QString() : reports.last();
    std::printf("phrases fed: %d, recognition sessions: %d, translations asked: %d, texts to the phone bridge: %d, "
                "last report: %s\n",
                phrasesFed, sessions + recognition.callCount(), translation.callCount(),
                textsToBridge + bridge.countTo("/text"),
                shown.isEmpty() ? "no text shown" : qPrintable(shown.mid(shown.indexOf(SHOWN))));
    std::printf("peak VmHWM: %lld kB\n", statusKb(programPid, "VmHWM"));
    if (vmRss.size() > 1) {
        const qint64 first = vmRss.front();
        const qint64 last = vmRss.back();
        std::printf("VmRSS growth from minute 1 to minute %d: %+lld kB (%+.1f%%) (goal: no growth beyond 5%%)\n",
                    int(vmRss.size()), last - first, first > 0 ? 100.0 * double(last - first) / double(first) : 0.0);
    }
    printSlope();
}

void MemoryBench::printSlope() const
{
    std::vector<double> phrases, minutes, rss, anon, js;
    for (const PhraseSample &sample : phraseSamples) {
        if (sample.phrases <= options.warmUp)
            continue;
        phrases.push_back(sample.phrases);
        minutes.push_back(sample.minutes);
        rss.push_back(double(sample.vmRss));
        anon.push_back(double(sample.rssAnon));
        js.push_back(double(sample.jsHeap));
    }
    if (phrases.size() < 3) {
        std::printf("too few phrases after the warm-up of %d for a slope\n", options.warmUp);
        return;
    }
    const double perPhrase = slope(phrases, rss);
    const double span = minutes.back() - minutes.front();
    const double rate = span > 0 ? (phrases.back() - phrases.front()) / span : 0.0;
    std::printf("over phrases %d to %d (%.1f phrases a minute, pause %d ms): VmRSS %+.2f kB per phrase "
                "(RssAnon %+.2f kB, the QML JavaScript heap %+.2f kB), %+.1f kB per minute\n",
                int(phrases.front()), int(phrases.back()), rate, options.pauseMs, perPhrase,
                slope(phrases, anon), slope(phrases, js), slope(minutes, rss));
    std::printf("VmRSS at phrase %d: %.0f kB, at phrase %d: %.0f kB (lowest %.0f kB, highest %.0f kB); "
                "the JavaScript heap between %.0f and %.0f kB (its collector makes a saw-tooth)\n",
                int(phrases.front()), rss.front(), int(phrases.back()), rss.back(),
                *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()),
                *std::min_element(js.begin(), js.end()), *std::max_element(js.begin(), js.end()));
    const double base = rss.front();
    const double projected = perPhrase * PROJECTED_PHRASES;
    const QString shown = program->stderrLines().filter(SHOWN).value(program->stderrLines().filter(SHOWN).size() - 1);
    const int texts = shown.isEmpty() ? 0 : shown.mid(shown.indexOf(SHOWN) + SHOWN.size()).section(QLatin1Char(','), 0, 0).toInt();
    std::printf("8 hours at 15 phrases a minute (%d phrases): %+.1f MB (%+.1f%% of %.1f MB)\n", PROJECTED_PHRASES,
                projected / 1024.0, base > 0 ? 100.0 * projected / base : 0.0, base / 1024.0);
    // The scene keeps every text unless its list is bounded: then the texts' share is in the slope.
    const bool listBounded = options.keepShown > 0 || texts < phrasesFed * 9 / 10;
    std::printf("the scene's list holds %d texts of %d phrases%s\n", texts, phrasesFed,
                listBounded ? "" : ": every text is kept, and its share is in the figure");
    std::printf("goal: <= %.0f kB per phrase beyond the scene's list (+10%% over 8 hours) — %s%s\n",
                GOAL_KB_PER_PHRASE, perPhrase <= GOAL_KB_PER_PHRASE ? "met" : "NOT met",
                listBounded ? "" : " (the list's texts included)");
}

} // namespace

namespace {

bool parseOptions(const QStringList &arguments, Options &options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--phrases") && hasValue)
            options.phrases = std::max(1, arguments[++i].toInt());
        else if (argument == QLatin1String("--pause") && hasValue)
            // The hang-over (400 ms) must pass for the phrase to end.
            options.pauseMs = std::max(600, arguments[++i].toInt());
        else if (argument == QLatin1String("--warm-up") && hasValue)
            options.warmUp = std::max(0, arguments[++i].toInt());
        else if (argument == QLatin1String("--keep-shown") && hasValue)
            options.keepShown = std::max(0, arguments[++i].toInt());
        else if (argument == QLatin1String("--log") && hasValue)
            options.log = arguments[++i];
        else if (argument == QLatin1String("--under") && hasValue)
            options.under = arguments[++i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        else if (!argument.startsWith(QLatin1String("--")) && argument.toInt() > 0)
            options.minutes = argument.toInt();
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "usage: bench_memory [minutes] [--phrases N] [--pause MS] [--warm-up N]"
                             " [--keep-shown N] [--under \"COMMAND ARGS\"] [--log FILE]\n");
        return 2;
    }
    MemoryBench bench(options);
    if (!bench.start() || !bench.run())
        return 1;
    return 0;
}
