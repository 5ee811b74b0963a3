// A 1 MB POST to the loopback stand-in of the cloud service: httpPostOnce against a bare curl
// run of the same request (body from a file, header in argv, output to /dev/null), so that the
// difference is our own overhead (pipes, capture, private header channel, logging).
#include <benchmark/benchmark.h>

#include <csignal>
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

static void BM_HttpPostOnce1MB(benchmark::State& state) {
    auto& svc = standIn();
    std::string body(kBodySize, 'a');
    // Our log lines would flood the benchmark's terminal.
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    for (auto _ : state) {
        auto r = http_util::httpPostOnce(svc.url, "sk-bench", "application/json", body);
        if (!r) state.SkipWithError("request failed");
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
}
BENCHMARK(BM_HttpPostOnce1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

static void BM_BareCurl1MB(benchmark::State& state) {
    auto& svc = standIn();
    std::string data = "@" + svc.bodyFile;
    const char* argv[] = {"curl", "-s", "-S", "-o", "/dev/null", "--max-time", "30", "-X", "POST", "-H",
                          "Authorization: Bearer sk-bench", "-H", "Content-Type: application/json",
                          "--data-binary", data.c_str(), svc.url.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_BareCurl1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
