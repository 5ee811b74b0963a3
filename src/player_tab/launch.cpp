// Starting and stopping the player program: the argument vector of one launch (start position,
// volume, speed and full screen are start arguments), the launch of the current track with its
// fresh-start work (duration from the library, probe, waveform), and the stop.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include "error_report.hpp"
#include "media_tools.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

// Writes one number through a printf format that must take exactly one double. snprintf returns
// the length the full text needs, so a result of 32 or more means the text was cut in buf; that
// and an error both give the fallback, and a half-written number never becomes a player argument.
std::string fmt(const char* format, double v, const char* fallback) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, format, v);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fallback;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string oneDecimal(double seconds) { return fmt("%.1f", seconds, "0"); }

std::string speedText(float speed) { return fmt("%.2fx", static_cast<double>(speed), "1.00x"); }

// The index is clamped to the last speed, so a stored speed_idx past the end of the table still
// reads a valid entry.
float currentSpeed(const State& s) { return kSpeeds[std::min<size_t>(s.speed_idx, kSpeeds.size() - 1)]; }

// The negated test also catches NaN, which fails every comparison and so becomes 0. A volume of
// 0.756 gives 76, and 1.3 gives 100.
int32_t currentVolumePercent(const State& s) {
    float v = s.volume;
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    return static_cast<int32_t>(std::lround(v * 100.0f));
}

// Zero stands for "not known": launchCurrentAt starts a probe on it.
double durationForPath(const State& s, std::string_view path) {
    auto i = libraryIndexOf(s, path);
    return i ? libraryDurationAt(s, *i) : 0.0;
}

// Builds the argument vector with the program as its first entry and the file as its last. The
// options between them carry the whole playback setup, so a changed speed needs a new launch, as
// chooseSpeed does.
std::vector<std::string> ffplayArgs(const State& s, std::string_view program, std::string_view path, double start) {
    std::vector<std::string> a;
    a.reserve(24);
    a.emplace_back(program);
    if (start > kFreshStartBelow) {
        a.emplace_back("-ss");
        a.push_back(fmt("%.1f", start, "0"));
    }
    a.insert(a.end(), {"-hide_banner", "-nostats", "-window_title", std::string(trackName(path)), "-volume",
                       strutil::cat(currentVolumePercent(s))});
    float speed = currentSpeed(s);
    bool speed_changed = std::fabs(speed - 1.0f) > 0.001f;
    std::string atempo = fmt("atempo=%.2f", speed, "atempo=1.00");
    if (isVideo(path)) {
        if (s.video_fullscreen) a.emplace_back("-fs");
        a.insert(a.end(), {"-framedrop", "-sync", "audio"});
        // Video needs both filters: setpts squeezes the picture's time stamps while atempo speeds
        // up the sound. At speed 1.5 they are setpts=0.667*PTS and atempo=1.50; with one alone,
        // picture and sound would drift apart.
        if (speed_changed) {
            a.insert(a.end(), {"-vf", fmt("setpts=%.3f*PTS", 1.0 / speed, "setpts=1.000*PTS"), "-af", atempo});
        }
    } else {
        a.insert(a.end(), {"-nodisp", "-vn", "-sn"});
        if (speed_changed) a.insert(a.end(), {"-af", atempo});
    }
    // The "--" ends the options, so a path that begins with a dash is still taken as a file.
    a.insert(a.end(), {"-autoexit", "-loglevel", "error", "--", std::string(path)});
    return a;
}

void kill(State& s) {
    if (s.proc) {
        logging::info("player: killing pid=", *s.proc);
        ::kill(*s.proc, SIGCONT);
        ::kill(*s.proc, SIGKILL);
        // Collects the dead child so that it does not remain a zombie; the pid is forgotten only
        // after that.
        process::wait(*s.proc);
        s.proc.reset();
    }
    ffplay_output::close(s.player_out);
    s.playing = false;
    s.paused = false;
}

void launchCurrentAt(State& s, double start) {
    kill(s);
    // A relaunch further into the track, such as a speed change, keeps the running probe, the
    // waveform and the known duration.
    bool fresh = start < kFreshStartBelow;
    if (fresh) {
        killProbe(s);
        killWaveform(s);
    }
    auto current = currentPath(s);
    if (!current || current->empty()) {
        s.current_index = 0;
        return;
    }
    std::string path(*current);
    std::string name(trackName(path));
    logging::info("player: launching ", name, " at ", oneDecimal(start), "s");
    auto program = media_tools::resolveFfplay();
    if (!program) {
        logging::error("player: ffplay resolve failed");
        error_report::report("ffplay resolve failed");
        setStatus(s, "ffplay resolve failed");
        return;
    }
    logging::info("player: using ffplay=", *program);
    // Checked before the spawn, so that a missing or unreadable file gets its own status instead
    // of a player error.
    if (::access(path.c_str(), R_OK) != 0) {
        logging::error("player: file not found: ", path);
        setStatus(s, "file not found");
        return;
    }
    // Standard error is read (not discarded): ffplay's own lines tell a failure from the end of a
    // short track.
    auto child = process::spawnReadingStderr(ffplayArgs(s, *program, path, start));
    if (!child) {
        logging::error("player: ffplay spawn failed for ", name, ": ", child.error());
        error_report::report("ffplay spawn failed");
        setStatus(s, "ffplay launch failed");
        return;
    }
    ffplay_output::attach(s.player_out, child->stderr_fd, path);
    s.proc = child->pid;
    s.playing = true;
    s.paused = false;
    s.frame = 0;
    s.playback_start_ns = fsutil::wallNs();
    s.playback_offset = start;
    logging::info("player: pid=", child->pid, " launched ", name);
    setStatus(s, strutil::cat(isVideo(path) ? "playing video " : "playing ", name));
    if (fresh) {
        double d = durationForPath(s, path);
        s.track_duration = d;
        s.duration_known = d > 0;
        s.waveform_ready = false;
        s.waveform_data.fill(0.0f);
        if (!s.duration_known) launchProbe(s, path);
        if (isVideo(path)) launchWaveformGen(s, path);
    }
}

}  // namespace player_tab
