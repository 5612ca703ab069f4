/*
 * Turns bytes received from the server into WebSocket messages for the client. feed() appends
 * bytes to buffer, and next() decodes one frame at a time from bufferStart with
 * VWebSocketFrame::decodeAt and drops the bytes it has read through consume(). Control frames go
 * to control() and data frames to data(), which gathers fragments until the final one. Any breach
 * goes through fail(), which discards all held bytes and stores an Error that next() keeps
 * returning; feed() ignores new bytes until reset() clears the state.
 */
#include "v_web_socket_reader.h"

#include "v_web_socket_frame.h"

namespace {

// RFC 6455 7.4.1
constexpr std::uint16_t CLOSE_NO_STATUS = 1005;
// These codes answer a breach in the Error message's closeCode.
constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr std::uint16_t CLOSE_UNSUPPORTED_DATA = 1003;
constexpr std::uint16_t CLOSE_INVALID_DATA = 1007;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
// The low four bits of a frame's first byte hold its opcode.
constexpr std::uint8_t OPCODE_BITS = 0x0F;

// RFC 6455 7.4: codes a close frame may carry; 1005, 1006 and 1015 are never sent.
bool isSendableCloseCode(std::uint16_t code)
{
    // E.g. 1000 and 3500 pass, while 1005 and 1015 fail.
    if (code >= 3000 && code <= 4999)
        return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isUtf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // ASCII bytes stand alone.
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 would only start overlong forms of ASCII, so 2-byte sequences begin at C2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After E0 the second byte must be at least A0 (else overlong); after ED at most 9F
            // (else a surrogate). After F0 at least 90, and after F4 at most 8F, which caps the
            // value at U+10FFFF; F5 and above fail.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails before any byte past the end is read.
        if (i + length > text.size())
            return false;
        const unsigned char second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high)
            return false;
        for (int k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace

VWebSocketReader::VWebSocketReader(std::size_t maxMessage)
    : maxMessage(maxMessage)
{
}

void VWebSocketReader::feed(const std::string &bytes)
{
    if (!failed)
        buffer.append(bytes);
}

void VWebSocketReader::reset()
{
    buffer.clear();
    bufferStart = 0;
    fragments.clear();
    inMessage = false;
    failed = false;
    failure = Message();
}

VWebSocketReader::Message VWebSocketReader::next()
{
    while (!failed) {
        // A fragment may bring the message only up to the limit. Control frames may stand
        // between fragments and are no part of the message (RFC 6455 5.4, 5.5): their own limit.
        const bool controlFrame = bufferStart < buffer.size()
            && (std::uint8_t(buffer[bufferStart]) & OPCODE_BITS) >= VWebSocketFrame::Close;
        // The room shrinks as fragments grow; e.g. with the 1 MiB limit and 1,000,000 bytes
        // gathered, a further fragment may bring at most 48,576.
        const std::size_t room = controlFrame ? MAX_CONTROL_PAYLOAD : maxMessage - fragments.size();
        VWebSocketFrame frame;
        std::size_t consumed = 0;
        const VWebSocketFrame::Status status = VWebSocketFrame::decodeAt(buffer, bufferStart, room, frame, consumed);
        // Nothing is consumed, so the partial frame is decoded again once feed() brings more.
        if (status == VWebSocketFrame::Status::Incomplete)
            return Message();
        if (status == VWebSocketFrame::Status::Invalid)
            return controlFrame ? fail(CLOSE_PROTOCOL_ERROR, "control frame too long")
                                : fail(CLOSE_TOO_BIG, "frame too long");
        consume(consumed);

        if (frame.reserved)
            return fail(CLOSE_PROTOCOL_ERROR, "reserved bits set");
        // A server must not mask its frames (RFC 6455 5.1).
        if (frame.masked)
            return fail(CLOSE_PROTOCOL_ERROR, "masked frame from the server");
        if (frame.opcode >= VWebSocketFrame::Close) {
            if (!frame.fin)
                return fail(CLOSE_PROTOCOL_ERROR, "fragmented control frame");
            // Control frames leave fragments and inMessage untouched, so a ping between fragments
            // does not break the message.
            return control(frame.opcode, frame.payload);
        }
        // A non-final fragment yields None, and the loop tries the next frame already in the
        // buffer.
        Message message = data(frame.opcode, frame.fin, std::move(frame.payload));
        if (message.kind != Message::None)
            return message;
    }
    return failure;
}

void VWebSocketReader::consume(std::size_t bytes)
{
    bufferStart += bytes;
    if (bufferStart == buffer.size()) {
        buffer.clear();
        bufferStart = 0;
    } else if (bufferStart > buffer.size() / 2) {
        buffer.erase(0, bufferStart);
        bufferStart = 0;
    }
}

VWebSocketReader::Message VWebSocketReader::control(std::uint8_t opcode, const std::string &payload)
{
    if (payload.size() > MAX_CONTROL_PAYLOAD)
        return fail(CLOSE_PROTOCOL_ERROR, "control frame too long");
    Message message;
    message.payload = payload;
    switch (opcode) {
    case VWebSocketFrame::Ping:
        message.kind = Message::Ping;
        return message;
    case VWebSocketFrame::Pong:
        message.kind = Message::Pong;
        return message;
    case VWebSocketFrame::Close:
        // One byte cannot hold the two-byte status code.
        if (payload.size() == 1)
            return fail(CLOSE_PROTOCOL_ERROR, "close frame with a one-byte payload");
        message.kind = Message::Close;
        // The code is big-endian; bytes 0x03 0xE8 give 1000.
        message.closeCode = payload.size() >= 2
            ? std::uint16_t(std::uint8_t(payload[0]) << 8 | std::uint8_t(payload[1]))
            : CLOSE_NO_STATUS;
        if (payload.size() >= 2 && !isSendableCloseCode(message.closeCode))
            return fail(CLOSE_PROTOCOL_ERROR, "close code " + std::to_string(message.closeCode));
        // What follows the code is the reason text.
        message.payload = payload.size() > 2 ? payload.substr(2) : std::string();
        return message;
    default:
        return fail(CLOSE_PROTOCOL_ERROR, "reserved opcode");
    }
}

VWebSocketReader::Message VWebSocketReader::data(std::uint8_t opcode, bool fin, std::string &&payload)
{
    // A continuation is valid only while an unfinished message is open, and a new Text frame is
    // not.
    if (opcode == VWebSocketFrame::Continuation) {
        if (!inMessage)
            return fail(CLOSE_PROTOCOL_ERROR, "continuation without a message");
    } else if (inMessage) {
        return fail(CLOSE_PROTOCOL_ERROR, "new message inside a fragmented one");
    } else if (opcode == VWebSocketFrame::Binary) {
        // RFC 7395 3.2: XMPP goes in text frames only.
        return fail(CLOSE_UNSUPPORTED_DATA, "binary message");
    } else if (opcode != VWebSocketFrame::Text) {
        return fail(CLOSE_PROTOCOL_ERROR, "reserved opcode");
    }

    fragments.append(payload);
    inMessage = !fin;
    if (inMessage)
        return Message();
    // UTF-8 is checked on the whole message, since a character may be split across fragments.
    if (!isUtf8(fragments))
        return fail(CLOSE_INVALID_DATA, "text message not UTF-8");
    Message message;
    message.kind = Message::Text;
    // The swap leaves fragments empty for the next message.
    message.payload.swap(fragments);
    return message;
}

VWebSocketReader::Message VWebSocketReader::fail(std::uint16_t code, const std::string &why)
{
    // From here feed() drops bytes and next() returns this failure until reset().
    failed = true;
    buffer.clear();
    bufferStart = 0;
    fragments.clear();
    failure.kind = Message::Error;
    failure.closeCode = code;
    failure.error = why;
    return failure;
}
