#pragma once

#include <QString>

// The two addresses of the private network, on a veth pair (TEST-NET-1, RFC 5737). WebRTC skips
// loopback adapters, so peers of one machine meet here instead.
extern const QString PRIVATE_NETWORK_DEVICE_ADDRESS;
extern const QString PRIVATE_NETWORK_AVATAR_ADDRESS;

// Moves this process into a network namespace of its own, which holds only the loopback and the
// veth pair, both up. Nothing reaches beyond it, and it goes with the process: no name, nothing
// to clean up. Call it before any thread starts (a thread stays in the namespace it began in);
// needs root. False with the reason in error.
bool enterPrivateNetwork(QString *error);
