#pragma once

#include <QProcess>
#include <QString>

// An Xvfb server of the test's own; the display number is picked by the server (-displayfd).
// Clients of this network namespace only reach it: it listens on no path under /tmp/.X11-unix.
class XvfbServer
{
public:
    explicit XvfbServer(const QString &screen = QStringLiteral("1280x720x24"));
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Empty when the server did not start.
    QString display() const { return displayName; }

private:
    QProcess process;
    QString displayName;
};
