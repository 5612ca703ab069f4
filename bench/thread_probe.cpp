/*
 * Counts heap allocations and poll, ppoll and epoll_wait calls per thread by replacing the
 * allocation functions, the three poll calls and pthread_create with versions that record into a
 * fixed table of thread slots and then call the libc or next definition. While attribution is on,
 * each allocation also walks a backtrace, skips the hook section and the standard libraries, and
 * counts the first remaining frame, with up to four executable frames below it, in an
 * open-addressed site table. snapshot reads the slots from outside: live threads through the
 * kernel, ended threads from what their exit destructor stored. takeSites empties the site table
 * and resolves executable addresses with addr2line. Under AddressSanitizer everything outside the
 * probe namespace's first two functions turns into stubs that report nothing.
 */
#include "thread_probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC's signal for AddressSanitizer; in that build the stubs below replace the hooks and the
// sanitizer keeps its own allocator.
#define PROBE_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The same test in the form Clang offers; __has_feature is only defined there, hence the nested
// #if.
#define PROBE_OFF 1
#endif
#endif

namespace probe {

// An origin outside 0 to ORIGIN_COUNT-1 yields "?" instead of reading past the array.
const char *originName(int origin)
{
    static const char *const names[ORIGIN_COUNT] = {"ours",     "onnxruntime", "gRPC", "OpenSSL", "protobuf",
                                                    "libpulse", "Qt",          "libc/libstdc++", "other"};
    return origin >= 0 && origin < ORIGIN_COUNT ? names[origin] : "?";
}

// Summed over all threads of the process, in nanoseconds: 2 s and 5 ns give 2000000005. Both
// builds have it.
int64_t processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace probe

#ifdef PROBE_OFF

namespace probe {
// In the stub build active() returns false, so callers can tell that the figures are absent;
// nameThisThread still names the thread.
bool active() { return false; }
void nameThisThread(const char *name) { pthread_setname_np(pthread_self(), name); }
void setAttribution(bool) {}
std::vector<ThreadState> snapshot() { return {}; }
std::vector<Site> takeSites() { return {}; }
} // namespace probe

#else

extern "C" {
// glibc's entry points behind malloc and the rest; the replacements call these directly so they
// never reach themselves again.
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
}

// Everything that runs inside an allocation or a thread start lives in one section, so that the
// backtraces can step over it.
#define PROBE_HOOK __attribute__((section("probe_hooks"), noinline))
// The linker defines these bounds for a section whose name is a valid C identifier; libraryOf
// treats any address between them as hook code.
extern "C" char __start_probe_hooks[];
extern "C" char __stop_probe_hooks[];

namespace {

using namespace probe;

// Room for 65536 threads and 8192 sites, with up to four executable frames kept per site.
constexpr int SLOT_COUNT = 1 << 16;
constexpr int SITE_COUNT = 1 << 13;
constexpr int CALLERS = 4;

// UNUSED until the thread is seen, ALIVE from then on, ENDED after the exit destructor; a slot
// never goes back.
enum SlotState : int { UNUSED, ALIVE, ENDED };

// One per thread, never reused: a constant-initialized array, usable before main().
struct Slot
{
    // Stored with release after the other fields are written and loaded with acquire by snapshot,
    // so a reader that sees ENDED also sees endName and endCpuNs.
    std::atomic<int> state{UNUSED};
    pid_t tid = 0;
    // The caller's thread function and argument, kept so threadStart can run them after recording
    // the thread.
    void *(*start)(void *) = nullptr;
    void *argument = nullptr;
    // "<library> from <thread>" for threads started through the hook, "main" or "unknown" for the
    // others.
    char creator[64] = {};
    // Sized for PR_GET_NAME, which fills at most 16 bytes including the terminator.
    char endName[16] = {};
    int64_t endCpuNs = 0;
    // Updated relaxed by the counting thread and read relaxed by snapshot, so a reading is a
    // recent value, not an exact cut.
    std::atomic<int64_t> allocations{0};
    std::atomic<int64_t> polls{0};
};

// One site: the key is (first, thread), guarded by sitesLock. first == 1 marks an allocation with
// no frame outside libc and libstdc++, or one made during thread creation.
struct SiteSlot
{
    uintptr_t first = 0; // 0: free
    uintptr_t callers[CALLERS] = {};
    // The slot index, or -1 for threads on the shared overflow slot.
    int thread = -1;
    int origin = OTHER;
    int64_t count = 0;
};

Slot slots[SLOT_COUNT];
// Only grows, so it can pass SLOT_COUNT; snapshot clamps it.
std::atomic<int> nextSlot{0};
// Shared by the threads beyond SLOT_COUNT; never reported.
Slot overflowSlot;

// Cleared only by takeSites, so a probe sequence is never broken by a removed entry between calls.
SiteSlot sites[SITE_COUNT];
// A spin lock made from atomic_flag, usable with no initialization at run time.
std::atomic_flag sitesLock = ATOMIC_FLAG_INIT;
std::atomic<int64_t> droppedSites{0};

// Read relaxed at every allocation; only setAttribution writes it.
std::atomic<bool> attributing{false};
// Created lazily at the first pthread_create; its destructor, threadEnded, marks the slot ended.
pthread_key_t exitKey;
pthread_once_t exitKeyOnce = PTHREAD_ONCE_INIT;

// Null until the thread's first counted event; from then on it points at its slot or at the shared
// overflow slot.
__thread Slot *currentSlot;
// Nonzero while attribute runs, so allocations made by backtrace or the range lookup are counted
// but not attributed, which would recurse.
__thread int hookDepth;
// Nonzero while this thread is inside pthread_create.
__thread int creatingThread;

// The kernel thread id, the key of /proc/self/task and of the per-thread CPU clock.
PROBE_HOOK pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

// One relaxed fetch_add per slot; after 65536 every call returns null while the counter keeps
// growing.
PROBE_HOOK Slot *takeSlot()
{
    const int index = nextSlot.fetch_add(1, std::memory_order_relaxed);
    return index < SLOT_COUNT ? &slots[index] : nullptr;
}

// A thread that was not started through pthread_create below (the main thread): it gets a slot
// at its first allocation.
PROBE_HOOK Slot *slotOfThisThread()
{
    if (currentSlot)
        return currentSlot;
    Slot *slot = takeSlot();
    // A thread that finds the table full keeps the shared slot, so it never calls takeSlot again.
    if (!slot)
        return currentSlot = &overflowSlot;
    slot->tid = threadId();
    // The main thread's id equals the process id; any other thread not started through the hook is
    // "unknown".
    std::strcpy(slot->creator, slot->tid == getpid() ? "main" : "unknown");
    slot->state.store(ALIVE, std::memory_order_release);
    return currentSlot = slot;
}

// SKIP marks frames attribute passes over (loader, C and C++ runtimes); EXECUTABLE is the program
// itself.
enum Library { SKIP, EXECUTABLE, LIB_ONNXRUNTIME, LIB_GRPC, LIB_OPENSSL, LIB_PROTOBUF, LIB_PULSE, LIB_QT, LIB_OTHER };

PROBE_HOOK bool contains(const char *text, const char *part)
{
    return text && std::strstr(text, part);
}

PROBE_HOOK Library libraryNamed(const char *name)
{
    // dl_iterate_phdr gives the main program an empty name.
    if (!name || !*name)
        return EXECUTABLE;
    // Tested first, so a runtime library is skipped before any later pattern can match it.
    if (contains(name, "libc.so") || contains(name, "ld-linux") || contains(name, "libstdc++") ||
        contains(name, "libgcc_s") || contains(name, "libm.so"))
        return SKIP;
    if (contains(name, "libonnxruntime"))
        return LIB_ONNXRUNTIME;
    // The listed companion libraries are all reported as gRPC.
    if (contains(name, "libgrpc") || contains(name, "libgpr") || contains(name, "libupb") ||
        contains(name, "libabsl") || contains(name, "libcares") || contains(name, "libre2") ||
        contains(name, "libaddress_sorting"))
        return LIB_GRPC;
    if (contains(name, "libssl") || contains(name, "libcrypto"))
        return LIB_OPENSSL;
    if (contains(name, "libprotobuf"))
        return LIB_PROTOBUF;
    if (contains(name, "libpulse"))
        return LIB_PULSE;
    // Only Qt 5 object names match.
    if (contains(name, "libQt5"))
        return LIB_QT;
    return LIB_OTHER;
}

// The code segments of the loaded objects, sorted: dladdr scans symbol tables and takes far too
// long inside an allocation. Rebuilt when an address falls outside them (an object loaded later).
struct CodeRange
{
    // Half-open: an address equal to end lies outside.
    uintptr_t start;
    uintptr_t end;
    const char *name; // the object's path, "" for the executable
    Library library;
};

// Executable segments past 1024 are left out; addresses in them give LIB_OTHER with the name "?".
constexpr int RANGE_COUNT = 1024;
CodeRange ranges[RANGE_COUNT];
int rangeCount;
std::atomic_flag rangesLock = ATOMIC_FLAG_INIT;
// The executable's load bias; resolve subtracts it to give addr2line offsets in the file.
uintptr_t executableBase;

// For each loaded object, adds every loadable executable segment at bias plus p_vaddr: bias
// 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x500 give [0x7f0000001000, 0x7f0000001500).
// Returning 0 keeps the iteration going.
PROBE_HOOK int addRanges(dl_phdr_info *info, size_t, void *)
{
    for (int i = 0; i < info->dlpi_phnum && rangeCount < RANGE_COUNT; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_X))
            continue;
        CodeRange &range = ranges[rangeCount++];
        range.start = uintptr_t(info->dlpi_addr + header.p_vaddr);
        range.end = range.start + header.p_memsz;
        range.name = info->dlpi_name ? info->dlpi_name : "";
        range.library = libraryNamed(range.name);
        if (range.library == EXECUTABLE)
            executableBase = uintptr_t(info->dlpi_addr);
    }
    return 0;
}

// The caller holds rangesLock: the table is rewritten in place. The sort by start is what
// findRange's binary search needs.
PROBE_HOOK void rebuildRanges()
{
    rangeCount = 0;
    dl_iterate_phdr(&addRanges, nullptr);
    std::sort(ranges, ranges + rangeCount, [](const CodeRange &a, const CodeRange &b) { return a.start < b.start; });
}

// upper_bound finds the first range starting above the address; the one before it is the only
// candidate. With [100,200) and [300,400), 150 gives [100,200), while 250 steps back to [100,200),
// fails the end test and gives null.
PROBE_HOOK const CodeRange *findRange(uintptr_t address)
{
    const CodeRange *found = std::upper_bound(ranges, ranges + rangeCount, address,
                                              [](uintptr_t value, const CodeRange &range) { return value < range.start; });
    // The address lies below every range.
    if (found == ranges)
        return nullptr;
    --found;
    return address < found->end ? found : nullptr;
}

// Caller holds rangesLock. No rebuild here: an address outside every object (the end of a stack)
// would rebuild the table at every allocation; setAttribution(true) rebuilds it.
PROBE_HOOK const CodeRange *rangeOf(uintptr_t address)
{
    return address == 0 ? nullptr : findRange(address);
}

// Hook addresses return SKIP before *name is set; otherwise *name is the object's path, "" for the
// executable, or "?" with LIB_OTHER when no range holds the address.
PROBE_HOOK Library libraryOf(uintptr_t address, const char **name)
{
    if (address >= uintptr_t(__start_probe_hooks) && address < uintptr_t(__stop_probe_hooks))
        return SKIP;
    const CodeRange *range = rangeOf(address);
    *name = range ? range->name : "?";
    return range ? range->library : LIB_OTHER;
}

// Busy-waits without yielding; held only for short table work.
PROBE_HOOK void lockRanges()
{
    while (rangesLock.test_and_set(std::memory_order_acquire)) {
    }
}

PROBE_HOOK void unlockRanges()
{
    rangesLock.clear(std::memory_order_release);
}

// SKIP and LIB_OTHER both fall to OTHER.
PROBE_HOOK int originOf(Library library)
{
    switch (library) {
    case EXECUTABLE:
        return OURS; // refined from the debug information when the sites are taken
    case LIB_ONNXRUNTIME:
        return ONNXRUNTIME;
    case LIB_GRPC:
        return GRPC;
    case LIB_OPENSSL:
        return OPENSSL;
    case LIB_PROTOBUF:
        return PROTOBUF;
    case LIB_PULSE:
        return PULSE;
    case LIB_QT:
        return QT;
    default:
        return OTHER;
    }
}

// The thread index is shifted into the top bits so that one address on two threads makes two keys;
// the product by an odd constant spreads them. Linear probing then covers the whole table under
// sitesLock.
PROBE_HOOK void countSite(int thread, uintptr_t first, const uintptr_t *callers, int origin)
{
    const size_t hash = (first ^ (size_t(thread) << 48)) * 0x9E3779B97F4A7C15ull;
    while (sitesLock.test_and_set(std::memory_order_acquire)) {
    }
    for (int probe = 0; probe < SITE_COUNT; ++probe) {
        SiteSlot &site = sites[(hash + size_t(probe)) % SITE_COUNT];
        // A free entry is claimed for this key, and the test below then matches it at once, so a
        // new site starts at a count of 1.
        if (site.first == 0) {
            site.first = first;
            std::copy(callers, callers + CALLERS, site.callers);
            site.thread = thread;
            site.origin = origin;
        }
        if (site.first == first && site.thread == thread) {
            ++site.count;
            sitesLock.clear(std::memory_order_release);
            return;
        }
    }
    // All 8192 entries probed, none free or matching: the allocation is left out of the sites and
    // counted in droppedSites.
    sitesLock.clear(std::memory_order_release);
    droppedSites.fetch_add(1, std::memory_order_relaxed);
}

// The first frame outside the allocator and the standard libraries, and the executable's frames
// below it (our code that made the call, when a library allocates).
PROBE_HOOK void attribute(int thread)
{
    void *frames[32];
    // Up to 32 frames; the innermost ones are in the hook section and are skipped.
    const int depth = backtrace(frames, 32);
    uintptr_t first = 0;
    int origin = STD;
    uintptr_t callers[CALLERS] = {};
    int callerCount = 0;
    lockRanges();
    // Ends after four callers; library frames after the first kept frame are passed over.
    for (int i = 0; i < depth && callerCount < CALLERS; ++i) {
        const char *name = nullptr;
        const Library library = libraryOf(uintptr_t(frames[i]), &name);
        if (library == SKIP)
            continue;
        // For malloc hook, operator new in libstdc++, a Qt function, then two executable frames:
        // the hook and libstdc++ are skipped, the Qt frame becomes first with origin QT, and both
        // executable frames become callers.
        if (first == 0) {
            first = uintptr_t(frames[i]);
            origin = originOf(library);
            continue;
        }
        if (library == EXECUTABLE)
            callers[callerCount++] = uintptr_t(frames[i]);
    }
    unlockRanges();
    // With no frame kept, the site is stored under 1, which takeSites reports as inside libc.
    countSite(thread, first == 0 ? 1 : first, callers, origin);
}

PROBE_HOOK void countAllocation()
{
    // Every allocation is counted on its thread's slot; attribution follows only when it is on and
    // not already running.
    Slot *slot = slotOfThisThread();
    slot->allocations.fetch_add(1, std::memory_order_relaxed);
    if (!attributing.load(std::memory_order_relaxed) || hookDepth != 0)
        return;
    // During pthread_create the site is marker 1 with origin STD, and no backtrace is taken.
    if (creatingThread != 0) {
        const uintptr_t none[CALLERS] = {};
        // The thread index is the slot's position, -1 for the overflow slot.
        countSite(slot == &overflowSlot ? -1 : int(slot - slots), 1, none, STD);
        return;
    }
    ++hookDepth;
    attribute(slot == &overflowSlot ? -1 : int(slot - slots));
    --hookDepth;
}

// Runs at thread exit for threads started through threadStart, the only place that sets the key:
// it stores the name and the thread's own CPU time, then publishes ENDED so snapshot can report
// the thread after the kernel clock is gone.
PROBE_HOOK void threadEnded(void *value)
{
    Slot *slot = static_cast<Slot *>(value);
    prctl(PR_GET_NAME, slot->endName);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    slot->endCpuNs = int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    slot->state.store(ENDED, std::memory_order_release);
}

PROBE_HOOK void createExitKey()
{
    // Called once through pthread_once; threadEnded becomes the key's destructor.
    pthread_key_create(&exitKey, &threadEnded);
}

PROBE_HOOK void *threadStart(void *value)
{
    // Runs on the new thread before the caller's function, whose return value passes through as
    // the thread's result.
    Slot *slot = static_cast<Slot *>(value);
    slot->tid = threadId();
    // Lets slotOfThisThread find this slot instead of taking another.
    currentSlot = slot;
    slot->state.store(ALIVE, std::memory_order_release);
    // Its destructor runs after the thread's C++ thread_local destructors.
    pthread_setspecific(exitKey, slot);
    return slot->start(slot->argument);
}

// "<library> from <thread>": the object that called pthread_create (libstdc++ for std::thread),
// and the name of the thread that called it. No backtrace: it costs more than the thread start.
PROBE_HOOK void describeCreator(char *creator, size_t size, uintptr_t caller)
{
    char thread[16] = {};
    prctl(PR_GET_NAME, thread);
    lockRanges();
    const char *name = nullptr;
    const Library kind = libraryOf(caller, &name);
    // The executable's name is "", so it is printed as "executable"; a library loses its
    // directory, e.g. "libstdc++.so.6 from worker". snprintf cuts the text to the 64-byte field.
    const char *library = kind == EXECUTABLE ? "executable" : name;
    if (const char *slash = std::strrchr(library, '/'))
        library = slash + 1;
    std::snprintf(creator, size, "%s from %s", library, thread);
    unlockRanges();
}

} // namespace

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using PollFunction = int (*)(pollfd *, nfds_t, int);
using PpollFunction = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);
using EpollWaitFunction = int (*)(int, epoll_event *, int, int);

namespace {

PROBE_HOOK void countPoll()
{
    // Counted on entry, before the call may block.
    slotOfThisThread()->polls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

// The allocation is counted after libc returns, also when libc returned null; free counts nothing.
PROBE_HOOK void *malloc(size_t size)
{
    void *memory = __libc_malloc(size);
    countAllocation();
    return memory;
}

PROBE_HOOK void free(void *memory)
{
    __libc_free(memory);
}

PROBE_HOOK void *calloc(size_t count, size_t size)
{
    void *memory = __libc_calloc(count, size);
    countAllocation();
    return memory;
}

PROBE_HOOK void *realloc(void *memory, size_t size)
{
    void *moved = __libc_realloc(memory, size);
    // realloc to size 0 is not counted; realloc of null to a non-zero size counts as one
    // allocation.
    if (size != 0)
        countAllocation();
    return moved;
}

PROBE_HOOK void *memalign(size_t alignment, size_t size)
{
    void *memory = __libc_memalign(alignment, size);
    countAllocation();
    return memory;
}

PROBE_HOOK void *aligned_alloc(size_t alignment, size_t size)
{
    // Forwards to memalign, so it is counted there, once.
    return memalign(alignment, size);
}

PROBE_HOOK int posix_memalign(void **result, size_t alignment, size_t size)
{
    // Rejects an alignment that is not a power of two or not a multiple of the pointer size,
    // leaving *result untouched: 24 fails the power test (24 & 23 is 16).
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *memory = memalign(alignment, size);
    if (!memory)
        return ENOMEM;
    *result = memory;
    return 0;
}

PROBE_HOOK void *valloc(size_t size)
{
    void *memory = __libc_valloc(size);
    countAllocation();
    return memory;
}

PROBE_HOOK void *pvalloc(size_t size)
{
    void *memory = __libc_pvalloc(size);
    countAllocation();
    return memory;
}

PROBE_HOOK int poll(pollfd *descriptors, nfds_t count, int timeout)
{
    // RTLD_NEXT finds the next definition after this one; the lookup runs once, on first use.
    static const PollFunction real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
    countPoll();
    return real(descriptors, count, timeout);
}

PROBE_HOOK int ppoll(pollfd *descriptors, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static const PpollFunction real = reinterpret_cast<PpollFunction>(dlsym(RTLD_NEXT, "ppoll"));
    countPoll();
    return real(descriptors, count, timeout, mask);
}

PROBE_HOOK int epoll_wait(int epoll, epoll_event *events, int count, int timeout)
{
    static const EpollWaitFunction real = reinterpret_cast<EpollWaitFunction>(dlsym(RTLD_NEXT, "epoll_wait"));
    countPoll();
    return real(epoll, events, count, timeout);
}

PROBE_HOOK int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument)
{
    // The real pthread_create, looked up once.
    static const CreateFunction create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    pthread_once(&exitKeyOnce, &createExitKey);
    Slot *slot = takeSlot();
    // With the table full the thread starts unwrapped and later takes the shared overflow slot.
    if (!slot)
        return create(thread, attributes, start, argument);
    slot->start = start;
    slot->argument = argument;
    // The return address lies in whoever called pthread_create, which names the creating object.
    describeCreator(slot->creator, sizeof(slot->creator), uintptr_t(__builtin_return_address(0)));
    // What libc allocates for the new thread (its TLS vector) is libc's, not the caller's.
    ++creatingThread;
    // The thread starts at threadStart with the slot as its argument; the caller's function runs
    // from there.
    const int result = create(thread, attributes, &threadStart, slot);
    --creatingThread;
    return result;
}

} // extern "C"

namespace probe {

namespace {

// Constructed during this file's static initialization, so the range table exists before
// setAttribution is first called.
struct Startup
{
    Startup()
    {
        lockRanges();
        rebuildRanges();
        unlockRanges();
        // Loads libgcc's unwinder now rather than inside an allocation.
        void *frames[4];
        backtrace(frames, 4);
    }
} startup;

// Reads /proc/self/task/<tid>/comm; empty when the thread has gone, with the trailing newline
// removed.
std::string readName(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/comm", int(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char name[32] = {};
    const ssize_t got = ::read(fd, name, sizeof(name) - 1);
    ::close(fd);
    // A failed read of -1 becomes an empty name.
    std::string text(name, size_t(std::max<ssize_t>(got, 0)));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool threadCpu(pid_t tid, int64_t &nanoseconds)
{
    // The kernel's per-thread CPU clock of another thread of this process (as
    // pthread_getcpuclockid makes it): ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
    const clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);
    timespec cpu{};
    // Fails once the thread has exited; snapshot then leaves it out until its slot turns ENDED.
    if (clock_gettime(clock, &cpu) != 0)
        return false;
    nanoseconds = int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
    return true;
}

std::string executablePath()
{
    char path[4096] = {};
    // readlink does not terminate the path, so its length is used; empty on failure.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// One address of the executable in its debug information: the inline chain, innermost first, as
// (function, file:line) pairs.
using Chain = std::vector<std::pair<std::string, std::string>>;

// Runs addr2line on up to 64 addresses per process. With -a each address's block opens with a "0x"
// line, then function and file:line lines alternate down the inline chain. Output "0xA, f,
// a.cpp:3, g, b.cpp:9, 0xB, h, c.cpp:1" gives A two pairs and B one.
std::map<uintptr_t, Chain> resolve(const std::vector<uintptr_t> &addresses)
{
    std::map<uintptr_t, Chain> chains;
    const std::string executable = executablePath();
    constexpr size_t BATCH = 64;
    for (size_t start = 0; start < addresses.size(); start += BATCH) {
        std::string command = "addr2line -C -f -i -a -e '" + executable + "'";
        const size_t end = std::min(addresses.size(), start + BATCH);
        for (size_t i = start; i < end; ++i) {
            char offset[32];
            // A return address: the call is the byte before it.
            std::snprintf(offset, sizeof(offset), " 0x%zx",
                          size_t(addresses[i] - 1 - executableBase));
            command += offset;
        }
        FILE *pipe = popen(command.c_str(), "r");
        // A batch whose process fails to start stays unresolved; those addresses have no chain.
        if (!pipe)
            continue;
        char line[4096];
        // Wraps for a start of 0, so the first "0x" line brings the index to start.
        size_t index = start - 1;
        std::string function;
        bool expectFile = false;
        while (std::fgets(line, sizeof(line), pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            // A "0x" line counts as a new address only where a function name is due.
            if (!expectFile && text.rfind("0x", 0) == 0) {
                ++index;
                continue;
            }
            if (index < start || index >= end)
                continue;
            if (!expectFile) {
                function = text;
                expectFile = true;
            } else {
                chains[addresses[index]].emplace_back(function, text);
                expectFile = false;
            }
        }
        pclose(pipe);
    }
    return chains;
}

bool isStdHeader(const std::string &file)
{
    // Any path containing /include/c++/ or /bits/ counts as a C++ library header.
    return file.find("/include/c++/") != std::string::npos || file.find("/bits/") != std::string::npos;
}

int originOfFile(const std::string &file)
{
    // Order matters: a "x.grpc.pb.cc" path contains ".pb." and counts as protobuf before the gRPC
    // test.
    if (file.find("google/protobuf") != std::string::npos || file.find(".pb.") != std::string::npos)
        return PROTOBUF;
    if (file.find("grpc") != std::string::npos)
        return GRPC;
    if (file.find("onnxruntime") != std::string::npos)
        return ONNXRUNTIME;
    // Benchmarks and tests count as OTHER; every remaining path counts as ours.
    if (file.find("/bench/") != std::string::npos || file.find("/tests/") != std::string::npos)
        return OTHER;
    return OURS;
}

std::string shortFile(const std::string &file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string shortFunction(std::string function)
{
    // "ns::f(int) const" becomes "ns::f".
    const size_t parenthesis = function.find('(');
    if (parenthesis != std::string::npos)
        function.erase(parenthesis);
    return function;
}

// Where in the executable: the innermost function outside the C++ library headers.
const std::pair<std::string, std::string> *ownFrame(const Chain &chain)
{
    // When every frame is in a library header, the outermost frame is used.
    for (const auto &frame : chain)
        if (!isStdHeader(frame.second))
            return &frame;
    return chain.empty() ? nullptr : &chain.back();
}

std::string describeLibraryFrame(uintptr_t address)
{
    Dl_info info{};
    // dladdr gives the object and the nearest dynamic symbol at or below the address, so an
    // unexported function shows under a neighbour's name.
    if (!dladdr(reinterpret_cast<void *>(address), &info))
        return "?";
    std::string where = info.dli_fname ? shortFile(info.dli_fname) : "?";
    if (info.dli_sname) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        where += " ";
        where += shortFunction(status == 0 && demangled ? demangled : info.dli_sname);
        // __cxa_demangle returns malloc'd memory; free of null does nothing.
        std::free(demangled);
    }
    return where;
}

} // namespace

bool active()
{
    return true;
}

void nameThisThread(const char *name)
{
    // Takes a slot first, so a thread not started through the hook shows in snapshot before its
    // first allocation.
    slotOfThisThread();
    pthread_setname_np(pthread_self(), name);
}

void setAttribution(bool on)
{
    // Picks up objects loaded since startup, since rangeOf never rebuilds; the flag is set only
    // afterwards, so the first attributed allocation sees the new table.
    if (on) {
        lockRanges();
        rebuildRanges();
        unlockRanges();
    }
    attributing.store(on, std::memory_order_relaxed);
}

std::vector<ThreadState> snapshot()
{
    // Kept across calls: each ended thread is returned once, each live thread every time.
    static std::vector<bool> reported(SLOT_COUNT, false);
    std::vector<ThreadState> threads;
    const int count = std::min(nextSlot.load(std::memory_order_acquire), SLOT_COUNT);
    for (int i = 0; i < count; ++i) {
        Slot &slot = slots[i];
        const int state = slot.state.load(std::memory_order_acquire);
        // A slot taken but whose thread has not yet run threadStart is still UNUSED and is
        // skipped.
        if (state == UNUSED || (state == ENDED && reported[size_t(i)]))
            continue;
        ThreadState thread;
        thread.key = i;
        thread.creator = slot.creator;
        if (state == ENDED) {
            reported[size_t(i)] = true;
            thread.ended = true;
            thread.name = slot.endName;
            thread.cpuNs = slot.endCpuNs;
        } else {
            // A thread that exited between the state load and the clock read is left out of this
            // round.
            if (!threadCpu(slot.tid, thread.cpuNs))
                continue;
            thread.name = readName(slot.tid);
        }
        thread.allocations = slot.allocations.load(std::memory_order_relaxed);
        thread.polls = slot.polls.load(std::memory_order_relaxed);
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::vector<Site> takeSites()
{
    std::vector<SiteSlot> taken;
    while (sitesLock.test_and_set(std::memory_order_acquire)) {
    }
    // Copied and cleared under the lock; counting resumes into an empty table.
    for (SiteSlot &site : sites) {
        if (site.first != 0)
            taken.push_back(site);
        site = SiteSlot();
    }
    sitesLock.clear(std::memory_order_release);

    // First frames in the executable and all callers, sorted and deduplicated so each address is
    // resolved once.
    std::vector<uintptr_t> ownAddresses;
    for (const SiteSlot &site : taken) {
        if (site.origin == OURS)
            ownAddresses.push_back(site.first);
        for (uintptr_t caller : site.callers)
            if (caller != 0)
                ownAddresses.push_back(caller);
    }
    std::sort(ownAddresses.begin(), ownAddresses.end());
    ownAddresses.erase(std::unique(ownAddresses.begin(), ownAddresses.end()), ownAddresses.end());
    const std::map<uintptr_t, Chain> chains = resolve(ownAddresses);

    std::vector<Site> result;
    for (const SiteSlot &site : taken) {
        Site out;
        out.thread = site.thread;
        out.origin = site.origin;
        out.count = site.count;
        if (site.first == 1) {
            out.where = "(inside libc: a thread's start, or no frame outside libc and libstdc++)";
        } else if (site.origin == OURS) {
            const auto found = chains.find(site.first);
            const auto *frame = found == chains.end() ? nullptr : ownFrame(found->second);
            if (frame) {
                // Executable code from protobuf-generated or gRPC paths is reported under those
                // libraries, benchmark and test code as OTHER.
                out.origin = originOfFile(frame->second);
                out.where = shortFunction(frame->first) + " " + shortFile(frame->second);
            } else {
                out.where = "executable ?";
            }
        } else {
            out.where = describeLibraryFrame(site.first);
        }
        // The first of our own functions below, when the allocation was made elsewhere.
        for (uintptr_t caller : site.callers) {
            const auto found = chains.find(caller);
            if (caller == 0 || found == chains.end() || found->second.empty())
                continue;
            // back() is the outermost entry of the inline chain, the function the return address
            // really belongs to.
            const auto &outer = found->second.back();
            if (originOfFile(outer.second) != OURS || isStdHeader(outer.second))
                continue;
            out.where += "  <- " + shortFunction(outer.first);
            break;
        }
        result.push_back(std::move(out));
    }
    // Busiest sites first.
    std::sort(result.begin(), result.end(), [](const Site &a, const Site &b) { return a.count > b.count; });
    return result;
}

} // namespace probe

#endif
