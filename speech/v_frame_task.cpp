#include "v_frame_task.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <utility>

namespace {

// libc's default thread stack (the usual RLIMIT_STACK); only the pages a task touches are ever
// resident, and they stay so from task to task.
constexpr size_t STACK_BYTES = size_t(8) << 20;

size_t pageBytes()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? size_t(page) : 4096;
}

// A stack of ours with a guard page below it; null when it cannot be mapped.
void *mapStack(size_t bytes)
{
    void *const memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                              -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    if (mprotect(memory, pageBytes(), PROT_NONE) != 0) {
        munmap(memory, bytes);
        return nullptr;
    }
    return memory;
}

} // namespace

void VFrameTask::StackRelease::operator()(void *stack) const
{
    munmap(stack, bytes);
}

VFrameTask::VFrameTask(const char *threadName, Work work)
    : threadName(threadName)
    , work(std::move(work))
    , stack(mapStack(STACK_BYTES + pageBytes()), StackRelease{STACK_BYTES + pageBytes()})
{
    pthread_attr_init(&attributes);
    // A stack given by the caller is neither cached nor trimmed by libc when a thread ends, so the
    // next task finds its pages in place. It starts above the guard page.
    if (stack)
        pthread_attr_setstack(&attributes, static_cast<char *>(stack.get()) + pageBytes(), STACK_BYTES);
}

VFrameTask::~VFrameTask()
{
    join();
    pthread_attr_destroy(&attributes);
}

bool VFrameTask::start(const int16_t *frame)
{
    join();
    this->frame = frame;
    const int error = pthread_create(&thread, &attributes, &VFrameTask::run, this);
    if (error == 0) {
        running = true;
        return true;
    }
    std::cerr << (std::string("[VFrameTask] No thread for a task, running it here: ") + std::strerror(error) + '\n')
              << std::flush;
    runWork();
    return false;
}

void VFrameTask::join()
{
    if (!running)
        return;
    pthread_join(thread, nullptr);
    running = false;
}

void *VFrameTask::run(void *self)
{
    auto *const task = static_cast<VFrameTask *>(self);
    pthread_setname_np(pthread_self(), task->threadName);
    task->runWork();
    return nullptr;
}

void VFrameTask::runWork()
{
    try {
        work(frame);
    } catch (const abi::__forced_unwind &) {
        // A cancelled thread must unwind; these threads are never cancelled.
        throw;
    } catch (...) {
        // The frame is lost at the point of failure; the next task runs as usual.
    }
}
