#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// A program under test, with its standard output and error collected line by line.
class ProgramRun
{
public:
    ProgramRun(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment);
    ~ProgramRun();
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    qint64 pid() const { return process.processId(); }
    // Waits, at most timeoutMs, for a line of either stream that contains text, serving the
    // calling thread's events meanwhile.
    bool waitForLine(const QString &text, int timeoutMs);
    // How many lines of either stream, collected up to now, contain text.
    int countLines(const QString &text);
    bool waitForFinished(int timeoutMs);
    bool finishedNormally() const;
    int exitCode() const { return process.exitCode(); }

    const QStringList &stdoutLines() const { return outLines; }
    const QStringList &stderrLines() const { return errLines; }
    // For failure messages: what became of the process (running, with where each of its threads
    // waits; exited with its code; killed by its signal), then every line of both streams,
    // a last line without its line break included.
    QString transcript() const;

private:
    void collect();
    void waitForOutput(int timeoutMs);
    bool hasLine(const QString &text) const;
    QString processState() const;

    QProcess process;
    // For the report once the process has ended.
    qint64 startedPid = 0;
    QByteArray outPending;
    QByteArray errPending;
    QStringList outLines;
    QStringList errLines;
};
