// The playback engine around the launch: the clock, pause and resume by signals, next and
// previous track with shuffle, the operations that restart the player at a position, and the
// per-frame poll that notices the end of a track: the known end reached, or, when the length is
// unknown or the track stopped early, at least 5 media seconds played.
#include <algorithm>
#include <cmath>
#include <csignal>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

// The position is never read from the player: it is the stored offset plus wall-clock time since
// the last start, scaled by the speed. The offset is therefore frozen before a pause and the start
// time renewed on resume. Seeking, and changing volume, speed or fullscreen while playing, all end
// in launchCurrentAt with a position, so that one function starts each new player. pollPlayback is
// meant to run once per frame; it collects the ended process and either stops or hands over to
// nextTrack.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// A fresh generator per call, seeded from the real-time clock: no shuffle history is kept.
uint64_t randomBelow(uint64_t n) {
    ShuffleRng rng(static_cast<uint64_t>(fsutil::wallNs()));
    return rng.below(n);
}

// The selected row follows the playing playlist when that playlist is the one shown.
void followPlaylistRow(State& s) {
    if (s.current_playlist == s.selected_playlist) s.selected_playlist_row = s.current_index;
}

}  // namespace

// Spreads one seed over four state words with the splitmix64 steps. Each word mixes a different x
// through a one-to-one function, so at most one can be zero; an all-zero state would make next()
// return zero for ever.
ShuffleRng::ShuffleRng(uint64_t seed) {
    uint64_t x = seed;
    for (auto& word : s) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
    }
}

// One step of xoshiro256**. The result is taken before the state changes, and the order of the
// xors matters because each reads words that earlier ones have already updated.
uint64_t ShuffleRng::next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Returns an even choice from 0 to n - 1: the high half of a 64 by 64 bit product is the pick, and
// the low half shows whether the draw would favour some values.
uint64_t ShuffleRng::below(uint64_t n) {
    // Also keeps zero away from the modulo below.
    if (n <= 1) return 0;
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
        // This is 2^64 mod n, computed without 128-bit division. For n = 10 it is 6, so draws with
        // a low half under 6 are repeated. Testing `low < n` first avoids the modulo in most calls
        // when n is small.
        uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next()) * n;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

double currentPosition(const State& s) {
    // While paused or stopped the offset alone is the position.
    if (!s.playing) return s.playback_offset;
    int64_t elapsed_ns = fsutil::wallNs() - s.playback_start_ns;
    double pos = s.playback_offset;
    // From offset 30, 4 seconds at speed 1.5 give 36. If the wall clock was set back, the negative
    // span is ignored and the position stays at the offset.
    if (elapsed_ns >= 0) pos += static_cast<double>(elapsed_ns) / 1e9 * static_cast<double>(currentSpeed(s));
    if (s.duration_known && s.track_duration > 0 && (std::isnan(pos) || pos > s.track_duration))
        pos = s.track_duration;
    return pos;
}

void pausePlayback(State& s) {
    // Must come first: currentPosition counts the elapsed time only while `playing` is still true.
    s.playback_offset = currentPosition(s);
    if (s.proc) {
        // SIGSTOP freezes the process and keeps it for resumePlayback. If the signal cannot be
        // sent, the player is given up, but the paused state and offset remain, so a resume can
        // start a new one. `::kill` is the system call; plain `kill` takes the State.
        if (::kill(*s.proc, SIGSTOP) != 0) {
            kill(s);
            s.paused = true;
            return;
        }
        s.playing = false;
        s.paused = true;
        logging::info("player: paused at ", oneDecimal(s.playback_offset), "s");
    } else {
        kill(s);
        s.paused = true;
        logging::info("player: paused at ", oneDecimal(s.playback_offset), "s (killed)");
    }
    setStatus(s, "paused");
}

void resumePlayback(State& s) {
    if (s.proc) {
        // If the process cannot be continued, a new player is started at the stored offset.
        if (::kill(*s.proc, SIGCONT) != 0) {
            launchCurrentAt(s, s.playback_offset);
            return;
        }
        s.playing = true;
        s.paused = false;
        // Without a new start time the pause would count as played. Paused at 42 and resumed ten
        // minutes later, the position is 45 after 3 seconds at speed 1.
        s.playback_start_ns = fsutil::wallNs();
        logging::info("player: resumed at ", oneDecimal(s.playback_offset), "s");
        setStatus(s, "resumed");
        return;
    }
    // No process is left to continue, so a new one is launched; an offset up to kFreshStartBelow
    // starts from the beginning.
    launchCurrentAt(s, s.playback_offset > kFreshStartBelow ? s.playback_offset : 0.0);
}

void playSelectedPlaylist(State& s) {
    Playlist* pl = getSelectedPlaylist(s);
    if (!pl || pl->items.empty()) return;
    s.active_source = PlaybackSource::playlist;
    s.current_playlist = std::min(s.selected_playlist, s.playlists.size() - 1);
    s.current_index = std::min(s.selected_playlist_row, pl->items.size() - 1);
    launchCurrentAt(s, 0);
}

void playSelectedLibrary(State& s) {
    if (s.search_results.empty()) {
        setStatus(s, "no matching media");
        return;
    }
    size_t row = std::min(s.selected_library_row, s.search_results.size() - 1);
    s.active_source = PlaybackSource::library;
    // For the library, `current_index` is an index into the whole library, not a row of the
    // results; for a playlist it is the row itself.
    s.current_index = s.search_results[row].idx;
    launchCurrentAt(s, 0);
}

// A stopped player tries, in order, the current path, the selected playlist and the selected
// library row. Each starts from zero.
void togglePlayback(State& s) {
    if (s.playing) {
        pausePlayback(s);
        return;
    }
    if (s.paused) {
        resumePlayback(s);
        return;
    }
    if (auto p = currentPath(s); p && !p->empty()) {
        launchCurrentAt(s, 0);
        return;
    }
    if (Playlist* pl = getSelectedPlaylist(s); pl && !pl->items.empty()) {
        playSelectedPlaylist(s);
        return;
    }
    playSelectedLibrary(s);
}

void nextTrack(State& s) {
    if (s.active_source == PlaybackSource::playlist) {
        Playlist* pl = currentPlaybackPlaylist(s);
        if (!pl || pl->items.empty()) return;
        size_t n = pl->items.size();
        size_t pick;
        if (s.shuffle && n >= 2) {
            pick = static_cast<size_t>(randomBelow(n));
            // Drawing the current row moves on by one, so shuffle does not repeat a track at once:
            // with 5 rows, drawing 2 while on 2 gives 3.
            if (pick == s.current_index) pick = (pick + 1) % n;
        } else {
            pick = (s.current_index + 1) % n;
        }
        s.current_index = pick;
        followPlaylistRow(s);
    } else {
        if (s.search_results.empty()) return;
        size_t n = s.search_results.size();
        // A playing track that the search no longer lists counts as row 0, so in order the next
        // one is row 1.
        size_t pos = resultPosForLibraryIndex(s, s.current_index).value_or(0);
        size_t next;
        if (n >= 2 && s.shuffle) {
            next = static_cast<size_t>(randomBelow(n));
            if (next == pos) next = (next + 1) % n;
        } else {
            next = (pos + 1) % n;
        }
        s.selected_library_row = next;
        s.current_index = s.search_results[next].idx;
        s.active_source = PlaybackSource::library;
    }
    launchCurrentAt(s, 0);
}

// Steps back in list order and wraps to the end, whether or not shuffle is on. A library track
// missing from the results counts as the last row.
void prevTrack(State& s) {
    if (s.active_source == PlaybackSource::playlist) {
        Playlist* pl = currentPlaybackPlaylist(s);
        if (!pl || pl->items.empty()) return;
        s.current_index = s.current_index == 0 ? pl->items.size() - 1 : s.current_index - 1;
        followPlaylistRow(s);
    } else {
        if (s.search_results.empty()) return;
        size_t n = s.search_results.size();
        size_t pos = resultPosForLibraryIndex(s, s.current_index).value_or(n - 1);
        size_t prev = pos == 0 ? n - 1 : pos - 1;
        s.selected_library_row = prev;
        s.current_index = s.search_results[prev].idx;
        s.active_source = PlaybackSource::library;
    }
    launchCurrentAt(s, 0);
}

void seekTo(State& s, double position) {
    double target;
    if (std::isnan(position)) {
        // Without a known duration there is no end to fall back to: start from the beginning
        // rather than pass "nan" to the player.
        target = s.duration_known ? s.track_duration : 0.0;
    } else {
        // Limited to the track: with a known length of 180, a seek to 200 lands on 180 and one to
        // -5 on 0.
        target = std::max(position, 0.0);
        if (s.duration_known) target = std::min(target, s.track_duration);
    }
    logging::info("player: seek to ", oneDecimal(target), "s");
    launchCurrentAt(s, target);
}

void applyVolume(State& s) {
    setStatus(s, strutil::cat("volume ", currentVolumePercent(s), "%"));
    if (s.playing) launchCurrentAt(s, currentPosition(s));
}

void cycleSpeed(State& s) {
    // Read before the speed changes, because currentPosition scales the whole elapsed time by the
    // current speed: 10 seconds played at 1 would read as 20 after switching to 2.
    double resume_at = currentPosition(s);
    s.speed_idx = (s.speed_idx + 1) % kSpeeds.size();
    applySpeedAt(s, resume_at);
}

// `resume_at` is a media position that the caller measured under the old speed.
void applySpeedAt(State& s, double resume_at) {
    std::string text = strutil::cat("speed ", speedText(currentSpeed(s)));
    setStatus(s, text);
    if (s.playing) {
        launchCurrentAt(s, resume_at);
        // The speed, not the launch's "playing" text, stays on the status line.
        setStatus(s, text);
    }
}

bool currentIsVideo(const State& s) {
    auto p = currentPath(s);
    return p && !p->empty() && isVideo(*p);
}

void toggleVideoFullscreen(State& s) {
    if (!currentIsVideo(s)) {
        setStatus(s, "fullscreen applies to video");
        return;
    }
    s.video_fullscreen = !s.video_fullscreen;
    setStatus(s, s.video_fullscreen ? "video fullscreen on" : "video fullscreen off");
    if (s.playing) launchCurrentAt(s, currentPosition(s));
}

// A position within kEndTolerance before the end counts as the end. An unknown or zero length
// never does.
bool reachedKnownEnd(const State& s, double position) {
    return s.duration_known && s.track_duration > 0 && position >= s.track_duration - kEndTolerance;
}

void drainPlayerOutput(State& s) { ffplay_output::drain(s.player_out); }

void pollPlayback(State& s) {
    pollProbeAndWave(s);
    // Done on every call, before the early returns, so that a running player does not block on a
    // full pipe.
    drainPlayerOutput(s);
    if (!s.proc || s.frame < kReapFromFrame) return;
    process::Exit exit;
    // Does not wait: a player that is still running ends the poll here until the next frame.
    if (!process::tryWait(*s.proc, &exit)) return;
    // Measured while `playing` still holds: the media seconds since the start or last resume.
    double elapsed = currentPosition(s) - s.playback_offset;
    logging::info("player: process exited after ", oneDecimal(s.playback_offset + elapsed), "s playback");
    ffplay_output::finish(s.player_out);  // the child has ended: all it wrote is in the pipe
    // A player that failed (a failure line of its own, a non-zero status, a signal) did not reach
    // the end, whatever the clock says.
    bool clean = ffplay_output::clean(s.player_out, exit);
    bool finished = clean && reachedKnownEnd(s, s.playback_offset + elapsed);
    // Cleared as soon as the process is collected, because the system may reuse its id and a later
    // signal would then reach a stranger.
    s.proc.reset();
    s.playing = false;
    s.paused = false;
    if (!clean) logging::warn("player: ffplay: ", ffplay_output::reason(s.player_out, exit));
    // Stops here when the end was not reached and too little was played, so a list of broken files
    // is not raced through. A clean 3 second clip of known length still advances. The negated
    // comparison also treats NaN as too little.
    if (!finished && !(elapsed >= kMinPlayedSeconds)) {
        logging::warn("player: track died too quickly (", oneDecimal(elapsed), "s), not advancing");
        setStatus(s, "playback failed - check file/codec");
        return;
    }
    // At least two entries are needed, since nextTrack would wrap a single one round and replay it
    // for ever.
    bool more = false;
    if (s.active_source == PlaybackSource::playlist) {
        Playlist* pl = currentPlaybackPlaylist(s);
        more = pl && pl->items.size() >= 2;
    } else {
        more = s.search_results.size() >= 2;
    }
    if (more) {
        logging::info("player: advancing to next track");
        nextTrack(s);
    } else {
        logging::info("player: playback complete (no more tracks)");
    }
}

}  // namespace player_tab
