// The program's resident memory under continuous speech: the real program and scene under Xvfb,
// one synthetic phrase every few seconds through a PulseAudio daemon, each recognised and
// translated by the loopback fakes. Prints VmRSS once a minute and its growth from minute 1 to
// the last. Usage: bench_memory [minutes] (10 by default; 2 for a quick check)
#include "fake_cloud.h"
#include "fake_recognizer_service.h"
#include "fake_translation_service.h"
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
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);
const QString SHOWN = QStringLiteral("texts shown: ");
// No line of the program holds it: waiting for it only reads the program's output meanwhile.
const QString NO_LINE = QStringLiteral("\x01");
constexpr int TIMEOUT_MS = 30000;
// Silence after each phrase (ms): a phrase starts every few seconds.
constexpr int PAUSE_MS = 2000;

// The development scene, loaded as it is, with a reporter beside it: one line whenever the text
// list's length changes, with how many of its texts carry a translation.
const char *const REPORTING_SCENE = R"(
import QtQuick 2.15
Item {
    id: root
    property var list: null
    Loader {
        id: loader
        anchors.fill: parent
        source: "RealScene.qml"
        onLoaded: { root.list = root.find(item, "textList"); console.log("scene loaded"); }
    }
    function find(item, name) {
        if (!item)
            return null;
        if (item.objectName === name)
            return item;
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name);
            if (found)
                return found;
        }
        return null;
    }
    Connections {
        target: root.list
        function onCountChanged() {
            var translated = 0;
            for (var i = 0; i < root.list.count; ++i)
                translated += root.list.model.get(i).translation !== "" ? 1 : 0;
            console.log("texts shown: " + root.list.count + ", translated: " + translated);
        }
    }
}
)";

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
    bool start();
    // Speech for `minutes`, printing the samples; false when the program ended.
    bool run(int minutes);

private:
    QString homePath(const QString &name) const { return home.filePath(name); }
    bool prepareCheckout();
    QProcessEnvironment environment() const;
    void feedPhrase();
    void printSample(int minute);
    void printSummary(int minutes) const;

    // Services first: the cloud must go before them.
    FakeRecognizerService recognition;
    FakeTranslationService translation;
    FakeCloud cloud;
    PulseServer pulse;
    XvfbServer xserver;
    QTemporaryDir home;
    std::vector<std::vector<int16_t>> speech; // one per PHRASES entry
    int phrasesFed = 0;
    int sessions = 0;                 // recognition sessions seen before the last reset
    std::vector<qint64> vmRss;        // kB, one per minute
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
    program = std::make_unique<ProgramRun>(QStringLiteral(PELMORA_BENCH_PROGRAM), QStringList(), environment());
    if (!program->waitForLine(QStringLiteral("Connected to microphone: ") + pulse.sourceName(), TIMEOUT_MS) ||
        !program->waitForLine(QStringLiteral("scene loaded"), TIMEOUT_MS)) {
        std::fprintf(stderr, "the program did not come up\n%s\n", qPrintable(program->transcript()));
        return false;
    }
    std::printf("started: VmRSS %lld kB\n", statusKb(program->pid(), "VmRSS"));
    return true;
}

bool MemoryBench::prepareCheckout()
{
    if (!home.isValid())
        return false;
    QDir().mkpath(homePath("runtime"));
    QFile::setPermissions(homePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(homePath("tmp"));
    QDir().mkpath(homePath("logs"));
    // The single microphone records the test source (a new device would use the array).
    writeTestFile(homePath("config/Halvaro/pelmora.conf"), "[General]\nusing_microphone_array=false\n");
    writeTestFile(homePath("device_id"), "42\n");
    writeTestFile(homePath("client_password"), "guest&42\n");
    writeTestFile(homePath("password"), "device-secret\n");

    QDir(CHECKOUT).removeRecursively();
    if (!copySceneFiles(QStringLiteral(PELMORA_SOURCE_DIR "/qml"), CHECKOUT + QStringLiteral("/qml"),
                        QStringLiteral("RealScene.qml")))
        return false;
    writeTestFile(CHECKOUT + QStringLiteral("/qml/main.qml"), REPORTING_SCENE);
    writeTestFile(CHECKOUT + QStringLiteral("/configs/pelmora.xml"),
                  QStringLiteral("<config deviceIdPath='%1' directoryWithTextLogs='%2' hideTextTime='3'"
                                 " vadModel='%3' vadThreshold='0.5' monoMicrophoneName='%4'>"
                                 "<yandex key='test-key'/><xmpp clientXmppPassword='%5' password='%6'/></config>")
                      .arg(homePath("device_id"), homePath("logs"), QStringLiteral(PELMORA_VAD_MODEL),
                           pulse.sourceName(), homePath("client_password"), homePath("password"))
                      .toUtf8());
    return true;
}

// After FakeCloud::start and PulseServer: the program inherits the variables they set.
QProcessEnvironment MemoryBench::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), homePath("config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), homePath("runtime"));
    env.insert(QStringLiteral("TMPDIR"), homePath("tmp"));
    env.insert(QStringLiteral("DISPLAY"), xserver.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PULSE_SERVER"), pulse.serverAddress());
    return env;
}

// Called once everything fed before has been played: the previous phrase's session is over
// (the pause after it outlasts the detector's hang-over).
void MemoryBench::feedPhrase()
{
    // The fake keeps every request of every call; forgetting the ended ones keeps this process small.
    sessions += recognition.callCount();
    recognition.reset();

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
    const std::vector<int16_t> pause = silence(PAUSE_MS);
    samples.insert(samples.end(), pause.begin(), pause.end());
    pulse.feed(samples);
    ++phrasesFed;
}

void MemoryBench::printSample(int minute)
{
    const qint64 rss = statusKb(program->pid(), "VmRSS");
    vmRss.push_back(rss);
    std::printf("minute %d: VmRSS %lld kB (RssAnon %lld kB), %d phrases fed\n", minute, rss,
                statusKb(program->pid(), "RssAnon"), phrasesFed);
    std::fflush(stdout);
}

bool MemoryBench::run(int minutes)
{
    QElapsedTimer clock;
    clock.start();
    for (int minute = 1; minute <= minutes;) {
        if (clock.elapsed() >= qint64(minute) * 60000) {
            printSample(minute++);
            continue;
        }
        if (pulse.waitUntilWritten(0))
            feedPhrase();
        if (!readOutputFor(*program, 50)) {
            std::fprintf(stderr, "the program ended\n%s\n", qPrintable(program->transcript()));
            return false;
        }
    }
    printSummary(minutes);
    return true;
}

void MemoryBench::printSummary(int minutes) const
{
    const QStringList reports = program->stderrLines().filter(SHOWN);
    const QString shown = reports.isEmpty() ? QString() : reports.last();
    std::printf("phrases fed: %d, recognition sessions: %d, translations asked: %d, last report: %s\n",
                phrasesFed, sessions + recognition.callCount(), translation.callCount(),
                shown.isEmpty() ? "no text shown" : qPrintable(shown.mid(shown.indexOf(SHOWN))));
    std::printf("peak VmHWM: %lld kB\n", statusKb(program->pid(), "VmHWM"));
    const qint64 first = vmRss.front();
    const qint64 last = vmRss.back();
    std::printf("VmRSS growth from minute 1 to minute %d: %+lld kB (%+.1f%%) (goal: no growth beyond 5%%)\n",
                minutes, last - first, first > 0 ? 100.0 * double(last - first) / double(first) : 0.0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    MemoryBench bench;
    if (!bench.start() || !bench.run(minutes))
        return 1;
    return 0;
}
