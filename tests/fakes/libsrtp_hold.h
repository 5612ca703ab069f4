#pragma once

// WebRTC and GStreamer's webrtcbin in one process share its one libsrtp, whose first srtp_init()
// alone succeeds. WebRTC gives up on SRTP when its own fails (no picture, "Failed to init SRTP,
// err=2"); GStreamer carries on. So WebRTC must come first, and must not shut libsrtp down when
// its last call ends, under GStreamer's feet: this makes it initialise libsrtp and holds it for
// the rest of the process. Call it from main before GStreamer makes any element; main thread
// only. False when WebRTC cannot initialise libsrtp.
bool holdLibsrtpForWebRtc();
