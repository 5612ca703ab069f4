#pragma once

#include <QDate>
#include <QList>
#include <QString>

// The daily log on a removable volume mounted under /media: looked up afresh for every line, so
// that a stick plugged in or pulled out takes effect at the next line; no file stays open.
class VUsbLog
{
public:
    struct Volume
    {
        QString rootPath;
        bool readOnly = false;
        qint64 bytesTotal = 0;
        qint64 bytesAvailable = 0;
        bool ready = false;
        // The volume of "/" (same device and root path).
        bool systemRoot = false;
    };

    static QList<Volume> mountedVolumes();
    // The root path of the first volume fit for the log, or the empty string.
    static QString suitableVolume(const QList<Volume> &volumes);
    static QString fileName(unsigned deviceId, const QDate &date);
    // One line: the text without one leading "+", forced to the medium. A line that cannot be
    // written (a full stick) is lost with a warning; the next one starts on a line of its own.
    static void append(const QString &path, const QString &phrase);
    static void removeLastLine(const QString &path);
};
