// Test support for the HTTP client: runs tests/cloud_service.py (the loopback stand-in of the
// cloud service) as a child process with a script, and reads back the requests it recorded.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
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
    ~StandIn() {
        ::kill(pid_, SIGTERM);
        process::wait(pid_);
        fsutil::removeTree(dir_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const std::string& url() const { return url_; }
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

}  // namespace vytest
