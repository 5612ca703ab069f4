// The avatar video renderer with WebRTC's own frames and a video surface that records what it gets.
#include "v_video_renderer.h"

#include "log_capture.h"
#include "on_scope_exit.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_rotation.h>

#include <QAbstractVideoSurface>
#include <QColor>
#include <QDeadlineTimer>
#include <QImage>
#include <QList>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>
#include <QtTest>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

// Registering the rotation enum as a metatype lets rotation_data() use it as a QTest column and
// rotation() read it back through QFETCH.
Q_DECLARE_METATYPE(webrtc::VideoRotation)

namespace {

// This is the timeout in milliseconds for every QTRY wait and for each per-frame deadline on the
// decoder thread, so a stuck renderer fails the test instead of hanging it.
constexpr int WAIT_MS = 10000;
// libyuv's fixed-point BT.601 conversion lands a level or two off the ideal value.
constexpr int COLOUR_TOLERANCE = 3;

// This is the exact warning text refusedStartWarnsPerFrameAndStillPresents() counts, once per
// refused surface start.
const QString START_FAILURE_LINE = QStringLiteral(R"("[VVideoRenderer]" Failed to start video sink)");

// BT.601 studio range, as the avatar's decoder delivers it.
struct Yuv
{
    std::uint8_t y;
    std::uint8_t u;
    std::uint8_t v;
};
// These three triples feed both the pixel tests and the colours_data() rows, which expect them to
// come out as Qt's pure red, green and blue within COLOUR_TOLERANCE.
constexpr Yuv RED{82, 90, 240};
constexpr Yuv GREEN{145, 54, 34};
constexpr Yuv BLUE{41, 240, 110};

// The row range is inclusive of area.bottom(), and each row is offset by stride, not by width, so
// padded planes are filled correctly; for example, area (0,0,64,48) writes 48 rows of 64 bytes.
void fillPlane(std::uint8_t *plane, int stride, const QRect &area, std::uint8_t value)
{
    for (int row = area.top(); row <= area.bottom(); ++row)
        std::memset(plane + row * stride + area.left(), value, std::size_t(area.width()));
}

// area in luma pixels, with even corners.
void paint(webrtc::I420Buffer &buffer, const QRect &area, Yuv colour)
{
    // Each chroma sample covers a 2x2 block of luma pixels, so sizes round up: a 33x17 area needs
    // a 17x9 chroma area, and a 64x64 mark needs exactly 32x32, which keeps the mark's colour from
    // bleeding into neighbouring chroma.
    const QRect chroma(area.left() / 2, area.top() / 2, (area.width() + 1) / 2, (area.height() + 1) / 2);
    fillPlane(buffer.MutableDataY(), buffer.StrideY(), area, colour.y);
    fillPlane(buffer.MutableDataU(), buffer.StrideU(), chroma, colour.u);
    fillPlane(buffer.MutableDataV(), buffer.StrideV(), chroma, colour.v);
}

// This wraps an already painted buffer without copying its pixels, so rotation() can paint a mark
// first and then choose the rotation.
webrtc::VideoFrame frameOf(const rtc::scoped_refptr<webrtc::I420Buffer> &buffer,
                           webrtc::VideoRotation rotation = webrtc::kVideoRotation_0)
{
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rotation(rotation).build();
}

// The whole frame is one colour, so any pixel of the presented image can be compared against the
// expected colour.
webrtc::VideoFrame plainFrame(int width, int height, Yuv colour,
                              webrtc::VideoRotation rotation = webrtc::kVideoRotation_0)
{
    const rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
    paint(*buffer, QRect(0, 0, width, height), colour);
    return frameOf(buffer, rotation);
}

// Each channel may differ by up to COLOUR_TOLERANCE, but alpha must be exactly opaque. For
// example, (253, 2, 0, 255) counts as red, while (251, 0, 0, 255) or any translucent pixel does
// not.
bool isNear(const QColor &actual, const QColor &expected)
{
    return qAbs(actual.red() - expected.red()) <= COLOUR_TOLERANCE
        && qAbs(actual.green() - expected.green()) <= COLOUR_TOLERANCE
        && qAbs(actual.blue() - expected.blue()) <= COLOUR_TOLERANCE && actual.alpha() == 255;
}

// This builds the failure message for QVERIFY2, so a wrong colour is shown as numbers rather than
// just a failed check.
QString describe(const QColor &colour)
{
    return QStringLiteral("(%1, %2, %3, alpha %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// Reads the frame's bytes as Qt's video output does for Format_ARGB32.
QImage imageOf(const QVideoFrame &frame)
{
    // Mapping a copy leaves the caller's frame untouched. A frame that is not ARGB32, or that
    // cannot be mapped, gives a null QImage, which the size and colour checks then reject.
    QVideoFrame mapped(frame);
    if (frame.pixelFormat() != QVideoFrame::Format_ARGB32 || !mapped.map(QAbstractVideoBuffer::ReadOnly))
        return QImage();
    // copy() is needed because the QImage only borrows the mapped bytes, and those bytes are no
    // longer valid after unmap() below.
    const QImage image = QImage(mapped.bits(), mapped.width(), mapped.height(), mapped.bytesPerLine(),
                                QImage::Format_ARGB32)
                             .copy();
    mapped.unmap();
    return image;
}

// Raw QRgb values are compared rather than colours with tolerance, so a single stray pixel, for
// example at a padded line end in the odd-size case, makes the image non-uniform.
bool isUniform(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        // Reading a scan line as QRgb words assumes a 32-bit-per-pixel image, which is what
        // imageOf() produces.
        const auto *const line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] != first)
                return false;
        }
    }
    return true;
}

// What a QML video output's surface would be given; it accepts ARGB32 in memory only.
class RecordingSurface : public QAbstractVideoSurface
{
public:
    // Refuse lets a test see how the renderer behaves when the surface will not start for a given
    // format.
    enum class Start { Accept, Refuse };

    explicit RecordingSurface(Start start = Start::Accept)
        : startResult(start)
    {
    }

    // Only in-memory ARGB32 is offered. Any handle-based type gets an empty list, so the renderer
    // has to deliver converted frames in main memory.
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override
    {
        if (type != QAbstractVideoBuffer::NoHandle)
            return {};
        return {QVideoFrame::Format_ARGB32};
    }

    bool start(const QVideoSurfaceFormat &format) override
    {
        // Every attempt is recorded before the accept-or-refuse decision, so tests can count
        // restarts and refused retries alike.
        startFormats << format;
        if (startResult == Start::Refuse) {
            // On refusal the surface never calls the base start(), so it stays inactive and every
            // later frame meets an inactive surface again.
            setError(UnsupportedFormatError);
            return false;
        }
        return QAbstractVideoSurface::start(format);
    }

    bool present(const QVideoFrame &frame) override
    {
        // The thread, pixel format and image are all recorded per call, so tests can check in
        // order where and what each frame arrived as.
        presentThreads << QThread::currentThread();
        pixelFormats << frame.pixelFormat();
        images << imageOf(frame);
        // presented is bumped last, after the image is stored, and it is the only member the
        // decoder thread reads.
        ++presented;
        return true;
    }

    const Start startResult;
    // The plain lists are touched only by present() and start() and by the test body, all on the
    // main thread. The counter below is atomic because the decoder thread polls it.
    QList<QVideoSurfaceFormat> startFormats;
    QList<QThread *> presentThreads;
    QList<QVideoFrame::PixelFormat> pixelFormats;
    QList<QImage> images;
    // For other threads.
    std::atomic<int> presented{0};
};

} // namespace

// Each slot is one Qt Test case. The renderer is rebuilt by init() and destroyed by cleanup()
// around every case and every data row.
class TstVideoRenderer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // the property the scene writes
    void videoSurfacePropertyIsWhatTheSceneWrites();
    void setVideoSinkNotifiesChangesOnly();
    void sinkSideAnswersMetaCast();

    // without a surface
    void framesWithoutSurfaceAreDroppedBeforeConversion();
    void clearedSurfaceDropsFramesBeforeConversion();
    void destroyedSurfaceDropsFramesOnMainThread();

    // starting the surface
    void firstFrameStartsSurfaceWithItsFormat();
    void laterSizeChangeIsPresentedWithoutRestart();
    void refusedStartWarnsPerFrameAndStillPresents();

    // pixels
    void colours_data();
    void colours();
    void rotation_data();
    void rotation();
    void quickFramesKeepTheirOwnImages();

    // threads
    void framesFromDecodingThreadArriveOnMainThreadInOrder();
    void heldMainThreadGetsTheNewestFramesOnly();

private:
    // Delivers the frames already queued by OnFrame on this thread, without waiting.
    void deliverQueuedFrames();

    // This is owned by the test object so that cleanup() can destroy it explicitly between cases.
    std::unique_ptr<VVideoRenderer> renderer;
};

void TstVideoRenderer::init()
{
    // The renderer is created without a parent, so only cleanup() or the unique_ptr destroys it.
    renderer = std::make_unique<VVideoRenderer>(nullptr);
}

void TstVideoRenderer::cleanup()
{
    renderer.reset();
}

void TstVideoRenderer::deliverQueuedFrames()
{
    // Only MetaCall events posted to the renderer are dispatched, synchronously on this thread.
    // These are the queued invocations that carry frames to the main thread, so a test can deliver
    // them without a timed event loop.
    QCoreApplication::sendPostedEvents(renderer.get(), QEvent::MetaCall);
}

void TstVideoRenderer::videoSurfacePropertyIsWhatTheSceneWrites()
{
    // If the property were missing, indexOfProperty() would return -1 and property(-1) would be
    // invalid, which the first check reports.
    const QMetaProperty property =
        renderer->metaObject()->property(renderer->metaObject()->indexOfProperty("videoSurface"));
    QVERIFY(property.isValid());
    QVERIFY(property.isWritable());
    QCOMPARE(property.notifySignal().name(), QByteArray("videoSinkChanged"));

    RecordingSurface surface;
    // This goes through the meta-object system with a QAbstractVideoSurface pointer, just as a
    // scene assignment would, rather than calling setVideoSink() directly.
    QVERIFY(renderer->setProperty("videoSurface", QVariant::fromValue<QAbstractVideoSurface *>(&surface)));
    QCOMPARE(renderer->videoSink(), &surface);
    QCOMPARE(renderer->property("videoSurface").value<QAbstractVideoSurface *>(), &surface);

    renderer->OnFrame(plainFrame(64, 48, RED));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 1, WAIT_MS);
}

void TstVideoRenderer::setVideoSinkNotifiesChangesOnly()
{
    // The spy is attached before any change, so each count below is the total number of emissions
    // so far.
    const QSignalSpy changed(renderer.get(), &VVideoRenderer::videoSinkChanged);
    RecordingSurface first;
    RecordingSurface second;

    // Setting null over null and setting the same surface twice must each leave the count
    // unchanged. Three real changes (null→first, first→second, second→null) give exactly 3.
    renderer->setVideoSink(nullptr);
    QCOMPARE(changed.count(), 0);
    renderer->setVideoSink(&first);
    renderer->setVideoSink(&first);
    QCOMPARE(changed.count(), 1);
    renderer->setVideoSink(&second);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(renderer->videoSink(), &second);
    renderer->setVideoSink(nullptr);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(renderer->videoSink(), nullptr);
}

void TstVideoRenderer::sinkSideAnswersMetaCast()
{
    // The implicit conversion to the interface base can shift the pointer, so the expected value
    // is taken from that conversion rather than from renderer.get().
    rtc::VideoSinkInterface<webrtc::VideoFrame> *const sink = renderer.get();
    QCOMPARE(renderer->qt_metacast("rtc::VideoSinkInterface<webrtc::VideoFrame>"), static_cast<void *>(sink));
}

void TstVideoRenderer::framesWithoutSurfaceAreDroppedBeforeConversion()
{
    // The spy is a direct connection: it has seen every emission by the time OnFrame returns.
    const QSignalSpy converted(renderer.get(), &VVideoRenderer::videoFrameReceived);
    // With no surface set, the frame must not be converted at all; a converted frame would have
    // emitted videoFrameReceived.
    renderer->OnFrame(plainFrame(64, 48, RED));
    QCOMPARE(converted.count(), 0);

    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    renderer->OnFrame(plainFrame(64, 48, BLUE));
    QCOMPARE(converted.count(), 1);
    // Queued frames arrive in order: a red one queued before would come first.
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 1, WAIT_MS);
    QVERIFY(isNear(surface.images.first().pixelColor(0, 0), Qt::blue));
}

// Clearing the surface must bring back the no-surface behaviour. The spy is created after the
// clear so that only the frame below is counted.
void TstVideoRenderer::clearedSurfaceDropsFramesBeforeConversion()
{
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    renderer->setVideoSink(nullptr);
    const QSignalSpy converted(renderer.get(), &VVideoRenderer::videoFrameReceived);
    renderer->OnFrame(plainFrame(64, 48, RED));
    QCOMPARE(converted.count(), 0);
}

void TstVideoRenderer::destroyedSurfaceDropsFramesOnMainThread()
{
    auto destroyed = std::make_unique<RecordingSurface>();
    renderer->setVideoSink(destroyed.get());
    // Destroying the surface must clear the renderer's pointer by itself, without a
    // setVideoSink(nullptr) call.
    destroyed.reset();
    QCOMPARE(renderer->videoSink(), nullptr);

    // This frame is queued while no surface is set and then delivered at once. It must not reach
    // the surface set next, whose single image has to be the blue frame.
    renderer->OnFrame(plainFrame(64, 48, RED));
    deliverQueuedFrames();

    RecordingSurface next;
    renderer->setVideoSink(&next);
    renderer->OnFrame(plainFrame(64, 48, BLUE));
    QTRY_COMPARE_WITH_TIMEOUT(next.images.size(), 1, WAIT_MS);
    QVERIFY(isNear(next.images.first().pixelColor(0, 0), Qt::blue));
    // One start shows the frame sent after the surface was destroyed left no start behind on the
    // new surface.
    QCOMPARE(next.startFormats.size(), 1);
}

void TstVideoRenderer::firstFrameStartsSurfaceWithItsFormat()
{
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    // Two frames of the same size must produce exactly one start, taken from the first frame, with
    // both presented as ARGB32.
    renderer->OnFrame(plainFrame(640, 480, RED));
    renderer->OnFrame(plainFrame(640, 480, GREEN));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 2, WAIT_MS);

    QCOMPARE(surface.startFormats.size(), 1);
    const QVideoSurfaceFormat format = surface.startFormats.first();
    QCOMPARE(format.frameSize(), QSize(640, 480));
    QCOMPARE(format.pixelFormat(), QVideoFrame::Format_ARGB32);
    QCOMPARE(format.handleType(), QAbstractVideoBuffer::NoHandle);
    QVERIFY(surface.isActive());
    QCOMPARE(surface.pixelFormats,
             QList<QVideoFrame::PixelFormat>() << QVideoFrame::Format_ARGB32 << QVideoFrame::Format_ARGB32);
}

void TstVideoRenderer::laterSizeChangeIsPresentedWithoutRestart()
{
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    renderer->OnFrame(plainFrame(640, 480, RED));
    // A smaller second frame must not restart the surface. The format keeps the first size,
    // 640x480, while the second image is 320x240.
    renderer->OnFrame(plainFrame(320, 240, RED));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 2, WAIT_MS);

    QCOMPARE(surface.startFormats.size(), 1);
    QCOMPARE(surface.startFormats.first().frameSize(), QSize(640, 480));
    QCOMPARE(surface.images.at(1).size(), QSize(320, 240));
}

void TstVideoRenderer::refusedStartWarnsPerFrameAndStillPresents()
{
    // With the surface refusing, each of the 3 frames is expected to retry start(), log the
    // failure line, and still be presented. Exactly 3 warnings in total means nothing else was
    // logged at warning level.
    constexpr int frames = 3;
    const LogCapture log;
    RecordingSurface surface(RecordingSurface::Start::Refuse);
    renderer->setVideoSink(&surface);
    for (int i = 0; i < frames; ++i)
        renderer->OnFrame(plainFrame(64, 48, RED));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), frames, WAIT_MS);

    QCOMPARE(surface.startFormats.size(), frames);
    QCOMPARE(log.count(START_FAILURE_LINE), frames);
    QCOMPARE(log.messages(QtWarningMsg).size(), frames);
}

void TstVideoRenderer::colours_data()
{
    // Each row is a frame size, its raw Y, U and V bytes, and the colour the presented ARGB32
    // pixels should have.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("u");
    QTest::addColumn<int>("v");
    QTest::addColumn<QColor>("expected");

    // primaries: a swap of libyuv's and Qt's byte orders turns red into blue
    QTest::newRow("red") << QSize(640, 480) << int(RED.y) << int(RED.u) << int(RED.v) << QColor(Qt::red);
    // Green is included too, because a channel swap that leaves red and blue in place would still
    // move green.
    QTest::newRow("green") << QSize(640, 480) << int(GREEN.y) << int(GREEN.u) << int(GREEN.v) << QColor(Qt::green);
    QTest::newRow("blue") << QSize(640, 480) << int(BLUE.y) << int(BLUE.u) << int(BLUE.v) << QColor(Qt::blue);
    // studio range ends
    QTest::newRow("white") << QSize(640, 480) << 235 << 128 << 128 << QColor(Qt::white);
    QTest::newRow("black") << QSize(640, 480) << 16 << 128 << 128 << QColor(Qt::black);
    // odd sizes: chroma rounds up, lines are padded
    QTest::newRow("odd size") << QSize(33, 17) << int(RED.y) << int(RED.u) << int(RED.v) << QColor(Qt::red);
}

void TstVideoRenderer::colours()
{
    QFETCH(QSize, size);
    QFETCH(int, y);
    QFETCH(int, u);
    QFETCH(int, v);
    QFETCH(QColor, expected);

    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    // The frame is painted with the row's raw bytes rather than a named colour, so white and black
    // can be given directly.
    renderer->OnFrame(plainFrame(size.width(), size.height(),
                                 Yuv{std::uint8_t(y), std::uint8_t(u), std::uint8_t(v)}));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 1, WAIT_MS);

    const QImage image = surface.images.first();
    // Checking the size first means a mis-sized image fails here rather than in the pixel checks.
    QCOMPARE(image.size(), size);
    QVERIFY(isUniform(image));
    QVERIFY2(isNear(image.pixelColor(0, 0), expected), qPrintable(describe(image.pixelColor(0, 0))));
}

void TstVideoRenderer::rotation_data()
{
    QTest::addColumn<webrtc::VideoRotation>("rotation");
    QTest::addColumn<QSize>("size");
    // Where the source's top-left corner ends up; WebRTC rotates clockwise.
    QTest::addColumn<QPoint>("markedCorner");

    QTest::newRow("0") << webrtc::kVideoRotation_0 << QSize(640, 480) << QPoint(0, 0);
    // A 90-degree clockwise turn swaps width and height, to 480x640, and moves the source's
    // top-left corner to the top-right, (1,0). 270 degrees moves it to the bottom-left, (0,1).
    QTest::newRow("90") << webrtc::kVideoRotation_90 << QSize(480, 640) << QPoint(1, 0);
    QTest::newRow("180") << webrtc::kVideoRotation_180 << QSize(640, 480) << QPoint(1, 1);
    QTest::newRow("270") << webrtc::kVideoRotation_270 << QSize(480, 640) << QPoint(0, 1);
}

void TstVideoRenderer::rotation()
{
    QFETCH(webrtc::VideoRotation, rotation);
    QFETCH(QSize, size);
    QFETCH(QPoint, markedCorner);
    // The mark's side is even and starts at the origin, so its 32x32 chroma block is all blue and
    // sharp at its edge.
    constexpr int mark = 64;

    const rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(640, 480);
    paint(*buffer, QRect(0, 0, 640, 480), RED);
    // The blue square is painted over the red frame, so only one corner of the source is blue.
    paint(*buffer, QRect(0, 0, mark, mark), BLUE);
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    renderer->OnFrame(frameOf(buffer, rotation));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 1, WAIT_MS);

    QCOMPARE(surface.startFormats.first().frameSize(), size);
    const QImage image = surface.images.first();
    QCOMPARE(image.size(), size);
    for (const QPoint corner : {QPoint(0, 0), QPoint(1, 0), QPoint(1, 1), QPoint(0, 1)}) {
        // Each sample is taken mark/2 pixels in from both edges, at the centre of where a mark
        // would be. For 90 degrees on 480x640, corner (1,0) is sampled at (448, 32).
        const QPoint centre(corner.x() ? size.width() - mark / 2 : mark / 2,
                            corner.y() ? size.height() - mark / 2 : mark / 2);
        const QColor expected = corner == markedCorner ? QColor(Qt::blue) : QColor(Qt::red);
        QVERIFY2(isNear(image.pixelColor(centre), expected),
                 qPrintable(QStringLiteral("at (%1, %2): %3")
                                .arg(centre.x())
                                .arg(centre.y())
                                .arg(describe(image.pixelColor(centre)))));
    }
}

void TstVideoRenderer::quickFramesKeepTheirOwnImages()
{
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    // Both are converted before the main thread presents either.
    renderer->OnFrame(plainFrame(640, 480, RED));
    renderer->OnFrame(plainFrame(640, 480, BLUE));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), 2, WAIT_MS);

    QVERIFY(isUniform(surface.images.at(0)));
    QVERIFY(isNear(surface.images.at(0).pixelColor(0, 0), Qt::red));
    QVERIFY(isUniform(surface.images.at(1)));
    QVERIFY(isNear(surface.images.at(1).pixelColor(0, 0), Qt::blue));
}

void TstVideoRenderer::framesFromDecodingThreadArriveOnMainThreadInOrder()
{
    constexpr int frames = 30;
    RecordingSurface surface;
    renderer->setVideoSink(&surface);

    // Widths tell the frames apart; the main thread presents while the decoder still sends,
    // keeping up with it: no more frames on the way than the queue takes, so none is dropped.
    std::thread decoder([this, &surface] {
        // Frame i is sent only once at least i - inFlight + 1 frames have been presented, so no
        // more than inFlight frames are ever unpresented. If the limit were 3, frame 5 would wait
        // for 3 presentations.
        constexpr int inFlight = int(VVideoRenderer::MAX_QUEUED_FRAMES);
        for (int i = 0; i < frames; ++i) {
            // If the main thread stalls, the deadline lets the decoder send anyway. The width
            // checks below then catch any frame that was dropped.
            const QDeadlineTimer deadline(WAIT_MS);
            while (surface.presented < i - inFlight + 1 && !deadline.hasExpired())
                QThread::msleep(1);
            // Widths 32, 34, 36 and so on, up to 90, identify frame i by its position in the
            // presented list.
            renderer->OnFrame(plainFrame(32 + 2 * i, 24, GREEN));
        }
    });
    // The join runs even if the QTRY below fails and returns early, so the thread is never
    // destroyed while joinable. It is declared after surface, so it joins before the surface the
    // thread reads goes away.
    const OnScopeExit joinDecoder([&decoder] { decoder.join(); });
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), frames, WAIT_MS);

    QCOMPARE(surface.startFormats.size(), 1);
    for (int i = 0; i < frames; ++i) {
        // Frames are sent from another thread but must be presented on the test's main thread.
        QCOMPARE(surface.presentThreads.at(i), QThread::currentThread());
        QCOMPARE(surface.images.at(i).width(), 32 + 2 * i);
        QVERIFY(isNear(surface.images.at(i).pixelColor(0, 0), Qt::green));
    }
}

// While the main thread is held, the decoder goes on: what waits for the main thread stays
// within a few frames, the newest, which it presents in order when it is back.
void TstVideoRenderer::heldMainThreadGetsTheNewestFramesOnly()
{
    constexpr int frames = 60;
    constexpr int queued = int(VVideoRenderer::MAX_QUEUED_FRAMES);
    RecordingSurface surface;
    renderer->setVideoSink(&surface);
    const QSignalSpy converted(renderer.get(), &VVideoRenderer::videoFrameReceived);

    // Full-size frames, as the avatar sends them; the main thread waits in join() meanwhile.
    std::thread decoder([this] {
        for (int i = 0; i < frames; ++i)
            renderer->OnFrame(plainFrame(640 + 2 * i, 480, GREEN));
    });
    // Joining blocks the main thread, so none of the 60 queued frames can be delivered while the
    // decoder runs.
    decoder.join();
    // All 60 were converted on the decoder thread, yet none has been presented, because only the
    // main thread presents.
    QCOMPARE(converted.count(), frames);
    QCOMPARE(surface.images.size(), 0);

    deliverQueuedFrames();
    // Exactly MAX_QUEUED_FRAMES frames remain. They are the last ones sent, in order, so the i-th
    // has width 640 + 2*(60 - queued + i); older frames were discarded.
    QCOMPARE(surface.images.size(), queued);
    for (int i = 0; i < queued; ++i)
        QCOMPARE(surface.images.at(i).width(), 640 + 2 * (frames - queued + i));
    // A single start shows the discarded frames never reached the surface.
    QCOMPARE(surface.startFormats.size(), 1);

    // Then each frame again, as it comes.
    renderer->OnFrame(plainFrame(320, 240, RED));
    QTRY_COMPARE_WITH_TIMEOUT(surface.images.size(), queued + 1, WAIT_MS);
    QVERIFY(isNear(surface.images.last().pixelColor(0, 0), Qt::red));
}

// The application object is a QCoreApplication, which is enough for the test; the queued
// deliveries run in its event loop.
QTEST_GUILESS_MAIN(TstVideoRenderer)
#include "tst_video_renderer.moc"
