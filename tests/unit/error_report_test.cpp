// Error reports: request pieces, once-per-message, switched off without address or secret, and
// the real thing: curl against a loopback server, with the secret kept out of argv and environ.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "error_report.hpp"
#include "http_util.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace {

constexpr const char* kSecret = "s3cr3t-R3p0rt-x";  // 15 characters, as installed

struct Call {
    std::vector<std::string> argv;
    std::string fd3;
};
std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}
Result<void> record(const std::vector<std::string>& argv, std::string_view fd3) {
    calls().push_back({argv, std::string(fd3)});
    return {};
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ErrorReport : public ::testing::Test {
protected:
    std::string dir, secretFile;
    void SetUp() override {
        auto d = fsutil::makeTempDir("vy-report-test-");
        ASSERT_TRUE(d.has_value());
        dir = *d;
        secretFile = dir + "/secret";
        ASSERT_TRUE(fsutil::writeFile(secretFile, std::string(kSecret) + "\n").has_value());
        ::setenv(error_report::kSecretFileEnv, secretFile.c_str(), 1);
        calls().clear();
        error_report::setStarter(&record);
    }
    void TearDown() override {
        error_report::setStarter(nullptr);
        error_report::init("");
        ::unsetenv(error_report::kSecretFileEnv);
        fsutil::removeTree(dir);
    }
    // The set of reported messages lives as long as the process: every test uses its own texts.
    static std::string msg(const char* text) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ": " + text;
    }
};

TEST_F(ErrorReport, RequestPieces) {
    EXPECT_EQ(error_report::body("ffplay spawn failed"),
              R"({"error":"ffplay spawn failed","context":"player_tab.launchCurrent","version":"dev","os":"linux"})");
    // A message with a quote, a backslash and a line feed still gives one valid JSON object.
    const std::string hostile = "bad \"path\" C:\\x\nnext\x01";
    auto parsed = json::parse(error_report::body(hostile));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["error"], hostile);
    EXPECT_EQ((*parsed)["context"], "player_tab.launchCurrent");

    // The address, which may carry a password, goes with the secret into curl's private config.
    const std::vector<std::string> want = {
        "curl", "-s", "-S", "--max-time", "5", "-X", "POST", "-H", "Content-Type: application/json",
        "-K", "/dev/fd/3", "-d", error_report::body("m")};
    EXPECT_EQ(error_report::curlArgs("m"), want);
    EXPECT_EQ(error_report::curlConfig("https://u:pw@svc.example", kSecret),
              std::string("header = \"X-Report-Secret: ") + kSecret +
                  "\"\nurl = \"https://u:pw@svc.example/internal/qev-errors\"\n");
    // Plain concatenation: a trailing slash gives two.
    EXPECT_EQ(error_report::curlConfig("http://h/", "s"),
              "header = \"X-Report-Secret: s\"\nurl = \"http://h//internal/qev-errors\"\n");
}

TEST_F(ErrorReport, OncePerDistinctMessage) {
    {
        std::string url = "http://127.0.0.1:9";
        error_report::init(url);
        url.assign("http://changed");  // the reporter keeps its own copy
    }
    const std::string a = msg("ffplay resolve failed"), b = msg("ffplay spawn failed");
    error_report::report(a);
    error_report::report(a);
    error_report::report(b);
    error_report::report(b);
    error_report::report(a);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].argv, error_report::curlArgs(a));
    EXPECT_EQ(calls()[1].argv, error_report::curlArgs(b));
    for (const auto& c : calls()) {
        EXPECT_EQ(c.fd3, error_report::curlConfig("http://127.0.0.1:9", kSecret));
        for (const auto& arg : c.argv) {
            EXPECT_EQ(arg.find(kSecret), std::string::npos) << arg;
            EXPECT_EQ(arg.find("127.0.0.1"), std::string::npos) << arg;
        }
    }
    // Messages differ byte for byte only.
    error_report::report(a + " ");
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(ErrorReport, NothingWithoutAddressOrSecret) {
    error_report::init("");
    error_report::report(msg("no address"));
    EXPECT_TRUE(calls().empty());

    error_report::init("http://127.0.0.1:9");
    struct Row {
        const char* content;  // nullptr: the named file does not exist
    };
    const Row rows[] = {{nullptr}, {""}, {" \n"}, {"abc\ndef"}, {"abc\rdef"}, {"abc\x01"}};
    int i = 0;
    for (const auto& r : rows) {
        ::unlink(secretFile.c_str());
        if (r.content) {
            ASSERT_TRUE(fsutil::writeFile(secretFile, r.content).has_value());
        }
        std::string m = msg("no secret ") + std::to_string(i++);
        error_report::report(m);
        EXPECT_TRUE(calls().empty()) << (r.content ? r.content : "(missing)");
        // Without a secret nothing changes: once it is there, the same message still goes out.
        ASSERT_TRUE(fsutil::writeFile(secretFile, kSecret).has_value());
        error_report::report(m);
        EXPECT_EQ(calls().size(), 1u);
        calls().clear();
    }
}

TEST_F(ErrorReport, SecretSources) {
    // The installation file beside the executable's folder.
    const std::string bin = dir + "/prefix/bin";
    ASSERT_TRUE(fsutil::makeDirs(dir + "/prefix/share/velmoranyorn").has_value());
    ASSERT_TRUE(fsutil::makeDirs(bin).has_value());
    ASSERT_TRUE(fsutil::writeFile(dir + "/prefix/share/velmoranyorn/report-secret", "  installed-secret\r\n").has_value());
    ::unsetenv(error_report::kSecretFileEnv);
    EXPECT_EQ(error_report::loadSecret(bin), "installed-secret");
    EXPECT_EQ(error_report::loadSecret(dir), std::nullopt);
    // The variable takes precedence, also when its file is missing.
    ::setenv(error_report::kSecretFileEnv, secretFile.c_str(), 1);
    EXPECT_EQ(error_report::loadSecret(bin), kSecret);
    ::setenv(error_report::kSecretFileEnv, (dir + "/missing").c_str(), 1);
    EXPECT_EQ(error_report::loadSecret(bin), std::nullopt);
    // An empty variable counts as unset.
    ::setenv(error_report::kSecretFileEnv, "", 1);
    EXPECT_EQ(error_report::loadSecret(bin), "installed-secret");
}

// A loopback stand-in for the service, run by /usr/bin/python3.
struct Server {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
    explicit Server(std::string d) : dir(std::move(d)) {
        std::string script = std::string(VY_SOURCE_DIR) + "/tests/fixtures/error_report_server.py";
        auto p = process::spawn({"/usr/bin/python3", script, dir}, process::Stdio::Null,
                                process::Stdio::Null, process::Stdio::Inherit);
        if (!p) return;
        pid = *p;
        for (int i = 0; i < 1000 && !port; ++i) {
            std::string text = slurp(dir + "/port");
            if (!text.empty()) port = std::stoi(text);
            else fsutil::sleepMs(10);
        }
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            process::wait(pid);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<json::Value> requests(size_t atLeast) const {
        std::vector<json::Value> out;
        for (int i = 0; i < 1000; ++i) {
            out.clear();
            std::istringstream lines(slurp(dir + "/requests.jsonl"));
            std::string line;
            while (std::getline(lines, line))
                if (auto v = json::parse(line)) out.push_back(*v);
            if (out.size() >= atLeast) break;
            fsutil::sleepMs(10);
        }
        return out;
    }
};

std::string header(const json::Value& req, const std::string& name) {
    for (const auto& kv : req["headers"])
        if (kv[0].get<std::string>() == name) return kv[1].get<std::string>();
    return "(absent)";
}

// Processes whose command line mentions `needle` (NUL-separated arguments joined by spaces).
std::vector<pid_t> processesMentioning(const std::string& needle) {
    std::vector<pid_t> found;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(needle) != std::string::npos)
                found.push_back(pid);
        }
        ::closedir(d);
    }
    return found;
}

// The secret and the service's address with its user and password are in neither the waiting
// curl's argv nor its environment; curl still sends the password (as Basic credentials of the
// address) and the secret.
TEST_F(ErrorReport, RealCurlAgainstLoopbackServer) {
    error_report::setStarter(nullptr);
    Server srv(dir);
    ASSERT_GT(srv.port, 0);
    const std::string credentials = "reporter:Sunshine-Kitchen2024";
    error_report::init("http://" + credentials + "@127.0.0.1:" + std::to_string(srv.port));

    // Hold the answer back so the waiting curl can be inspected.
    ASSERT_TRUE(fsutil::writeFile(dir + "/stall", "").has_value());
    const std::string first = msg("ffplay spawn failed: \"x\"\n");
    error_report::report(first);
    auto reqs = srv.requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    auto curls = processesMentioning("RealCurlAgainstLoopbackServer: ffplay spawn failed");
    ASSERT_EQ(curls.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(curls[0]);
    const std::string cmdline = slurp(proc + "/cmdline");
    const std::string environ = slurp(proc + "/environ");
    EXPECT_EQ(cmdline.rfind(std::string("curl\0", 5), 0), 0u);
    EXPECT_NE(environ.size(), 0u);  // readable: the checks below mean something
    for (const std::string& secret : {std::string(kSecret), std::string("Sunshine-Kitchen2024"),
                                      std::string("reporter"), std::string("127.0.0.1")}) {
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
        EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
    }
    // Started detached: not our child.
    std::string stat = slurp(proc + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    EXPECT_NE(ppid, ::getpid());
    ::unlink((dir + "/stall").c_str());

    const json::Value& r = reqs[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/internal/qev-errors");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "X-Report-Secret"), kSecret);
    EXPECT_EQ(header(r, "Authorization"), "Basic " + http_util::base64Encode(credentials));
    EXPECT_EQ(r["body"], error_report::body(first));
    auto body = json::parse(r["body"].get<std::string>());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["error"], first);

    // Once per message; a second message goes out; an address with a trailing slash is used as is.
    error_report::report(first);
    error_report::init(srv.url() + "/");
    const std::string second = msg("ffplay resolve failed");
    error_report::report(second);
    reqs = srv.requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["path"], "//internal/qev-errors");
    EXPECT_EQ(header(reqs[1], "X-Report-Secret"), kSecret);
    EXPECT_EQ(header(reqs[1], "Authorization"), "(absent)");
    EXPECT_EQ(reqs[1]["body"], error_report::body(second));
    // Give a wrongly repeated report time to arrive before concluding there is none.
    fsutil::sleepMs(300);
    EXPECT_EQ(srv.requests(2).size(), 2u);
}

}  // namespace
