#include "program_run.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace {

void splitLines(QByteArray &pending, const QByteArray &data, QStringList &lines)
{
    pending.append(data);
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
        lines.append(QString::fromUtf8(pending.left(end)));
        pending.remove(0, end + 1);
    }
}

} // namespace

ProgramRun::ProgramRun(const QString &program, const QStringList &arguments,
                       const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    process.waitForStarted(10000);
}

ProgramRun::~ProgramRun()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

void ProgramRun::collect()
{
    splitLines(outPending, process.readAllStandardOutput(), outLines);
    splitLines(errPending, process.readAllStandardError(), errLines);
}

bool ProgramRun::hasLine(const QString &text) const
{
    for (const QString &line : outLines + errLines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

int ProgramRun::countLines(const QString &text)
{
    collect();
    int count = 0;
    for (const QString &line : outLines + errLines)
        count += line.contains(text);
    return count;
}

bool ProgramRun::waitForLine(const QString &text, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    collect();
    while (!hasLine(text)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        waitForOutput(int(qMin<qint64>(100, deadline.remainingTime())));
        collect();
    }
    return true;
}

// The test's own servers on this thread (a phone bridge, say) answer the program meanwhile.
void ProgramRun::waitForOutput(int timeoutMs)
{
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, &QEventLoop::quit);
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    loop.exec();
}

bool ProgramRun::waitForFinished(int timeoutMs)
{
    const bool finished = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    collect();
    // A last line without its line break.
    if (finished && !outPending.isEmpty())
        outLines.append(QString::fromUtf8(std::exchange(outPending, QByteArray())));
    if (finished && !errPending.isEmpty())
        errLines.append(QString::fromUtf8(std::exchange(errPending, QByteArray())));
    return finished;
}

bool ProgramRun::finishedNormally() const
{
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit;
}

QString ProgramRun::transcript() const
{
    return QStringLiteral("stdout:\n") + outLines.join(QLatin1Char('\n')) +
           QStringLiteral("\nstderr:\n") + errLines.join(QLatin1Char('\n'));
}
