// The standalone media-player window: one immediate-mode loop at 30 frames per second (8 while
// idle) that plays the files named on the command line through ffplay children, reaps a
// finished track once per frame, animates 32 level bars, and starts two codex agents. Each
// launch also starts an ffprobe for the track's length, so that a track shorter than the 5 s
// that otherwise tell an end from a failure still advances when it played to its end.
//
// ffplay's standard error is read while it plays (ffplay_output): a track's end is decided from
// what ffplay said and how it ended, not from the clock alone (Debian 12's ffplay exits with
// status 0 when it cannot open the sound device or the file), a track that fails is reported
// with ffplay's own reason, and an ffplay that rejects hardware decoding ("-hwaccel", unknown to
// older versions) is asked again without it, once for the run.
//
// The agents get text from outside (file names, the typed query) inside their prompts, so each
// runs in codex's non-interactive mode under its own workspace-write sandbox rooted at the one
// folder it has to write to (the video's folder, the download folder), never with the sandbox
// and approvals bypassed.
#include "player.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include "app/app.hpp"
#include "media_tools.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "toolkit/toolkit.hpp"

namespace player {
namespace {

namespace tk = toolkit;
using tk::Color;

constexpr std::string_view kSubtitleSite = "https://www.opensubtitles.org";
constexpr Color kBg{10, 22, 40, 255};
constexpr Color kDim{255, 255, 255, 80};
constexpr Color kGreen{35, 193, 118, 255};
constexpr Color kBlue{144, 168, 255, 255};
constexpr Color kDark{15, 30, 52, 255};
constexpr Color kOrange{255, 92, 0, 255};
constexpr Color kYellow{255, 216, 0, 255};
constexpr Color kRed{248, 113, 113, 255};
constexpr Color kWhite{255, 255, 255, 255};

std::string fmt(const char* f, double v) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, f, v);
    return n > 0 && n < int(sizeof buf) ? std::string(buf, size_t(n)) : std::string();
}

void text(std::string_view t, int x, int y, int size, Color c) {
    tk::drawText(tk::defaultFont(), t, {float(x), float(y)}, float(size), 1.0f, c);
}
int textWidth(std::string_view t, int size) { return int(tk::measureText(tk::defaultFont(), t, float(size), 1.0f)); }
bool mouseIn(tk::Rect r) {
    auto m = tk::mousePosition();
    return m.x >= r.x && m.x < r.x + r.width && m.y >= r.y && m.y < r.y + r.height;
}

}  // namespace

std::vector<std::string> filesFromArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].empty() || args[i][0] != '-') out.push_back(args[i]);
    return out;
}

bool isVideoFile(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.size() - dot > 8) return false;
    std::string ext(path.substr(dot));
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view v : {".mp4", ".mkv", ".avi", ".mov", ".flv", ".wmv", ".webm"})
        if (ext == v) return true;
    return false;
}

std::string_view trackName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void setStatus(PlayerState& s, std::string_view t) {
    s.status_msg.assign(strutil::cutUtf8(t, 128));
    s.status_timer = 120;
}

std::string quoteForPrompt(std::string_view v) {
    std::string out;
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\'')
            out += "'\\''";
        else if (b < 0x20 || b == 0x7F)
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string filterEscape(std::string_view path) {
    // Option-value level: backslash, quote and colon escaped by a backslash.
    std::string value;
    for (char c : path) {
        if (c == '\\' || c == '\'' || c == ':') value += '\\';
        value += c;
    }
    // Graph level: the value goes inside single quotes (brackets, commas and semicolons are
    // literal there); a quote closes them, is escaped, and reopens them.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> ffplayArgs(const PlayerState& s, std::string_view program, std::string_view path,
                                    const std::optional<std::string>& subtitles) {
    bool video = isVideoFile(path);
    std::vector<std::string> a{std::string(program)};
    if (video && !s.hwaccel_refused) a.insert(a.end(), {"-hwaccel", "auto"});
    if (video)
        a.insert(a.end(), {"-threads", "0", "-framedrop", "-sync", "audio", "-fast"});
    else
        a.emplace_back("-nodisp");
    std::string title(trackName(path));
    a.insert(a.end(), {"-autoexit", "-loglevel", "error", "-window_title", title.empty() ? "VelmoranYorn" : title});
    float speed = kSpeeds[std::min(s.speed_idx, kSpeeds.size() - 1)];
    bool changed = std::fabs(speed - 1.0f) > 0.001f;
    if (changed) a.insert(a.end(), {"-af", fmt("atempo=%.2f", speed)});
    if (video) {
        std::string vf;
        if (changed) vf = fmt("setpts=%.3f*PTS", 1.0 / speed);
        if (subtitles) vf += (vf.empty() ? "" : ",") + std::string("subtitles=") + filterEscape(*subtitles);
        if (!vf.empty()) a.insert(a.end(), {"-vf", vf});
    }
    a.emplace_back(path);
    return a;
}

std::string subtitlePrompt(std::string_view path) {
    auto slash = path.rfind('/');
    return strutil::cat("Find and download subtitles for the video file '", quoteForPrompt(trackName(path)),
                        "' in directory '", quoteForPrompt(path.substr(0, slash)), "'. Try subliminal, ",
                        "opensubtitles CLI, or wget from ", kSubtitleSite,
                        ". Save as .srt file with the same base name in the same directory. Install any needed "
                        "tools with pip/apt.");
}

std::string downloadPrompt(std::string_view query, std::string_view folder) {
    std::string q = quoteForPrompt(query);
    return strutil::cat("Use yt-dlp to search YouTube for '", q, "' and download the top 5 audio results as opus to '",
                        folder, "/'. Use: yt-dlp -x --audio-format opus -o '", folder,
                        "/%(title)s.%(ext)s' 'ytsearch5:", q, "' If yt-dlp is not found, install it with pip.");
}

std::vector<std::string> agentArgs(std::string_view workdir, std::string_view prompt) {
    return {"codex", "exec", "--skip-git-repo-check", "--sandbox", "workspace-write",
            "--config", "sandbox_workspace_write.network_access=true", "--cd", std::string(workdir),
            std::string(prompt)};
}

std::string downloadFolder() {
    auto home = fsutil::homeDir();
    return (home ? *home : std::string("/tmp")) + "/Music";
}

void killProbe(PlayerState& s) {
    if (s.probe_pid) {
        ::kill(*s.probe_pid, SIGKILL);
        process::wait(*s.probe_pid);
        s.probe_pid.reset();
    }
    if (s.probe_stdout >= 0) ::close(s.probe_stdout);
    s.probe_stdout = -1;
}

void launchProbe(PlayerState& s, const std::string& path) {
    killProbe(s);
    s.duration = 0;
    auto program = media_tools::resolveFfprobe();
    if (!program) return;
    auto child = process::spawnReadingStdout({*program, "-v", "quiet", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1", "--", path});
    if (!child) {
        logging::warn("player: probe spawn failed: ", child.error());
        return;
    }
    s.probe_pid = child->pid;
    s.probe_stdout = child->stdout_fd;
}

void pollProbe(PlayerState& s) {
    if (!s.probe_pid || !process::tryWait(*s.probe_pid)) return;
    s.probe_pid.reset();
    // The probe has ended: its few bytes are in the pipe.
    char buf[64];
    ssize_t n;
    do {
        n = ::read(s.probe_stdout, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        std::string_view t = strutil::trim(std::string_view(buf, size_t(n)));
        double v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(v) && v > 0) s.duration = v;
    }
    killProbe(s);
}

void killPlayback(PlayerState& s) {
    killProbe(s);
    if (s.ffplay_proc) {
        ::kill(*s.ffplay_proc, SIGCONT);
        ::kill(*s.ffplay_proc, SIGKILL);
        process::wait(*s.ffplay_proc);
        s.ffplay_proc.reset();
    }
    ffplay_output::close(s.ffplay_out);
    s.end_pending = false;
    s.playing = false;
}

void launchTrack(PlayerState& s) {
    killPlayback(s);
    if (s.files.empty()) return;
    if (s.current_file >= s.files.size()) s.current_file = 0;
    const std::string& path = s.files[s.current_file];
    logging::info("play: ", path);
    std::optional<std::string> subs;
    if (isVideoFile(path)) {
        auto dot = path.rfind('.');
        std::string srt = path.substr(0, dot) + ".srt";
        if (fsutil::exists(srt)) subs = srt;
    }
    auto program = media_tools::resolveFfplay();
    if (!program) {
        setStatus(s, "ffplay resolve failed");
        return;
    }
    // Standard error is read (not discarded): when a track dies at once, ffplay's own error
    // line is the only account of why.
    auto child = process::spawnReadingStderr(ffplayArgs(s, *program, path, subs));
    if (!child) {
        logging::error("ffplay: ", child.error());
        return;
    }
    ffplay_output::attach(s.ffplay_out, child->stderr_fd, path);
    s.launched_hwaccel = isVideoFile(path) && !s.hwaccel_refused;
    s.ffplay_proc = child->pid;
    s.launch_ns = fsutil::monoNs();
    s.launch_speed = kSpeeds[std::min(s.speed_idx, kSpeeds.size() - 1)];
    launchProbe(s, path);
    s.playing = true;
    s.paused = false;
    s.frame = 0;
    if (subs) setStatus(s, "subtitles loaded");
}

void togglePause(PlayerState& s) {
    if (s.playing) {
        killPlayback(s);
        s.paused = true;
    } else if (s.paused || !s.files.empty()) {
        launchTrack(s);
    }
}

void nextTrack(PlayerState& s) {
    if (s.files.empty()) return;
    if (s.shuffle) {
        static std::mt19937_64 rng(uint64_t(fsutil::wallMs()));
        s.current_file = std::uniform_int_distribution<size_t>(0, s.files.size() - 1)(rng);
    } else {
        s.current_file = (s.current_file + 1) % s.files.size();
    }
    launchTrack(s);
}

void prevTrack(PlayerState& s) {
    if (s.files.empty()) return;
    s.current_file = s.current_file == 0 ? s.files.size() - 1 : s.current_file - 1;
    launchTrack(s);
}

void removeTrack(PlayerState& s, size_t index) {
    if (index >= s.files.size()) return;
    s.files.erase(s.files.begin() + ptrdiff_t(index));
    if (s.files.empty()) {
        killPlayback(s);
        s.current_file = 0;
    } else if (index == s.current_file) {
        if (s.current_file >= s.files.size()) s.current_file = 0;
        launchTrack(s);
    } else if (index < s.current_file) {
        --s.current_file;
    }
}

void cycleSpeed(PlayerState& s) {
    s.speed_idx = (s.speed_idx + 1) % kSpeeds.size();
    std::string t = "speed: " + fmt("%.2f", kSpeeds[s.speed_idx]) + "x (next track)";
    setStatus(s, t.size() < 32 ? t : std::string("speed changed"));
}

void launchSubtitleAgent(PlayerState& s) {
    if (s.files.empty()) return;
    const std::string& path = s.files[std::min(s.current_file, s.files.size() - 1)];
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    // Agents are detached, as research agents are: they finish their work after the player ends
    // (and, in a session of their own, are never stopped for using the terminal).
    auto pid = process::spawn(agentArgs(dir, subtitlePrompt(path)), process::Stdio::Inherit, process::Stdio::Inherit,
                              process::Stdio::Inherit, process::Lifetime::Detached);
    if (!pid) {
        logging::error("subtitle agent: ", pid.error());
        return;
    }
    s.subtitle_agent_pid = *pid;
    setStatus(s, "subtitle agent searching...");
    logging::info("subtitle agent PID: ", *pid);
}

void launchDownloadAgent(PlayerState& s) {
    if (s.query.empty()) {
        setStatus(s, "type a query first (press /)");
        return;
    }
    std::string folder = downloadFolder();
    (void)fsutil::makeDirs(folder);
    auto pid = process::spawn(agentArgs(folder, downloadPrompt(s.query, folder)), process::Stdio::Inherit,
                              process::Stdio::Inherit, process::Stdio::Inherit, process::Lifetime::Detached);
    if (!pid) {
        logging::error("download agent: ", pid.error());
        return;
    }
    s.download_agent_pid = *pid;
    setStatus(s, "download agent fetching music...");
    logging::info("download agent PID: ", *pid);
}

namespace {

std::string agentEnd(const process::Exit& e) {
    if (e.exited) return strutil::cat("codex exited with status ", e.status);
    if (e.signal != 0) return strutil::cat("codex was killed by signal ", e.signal);
    return "codex ended with an unknown status";
}

}  // namespace

void pollAgent(PlayerState& s, std::optional<pid_t>& pid, std::string_view agent, std::string_view done_text) {
    process::Exit e;
    if (!pid || !process::tryWait(*pid, &e)) return;
    pid.reset();
    if (e.ok()) {
        setStatus(s, done_text);
        return;
    }
    // Anything but a clean exit is not "done": say which agent and how it ended.
    std::string how = agentEnd(e);
    logging::error(agent, ": ", how);
    setStatus(s, strutil::cat(agent, " failed: ", how));
}

namespace {

void decideTrackEnd(PlayerState& s, bool quit) {
    pollProbe(s);
    bool clean = ffplay_output::clean(s.ffplay_out, s.end_exit);
    bool long_play = s.end_frame >= 151;
    if (clean && !long_play && s.duration <= 0 && s.probe_pid &&
        fsutil::monoNs() - s.end_ns < kProbeWaitMs * 1'000'000)
        return;  // the length is still coming
    s.end_pending = false;
    killProbe(s);
    // A clean end at the track's known length has finished, however short the track; without a
    // length, only 151 frames (about 5 s) of playing tell an end from a failure. The clock alone
    // never does: a track shorter than the time it takes to notice an ended ffplay would
    // always look played through.
    double played = double(s.end_ns - s.launch_ns) / 1e9 * double(s.launch_speed);
    bool reached_end = clean && s.duration > 0 && played >= s.duration - 0.5;
    if (long_play || reached_end) {
        if (!clean) logging::warn("player: ffplay: ", ffplay_output::reason(s.ffplay_out, s.end_exit));
        if (s.files.size() >= 2 && !quit) {
            logging::info("player: track ended, advancing");
            nextTrack(s);
        }
        return;
    }
    if (s.launched_hwaccel && !s.ffplay_out.hwaccel_line.empty() && !quit) {
        // An ffplay without hardware decoding (or without this form of it) rejects the option
        // and plays nothing: the same track again without it, and every later video too.
        logging::warn("player: ffplay refused hardware decoding (", s.ffplay_out.hwaccel_line,
                      "); playing without it");
        s.hwaccel_refused = true;
        launchTrack(s);
        return;
    }
    logging::warn("player: track died quickly (frame=", s.end_frame, "), not advancing");
    std::string reason = ffplay_output::reason(s.ffplay_out, s.end_exit);
    logging::warn("player: ffplay: ", reason);
    // The last of several failure lines is often ffplay's summary of the first ("Failed to open
    // file ..." after the sound device's refusal): the log keeps both.
    if (s.ffplay_out.last_error != s.ffplay_out.first_error)
        logging::warn("player: ffplay: ", s.ffplay_out.last_error);
    setStatus(s, strutil::cat("playback failed: ", reason));
}

}  // namespace

void trackEnded(PlayerState& s, const process::Exit& exit, bool quit) {
    ffplay_output::finish(s.ffplay_out);  // the child has ended: all it wrote is in the pipe
    s.end_pending = true;
    s.end_exit = exit;
    s.end_ns = fsutil::monoNs();
    s.end_frame = s.frame;
    decideTrackEnd(s, quit);
}

void pollTrackEnd(PlayerState& s, bool quit) {
    if (s.end_pending) decideTrackEnd(s, quit);
}

void updateBars(PlayerState& s) {
    ++s.frame;
    float f = float(s.frame);
    for (int i = 0; i < 32; ++i) {
        float fi = float(i);
        float& lv = s.bars[size_t(i)];
        if (s.playing) {
            float target = std::fabs(std::sin(0.5f * fi + 0.07f * f) * std::cos(0.25f * fi + 0.04f * f)) *
                               std::sin(float(M_PI) * (fi + 0.5f) / 32.0f) * 0.8f + 0.05f;
            lv += (target - lv) * 0.25f;
        } else {
            // Nothing plays: the bars settle on a still ripple and then stand exactly still, so
            // that frames repeat and the toolkit neither rasterises nor swaps them.
            float target = std::fabs(std::sin(0.4f * fi)) * 0.02f + 0.03f;
            float step = (target - lv) * 0.15f;
            lv = std::fabs(target - lv) < 1e-4f ? target : lv + step;
        }
    }
}

namespace {

bool btn(std::string_view label, int x, int y, int w, int h, Color c, bool active) {
    tk::Rect r{float(x), float(y), float(w), float(h)};
    bool hover = mouseIn(r);
    tk::roundedRect(r, 0.2f * float(std::min(w, h)) / 2, active ? c : hover ? Color{c.r, c.g, c.b, 180} : kDark);
    tk::roundedRectOutline(r, 0.2f * float(std::min(w, h)) / 2, 2, hover || active ? kWhite : kDim);
    text(label, x + (w - textWidth(label, 14)) / 2, y + (h - 14) / 2, 14, active ? Color{0, 0, 0, 255} : kWhite);
    return hover && tk::mousePressed(tk::MouseButton::Left);
}

// The frame's key events in the order they came, so that a fast typist loses no letter of the
// query and keys after the Enter that closes the box act as shortcuts again. Returns the quit
// flag: Q or Escape pressed while the box was closed.
bool handleKeys(PlayerState& s) {
    using tk::Key;
    using Kind = tk::KeyEvent::Kind;
    bool quit = false;
    auto events = tk::keyEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        const tk::KeyEvent& ev = events[i];
        if (s.search_active) {
            if (ev.kind == Kind::Char) {
                if (ev.cp > 0 && s.query.size() < 255) s.query += char(ev.cp & 0xFF);
            } else if (ev.pressed(Key::Backspace)) {
                if (!s.query.empty()) s.query.pop_back();
            } else if (ev.pressed(Key::Escape) || ev.pressed(Key::Enter)) {
                s.search_active = false;
            }
            continue;
        }
        if (ev.kind != Kind::Press) continue;
        switch (ev.key) {
            case Key::Q:
            case Key::Escape: quit = true; break;
            case Key::Space: togglePause(s); break;
            case Key::N: nextTrack(s); break;
            case Key::P: prevTrack(s); break;
            case Key::S: s.shuffle = !s.shuffle; break;
            case Key::F: tk::setFullscreen(!tk::fullscreen()); break;
            case Key::Slash:
                s.search_active = true;
                s.query.clear();
                // The slash's own character is not part of the query.
                if (i + 1 < events.size() && events[i + 1].kind == Kind::Char &&
                    (events[i + 1].cp == U'/' || events[i + 1].cp == U'?'))
                    ++i;
                break;
            case Key::X:
            case Key::Delete:
                if (!s.files.empty()) removeTrack(s, s.current_file);
                break;
            case Key::Period: cycleSpeed(s); break;
            case Key::U: launchSubtitleAgent(s); break;
            case Key::D: launchDownloadAgent(s); break;
            default: break;
        }
    }
    return quit;
}

void draw(PlayerState& s) {
    int w = tk::width(), h = tk::height();
    int P = std::min(int(0.4f * float(w)), 360);
    int L = w - P;
    tk::clear(kBg);
    text("VELMORANYORN", 24, 20, 16, kDim);
    text("PLAYER", 164, 20, 16, kGreen);
    if (s.search_active) {
        tk::roundedRect({24, 50, float(L - 48), 32}, 0.3f * 16, {255, 255, 255, 15});
        tk::roundedRectOutline({24, 50, float(L - 48), 32}, 0.3f * 16, 1, kGreen);
        if (s.query.empty())
            text("type to search...", 32, 56, 14, kDim);
        else
            text(s.query, 32, 56, 14, kWhite);
    } else if (!s.query.empty()) {
        text("Query:", 24, 54, 12, kDim);
        text(s.query, 80, 54, 14, kGreen);
    }
    text(s.playing ? "NOW PLAYING" : s.paused ? "PAUSED" : "STOPPED", 24, 100, 12, s.playing ? kGreen : kDim);
    bool has = s.current_file < s.files.size();
    text(has ? trackName(s.files[s.current_file]) : "(no tracks)", 24, 120, 20, kWhite);
    bool video = has && isVideoFile(s.files[s.current_file]);
    float speed = kSpeeds[std::min(s.speed_idx, kSpeeds.size() - 1)];
    text(strutil::cat(s.current_file + 1, "/", s.files.size(), "  ", video ? "VIDEO" : "AUDIO", "  ",
                      fmt("%.2f", speed), "x"),
         24, 150, 12, video ? kBlue : kDim);
    int bh = std::min(h - 380, 200);
    float slot = float(L - 48 - 93) / 32.0f;
    for (int i = 0; i < 32; ++i) {
        float bar_h = std::max(float(bh) * s.bars[size_t(i)] * 0.9f, 3.0f);
        tk::Rect r{24 + float(i) * (slot + 3), 180 + (float(bh) - bar_h) / 2, slot, bar_h};
        tk::roundedRect(r, 0.5f * std::min(r.width, r.height) / 2, s.playing ? kGreen : kBlue);
    }
    int y = bh + 200, c = L / 2;
    if (btn("|<<", c - 150, y, 50, 40, kDark, false)) prevTrack(s);
    if (btn(s.playing ? "||" : ">", c - 60, y, 80, 40, kGreen, s.playing)) togglePause(s);
    if (btn(">>|", c + 60, y, 50, 40, kDark, false)) nextTrack(s);
    if (btn("SHF", c + 140, y, 50, 40, kYellow, s.shuffle)) s.shuffle = !s.shuffle;
    if (btn(fmt("%.1f", speed) + "x", c - 150, y + 50, 50, 32, kBlue, s.speed_idx != 0)) cycleSpeed(s);
    if (btn("SUBS", c - 80, y + 50, 60, 32, kOrange, s.subtitle_agent_pid.has_value())) launchSubtitleAgent(s);
    if (btn("GET", c, y + 50, 50, 32, kOrange, s.download_agent_pid.has_value())) launchDownloadAgent(s);
    if (s.status_timer > 0 && !s.status_msg.empty()) text(s.status_msg, 24, y + 92, 12, kOrange);

    tk::rect({float(L), 0, float(P), float(h)}, kDark);
    tk::line({float(L), 0}, {float(L), float(h)}, 2, {255, 255, 255, 30});
    text("PLAYLIST", L + 16, 20, 14, kDim);
    int ry = 45;
    for (size_t k = s.scroll_offset; k < s.files.size() && ry <= h - 40; ++k, ry += 26) {
        tk::Rect row{float(L + 4), float(ry), float(P - 8), 24};
        bool hover = mouseIn(row);
        bool cur = k == s.current_file;
        if (cur)
            tk::roundedRect(row, 0.2f * 12, {35, 193, 118, 30});
        else if (hover)
            tk::roundedRect(row, 0.2f * 12, {255, 255, 255, 10});
        bool vid = isVideoFile(s.files[k]);
        text(vid ? "V" : "A", L + 10, ry + 5, 10, vid ? kBlue : kDim);
        std::string_view name = trackName(s.files[k]);
        text(name.substr(0, std::min<size_t>(name.size(), 35)), L + 24, ry + 4, 12, cur ? kGreen : kWhite);
        if (hover) {
            tk::Rect xbox{float(w - 28), float(ry + 2), 20, 20};
            bool on_x = mouseIn(xbox);
            text("x", w - 24, ry + 4, 12, on_x ? kRed : kDim);
            if (tk::mousePressed(tk::MouseButton::Left)) {
                if (on_x) {
                    removeTrack(s, k);
                    --k;  // later rows move up
                    ry -= 26;
                } else {
                    s.current_file = k;
                    launchTrack(s);
                }
            }
        }
    }
    float wheel = tk::wheel();
    if (wheel > 0 && s.scroll_offset > 0) --s.scroll_offset;
    size_t fit = size_t(std::max(0, (h - 80) / 26));
    if (wheel < 0 && s.scroll_offset + fit < s.files.size()) ++s.scroll_offset;
    text("SPC:play N/P:trk S:shf /:srch X:rm .:spd U:subs D:dl Q:quit F:full", 24, h - 22, 10,
         {255, 255, 255, 35});
}

}  // namespace

namespace {

// Frame rate: 30 while a track plays (the bars move with it), while the status line shows (its
// timer counts frames) and after input; 8 from the 31st frame without any of these, as in the
// settings window. On a software rasteriser each frame of the moving bars is a whole frame
// rasterised and swapped; the idle ripple does not need 30 of them a second.
int frameRateTarget(uint32_t& idle_frames, bool busy) {
    if (busy) {
        idle_frames = 0;
        return 30;
    }
    return ++idle_frames > 30 ? 8 : 30;
}

bool anyInput(tk::Vec2& last_mouse) {
    tk::Vec2 m = tk::mousePosition();
    bool moved = m.x != last_mouse.x || m.y != last_mouse.y;
    last_mouse = m;
    return moved || tk::input().keys_pressed.any() || !tk::keyEvents().empty() ||
           tk::mouseDown(tk::MouseButton::Left) || tk::mouseDown(tk::MouseButton::Right) || tk::wheel() != 0;
}

}  // namespace

Result<void> run() {
    PlayerState s;
    try {
        s.files = filesFromArgs(app::args());
    } catch (const std::bad_alloc&) {
        s.files.clear();
    }
    // A player that cannot show its window failed (the caller logs it).
    if (!tk::openWindow(1100, 700, "VelmoranYorn Player", tk::kResizable | tk::kMsaa4x))
        return fail(Error::WindowFailed);
    tk::setExitKeyEnabled(false);
    tk::setTargetFps(30);
    int fps = 30;
    uint32_t idle_frames = 0;
    tk::Vec2 last_mouse = tk::mousePosition();
    if (!s.files.empty()) launchTrack(s);
    bool quit = false;
    while (!quit && !tk::shouldClose()) {
        bool input = anyInput(last_mouse);
        int target = frameRateTarget(idle_frames, input || s.playing || s.status_timer > 0);
        if (target != fps) tk::setTargetFps(fps = target);
        tk::beginFrame();
        quit = handleKeys(s);
        // ffplay's error output is read every frame, so that a chatty one never fills the pipe
        // and stalls.
        ffplay_output::drain(s.ffplay_out);
        pollProbe(s);
        process::Exit exit;
        if (s.ffplay_proc && s.frame >= 16 && process::tryWait(*s.ffplay_proc, &exit)) {
            s.ffplay_proc.reset();
            s.playing = false;
            trackEnded(s, exit, quit);
        } else {
            pollTrackEnd(s, quit);
        }
        pollAgent(s, s.subtitle_agent_pid, "subtitle agent", "subtitles ready! relaunch track to load");
        pollAgent(s, s.download_agent_pid, "download agent", "download complete! re-index to find new tracks");
        if (s.status_timer > 0) --s.status_timer;
        updateBars(s);
        draw(s);
        tk::endFrame();
    }
    killPlayback(s);
    tk::closeWindow();
    return {};
}

}  // namespace player
