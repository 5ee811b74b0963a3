// Test support for the HTTP client: runs tests/cloud_service.py (the loopback stand-in of the
// cloud service) as a child process with a script, and reads back the requests it recorded; puts
// a recording stand-in for curl on PATH.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"

namespace vytest {

class StandIn {
public:
    explicit StandIn(std::string_view script = "{}") {
        dir_ = fsutil::makeTempDir("vy-standin-").value();
        scriptPath_ = dir_ + "/script.json";
        logPath_ = dir_ + "/requests.jsonl";
        std::string portFile = dir_ + "/port";
        setScript(script);
        auto pid = process::spawn({"/usr/bin/python3", std::string(VY_SOURCE_DIR) + "/tests/cloud_service.py",
                                   "--port-file", portFile, "--script", scriptPath_, "--log", logPath_},
                                  process::Stdio::Null, process::Stdio::Null, process::Stdio::Inherit);
        pid_ = pid.value();
        int64_t deadline = fsutil::monoMs() + 20000;
        while (!fsutil::exists(portFile) && fsutil::monoMs() < deadline) fsutil::sleepMs(10);
        auto port = fsutil::readFile(portFile);
        if (!port) ADD_FAILURE() << "stand-in did not start";
        url_ = "http://127.0.0.1:" + (port ? *port : std::string("1"));
    }
    // A stand-in that does not end on SIGTERM is killed and fails the test, named, instead of
    // holding the test (and the whole run) for ever; its folder, with its log, is then kept.
    ~StandIn() {
        ::kill(pid_, SIGTERM);
        const int64_t deadline = fsutil::monoMs() + stopLimitMs_;
        bool ended = process::tryWait(pid_);
        while (!ended && fsutil::monoMs() < deadline) {
            fsutil::sleepMs(10);
            ended = process::tryWait(pid_);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            process::wait(pid_);
            ADD_FAILURE() << "the stand-in cloud service (pid " << pid_ << ", " << url_ << ", folder " << dir_
                          << ") did not end within " << stopLimitMs_ << " ms of SIGTERM; killed";
            return;
        }
        fsutil::removeTree(dir_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const std::string& url() const { return url_; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return dir_; }
    // How long the destructor waits for the stand-in to end after SIGTERM.
    void setStopLimitMs(int64_t ms) { stopLimitMs_ = ms; }
    // Replaces the script (the stand-in re-reads it on the next request).
    void setScript(std::string_view script) {
        // A new file renamed into place: a new inode, which the stand-in notices.
        std::string tmp = scriptPath_ + ".new";
        ASSERT_TRUE(fsutil::writeFile(tmp, script));
        ASSERT_EQ(::rename(tmp.c_str(), scriptPath_.c_str()), 0);
    }
    std::vector<json::Value> requests() const {
        std::vector<json::Value> out;
        auto text = fsutil::readFile(logPath_);
        if (!text) return out;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            if (!line.empty()) {
                auto v = json::parse(line);
                if (v) out.push_back(std::move(*v));
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int64_t stopLimitMs_ = 10000;
    std::string dir_, scriptPath_, logPath_, url_;
};

// Standard Base64 decoding, for reading recorded bodies.
inline std::string unbase64(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The lines of a captured standard error.
inline std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// A stand-in for curl, first on PATH while it lives, that records the arguments of each run and
// then runs the real curl with them.
class RecordingCurl {
public:
    RecordingCurl() {
        std::string real;
        if (const char* path = std::getenv("PATH")) {
            std::string_view rest = path;
            while (real.empty() && !rest.empty()) {
                auto colon = rest.find(':');
                std::string candidate = std::string(rest.substr(0, colon)) + "/curl";
                if (::access(candidate.c_str(), X_OK) == 0) real = candidate;
                rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
            }
        }
        if (real.empty()) ADD_FAILURE() << "no curl on PATH";
        dir_ = fsutil::makeTempDir("vy-recording-curl-").value();
        std::string script = strutil::cat("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp ", dir_,
                                          "/runs/run.XXXXXX)\"\nexec ", real, " \"$@\"\n");
        EXPECT_TRUE(fsutil::makeDirs(dir_ + "/bin").has_value());
        EXPECT_TRUE(fsutil::makeDirs(dir_ + "/runs").has_value());
        EXPECT_TRUE(fsutil::writeFile(dir_ + "/bin/curl", script, 0755).has_value());
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
    }
    ~RecordingCurl() {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fsutil::removeTree(dir_);
    }
    RecordingCurl(const RecordingCurl&) = delete;
    RecordingCurl& operator=(const RecordingCurl&) = delete;

    // The arguments (after the program name) of each run since the last call, which are then
    // forgotten. The runs of one call come in no particular order.
    std::vector<std::vector<std::string>> takeRuns() {
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> names;
        if (DIR* d = ::opendir((dir_ + "/runs").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            ::closedir(d);
        }
        for (const std::string& name : names) {
            std::string file = dir_ + "/runs/" + name;
            auto text = fsutil::readFile(file);
            ::unlink(file.c_str());
            if (!text) continue;
            std::vector<std::string> args;
            std::string_view rest = *text;
            for (auto nul = rest.find('\0'); nul != std::string_view::npos; nul = rest.find('\0')) {
                args.emplace_back(rest.substr(0, nul));
                rest.remove_prefix(nul + 1);
            }
            runs.push_back(std::move(args));
        }
        return runs;
    }

private:
    std::string dir_, oldPath_;
};

// A stand-in for curl, first on PATH while it lives, that runs the given shell commands instead
// (a curl that overruns its time limit, hangs, or fails in a chosen way).
class ScriptedCurl {
public:
    explicit ScriptedCurl(std::string_view commands) {
        dir_ = fsutil::makeTempDir("vy-scripted-curl-").value();
        EXPECT_TRUE(fsutil::writeFile(dir_ + "/curl", strutil::cat("#!/bin/sh\n", commands), 0755).has_value());
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    ~ScriptedCurl() {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fsutil::removeTree(dir_);
    }
    ScriptedCurl(const ScriptedCurl&) = delete;
    ScriptedCurl& operator=(const ScriptedCurl&) = delete;

private:
    std::string dir_, oldPath_;
};

}  // namespace vytest
