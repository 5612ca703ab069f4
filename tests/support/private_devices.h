#pragma once

#include <QString>

// Gives this process a mount namespace of its own whose /dev and /run/lock (/var/lock) are
// private: the serial line that a test links at /dev/mireloSerial, its lock file and the ptys
// behind it are seen by this process and its children only. A running program or a second suite
// on the machine can neither take the test's line nor hand the program under test the machine's
// real port. /dev keeps the common nodes (null, zero, full, random, urandom, tty, pts, shm, fd).
//
// Call it first thing in main, before any thread starts (a thread stays in the namespace it began
// in); needs root. False with the reason in error.
bool enterPrivateDevices(QString *error);

// enterPrivateDevices, or the process ends with the reason on standard error: a suite that
// needs the private line must not run on the machine's.
void enterPrivateDevicesOrExit();

// QTEST_GUILESS_MAIN for a suite that runs on private devices (the suite includes QtTest).
#define PRIVATE_DEVICES_GUILESS_MAIN(TestObject)                                                  \
    int main(int argc, char *argv[])                                                             \
    {                                                                                            \
        enterPrivateDevicesOrExit();                                                             \
        QCoreApplication app(argc, argv);                                                        \
        TestObject test;                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                               \
        return QTest::qExec(&test, argc, argv);                                                  \
    }
