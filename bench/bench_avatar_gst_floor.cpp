// The floor of bench_avatar_receive_cpu, run by it as a process of its own whose whole CPU is the
// floor's figure: GStreamer receiving an unencrypted copy of the avatar's RTP packets on UDP,
// putting them in order (rtpjitterbuffer), decoding the VP8 (vp8dec, libvpx), converting to BGRA
// (the bytes of ARGB32) and drawing it (glimagesink, OpenGL) into a window of the given size and
// left edge on the display of $DISPLAY, as the device does with the same stream.
//
//   bench_avatar_gst_floor <UDP port> <window width> <window height> <window x>
//
// Prints "ready" once playing, then answers each "?" on standard input with a line
// "frames <frames drawn>"; ends when its standard input does.

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct GstObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstPointer = std::unique_ptr<T, GstObjectUnref>;

// The sink's streaming thread writes it, the main thread reads it.
std::atomic<long> framesDrawn{0};

GstPadProbeReturn countFrame(GstPad *, GstPadProbeInfo *, gpointer)
{
    ++framesDrawn;
    return GST_PAD_PROBE_OK;
}

void countFramesAt(GstElement *sink)
{
    const GstPointer<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &countFrame, nullptr, nullptr);
}

QByteArray description(int port)
{
    // The caps are those the avatar's payloader writes.
    return QStringLiteral("udpsrc port=%1 "
                          "caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000\" "
                          "! rtpjitterbuffer ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=BGRA "
                          "! glimagesink name=draw force-aspect-ratio=true")
        .arg(port)
        .toUtf8();
}

// Ends the program on the pipeline's first error.
void exitOnError(GstElement *pipeline)
{
    const GstPointer<GstBus> bus(gst_element_get_bus(pipeline));
    GstMessage *const message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
    if (!message)
        return;
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::fprintf(stderr, "floor pipeline: %s (%s)\n", error->message, debug ? debug : "");
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    std::exit(EXIT_FAILURE);
}

// Answers each "?" read; the end of the input ends the event loop.
void answerQuestions()
{
    char buffer[64];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        QCoreApplication::quit();
        return;
    }
    for (ssize_t at = 0; at < count; ++at) {
        if (buffer[at] == '?')
            std::printf("frames %ld\n", framesDrawn.load());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <UDP port> <window width> <window height> <window x>\n", argv[0]);
        return EXIT_FAILURE;
    }
    const int port = std::atoi(argv[1]);
    QGuiApplication application(argc, argv);
    gst_init(nullptr, nullptr);

    QWindow window;
    window.setGeometry(std::atoi(argv[4]), 0, std::atoi(argv[2]), std::atoi(argv[3]));
    window.show();

    GError *error = nullptr;
    const GstPointer<GstElement> pipeline(
        GST_ELEMENT(gst_object_ref_sink(gst_parse_launch(description(port).constData(), &error))));
    if (error) {
        std::fprintf(stderr, "floor pipeline: %s\n", error->message);
        g_error_free(error);
        return EXIT_FAILURE;
    }
    const GstPointer<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "draw"));
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink.get()), guintptr(window.winId()));
    countFramesAt(sink.get());

    QTimer errorPoll;
    QObject::connect(&errorPoll, &QTimer::timeout, [&pipeline] { exitOnError(pipeline.get()); });
    errorPoll.start(200);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &answerQuestions);

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        exitOnError(pipeline.get());
        std::fprintf(stderr, "floor pipeline refuses PLAYING\n");
        return EXIT_FAILURE;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int code = QGuiApplication::exec();
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return code;
}
