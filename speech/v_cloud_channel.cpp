#include "v_cloud_channel.h"

#include "v_grpc_channel_arguments.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

std::shared_ptr<grpc::Channel> VCloudChannel::create(const std::string &host)
{
    // Credentials of its own: gRPC's shared pool of connections tells channels apart by them, so a
    // client that leaves a silent connection behind gets a new one with a new channel.
    return grpc::CreateCustomChannel(host, grpc::SslCredentials(grpc::SslCredentialsOptions()),
                                     VGrpcChannelArguments::make());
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
