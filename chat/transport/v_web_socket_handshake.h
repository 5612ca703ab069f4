#pragma once

#include <cstddef>
#include <string>

// The client's opening handshake of RFC 6455 4.1 for the "xmpp" subprotocol (RFC 7395): the
// Upgrade request, and the check of the server's answer.
class VWebSocketHandshake
{
public:
    enum class Result { Incomplete, Accepted, Rejected };

    // An answer head larger than this, its closing blank line included, is refused rather than
    // buffered, however it is split over reads.
    static constexpr std::size_t MAX_RESPONSE_HEAD = 16 * 1024;

    // host: the Host header's value (name, and ":port" when not the scheme's default);
    // key: the Sec-WebSocket-Key, base64 of 16 random bytes (randomKey()).
    VWebSocketHandshake(std::string host, std::string path, std::string key);

    static std::string randomKey();
    // Base64(SHA-1(key + the RFC's GUID)): what the server must answer.
    static std::string acceptFor(const std::string &key);

    std::string request() const;

    // Collects the server's answer; once the head is complete, checks it.
    Result feed(const std::string &bytes);
    // What came after the answer's head: the first frames.
    const std::string &remainder() const { return rest; }
    const std::string &error() const { return why; }

private:
    Result check(const std::string &head);
    Result reject(const std::string &reason);

    const std::string host;
    const std::string path;
    const std::string key;
    std::string received;
    std::string rest;
    std::string why;
    Result result = Result::Incomplete;
};
