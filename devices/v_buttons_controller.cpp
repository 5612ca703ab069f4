#include "v_buttons_controller.h"

#include <QDebug>
#include <QSerialPort>
#include <QTimer>

namespace {

constexpr int CONNECT_INTERVAL_MS = 3000;
constexpr int POWER_LEVEL_INDEX = 3;
constexpr ushort MAX_POWER_LEVEL_CODE = 255;
const QChar CARRIAGE_RETURN = QLatin1Char('\r');

// Only the read path reports these; they mean the line is dead (a vanished device reports
// ReadError on every turn of the event loop).
bool isLineLost(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ReadError || error == QSerialPort::ResourceError;
}

// The text of a chunk ends at its first NUL; whatever follows in that chunk is dropped.
QString decodeChunk(const QByteArray &chunk)
{
    const int end = chunk.indexOf('\0');
    return QString::fromUtf8(end < 0 ? chunk : chunk.left(end));
}

uchar powerLevelOf(const QString &message)
{
    if (message.size() <= POWER_LEVEL_INDEX)
        return 0;
    const ushort code = message.at(POWER_LEVEL_INDEX).unicode();
    return code <= MAX_POWER_LEVEL_CODE ? uchar(code) : uchar(0);
}

} // namespace

const QString VButtonsController::LOG_TAG = QStringLiteral("[VButtonsController]");
const QString VButtonsController::PORT_NAME = QStringLiteral("/dev/mireloSerial");
const QString VButtonsController::JACK_CONNECTED_MESSAGE = QStringLiteral("JACK_IN\r");
const QString VButtonsController::JACK_DISCONNECTED_MESSAGE = QStringLiteral("JACK_OUT\r");
const QString VButtonsController::POWER_BUTTON_SHORT_PRESS_MESSAGE = QStringLiteral("SB1S\r");
const QString VButtonsController::FONT_SIZE_BUTTON_SHORT_PRESS_MESSAGE = QStringLiteral("SB3S\r");
const QString VButtonsController::FONT_SIZE_BUTTON_LONG_PRESS_MESSAGE = QStringLiteral("SB3L\r");
const QString VButtonsController::POSITION_BUTTON_SHORT_PRESS_MESSAGE = QStringLiteral("SB2S\r");
const QString VButtonsController::POSITION_BUTTON_LONG_PRESS_MESSAGE = QStringLiteral("SB2L\r");
const QString VButtonsController::POSITION_BUTTON_RELEASED_MESSAGE = QStringLiteral("SB2U\r");
const QString VButtonsController::MICROPHONE_BUTTON_SHORT_PRESS_MESSAGE = QStringLiteral("SB4S\r");
const QString VButtonsController::MICROPHONE_BUTTON_LONG_PRESS_MESSAGE = QStringLiteral("SB4L\r");
const QString VButtonsController::MICROPHONE_BUTTON_RELEASED_MESSAGE = QStringLiteral("SB4U\r");
const QString VButtonsController::BACKSPACE_BUTTON_SHORT_PRESS_MESSAGE = QStringLiteral("SB5S\r");
const QString VButtonsController::BACKSPACE_BUTTON_LONG_PRESS_MESSAGE = QStringLiteral("SB5L\r");
const QRegExp VButtonsController::POWER_LEVEL_MESSAGE(QStringLiteral("pw_.{1}\r"), Qt::CaseSensitive,
                                                      QRegExp::RegExp);

VButtonsController::VButtonsController(unsigned /*pressedThreshold*/, unsigned /*unpressedThreshold*/,
                                       const std::chrono::milliseconds & /*pollingPeriod*/,
                                       QObject *parent)
    : QObject(parent), serialPort(new QSerialPort(PORT_NAME, this)), connectTimer(new QTimer(this))
{
    connectTimer->setInterval(CONNECT_INTERVAL_MS);
    connect(connectTimer, &QTimer::timeout, this, &VButtonsController::onConnect);
    connect(serialPort, &QSerialPort::readyRead, this, &VButtonsController::onBytesAvailable);
    // Queued: the error comes from inside the port's read notifier, which closing the port deletes.
    connect(serialPort, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) {
                if (!isLineLost(error) || !serialPort->isOpen())
                    return;
                qWarning() << LOG_TAG << "Serial port lost, reopening:" << error;
                serialPort->close();
                // A message cut off by the loss would be glued to the first one after the reopen.
                receiveBuffer.clear();
                connectTimer->start();
            },
            Qt::QueuedConnection);

    serialPort->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    serialPort->setParity(QSerialPort::NoParity);
    serialPort->setFlowControl(QSerialPort::NoFlowControl);
    serialPort->setDataBits(QSerialPort::Data8);
    serialPort->setStopBits(QSerialPort::OneStop);

    connectTimer->start();
    onConnect();
}

VButtonsController::~VButtonsController()
{
    if (serialPort->isOpen())
        serialPort->close();
}

void VButtonsController::onConnect()
{
    if (!serialPort->open(QIODevice::ReadOnly)) {
        qWarning() << LOG_TAG << "Failed to open serial port";
        return;
    }
    connectTimer->stop();
    qDebug() << LOG_TAG << "Serial port opened";
}

void VButtonsController::onBytesAvailable()
{
    const QByteArray chunk = serialPort->readAll();
    if (chunk.isEmpty())
        return;
    receiveBuffer += decodeChunk(chunk);
    qDebug() << LOG_TAG << "Receieved buffer:" << receiveBuffer;
    if (receiveBuffer.isEmpty())
        return;

    int start = 0;
    int lastConsumed = -1;
    while (start < receiveBuffer.size()) {
        const int end = receiveBuffer.indexOf(CARRIAGE_RETURN, start);
        if (end < 0)
            break;
        dispatchMessage(receiveBuffer.mid(start, end - start + 1));
        lastConsumed = end;
        start = end + 1;
    }
    if (lastConsumed >= 0)
        receiveBuffer.remove(0, lastConsumed + 1);
}

// A message holds a single carriage return, its last character: containing a constant means
// ending with it, so line noise in front of a message does not hide it.
void VButtonsController::dispatchMessage(const QString &message)
{
    if (message.contains(JACK_CONNECTED_MESSAGE))
        Q_EMIT jackConnected(true);
    else if (message.contains(JACK_DISCONNECTED_MESSAGE))
        Q_EMIT jackConnected(false);
    else if (message.contains(POWER_BUTTON_SHORT_PRESS_MESSAGE))
        Q_EMIT toggleMicrophoneMode();
    else if (message.contains(FONT_SIZE_BUTTON_SHORT_PRESS_MESSAGE))
        Q_EMIT changeFontSize();
    else if (message.contains(FONT_SIZE_BUTTON_LONG_PRESS_MESSAGE))
        Q_EMIT resetFontSize();
    else if (message.contains(POSITION_BUTTON_SHORT_PRESS_MESSAGE))
        Q_EMIT textDown();
    else if (message.contains(POSITION_BUTTON_LONG_PRESS_MESSAGE))
        Q_EMIT textUp(true);
    else if (message.contains(POSITION_BUTTON_RELEASED_MESSAGE))
        Q_EMIT textUp(false);
    else if (message.contains(BACKSPACE_BUTTON_SHORT_PRESS_MESSAGE))
        Q_EMIT removeLastPhrase();
    else if (message.contains(BACKSPACE_BUTTON_LONG_PRESS_MESSAGE))
        Q_EMIT clearTexts();
    else if (message.contains(POWER_LEVEL_MESSAGE))
        Q_EMIT newPowerLevel(powerLevelOf(message));
    else if (message.contains(MICROPHONE_BUTTON_SHORT_PRESS_MESSAGE))
        Q_EMIT toggleMicrophone();
    else if (message.contains(MICROPHONE_BUTTON_LONG_PRESS_MESSAGE))
        Q_EMIT microphoneButtonPressed(true);
    else if (message.contains(MICROPHONE_BUTTON_RELEASED_MESSAGE))
        Q_EMIT microphoneButtonPressed(false);
    else
        qDebug() << LOG_TAG << "Unknown message: " << message;
}
