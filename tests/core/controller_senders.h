#pragma once

// The controller's real senders as its tests drive them. Each returns once the sender has emitted
// the given signal (the last one the input causes), so that the controller's receivers have run.

#include "fake_http_server.h"
#include "serial_line.h"
#include "v_bluetooth_controller.h"
#include "v_buttons_controller.h"

#include <QSignalSpy>
#include <QtTest>

namespace controller_senders {

constexpr int SENDER_WAIT_MS = 30000;

} // namespace controller_senders

// The microcontroller sends one message on the serial line.
template <typename Signal>
void fromMicrocontroller(SerialLine &line, VButtonsController *buttons, const QByteArray &message, Signal signal)
{
    QVERIFY(buttons);
    QSignalSpy emitted(buttons, signal);
    QVERIFY2(line.write(message), qPrintable(line.log()));
    QVERIFY2(!emitted.isEmpty() || emitted.wait(controller_senders::SENDER_WAIT_MS), message.constData());
}

// The phone bridge's next settings reply.
template <typename Signal>
void fromPhone(FakeHttpServer &bridge, VBluetoothController *phone, const QByteArray &reply, Signal signal)
{
    QVERIFY(phone);
    QSignalSpy emitted(phone, signal);
    bridge.enqueueResponse("/settings", 200, reply);
    QVERIFY2(!emitted.isEmpty() || emitted.wait(controller_senders::SENDER_WAIT_MS), reply.constData());
}
