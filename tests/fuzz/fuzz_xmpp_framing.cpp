// One text message of the server (and, the other way, one write of gloox) through the RFC 7395
// translation. What comes out is never much longer than what went in: the translation is
// linear, and a refused <open/> gives nothing.
#include "fuzz_check.h"
#include "v_xmpp_framing.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The longest header or element the translation adds of its own.
constexpr std::size_t ADDED = 160;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const VXmppFraming::Incoming in = VXmppFraming::toClient(text);
    fuzzCheck(in.text.size() <= text.size() + ADDED, "gloox is given no more than the message and a header");
    fuzzCheck(in.valid || in.text.empty(), "a refused message gives nothing");
    const VXmppFraming::Outgoing out = VXmppFraming::toServer(text);
    fuzzCheck(out.text.size() <= text.size() + ADDED, "the frame holds no more than gloox's write and a header");
    return 0;
}
