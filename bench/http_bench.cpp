// A 1 MB POST to the loopback stand-in of the cloud service: httpPostOnce against a bare curl
// run of the same request (body from a file, header in argv, output to /dev/null), so that the
// difference is our own overhead (pipes, capture, private header channel, logging).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_util.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace {

constexpr size_t kBodySize = 1000000;  // below curl's 1 MiB "Expect: 100-continue" threshold

struct StandIn {
    pid_t pid = -1;
    std::string dir, url, bodyFile;
    StandIn() {
        dir = fsutil::makeTempDir("vy-httpbench-").value();
        std::string portFile = dir + "/port";
        pid = process::spawn({"/usr/bin/python3", std::string(VY_SOURCE_DIR) + "/tests/cloud_service.py",
                              "--port-file", portFile})
                  .value();
        int64_t deadline = fsutil::monoMs() + 20000;
        while (!fsutil::exists(portFile) && fsutil::monoMs() < deadline) fsutil::sleepMs(10);
        url = "http://127.0.0.1:" + fsutil::readFile(portFile).value_or("1") + "/command";
        bodyFile = dir + "/body";
        (void)fsutil::writeFile(bodyFile, std::string(kBodySize, 'a'));
    }
    ~StandIn() {
        ::kill(pid, SIGTERM);
        process::wait(pid);
        fsutil::removeTree(dir);
    }
};

StandIn& standIn() {
    static StandIn s;
    return s;
}

}  // namespace

namespace {

// Mutes our log lines for the scope (they would flood the benchmark's terminal).
struct MuteStderr {
    int saved = ::dup(2);
    MuteStderr() {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~MuteStderr() {
        ::dup2(saved, 2);
        ::close(saved);
    }
};

bool bareCurl(const StandIn& svc) {
    std::string data = "@" + svc.bodyFile;
    const char* argv[] = {"curl", "-s", "-S", "-o", "/dev/null", "--max-time", "30", "-X", "POST", "-H",
                          "Authorization: Bearer sk-bench", "-H", "Content-Type: application/json",
                          "--data-binary", data.c_str(), svc.url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Bare curl and httpPostOnce alternate, so that both see the same server and machine load; the
// counters give the medians and the median of the pairwise differences (our overhead).
static void BM_HttpPostOverhead1MB(benchmark::State& state) {
    auto& svc = standIn();
    std::string body(kBodySize, 'a');
    std::vector<double> bare, ours, diff;
    MuteStderr mute;
    for (auto _ : state) {
        int64_t t0 = fsutil::monoNs();
        if (!bareCurl(svc)) state.SkipWithError("bare curl failed");
        int64_t t1 = fsutil::monoNs();
        if (!http_util::httpPostOnce(svc.url, "sk-bench", "application/json", body))
            state.SkipWithError("request failed");
        int64_t t2 = fsutil::monoNs();
        bare.push_back((t1 - t0) / 1e6);
        ours.push_back((t2 - t1) / 1e6);
        diff.push_back((t2 - t1 - (t1 - t0)) / 1e6);
    }
    state.counters["bare_ms"] = median(bare);
    state.counters["ours_ms"] = median(ours);
    state.counters["overhead_ms"] = median(diff);
}
BENCHMARK(BM_HttpPostOverhead1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
