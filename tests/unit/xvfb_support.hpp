// An X server of a test's own, for the tests that kill it: Xvfb on a random high display
// number (well above the "lowest free" numbers other servers of the machine take and give back,
// so that nobody else's server answers on it), handed out only once it accepted a client and
// that client's peer is this very Xvfb. It never resets: by default a server that loses its
// last client starts afresh and turns away whoever connects meanwhile (a test that opens and
// closes a probe connection before its window would find no server).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fsutil.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>

extern char** environ;

namespace vytest {

namespace xvfb_detail {

// What a server on :N keeps in the shared /tmp and removes when it ends: its socket file
// /tmp/.X11-unix/XN, for a moment at each start and reset the keymap its xkbcomp child compiled
// (in /var/lib/xkb where the server may write, else /tmp), and, started without -displayfd, a lock
// file naming its pid. A server ended with SIGKILL leaves them: the tests end theirs with SIGTERM
// (stop), and where one is killed as a crash would (crash), its files are removed afterwards, as
// tests/proc/conftest.py does. With -displayfd a server takes no lock file: a number is in use
// while a server is bound to its abstract socket name, which a new server binds before it
// replaces the socket file. So that name, bound by the test while no server runs (holdDisplay),
// keeps other servers off the number, and the files at it are a dead server's to remove.

// A socket bound to the abstract name of :number (not listening: a client is refused, as by no
// server at all), or -1 when a server (or another holder) has the number.
inline int holdDisplay(int number) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/tmp/.X11-unix/X%d", number);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The numbers this process holds since it killed their server (crash), and the servers it
// started, with their numbers.
inline std::map<int, int>& held() {
    static std::map<int, int> fds;
    return fds;
}
inline std::map<pid_t, int>& started() {
    static std::map<pid_t, int> numbers;
    return numbers;
}

inline void release(int number) {
    const auto it = held().find(number);
    if (it == held().end()) return;
    ::close(it->second);
    held().erase(it);
}

// Removes what the ended server `dead` on :number left, while this process holds the number:
// its socket file (unless a live socket of another program is bound to that path), its keymap
// and a lock file that names it.
inline void removeFiles(int number, pid_t dead) {
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(number);
    bool bound = false;
    std::ifstream net("/proc/net/unix");
    for (std::string line; std::getline(net, line);)
        bound = bound || (line.size() > sock.size() && line.compare(line.size() - sock.size() - 1, std::string::npos,
                                                                     " " + sock) == 0);
    if (!bound) ::unlink(sock.c_str());
    const char* keymaps = ::access("/var/lib/xkb", W_OK | X_OK) == 0 ? "/var/lib/xkb" : "/tmp";
    ::unlink((std::string(keymaps) + "/server-" + std::to_string(number) + ".xkm").c_str());
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    std::ifstream f(lock);
    pid_t named = -1;
    if (f >> named && named == dead) ::unlink(lock.c_str());
}

// Removes what the ended server left, unless another server has taken the number since.
inline void cleanAfter(int number, pid_t dead) {
    release(number);
    const int fd = holdDisplay(number);
    if (fd < 0) return;
    removeFiles(number, dead);
    ::close(fd);
}

// A field of /proc/<pid>/stat after the command name: 0 the state, 2 the process group.
inline std::string statField(pid_t pid, int field) {
    // Read with the file functions, not a stream: a stream's read of a process that ends
    // meanwhile fails with ESRCH, which the library throws.
    const auto read = fsutil::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!read) return {};
    const std::string& text = *read;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::string value;
    for (int i = 0; i <= field && rest >> value;) ++i;
    return value;
}

// Until process `pid`, not a child of ours, has ended (a zombie has).
inline void waitGone(pid_t pid, int64_t ms = 30000) {
    for (const int64_t until = fsutil::monoMs() + ms; fsutil::monoMs() < until; fsutil::sleepMs(10)) {
        const std::string state = statField(pid, 0);
        if (state.empty() || state == "Z" || state == "X") return;
    }
}

// Whether a process of group `group` has not ended yet.
inline bool groupAlive(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        const std::string state = statField(static_cast<pid_t>(pid), 0);
        if (!state.empty() && state != "Z" && state != "X" &&
            statField(static_cast<pid_t>(pid), 2) == std::to_string(group)) {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// Ends a server this process started at once (SIGKILL), as when it crashes. Its files stay, as a
// crash leaves them, and its number stays held (no other server answers there) until spawnOn
// takes it again, stop or waitChildWithin removes the files, or the process ends. (Its keymap
// compiler, which would write its file after the server's end, ran only while the server started:
// these servers never reset.)
inline void crash(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const auto it = started().find(pid);
    if (it == started().end() || held().count(it->second)) return;
    if (const int fd = holdDisplay(it->second); fd >= 0) held()[it->second] = fd;
}

// Ends a server this process started so that it removes its own files: SIGTERM (and SIGCONT, for
// one a test stopped), then waits for it. What a server left that did not end so (killed at the
// end of the wait, or before it took SIGTERM) is removed.
inline void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    int status = 0;
    pid_t done = 0;
    for (const int64_t until = fsutil::monoMs() + 30000;
         (done = ::waitpid(pid, &status, WNOHANG)) == 0 && fsutil::monoMs() < until;)
        fsutil::sleepMs(10);
    const bool clean = done == pid && WIFEXITED(status);
    if (done == 0) crash(pid);
    const auto it = started().find(pid);
    if (it == started().end()) return;
    if (!clean) cleanAfter(it->second, pid);
    started().erase(it);
}

// In a test child of forkInOwnGroup: where the servers it starts are reported to the parent
// (waitChildWithin), which removes what they leave once the child has ended.
inline int& reportTo() {
    static int fd = -1;
    return fd;
}
inline std::map<pid_t, int>& reportsOf() {
    static std::map<pid_t, int> fds;
    return fds;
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
    release(number);  // held since a server of ours there was killed
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    started()[pid] = number;
    if (reportTo() >= 0) {
        const std::string record = std::to_string(pid) + " " + std::to_string(number) + "\n";
        (void)!::write(reportTo(), record.data(), record.size());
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

// Ends the server of startOwnXvfb at once, as a crash would (xvfb_detail::crash); what it leaves
// is removed once the test child has ended (waitChildWithin).
inline void crashXvfb(pid_t pid) { xvfb_detail::crash(pid); }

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
// The child reports each server it starts through a pipe, so that waitChildWithin can remove
// what they leave.
inline pid_t forkInOwnGroup() {
    // Read without waiting: a process of the child's that never ran a program would hold the
    // pipe open after the child's end.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) report[0] = report[1] = -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::close(report[0]);
        xvfb_detail::reportTo() = report[1];
        xvfb_detail::started().clear();
        xvfb_detail::held().clear();
    }
    if (child > 0) {
        ::setpgid(child, child);  // whichever runs first
        xvfb_detail::reportsOf()[child] = report[0];
    }
    if (child != 0) ::close(report[1]);
    if (child < 0) ::close(report[0]);
    return child;
}

// Waits up to `ms` for a forked test child; one that does not end by then is killed and reaped.
// Whatever is left of a child's process group (forkInOwnGroup) is killed too, but for the X
// servers it started, which are asked to end first (SIGTERM) so that they remove their own files;
// the files of those that were killed (by the child, as a crash, or here, when they did not end)
// are removed afterwards. True when the child ended by itself (its status in *status).
inline bool waitChildWithin(pid_t child, int64_t ms, int* status) {
    const int64_t deadline = fsutil::monoMs() + ms;
    pid_t done = 0;
    while ((done = ::waitpid(child, status, WNOHANG)) == 0 && fsutil::monoMs() < deadline) fsutil::sleepMs(20);
    const bool ended = done != 0;
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, status, 0);
    }
    // The child is gone: all it reported is in the pipe.
    std::vector<std::pair<pid_t, int>> servers;
    const auto report = xvfb_detail::reportsOf().find(child);
    if (report != xvfb_detail::reportsOf().end()) {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(report->second, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(report->second);
        xvfb_detail::reportsOf().erase(report);
        std::istringstream records(text);
        for (std::pair<pid_t, int> s; records >> s.first >> s.second;) servers.push_back(s);
    }
    for (const auto& [pid, number] : servers) {
        if (xvfb_detail::statField(pid, 2) != std::to_string(child)) continue;  // ended, or not this one
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        xvfb_detail::waitGone(pid);
    }
    ::kill(-child, SIGKILL);  // no such group when the child made none: nothing happens
    // Until the group has ended: a number the child held after killing its server stays bound
    // while a process of the child's holds a copy of its descriptors (one between its fork and
    // its exec, or a task that shares the descriptor table), and such a one ends a moment after
    // the child.
    for (const int64_t until = fsutil::monoMs() + 30000; xvfb_detail::groupAlive(child) && fsutil::monoMs() < until;)
        fsutil::sleepMs(10);
    for (const auto& [pid, number] : servers) xvfb_detail::cleanAfter(number, pid);
    return ended;
}

}  // namespace vytest
