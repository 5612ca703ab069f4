// The server's byte stream as the WebSocket reader takes it. The first byte picks the message
// limit, so that short inputs reach it too; the rest is the stream. Differential: the stream in
// one read and the same bytes cut at points of their own give the same messages. A refusal as
// too big is checked against a model of the limit that knows only the frame headers.
#include "fuzz_check.h"
#include "split_points.h"
#include "v_web_socket_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr std::size_t LIMITS[] = {VWebSocketReader::DEFAULT_MAX_MESSAGE, 16, 125, 1000};
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

using Seen = std::tuple<int, std::string, std::uint16_t, std::string>;

std::vector<Seen> readAll(const std::vector<std::string> &reads, std::size_t limit)
{
    VWebSocketReader reader(limit);
    std::vector<Seen> seen;
    for (const std::string &bytes : reads) {
        reader.feed(bytes);
        for (VWebSocketReader::Message message = reader.next(); message.kind != VWebSocketReader::Message::None;
             message = reader.next()) {
            seen.emplace_back(message.kind, message.payload, message.closeCode, message.error);
            if (message.kind == VWebSocketReader::Message::Error) {
                const VWebSocketReader::Message again = reader.next();
                fuzzCheck(again.kind == message.kind && again.closeCode == message.closeCode, "an error stays");
                return seen;
            }
            fuzzCheck(message.kind != VWebSocketReader::Message::Text || message.payload.size() <= limit,
                      "a message within the limit");
            fuzzCheck(message.kind == VWebSocketReader::Message::Text || message.payload.size() <= MAX_CONTROL_PAYLOAD,
                      "a control frame's payload within 125 bytes");
        }
    }
    return seen;
}

// Whether a refusal as too big (1009) is deserved: a data frame announces more than the
// message has room left for. Control frames stand outside the message whatever its size.
bool tooBigDeserved(const std::string &stream, std::size_t limit)
{
    std::size_t pending = 0;
    std::size_t at = 0;
    while (at + 2 <= stream.size()) {
        const std::uint8_t first = std::uint8_t(stream[at]);
        const std::uint8_t second = std::uint8_t(stream[at + 1]);
        const std::size_t extended = (second & 0x7F) == 127 ? 8 : (second & 0x7F) == 126 ? 2 : 0;
        if (at + 2 + extended > stream.size())
            return false;
        std::uint64_t length = second & 0x7F;
        if (extended) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i)
                length = length << 8 | std::uint8_t(stream[at + 2 + i]);
        }
        const bool control = (first & 0x0F) >= 0x8;
        if (!control && (length >> 63 || length > limit - pending))
            return true;
        if (control && length > MAX_CONTROL_PAYLOAD)
            return false;
        const std::uint64_t frameSize = 2 + extended + ((second & 0x80) ? 4 : 0) + length;
        if (frameSize > stream.size() - at)
            return false;
        if (!control)
            pending = (first & 0x80) ? 0 : pending + length;
        at += frameSize;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t limit = LIMITS[data[0] % (sizeof LIMITS / sizeof LIMITS[0])];
    const std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::vector<Seen> whole = readAll({stream}, limit);
    const bool refusedAsTooBig = !whole.empty() && std::get<0>(whole.back()) == VWebSocketReader::Message::Error
        && std::get<2>(whole.back()) == 1009;
    fuzzCheck(!refusedAsTooBig || tooBigDeserved(stream, limit), "1009 only for a message beyond the limit");
    fuzzCheck(readAll(splitAtPoints(stream, 64), limit) == whole, "the same messages in reads of up to 64 bytes");
    fuzzCheck(readAll(splitAtPoints(stream, 3), limit) == whole, "the same messages in reads of up to 3 bytes");
    return 0;
}
