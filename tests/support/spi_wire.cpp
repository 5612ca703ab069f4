#include "spi_wire.h"

#include <linux/spi/spidev.h>

#include <cstdint>

namespace {

constexpr int DEVICE_FD = 1000;

struct Recorded
{
    bool deviceAvailable = true;
    QList<QByteArray> frames;
    QList<int> descriptors;
    int opens = 0;
};

Recorded recorded;

int fakeOpen(const char *, int)
{
    ++recorded.opens;
    return recorded.deviceAvailable ? DEVICE_FD : -1;
}

int fakeIoctl(int fd, unsigned long request, void *argument)
{
    if (request != SPI_IOC_MESSAGE(1))
        return 0;
    const auto *transfer = static_cast<const spi_ioc_transfer *>(argument);
    recorded.frames << QByteArray(reinterpret_cast<const char *>(uintptr_t(transfer->tx_buf)), int(transfer->len));
    recorded.descriptors << fd;
    return fd == DEVICE_FD ? int(transfer->len) : -1;
}

int fakeClose(int)
{
    return 0;
}

} // namespace

SpiWire::SpiWire(bool deviceAvailable)
{
    recorded = Recorded();
    recorded.deviceAvailable = deviceAvailable;
    saved = VLedController::systemCalls;
    VLedController::systemCalls = {&fakeOpen, &fakeIoctl, &fakeClose};
}

SpiWire::~SpiWire()
{
    VLedController::systemCalls = saved;
}

QList<QByteArray> SpiWire::frames() const
{
    return recorded.frames;
}

QList<int> SpiWire::frameDescriptors() const
{
    return recorded.descriptors;
}

int SpiWire::opens() const
{
    return recorded.opens;
}

void SpiWire::clear()
{
    recorded.frames.clear();
    recorded.descriptors.clear();
    recorded.opens = 0;
}

QByteArray SpiWire::frameLighting(const QSet<int> &leds)
{
    QByteArray frame(4, '\0');
    for (int led = 0; led < 12; ++led)
        frame += leds.contains(led) ? QByteArray("\x1f\x00\xff\x00", 4) : QByteArray("\x1f\x00\x00\x00", 4);
    return frame + QByteArray("\x01\x01", 2);
}
