// The server's answer to the WebSocket upgrade, checked by the handshake. Differential: the
// answer in one read and the same bytes cut at points of their own give the same verdict, the
// same reason and, once accepted, the same bytes after the head.
#include "fuzz_check.h"
#include "split_points.h"
#include "v_web_socket_handshake.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// RFC 6455 1.3: the corpus answers it with "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";

struct Verdict
{
    VWebSocketHandshake::Result result = VWebSocketHandshake::Result::Incomplete;
    std::string error;
    std::string afterHead; // what the connection would read as frames
    bool operator==(const Verdict &other) const
    {
        return result == other.result && error == other.error && afterHead == other.afterHead;
    }
};

Verdict check(const std::vector<std::string> &reads)
{
    VWebSocketHandshake handshake("localhost", "/ws/", KEY);
    Verdict verdict;
    for (const std::string &bytes : reads) {
        if (verdict.result == VWebSocketHandshake::Result::Accepted) {
            verdict.afterHead += bytes;
            continue;
        }
        verdict.result = handshake.feed(bytes);
        if (verdict.result == VWebSocketHandshake::Result::Accepted)
            verdict.afterHead = handshake.remainder();
        if (verdict.result == VWebSocketHandshake::Result::Rejected)
            break;
    }
    verdict.error = handshake.error();
    fuzzCheck((verdict.result == VWebSocketHandshake::Result::Rejected) != verdict.error.empty(),
              "a reason exactly for a refusal");
    return verdict;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char *>(data), size);
    const Verdict whole = check({answer});
    fuzzCheck(check(splitAtPoints(answer, 512)) == whole, "the same verdict in reads of up to 512 bytes");
    fuzzCheck(check(splitAtPoints(answer, 4)) == whole, "the same verdict in reads of up to 4 bytes");
    return 0;
}
