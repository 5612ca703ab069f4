#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The server's side of a WebSocket connection as a client reads it (RFC 6455): frames taken
// from the byte stream, fragmented messages put together, and every breach of the protocol
// reported with the close code to answer it with. Memory stays bounded by the message limit.
class VWebSocketReader
{
public:
    struct Message
    {
        enum Kind {
            None,  // more bytes needed
            Text,  // a whole text message
            Ping,
            Pong,
            Close, // the server closes; closeCode 1005 when it gave none
            Error, // the stream is unusable from here on; closeCode is the answer, error says why
        };
        Kind kind = None;
        std::string payload;
        std::uint16_t closeCode = 0;
        std::string error;
    };

    // 1 MiB: far beyond any stanza the chat sends or receives.
    static constexpr std::size_t DEFAULT_MAX_MESSAGE = 1024 * 1024;

    explicit VWebSocketReader(std::size_t maxMessage = DEFAULT_MAX_MESSAGE);

    void feed(const std::string &bytes);
    // The next message; after an Error every call returns that Error again.
    Message next();
    void reset();

private:
    Message fail(std::uint16_t code, const std::string &why);
    Message control(std::uint8_t opcode, const std::string &payload);
    Message data(std::uint8_t opcode, bool fin, std::string &&payload);
    void consume(std::size_t bytes);

    const std::size_t maxMessage;
    // Bytes from bufferStart on are not read yet; the front is dropped once it outweighs them,
    // so that many small frames in one read cost no more than one copy of it.
    std::string buffer;
    std::size_t bufferStart = 0;
    std::string fragments;
    bool inMessage = false;
    bool failed = false;
    Message failure;
};
