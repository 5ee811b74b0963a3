// pthreads with 16 MiB stacks (std::thread cannot set the stack size).
#pragma once
#include <functional>
#include <pthread.h>

#include "platform/errors.hpp"

namespace threads {

inline constexpr size_t kStackSize = 16u * 1024u * 1024u;

// A joinable thread. The function is moved into the thread; nothing is borrowed from the caller.
struct Thread {
    pthread_t handle{};
    bool running = false;
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& o) noexcept : handle(o.handle), running(o.running) { o.running = false; }
    Thread& operator=(Thread&& o) noexcept;
    ~Thread();  // joins a thread that is still joinable
    void join();
};

// Starts fn on a new thread with a 16 MiB stack. std::bad_alloc inside fn is caught and logged.
Result<Thread> start(std::function<void()> fn);
// Same, detached: the thread ends on its own (or with the process).
Result<void> startDetached(std::function<void()> fn);
// Detached threads whose function has not returned yet (work a process that replaces itself
// waits for).
int detachedRunning();
// A detached thread that serves the process for its whole life (it never returns): not work to
// wait for, so detachedRunning() does not count it.
Result<void> startService(std::function<void()> fn);

}  // namespace threads
