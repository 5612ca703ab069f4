// The floor of bench_avatar_receive_cpu, run by it as a process of its own so that its threads are
// counted apart: GStreamer receiving an unencrypted copy of the avatar's RTP packets on UDP,
// putting them in order (rtpjitterbuffer), decoding the VP8 (vp8dec, libvpx), converting to BGRA
// (the bytes of ARGB32) and drawing it (glimagesink, OpenGL) into a window of the given size and
// left edge on the display of $DISPLAY, as the device does with the same stream.
//
//   bench_avatar_gst_floor <UDP port> <window width> <window height> <window x>
//
// Prints "ready" once playing, then answers each "?" on standard input with a line
// "<frames drawn> <RTP bytes received>"; ends when its standard input does.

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

// Streaming threads write these, the main thread reads them.
std::atomic<long> framesDrawn{0};
std::atomic<qint64> bytesReceived{0};

GstPadProbeReturn countFrame(GstPad *, GstPadProbeInfo *, gpointer)
{
    ++framesDrawn;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn countBytes(GstPad *, GstPadProbeInfo *info, gpointer)
{
    const gsize bytes = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                            ? gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                            : gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    bytesReceived += qint64(bytes);
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement *pipeline, const char *element, const char *pad, GstPadProbeCallback callback)
{
    const GstPointer<GstElement> found(gst_bin_get_by_name(GST_BIN(pipeline), element));
    const GstPointer<GstPad> foundPad(gst_element_get_static_pad(found.get(), pad));
    gst_pad_add_probe(foundPad.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      callback, nullptr, nullptr);
}

QByteArray description(int port)
{
    // The caps are those the avatar's payloader writes.
    return QStringLiteral("udpsrc name=rtp port=%1 "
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
            std::printf("%ld %lld\n", framesDrawn.load(), static_cast<long long>(bytesReceived.load()));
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
    addProbe(pipeline.get(), "rtp", "src", &countBytes);
    addProbe(pipeline.get(), "draw", "sink", &countFrame);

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
