#include "v_buttons_controller.h"

#include <QDebug>
#include <QSerialPort>
#include <QTimer>

namespace {

constexpr int CONNECT_INTERVAL_MS = 3000;
constexpr int POWER_LEVEL_INDEX = 3;
constexpr ushort MAX_POWER_LEVEL_CODE = 255;

// Only the read path reports these; they mean the line is dead (a vanished device reports
// ReadError on every turn of the event loop).
bool isLineLost(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ReadError || error == QSerialPort::ResourceError;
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

uchar VButtonsController::powerLevelOf(const QString &message)
{
    if (message.size() <= POWER_LEVEL_INDEX)
        return 0;
    const ushort code = message.at(POWER_LEVEL_INDEX).unicode();
    return code <= MAX_POWER_LEVEL_CODE ? uchar(code) : uchar(0);
}

void VButtonsController::onBytesAvailable()
{
    const QByteArray chunk = serialPort->readAll();
    if (chunk.isEmpty())
        return;
    receiveBuffer.append(chunk);
    // The whole buffer: the read and what waited before it for a carriage return (at most
    // VSerialMessageReader::MAX_PENDING characters).
    qDebug() << LOG_TAG << "Receieved buffer:" << receiveBuffer.pending();
    const int dropped =
        receiveBuffer.takeMessages([this](const QString &message) { dispatchMessage(message); });
    if (dropped > 0)
        qWarning() << LOG_TAG << "Dropped" << dropped << "characters without a carriage return";
}

// A message holds a single carriage return, its last character: containing a constant means
// ending with it, so line noise in front of a message does not hide it.
VButtonsController::Event VButtonsController::classify(const QString &message)
{
    if (message.contains(JACK_CONNECTED_MESSAGE))
        return Event::JackConnected;
    if (message.contains(JACK_DISCONNECTED_MESSAGE))
        return Event::JackDisconnected;
    if (message.contains(POWER_BUTTON_SHORT_PRESS_MESSAGE))
        return Event::PowerButtonShortPress;
    if (message.contains(FONT_SIZE_BUTTON_SHORT_PRESS_MESSAGE))
        return Event::FontSizeButtonShortPress;
    if (message.contains(FONT_SIZE_BUTTON_LONG_PRESS_MESSAGE))
        return Event::FontSizeButtonLongPress;
    if (message.contains(POSITION_BUTTON_SHORT_PRESS_MESSAGE))
        return Event::PositionButtonShortPress;
    if (message.contains(POSITION_BUTTON_LONG_PRESS_MESSAGE))
        return Event::PositionButtonLongPress;
    if (message.contains(POSITION_BUTTON_RELEASED_MESSAGE))
        return Event::PositionButtonReleased;
    if (message.contains(BACKSPACE_BUTTON_SHORT_PRESS_MESSAGE))
        return Event::BackspaceButtonShortPress;
    if (message.contains(BACKSPACE_BUTTON_LONG_PRESS_MESSAGE))
        return Event::BackspaceButtonLongPress;
    if (message.contains(POWER_LEVEL_MESSAGE))
        return Event::PowerLevel;
    if (message.contains(MICROPHONE_BUTTON_SHORT_PRESS_MESSAGE))
        return Event::MicrophoneButtonShortPress;
    if (message.contains(MICROPHONE_BUTTON_LONG_PRESS_MESSAGE))
        return Event::MicrophoneButtonLongPress;
    if (message.contains(MICROPHONE_BUTTON_RELEASED_MESSAGE))
        return Event::MicrophoneButtonReleased;
    return Event::Unknown;
}

// Each signal is emitted at once: its receivers run before the next message is looked at.
void VButtonsController::dispatchMessage(const QString &message)
{
    switch (classify(message)) {
    case Event::JackConnected:
        Q_EMIT jackConnected(true);
        break;
    case Event::JackDisconnected:
        Q_EMIT jackConnected(false);
        break;
    case Event::PowerButtonShortPress:
        Q_EMIT toggleMicrophoneMode();
        break;
    case Event::FontSizeButtonShortPress:
        Q_EMIT changeFontSize();
        break;
    case Event::FontSizeButtonLongPress:
        Q_EMIT resetFontSize();
        break;
    case Event::PositionButtonShortPress:
        Q_EMIT textDown();
        break;
    case Event::PositionButtonLongPress:
        Q_EMIT textUp(true);
        break;
    case Event::PositionButtonReleased:
        Q_EMIT textUp(false);
        break;
    case Event::BackspaceButtonShortPress:
        Q_EMIT removeLastPhrase();
        break;
    case Event::BackspaceButtonLongPress:
        Q_EMIT clearTexts();
        break;
    case Event::PowerLevel:
        Q_EMIT newPowerLevel(powerLevelOf(message));
        break;
    case Event::MicrophoneButtonShortPress:
        Q_EMIT toggleMicrophone();
        break;
    case Event::MicrophoneButtonLongPress:
        Q_EMIT microphoneButtonPressed(true);
        break;
    case Event::MicrophoneButtonReleased:
        Q_EMIT microphoneButtonPressed(false);
        break;
    case Event::Unknown:
        qDebug() << LOG_TAG << "Unknown message: " << message;
        break;
    }
}
