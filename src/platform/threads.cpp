/*
 * Runs a std::function on a pthread with a stack of kStackSize. The three start functions go
 * through create, which moves the function to the heap; the trampoline on the new thread then owns
 * it and turns an exception into a log line. Only startDetached threads enter the shared count
 * that detachedRunning reads.
 */
#include "platform/threads.hpp"

#include <atomic>
#include <memory>
#include <new>

#include "platform/log.hpp"

namespace threads {
namespace {

std::atomic<int> g_detached_running{0};

// A detached thread's work counts as running until its function returned.
struct DetachedCount {
    ~DetachedCount() { g_detached_running.fetch_sub(1, std::memory_order_acq_rel); }
};

void* detachedTrampoline(void* arg);

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    try {
        (*fn)();
    } catch (const std::bad_alloc&) {
        logging::error("thread: ", Error::OutOfMemory);
    } catch (...) {
        logging::error("thread: ", Error::Unexpected);
    }
    return nullptr;
}

void* detachedTrampoline(void* arg) {
    // Declared before the call, so the count drops only after trampoline has also destroyed the
    // function and its captures.
    DetachedCount count;
    return trampoline(arg);
}

Result<pthread_t> create(std::function<void()> fn, bool detached, bool counted = true) {
    auto* heapFn = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!heapFn) return fail(Error::OutOfMemory);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    counted = counted && detached;
    // Raised before the thread exists: a quick function could otherwise lower the count first,
    // making it -1.
    if (counted) g_detached_running.fetch_add(1, std::memory_order_acq_rel);
    int rc = pthread_create(&t, &attr, counted ? detachedTrampoline : trampoline, heapFn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (counted) g_detached_running.fetch_sub(1, std::memory_order_acq_rel);
        delete heapFn;
        return fail(rc == EAGAIN ? Error::SystemResources : errors::fromErrno(rc));
    }
    return t;
}

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // The thread held so far is waited for first, as overwriting its handle would leave it
        // unjoinable; this can block.
        join();
        handle = o.handle;
        running = o.running;
        o.running = false;
    }
    return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
    // A pthread may be joined only once; running makes later calls, and those on a moved-from
    // Thread, do nothing.
    if (running) {
        pthread_join(handle, nullptr);
        running = false;
    }
}

Result<Thread> start(std::function<void()> fn) {
    auto t = create(std::move(fn), false);
    if (!t) return fail(t.error());
    Thread th;
    th.handle = *t;
    th.running = true;
    return th;
}

Result<void> startDetached(std::function<void()> fn) {
    auto t = create(std::move(fn), true);
    if (!t) return fail(t.error());
    return {};
}

Result<void> startService(std::function<void()> fn) {
    auto t = create(std::move(fn), true, false);
    if (!t) return fail(t.error());
    return {};
}

int detachedRunning() { return g_detached_running.load(std::memory_order_acquire); }

}  // namespace threads
