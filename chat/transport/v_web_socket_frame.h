#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One RFC 6455 frame: building the bytes of one, and reading one from the front of a buffer.
// Pure; what a frame means for the connection (which opcodes, fragments, masking direction) is
// the reader's business.
class VWebSocketFrame
{
public:
    enum Opcode : std::uint8_t {
        Continuation = 0x0,
        Text = 0x1,
        Binary = 0x2,
        Close = 0x8,
        Ping = 0x9,
        Pong = 0xA,
    };
    using MaskKey = std::array<std::uint8_t, 4>;

    enum class Status {
        Incomplete, // more bytes needed
        Complete,
        Invalid,    // a length that cannot be (64-bit with the top bit set) or beyond the limit
    };

    // A client's frame: masked with key (RFC 6455 5.3).
    static std::string encodeMasked(std::uint8_t opcode, const std::string &payload,
                                    const MaskKey &key, bool fin = true);
    // A server's frame: never masked.
    static std::string encodeUnmasked(std::uint8_t opcode, const std::string &payload,
                                      bool fin = true);

    // Reads the frame at the front of data into frame (payload unmasked) and sets consumed to
    // its length. A frame announcing more than maxPayload bytes is Invalid as soon as its
    // header is in, so that no more than that is ever buffered for it.
    static Status decode(const std::string &data, std::size_t maxPayload, VWebSocketFrame &frame,
                         std::size_t &consumed);
    // The same for the frame that starts at offset in data; consumed counts from there.
    static Status decodeAt(const std::string &data, std::size_t offset, std::size_t maxPayload,
                           VWebSocketFrame &frame, std::size_t &consumed);

    bool fin = true;
    std::uint8_t reserved = 0; // RSV1..3 as the top three bits of the first byte (0x70)
    std::uint8_t opcode = Text;
    bool masked = false;
    std::string payload;

private:
    static std::string encode(std::uint8_t opcode, const std::string &payload, bool fin,
                              const MaskKey *key);
};
