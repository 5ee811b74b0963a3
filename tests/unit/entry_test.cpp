// Mode choice from the first argument, the usage text, and the start-code helpers (stack limit,
// SIGPIPE handler), the latter in forked children so the test binary's own state is untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"

namespace {

using app::Mode;

TEST(ModeChoice, EveryArgumentOfTheTable) {
    struct Row {
        const char* arg;
        Mode mode;
    };
    const Row rows[] = {
        {"--gui", Mode::gui},
        {"-g", Mode::gui},
        {"--transcribe", Mode::transcribe},
        {"-t", Mode::transcribe},
        {"--cloud", Mode::cloud},
        {"-c", Mode::cloud},
        {"--command", Mode::command},
        {"-j", Mode::command},
        {"--conversation", Mode::conversation},
        {"-C", Mode::conversation},
        {"--research", Mode::research},
        {"-r", Mode::research},
        {"--history", Mode::history},
        {"--listen", Mode::listen},
        {"-l", Mode::listen},
        {"--player", Mode::player},
        {"-m", Mode::player},
        {"--player-reindex", Mode::player_reindex},
        {"--test", Mode::test_file},
        {"-T", Mode::test_file},
        {"--test-local", Mode::test_local_file},
        {"--retranscribe-history", Mode::retranscribe_history},
        {"--selftest", Mode::selftest},
        {"-S", Mode::selftest},
        {"--help", Mode::help},
        {"-h", Mode::help},
        {"--snippets", Mode::snippets},
        {"--version", Mode::version},
        {"-v", Mode::version},
        {"--say", Mode::say},
        {"--tts-wav", Mode::tts_wav},
        {"--conversation-e2e", Mode::conversation_e2e},
    };
    for (const auto& r : rows) EXPECT_EQ(app::modeFromArg(r.arg), r.mode) << r.arg;
    // Every mode is reachable from some argument (gui also from none).
    for (int m = 0; m <= static_cast<int>(Mode::conversation_e2e); ++m) {
        bool found = false;
        for (const auto& r : rows) found = found || static_cast<int>(r.mode) == m;
        EXPECT_TRUE(found) << "mode " << m;
    }
}

TEST(ModeChoice, AnythingElseOpensTheSettingsWindow) {
    const char* wrong[] = {"",       "--GUI",     "-G",        "-H",     "--Help",  "--transcribe=1",
                           "-t ",    " -t",       "--test-",   "--tts",  "-",       "--",
                           "notes.txt", "--conversation-e2", "-tv", "--listen\n", "--player-reindex2"};
    for (const char* w : wrong) EXPECT_EQ(app::modeFromArg(w), Mode::gui) << "[" << w << "]";
}

TEST(ModeChoice, OnlyTheFirstArgumentCounts) {
    struct Row {
        std::vector<const char*> argv;
        Mode mode;
    };
    const Row rows[] = {
        {{"velmoranyorn"}, Mode::gui},
        {{"velmoranyorn", "-C"}, Mode::conversation},
        {{"velmoranyorn", "-c", "--help"}, Mode::cloud},
        {{"velmoranyorn", "file.raw", "-v"}, Mode::gui},
        {{"velmoranyorn", "", "--listen"}, Mode::gui},
        {{"velmoranyorn", "-T", "in.raw"}, Mode::test_file},
    };
    for (const auto& r : rows) {
        std::vector<char*> argv;
        for (const char* a : r.argv) argv.push_back(const_cast<char*>(a));
        app::setArgs(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(app::parseArgs(), r.mode) << (r.argv.size() > 1 ? r.argv[1] : "(none)");
        EXPECT_EQ(app::args().size(), r.argv.size());
    }
}

TEST(Usage, TwentyFourLinesOf1281Bytes) {
    std::string_view u = app::usageText();
    EXPECT_EQ(u.size(), 1281u);
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 24);
    EXPECT_TRUE(u.starts_with("velmoranyorn - speech to text\n\n  --gui, -g "));
    EXPECT_TRUE(u.ends_with("controlled by voice_activation_enabled + wake_words\n"));
    // Options that work but stay out of the usage text.
    for (const char* hidden : {"--player ", " -m ", "--say", "--tts-wav", "--version", " -v "})
        EXPECT_EQ(u.find(hidden), std::string_view::npos) << hidden;
}

// Runs fn in a forked child; its return value becomes the exit status.
template <typename Fn>
int inChild(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(StartCode, StackLimitRaisedTo16MiBOrTheHardLimit) {
    constexpr rlim_t MiB = 1024 * 1024;
    struct Row {
        rlim_t soft, hard;  // set before the raise (hard limits can only go down)
        rlim_t expect;
    };
    const Row rows[] = {
        {8 * MiB, RLIM_INFINITY, 16 * MiB},
        {8 * MiB, 64 * MiB, 16 * MiB},
        {1 * MiB, 4 * MiB, 4 * MiB},  // hard limit below 16 MiB: up to the hard limit
        {4 * MiB, 4 * MiB, 4 * MiB},
        {32 * MiB, RLIM_INFINITY, 32 * MiB},  // never lowered
        {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
        {16 * MiB, 16 * MiB, 16 * MiB},
    };
    for (const auto& r : rows) {
        int rc = inChild([&] {
            rlimit rl{r.soft, r.hard};
            if (setrlimit(RLIMIT_STACK, &rl) != 0) return 2;
            app::raiseStackLimit();
            rlimit now;
            getrlimit(RLIMIT_STACK, &now);
            return now.rlim_cur == r.expect && now.rlim_max == r.hard ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "soft " << r.soft << " hard " << r.hard;
    }
}

TEST(StartCode, SigpipeIsCaughtAndChildrenGetTheDefault) {
    int rc = inChild([] {
        ::signal(SIGPIPE, SIG_DFL);
        app::installSigpipeHandler();
        struct sigaction sa {};
        sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) return 3;
        // No restart, no one-shot reset (glibc's own SA_RESTORER may show up here).
        if (sa.sa_flags & (SA_RESTART | SA_RESETHAND | SA_SIGINFO | SA_NODEFER | SA_ONSTACK)) return 4;
        int p[2];
        if (::pipe(p) != 0) return 5;
        ::close(p[0]);
        // Would end the process with SIGPIPE without the handler.
        ssize_t n = ::write(p[1], "x", 1);
        if (n != -1 || errno != EPIPE) return 6;
        // A signal blocked here must not stay blocked in a child either.
        sigset_t usr;
        sigemptyset(&usr);
        sigaddset(&usr, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr, nullptr);
        auto r = process::run({"grep", "-E", "^Sig(Blk|Ign|Cgt)", "/proc/self/status"});
        if (!r || !r->ok()) return 7;
        // SIGPIPE is signal 13: bit 12 of the masks. Default disposition: neither ignored nor
        // caught; nothing blocked.
        auto mask = [&](const char* name) {
            auto at = r->out.find(name);
            if (at == std::string::npos) return ~0ull;
            return std::stoull(r->out.substr(at + std::strlen(name)), nullptr, 16);
        };
        if (mask("SigIgn:") & (1ull << (SIGPIPE - 1))) return 8;
        if (mask("SigCgt:") & (1ull << (SIGPIPE - 1))) return 9;
        if (mask("SigBlk:") != 0) return 10;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
