#include "v_cloud_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

// A ping goes out once nothing has come for KEEPALIVE_TIME. A server with gRPC's defaults takes
// any number of pings while it sends, and sends a client away at the third ping that comes within
// 5 minutes of the one before while it has sent nothing: a recognition session hears from the
// service within seconds, a translation call lasts at most 10 s.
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
    // The channel's connections are its own: a client that gives up a stalled connection gets a
    // new one with a new channel, where gRPC's shared pool would hand it the stalled one again.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(host, grpc::SslCredentials(grpc::SslCredentialsOptions()), arguments);
}

void VCloudChannel::connectNowIfFailed(grpc::Channel &channel)
{
    if (channel.GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)
        grpc::experimental::ChannelResetConnectionBackoff(&channel);
}
