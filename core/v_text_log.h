#pragma once

#include <QDateTime>
#include <QString>

#include <fstream>

// The text log of one run: one UTF-8 line per published text, flushed per line, in a file named
// after the start time. A log that cannot be opened stays failed and drops every line silently.
class VTextLog
{
public:
    VTextLog() = default;

    // Appends to an existing file of the same name, so that a run started within the same
    // second as an earlier one keeps that run's lines. The directory is not created.
    void open(const QString &directory, const QDateTime &startTime);

    static QString fileName(const QDateTime &startTime);

    void writeLine(const QString &text);
    bool isOpen() const;

private:
    std::ofstream stream;
};
