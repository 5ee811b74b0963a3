// What an ffplay child says on its standard error, read without blocking while it plays: the
// players decide from it (with its exit status) whether a track ended or failed, and show
// ffplay's own reason for a failure.
//
// ffplay does not say everything by its exit status: Debian 12's ffplay that finds no usable
// audio device prints "Failed to open file '...' or configure filtergraph" and exits with
// status 0, as it does for a file it cannot read ("<file>: Invalid data found when processing
// input"). Its own failure lines are the ones without a "[component @ 0x...]" prefix (those are
// a decoder's or a demuxer's remarks, printed also while a damaged file plays on), and that are
// not the chatter of a library it uses (ALSA's "ALSA lib ...", SDL's "CRITICAL: ...", X's).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace ffplay_output {

// A kept line holds at most this many bytes (a status line has room for little more), cut at a
// UTF-8 character boundary; control bytes become spaces.
inline constexpr size_t kLineMax = 200;
// How much of a line is read: the cut comes after the line was redacted, and a key or a
// credential that straddles it must still be whole then.
inline constexpr size_t kLineReadMax = kLineMax + 2048;

struct Reader {
    int fd = -1;               // the read end of the child's standard error (non-blocking), -1 once closed
    std::string partial;       // the line being read, at most kLineReadMax bytes
    std::string first_error;   // ffplay's first and last own failure lines ("" when none)
    std::string last_error;
    std::string last_line;     // the last non-empty line of any kind
    std::string hwaccel_line;  // a line refusing the "-hwaccel" option ("" when none)
    std::string path;          // the track (a line naming it is about the file, not an option)
};

// Takes over `fd` (made non-blocking) for a new child playing `path`; whatever the reader held is
// closed and forgotten.
void attach(Reader& r, int fd, std::string_view path);
// Reads what the child wrote so far without blocking. At the end of the stream (or a read
// error) the unfinished line counts as the last one and the descriptor is closed.
void drain(Reader& r);
// For a child that has ended: reads what is left (up to 1 MiB; a child of its own that kept the
// pipe may still be writing), takes the unfinished line as the last one and closes the descriptor.
void finish(Reader& r);
// Closes the descriptor (a child that was killed: what it would still say does not matter).
void close(Reader& r);

// True when ffplay reported a failure of its own.
inline bool failed(const Reader& r) { return !r.first_error.empty(); }
// A clean end: status 0 and no failure line of ffplay's own.
inline bool clean(const Reader& r, const process::Exit& exit) { return exit.ok() && !failed(r); }
// ffplay's reason for an end that was not the track's: its own first failure line, else how it
// ended when that was not a clean exit, else the last thing it said, else how it ended.
std::string reason(const Reader& r, const process::Exit& exit);

// One line of standard error, trimmed (empty when nothing is left): secrets and credentials
// redacted, control bytes as spaces, at most kLineMax bytes.
std::string cleanLine(std::string_view line);
// A line in which ffplay itself reports an error (not a component's remark nor a library's
// chatter; a line about the track, "<path>: ...", always is, whatever the track is called).
// `line` is clean.
bool isOwnError(std::string_view line, std::string_view path = {});
// A line in which ffplay refuses the "-hwaccel" option (an ffplay that does not know it), not one
// that only names a file with "hwaccel" in it. `line` is clean; `path` is the track's.
bool refusesHwaccel(std::string_view line, std::string_view path);

}  // namespace ffplay_output
