#include "ffplay_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace ffplay_output {
namespace {

// Lines that libraries under ffplay write themselves: they come and go with the machine's set-up
// (an ALSA configuration that probes a missing card, SDL's warning about its disk driver), also
// while a track plays well, and ffplay reports a failure they lead to in a line of its own.
constexpr std::string_view kLibraryChatter[] = {
    "ALSA lib ", "Xlib: ", "libEGL ", "libGL ", "libva ", "MESA", "Mesa",
    // SDL's own log lines
    "INFO: ", "WARN: ", "DEBUG: ", "VERBOSE: ", "CRITICAL: ", "ERROR: ",
    // The log's count of the line before it that it folded (a component's remark on a damaged
    // file, which plays on), written without that line's prefix.
    "Last message repeated ",
};

// The lines of an ffplay that does not know "-hwaccel" (the option parser's words for it).
constexpr std::string_view kHwaccelRefusals[] = {
    "Failed to set value 'auto' for option 'hwaccel'",
    "Unrecognized option 'hwaccel'",
    "Unrecognized option '-hwaccel'",
    "Option hwaccel not found",
};

// The playing status that an ffplay with its statistics on rewrites on one line.
bool isStatistics(std::string_view line) {
    return line.find(" M-A:") != std::string_view::npos || line.find(" A-V:") != std::string_view::npos ||
           line.find(" M-V:") != std::string_view::npos;
}

// "[mp3float @ 0x55d0c8a0] ...": a remark of one of ffplay's components (a decoder, a demuxer).
bool isComponentRemark(std::string_view line) {
    if (line.empty() || line.front() != '[') return false;
    auto close = line.find(']');
    auto at = line.find(" @ ");
    return close != std::string_view::npos && at != std::string_view::npos && at < close;
}

void takeLine(Reader& r, std::string_view raw) {
    std::string line = cleanLine(raw);
    if (line.empty()) return;
    if (isOwnError(line, r.path)) {
        if (r.first_error.empty()) r.first_error = line;
        r.last_error = line;
        if (r.hwaccel_line.empty() && refusesHwaccel(line, r.path)) r.hwaccel_line = line;
    }
    r.last_line = std::move(line);
}

}  // namespace

std::string cleanLine(std::string_view line) {
    std::string clean = logging::preview(line, kLineMax);
    for (char& c : clean) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = ' ';
    }
    return std::string(strutil::trim(clean));
}

bool isOwnError(std::string_view line, std::string_view path) {
    line = strutil::trim(line);
    if (!path.empty() && line.size() > path.size() && strutil::startsWith(line, path) && line[path.size()] == ':')
        return true;
    if (line.empty() || isComponentRemark(line) || isStatistics(line)) return false;
    for (std::string_view p : kLibraryChatter)
        if (strutil::startsWith(line, p)) return false;
    return true;
}

bool refusesHwaccel(std::string_view line, std::string_view path) {
    // ffplay's account of the file itself starts with its name ("<file>: ..."), whatever it is called.
    if (!path.empty() && strutil::startsWith(line, path)) return false;
    for (std::string_view p : kHwaccelRefusals)
        if (strutil::startsWith(line, p)) return true;
    return false;
}

std::string reason(const Reader& r, const process::Exit& exit) {
    if (failed(r)) return r.first_error;
    if (exit.ok() && !r.last_line.empty()) return r.last_line;
    if (exit.exited) return strutil::cat("ffplay exited with status ", exit.status);
    if (exit.signal != 0) return strutil::cat("ffplay was killed by signal ", exit.signal);
    return "ffplay ended";
}

void close(Reader& r) {
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
}

void attach(Reader& r, int fd, std::string_view path) {
    close(r);
    r = Reader{};
    r.fd = fd;
    r.path.assign(path);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

namespace {

// Reads at most 64 KiB (a pipe's worth), so that a child that writes without pause cannot hold
// up the frame that reads it. True when that much was read and more may be waiting.
bool readSome(Reader& r) {
    char buf[4096];
    for (int round = 0; round < 16;) {
        ssize_t n = ::read(r.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            // The end of the stream (or a read error): what is left is the last line.
            takeLine(r, r.partial);
            r.partial.clear();
            close(r);
            return false;
        }
        for (char c : std::string_view(buf, static_cast<size_t>(n))) {
            if (c == '\n' || c == '\r') {
                takeLine(r, r.partial);
                r.partial.clear();
            } else if (r.partial.size() < kLineReadMax) {
                r.partial += c;
            }
        }
        ++round;
    }
    return true;
}

}  // namespace

void drain(Reader& r) {
    if (r.fd >= 0) (void)readSome(r);
}

void finish(Reader& r) {
    for (int i = 0; i < 16 && r.fd >= 0 && readSome(r); ++i) {
    }
    if (r.fd >= 0) {
        takeLine(r, r.partial);
        r.partial.clear();
        close(r);
    }
}

}  // namespace ffplay_output
