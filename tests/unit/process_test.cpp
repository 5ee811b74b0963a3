// The child-process runner: caps, start failures, signal exits, stdin feeding, the private
// descriptor, concurrent runs, detached starts, children (and theirs) that end with the program,
// and starts from a program whose standard streams are closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "app/startup.hpp"
#include "http_util_test_support.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

namespace {

class Process : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // As in the program: a child that stops reading must not end the test binary.
        app::installSigpipeHandler();
        auto d = fsutil::makeTempDir("vy-process-test-");
        ASSERT_TRUE(d.has_value());
        dir = *d;
    }
    void TearDown() override { fsutil::removeTree(dir); }

    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Detached children report through files; wait for the file to be complete.
    static std::string waitForFile(const std::string& path, const std::string& done_marker) {
        for (int i = 0; i < 1000; ++i) {
            std::string s = slurp(path);
            if (s.find(done_marker) != std::string::npos) return s;
            fsutil::sleepMs(10);
        }
        return slurp(path);
    }
};

TEST_F(Process, OutputCapsKillTheChild) {
    struct Row {
        std::vector<std::string> argv;
        Error expect;
    };
    // `yes` never ends on its own: only the kill at the cap lets run return.
    const Row rows[] = {
        {{"yes"}, Error::StdoutStreamTooLong},
        {{"sh", "-c", "yes >&2"}, Error::StderrStreamTooLong},
        {{"head", "-c", "51201", "/dev/zero"}, Error::StdoutStreamTooLong},
    };
    for (const auto& r : rows) {
        auto res = process::run(r.argv);
        ASSERT_FALSE(res.has_value()) << r.argv.back();
        EXPECT_EQ(res.error(), r.expect) << r.argv.back();
    }
    // Exactly at the cap is fine, and the cap is per stream.
    auto at = process::run({"sh", "-c", "head -c 51200 /dev/zero; head -c 51200 /dev/zero >&2"});
    ASSERT_TRUE(at.has_value());
    EXPECT_TRUE(at->ok());
    EXPECT_EQ(at->out.size(), 51200u);
    EXPECT_EQ(at->err.size(), 51200u);
    process::Options big;
    big.stdout_cap = 262144;
    auto larger = process::run({"head", "-c", "262144", "/dev/zero"}, big);
    ASSERT_TRUE(larger.has_value());
    EXPECT_EQ(larger->out.size(), 262144u);
    // No child is left behind after a capped run.
    int st;
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A thread whose waits something narrower than a stop signal must end (Escape on the spinner)
// sets the flag for every run and pause it makes, without each site passing it: a later set
// kills the child, a set flag starts none, an inner scope does not hide it, and the runs of
// other threads or after the scope go on.
TEST_F(Process, CancelScopeEndsThisThreadsRunsOnly) {
    std::atomic<bool> stop{false};
    {
        process::CancelScope scope(&stop);
        std::thread setter([&stop] {
            fsutil::sleepMs(200);
            stop.store(true);
        });
        auto cut = process::run({"sleep", "100000"});
        setter.join();
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error(), Error::Cancelled);
        int st;
        EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);

        const std::string marker = dir + "/started";
        auto none = process::run({"touch", marker});
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error(), Error::Cancelled);
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a run started after the flag was set";

        std::atomic<bool> inner_flag{false};
        {
            process::CancelScope inner(&inner_flag);
            auto nested = process::run({"true"});
            ASSERT_FALSE(nested.has_value()) << "an inner scope hid the outer one's flag";
            EXPECT_EQ(nested.error(), Error::Cancelled);
        }
        EXPECT_TRUE(process::cancelled());
        EXPECT_FALSE(process::pauseUnlessCancelled(100000));

        Result<process::RunResult> other = fail(Error::Unexpected);
        std::thread([&other] { other = process::run({"true"}); }).join();
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->ok());
    }
    EXPECT_FALSE(process::cancelled());
    auto after = process::run({"true"});
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->ok());
}

TEST_F(Process, TimeLimitAndCancelKillTheGroupAndReapIt) {
    // Each row: a child that never ends, by the way it holds us (an open output stream, streams
    // that are not ours, an input it never reads, a grandchild that keeps the streams open).
    struct Row {
        const char* what;
        std::vector<std::string> argv;
        bool capture;
        bool feed;
    };
    const std::string marker = dir + "/grandchild";
    const Row rows[] = {
        {"captured", {"sleep", "100000"}, true, false},
        {"not captured", {"sleep", "100000"}, false, false},
        {"fed, not reading", {"sleep", "100000"}, false, true},
        {"grandchild", {"sh", "-c", "sleep 100000 & echo $! >" + marker + "; wait"}, true, false},
    };
    for (const auto& r : rows) {
        for (bool cancel : {false, true}) {
            std::atomic<bool> flag{false};
            process::CancelScope scope(cancel ? &flag : nullptr);
            process::Options opts;
            opts.capture = r.capture;
            opts.feed_stdin = r.feed;
            opts.stdin_data = "data";
            if (cancel) {
                std::thread([&flag] {
                    fsutil::sleepMs(200);
                    flag.store(true);
                }).detach();
                // The flag is set long before this limit; only the flag can end the run.
                opts.timeout_ms = 600000;
            } else {
                opts.timeout_ms = 200;
            }
            ::unlink(marker.c_str());
            auto res = process::run(r.argv, opts);
            ASSERT_FALSE(res.has_value()) << r.what;
            EXPECT_EQ(res.error(), cancel ? Error::Cancelled : Error::Timeout) << r.what;
            // Reaped: no child of ours is left, and the group went with it.
            int st;
            EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1) << r.what;
            if (r.what == std::string("grandchild")) {
                // On a loaded machine the limit can come before the shell started its child.
                const std::string text = slurp(marker);
                if (text.find('\n') == std::string::npos) continue;
                const pid_t pid = std::stoi(text);
                for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) fsutil::sleepMs(10);
                EXPECT_NE(::kill(pid, 0), 0) << "the grandchild outlived the limit";
            }
        }
    }
    // Within the limit a run is a run as ever.
    process::Options opts;
    opts.timeout_ms = 60000;
    auto quick = process::run({"sh", "-c", "echo hi"}, opts);
    ASSERT_TRUE(quick.has_value());
    EXPECT_TRUE(quick->ok());
    EXPECT_EQ(quick->out, "hi\n");
}

TEST_F(Process, StartFailuresAndExits) {
    auto missing = process::run({"vy-no-such-program-anywhere"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::FileNotFound);
    auto missingPath = process::run({dir + "/nothing-here"});
    ASSERT_FALSE(missingPath.has_value());
    EXPECT_EQ(missingPath.error(), Error::FileNotFound);

    auto status = process::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->ok());
    EXPECT_TRUE(status->exit.exited);
    EXPECT_EQ(status->exit.status, 3);
    EXPECT_EQ(status->out, "out\n");
    EXPECT_EQ(status->err, "err\n");

    auto signalled = process::run({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(signalled.has_value());
    EXPECT_FALSE(signalled->ok());
    EXPECT_FALSE(signalled->exit.exited);
    EXPECT_EQ(signalled->exit.signal, SIGTERM);
}

TEST_F(Process, StdinFeedWhileChildWritesNoDeadlock) {
    // Far more than a pipe holds in both directions: a runner that writes all input before
    // reading any output would block forever here.
    std::string input;
    for (int i = 0; input.size() < 4u * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    process::Options o;
    o.feed_stdin = true;
    o.stdin_data = input;
    o.stdout_cap = 8u * 1024 * 1024;
    auto r = process::run({"cat"}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->out, input);

    // A child that never reads its input: the feed stops on EPIPE and the result stands.
    auto closed = process::run({"sh", "-c", "exec 0<&-; echo done"}, o);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->ok());
    EXPECT_EQ(closed->out, "done\n");

    // feed_stdin with no data gives an immediate end of input.
    process::Options empty;
    empty.feed_stdin = true;
    auto eof = process::run({"wc", "-c"}, empty);
    ASSERT_TRUE(eof.has_value());
    EXPECT_EQ(eof->out, "0\n");
    // Without feed_stdin the child reads /dev/null.
    auto devnull = process::run({"wc", "-c"});
    ASSERT_TRUE(devnull.has_value());
    EXPECT_EQ(devnull->out, "0\n");
}

TEST_F(Process, ExtraDescriptorReachesChildOnFd3) {
    const std::string header = "Authorization: Bearer k3y-\"quoted\"\n";
    process::Options o;
    o.extra_fd_data = header;
    auto r = process::run({"sh", "-c", "cat <&3; test -t 3 || echo; ls -l /proc/self/fd/3 | grep -c pipe"}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok()) << r->err;
    EXPECT_EQ(r->out, header + "\n1\n");

    // Without capture pipes the private pipe is the lowest free descriptor, often 3 itself;
    // it must still be open in the child.
    process::Options bare;
    bare.capture = false;
    bare.extra_fd_data = header;
    const std::string sink = dir + "/fd3.txt";
    auto b = process::run({"sh", "-c", "cat <&3 > \"$0\"", sink}, bare);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->ok());
    EXPECT_EQ(slurp(sink), header);

    // Nothing on fd 3 unless asked for.
    auto none = process::run({"sh", "-c", "cat <&3"});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->ok());

    // Data larger than a pipe holds cannot be preloaded: an error, not a hang.
    const std::string tooBig(1u << 20, 'x');
    process::Options huge;
    huge.extra_fd_data = tooBig;
    auto h = process::run({"true"}, huge);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), Error::InvalidArgument);
}

TEST_F(Process, ChildGetsEnvAndCwd) {
    process::Options o;
    o.extra_env = {{"VY_TEST_A", "one"}, {"HOME", "/replaced"}};
    o.cwd = dir;
    auto r = process::run({"sh", "-c", "echo \"$VY_TEST_A $HOME $(pwd)\"; env | grep -c '^HOME='"}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "one /replaced " + dir + "\n1\n");
}

TEST_F(Process, ConcurrentRunsFromTwoThreads) {
    // Every pipe end is close-on-exec: a stdin pipe leaking into the other thread's child would
    // keep `cat` from seeing the end of its input and hang.
    auto worker = [](int id, int* failures) {
        for (int i = 0; i < 40; ++i) {
            std::string data = "thread " + std::to_string(id) + " run " + std::to_string(i) + "\n";
            data.append(static_cast<size_t>(1000 * (i % 7)), static_cast<char>('a' + id));
            process::Options o;
            o.feed_stdin = true;
            o.stdin_data = data;
            auto r = process::run({"cat"}, o);
            if (!r || !r->ok() || r->out != data) ++*failures;
        }
    };
    int f1 = 0, f2 = 0;
    std::thread a(worker, 1, &f1);
    std::thread b(worker, 2, &f2);
    a.join();
    b.join();
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(f2, 0);
}

TEST_F(Process, StartDetachedLeavesNoZombie) {
    const std::string out = dir + "/detached.txt";
    const std::string secret = "X-Report-Secret: abcdefghijklmno\n";
    auto rc = process::startDetached(
        {"sh", "-c", "{ cat <&3; echo \"ppid=$PPID\"; ls -l /proc/self/fd/0 /proc/self/fd/1; echo end; } > \"$0\"", out},
        secret);
    ASSERT_TRUE(rc.has_value());
    // The intermediate child has been reaped and the real one is not ours.
    int st;
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string text = waitForFile(out, "end\n");
    EXPECT_EQ(text.rfind(secret, 0), 0u) << text;
    EXPECT_EQ(text.find("ppid=" + std::to_string(::getpid())), std::string::npos) << text;
    EXPECT_NE(text.find("/proc/self/fd/0 -> /dev/null"), std::string::npos) << text;

    auto missing = process::startDetached({"vy-no-such-program-anywhere"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::FileNotFound);
    EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
}

// A descriptor opened elsewhere in the program without O_CLOEXEC (as a library opens a sound
// device) never reaches a child, whichever way the child starts: it sees 0, 1, 2 and, when
// asked for, the private descriptor 3, nothing else.
TEST_F(Process, ChildrenSeeOnlyTheirPlannedDescriptors) {
    int leaky[2] = {::open("/dev/full", O_RDONLY), ::open(dir.c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_GE(leaky[0], 0);
    ASSERT_GE(leaky[1], 0);
    // ls lists its own descriptors; the one it reads the listing through is left out.
    const std::string list = "exec ls -l /proc/self/fd";
    auto fdsOf = [](const std::string& text) {
        std::vector<std::string> fds;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            auto arrow = line.find(" -> ");
            if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
            auto start = line.rfind(' ', arrow - 1);
            fds.push_back(line.substr(start + 1, arrow - start - 1));
        }
        return fds;
    };
    const std::vector<std::string> three = {"0", "1", "2"}, four = {"0", "1", "2", "3"};

    process::Options o;
    auto r = process::run({"sh", "-c", list}, o);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(fdsOf(r->out), three) << r->out;
    o.extra_fd_data = "private\n";
    r = process::run({"sh", "-c", list}, o);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(fdsOf(r->out), four) << r->out;

    const std::string sink = dir + "/spawned.txt";
    auto pid = process::spawn({"sh", "-c", list + " > \"$0\"", sink});
    ASSERT_TRUE(pid);
    process::wait(*pid);
    EXPECT_EQ(fdsOf(slurp(sink)), three) << slurp(sink);

    auto piped = process::spawnReadingStdout({"sh", "-c", list});
    ASSERT_TRUE(piped);
    std::string text;
    char buf[4096];
    for (ssize_t k; (k = ::read(piped->stdout_fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
    ::close(piped->stdout_fd);
    process::wait(piped->pid);
    EXPECT_EQ(fdsOf(text), three) << text;

    const std::string detached = dir + "/detached-fds.txt";
    ASSERT_TRUE(process::startDetached({"sh", "-c", list + " > \"$0\"", detached}));
    text = waitForFile(detached, " 2 -> ");
    EXPECT_EQ(fdsOf(text), three) << text;
    EXPECT_EQ(text.find("/dev/full"), std::string::npos) << text;
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST_F(Process, SpawnAndWaitForTheSpecificChild) {
    auto slow = process::spawn({"sh", "-c", "read x; exit 4"}, process::Stdio::Null);
    ASSERT_TRUE(slow.has_value());
    auto quick = process::spawn({"sh", "-c", "exit 5"});
    ASSERT_TRUE(quick.has_value());
    process::Exit e = process::wait(*quick);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 5);
    // The slow one reads /dev/null, ends at once with 4; poll it without blocking.
    process::Exit s;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = process::tryWait(*slow, &s);
        if (!ended) fsutil::sleepMs(10);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(s.status, 4);

    auto sleeper = process::spawn({"sleep", "30"});
    ASSERT_TRUE(sleeper.has_value());
    EXPECT_FALSE(process::tryWait(*sleeper));
    ::kill(*sleeper, SIGKILL);
    process::Exit k = process::wait(*sleeper);
    EXPECT_FALSE(k.exited);
    EXPECT_EQ(k.signal, SIGKILL);
}

// A program killed while it waited for a child (ffmpeg decoding a capture, a player) left that
// child running, finishing files nobody would remove: a waited-for child now ends with us.
TEST_F(Process, AWaitedForChildEndsWhenTheProgramIsKilled) {
    const std::string pidfile = dir + "/child.pid";
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        (void)process::run({"sh", "-c", "echo $$ > '" + pidfile + ".tmp'; mv '" + pidfile + ".tmp' '" + pidfile +
                                             "'; exec sleep 30"});
        ::_exit(0);
    }
    std::string text = waitForFile(pidfile, "\n");
    ASSERT_FALSE(text.empty());
    const pid_t child = static_cast<pid_t>(std::stol(text));
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // The orphan is reparented; it has ended once it is gone or a zombie waiting to be reaped.
    auto ended = [&] {
        std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
        auto paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
    };
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ended();
        if (!gone) fsutil::sleepMs(10);
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(child, SIGKILL);
    // The same runner still reports a missing program and a folder it cannot enter.
    EXPECT_EQ(process::run({"vy-no-such-program"}).error(), Error::FileNotFound);
    process::Options o;
    o.cwd = dir + "/missing";
    EXPECT_EQ(process::run({"true"}, o).error(), Error::FileNotFound);
}

// Ended: gone, or a zombie waiting to be reaped. A process reaped between the open and the read
// of its stat file fails the read (ESRCH): that is gone too.
bool processEnded(pid_t pid) {
    auto stat = fsutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->empty()) return true;
    auto paren = stat->rfind(')');
    return paren != std::string::npos && stat->compare(paren + 1, 3, " Z ") == 0;
}

bool pollUntil(const std::function<bool()>& cond, int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (cond()) return true;
        fsutil::sleepMs(10);
    }
    return cond();
}

// The helper program of ChildrenEndWithTheProgram: this test binary started again with
// VY_PROCESS_HELPER set. It starts a child that starts a grandchild (sh running sleep), the way
// a speech command or a player does, then waits to be killed, or ends by itself once told to.
//   run      the child runs under process::run on the main thread
//   spawn    the child comes from process::spawn on a thread that ends right after it
//   detached the child is started Detached and writes its report after the helper has gone
//   exit     like spawn; the helper returns normally once the file "go" exists
TEST(ProcessHelper, DISABLED_Children) {
    const char* modeEnv = std::getenv("VY_PROCESS_HELPER");
    const char* dirEnv = std::getenv("VY_PROCESS_DIR");
    ASSERT_TRUE(modeEnv && dirEnv);
    const std::string mode = modeEnv, d = dirEnv;
    // Pid files appear whole (written aside, then renamed). The child writes its own only after
    // "thread-ended" exists, i.e. after the thread that started it has ended.
    const std::string script =
        "d=\"$0\"; sleep 300 & echo $! > \"$d/gc.tmp\"; mv \"$d/gc.tmp\" \"$d/grandchild.pid\"; "
        "while [ ! -e \"$d/thread-ended\" ]; do sleep 0.02; done; "
        "echo $$ > \"$d/c.tmp\"; mv \"$d/c.tmp\" \"$d/child.pid\"; wait";
    const std::string touch = d + "/thread-ended";
    if (mode == "run") {
        ASSERT_TRUE(fsutil::writeFile(touch, "").has_value());
        (void)process::run({"sh", "-c", script, d});
    } else if (mode == "spawn" || mode == "exit") {
        std::thread t([&] { ASSERT_TRUE(process::spawn({"sh", "-c", script, d}).has_value()); });
        t.join();
        ASSERT_TRUE(fsutil::writeFile(touch, "").has_value());
        if (mode == "exit") {
            ASSERT_TRUE(pollUntil([&] { return ::access((d + "/go").c_str(), F_OK) == 0; }, 120));
            return;  // and the binary exits normally
        }
    } else if (mode == "detached") {
        const std::string report =
            "d=\"$0\"; echo $$ > \"$d/c.tmp\"; mv \"$d/c.tmp\" \"$d/child.pid\"; "
            "while kill -0 \"$1\" 2>/dev/null; do sleep 0.02; done; echo done > \"$d/report\"";
        ASSERT_TRUE(process::spawn({"sh", "-c", report, d, std::to_string(::getpid())}, process::Stdio::Null,
                                   process::Stdio::Null, process::Stdio::Null, process::Lifetime::Detached)
                        .has_value());
    }
    while (true) ::pause();
}

// A program killed (or simply ended) while a playback or speech child ran left the child
// running, and what the child had started: both now end with it, whichever thread started the
// child. A detached child (a research agent) outlives it and finishes its report.
TEST_F(Process, ChildrenEndWithTheProgram) {
    auto self = fsutil::selfExe();
    ASSERT_TRUE(self.has_value());
    struct Row {
        const char* mode;
        int signal;  // how the helper ends: a signal, or 0 for a normal exit
    };
    const Row rows[] = {{"run", SIGKILL}, {"spawn", SIGKILL}, {"run", SIGTERM}, {"exit", 0}, {"detached", SIGKILL}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " ended by signal " + std::to_string(row.signal));
        const std::string d = dir + "/case" + std::to_string(n++);
        ASSERT_TRUE(fsutil::makeDirs(d).has_value());
        auto helper = process::spawn({"env", "VY_PROCESS_HELPER=" + std::string(row.mode), "VY_PROCESS_DIR=" + d,
                                      *self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=ProcessHelper.DISABLED_Children"});
        ASSERT_TRUE(helper.has_value());
        auto pidIn = [&](const char* name) -> pid_t {
            std::string text = slurp(d + "/" + name);
            return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
        };
        const bool detached = std::string(row.mode) == "detached";
        ASSERT_TRUE(pollUntil([&] { return pidIn("child.pid") > 0 && (detached || pidIn("grandchild.pid") > 0); }))
            << "helper did not start its child";
        const pid_t child = pidIn("child.pid"), grandchild = detached ? 0 : pidIn("grandchild.pid");
        // Still running after the thread that started it has ended.
        EXPECT_FALSE(processEnded(child));

        if (row.signal) {
            ::kill(*helper, row.signal);
        } else {
            ASSERT_TRUE(fsutil::writeFile(d + "/go", "").has_value());
        }
        process::Exit e = process::wait(*helper);
        if (row.signal) {
            EXPECT_EQ(e.signal, row.signal);
        } else {
            EXPECT_TRUE(e.ok());
        }
        if (detached) {
            EXPECT_TRUE(pollUntil([&] { return slurp(d + "/report") == "done\n"; })) << "the detached child's report";
            EXPECT_TRUE(pollUntil([&] { return processEnded(child); }));
        } else {
            EXPECT_TRUE(pollUntil([&] { return processEnded(child); })) << "child outlived the program";
            EXPECT_TRUE(pollUntil([&] { return processEnded(grandchild); })) << "grandchild outlived the program";
        }
        for (pid_t p : {child, grandchild})
            if (p > 0 && !processEnded(p)) ::kill(p, SIGKILL);
    }
}

// A daemon started with its standard streams closed (velmoranyorn --listen <&-) gets its pipes on
// descriptors 0..3, the numbers the child's streams and private descriptor go to; a source must
// never be overwritten before it is used.
TEST_F(Process, RunsWithStandardStreamsClosed) {
    const std::string header = "Authorization: Bearer low-fd\n";
    const std::string input = "input line\n";
    struct Outcome {
        bool ok = false;
        std::string out, err, sink, piped;
    };
    Outcome got[3];
    int saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 20);
    for (int closed = 1; closed <= 3; ++closed) {  // 0; 0 and 1; 0, 1 and 2
        for (int i = 0; i < closed; ++i) ::close(i);
        Outcome& g = got[closed - 1];
        process::Options o;
        o.feed_stdin = true;
        o.stdin_data = input;
        o.extra_fd_data = header;
        auto r = process::run({"sh", "-c", "cat; echo err >&2; cat <&3 >&2"}, o);
        if (r) {
            g.ok = r->ok();
            g.out = r->out;
            g.err = r->err;
        }
        process::Options bare;
        bare.capture = false;
        bare.extra_fd_data = header;
        const std::string sink = dir + "/sink" + std::to_string(closed);
        (void)process::run({"sh", "-c", "cat <&3 > \"$0\"; cat >> \"$0\"", sink}, bare);
        g.sink = slurp(sink);
        if (auto c = process::spawnReadingStdout({"echo", "piped"})) {
            char buf[64];
            ssize_t k;
            while ((k = ::read(c->stdout_fd, buf, sizeof buf)) > 0) g.piped.append(buf, static_cast<size_t>(k));
            ::close(c->stdout_fd);
            process::wait(c->pid);
        }
        for (int i = 0; i < closed; ++i) ::dup2(saved[i], i);
    }
    for (int i = 0; i < 3; ++i) ::close(saved[i]);
    for (int closed = 1; closed <= 3; ++closed) {
        SCOPED_TRACE("descriptors 0.." + std::to_string(closed - 1) + " closed");
        const Outcome& g = got[closed - 1];
        EXPECT_TRUE(g.ok);
        EXPECT_EQ(g.out, input);
        EXPECT_EQ(g.err, "err\n" + header);
        EXPECT_EQ(g.sink, header);  // and /dev/null as its input
        EXPECT_EQ(g.piped, "piped\n");
    }
}

TEST_F(Process, OnPath) {
    EXPECT_TRUE(process::onPath("sh"));
    EXPECT_TRUE(process::onPath("/bin/sh"));
    EXPECT_FALSE(process::onPath("vy-no-such-program-anywhere"));
    EXPECT_FALSE(process::onPath(""));
    const std::string plain = dir + "/plain";
    ASSERT_TRUE(fsutil::writeFile(plain, "#!/bin/sh\n", 0644).has_value());
    EXPECT_FALSE(process::onPath(plain));  // exists, not executable
    EXPECT_FALSE(process::onPath(dir));    // a folder is no program
}

// PATH as folders, each holding one entry of the program's name, and what a start along it meets.
// A folder of that name, a link to one, a dangling link and whatever lies in a folder we may not
// enter are no program: the search goes on past them, and where one of them made it end in EACCES
// the program is still missing (FileNotFound, and named so). A file of the name that we may not
// run is the program, refused. Through a wrapper the same holds: timeout exits with 126 where its
// own search ended in EACCES and with 127 where it found nothing.
TEST_F(Process, APathEntryOfTheProgramsNameIsTheProgramOnlyWhenItIsAFile) {
    enum class Entry { Folder, LinkToFolder, Dangling, NotExecutable, Program, Shut };
    enum class Outcome { Missing, Runs, Refused };
    struct Case {
        const char* what;
        std::vector<Entry> path;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a folder of its name", {Entry::Folder}, Outcome::Missing},
        {"a link to a folder", {Entry::LinkToFolder}, Outcome::Missing},
        {"a dangling link", {Entry::Dangling}, Outcome::Missing},
        {"a link to a folder before a dangling link", {Entry::LinkToFolder, Entry::Dangling}, Outcome::Missing},
        {"a dangling link after a shut folder", {Entry::Shut, Entry::Dangling}, Outcome::Missing},
        {"a link to a folder, then the program", {Entry::LinkToFolder, Entry::Program}, Outcome::Runs},
        {"a dangling link after a shut folder, then the program", {Entry::Shut, Entry::Dangling, Entry::Program},
         Outcome::Runs},
        {"a file without execute permission", {Entry::NotExecutable}, Outcome::Refused},
        {"a link to a folder before a file without execute permission", {Entry::LinkToFolder, Entry::NotExecutable},
         Outcome::Refused},
    };
    // timeout comes from the folder it is in now, last on the PATH of every case.
    std::string timeoutDir;
    for (std::string_view rest = std::getenv("PATH"); timeoutDir.empty();) {
        const auto colon = rest.find(':');
        const std::string d(rest.substr(0, colon));
        if (::access((d + "/timeout").c_str(), X_OK) == 0) timeoutDir = d;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    ASSERT_FALSE(timeoutDir.empty()) << "timeout is not on PATH";
    const bool root = ::geteuid() == 0;
    auto started = [](const Result<process::RunResult>& r) {
        return std::string(r ? "started" : errors::name(r.error()));
    };
    int n = 0;
    for (const Case& c : cases) {
        const bool needsShut = std::find(c.path.begin(), c.path.end(), Entry::Shut) != c.path.end();
        // Root enters every folder: those cases run as another user in tests/proc/test_selftest.py.
        if (needsShut && root) continue;
        SCOPED_TRACE(c.what);
        // Names of their own: a missing tool is named once per process.
        const std::string name = "vy-path-entry-" + std::to_string(++n), wrapped = name + "-wrapped";
        std::string path;
        std::vector<std::string> shut;
        for (size_t i = 0; i < c.path.size(); ++i) {
            const std::string folder = dir + "/" + std::to_string(n) + "-" + std::to_string(i);
            ASSERT_TRUE(fsutil::makeDir(folder, 0755).has_value());
            for (const std::string& prog : {name, wrapped}) {
                const std::string entry = folder + "/" + prog;
                switch (c.path[i]) {
                    case Entry::Folder: ASSERT_TRUE(fsutil::makeDir(entry).has_value()); break;
                    case Entry::LinkToFolder: ASSERT_EQ(::symlink(dir.c_str(), entry.c_str()), 0); break;
                    case Entry::Dangling: ASSERT_EQ(::symlink((dir + "/nothing").c_str(), entry.c_str()), 0); break;
                    case Entry::NotExecutable:
                        ASSERT_TRUE(fsutil::writeFile(entry, "#!/bin/sh\necho ran\n", 0644).has_value());
                        break;
                    case Entry::Program:
                    case Entry::Shut:
                        ASSERT_TRUE(fsutil::writeFile(entry, "#!/bin/sh\necho ran\n", 0755).has_value());
                        break;
                }
            }
            if (c.path[i] == Entry::Shut) shut.push_back(folder);
            path += folder + ":";
        }
        for (const std::string& s : shut) ::chmod(s.c_str(), 0);
        path += timeoutDir;
        vytest::ScopedEnv env("PATH", path.c_str());
        EXPECT_EQ(process::onPath(name), c.outcome == Outcome::Runs);
        auto direct = process::run({name});
        auto viaWrapper = process::run({"timeout", "10", wrapped});
        testing::internal::CaptureStderr();
        process::explainMissingTool(name, direct);
        process::explainMissingTool(wrapped, viaWrapper, "timeout");
        const std::string told = testing::internal::GetCapturedStderr();
        for (const std::string& s : shut) ::chmod(s.c_str(), 0700);
        ASSERT_TRUE(viaWrapper.has_value()) << errors::name(viaWrapper.error());
        switch (c.outcome) {
            case Outcome::Missing:
                EXPECT_EQ(started(direct), "FileNotFound");
                EXPECT_EQ(told, "error: " + name + " not found on PATH: install the " + name + " package\n" +
                                    "error: " + wrapped + " not found on PATH: install the " + wrapped + " package\n");
                break;
            case Outcome::Runs:
                ASSERT_TRUE(direct.has_value()) << errors::name(direct.error());
                EXPECT_TRUE(direct->ok());
                EXPECT_EQ(direct->out, "ran\n");
                EXPECT_TRUE(viaWrapper->ok());
                EXPECT_EQ(viaWrapper->out, "ran\n");
                EXPECT_EQ(told, "");
                break;
            case Outcome::Refused:
                EXPECT_EQ(started(direct), "AccessDenied");
                EXPECT_EQ(viaWrapper->exit.status, 126);
                EXPECT_EQ(told, "");
                break;
        }
    }
}

}  // namespace
