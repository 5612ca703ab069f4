#pragma once

// GStreamer's streaming threads (the avatar peer's DTLS runs on them) may still be ending when
// the test process exits. OpenSSL's exit handler then frees every thread's state, and such a
// thread frees its own again as it ends: a double free, or under ASan a report that deadlocks
// the exit. Linking this into a test turns the handler off before any static initialiser of the
// program runs (WebRTC's process set-up initialises OpenSSL there), so that OpenSSL's state
// lives until the process is gone. True when it took effect; call it from main, which also
// makes the linker keep it.
bool opensslCleanupAtExitSkipped();
