#pragma once

// What the controller's suites share: their process, and the controller's real senders as the
// tests drive them.

#include "fake_http_server.h"
#include "private_devices.h"
#include "serial_line.h"
#include "v_bluetooth_controller.h"
#include "v_buttons_controller.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace controller_senders {

constexpr int SENDER_WAIT_MS = 30000;

} // namespace controller_senders

// Own: the suite starts a sound server of its own and points the controller at it.
enum class SoundServer { Own, None };

// Runs the suite in a process of its own kind: private devices, settings of its own (the
// application's names find the file under XDG_CONFIG_HOME); without a sound server also a home
// of its own, where drop files are looked for. Call it as main's only statement.
template <typename TestObject>
int runControllerSuite(int argc, char *argv[], SoundServer soundServer)
{
    enterPrivateDevicesOrExit();
    static QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    if (soundServer == SoundServer::None) {
        static QTemporaryDir userHome;
        qputenv("HOME", userHome.path().toUtf8());
        // The controller runs on without one.
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + configHome.filePath(QStringLiteral("no-pulse"))).toUtf8());
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvaro"));
    QCoreApplication::setApplicationName(QStringLiteral("pelmora"));
    TestObject test;
    return QTest::qExec(&test, argc, argv);
}

// Each sender returns once it has emitted the given signal (the last one the input causes), so
// that the controller's receivers have run.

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
