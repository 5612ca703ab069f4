#include "program_run.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <cstring>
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

QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// One line a thread: name, scheduler state and the kernel function it sleeps in, which tells a
// start that waits on a peer (a socket's poll, a futex) from one that computes.
QString threadStates(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    QString states;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = tasks + QLatin1Char('/') + task;
        const QByteArray stat = readProcFile(path + QStringLiteral("/stat"));
        // The state follows the name in parentheses, which may itself hold any character.
        const int nameEnd = stat.lastIndexOf(')');
        const QByteArray state = nameEnd >= 0 ? stat.mid(nameEnd + 2, 1) : QByteArray("?");
        states += QStringLiteral("\n  thread %1 \"%2\" %3 in %4")
                      .arg(task, QString::fromUtf8(readProcFile(path + QStringLiteral("/comm"))),
                           QString::fromLatin1(state), QString::fromLatin1(readProcFile(path + QStringLiteral("/wchan"))));
    }
    return states;
}

QString withPending(const QStringList &lines, const QByteArray &pending)
{
    QStringList all = lines;
    if (!pending.isEmpty())
        all.append(QString::fromUtf8(pending) + QStringLiteral(" <no line break yet>"));
    return all.join(QLatin1Char('\n'));
}

} // namespace

ProgramRun::ProgramRun(const QString &program, const QStringList &arguments,
                       const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    process.waitForStarted(10000);
    startedPid = process.processId();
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

QString ProgramRun::processState() const
{
    if (startedPid == 0)
        return process.program() + QStringLiteral(" did not start: ") + process.errorString();
    const QString program = QStringLiteral("%1 (pid %2)").arg(process.program()).arg(startedPid);
    if (process.state() != QProcess::NotRunning)
        return program + QStringLiteral(" still running") + threadStates(startedPid);
    // Qt reports a crash's signal as its exit code.
    if (process.exitStatus() == QProcess::CrashExit)
        return program + QStringLiteral(" killed by signal %1 (%2)")
                             .arg(process.exitCode())
                             .arg(QString::fromLocal8Bit(::strsignal(process.exitCode())));
    return program + QStringLiteral(" exited with code %1").arg(process.exitCode());
}

QString ProgramRun::transcript() const
{
    return processState() + QStringLiteral("\nstdout:\n") + withPending(outLines, outPending) +
           QStringLiteral("\nstderr:\n") + withPending(errLines, errPending);
}
