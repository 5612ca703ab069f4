#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

// The TLS channel to one cloud endpoint (gRPC's default roots, no client certificate) that pings
// the service while a call is open (VGrpcChannelArguments): a connection that goes silent without
// closing (a Wi-Fi drop without a reset) fails its calls at the latest once a ping has gone
// unanswered, and the next call connects afresh. Each channel has connections of its own.
class VCloudChannel
{
public:
    static std::shared_ptr<grpc::Channel> create(const std::string &host);
    // After failed attempts a channel waits out a back-off (growing to 2 minutes) before it tries
    // again and fails calls meanwhile: this tries at once, so that a link that is back serves the
    // next call. Any thread.
    static void connectNowIfFailed(grpc::Channel &channel);
    // Waits until the channel has a connection ready for calls, at most until `deadline` or until
    // `stop` is set; tries at once if it was failing. A thread that waits here keeps the
    // handshake going: without a call or a watcher nobody reads the connection's answers. Making
    // a connection takes four to six round trips, seconds on a mobile link, and a deadline meant
    // for a call must not cover it.
    static bool waitForConnection(grpc::Channel &channel, std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool> &stop);
};
