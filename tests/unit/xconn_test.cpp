// Which faults inside a recovery point count as the X server's loss. Only a fault the kernel
// raised at an instruction of an X library, while a watched connection that is still the same
// socket hung up, is turned into the loss; a bug in our code, a descriptor number that now
// names something else, and a SIGSEGV someone sent stay what they are: the process dies of the
// signal (or, in the sanitizer build, the sanitizer reports it). Each case runs in a child
// process with an Xvfb of its own. Also: when a refused connection is the loss of the server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fsutil.hpp"
#include "platform/xconn.hpp"
#include "xvfb_support.hpp"

namespace {

enum class Around {
    server_gone,      // the server was killed: the watched socket hung up
    number_reused,    // the server lives; the watched number now names a hung-up pipe
};
enum class Fault {
    our_null,     // a null pointer written in our own code
    xlib_null,    // Xlib handed a null display (the instruction is in libX11)
    sent,         // SIGSEGV sent with kill()
    sent_thread,  // SIGSEGV sent to the thread with tgkill()
};
enum class Outcome { loss, crash };

// The child's own statuses (the sanitizer's and the shell's are below 64).
constexpr int kConverted = 70;   // the call returned false: the fault became the loss
constexpr int kReturned = 71;    // the call returned true: the fault went by unnoticed
constexpr int kNoServer = 72;
constexpr int kNoDisplay = 73;
constexpr int kNoPipe = 74;

[[gnu::noinline]] void writeThrough(int* p) { *static_cast<volatile int*>(p) = 1; }

int childRun(Around around, Fault fault) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGPIPE, SIG_IGN);
    xconn::install();
    pid_t xvfb = vytest::startOwnXvfb();
    if (xvfb < 0) return kNoServer;
    Display* d = xconn::openDisplay();
    if (!d) return kNoDisplay;
    // Pipes whose writers are gone: each reports a hang-up to anyone who polls it.
    int hung[3] = {-1, -1, -1};
    for (int& fd : hung) {
        int p[2];
        if (::pipe(p) != 0) return kNoPipe;
        ::close(p[1]);
        fd = p[0];
    }
    if (around == Around::server_gone) {
        vytest::crashXvfb(xvfb);
    } else {
        // The connection's number is taken over by one of the hung-up pipes behind Xlib's back.
        if (::dup2(hung[0], ConnectionNumber(d)) < 0) return kNoPipe;
    }
    bool ok = xconn::call([&] {
        switch (fault) {
            case Fault::our_null:
                writeThrough(nullptr);
                break;
            case Fault::xlib_null:
                (void)XConnectionNumber(nullptr);
                break;
            case Fault::sent:
                ::kill(::getpid(), SIGSEGV);
                break;
            case Fault::sent_thread:
                ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGSEGV);
                break;
        }
    });
    if (around == Around::number_reused) {
        vytest::crashXvfb(xvfb);
    }
    if (!ok && xconn::lost()) return kConverted;
    return kReturned;
}

struct Case {
    const char* name;
    Around around;
    Fault fault;
    Outcome expected;
};

TEST(XconnFaults, OnlyAnXLibraryFaultOnTheHungUpSocketIsTheLoss) {
    const Case cases[] = {
        {"a fault in Xlib after the server died is the loss", Around::server_gone, Fault::xlib_null, Outcome::loss},
        {"a null write in our code stays a crash although the server died", Around::server_gone, Fault::our_null,
         Outcome::crash},
        {"kill -SEGV is never swallowed", Around::server_gone, Fault::sent, Outcome::crash},
        {"tgkill SIGSEGV is never swallowed", Around::server_gone, Fault::sent_thread, Outcome::crash},
        {"a hung-up pipe on the connection's old number does not count", Around::number_reused, Fault::xlib_null,
         Outcome::crash},
        {"nor for a null write in our code", Around::number_reused, Fault::our_null, Outcome::crash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = vytest::forkInOwnGroup();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(childRun(c.around, c.fault));
        int status = 0;
        if (!vytest::waitChildWithin(child, 60000, &status)) {
            ADD_FAILURE() << "hung";
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoServer) GTEST_SKIP() << "Xvfb cannot start here";
        if (c.expected == Outcome::loss) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kConverted)
                << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", signal "
                << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            continue;
        }
        // A crash: the process died of the signal, or the sanitizer runtime (whose handler was
        // there first) reported the fault and ended it with its own status.
#if defined(__SANITIZE_ADDRESS__)
        const bool crashed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                             (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) < 64);
#else
        const bool crashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
        EXPECT_TRUE(crashed) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " (70: taken for the loss, "
                             << "71: swallowed), signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
}

// A refused connection while no connection of ours is open. A server with no client left resets
// and turns clients away meanwhile, so the resident daemon, whose own window connection may have
// been that last client, has lost nothing and tries again later; the next answer counts as a new
// server (the generation moves on). A one-shot mode has lost the server it was talking to.
constexpr int kRefusedIsLoss = 80;
constexpr int kRefusedIsNoLoss = 81;
constexpr int kNoSecondServer = 82;
constexpr int kSameGeneration = 83;
constexpr int kHungUpIsNoLoss = 84;

int childRefused(bool resident, bool keep_one_open) {
    xconn::install();
    xconn::setResident(resident);
    pid_t xvfb = vytest::startOwnXvfb();
    if (xvfb < 0) return kNoServer;
    Display* first = xconn::openDisplay();
    if (!first) return kNoDisplay;
    const uint64_t generation = xconn::generation();
    if (!keep_one_open) xconn::closeDisplay(first);
    vytest::crashXvfb(xvfb);
    if (xconn::openDisplay()) return kNoDisplay;  // nobody may answer on the dead server's number
    if (keep_one_open) return xconn::lost() ? kRefusedIsLoss : kHungUpIsNoLoss;
    if (xconn::lost()) return kRefusedIsLoss;
    // The daemon reaches a server on the same number again, as after a reset.
    const std::string display = std::getenv("DISPLAY");
    const int number = std::atoi(display.c_str() + 1);
    xvfb = vytest::xvfb_detail::spawnOn(number);
    if (xvfb < 0) return kNoSecondServer;
    Display* again = xconn::openDisplay();
    const bool moved_on = again && xconn::generation() > generation;
    xconn::closeDisplay(again);
    vytest::xvfb_detail::stop(xvfb);
    if (!again) return kNoDisplay;
    return moved_on ? kRefusedIsNoLoss : kSameGeneration;
}

TEST(XconnRefused, OnlyTheDaemonWithNoConnectionOpenTakesARefusalForAReset) {
    struct Refusal {
        const char* name;
        bool resident;
        bool keep_one_open;
        int expected;
    };
    const Refusal cases[] = {
        {"the daemon with none of its connections open tries again later", true, false, kRefusedIsNoLoss},
        {"the daemon whose connection hung up has lost the server", true, true, kRefusedIsLoss},
        {"a one-shot mode has lost the server", false, false, kRefusedIsLoss},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = vytest::forkInOwnGroup();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(childRefused(c.resident, c.keep_one_open));
        int status = 0;
        ASSERT_TRUE(vytest::waitChildWithin(child, 60000, &status)) << "hung";
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WEXITSTATUS(status) == kNoServer) GTEST_SKIP() << "Xvfb cannot start here";
        EXPECT_EQ(WEXITSTATUS(status), c.expected)
            << "80: taken for the loss, 81: tried again, 82: no second server, 83: same generation, 84: hang-up "
               "not taken for the loss";
    }
}

// A server that answered before and then stops (SIGSTOP: it takes connections and says
// nothing): opening a new connection used to wait in XOpenDisplay for as long as the server
// stayed stopped, and a stop signal with it. Now the set-up is asked first and the open fails.
// Once the stopped server's queue of new connections is full (every client that tried it in the
// meantime waits there), the kernel takes no more: a blocking connect of that question would
// itself wait for the server.
constexpr int kSilentRefused = 90;
constexpr int kSilentNotSeen = 91;
constexpr int kQueueNotFilled = 92;

// Fills the queue of new connections of the local display's abstract socket, where the question
// and Xlib's connection go first: connects, each closed at once (a connection the server has not
// taken stays queued when its client closes), until the kernel refuses one.
bool fillConnectQueue() {
    const char* disp = std::getenv("DISPLAY");
    if (!disp || disp[0] != ':') return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The abstract name is the path with a zero byte before it, and no end of its own.
    const int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/tmp/.X11-unix/X%d", std::atoi(disp + 1));
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    for (int n = 0; n < (1 << 20); ++n) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size);
        const int err = errno;
        ::close(fd);
        if (rc != 0) return err == EAGAIN;
    }
    return false;
}

int childSilent(bool full_queue) {
    xconn::install();
    pid_t xvfb = vytest::startOwnXvfb();
    if (xvfb < 0) return kNoServer;
    Display* first = xconn::openDisplay();
    if (!first) return kNoDisplay;
    xconn::closeDisplay(first);
    ::kill(xvfb, SIGSTOP);
    if (full_queue && !fillConnectQueue()) {
        vytest::xvfb_detail::stop(xvfb);
        return kQueueNotFilled;
    }
    const bool silent = xconn::serverSilent(500);
    Display* during = xconn::openDisplay();
    ::kill(xvfb, SIGCONT);
    // The server takes what waits in its queue first: asked again until it answers.
    Display* after = nullptr;
    for (const int64_t until = fsutil::monoMs() + 30000; !after && fsutil::monoMs() < until; fsutil::sleepMs(50))
        after = xconn::openDisplay();
    vytest::xvfb_detail::stop(xvfb);
    if (during || !after) return kNoDisplay;
    return silent ? kSilentRefused : kSilentNotSeen;
}

TEST(XconnSilent, AStoppedServerIsNotWaitedFor) {
    const std::pair<const char*, bool> cases[] = {
        {"stopped", false},
        {"stopped, its queue of new connections full", true},
    };
    for (const auto& [name, full_queue] : cases) {
        SCOPED_TRACE(name);
        pid_t child = vytest::forkInOwnGroup();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(childSilent(full_queue));
        int status = 0;
        ASSERT_TRUE(vytest::waitChildWithin(child, 60000, &status)) << "hung on the stopped server";
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WEXITSTATUS(status) == kNoServer) GTEST_SKIP() << "Xvfb cannot start here";
        EXPECT_EQ(WEXITSTATUS(status), kSilentRefused)
            << "73: a connection opened on the stopped server, or none after; 92: the queue took every connect";
    }
}

}  // namespace
