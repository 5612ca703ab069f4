#include "libsrtp_hold.h"

#include <pc/srtp_session.h>
#include <rtc_base/ssl_stream_adapter.h>

#include <cstdint>

bool holdLibsrtpForWebRtc()
{
    // A sending session counts as a user of libsrtp for as long as it lives.
    static cricket::SrtpSession session;
    static const bool held = [] {
        const uint8_t key[30] = {};
        return session.SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof key, {});
    }();
    return held;
}
