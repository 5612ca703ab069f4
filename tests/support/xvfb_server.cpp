#include "xvfb_server.h"

#include <QDeadlineTimer>

XvfbServer::XvfbServer(const QString &screen)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                           QStringLiteral("-screen"), QStringLiteral("0"), screen,
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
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
