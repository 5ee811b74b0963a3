// Where to find the external media tools (ffmpeg, ffplay, ffprobe): a per-tool environment
// variable, then copies shipped beside the executable or in the working directory, then the bare
// name for a search of PATH at start.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/process.hpp"

namespace media_tools {

// What the lookup reads from the process, split out so that tests can feed their own values.
struct Inputs {
    std::optional<std::string> env_value;  // the tool's environment variable, when set
    std::optional<std::string> exe_path;   // the running executable, when it can be found
};

// The file to execute for `tool`: the trimmed value of `env_var` when it names an existing
// path; else the first existing candidate (beside the executable, then in the working
// directory); else the bare tool name. Never logs. OutOfMemory is its only error.
Result<std::string> resolveTool(const char* env_var, std::string_view tool);
// The same decision from given inputs.
Result<std::string> resolveWith(const Inputs& in, std::string_view tool);

Result<std::string> resolveFfmpeg();
Result<std::string> resolveFfplay();
Result<std::string> resolveFfprobe();

// Existence only (not execute permission); relative paths from the working directory.
bool pathExists(const std::string& path);

// A candidate relative to the working directory counts only when it, and every folder on its
// path below the working directory, belongs to the user or root and is not writable by group
// or others: a folder one merely changes into must not decide which program we run.
bool trustedRelative(const std::string& relative_path);

// Prepares a child that is started and not waited for: all three standard streams on the
// null device.
void configureDetached(process::Options& opts);

}  // namespace media_tools
