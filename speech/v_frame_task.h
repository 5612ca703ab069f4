#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Runs one task at a time, each on a new thread of its own, named threadName (at most 15 bytes).
// A task costs no heap allocation of ours: the work is given once, and the threads' stack is
// mapped once and reused, which a task may do only because the previous one has been joined
// before it starts. A failure raised by the work ends that task only and is dropped.
class VFrameTask
{
public:
    using Work = std::function<void(const int16_t *frame)>;

    VFrameTask(const char *threadName, Work work);
    // Joins the running task.
    ~VFrameTask();
    VFrameTask(const VFrameTask &) = delete;
    VFrameTask &operator=(const VFrameTask &) = delete;

    // Owner's thread. Joins the previous task, then starts work(frame) on a new thread; frame must
    // stay valid until the task has been joined. When no thread can be started, runs the work on
    // the calling thread instead and returns false.
    bool start(const int16_t *frame);
    // Owner's thread: returns once the running task, if any, has finished.
    void join();

private:
    struct StackRelease {
        size_t bytes;
        void operator()(void *stack) const;
    };

    static void *run(void *self);
    void runWork();

    const char *const threadName;
    const Work work;
    // Null when it could not be mapped: the threads then get stacks of libc's.
    std::unique_ptr<void, StackRelease> stack;
    pthread_attr_t attributes;
    const int16_t *frame = nullptr;
    pthread_t thread{};
    bool running = false;
};
