#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>

#include "v_led_controller.h"

// The LED ring's wire, seen through its system calls while the object lives: every frame sent,
// the descriptor it was sent on, and how often the device was opened. Opening succeeds unless
// told otherwise. One at a time, on the thread that drives the ring.
class SpiWire
{
public:
    explicit SpiWire(bool deviceAvailable = true);
    ~SpiWire();
    SpiWire(const SpiWire &) = delete;
    SpiWire &operator=(const SpiWire &) = delete;

    QList<QByteArray> frames() const;
    QList<int> frameDescriptors() const;
    int opens() const;
    void clear();

    // The 54-byte frame that lights the given LEDs green and leaves the others dark.
    static QByteArray frameLighting(const QSet<int> &leds);

private:
    VLedController::SystemCalls saved{};
};
