/*
 * Runs the offering side of a WebRTC session over a GStreamer webrtcbin pipeline that sends a VP8
 * test picture, optional silent Opus audio and one or two data channels. AvatarPeer owns a
 * Pipeline. Pipeline builds the GStreamer graph from a launch string and wires static thunks so
 * that GStreamer callbacks, which run on GStreamer's threads, reach Pipeline methods; those
 * methods emit the peer's Qt signals. Calls go in this order: start(), then wait for offerReady
 * and iceCandidateReady, pass the remote answer to setAnswer() and the remote candidates to
 * addIceCandidate(), then send. The mids and error fields are shared between threads under
 * stateMutex, and stop() halts the pipeline before it disconnects handlers so that no callback
 * outlives the objects it touches.
 */
#include "avatar_peer.h"

#include <QDebug>
#include <QRegularExpression>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <utility>

namespace {

// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831).
constexpr guint32 PPID_CONTROL = 50;
constexpr guint32 PPID_STRING = 51;
constexpr guint32 PPID_BINARY = 53;
// Empty messages arrive under their own identifiers; onSctpBuffer ignores their payload and
// reports an empty QByteArray for them.
constexpr guint32 PPID_STRING_EMPTY = 56;
constexpr guint32 PPID_BINARY_EMPTY = 57;

// Lets unique_ptr drop a reference with gst_object_unref on scope exit, so a GstPointer must only
// wrap a reference it owns, such as those returned by gst_bin_get_by_name,
// gst_element_get_static_pad or gst_element_get_bus.
struct GstObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstPointer = std::unique_ptr<T, GstObjectUnref>;

struct GErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, GErrorFree>;

struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};
using CharPointer = std::unique_ptr<gchar, GFree>;

// Used both for the offer promise, whose ownership onOfferCreated takes over from the change
// callback, and for the answer promise that setAnswer waits on.
struct PromiseUnref
{
    void operator()(GstPromise *promise) const { gst_promise_unref(promise); }
};
using PromisePointer = std::unique_ptr<GstPromise, PromiseUnref>;

// Builds a gst-launch string. For example, width 640, height 480 and 30 frames per second give the
// caps "video/x-raw,width=640,height=480,framerate=30/1" and keyframe-max-dist=30, which is one
// key frame per second. build() looks up the elements named "webrtc" and "videopay" by name, so
// those names must stay.
QString pipelineDescription(const AvatarPeer::Options &options)
{
    QString source = QStringLiteral("videotestsrc is-live=true pattern=%1").arg(options.pattern);
    // Zero keeps videotestsrc's default, so the property is written only for a nonzero speed.
    if (options.horizontalSpeed != 0)
        source += QStringLiteral(" horizontal-speed=%1").arg(options.horizontalSpeed);
    // A key frame every second, so that a receiver
    // that missed the first one does not wait for its picture-loss request to be served.
    QString encoder = QStringLiteral("vp8enc deadline=1 cpu-used=8 keyframe-max-dist=%1").arg(options.framesPerSecond);
    // A zero or negative rate leaves vp8enc at its own default bitrate.
    if (options.bitRate > 0)
        encoder += QStringLiteral(" target-bitrate=%1").arg(options.bitRate);
    QString description = QStringLiteral(
        "webrtcbin name=webrtc bundle-policy=max-bundle "
        "%1 ! video/x-raw,width=%2,height=%3,framerate=%4/1 ! videoconvert ! queue "
        "! %5 ! rtpvp8pay name=videopay picture-id-mode=15-bit "
        "! application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 ")
                              .arg(source)
                              .arg(options.width)
                              .arg(options.height)
                              .arg(options.framesPerSecond)
                              .arg(encoder);
    const QStringList copyTo = options.rtpCopyTo.split(QLatin1Char(':'));
    if (copyTo.size() == 2) {
        // webrtcbin links to a tee only through a queue.
        description += QStringLiteral("! tee name=videortp ! queue ! webrtc. "
                                      "videortp. ! udpsink host=%1 port=%2 sync=false async=false ")
                           .arg(copyTo[0], copyTo[1]);
    } else {
        description += QStringLiteral("! webrtc. ");
    }
    // Audio uses payload type 97, so it does not clash with video's 96.
    if (options.withAudio) {
        description += QStringLiteral(
            "audiotestsrc is-live=true wave=silence ! audioconvert ! audioresample ! opusenc "
            "! rtpopuspay ! application/x-rtp,media=audio,encoding-name=OPUS,payload=97 "
            "! webrtc. ");
    }
    return description;
}

// webrtcbin writes no size, which means 64 KiB to the other side (RFC 8841); its SCTP stack takes
// larger messages.
QString withMaxMessageSize(QString sdp, int size)
{
    // A size of zero or less leaves the SDP unchanged, so the remote side keeps the 64 KiB
    // default.
    if (size <= 0)
        return sdp;
    static const QRegularExpression sctpPort(QStringLiteral("(a=sctp-port:\\d+\r\n)"));
    // Inserts the attribute after each sctp-port line. For example, "a=sctp-port:5000\r\n" with
    // 262144 becomes "a=sctp-port:5000\r\na=max-message-size:262144\r\n". A line that ends without
    // \r\n does not match and gets nothing.
    return sdp.replace(sctpPort, QStringLiteral("\\1a=max-message-size:%1\r\n").arg(size));
}

GstWebRTCDataChannelState readyState(GstWebRTCDataChannel *channel)
{
    // Reported as CONNECTING if the property read leaves the variable untouched.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
}

} // namespace

// Holds the GStreamer objects of one session. The static thunks are the C callbacks, each given
// this Pipeline as user data, which stop() later uses to disconnect them.
struct AvatarPeer::Pipeline
{
    explicit Pipeline(AvatarPeer &peer) : peer(peer) {}
    ~Pipeline() { stop(); }

    bool build();
    void stop();
    void createOffer();
    void onOfferCreated(GstPromise *promise);
    void onIceCandidate(guint mlineIndex, const gchar *candidate);
    void onDeepElementAdded(GstElement *element);
    void onSctpBuffer(GstBuffer *buffer);

    static void negotiationNeededThunk(GstElement *, gpointer self)
    {
        static_cast<Pipeline *>(self)->createOffer();
    }
    static void offerCreatedThunk(GstPromise *promise, gpointer self)
    {
        static_cast<Pipeline *>(self)->onOfferCreated(promise);
    }
    static void iceCandidateThunk(GstElement *, guint mlineIndex, gchar *candidate, gpointer self)
    {
        static_cast<Pipeline *>(self)->onIceCandidate(mlineIndex, candidate);
    }
    static void deepElementAddedThunk(GstBin *, GstBin *, GstElement *element, gpointer self)
    {
        static_cast<Pipeline *>(self)->onDeepElementAdded(element);
    }
    static void sctpPadAddedThunk(GstElement *, GstPad *pad, gpointer self)
    {
        // Only source pads carry received data out of the SCTP decoder, so sink pads get no probe.
        if (GST_PAD_IS_SRC(pad))
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &sctpProbeThunk, self, nullptr);
    }
    static GstPadProbeReturn sctpProbeThunk(GstPad *, GstPadProbeInfo *info, gpointer self)
    {
        static_cast<Pipeline *>(self)->onSctpBuffer(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    }
    // The payloader hands its packets on in lists.
    static GstPadProbeReturn videoProbeThunk(GstPad *, GstPadProbeInfo *info, gpointer self)
    {
        // A buffer list counts the sum of its buffers. For example, three RTP packets of 1200
        // bytes add 3600 to videoBytes.
        const gsize bytes = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                                ? gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                                : gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        static_cast<Pipeline *>(self)->peer.videoBytes += qint64(bytes);
        return GST_PAD_PROBE_OK;
    }
    static void channelOpenThunk(GstWebRTCDataChannel *, gpointer self)
    {
        AvatarPeer &peer = static_cast<Pipeline *>(self)->peer;
        // Set before the signal is emitted, so a slot that reads the flag already sees the channel
        // open.
        peer.dataChannelOpen = true;
        Q_EMIT peer.dataChannelOpened();
    }
    static void secondChannelOpenThunk(GstWebRTCDataChannel *, gpointer self)
    {
        static_cast<Pipeline *>(self)->peer.secondDataChannelOpen = true;
    }
    // Index 0 is the first channel and any other index is the second, which stays null until
    // openSecondDataChannel succeeds.
    GstWebRTCDataChannel *channelAt(int index) const
    {
        return index == 0 ? channel.get() : secondChannel.get();
    }
    static GstBusSyncReply busSyncThunk(GstBus *, GstMessage *message, gpointer self)
    {
        // Runs synchronously on the thread that posts the message, so an error reaches setError
        // with no main loop running. Only error messages are handled, and GST_BUS_PASS leaves
        // every message on the bus.
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError *raw = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(message, &raw, &debug);
            const ErrorPointer error(raw);
            const CharPointer details(debug);
            static_cast<Pipeline *>(self)->peer.setError(
                QStringLiteral("%1 (%2)").arg(QString::fromUtf8(error->message),
                                              QString::fromUtf8(details.get())));
        }
        return GST_BUS_PASS;
    }

    AvatarPeer &peer;
    GstPointer<GstElement> pipeline;
    GstPointer<GstElement> webrtc;
    GstPointer<GstWebRTCDataChannel> channel;
    GstPointer<GstWebRTCDataChannel> secondChannel;
    // Atomic because on-negotiation-needed arrives on webrtcbin's thread, possibly more than once.
    std::atomic<bool> offerMade{false};
};

// Failures after parsing set the error and return false but keep the objects already made; stop()
// or the destructor releases them.
bool AvatarPeer::Pipeline::build()
{
    GError *rawError = nullptr;
    const QByteArray description = pipelineDescription(peer.options).toUtf8();
    pipeline.reset(gst_parse_launch(description.constData(), &rawError));
    const ErrorPointer error(rawError);
    // gst_parse_launch can return an element and still set an error, and either case counts as
    // failure here.
    if (!pipeline || error) {
        peer.setError(QStringLiteral("pipeline: %1")
                          .arg(error ? QString::fromUtf8(error->message) : QString()));
        return false;
    }
    webrtc.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "webrtc"));
    // The payloader's source pad is probed for buffers and buffer lists, which is how videoBytes
    // counts outgoing video.
    const GstPointer<GstElement> payloader(gst_bin_get_by_name(GST_BIN(pipeline.get()), "videopay"));
    const GstPointer<GstPad> payloaded(gst_element_get_static_pad(payloader.get(), "src"));
    gst_pad_add_probe(payloaded.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &videoProbeThunk, this, nullptr);

    const GstPointer<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Installed before any state change, so errors raised while going to READY or PLAYING are
    // reported too.
    gst_bus_set_sync_handler(bus.get(), &busSyncThunk, this, nullptr);
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(&deepElementAddedThunk), this);
    g_signal_connect(webrtc.get(), "on-negotiation-needed", G_CALLBACK(&negotiationNeededThunk),
                     this);
    g_signal_connect(webrtc.get(), "on-ice-candidate", G_CALLBACK(&iceCandidateThunk), this);
    if (!peer.options.turnServer.isEmpty()) {
        g_object_set(webrtc.get(), "turn-server", peer.options.turnServer.toUtf8().constData(),
                     nullptr);
    }
    if (peer.options.relayOnly)
        g_object_set(webrtc.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
    // Asks for transceivers at index 0, 1 and so on until webrtcbin returns null, and sets each
    // one found to send only.
    if (peer.options.sendOnly) {
        for (guint index = 0;; ++index) {
            GstWebRTCRTPTransceiver *rawTransceiver = nullptr;
            g_signal_emit_by_name(webrtc.get(), "get-transceiver", index, &rawTransceiver);
            const GstPointer<GstWebRTCRTPTransceiver> transceiver(rawTransceiver);
            if (!transceiver)
                break;
            g_object_set(transceiver.get(), "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        }
    }

    // The channel goes into the first offer when it exists before the pipeline plays.
    if (gst_element_set_state(pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        peer.setError(QStringLiteral("pipeline refuses READY"));
        return false;
    }
    GstWebRTCDataChannel *rawChannel = nullptr;
    // Created with default options under the label "avatar". A null result leaves the peer without
    // its data channel, so build fails.
    g_signal_emit_by_name(webrtc.get(), "create-data-channel", "avatar", nullptr, &rawChannel);
    channel.reset(rawChannel);
    if (!channel) {
        peer.setError(QStringLiteral("no data channel"));
        return false;
    }
    g_signal_connect(channel.get(), "on-open", G_CALLBACK(&channelOpenThunk), this);
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        peer.setError(QStringLiteral("pipeline refuses PLAYING"));
        return false;
    }
    return true;
}

// Returns at once when nothing was built, so it can be called again and from the destructor. The
// state change comes first so that no handler fires while the rest is torn down.
void AvatarPeer::Pipeline::stop()
{
    if (!pipeline)
        return;
    // Joins GStreamer's threads: no callback runs after this.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (channel)
        g_signal_handlers_disconnect_by_data(channel.get(), this);
    if (secondChannel)
        g_signal_handlers_disconnect_by_data(secondChannel.get(), this);
    if (webrtc)
        g_signal_handlers_disconnect_by_data(webrtc.get(), this);
    g_signal_handlers_disconnect_by_data(pipeline.get(), this);
    const GstPointer<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Clears the bus handler, which otherwise still points at this Pipeline.
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    // References go child first, with the channels, then webrtcbin, then the bin that holds it.
    secondChannel.reset();
    channel.reset();
    webrtc.reset();
    pipeline.reset();
}

void AvatarPeer::Pipeline::createOffer()
{
    // webrtcbin asks again when a stream is added later; there is one offer per call.
    if (offerMade.exchange(true))
        return;
    // The promise reference passes to offerCreatedThunk, where onOfferCreated wraps it in a
    // PromisePointer and releases it.
    GstPromise *const promise = gst_promise_new_with_change_func(&offerCreatedThunk, this, nullptr);
    g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, promise);
}

void AvatarPeer::Pipeline::onOfferCreated(GstPromise *rawPromise)
{
    const PromisePointer promise(rawPromise);
    // The change callback runs once the promise has a result, so this wait returns at once; any
    // result other than a reply counts as failure.
    if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) {
        peer.setError(QStringLiteral("offer not created"));
        return;
    }
    GstWebRTCSessionDescription *offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise.get()), "offer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) {
        peer.setError(QStringLiteral("offer not created"));
        return;
    }
    // Records each m-line's mid in order, so mids[0] is the first m-line's mid; onIceCandidate
    // uses this list to pair a candidate's index with its mid.
    QStringList offerMids;
    for (guint index = 0; index < gst_sdp_message_medias_len(offer->sdp); ++index) {
        const GstSDPMedia *const media = gst_sdp_message_get_media(offer->sdp, index);
        offerMids << QString::fromUtf8(gst_sdp_media_get_attribute_val(media, "mid"));
    }
    const CharPointer text(gst_sdp_message_as_text(offer->sdp));
    {
        // Locked because mid() is called from webrtcbin's ICE thread and from callers of the peer.
        const std::lock_guard<std::mutex> lock(peer.stateMutex);
        peer.mids = offerMids;
    }
    // Before the local description: the candidates it sets off must follow the offer.
    Q_EMIT peer.offerReady(
        withMaxMessageSize(QString::fromUtf8(text.get()), peer.options.maxMessageSize));
    // On webrtcbin's own thread: waiting for this promise here would wait for ourselves.
    g_signal_emit_by_name(webrtc.get(), "set-local-description", offer, nullptr);
    // The description was read from the reply with gst_structure_get, so this code owns it and
    // frees it here.
    gst_webrtc_session_description_free(offer);
}

void AvatarPeer::Pipeline::onIceCandidate(guint mlineIndex, const gchar *candidate)
{
    // Emitted with both the index and its mid. An index with no recorded mid gets an empty string
    // from mid().
    const QString line = QString::fromUtf8(candidate);
    // An empty line marks the end of gathering.
    if (line.isEmpty())
        return;
    Q_EMIT peer.iceCandidateReady(int(mlineIndex), peer.mid(int(mlineIndex)), line);
}

void AvatarPeer::Pipeline::onDeepElementAdded(GstElement *element)
{
    // The data channels' bytes leave the SCTP decoder by one pad per stream; the channel's own
    // string signal would cut a message at its first NUL.
    GstElementFactory *const factory = gst_element_get_factory(element);
    // Elements without a factory are skipped, and only sctpdec gets the pad-added handler.
    if (!factory || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpdec") != 0)
        return;
    g_signal_connect(element, "pad-added", G_CALLBACK(&sctpPadAddedThunk), this);
}

// For example, PPID 53 with three bytes emits those bytes with binary set to true, and PPID 56
// emits an empty array with binary set to false. Control messages, buffers without SCTP meta and
// any other PPID emit nothing.
void AvatarPeer::Pipeline::onSctpBuffer(GstBuffer *buffer)
{
    const GstSctpReceiveMeta *const meta = gst_sctp_buffer_get_receive_meta(buffer);
    if (!meta || meta->ppid == PPID_CONTROL)
        return;
    const bool binary = meta->ppid == PPID_BINARY || meta->ppid == PPID_BINARY_EMPTY;
    QByteArray bytes;
    if (meta->ppid == PPID_STRING || meta->ppid == PPID_BINARY) {
        GstMapInfo map;
        // A buffer that cannot be mapped is dropped without any report.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        bytes = QByteArray(reinterpret_cast<const char *>(map.data), int(map.size));
        gst_buffer_unmap(buffer, &map);
    } else if (meta->ppid != PPID_STRING_EMPTY && meta->ppid != PPID_BINARY_EMPTY) {
        return;
    }
    Q_EMIT peer.messageReceived(bytes, binary);
}

AvatarPeer::AvatarPeer(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , pipeline(std::make_unique<Pipeline>(*this))
{
    // May run again for each peer; gst_init returns without doing anything once GStreamer is
    // initialised.
    gst_init(nullptr, nullptr);
}

AvatarPeer::~AvatarPeer()
{
    // Before the members that GStreamer's threads use go.
    pipeline->stop();
}

bool AvatarPeer::start()
{
    return pipeline->build();
}

void AvatarPeer::stop()
{
    // The open flags are reset after the pipeline stops, so no on-open callback can set them again
    // afterwards.
    pipeline->stop();
    dataChannelOpen = false;
    secondDataChannelOpen = false;
}

bool AvatarPeer::isDataChannelClosed(int channel) const
{
    // Reports false for a channel that does not exist, so "not closed" also covers a channel that
    // was never created.
    GstWebRTCDataChannel *const dataChannel = pipeline->channelAt(channel);
    if (!dataChannel)
        return false;
    return readyState(dataChannel) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

bool AvatarPeer::closeDataChannel(int channel)
{
    GstWebRTCDataChannel *const dataChannel = pipeline->channelAt(channel);
    // True only means that close was requested; the closed state comes later and can be polled
    // through isDataChannelClosed.
    if (!pipeline->webrtc || !dataChannel)
        return false;
    g_signal_emit_by_name(dataChannel, "close");
    return true;
}

bool AvatarPeer::openSecondDataChannel()
{
    // Allowed once per session and only while a pipeline exists.
    if (!pipeline->webrtc || pipeline->secondChannel)
        return false;
    GstWebRTCDataChannel *rawChannel = nullptr;
    g_signal_emit_by_name(pipeline->webrtc.get(), "create-data-channel", "avatar-2", nullptr,
                          &rawChannel);
    pipeline->secondChannel.reset(rawChannel);
    if (!pipeline->secondChannel) {
        setError(QStringLiteral("no second data channel"));
        return false;
    }
    // The user data is the Pipeline, the same pointer that stop() disconnects by.
    g_signal_connect(rawChannel, "on-open", G_CALLBACK(&Pipeline::secondChannelOpenThunk),
                     pipeline.get());
    // It may have opened before the handler was there.
    if (readyState(rawChannel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        secondDataChannelOpen = true;
    return true;
}

QString AvatarPeer::errorString() const
{
    // Returns the last error set, or an empty string if none.
    const std::lock_guard<std::mutex> lock(stateMutex);
    return error;
}

// Blocks until webrtcbin answers the promise, so by the reasoning at onOfferCreated it must not be
// called from webrtcbin's own thread.
bool AvatarPeer::setAnswer(const QString &sdp)
{
    if (!pipeline->webrtc)
        return false;
    GstSDPMessage *message = nullptr;
    const QByteArray text = sdp.toUtf8();
    if (gst_sdp_message_new_from_text(text.constData(), &message) != GST_SDP_OK) {
        setError(QStringLiteral("answer does not parse"));
        return false;
    }
    GstWebRTCSessionDescription *const answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    const PromisePointer promise(gst_promise_new());
    g_signal_emit_by_name(pipeline->webrtc.get(), "set-remote-description", answer, promise.get());
    gst_webrtc_session_description_free(answer);
    const bool replied = gst_promise_wait(promise.get()) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure *const reply = replied ? gst_promise_get_reply(promise.get()) : nullptr;
    // A successful set may reply with no structure at all, so only a reply that carries an "error"
    // field counts as refusal.
    if (!replied || (reply && gst_structure_has_field(reply, "error"))) {
        setError(QStringLiteral("answer refused"));
        return false;
    }
    return true;
}

void AvatarPeer::addIceCandidate(int mlineIndex, const QString &candidate)
{
    // Ignored before start() and after stop(), when there is no webrtcbin.
    if (!pipeline->webrtc)
        return;
    g_signal_emit_by_name(pipeline->webrtc.get(), "add-ice-candidate", guint(mlineIndex),
                          candidate.toUtf8().constData());
}

QString AvatarPeer::mid(int mlineIndex) const
{
    const std::lock_guard<std::mutex> lock(stateMutex);
    // An index out of range yields an empty string.
    return mids.value(mlineIndex);
}

bool AvatarPeer::sendBinary(const QByteArray &bytes, int channel)
{
    GstWebRTCDataChannel *const dataChannel = pipeline->channelAt(channel);
    if (!pipeline->webrtc || !dataChannel)
        return false;
    // g_bytes_new copies the data, so the GBytes can be released right after the send call.
    GBytes *const data = g_bytes_new(bytes.constData(), gsize(bytes.size()));
    GError *rawError = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(dataChannel, data, &rawError);
    g_bytes_unref(data);
    const ErrorPointer error(rawError);
    if (!sent)
        setError(QStringLiteral("send: %1").arg(error ? QString::fromUtf8(error->message) : QString()));
    return sent;
}

// Always uses the first channel. constData() is NUL-terminated, so the text sent stops at the
// first NUL in it.
bool AvatarPeer::sendText(const QByteArray &text)
{
    if (!pipeline->webrtc)
        return false;
    GError *rawError = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(pipeline->channel.get(),
                                                                text.constData(), &rawError);
    const ErrorPointer error(rawError);
    if (!sent)
        setError(QStringLiteral("send: %1").arg(error ? QString::fromUtf8(error->message) : QString()));
    return sent;
}

// Called from GStreamer threads as well as the caller's. The lock covers only the assignment, so a
// slot on failed() can call errorString() without blocking on this non-recursive mutex.
void AvatarPeer::setError(const QString &message)
{
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        error = message;
    }
    qWarning().noquote() << "avatar peer:" << message;
    Q_EMIT failed(message);
}
