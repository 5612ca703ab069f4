#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A disk of the test's own that it can fill and empty again: a tmpfs of the given size (mount's
// size option, e.g. "64k") on a new directory made from directoryTemplate, unmounted and removed
// with the object. Needs root; made inside the process's own mount namespace
// (enterPrivateDevices), it vanishes with the process even when a test dies.
class SmallDisk
{
public:
    SmallDisk(const QString &directoryTemplate, const QByteArray &size);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return mounted; }
    // Why it is not mounted.
    const QString &error() const { return failure; }
    QString path() const { return directory.path(); }
    QString filePath(const QString &name) const { return directory.filePath(name); }

    // Takes every free block with a file of its own, so that the next write that needs a new
    // block fails with ENOSPC (a file's last, partly used block still takes bytes). False when
    // the filler could not be written.
    bool fill();
    // Removes the filler: the space is back.
    void empty();

private:
    QTemporaryDir directory;
    bool mounted = false;
    QString failure;
};
