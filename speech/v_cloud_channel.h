#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

// The TLS channel to one cloud endpoint (gRPC's default roots, no client certificate) that pings
// the service while a call is open: a connection that goes silent without closing (a Wi-Fi drop
// without a reset) fails its calls after at most KEEPALIVE_TIME + KEEPALIVE_TIMEOUT without an
// answer, and the next call connects afresh. An idle channel sends nothing: servers send away
// clients that ping without calls. Each channel has connections of its own.
class VCloudChannel
{
public:
    static const std::chrono::milliseconds KEEPALIVE_TIME;
    static const std::chrono::milliseconds KEEPALIVE_TIMEOUT;

    static std::shared_ptr<grpc::Channel> create(const std::string &host);
    // After failed attempts a channel waits out a back-off (growing to 2 minutes) before it tries
    // again and fails calls meanwhile: this tries at once, so that a link that is back serves the
    // next call. Any thread.
    static void connectNowIfFailed(grpc::Channel &channel);
};
