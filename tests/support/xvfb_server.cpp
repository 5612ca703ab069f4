#include "xvfb_server.h"

#include <QDeadlineTimer>

XvfbServer::XvfbServer(const QString &screen)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // No path under /tmp/.X11-unix, which is the whole machine's: -displayfd picks a number free
    // among this network namespace's abstract sockets, so a server of another namespace (a suite
    // under `unshare -n`) may hold the same number there and remove the path when it ends. Xvfb
    // then listens anew at its next reset but leaves the old descriptor in its poll set, and the
    // client that gets that descriptor is never served (XOpenDisplay waits for ever).
    process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                           QStringLiteral("-screen"), QStringLiteral("0"), screen,
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                           QStringLiteral("-nolisten"), QStringLiteral("unix")});
    if (!process.waitForStarted(10000))
        return;
    // The server writes its display number once it accepts clients.
    const QDeadlineTimer deadline(20000);
    while (!process.canReadLine() && !deadline.hasExpired()) {
        if (!process.waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    const QByteArray line = process.readLine().trimmed();
    if (!line.isEmpty())
        displayName = QStringLiteral(":") + QString::fromLatin1(line);
}

XvfbServer::~XvfbServer()
{
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
