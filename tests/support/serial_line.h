#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The microcontroller's serial line as the device sees it: a pty pair made by socat, one end
// linked at the device path, the other written by the test as the microcontroller would.
class SerialLine
{
public:
    static const QString DEVICE_PATH;

    // Connects the line at once unless told otherwise.
    explicit SerialLine(bool connectNow = true);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Makes the pty pair and waits (bounded) until both ends exist. False when socat fails.
    bool connect();
    // Ends socat: the device end vanishes as a microcontroller unplugged would.
    void disconnect();
    bool isConnected() const { return socat.state() == QProcess::Running; }
    // Writes the bytes to the microcontroller's end in one write; false when it cannot.
    bool write(const QByteArray &bytes);
    // socat's own messages, for failure reports.
    QString log();

private:
    QTemporaryDir folder;
    QProcess socat;
    QByteArray socatLog;
};
