// The LED ring as the SPI bus sees it. There is no spidev here, so the system calls are replaced by a
// fake device that records every call and the bytes on the wire; one test goes through the real calls.
#include "v_led_controller.h"

#include "captured_stream.h"
#include "stdout_capture.h"

#include <QFile>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

namespace {

// Stands in for the descriptor the fake open hands out; every recorded ioctl and close on the open
// ring shows it, as in "message 1000".
constexpr int FAKE_FD = 1000;
// A failure count so large that fakeOpen never counts it down, so the device stays absent for the
// whole test.
constexpr int NEVER = INT_MAX;
const QString CANT_OPEN = QStringLiteral("[VLedController] Can't open /dev/spidev0.0 (try 'sudo')");
const QString CANT_SEND = QStringLiteral("[VLedController] Can't send spi message");
const QString NOT_SHOWN = QStringLiteral("[VLedController] Direction to sound source was not shown");

// Builds the warning that tryOpenSpiDev writes between two attempts: count is the retry number
// from 1, gap the seconds it is about to wait.
QString retryLine(int count, int gap)
{
    return QStringLiteral("[VLedController] Failed to open SPI! Retry [%1] in %2 seconds.").arg(count).arg(gap);
}

// One system call that reached the fake device, rendered for comparison; transfers keep their record and bytes.
struct Call
{
    // The rendered call, such as "open /dev/spidev0.0 O_RDWR" or "message 1000", which trace()
    // collects for whole-sequence comparisons.
    QString text;
    // A byte copy of the transfer record, so transferRecord can check each field after the
    // controller's own record is gone.
    spi_ioc_transfer transfer{};
    // The transmitted bytes, copied during the ioctl because the controller's buffer may change or
    // be freed before the test looks.
    QByteArray frame;
};

// All state of the fake device; init() replaces it with a fresh value, so every test starts with a
// present device and an empty call list.
struct FakeSpi
{
    // Each open fails with ENOENT while this is above zero, counting down by one; 2 means the
    // third open succeeds.
    int failuresBeforeSuccess = 0; // NEVER: the device is absent
    // The ioctl's return for a transfer; 54 is the whole frame, while failedTransfer sets -1, 0 or
    // 1 to see which counts as a send.
    int transferResult = 54;       // what a transfer on the open device returns
    std::vector<Call> calls;
};

FakeSpi fake;
// The controller's own table, saved once in initTestCase so cleanup can restore it after each test
// swaps in the fakes.
VLedController::SystemCalls realCalls;

// Records every attempt before deciding its outcome, so failed opens appear in trace() just like
// successful ones.
int fakeOpen(const char *path, int flags)
{
    const QString flagText = flags == O_RDWR ? QStringLiteral("O_RDWR") : QString::number(flags, 16);
    fake.calls.push_back({QStringLiteral("open %1 %2").arg(QString::fromUtf8(path), flagText), {}, {}});
    // Fails while failures remain; with NEVER the count is left alone, so the device never
    // appears.
    if (fake.failuresBeforeSuccess > 0) {
        if (fake.failuresBeforeSuccess != NEVER)
            --fake.failuresBeforeSuccess;
        errno = ENOENT;
        return -1;
    }
    return FAKE_FD;
}

// Sorts the request into mode, speed, a one-transfer message or anything else, and records it
// before checking the descriptor.
int fakeIoctl(int fd, unsigned long request, void *argument)
{
    Call call;
    if (request == SPI_IOC_WR_MODE) {
        call.text = QStringLiteral("mode %1 0x%2").arg(fd).arg(*static_cast<const uint8_t *>(argument), 0, 16);
    } else if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
        call.text = QStringLiteral("speed %1 %2").arg(fd).arg(*static_cast<const uint32_t *>(argument));
    } else if (request == SPI_IOC_MESSAGE(1)) {
        call.text = QStringLiteral("message %1").arg(fd);
        // The argument is the controller's spi_ioc_transfer; tx_buf holds its buffer address as an
        // integer, read back through uintptr_t.
        std::memcpy(&call.transfer, argument, sizeof call.transfer);
        if (call.transfer.tx_buf != 0)
            call.frame = QByteArray(reinterpret_cast<const char *>(static_cast<uintptr_t>(call.transfer.tx_buf)),
                                    static_cast<int>(call.transfer.len));
    } else {
        call.text = QStringLiteral("ioctl %1 0x%2").arg(fd).arg(request, 0, 16);
    }
    // Taken before the push_back that moves nothing out of call, so only a transfer returns
    // transferResult and every other request returns 0.
    const bool message = request == SPI_IOC_MESSAGE(1);
    fake.calls.push_back(call);
    // Calls on any descriptor other than FAKE_FD, such as -1 from a ring that was never opened,
    // are still recorded but fail with EBADF.
    if (fd != FAKE_FD) {
        errno = EBADF;
        return -1;
    }
    return message ? fake.transferResult : 0;
}

// Always succeeds; the record alone lets tests see whether and when the controller closed the
// device.
int fakeClose(int fd)
{
    fake.calls.push_back({QStringLiteral("close %1").arg(fd), {}, {}});
    return 0;
}

// The texts of all recorded calls in order, compared whole so that an extra or missing open, ioctl
// or close fails the test.
QStringList trace()
{
    QStringList texts;
    for (const Call &call : fake.calls)
        texts << call.text;
    return texts;
}

// Only the frames of transfer calls, in order, so frame checks ignore open, mode, speed and close.
QList<QByteArray> frames()
{
    QList<QByteArray> sent;
    for (const Call &call : fake.calls)
        if (call.text.startsWith(QLatin1String("message")))
            sent << call.frame;
    return sent;
}

// The 54 bytes on the wire, written out: start frame, per LED header + blue, green, red, end bytes.
QByteArray frameOf(const QMap<int, QByteArray> &blueGreenRed)
{
    // Four zero bytes of start frame, then twelve groups of 0x1F and blue, green, red, then two
    // 0x01 bytes: 4 + 48 + 2 = 54 bytes.
    QByteArray frame(4, '\0');
    for (int led = 0; led < 12; ++led) {
        frame.append('\x1F');
        frame.append(blueGreenRed.value(led, QByteArray(3, '\0')));
    }
    frame.append("\x01\x01", 2);
    return frame;
}

// Each listed LED gets green only, bytes 00 FF 00 in blue-green-red order; every other LED stays
// zero.
QByteArray greenFrame(const QList<int> &lit)
{
    QMap<int, QByteArray> colours;
    for (const int led : lit)
        colours[led] = QByteArray("\x00\xFF\x00", 3);
    return frameOf(colours);
}

// A frame with every header byte present and every colour zero, which is what darkening the ring
// sends.
const QByteArray DARK = frameOf({});

} // namespace

class TstLedController : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CapturedStream> errors;
    std::unique_ptr<StdoutCapture> output;

private Q_SLOTS:
    // Runs before any init(), so the saved table is still the real one and not fakes left from an
    // earlier test.
    void initTestCase() { realCalls = VLedController::systemCalls; }

    void init()
    {
        fake = FakeSpi();
        // Every later open, ioctl and close of the controller goes to the fake device until
        // cleanup puts the real calls back.
        VLedController::systemCalls = {fakeOpen, fakeIoctl, fakeClose};
        // Collects what goes to standard error, where the controller writes failures; output
        // collects standard output for its "Showing direction" lines.
        errors = std::make_unique<CapturedStream>(STDERR_FILENO, CapturedStream::Forwarding::Never);
        output = std::make_unique<StdoutCapture>();
    }

    void cleanup()
    {
        errors.reset();
        output.reset();
        // Restored after the captures are gone, so realSystemCalls starting from the fakes in init
        // still finds the real table here.
        VLedController::systemCalls = realCalls;
    }

    // The rows expect centre LED = (angle / 30, truncated, + 2) mod 12 with its two neighbours: 90
    // gives 5 so 4,5,6; INT_MAX gives 71582788 + 2, remainder 6, so 5,6,7.
    void directions_data()
    {
        QTest::addColumn<int>("angle");
        QTest::addColumn<QList<int>>("lit");
        QTest::newRow("0") << 0 << QList<int>{1, 2, 3};
        QTest::newRow("29") << 29 << QList<int>{1, 2, 3};
        QTest::newRow("30") << 30 << QList<int>{2, 3, 4};
        QTest::newRow("90") << 90 << QList<int>{4, 5, 6};
        QTest::newRow("270 wraps to LED 0") << 270 << QList<int>{10, 11, 0};
        QTest::newRow("299") << 299 << QList<int>{10, 11, 0};
        QTest::newRow("300 centre 0") << 300 << QList<int>{11, 0, 1};
        QTest::newRow("330") << 330 << QList<int>{0, 1, 2};
        QTest::newRow("359") << 359 << QList<int>{0, 1, 2};
        QTest::newRow("360 like 0") << 360 << QList<int>{1, 2, 3};
        // beyond what callers pass: wraps around the ring
        QTest::newRow("-1") << -1 << QList<int>{1, 2, 3};
        QTest::newRow("-30") << -30 << QList<int>{0, 1, 2};
        QTest::newRow("-90") << -90 << QList<int>{10, 11, 0};
        QTest::newRow("720") << 720 << QList<int>{1, 2, 3};
        // INT_MIN gives -71582788 + 2 = -71582786, whose remainder -2 wraps to 10, so 9,10,11.
        QTest::newRow("INT_MAX") << INT_MAX << QList<int>{5, 6, 7};
        QTest::newRow("INT_MIN") << INT_MIN << QList<int>{9, 10, 11};
    }

    void directions()
    {
        QFETCH(int, angle);
        QFETCH(QList<int>, lit);
        {
            VLedController ring;
            ring.showDirectionToSoundSource(angle);
            QCOMPARE(output->lines(), QStringList{QStringLiteral("[VLedController] Showing direction: %1").arg(angle)});
            // The first direction opens the device, so a dark frame goes out before the green one.
            QCOMPARE(frames(), (QList<QByteArray>{DARK, greenFrame(lit)}));
        }
        // Checked after the ring is destroyed, so the destructor's work on the fake device must
        // not write any error either.
        QCOMPARE(errors->lines(), QStringList());
    }

    void firstDirectionOpensConfiguresAndDarkens()
    {
        VLedController ring;
        ring.showDirectionToSoundSource(90);
        // Order matters: open, then mode and speed, then the darkening frame and finally the
        // direction frame.
        QCOMPARE(trace(), (QStringList{QStringLiteral("open /dev/spidev0.0 O_RDWR"), QStringLiteral("mode 1000 0x40"),
                                       QStringLiteral("speed 1000 32000000"), QStringLiteral("message 1000"),
                                       QStringLiteral("message 1000")}));
        QCOMPARE(frames(), (QList<QByteArray>{DARK, greenFrame({4, 5, 6})}));
    }

    void nextDirectionMovesLedsOnOpenDevice()
    {
        VLedController ring;
        ring.showDirectionToSoundSource(0);
        // Forgets the opening sequence, so the trace shows only what the second direction sends on
        // the already open device.
        fake.calls.clear();
        ring.showDirectionToSoundSource(180);
        QCOMPARE(trace(), QStringList{QStringLiteral("message 1000")});
        QCOMPARE(frames(), QList<QByteArray>{greenFrame({7, 8, 9})});
    }

    void transferRecord()
    {
        {
            VLedController ring;
            ring.showDirectionToSoundSource(0);
            ring.disableLeds();
        }
        // Every transfer must carry the same record: only tx_buf set beside length, speed and word
        // size, with no receive buffer.
        int transfers = 0;
        for (const Call &call : fake.calls) {
            if (!call.text.startsWith(QLatin1String("message")))
                continue;
            ++transfers;
            const spi_ioc_transfer &transfer = call.transfer;
            QVERIFY(transfer.tx_buf != 0);
            QCOMPARE(transfer.rx_buf, 0ULL);
            QCOMPARE(transfer.len, 54U);
            QCOMPARE(transfer.speed_hz, 32000000U);
            QCOMPARE(transfer.bits_per_word, uint8_t(8));
            QCOMPARE(transfer.delay_usecs, uint16_t(0));
            QCOMPARE(transfer.cs_change, uint8_t(0));
            QCOMPARE(transfer.tx_nbits, uint8_t(0));
            QCOMPARE(transfer.rx_nbits, uint8_t(0));
            QCOMPARE(transfer.word_delay_usecs, uint8_t(0));
            QCOMPARE(transfer.pad, uint8_t(0));
        }
        // init, the direction, disableLeds, the destructor
        QCOMPARE(transfers, 4);
    }

    // Each write is index, red, green, blue; the frame expects the bytes in blue, green, red
    // order.
    void pixels_data()
    {
        QTest::addColumn<QList<QList<int>>>("writes"); // index, r, g, b
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("first LED, bytes blue green red")
            << QList<QList<int>>{{0, 0x11, 0x22, 0x33}} << frameOf({{0, QByteArray("\x33\x22\x11")}});
        QTest::newRow("last LED") << QList<QList<int>>{{11, 1, 2, 3}} << frameOf({{11, QByteArray("\x03\x02\x01")}});
        QTest::newRow("full white keeps header")
            << QList<QList<int>>{{5, 255, 255, 255}} << frameOf({{5, QByteArray("\xFF\xFF\xFF")}});
        QTest::newRow("last write wins")
            << QList<QList<int>>{{3, 9, 9, 9}, {3, 4, 5, 6}} << frameOf({{3, QByteArray("\x06\x05\x04")}});
        // out of the ring: ignored
        QTest::newRow("index 12") << QList<QList<int>>{{12, 7, 7, 7}} << DARK;
        // -1 cast to unsigned is the largest index; like 12 it is past the ring and leaves the
        // frame dark.
        QTest::newRow("largest index") << QList<QList<int>>{{-1, 7, 7, 7}} << DARK;
    }

    void pixels()
    {
        QFETCH(QList<QList<int>>, writes);
        QFETCH(QByteArray, frame);
        VLedController ring;
        ring.showDirectionToSoundSource(0);
        // Opens the device and then blanks the colours that the direction lit, so only the rows'
        // writes show in the frame.
        ring.clearAll();
        fake.calls.clear();
        for (const QList<int> &write : writes)
            ring.setPixelRGB(static_cast<unsigned>(write[0]), static_cast<uint8_t>(write[1]),
                             static_cast<uint8_t>(write[2]), static_cast<uint8_t>(write[3]));
        // Setting pixels only changes the buffer; nothing reaches the device until refresh.
        QCOMPARE(trace(), QStringList());
        ring.refresh();
        QCOMPARE(frames(), QList<QByteArray>{frame});
        ring.clearAll();
        ring.refresh();
        QCOMPARE(frames(), (QList<QByteArray>{frame, DARK}));
    }

    void disableLedsSendsDarkFrameAndStaysOpen()
    {
        VLedController ring;
        ring.showDirectionToSoundSource(90);
        fake.calls.clear();
        ring.disableLeds();
        QCOMPARE(trace(), QStringList{QStringLiteral("message 1000")});
        // value(0) yields an empty array if no transfer happened, which then fails the size check
        // instead of crashing.
        const QByteArray frame = frames().value(0);
        QCOMPARE(frame.size(), 54);
        QCOMPARE(frame.left(4), QByteArray(4, '\0'));
        for (int led = 0; led < 12; ++led) {
            // LED n's header sits at 4 + 4n, right after the four-byte start frame, with its three
            // colour bytes after it.
            QCOMPARE(frame.at(4 + 4 * led), '\x1F');
            QCOMPARE(frame.mid(5 + 4 * led, 3), QByteArray(3, '\0'));
        }
        QCOMPARE(frame.right(2), QByteArray("\x01\x01"));
        // The ring stays open after darkening: the next direction sends one frame and neither
        // opens nor configures again.
        fake.calls.clear();
        ring.showDirectionToSoundSource(90);
        QCOMPARE(trace(), QStringList{QStringLiteral("message 1000")});
    }

    // Nothing here opens the device; the two transfers both go to descriptor -1, fail in the fake
    // with EBADF and are each logged.
    void nothingOpensBeforeFirstDirection()
    {
        {
            VLedController ring;
            ring.setPixelRGB(4, 1, 2, 3);
            ring.refresh();
            ring.clearAll();
            ring.disableLeds();
            ring.close();
        }
        // refresh does not look at the device: both sends go to -1 and fail
        QCOMPARE(trace(), (QStringList{QStringLiteral("message -1"), QStringLiteral("message -1")}));
        QCOMPARE(errors->lines(), (QStringList{CANT_SEND, CANT_SEND}));
        QCOMPARE(output->lines(), QStringList());
    }

    void unopenableDeviceIsRetriedAtNextDirection()
    {
        fake.failuresBeforeSuccess = NEVER;
        VLedController ring;
        // A direction makes two open attempts with a one-second gap, hence retryLine(1, 1), and
        // reports that nothing was shown.
        ring.showDirectionToSoundSource(90); // pauses for the real one-second gap
        QCOMPARE(trace(), (QStringList{QStringLiteral("open /dev/spidev0.0 O_RDWR"),
                                       QStringLiteral("open /dev/spidev0.0 O_RDWR")}));
        QCOMPARE(errors->lines(), (QStringList{CANT_OPEN, retryLine(1, 1), CANT_OPEN, NOT_SHOWN}));
        QCOMPARE(output->lines(), QStringList{QStringLiteral("[VLedController] Showing direction: 90")});

        // Once the device appears, the next direction opens it again and sends the dark and green
        // frames as on first use.
        fake.failuresBeforeSuccess = 0;
        fake.calls.clear();
        ring.showDirectionToSoundSource(90);
        QCOMPARE(trace().value(0), QStringLiteral("open /dev/spidev0.0 O_RDWR"));
        QCOMPARE(frames(), (QList<QByteArray>{DARK, greenFrame({4, 5, 6})}));
    }

    // What the controller asks before darkening the ring for the demonstration: lit only while
    // an open ring shows colours.
    void isLit_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("lit");
        QTest::newRow("fresh") << QStringList{} << false;
        QTest::newRow("direction shown") << QStringList{"show"} << true;
        QTest::newRow("then darkened") << QStringList{"show", "disable"} << false;
        QTest::newRow("then closed") << QStringList{"show", "close"} << false;
        QTest::newRow("shown again after darkening") << QStringList{"show", "disable", "show"} << true;
        QTest::newRow("colours set, never opened") << QStringList{"pixel"} << false;
        QTest::newRow("colours set on the open ring") << QStringList{"show", "clear", "pixel"} << true;
        QTest::newRow("device absent") << QStringList{"absent", "show"} << false;
    }

    // Each step name maps to one call on the ring; "absent" makes every later open fail.
    void isLit()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, lit);
        VLedController ring;
        for (const QString &step : steps) {
            if (step == QLatin1String("show"))
                ring.showDirectionToSoundSource(90);
            else if (step == QLatin1String("disable"))
                ring.disableLeds();
            else if (step == QLatin1String("close"))
                ring.close();
            else if (step == QLatin1String("clear"))
                ring.clearAll();
            else if (step == QLatin1String("pixel"))
                ring.setPixelRGB(3, 0, 0, 1);
            else if (step == QLatin1String("absent"))
                fake.failuresBeforeSuccess = NEVER;
        }
        QCOMPARE(ring.isLit(), lit);
    }

    // retries r allows up to r + 1 opens, with a retry line after each failed attempt but the
    // last; negative retries still give one attempt.
    void tryOpenSpiDev_data()
    {
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("failures"); // before the device appears
        QTest::addColumn<unsigned>("bus");
        QTest::addColumn<unsigned>("chipSelect");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QStringList>("errors");
        const QString spi00 = QStringLiteral("/dev/spidev0.0");
        QTest::newRow("present at once") << 1 << 1 << 0 << 0U << 0U << spi00 << 1 << QStringList();
        QTest::newRow("retries 0: one attempt, no retry line")
            << 0 << 1 << NEVER << 0U << 0U << spi00 << 1 << QStringList{CANT_OPEN};
        QTest::newRow("negative retries") << -1 << 0 << NEVER << 0U << 0U << spi00 << 1 << QStringList{CANT_OPEN};
        QTest::newRow("gap 0, absent")
            << 3 << 0 << NEVER << 0U << 0U << spi00 << 4
            << QStringList{CANT_OPEN, retryLine(1, 0), CANT_OPEN, retryLine(2, 0), CANT_OPEN, retryLine(3, 0), CANT_OPEN};
        // Failures 2 with attempts 3: two failed opens with their retry lines, then the third
        // succeeds and mode and speed follow.
        QTest::newRow("gap 0, appears at third attempt")
            << 5 << 0 << 2 << 0U << 0U << spi00 << 3
            << QStringList{CANT_OPEN, retryLine(1, 0), CANT_OPEN, retryLine(2, 0)};
        // The path is /dev/spidevB.C built from bus and chip select, also in the error text.
        QTest::newRow("bus and chip select in the path")
            << 0 << 0 << NEVER << 1U << 2U << QStringLiteral("/dev/spidev1.2") << 1
            << QStringList{QStringLiteral("[VLedController] Can't open /dev/spidev1.2 (try 'sudo')")};
        QTest::newRow("two-digit numbers")
            << 0 << 0 << 0 << 10U << 11U << QStringLiteral("/dev/spidev10.11") << 1 << QStringList();
    }

    void tryOpenSpiDev()
    {
        QFETCH(int, retries);
        QFETCH(int, gap);
        QFETCH(int, failures);
        QFETCH(unsigned, bus);
        QFETCH(unsigned, chipSelect);
        QFETCH(QString, path);
        QFETCH(int, attempts);
        QFETCH(QStringList, errors);
        fake.failuresBeforeSuccess = failures;
        const int fd = VLedController::tryOpenSpiDev(retries, std::chrono::seconds(gap), bus, chipSelect);
        // The open succeeds only if the device appears before the attempts run out; then
        // configuration follows on FAKE_FD.
        const bool opened = failures < attempts;
        QCOMPARE(fd, opened ? FAKE_FD : -1);
        QStringList expected;
        for (int attempt = 0; attempt < attempts; ++attempt)
            expected << QStringLiteral("open %1 O_RDWR").arg(path);
        if (opened)
            expected << QStringLiteral("mode 1000 0x40") << QStringLiteral("speed 1000 32000000");
        QCOMPARE(trace(), expected);
        QCOMPARE(this->errors->lines(), errors);
    }

    // A ring that never opened neither sends a frame nor closes, whether closed by hand or
    // destroyed.
    void closeOnClosedSendsNothing()
    {
        {
            VLedController ring;
            ring.close();
            QCOMPARE(trace(), QStringList());
        }
        QCOMPARE(trace(), QStringList());
    }

    void closeDarkensThenCloses_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("close()") << false;
        QTest::newRow("destructor") << true;
    }

    void closeDarkensThenCloses()
    {
        QFETCH(bool, destroy);
        auto ring = std::make_unique<VLedController>();
        ring->showDirectionToSoundSource(0);
        fake.calls.clear();
        // Both paths send one dark frame and then close the descriptor, in that order.
        if (destroy)
            ring.reset();
        else
            ring->close();
        QCOMPARE(trace(), (QStringList{QStringLiteral("message 1000"), QStringLiteral("close 1000")}));
        QCOMPARE(frames(), QList<QByteArray>{DARK});
        if (destroy)
            return;

        // A second close, and the destruction after it, find the ring closed and touch the device
        // no more.
        fake.calls.clear();
        ring->close();
        ring.reset();
        QCOMPARE(trace(), QStringList());
    }

    void closedRingReopensAtNextDirection()
    {
        VLedController ring;
        ring.showDirectionToSoundSource(0);
        ring.close();
        fake.calls.clear();
        ring.showDirectionToSoundSource(0);
        // The first call after a close is a new open, followed by the dark frame and the direction
        // frame.
        QCOMPARE(trace().value(0), QStringLiteral("open /dev/spidev0.0 O_RDWR"));
        QCOMPARE(frames(), (QList<QByteArray>{DARK, greenFrame({1, 2, 3})}));
    }

    // Results of -1 and 0 are logged as failed sends; 1 already counts as sent.
    void failedTransfer_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("logged");
        QTest::newRow("-1") << -1 << true;
        QTest::newRow("0") << 0 << true;
        QTest::newRow("1 counts as sent") << 1 << false;
    }

    void failedTransfer()
    {
        QFETCH(int, result);
        QFETCH(bool, logged);
        VLedController ring;
        ring.showDirectionToSoundSource(0);
        ring.setPixelRGB(6, 1, 2, 3);
        // Set after the direction so that only this refresh meets the chosen result.
        fake.transferResult = result;
        fake.calls.clear();
        ring.refresh();
        QCOMPARE(errors->lines(), logged ? QStringList{CANT_SEND} : QStringList());

        // A failed send leaves the buffer as it was: the next refresh sends the same frame, the
        // direction's three greens plus LED 6.
        fake.transferResult = 54;
        ring.refresh();
        const QByteArray green("\x00\xFF\x00", 3);
        const QByteArray expected =
            frameOf({{1, green}, {2, green}, {3, green}, {6, QByteArray("\x03\x02\x01")}});
        QCOMPARE(trace(), (QStringList{QStringLiteral("message 1000"), QStringLiteral("message 1000")}));
        QCOMPARE(frames(), (QList<QByteArray>{expected, expected}));
        QCOMPARE(errors->lines().size(), logged ? 1 : 0);
    }

    // Skipped where a real SPI device exists, because opening it would drive real hardware.
    void realSystemCalls()
    {
        if (QFile::exists(QStringLiteral("/dev/spidev0.0")))
            QSKIP("this machine has /dev/spidev0.0");
        VLedController::systemCalls = realCalls;
        // With no device the real open fails once, since openSpiDev takes no retries.
        QCOMPARE(VLedController::openSpiDev(0, 0), -1);
        QCOMPARE(errors->lines(), QStringList{CANT_OPEN});
        {
            VLedController closed;
            // Never opened, the descriptor is -1: the real transfer fails and one error is logged,
            // and the destructor adds nothing.
            closed.refresh(); // EBADF on -1
        }
        QCOMPARE(errors->lines(), (QStringList{CANT_OPEN, CANT_SEND}));

        // A descriptor that is no SPI device: the real ioctls reach the kernel and fail with ENOTTY.
        static int devNull = -1;
        // Statics let the captureless lambda report the requested path and the descriptor it
        // opened back to the test.
        static QByteArray requested;
        // Opens /dev/null in place of the SPI device, so mode, speed and transfers reach the
        // kernel on a descriptor that is no SPI device.
        VLedController::systemCalls.open = [](const char *path, int flags) {
            requested = path;
            devNull = realCalls.open("/dev/null", flags);
            return devNull;
        };
        {
            VLedController ring;
            ring.showDirectionToSoundSource(0);
            QCOMPARE(requested, QByteArray("/dev/spidev0.0"));
            QVERIFY(devNull >= 0);
            QCOMPARE(::fcntl(devNull, F_GETFD) == -1, false);
            // Both frames of the first direction fail, yet the descriptor stays open.
            QCOMPARE(errors->lines(), (QStringList{CANT_OPEN, CANT_SEND, CANT_SEND, CANT_SEND}));
        }
        // The destructor's dark frame fails as well, then it closes the descriptor, which fcntl
        // below finds gone with EBADF.
        QCOMPARE(errors->lines(), (QStringList{CANT_OPEN, CANT_SEND, CANT_SEND, CANT_SEND, CANT_SEND}));
        // Cleared first so that EBADF can only come from this fcntl call.
        errno = 0;
        QCOMPARE(::fcntl(devNull, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }
};

// No application object is made: the controller needs no event loop, and the whole suite runs on
// the calls shown.
QTEST_APPLESS_MAIN(TstLedController)
#include "tst_led_controller.moc"
