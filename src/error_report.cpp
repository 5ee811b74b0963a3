/*
 * Builds and launches at most one error report per distinct message in the life of the process.
 * The address, the messages already reported and the start function sit in one shared state, so
 * init has to store an address before report does anything. From there a report finds the secret,
 * builds the arguments and a separate config text, and hands both to the starter without using its
 * result.
 */
#include "error_report.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "http_util.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"

namespace error_report {
namespace {

struct State {
    std::string api_url;
    std::unordered_set<std::string> reported;
    Starter starter = &process::startDetached;
};

State& state() {
    static State s;
    return s;
}

std::optional<std::string> readSecretFile(const std::string& path) {
    auto text = fsutil::readFile(path, 4096);
    if (!text) return std::nullopt;
    std::string secret(strutil::trim(*text));
    if (secret.empty()) return std::nullopt;
    // Unsigned matters here: in a signed char, a UTF-8 byte such as 0xC3 would be -61, below 0x20,
    // and the secret would be refused.
    for (unsigned char c : secret) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return secret;
}

// "/opt/app/bin/tool" gives "/opt/app/bin"; an unknown path or an executable directly under "/"
// gives "", which loadSecret takes as no installation folder.
std::string exeDir() {
    auto exe = fsutil::selfExe();
    if (!exe) return {};
    auto slash = exe->rfind('/');
    return slash == std::string::npos ? std::string{} : exe->substr(0, slash);
}

}  // namespace

void init(std::string_view api_url) {
    try {
        state().api_url.assign(api_url);
    } catch (const std::bad_alloc&) {
        // Out of memory leaves reports switched off, since report returns on an empty address.
        state().api_url.clear();
    }
}

std::optional<std::string> loadSecret(const std::string& exe_dir) {
    // A variable set to "" counts as unset, but a named file that yields no secret ends the search
    // without trying the installed one.
    if (const char* named = std::getenv(kSecretFileEnv); named && *named) return readSecretFile(named);
    if (exe_dir.empty()) return std::nullopt;
    return readSecretFile(exe_dir + "/" + std::string(kInstalledSecret));
}

std::string body(std::string_view message) {
    std::string out = "{\"error\":";
    json::appendString(out, message);
    out.append(",\"context\":");
    json::appendString(out, kContext);
    out.append(",\"version\":\"dev\",\"os\":\"linux\"}");
    return out;
}

std::vector<std::string> curlArgs(std::string_view message) {
    // The secret header and the address (which may carry a user and password) are read by curl
    // as its config from descriptor 3 (a pipe only this user's processes can open), so they
    // never appear in the argument vector or the environment.
    return {"curl", "-s", "-S", "--max-time", "5", "-X", "POST",
            "-H", "Content-Type: application/json",
            "-K", strutil::cat("/dev/fd/", process::kExtraFd),
            "-d", body(message)};
}

std::string curlConfig(std::string_view api_url, std::string_view secret) {
    std::string config;
    config.reserve(64 + 2 * (api_url.size() + kEndpoint.size() + secret.size()));
    http_util::appendCurlConfigLine(config, "header", {"X-Report-Secret: ", secret});
    http_util::appendCurlConfigLine(config, "url", {api_url, kEndpoint});
    return config;
}

void report(std::string_view message) {
    try {
        State& s = state();
        if (s.api_url.empty()) return;
        if (s.reported.contains(std::string(message))) return;
        auto secret = loadSecret(exeDir());
        if (!secret) return;
        // Marked only once a secret was found, so a message stopped by a missing secret can be
        // tried again, while one whose start fails is not.
        s.reported.emplace(message);
        auto argv = curlArgs(message);
        std::string config = curlConfig(s.api_url, *secret);
        (void)s.starter(argv, config);
        ::explicit_bzero(config.data(), config.size());
    } catch (const std::bad_alloc&) {
        // Reports are best effort.
    }
}

// Null restores the default starter, so report never calls a null pointer.
void setStarter(Starter starter) { state().starter = starter ? starter : &process::startDetached; }

}  // namespace error_report
