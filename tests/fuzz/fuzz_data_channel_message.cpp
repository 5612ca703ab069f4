// A message of the avatar peer on the data channel, handed to the VoIP facade as WebRTC hands
// it. The first byte's lowest bit says whether the message is of the binary kind; the rest is
// the message. The facade has no call and no video sink: the message handling needs neither.
#include "v_signs_voip_facade.h"

#include <api/data_channel_interface.h>
#include <api/make_ref_counted.h>
#include <rtc_base/copy_on_write_buffer.h>

#include <cstddef>
#include <cstdint>

namespace {

// Kept for the whole run: the facade ends its signalling thread only when released.
rtc::scoped_refptr<VSignsVoIpFacade> *facade = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    facade = new rtc::scoped_refptr<VSignsVoIpFacade>(rtc::make_ref_counted<VSignsVoIpFacade>(nullptr));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const webrtc::DataBuffer message(rtc::CopyOnWriteBuffer(data + 1, size - 1), (data[0] & 1) != 0);
    (*facade)->OnMessage(message);
    return 0;
}
