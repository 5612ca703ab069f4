#pragma once

#include "unique_fd.h"

#include <QString>

#include <functional>

// A network namespace, held by a descriptor: it lasts while this object does, or a socket made in
// it. A socket belongs for good to the namespace of the thread that made it, and a program to that
// of the thread that started it, so one process may serve several namespaces, a thread each.
class NetworkNamespace
{
public:
    // The calling thread's namespace.
    static NetworkNamespace current();
    // A new one, which holds only a loopback, down; needs root.
    static NetworkNamespace create();

    NetworkNamespace(NetworkNamespace &&) = default;
    NetworkNamespace &operator=(NetworkNamespace &&) = default;

    bool isValid() const { return fd.isValid(); }
    QString errorString() const { return error; }

    // Moves the calling thread into it, for the rest of the thread's life: better on a thread of
    // one's own (run()).
    bool enter() const;
    // Runs work on a thread of its own inside, and waits for it; false if work is, or the thread
    // could not enter.
    bool run(const std::function<bool()> &work) const;
    // What names it to other programs while this object lives, as ip(8)'s "netns" takes it.
    QString path() const;

private:
    NetworkNamespace() = default;

    UniqueFd fd;
    QString error;
};
