#include "serial_line.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

const QString SerialLine::DEVICE_PATH = QStringLiteral("/dev/mireloSerial");

namespace {

QString peerPath(const QTemporaryDir &folder)
{
    return folder.filePath(QStringLiteral("microcontroller"));
}

} // namespace

SerialLine::SerialLine(bool connectNow)
{
    if (connectNow)
        connect();
}

SerialLine::~SerialLine()
{
    disconnect();
}

bool SerialLine::connect()
{
    disconnect();
    // A link left by a killed run would make socat fail.
    QFile::remove(DEVICE_PATH);
    socat.setProcessChannelMode(QProcess::MergedChannels);
    socat.start(QStringLiteral("socat"),
                {QStringLiteral("-d"), QStringLiteral("-d"),
                 QStringLiteral("pty,raw,echo=0,link=") + DEVICE_PATH,
                 QStringLiteral("pty,raw,echo=0,link=") + peerPath(folder)});
    if (!socat.waitForStarted(10000))
        return false;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && socat.state() == QProcess::Running) {
        // socat announces the transfer once both ends are made and linked.
        socatLog += socat.readAll();
        if (socatLog.contains("starting data transfer loop") && QFile::exists(DEVICE_PATH) &&
            QFile::exists(peerPath(folder)))
            return true;
        socat.waitForReadyRead(50);
    }
    return false;
}

void SerialLine::disconnect()
{
    if (socat.state() == QProcess::NotRunning)
        return;
    // SIGTERM: socat removes its links on the way out.
    socat.terminate();
    if (!socat.waitForFinished(10000)) {
        socat.kill();
        socat.waitForFinished(10000);
    }
    socatLog += socat.readAll();
    QFile::remove(DEVICE_PATH);
    QFile::remove(peerPath(folder));
}

bool SerialLine::write(const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(peerPath(folder)).constData(), O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return false;
    const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    ::close(fd);
    return written == bytes.size();
}

QString SerialLine::log()
{
    socatLog += socat.readAll();
    return QString::fromLocal8Bit(socatLog);
}
