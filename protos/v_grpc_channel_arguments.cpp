#include "v_grpc_channel_arguments.h"

// A ping goes out once nothing has come for KEEPALIVE_TIME. A server on gRPC's defaults counts a
// ping within 5 minutes of the one before, while it has sent no data or headers, as a strike, and
// past 2 strikes sends GOAWAY "too_many_pings" (gRPC's keepalive guide); a call of gRPC 1.51 in
// which neither side wrote, pinged every 10 s, was sent away after 30 to 50 s here.
const std::chrono::milliseconds VGrpcChannelArguments::KEEPALIVE_TIME{10000};
const std::chrono::milliseconds VGrpcChannelArguments::KEEPALIVE_TIMEOUT{30000};

grpc::ChannelArguments VGrpcChannelArguments::make()
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, int(KEEPALIVE_TIME.count()));
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, int(KEEPALIVE_TIMEOUT.count()));
    // Never while idle: servers send away clients that ping without calls.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // By default only two pings may go out until we send data again: a call that has sent all it
    // had (the end of an utterance, a translation request, a session waiting for its offer) would
    // stop being watched.
    arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    return arguments;
}
