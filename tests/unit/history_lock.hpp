// The audio history folder's lock held by a test, as a writer of another process holds it while
// its file lands or a delete while it removes a capture, and a look at whether a thread of this
// process has come to the lock: the moment a writer or a delete is held at.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fsutil.hpp"

namespace vytest {

inline std::string historyLockPath(const std::string& dir) { return dir + "/.lock"; }

// An exclusive flock of "<dir>/.lock" (made 0600 when missing) until release() or the end.
struct HeldHistoryLock {
    int fd = -1;
    explicit HeldHistoryLock(const std::string& dir) {
        fd = ::open(historyLockPath(dir).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << historyLockPath(dir);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~HeldHistoryLock() { release(); }
    HeldHistoryLock(const HeldHistoryLock&) = delete;
    HeldHistoryLock& operator=(const HeldHistoryLock&) = delete;
};

// How many descriptors of this process are open on the file: the test's own, and one more once
// another thread has opened it to take the lock.
inline int openDescriptorsOn(const std::string& path) {
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0) return 0;
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
    }
    return n;
}

// A function run on a thread of its own; `finished` is set once it has returned.
struct TestWorker {
    std::atomic<bool> finished{false};
    std::thread thread;
    explicit TestWorker(std::function<void()> f)
        : thread([this, f = std::move(f)] {
              f();
              finished.store(true);
          }) {}
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~TestWorker() { join(); }
};

// Waits (up to a generous minute) until the worker has either come to the history folder's lock,
// held by the test, or returned. True when it waits at the lock.
inline bool heldAtHistoryLock(const TestWorker& w, const std::string& dir) {
    const int64_t deadline = fsutil::monoMs() + 60000;
    while (!w.finished.load() && openDescriptorsOn(historyLockPath(dir)) < 2 && fsutil::monoMs() < deadline)
        fsutil::sleepMs(2);
    return !w.finished.load() && openDescriptorsOn(historyLockPath(dir)) >= 2;
}

}  // namespace vytest
