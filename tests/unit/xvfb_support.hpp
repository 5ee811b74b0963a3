// An X server of a test's own, for the tests that kill it: Xvfb on a random high display
// number (well above the "lowest free" numbers other servers of the machine take and give back,
// so that nobody else's server answers on it), handed out only once it accepted a client and
// that client's peer is this very Xvfb. It never resets: by default a server that loses its
// last client starts afresh and turns away whoever connects meanwhile (a test that opens and
// closes a probe connection before its window would find no server).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/fsutil.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>

extern char** environ;

namespace vytest {

namespace xvfb_detail {

inline void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Xvfb on :number; its pid once it wrote its number, -1 when it ended first (the number is in
// use) or said nothing within 20 s.
inline pid_t spawnOn(int number) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string name = ":" + std::to_string(number);
    const char* argv[] = {"Xvfb", name.c_str(), "-displayfd", "3", "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The write end reaches the server under its own number (a dup clears close-on-exec).
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::string said;
    const int64_t deadline = fsutil::monoMs() + 20000;
    char c = 0;
    while (fsutil::monoMs() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        said.push_back(c);
    }
    ::close(fds[0]);
    if (c != '\n' || said != std::to_string(number)) {
        stop(pid);
        return -1;
    }
    return pid;
}

// Whether a client reaches the server on :number and that server is process `pid`.
inline bool answersAs(int number, pid_t pid) {
    const std::string name = ":" + std::to_string(number);
    const int64_t deadline = fsutil::monoMs() + 20000;
    while (fsutil::monoMs() < deadline) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            ucred peer{};
            socklen_t len = sizeof peer;
            bool mine = ::getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid;
            XCloseDisplay(d);
            return mine;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        fsutil::sleepMs(50);
    }
    return false;
}

}  // namespace xvfb_detail

// Starts the server and sets DISPLAY to it; its pid, or -1 when no server could be made ready
// within 50 tries.
inline pid_t startOwnXvfb() {
    std::random_device seed;
    std::mt19937 rng(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(200, 5000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = pick(rng);
        const pid_t pid = xvfb_detail::spawnOn(number);
        if (pid < 0) continue;
        if (!xvfb_detail::answersAs(number, pid)) {
            xvfb_detail::stop(pid);
            continue;
        }
        ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
        return pid;
    }
    return -1;
}

// fork() for a test child that starts its own Xvfb: the child leads a process group of its own,
// which its server joins, so that waitChildWithin can end that server too when the child died
// before stopping it (a child that crashes on purpose would otherwise leave it running).
inline pid_t forkInOwnGroup() {
    pid_t child = ::fork();
    if (child == 0) ::setpgid(0, 0);
    if (child > 0) ::setpgid(child, child);  // whichever runs first
    return child;
}

// Waits up to `ms` for a forked test child; one that does not end by then is killed and reaped.
// Whatever is left of a child's process group (forkInOwnGroup) is killed too. True when the child
// ended by itself (its status in *status).
inline bool waitChildWithin(pid_t child, int64_t ms, int* status) {
    const int64_t deadline = fsutil::monoMs() + ms;
    pid_t done = 0;
    while ((done = ::waitpid(child, status, WNOHANG)) == 0 && fsutil::monoMs() < deadline) fsutil::sleepMs(20);
    const bool ended = done != 0;
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, status, 0);
    }
    ::kill(-child, SIGKILL);  // no such group when the child made none: nothing happens
    return ended;
}

}  // namespace vytest
