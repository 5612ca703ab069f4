#include "v_cloud_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

// A ping goes out once nothing has come for KEEPALIVE_TIME. A server on gRPC's defaults counts a
// ping within 5 minutes of the one before, while it has sent no data or headers, as a strike, and
// past 2 strikes sends GOAWAY "too_many_pings" (gRPC's keepalive guide); a call of gRPC 1.51 in
// which neither side wrote, pinged every 10 s, was sent away after 30 to 50 s here. A recognition
// session hears from the service within seconds, a translation call lasts at most 10 s.
const std::chrono::milliseconds VCloudChannel::KEEPALIVE_TIME{10000};
const std::chrono::milliseconds VCloudChannel::KEEPALIVE_TIMEOUT{10000};

std::shared_ptr<grpc::Channel> VCloudChannel::create(const std::string &host)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(KEEPALIVE_TIME.count()));
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(KEEPALIVE_TIMEOUT.count()));
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // By default only two pings may go out until we send data again: a call that has sent all it
    // had (the end of an utterance, a translation request) would stop being watched.
    arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // Credentials of its own: gRPC's shared pool of connections tells channels apart by them, so a
    // client that leaves a silent connection behind gets a new one with a new channel.
    return grpc::CreateCustomChannel(host, grpc::SslCredentials(grpc::SslCredentialsOptions()), arguments);
}

void VCloudChannel::connectNowIfFailed(grpc::Channel &channel)
{
    if (channel.GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)
        grpc::experimental::ChannelResetConnectionBackoff(&channel);
}

bool VCloudChannel::waitForConnection(grpc::Channel &channel, std::chrono::steady_clock::time_point deadline,
                                      const std::atomic<bool> &stop)
{
    using Clock = std::chrono::steady_clock;
    // Short steps, so that a stop is seen soon.
    constexpr std::chrono::milliseconds STEP{100};
    // While it waits, a failing channel tries again this often rather than after its growing
    // back-off, so that a link that is back serves the waiting phrase at once.
    constexpr std::chrono::milliseconds RETRY{1000};
    Clock::time_point lastTry = Clock::now();
    connectNowIfFailed(channel);
    for (;;) {
        const grpc_connectivity_state state = channel.GetState(true);
        if (state == GRPC_CHANNEL_READY)
            return true;
        const Clock::time_point now = Clock::now();
        if (stop || state == GRPC_CHANNEL_SHUTDOWN || now >= deadline)
            return false;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && now - lastTry >= RETRY) {
            grpc::experimental::ChannelResetConnectionBackoff(&channel);
            lastTry = now;
        }
        const auto step = std::min<Clock::duration>(deadline - now, STEP);
        channel.WaitForStateChange(state, std::chrono::system_clock::now() + step);
    }
}
