// The standalone media-player window: plays the files named on the command line one after
// another through ffplay, with a small list, a level animation and two codex agents (subtitles
// for the current video, music downloads for a typed query).
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "ffplay_output.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"

namespace player {

inline constexpr std::array<float, 7> kSpeeds = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f};

struct PlayerState {
    std::vector<std::string> files;
    size_t current_file = 0;
    std::optional<pid_t> ffplay_proc;
    size_t scroll_offset = 0;
    size_t speed_idx = 0;
    std::array<float, 32> bars{};
    uint32_t frame = 0;
    std::optional<pid_t> subtitle_agent_pid;
    std::optional<pid_t> download_agent_pid;
    uint32_t status_timer = 0;
    bool shuffle = false;
    bool playing = false;
    bool paused = false;
    std::string query;  // at most 255 bytes
    bool search_active = false;
    std::string status_msg;  // at most 128 bytes
    // What the running ffplay says on its standard error: its own failure lines say why a track
    // failed, also one whose ffplay exits with status 0.
    ffplay_output::Reader ffplay_out;
    // Hardware decoding is asked of ffplay until one refuses the option; videos then play
    // without it for the rest of the run. launched_hwaccel: the running ffplay was asked.
    bool hwaccel_refused = false;
    bool launched_hwaccel = false;
    // A reaped ffplay whose end is not decided yet: it ended cleanly before the probe told the
    // track's length, and the decision waits for the probe (kProbeWaitMs at most).
    bool end_pending = false;
    process::Exit end_exit;
    int64_t end_ns = 0;
    uint32_t end_frame = 0;
    // The current track's length from an ffprobe started with it (0 while unknown), and the
    // launch's monotonic start and speed: a track whose player ends at its known length has
    // finished, however short it is.
    std::optional<pid_t> probe_pid;
    int probe_stdout = -1;
    double duration = 0;
    int64_t launch_ns = 0;
    float launch_speed = 1.0f;
};

// The whole mode: window, loop, shutdown (arguments from app::args()).
Result<void> run();

// Tracks among the command-line arguments: every argument after the program name that does not
// begin with '-'.
std::vector<std::string> filesFromArgs(const std::vector<std::string>& args);
bool isVideoFile(std::string_view path);
std::string_view trackName(std::string_view path);
void setStatus(PlayerState& s, std::string_view text);
// A value inside a single-quoted prompt span: ' as '\'' and control bytes as spaces.
std::string quoteForPrompt(std::string_view value);
// A path as an ffmpeg filter option value inside a filter-graph description.
std::string filterEscape(std::string_view path);
// The ffplay argument vector for one launch (program first).
std::vector<std::string> ffplayArgs(const PlayerState& s, std::string_view program, std::string_view path,
                                    const std::optional<std::string>& subtitles);
std::string subtitlePrompt(std::string_view path);
std::string downloadPrompt(std::string_view query, std::string_view folder);
// codex in its non-interactive mode with its own workspace-write sandbox rooted at `workdir`.
std::vector<std::string> agentArgs(std::string_view workdir, std::string_view prompt);
std::string downloadFolder();

void launchTrack(PlayerState& s);
void killPlayback(PlayerState& s);
void togglePause(PlayerState& s);
void nextTrack(PlayerState& s);
void prevTrack(PlayerState& s);
void removeTrack(PlayerState& s, size_t index);
void cycleSpeed(PlayerState& s);
void launchSubtitleAgent(PlayerState& s);
void launchDownloadAgent(PlayerState& s);
// Reaps an ended agent without blocking. A clean exit shows `done_text`; a non-zero status or a
// signal logs "error: {agent}: ..." and shows "{agent} failed: ..." with how it ended.
void pollAgent(PlayerState& s, std::optional<pid_t>& pid, std::string_view agent, std::string_view done_text);
void updateBars(PlayerState& s);
// How long a clean end waits for the duration probe before the track counts as of unknown length.
inline constexpr int64_t kProbeWaitMs = 5000;
// After the ffplay child has been reaped with `exit`: the end is decided from what ffplay said
// and how it ended. A clean end (status 0, no failure line of ffplay's own) at the track's known
// length, or any end after about 5 s of playing, advances; a video whose ffplay refused hardware
// decoding is played again without it; anything else is a failure that shows ffplay's reason
// ("playback failed: ...") and does not advance. A clean end before the probe has told the
// length is decided by pollTrackEnd once it has.
void trackEnded(PlayerState& s, const process::Exit& exit, bool quit);
// Decides a pending end once the probe has ended or kProbeWaitMs have passed (each frame).
void pollTrackEnd(PlayerState& s, bool quit);
// The duration probe of the current track: started by each launch, collected without
// blocking (duration set when it printed a positive length), stopped by the stop.
void launchProbe(PlayerState& s, const std::string& path);
void pollProbe(PlayerState& s);
void killProbe(PlayerState& s);

}  // namespace player
