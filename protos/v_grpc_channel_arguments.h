#pragma once

#include <grpcpp/support/channel_arguments.h>

#include <chrono>

// The arguments of every channel to an outside service (speech, translation, signalling): HTTP/2
// pings while a call is open, so that a connection gone silent without a close is given up.
//
// gRPC also sets TCP_USER_TIMEOUT to the ping's timeout: data left unacknowledged that long closes
// the connection. On a mobile uplink slower than the sound, sound (and a ping behind it) waits in
// the modem's queue; down to half the sound's rate a phrase of 45.5 s leaves at most 22.75 s of it
// waiting, so the timeout is longer than that. A slow link is not a dead one: the clients' own
// signs of life (answers, a stream window that moves) find a silent link sooner.
class VGrpcChannelArguments
{
public:
    static const std::chrono::milliseconds KEEPALIVE_TIME;
    static const std::chrono::milliseconds KEEPALIVE_TIMEOUT;

    static grpc::ChannelArguments make();
};
