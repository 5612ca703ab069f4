#pragma once

#include <QDateTime>
#include <QString>

#include <fstream>

// The text log of one run: one UTF-8 line per published text, each written through to the file
// at once. A log that cannot be opened stays closed and drops every line silently. A line that
// cannot be written (a full disk) is lost with a warning and not retried; the log goes on with
// the next line, which starts on a line of its own.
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
    // A failed write left the start of a line in the file without its line feed.
    bool lineCut = false;
};
