#pragma once

// Per-thread accounting for a whole process, linked into one benchmark executable: it replaces
// malloc and friends (every heap allocation, C code and operator new alike, goes through them),
// poll, ppoll and epoll_wait (counted: a thread's wake-ups) and pthread_create, so that each thread gets a slot that counts its allocations, remembers who
// made the thread, and takes the thread's CPU time and name when it ends. Short-lived threads are
// thus accounted exactly, and live ones are read by their kernel thread id.
//
// While attribution is on, every allocation also takes a backtrace and is charged to the library
// of the first frame outside the allocator, libc, libstdc++ and libgcc (the executable's own code,
// onnxruntime, gRPC, protobuf, ...), with its call site kept for the report. That costs
// microseconds per allocation: CPU figures are not to be taken while it is on.
//
// Off (everything forwards to libc, nothing counted) under AddressSanitizer, which brings its own
// allocator.

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum Origin : int {
    OURS,        // the executable's own code (generated protobuf code excluded)
    ONNXRUNTIME, // libonnxruntime
    GRPC,        // libgrpc*, libgpr, libupb, libabsl, c-ares, re2, address_sorting
    OPENSSL,     // libssl, libcrypto (gRPC's TLS)
    PROTOBUF,    // libprotobuf and the generated message code
    PULSE,       // libpulse, libpulsecommon
    QT,          // libQt5*
    STD,         // only libc, libstdc++ or libgcc frames on the stack
    OTHER,
    ORIGIN_COUNT
};

const char *originName(int origin);

// True when the allocator and pthread_create are replaced (false under AddressSanitizer).
bool active();

// Names the calling thread (at most 15 bytes) and gives it a slot if it has none yet.
void nameThisThread(const char *name);

// Turns the per-allocation backtraces on or off.
void setAttribution(bool on);

// One thread as the last snapshot saw it.
struct ThreadState
{
    int key = 0;          // stable for the thread's life, never reused
    std::string name;     // current name, or the name it had when it ended
    std::string creator;  // "<library> from <creating thread's name>", "main" for the main thread
    int64_t cpuNs = 0;    // user and system CPU since the thread started
    int64_t allocations = 0;
    int64_t polls = 0; // calls of poll, ppoll and epoll_wait
    bool ended = false;
};

// Every thread alive now, and every thread that ended since the previous snapshot (each ended
// thread is reported once). Not concurrently with itself.
std::vector<ThreadState> snapshot();

// CPU of the whole process, ended threads included.
int64_t processCpuNs();

// One call site of the attributed allocations.
struct Site
{
    int thread = -1; // the ThreadState key of the allocating thread
    int origin = OTHER;
    std::string where; // function and file:line of the first frame outside the allocator
    int64_t count = 0;
};

// The call sites counted while attribution was on, most frequent first; clears them.
std::vector<Site> takeSites();

} // namespace probe
