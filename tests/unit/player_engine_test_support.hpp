// Test support for the playback engine: a stand-in player program that records each launch's
// arguments as one line and then either sleeps (a track that plays) or exits at once (a track
// that ends), so that real child processes are signalled and reaped and nothing plays sound.
#pragma once
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "player_test_support.hpp"

namespace vytest {

class PlayerEngine : public PlayerTree {
protected:
    std::string log, exit_marker;

    void SetUp() override {
        PlayerTree::SetUp();
        log = root + "/ffplay.log";
        exit_marker = root + "/exit-now";
        std::string script = touch("bin/ffplay", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + log +
                                                      "'; done\necho >> '" + log + "'\n[ -e '" + exit_marker +
                                                      "' ] && exit 0\nexec sleep 30\n");
        ::chmod(script.c_str(), 0755);
        setenv("VELMORANYORN_FFPLAY_BIN", script.c_str(), 1);
        // The probe must not run the real ffprobe on these placeholder files.
        std::string probe = touch("bin/ffprobe", "#!/bin/sh\nexit 0\n");
        ::chmod(probe.c_str(), 0755);
        setenv("VELMORANYORN_FFPROBE_BIN", probe.c_str(), 1);
        ASSERT_TRUE(player_tab::init(state));
    }
    void TearDown() override {
        PlayerTree::TearDown();
        unsetenv("VELMORANYORN_FFPLAY_BIN");
        unsetenv("VELMORANYORN_FFPROBE_BIN");
    }

    // Later launches of the stand-in exit as soon as they have recorded their arguments.
    void tracksEndAtOnce() { touch("exit-now"); }

    // Library of n placeholder audio files with a long known duration (no probe, and the clock
    // is not limited by it), all listed as search results in order.
    std::vector<std::string> makeLibrary(size_t n, std::string_view ext = ".mp3") {
        std::vector<std::string> t;
        for (size_t i = 0; i < n; ++i) t.push_back(touch("m/t" + std::to_string(i) + std::string(ext)));
        state.library = t;
        state.durations.assign(t.size(), 600.0);
        player_tab::invalidateLibraryLookup(state);
        state.search_results.clear();
        for (size_t i = 0; i < n; ++i) state.search_results.push_back({i, 0});
        return t;
    }

    // The argument lines recorded so far (each line's arguments, program first).
    std::vector<std::vector<std::string>> launches() {
        std::vector<std::vector<std::string>> out;
        auto text = fsutil::readFile(log).value_or("");
        size_t start = 0;
        while (true) {
            auto nl = text.find('\n', start);
            if (nl == std::string::npos) break;
            std::vector<std::string> args;
            std::string_view line(text.data() + start, nl - start);
            while (!line.empty()) {
                auto bar = line.find('|');
                args.emplace_back(line.substr(0, bar));
                line.remove_prefix(bar == std::string_view::npos ? line.size() : bar + 1);
            }
            out.push_back(std::move(args));
            start = nl + 1;
        }
        return out;
    }
    // Waits (generously) until launch number n (from 1) has been recorded and returns it.
    std::vector<std::string> launch(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            auto all = launches();
            if (all.size() >= n) return all[n - 1];
            fsutil::sleepMs(10);
        }
        ADD_FAILURE() << "launch " << n << " was not recorded";
        return {};
    }
    // Waits (generously) until some recorded launch plays `path`.
    bool waitForLaunchOf(std::string_view path) {
        for (int i = 0; i < 2000; ++i) {
            for (const auto& a : launches())
                if (!a.empty() && a.back() == path) return true;
            fsutil::sleepMs(10);
        }
        return false;
    }
    // The value following `flag` in a launch's arguments, or "<none>".
    static std::string argAfter(const std::vector<std::string>& args, std::string_view flag) {
        auto it = std::find(args.begin(), args.end(), flag);
        return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
    }
    static bool hasArg(const std::vector<std::string>& args, std::string_view a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    }

    // The one-letter scheduler state of a process ('T' stopped, 'Z' ended and not reaped), or 0
    // when it no longer exists.
    static char procState(pid_t pid) {
        auto text = fsutil::readFile("/proc/" + std::to_string(pid) + "/status");
        if (!text) return 0;
        auto at = text->find("State:");
        if (at == std::string::npos) return 0;
        at = text->find_first_not_of(" \t", at + 6);
        return at == std::string::npos ? 0 : (*text)[at];
    }
    static bool waitForState(pid_t pid, char want) {
        for (int i = 0; i < 2000; ++i) {
            if (procState(pid) == want) return true;
            fsutil::sleepMs(10);
        }
        return false;
    }
    // True once the pid no longer names a child of ours (reaped).
    static bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    // Moves the clock's start back, as if the current child had played that long in wall time.
    void pretendPlayedFor(double seconds) {
        state.playback_start_ns -= static_cast<int64_t>(seconds * 1e9);
    }
    // Polls from the first frame the exit is looked for.
    void pollAfterStartupFrames() {
        state.frame = player_tab::kReapFromFrame;
        player_tab::pollPlayback(state);
    }
};

}  // namespace vytest
