#pragma once

#include "v_serial_message_reader.h"

#include <QObject>
#include <QRegExp>
#include <QString>

#include <chrono>

class QSerialPort;
class QTimer;

// The microcontroller that watches the buttons, the jack socket and the battery: short ASCII
// messages, each ending in a carriage return, read from a serial line and turned into signals.
class VButtonsController : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;
    static const QString PORT_NAME;
    static const QString JACK_CONNECTED_MESSAGE;
    static const QString JACK_DISCONNECTED_MESSAGE;
    static const QString POWER_BUTTON_SHORT_PRESS_MESSAGE;
    static const QString FONT_SIZE_BUTTON_SHORT_PRESS_MESSAGE;
    static const QString FONT_SIZE_BUTTON_LONG_PRESS_MESSAGE;
    static const QString POSITION_BUTTON_SHORT_PRESS_MESSAGE;
    static const QString POSITION_BUTTON_LONG_PRESS_MESSAGE;
    static const QString POSITION_BUTTON_RELEASED_MESSAGE;
    static const QString MICROPHONE_BUTTON_SHORT_PRESS_MESSAGE;
    static const QString MICROPHONE_BUTTON_LONG_PRESS_MESSAGE;
    static const QString MICROPHONE_BUTTON_RELEASED_MESSAGE;
    static const QString BACKSPACE_BUTTON_SHORT_PRESS_MESSAGE;
    static const QString BACKSPACE_BUTTON_LONG_PRESS_MESSAGE;
    static const QRegExp POWER_LEVEL_MESSAGE;

    // What a message means: the first row of the classification that it matches.
    enum class Event {
        JackConnected,
        JackDisconnected,
        PowerButtonShortPress,
        FontSizeButtonShortPress,
        FontSizeButtonLongPress,
        PositionButtonShortPress,
        PositionButtonLongPress,
        PositionButtonReleased,
        BackspaceButtonShortPress,
        BackspaceButtonLongPress,
        PowerLevel,
        MicrophoneButtonShortPress,
        MicrophoneButtonLongPress,
        MicrophoneButtonReleased,
        Unknown,
    };

    // The three values are the firmware's business; they are taken and not used.
    VButtonsController(unsigned pressedThreshold, unsigned unpressedThreshold,
                       const std::chrono::milliseconds &pollingPeriod, QObject *parent = nullptr);
    ~VButtonsController() override;

    // message: one message, its carriage return last.
    static Event classify(const QString &message);
    // The level of a power-level message: the code of its character at index 3; 0 when it has
    // none or the code is above 255.
    static uchar powerLevelOf(const QString &message);

Q_SIGNALS:
    void toggleMicrophoneMode();
    void toggleMicrophone();
    void microphoneButtonPressed(bool pressed);
    void changeFontSize();
    void resetFontSize();
    void textUp(bool start);
    void textDown();
    void removeLastPhrase();
    void clearTexts();
    void newPowerLevel(uchar powerLevelPercent);
    void jackConnected(bool connected);

private Q_SLOTS:
    void onConnect();
    void onBytesAvailable();

private:
    void dispatchMessage(const QString &message);

    QSerialPort *serialPort = nullptr;
    VSerialMessageReader receiveBuffer;
    QTimer *connectTimer = nullptr;
};
