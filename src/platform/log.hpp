// Log lines on standard error: "error: ", "warning: " or "info: ", the message, a line feed.
// One process-wide recursive lock; each line leaves in a single write.
// (Namespace "logging" because a namespace "log" would clash with the C math function.)
#pragma once
#include <mutex>
#include <string_view>

#include "platform/strutil.hpp"

namespace logging {

// Writes raw bytes to standard error under the log lock, in one write where possible.
void writeRaw(std::string_view bytes);
void line(std::string_view level, std::string_view message);
// The process-wide recursive lock, for callers that must write several pieces together.
std::recursive_mutex& lock();

template <typename... Args>
void error(const Args&... args) { line("error", strutil::cat(args...)); }
template <typename... Args>
void warn(const Args&... args) { line("warning", strutil::cat(args...)); }
template <typename... Args>
void info(const Args&... args) { line("info", strutil::cat(args...)); }

}  // namespace logging
