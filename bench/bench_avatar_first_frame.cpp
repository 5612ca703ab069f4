// From the avatar's offer to the first decoded frame of its picture at the video sink, through the
// WebRTC receiver: answer, ICE, DTLS, the first key frame and its decoding. The avatar is a
// GStreamer webrtcbin peer (320x240 VP8 at 15 frames/s) on a private network of this process's
// own, so it needs root.
//
//   bench_avatar_first_frame [calls]     (default 10)

#include "v_signs_voip_facade.h"

#include "avatar_peer.h"
#include "libsrtp_hold.h"
#include "private_network.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <api/make_ref_counted.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WAIT_MS = 20000;
// No server listens here; every real call has one.
const QString SILENT_ICE_SERVER = QStringLiteral("stun:192.0.2.11:3479");

// Notes the time of the first frame since the last reset, on WebRTC's decoding thread.
class FirstFrameClock : public rtc::VideoSinkInterface<webrtc::VideoFrame>
{
public:
    void reset() { arrived = false; }
    bool hasArrived() const { return arrived; }
    Clock::time_point arrival() const { return arrivalTime; }

    void OnFrame(const webrtc::VideoFrame &) override
    {
        if (arrived)
            return;
        arrivalTime = Clock::now();
        arrived = true;
    }

private:
    // arrivalTime is written before the release of arrived and read after its acquire.
    std::atomic<bool> arrived{false};
    Clock::time_point arrivalTime;
};

bool waitFor(const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(WAIT_MS);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One call: the time from handing the offer over to the first frame, negative when it failed.
double offerToFirstFrameMs(VSignsVoIpFacade &facade, FirstFrameClock &sink)
{
    sink.reset();
    AvatarPeer peer(AvatarPeer::Options{});
    QObject context;
    Clock::time_point offered;
    bool accepted = false;
    QObject::connect(&peer, &AvatarPeer::offerReady, &context, [&](const QString &sdp) {
        offered = Clock::now();
        accepted = facade.setCallOffer(sdp);
    });
    QObject::connect(&peer, &AvatarPeer::iceCandidateReady, &context,
                     [&facade](int index, const QString &mid, const QString &line) {
                         facade.addIceCandidate(mid, index, line);
                     });
    QObject::connect(&facade, &VSignsVoIpFacade::callAnswerReady, &context,
                     [&peer](const QString &sdp) { peer.setAnswer(sdp); }, Qt::QueuedConnection);
    QObject::connect(&facade, &VSignsVoIpFacade::iceCandidateReady, &context,
                     [&peer](const QString &, int index, const QString &line) {
                         peer.addIceCandidate(index, line);
                     },
                     Qt::QueuedConnection);
    const bool arrived = peer.start() && waitFor([&sink] { return sink.hasArrived(); });
    facade.stopCall();
    if (!arrived || !accepted)
        return -1;
    return std::chrono::duration<double, std::milli>(sink.arrival() - offered).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QString error;
    if (!enterPrivateNetwork(&error)) {
        std::fprintf(stderr, "Cannot make the private network: %s\n", qPrintable(error));
        return EXIT_FAILURE;
    }
    rtc::InitializeSSL();
    rtc::InitRandom(int(rtc::TimeMillis()));
    rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    if (!holdLibsrtpForWebRtc()) {
        std::fprintf(stderr, "Cannot initialise libsrtp for WebRTC\n");
        return EXIT_FAILURE;
    }

    QCoreApplication application(argc, argv);
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    FirstFrameClock sink;
    std::vector<double> times;
    {
        const rtc::scoped_refptr<VSignsVoIpFacade> facade = rtc::make_ref_counted<VSignsVoIpFacade>(&sink);
        facade->setTurnServer(SILENT_ICE_SERVER, QString(), QString());
        for (int call = 0; call < calls; ++call) {
            const double ms = offerToFirstFrameMs(*facade, sink);
            if (ms < 0) {
                std::fprintf(stderr, "call %d: no frame within %d ms\n", call, WAIT_MS);
                return EXIT_FAILURE;
            }
            std::printf("call %2d: %6.1f ms\n", call, ms);
            times.push_back(ms);
        }
    }
    rtc::CleanupSSL();

    std::sort(times.begin(), times.end());
    const auto at = [&times](double quantile) {
        return times[std::min(times.size() - 1, size_t(quantile * double(times.size())))];
    };
    std::printf("offer to first frame, %d calls, 320x240 VP8 from webrtcbin on a private network\n",
                calls);
    std::printf("median %6.1f ms   p90 %6.1f ms   max %6.1f ms   min %6.1f ms\n", at(0.5), at(0.9),
                times.back(), times.front());
    std::printf("goal: offer to first frame under 300 ms\n");
    return EXIT_SUCCESS;
}
