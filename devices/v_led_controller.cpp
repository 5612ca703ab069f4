#include "v_led_controller.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned LED_COUNT = 12;
constexpr size_t BYTES_PER_LED = 4;
constexpr uint8_t LED_HEADER = 0x1F;
constexpr uint32_t SPI_SPEED_HZ = 32000000;
constexpr uint8_t SPI_BITS_PER_WORD = 8;
constexpr int DEGREES_PER_LED = 30;
// Direction 0 degrees falls on this LED.
constexpr int LED_OF_ZERO_DEGREES = 2;

// Start frame, the LEDs, end bytes.
constexpr size_t START_BYTES = 4;
constexpr size_t END_BYTES = 2;
constexpr size_t FRAME_SIZE = START_BYTES + LED_COUNT * BYTES_PER_LED + END_BYTES;

// ::open and ::ioctl are variadic and cannot be stored in the function pointers directly.
int realOpen(const char *path, int flags)
{
    return ::open(path, flags);
}

int realIoctl(int fd, unsigned long request, void *argument)
{
    return ::ioctl(fd, request, argument);
}

int realClose(int fd)
{
    return ::close(fd);
}

void sleepFully(const std::chrono::seconds &gap)
{
    timespec remaining{static_cast<time_t>(gap.count()), 0};
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

} // namespace

const std::string VLedController::LOG_TAG = "[VLedController] ";
VLedController::SystemCalls VLedController::systemCalls = {realOpen, realIoctl, realClose};

VLedController::VLedController() : ledFrames(LED_COUNT * BYTES_PER_LED, 0)
{
    for (size_t offset = 0; offset < ledFrames.size(); offset += BYTES_PER_LED)
        ledFrames[offset] = LED_HEADER;
}

VLedController::~VLedController()
{
    close();
}

void VLedController::setPixelRGB(unsigned index, uint8_t r, uint8_t g, uint8_t b)
{
    if (index >= LED_COUNT)
        return;
    const size_t offset = index * BYTES_PER_LED;
    ledFrames[offset + 1] = b;
    ledFrames[offset + 2] = g;
    ledFrames[offset + 3] = r;
}

void VLedController::clearAll()
{
    for (unsigned index = 0; index < LED_COUNT; ++index)
        setPixelRGB(index, 0, 0, 0);
}

void VLedController::refresh()
{
    std::array<uint8_t, FRAME_SIZE> frame{};
    std::copy(ledFrames.begin(), ledFrames.end(), frame.begin() + START_BYTES);
    frame[FRAME_SIZE - 2] = 0x01;
    frame[FRAME_SIZE - 1] = 0x01;

    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(frame.data());
    transfer.len = FRAME_SIZE;
    transfer.speed_hz = SPI_SPEED_HZ;
    transfer.bits_per_word = SPI_BITS_PER_WORD;

    if (systemCalls.ioctl(spiDevice, SPI_IOC_MESSAGE(1), &transfer) < 1)
        std::cerr << LOG_TAG << "Can't send spi message" << std::endl;
}

void VLedController::disableLeds()
{
    clearAll();
    refresh();
}

void VLedController::close()
{
    if (spiDevice == -1)
        return;
    disableLeds();
    systemCalls.close(spiDevice);
    spiDevice = -1;
}

int VLedController::openSpiDev(unsigned bus, unsigned chipSelect)
{
    const std::string path = "/dev/spidev" + std::to_string(bus) + "." + std::to_string(chipSelect);
    const int fd = systemCalls.open(path.c_str(), O_RDWR);
    if (fd == -1) {
        std::cerr << LOG_TAG << "Can't open " << path << " (try 'sudo')" << std::endl;
        return -1;
    }
    // The ring has no chip-select line; a device that refuses either setting still takes frames.
    uint8_t mode = static_cast<uint8_t>(SPI_MODE_0 | SPI_NO_CS);
    systemCalls.ioctl(fd, SPI_IOC_WR_MODE, &mode);
    uint32_t speed = SPI_SPEED_HZ;
    systemCalls.ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    return fd;
}

int VLedController::tryOpenSpiDev(int retries, const std::chrono::seconds &gap, unsigned bus, unsigned chipSelect)
{
    for (int failures = 0;;) {
        const int fd = openSpiDev(bus, chipSelect);
        if (fd != -1)
            return fd;
        ++failures;
        if (failures > retries)
            return -1;
        std::cerr << LOG_TAG << "Failed to open SPI! Retry [" << failures << "] in " << gap.count() << " seconds."
                  << std::endl;
        if (gap > std::chrono::seconds::zero())
            sleepFully(gap);
    }
}

bool VLedController::init()
{
    // Re-initialising an open ring must not leak its descriptor.
    close();
    spiDevice = tryOpenSpiDev(1, RETRY_GAP_SEC, 0, 0);
    if (spiDevice < 0)
        return false;
    disableLeds();
    return true;
}

void VLedController::showDirectionToSoundSource(int angle)
{
    std::cout << LOG_TAG << "Showing direction: " << angle << std::endl;
    if (spiDevice < 0 && !init()) {
        std::cerr << LOG_TAG << "Direction to sound source was not shown" << std::endl;
        return;
    }
    clearAll();
    // Angles below 0 wrap around the ring rather than giving a negative LED.
    const int ledCount = static_cast<int>(LED_COUNT);
    const int centre = ((angle / DEGREES_PER_LED + LED_OF_ZERO_DEGREES) % ledCount + ledCount) % ledCount;
    const int before = (centre + ledCount - 1) % ledCount;
    const int after = (centre + 1) % ledCount;
    for (const int index : {before, centre, after})
        setPixelRGB(static_cast<unsigned>(index), 0, 255, 0);
    refresh();
}

bool VLedController::isLit() const
{
    if (spiDevice < 0)
        return false;
    for (size_t offset = 0; offset < ledFrames.size(); offset += BYTES_PER_LED) {
        if (ledFrames[offset + 1] != 0 || ledFrames[offset + 2] != 0 || ledFrames[offset + 3] != 0)
            return true;
    }
    return false;
}
