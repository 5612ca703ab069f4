// Start-up time: from exec of the program to the first frame of the scene on screen, under
// Xvfb, with the development scene and configuration of the checkout. Prints every run and
// the median. Usage: bench_startup [runs]
#include "program_run.h"
#include "xvfb_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString CHECKOUT = QStringLiteral(PELMORA_BENCH_CHECKOUT_DIR);

// The development scene, wrapped so that it reports its first frame and quits.
const char *const SCENE = R"(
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

bool copyCheckout()
{
    QDir().mkpath(CHECKOUT + QStringLiteral("/configs"));
    QDir().mkpath(CHECKOUT + QStringLiteral("/qml"));
    QFile::remove(CHECKOUT + QStringLiteral("/configs/pelmora.xml"));
    if (!QFile::copy(QStringLiteral(PELMORA_SOURCE_DIR "/configs/pelmora.xml"), CHECKOUT + QStringLiteral("/configs/pelmora.xml")))
        return false;
    QFile scene(CHECKOUT + QStringLiteral("/qml/main.qml"));
    if (!scene.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    scene.write(QString::fromLatin1(SCENE).arg(QStringLiteral(PELMORA_SOURCE_DIR "/qml/main.qml")).toUtf8());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TMPDIR"), home.path());
    env.insert(QStringLiteral("DISPLAY"), xserver.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        ProgramRun run(QStringLiteral(PELMORA_BENCH_PROGRAM), {}, env);
        if (!run.waitForLine(QStringLiteral("first frame"), 30000)) {
            std::fprintf(stderr, "run %d: no first frame\n%s\n", i + 1, qPrintable(run.transcript()));
            return 1;
        }
        const double ms = clock.nsecsElapsed() / 1e6;
        times.push_back(ms);
        std::printf("run %d: %.1f ms\n", i + 1, ms);
        run.waitForFinished(30000);
    }
    std::sort(times.begin(), times.end());
    std::printf("start-up to first frame, median of %d runs: %.1f ms (goal: under 1000 ms)\n",
                runs, times[times.size() / 2]);
    return 0;
}
