#pragma once

#include <QHash>
#include <QString>

#include <sys/types.h>

// Reads the drop files for the poll, on the main thread: regular files only, opened without
// blocking (opening a FIFO waits for a writer; a device under a drop file's name may never end),
// and only a bounded beginning of each. Remembers, by path, which file it read last, so that a
// file that stays in place is warned about once and can be told from a new or changed one.
class VDropFileReader
{
public:
    // Bytes of a file that are read; a drop file is a message, and the text goes to the screen,
    // the logs, the phone and the chat at every poll.
    static constexpr qint64 MAX_BYTES = 64 * 1024;

    struct Content
    {
        // The text up to its first NUL, within the first MAX_BYTES bytes; empty when the file
        // is missing or cannot be read.
        QString text;
        // The same file as at this path's previous read, not modified since.
        bool unchanged = false;
    };

    Content read(const QString &path);

private:
    // What tells one file, and one version of it, from another.
    struct Version
    {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 modifiedNs = 0;
        qint64 size = 0;
        bool operator==(const Version &other) const;
    };

    static Version versionOf(const struct stat &status);
    // Records the version read now; true when it is the one read before.
    bool remember(const QString &path, const Version &version);

    QHash<QString, Version> lastRead;
};
