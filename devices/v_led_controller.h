#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The ring of 12 RGB LEDs on spidev 0.0: three neighbouring LEDs light green toward the speaker.
// Not thread-safe; the controller calls it from the main thread only.
class VLedController
{
public:
    static const std::string LOG_TAG;
    static constexpr std::chrono::seconds RETRY_GAP_SEC{1};

    // The system calls the ring goes through. Tests replace them to see the frames on the wire;
    // the defaults are the real open, ioctl and close.
    struct SystemCalls
    {
        int (*open)(const char *path, int flags);
        int (*ioctl)(int fd, unsigned long request, void *argument);
        int (*close)(int fd);
    };
    static SystemCalls systemCalls;

    VLedController();
    ~VLedController();
    VLedController(const VLedController &) = delete;
    VLedController &operator=(const VLedController &) = delete;

    void setPixelRGB(unsigned index, uint8_t r, uint8_t g, uint8_t b);
    void clearAll();
    void refresh();
    void disableLeds();
    void close();
    static int openSpiDev(unsigned bus, unsigned chipSelect);
    static int tryOpenSpiDev(int retries, const std::chrono::seconds &gap, unsigned bus, unsigned chipSelect);
    bool init();
    // Callers pass 0 to 360 degrees.
    void showDirectionToSoundSource(int angle);
    // The ring is open and its colours, as last set, light at least one LED: a ring that was
    // never opened (absent here) is dark whatever was set.
    bool isLit() const;

private:
    int spiDevice = -1;
    std::vector<uint8_t> ledFrames;
};
