// The unit tests' own X servers (xvfb_support.hpp) leave nothing in the shared /tmp, however they
// end. A server keeps its socket file (/tmp/.X11-unix/XN) there whatever TMPDIR says, removes it
// when it ends by SIGTERM and leaves it when killed; the tests of a vanishing server kill theirs,
// and a test child that fails or crashes leaves its server to the group kill of waitChildWithin.
// Each case ends one server so, then looks at what is left of its number while holding the number,
// so that no server of a test beside this one can have put files there since.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "xvfb_support.hpp"

namespace {

enum class ServerEnd { crashed, crashed_and_again, left_running, left_frozen, child_killed, crashed_and_shared };

constexpr int kServerNotStarted = 72;
constexpr int kSecondNotStarted = 73;
constexpr int kNumberFree = 74;

// Test child: starts a server, tells its number through `out`, and ends the server (or not) as `how` says.
int endServerChild(ServerEnd how, int out) {
    pid_t xvfb = vytest::startOwnXvfb();
    if (xvfb < 0) return kServerNotStarted;
    const int number = std::atoi(std::getenv("DISPLAY") + 1);
    if (::write(out, &number, sizeof number) != sizeof number) return kServerNotStarted;
    switch (how) {
        case ServerEnd::crashed:
            vytest::crashXvfb(xvfb);
            // Until the child ends, no other server may take the number (the test's clients
            // would reconnect to it).
            if (const int fd = vytest::xvfb_detail::holdDisplay(number); fd >= 0) return kNumberFree;
            break;
        case ServerEnd::crashed_and_again:
            vytest::crashXvfb(xvfb);
            xvfb = vytest::xvfb_detail::spawnOn(number);
            if (xvfb < 0) return kSecondNotStarted;
            vytest::crashXvfb(xvfb);
            break;
        case ServerEnd::left_running:
            break;
        case ServerEnd::left_frozen:
            ::kill(xvfb, SIGSTOP);
            break;
        case ServerEnd::child_killed:
            ::raise(SIGKILL);
            break;
        case ServerEnd::crashed_and_shared: {
            // A process of the child's holds a copy of its descriptors (the number held since
            // the crash among them) and ends a moment after it: one with much memory to give
            // back closes them only after that (the kernel frees the memory first).
            vytest::crashXvfb(xvfb);
            int ready[2];
            if (::pipe(ready) != 0) return kServerNotStarted;
            if (::fork() == 0) {
                std::vector<char> memory(64 << 20, 1);
                (void)!::write(ready[1], memory.data(), 1);
                for (;;) ::pause();
            }
            char c = 0;
            if (::read(ready[0], &c, 1) != 1) return kServerNotStarted;
            break;
        }
    }
    return 0;
}

std::vector<std::string> filesOfDisplay(int number) {
    const std::string n = std::to_string(number);
    std::vector<std::string> left;
    for (const std::string& path : {"/tmp/.X11-unix/X" + n, "/tmp/.X" + n + "-lock", "/tmp/.tX" + n + "-lock",
                                    "/tmp/server-" + n + ".xkm", "/var/lib/xkb/server-" + n + ".xkm"}) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) left.push_back(path);
    }
    return left;
}

void expectNothingLeftOf(int number) {
    const int holder = vytest::xvfb_detail::holdDisplay(number);
    ASSERT_GE(holder, 0) << ":" << number << " is still taken after the test's own server ended";
    EXPECT_EQ(filesOfDisplay(number), std::vector<std::string>{}) << ":" << number;
    ::close(holder);
}

}  // namespace

TEST(XvfbSupport, AStoppedServerLeavesNothingOfItsNumber) {
    std::mt19937 rng(std::random_device{}());
    int number = -1;
    pid_t xvfb = -1;
    for (int attempt = 0; attempt < 50 && xvfb < 0; ++attempt) {
        number = std::uniform_int_distribution<int>(200, 5000)(rng);
        xvfb = vytest::xvfb_detail::spawnOn(number);
    }
    if (xvfb < 0) GTEST_SKIP() << "Xvfb cannot start here";
    ::kill(xvfb, SIGSTOP);  // as a test of a frozen server may leave it
    vytest::xvfb_detail::stop(xvfb);
    expectNothingLeftOf(number);
}

TEST(XvfbSupport, AServerATestChildKilledOrLeftBehindLeavesNothingOfItsNumber) {
    const std::pair<const char*, ServerEnd> cases[] = {
        {"killed as a crash", ServerEnd::crashed},
        {"killed, started again on its number, killed", ServerEnd::crashed_and_again},
        {"left running by the child", ServerEnd::left_running},
        {"left stopped (SIGSTOP) by the child", ServerEnd::left_frozen},
        {"the child killed before it ended the server", ServerEnd::child_killed},
        {"killed as a crash, the child's descriptors shared by a process that ends after it", ServerEnd::crashed_and_shared},
    };
    for (const auto& [name, how] : cases) {
        SCOPED_TRACE(name);
        int told[2];
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        const pid_t child = vytest::forkInOwnGroup();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(told[0]);
            ::_exit(endServerChild(how, told[1]));
        }
        ::close(told[1]);
        int status = 0;
        const bool ended = vytest::waitChildWithin(child, 60000, &status);
        int number = -1;
        const bool heard = ::read(told[0], &number, sizeof number) == sizeof number;
        ::close(told[0]);
        ASSERT_TRUE(ended) << "hung";
        if (WIFEXITED(status) && WEXITSTATUS(status) == kServerNotStarted) GTEST_SKIP() << "Xvfb cannot start here";
        ASSERT_TRUE(heard);
        EXPECT_TRUE(how == ServerEnd::child_killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " (73: no second server, 74: the killed server's number not held)";
        expectNothingLeftOf(number);
    }
}
