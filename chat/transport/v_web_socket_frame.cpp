/*
 * Encodes and decodes single RFC 6455 frames and keeps no state. encode writes the first byte (FIN
 * and opcode), then the length in its shortest form with the mask bit, then the key and the masked
 * payload, or the payload unchanged. decodeAt reads the same layout from an offset. It checks
 * lengths against the bytes present and the caller's limit before it copies and unmasks the
 * payload.
 */
#include "v_web_socket_frame.h"

namespace {

constexpr std::uint8_t FIN_BIT = 0x80;
constexpr std::uint8_t RESERVED_BITS = 0x70;
constexpr std::uint8_t OPCODE_BITS = 0x0F;
constexpr std::uint8_t MASK_BIT = 0x80;
constexpr std::uint8_t LENGTH_BITS = 0x7F;
constexpr std::uint8_t LENGTH_16 = 126;
constexpr std::uint8_t LENGTH_64 = 127;
constexpr std::size_t MASK_SIZE = 4;

std::uint8_t byteAt(const std::string &data, std::size_t index)
{
    return static_cast<std::uint8_t>(data[index]);
}

void appendBigEndian(std::string &out, std::uint64_t value, int bytes)
{
    // Most significant byte first: 300 in two bytes gives 0x01, 0x2C.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint64_t readBigEndian(const std::string &data, std::size_t offset, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | byteAt(data, offset + i);
    return value;
}

} // namespace

std::string VWebSocketFrame::encodeMasked(std::uint8_t opcode, const std::string &payload,
                                          const MaskKey &key, bool fin)
{
    return encode(opcode, payload, fin, &key);
}

std::string VWebSocketFrame::encodeUnmasked(std::uint8_t opcode, const std::string &payload, bool fin)
{
    return encode(opcode, payload, fin, nullptr);
}

std::string VWebSocketFrame::encode(std::uint8_t opcode, const std::string &payload, bool fin,
                                    const MaskKey *key)
{
    std::string out;
    // 14 covers the largest header: 2 bytes, 8 length bytes and a 4-byte key.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? FIN_BIT : 0) | (opcode & OPCODE_BITS)));
    const std::uint8_t maskBit = key ? MASK_BIT : 0;
    const std::uint64_t length = payload.size();
    // Lengths up to 125 fit in the second byte; 126 to 65535 take the marker 126 and two bytes;
    // larger ones take 127 and eight bytes. A masked 200-byte payload gets the length bytes 0xFE,
    // 0x00, 0xC8.
    if (length < LENGTH_16) {
        out.push_back(static_cast<char>(maskBit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(maskBit | LENGTH_16));
        appendBigEndian(out, length, 2);
    } else {
        out.push_back(static_cast<char>(maskBit | LENGTH_64));
        appendBigEndian(out, length, 8);
    }
    if (!key)
        return out + payload;
    out.append(reinterpret_cast<const char *>(key->data()), MASK_SIZE);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(byteAt(payload, i) ^ (*key)[i % MASK_SIZE]));
    return out;
}

VWebSocketFrame::Status VWebSocketFrame::decode(const std::string &data, std::size_t maxPayload,
                                                VWebSocketFrame &frame, std::size_t &consumed)
{
    return decodeAt(data, 0, maxPayload, frame, consumed);
}

VWebSocketFrame::Status VWebSocketFrame::decodeAt(const std::string &data, std::size_t offset,
                                                  std::size_t maxPayload, VWebSocketFrame &frame,
                                                  std::size_t &consumed)
{
    const std::size_t available = offset < data.size() ? data.size() - offset : 0;
    if (available < 2)
        return Status::Incomplete;
    const std::uint8_t first = byteAt(data, offset);
    const std::uint8_t second = byteAt(data, offset + 1);
    const bool masked = (second & MASK_BIT) != 0;
    const std::uint8_t shortLength = second & LENGTH_BITS;
    const int extendedBytes = shortLength == LENGTH_64 ? 8 : shortLength == LENGTH_16 ? 2 : 0;
    const std::size_t headerSize = 2 + extendedBytes + (masked ? MASK_SIZE : 0);
    // The extended length must be present before it can be read; the key and payload are waited
    // for afterwards.
    if (available < 2 + std::size_t(extendedBytes))
        return Status::Incomplete;
    const std::uint64_t length = extendedBytes ? readBigEndian(data, offset + 2, extendedBytes) : shortLength;
    // Checked before the payload has arrived, so an oversized frame is refused on its header
    // alone.
    if (length >> 63 || length > maxPayload)
        return Status::Invalid;
    if (available < headerSize + length)
        return Status::Incomplete;

    frame.fin = (first & FIN_BIT) != 0;
    frame.reserved = first & RESERVED_BITS;
    frame.opcode = first & OPCODE_BITS;
    frame.masked = masked;
    frame.payload = data.substr(offset + headerSize, length);
    if (masked) {
        // The key is the last four bytes of the header, just before the payload.
        const std::size_t keyOffset = offset + headerSize - MASK_SIZE;
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(byteAt(frame.payload, i) ^ byteAt(data, keyOffset + i % MASK_SIZE));
    }
    // Header plus payload, counted from offset, so the next frame starts at offset + consumed.
    consumed = headerSize + length;
    return Status::Complete;
}
