// Start-up time: from exec of the program to the first frame of the scene on screen, under
// Xvfb, with the development scene and configuration of the checkout, beside its floor in the
// same run: a bare Qt Quick window (one Rectangle) brought up the same way. Between the two, the
// program with that Rectangle for its scene shows what the scene itself costs. All three take
// turns, round by round, so that a change of the machine's load meets each. Prints every round,
// the medians and the ratios, in wall time and in the CPU time the process had used by its
// first frame (all its threads; less moved by other load). Usage: bench_startup [rounds]
#include "program_run.h"
#include "xvfb_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);
constexpr double RATIO_GOAL = 1.5;
constexpr double TIME_GOAL_MS = 1000;

// The development scene, wrapped so that it reports its first frame and quits.
const char *const DEVELOPMENT_SCENE = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Item {
    id: root
    Loader { anchors.fill: parent; source: "file://%1" }
    Connections {
        target: root.Window.window
        function onFrameSwapped() { console.log("first frame"); Qt.quit(); }
    }
}
)";

// The floor's scene, and the program's in its second variant: the same report of the first
// frame, over one Rectangle.
const char *const BARE_SCENE = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
Rectangle {
    id: root
    color: "#0b0d10"
    Connections {
        target: root.Window.window
        function onFrameSwapped() { console.log("first frame"); Qt.quit(); }
    }
}
)";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool copyCheckout()
{
    QDir().mkpath(CHECKOUT + QStringLiteral("/configs"));
    QDir().mkpath(CHECKOUT + QStringLiteral("/qml"));
    QFile::remove(CHECKOUT + QStringLiteral("/configs/pelmora.xml"));
    return QFile::copy(QStringLiteral(PELMORA_SOURCE_DIR "/configs/pelmora.xml"), CHECKOUT + QStringLiteral("/configs/pelmora.xml"));
}

bool writeProgramScene(const QByteArray &scene)
{
    return writeFile(CHECKOUT + QStringLiteral("/qml/main.qml"), scene);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct StartUp
{
    double wallMs = -1;
    double cpuMs = -1; // user and system time of the process, all threads; negative: unknown
};

// User and system time the process has used so far, in ms; negative when unknown.
double processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// From exec to the "first frame" line; negative times when none came.
StartUp timeToFirstFrame(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    QElapsedTimer clock;
    clock.start();
    ProgramRun run(program, arguments, env);
    if (!run.waitForLine(QStringLiteral("first frame"), 30000)) {
        std::fprintf(stderr, "%s: no first frame\n%s\n", qPrintable(program), qPrintable(run.transcript()));
        return {};
    }
    const StartUp startUp{clock.nsecsElapsed() / 1e6, processCpuMs(run.pid())};
    run.waitForFinished(30000);
    return startUp;
}

struct Series
{
    std::vector<double> wall;
    std::vector<double> cpu;

    void add(const StartUp &startUp)
    {
        wall.push_back(startUp.wallMs);
        if (startUp.cpuMs >= 0)
            cpu.push_back(startUp.cpuMs);
    }
    double cpuMedian() const { return cpu.empty() ? -1 : median(cpu); }
};

// The goal is the program's; the variant with the bare scene only shows where the time goes.
void printRatio(const char *what, double ours, double floor, bool withGoal)
{
    if (ours < 0 || floor <= 0)
        return;
    if (withGoal)
        std::printf("  %s: %.2f x the bare window (goal: <= %.1f x — %s)\n", what, ours / floor, RATIO_GOAL,
                    ours / floor <= RATIO_GOAL ? "met" : "NOT met");
    else
        std::printf("  %s: %.2f x the bare window\n", what, ours / floor);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    if (!copyCheckout()) {
        std::fprintf(stderr, "cannot prepare the checkout in %s\n", qPrintable(CHECKOUT));
        return 1;
    }
    const XvfbServer xserver;
    if (xserver.display().isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QTemporaryDir home;
    const QString bareScenePath = home.filePath(QStringLiteral("bare.qml"));
    if (!writeFile(bareScenePath, BARE_SCENE)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(bareScenePath));
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TMPDIR"), home.path());
    env.insert(QStringLiteral("DISPLAY"), xserver.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    const QByteArray developmentScene =
        QString::fromLatin1(DEVELOPMENT_SCENE).arg(QStringLiteral(PELMORA_SOURCE_DIR "/qml/main.qml")).toUtf8();
    Series program;
    Series bareScene;
    Series bare;
    // Each takes every place in turn: none always meets the cache another has just warmed.
    const auto measure = [&](int which) {
        switch (which) {
        case 0:
            if (!writeProgramScene(developmentScene))
                return StartUp{};
            return timeToFirstFrame(QStringLiteral(PELMORA_BENCH_PROGRAM), {}, env);
        case 1:
            if (!writeProgramScene(BARE_SCENE))
                return StartUp{};
            return timeToFirstFrame(QStringLiteral(PELMORA_BENCH_PROGRAM), {}, env);
        default:
            return timeToFirstFrame(QStringLiteral(PELMORA_BARE_WINDOW), {bareScenePath}, env);
        }
    };
    for (int i = 0; i < rounds; ++i) {
        StartUp results[3];
        for (int place = 0; place < 3; ++place) {
            const int which = (place + i) % 3;
            results[which] = measure(which);
            if (results[which].wallMs < 0)
                return 1;
        }
        program.add(results[0]);
        bareScene.add(results[1]);
        bare.add(results[2]);
        std::printf("round %d: program %.0f ms (CPU %.0f ms), with the bare scene %.0f ms (CPU %.0f ms), bare window %.0f ms (CPU %.0f ms)\n",
                    i + 1, results[0].wallMs, results[0].cpuMs, results[1].wallMs, results[1].cpuMs, results[2].wallMs,
                    results[2].cpuMs);
        std::fflush(stdout);
    }
    // The development scene goes back, for a run by hand.
    writeProgramScene(developmentScene);

    const double ours = median(program.wall);
    std::printf("start-up to first frame, median of %d rounds: %.1f ms (goal: under %.0f ms — %s)\n", rounds, ours,
                TIME_GOAL_MS, ours < TIME_GOAL_MS ? "met" : "NOT met");
    std::printf("medians: program %.1f ms, program with the bare scene %.1f ms, bare window %.1f ms\n", ours,
                median(bareScene.wall), median(bare.wall));
    printRatio("program, wall time", ours, median(bare.wall), true);
    printRatio("program, CPU time", program.cpuMedian(), bare.cpuMedian(), true);
    printRatio("program with the bare scene, wall time", median(bareScene.wall), median(bare.wall), false);
    printRatio("program with the bare scene, CPU time", bareScene.cpuMedian(), bare.cpuMedian(), false);
    return 0;
}
