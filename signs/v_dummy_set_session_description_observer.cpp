#include "v_dummy_set_session_description_observer.h"

#include <rtc_base/ref_counted_object.h>

#include <cstdio>
#include <string>

namespace {

// One write per line, so that lines of WebRTC's threads do not interleave.
void writeLine(std::FILE *stream, const std::string &text)
{
    const std::string line = VDummySetSessionDescriptionObserver::LOG_TAG + text + '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace

rtc::scoped_refptr<VDummySetSessionDescriptionObserver> VDummySetSessionDescriptionObserver::create()
{
    return rtc::scoped_refptr<VDummySetSessionDescriptionObserver>(
        new rtc::RefCountedObject<VDummySetSessionDescriptionObserver>());
}

void VDummySetSessionDescriptionObserver::OnSuccess()
{
    writeLine(stdout, "SDP was successfully set");
}

void VDummySetSessionDescriptionObserver::OnFailure(webrtc::RTCError error)
{
    writeLine(stderr, std::string(webrtc::ToString(error.type())) + ": " + error.message());
}
