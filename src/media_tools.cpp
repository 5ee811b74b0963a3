/*
 * Picks the path to execute for a media tool by taking the first source that fits. resolveTool
 * gathers the inputs from the process while resolveWith takes them ready-made; both pass them to
 * resolveImpl and turn a failed allocation into OutOfMemory. Candidates under the working
 * directory must also pass trustedRelative, which applies ownedAndClosed to the file and its
 * folders. No result is kept, so each call looks at the file system again.
 */
#include "media_tools.hpp"

#include <cstdlib>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace media_tools {
namespace {

// A path that cannot be examined counts as a refusal.
bool ownedAndClosed(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::string> resolveImpl(const Inputs& in, std::string_view tool) {
    if (in.env_value) {
        auto v = strutil::trim(*in.env_value);
        if (!v.empty()) {
            std::string path(v);
            // A value naming nothing that exists is passed over without an error, and the search
            // goes on below.
            if (pathExists(path)) return path;
        }
    }
    struct Candidate {
        std::string path;
        bool relative;
    };
    std::vector<Candidate> candidates;
    if (in.exe_path && !in.exe_path->empty()) {
        const std::string& exe = *in.exe_path;
        auto slash = exe.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
        // For an executable /opt/app/bin/x the second candidate is
        // /opt/app/bin/../libs/ffmpeg/bin/ plus the tool name.
        candidates.push_back({strutil::cat(dir, "/ffmpeg/", tool), false});
        candidates.push_back({strutil::cat(dir, "/../libs/ffmpeg/bin/", tool), false});
        candidates.push_back({strutil::cat(dir, "/../lib/ffmpeg/", tool), false});
    }
    candidates.push_back({strutil::cat("libs/ffmpeg/bin/", tool), true});
    candidates.push_back({strutil::cat("murrelantkit/libs/ffmpeg/bin/", tool), true});
    for (const auto& c : candidates) {
        if (c.path.empty() || !pathExists(c.path)) continue;
        // A refused candidate does not end the search; the next one is still tried.
        if (c.relative && !trustedRelative(c.path)) continue;
        return c.path;
    }
    return std::string(tool);
}

}  // namespace

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool trustedRelative(const std::string& relative_path) {
    if (!ownedAndClosed(relative_path)) return false;
    // Each folder between the working directory and the file: whoever can write to one of them
    // can swap the file.
    for (size_t i = 0; i < relative_path.size(); ++i) {
        // "libs/ffmpeg/bin/ffmpeg" has libs, libs/ffmpeg and libs/ffmpeg/bin tested in turn. A
        // slash at index 0 would give an empty prefix.
        if (relative_path[i] != '/' || i == 0) continue;
        if (!ownedAndClosed(relative_path.substr(0, i))) return false;
    }
    return true;
}

Result<std::string> resolveWith(const Inputs& in, std::string_view tool) {
    try {
        return resolveImpl(in, tool);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> resolveTool(const char* env_var, std::string_view tool) {
    try {
        Inputs in;
        if (const char* v = std::getenv(env_var)) in.env_value = std::string(v);
        if (auto exe = fsutil::selfExe()) in.exe_path = std::move(*exe);
        return resolveImpl(in, tool);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> resolveFfmpeg() { return resolveTool("VELMORANYORN_FFMPEG_BIN", "ffmpeg"); }
Result<std::string> resolveFfplay() { return resolveTool("VELMORANYORN_FFPLAY_BIN", "ffplay"); }
Result<std::string> resolveFfprobe() { return resolveTool("VELMORANYORN_FFPROBE_BIN", "ffprobe"); }

// Sets only these three fields and leaves the caller's other options as they are.
void configureDetached(process::Options& opts) {
    opts.feed_stdin = false;
    opts.stdin_data = {};
    opts.capture = false;
}

}  // namespace media_tools
