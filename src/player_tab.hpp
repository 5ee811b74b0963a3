// The media player of the settings window, without its drawing: the whole player state, its
// state file, media indexes and folder scanning, local and semantic search, playlist editing,
// the launch of the player program with its duration probe and waveform, and the headless
// re-indexing mode. Everything runs on one thread (the settings window's main thread, or the
// only thread of the headless mode); the state has no lock.
#pragma once
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ffplay_output.hpp"
#include "platform/errors.hpp"
#include "toolkit/toolkit.hpp"

namespace player_tab {

// A text box or status buffer of fixed capacity: no allocation per keystroke. `len` bytes of
// `data` are valid; writers keep len <= N (text boxes keep it at most N - 1).
template <size_t N>
struct FixedText {
    static constexpr size_t capacity = N;
    char data[N] = {};
    size_t len = 0;
    std::string_view view() const { return {data, len}; }
    // Replaces the text with at most `limit` bytes of `s` (the rest of the buffer is zeroed).
    void set(std::string_view s, size_t limit = N) {
        size_t n = s.size() < limit ? s.size() : limit;
        if (n > N) n = N;
        std::memset(data, 0, N);
        if (n > 0) std::memcpy(data, s.data(), n);  // clear() passes an empty view with a null pointer
        len = n;
    }
    void clear() { set({}); }
};

enum class PlaybackSource : uint8_t { library = 0, playlist = 1 };
enum class ParseMode : uint8_t { none = 0, index = 1, library = 2, metadata = 3, playlist = 4 };
enum class VolumeDragSource : uint8_t { none = 0, main = 1, footer = 2 };

struct Playlist {
    std::string name;
    std::vector<std::string> items;  // media paths, no two equal
    void deinit() {
        name = {};
        items = {};
    }
};

struct MediaIndex {
    std::string name;
    std::vector<std::string> roots;  // existing folders, resolved, no two equal
    void deinit() {
        name = {};
        roots = {};
    }
};

// Search keys of one library entry, built once and kept beside the library.
struct SearchIndexEntry {
    std::string name_lower;  // track stem, ASCII lower case
    std::string path_lower;  // whole path, ASCII lower case
    std::string name_fold;   // letters and digits of the stem, lower case
    std::string path_fold;   // letters and digits of the path, lower case
    void deinit() { *this = {}; }
};

struct SearchResult {
    size_t idx = 0;     // into State::library
    int32_t score = 0;  // higher ranks first
};

// The ranked result rows: best score first, equal scores in arrival order. The rows are kept in
// one run per distinct score, so placing a row appends it to its score's run instead of moving
// every row ranked behind it; reading row i finds its run through the runs' first rows, which
// are counted again only after the runs changed.
//
// A run's rows lie in chunks of kChunkRows taken from a pool the list keeps: clearing the list
// hands every chunk back without freeing it, and reserve() fills the pool (memory written, so
// its pages exist) for a given number of rows ahead of time. Ranking a list no longer than the
// reservation then neither allocates nor touches memory the process has not used yet.
class ResultList {
public:
    static constexpr size_t kChunkRows = 64;

private:
    static constexpr size_t kSlabChunks = 256;  // chunks per pool allocation (256 KiB)
    // Chunks beyond one per kChunkRows rows: every run's last chunk may be partly empty.
    static constexpr size_t kSpareChunks = 1024;
    struct Run {
        int32_t score;
        size_t size = 0;
        std::vector<uint32_t> chunks;  // pool chunk numbers, in row order
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SearchResult;
        using difference_type = std::ptrdiff_t;
        using pointer = const SearchResult*;
        using reference = const SearchResult&;
        const_iterator() = default;
        reference operator*() const { return list_->rowOf(list_->runs_[run_], pos_); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++pos_ == list_->runs_[run_].size) {
                ++run_;
                pos_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const { return run_ == o.run_ && pos_ == o.pos_; }

    private:
        friend class ResultList;
        const_iterator(const ResultList* list, size_t run) : list_(list), run_(run) {}
        const ResultList* list_ = nullptr;
        size_t run_ = 0, pos_ = 0;
    };

    ResultList() = default;
    ResultList(std::initializer_list<SearchResult> rows) { *this = rows; }
    ResultList& operator=(std::initializer_list<SearchResult> rows) {
        clear();
        for (const auto& r : rows) insert(r);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Row `row` (below size()).
    const SearchResult& operator[](size_t row) const;
    const SearchResult& front() const { return rowOf(runs_.front(), 0); }
    const SearchResult& back() const { return rowOf(runs_.back(), runs_.back().size - 1); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, runs_.size()}; }

    // Places the row behind every row scoring the same or higher. Only OutOfMemory (thrown as
    // std::bad_alloc, the list unchanged) can fail.
    void insert(SearchResult r);
    void push_back(SearchResult r) { insert(r); }
    void clear();
    // Keeps the first n rows (n not above size()).
    void resize(size_t n);
    // Fills the pool for a list of n rows (throws std::bad_alloc; what was added stays).
    void reserve(size_t n);
    // Rows the pool holds without allocating, however they fall into runs of up to
    // kSpareChunks distinct scores.
    size_t reserved() const {
        size_t chunks = slabs_.size() * kSlabChunks;
        return chunks > kSpareChunks ? (chunks - kSpareChunks) * kChunkRows : 0;
    }

private:
    const SearchResult& rowOf(const Run& run, size_t i) const {
        uint32_t c = run.chunks[i / kChunkRows];
        return slabs_[c / kSlabChunks][(c % kSlabChunks) * kChunkRows + i % kChunkRows];
    }
    SearchResult& rowOf(Run& run, size_t i) {
        uint32_t c = run.chunks[i / kChunkRows];
        return slabs_[c / kSlabChunks][(c % kSlabChunks) * kChunkRows + i % kChunkRows];
    }
    // A free chunk of the pool, the pool grown by one allocation when all are taken.
    uint32_t takeChunk();
    void addSlab();

    std::vector<Run> runs_;  // descending scores, none empty
    size_t size_ = 0;
    std::vector<std::unique_ptr<SearchResult[]>> slabs_;  // the pool
    size_t chunks_taken_ = 0;  // chunks [0, chunks_taken_) belong to runs
    mutable std::vector<size_t> starts_;  // first row of each run, valid when starts_valid_
    mutable bool starts_valid_ = true;
};

// Library indices of listed result rows chained by a hash of their track stem, in flat arrays:
// adding a row and clearing the whole table (a new epoch) cost the same at any list length,
// and no node-based table is rehashed or freed row by row in the middle of a frame. reserve()
// sizes and writes both arrays ahead, so adding up to the reserved count touches no new memory.
struct ResultStems {
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Head {
        uint32_t epoch = 0;  // the chain is empty unless this is the table's epoch
        uint32_t first = kNone;
    };
    struct Entry {
        uint64_t key = 0;
        uint32_t idx = 0;  // library index (a library has fewer than 2^32 entries)
        uint32_t next = kNone;
    };
    std::vector<Head> heads;     // a power of two long, or empty
    std::vector<Entry> entries;  // [0, used) added since the last clear; the rest is room
    size_t used = 0;
    uint32_t epoch = 1;
    size_t rows = 0;  // result rows the table describes

    void clear();
    // Room for n rows without growing; keeps the entries.
    void reserve(size_t n);
    size_t reserved() const { return std::min(heads.size(), entries.size()); }
    void add(uint64_t key, size_t idx);
    // Starts loading the chain head of `key` for an add or lookup a little later.
    void prefetch(uint64_t key) const {
        if (!heads.empty()) __builtin_prefetch(&heads[key & (heads.size() - 1)]);
    }
    // Calls f(idx) for each added row whose key equals `key`, until f returns true; returns
    // whether one did.
    template <typename F>
    bool any(uint64_t key, F&& f) const {
        if (heads.empty()) return false;
        const Head& h = heads[key & (heads.size() - 1)];
        if (h.epoch != epoch) return false;
        for (uint32_t e = h.first; e != kNone; e = entries[e].next)
            if (entries[e].key == key && f(size_t{entries[e].idx})) return true;
        return false;
    }

private:
    void relink(size_t size);
};

// The running duration probe: its pid and the read end of its standard output.
struct ProbeProc {
    pid_t pid = -1;
    int stdout_fd = -1;
};

// A folder handed to the desktop's file manager (xdg-open) whose run has not ended yet: it is
// looked at each frame, never waited for inside one.
struct FolderOpening {
    pid_t pid = -1;
    std::string folder;
};

// Where discovery and the default index look. Tests give their own (every folder inside their
// temporary tree); a state without one uses defaultDiscovery().
struct Discovery {
    std::optional<std::string> home;        // the home folder, when known
    std::vector<std::string> candidates;    // fixed candidate folders, tried after the home ones
    std::vector<std::string> mount_bases;   // folders whose sub-folders may hold media
    std::string default_root;               // offered to a new "Local Media" index
};
// HOME from the environment; candidates $HOME/Music and $HOME/Videos; mount bases "/media",
// "/mnt", "/run/media"; default root $HOME/Music.
Discovery defaultDiscovery();

inline constexpr size_t kStatusCap = 160;
inline constexpr uint32_t kStatusFrames = 180;
inline constexpr size_t kWaveformBuckets = 200;
inline constexpr size_t kArtworkSlots = 100;
inline constexpr size_t kMaxPath = 4096;
inline constexpr std::string_view kDefaultRuxaUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kStateHeader = "#velmoranyorn-player-v2";
inline constexpr std::string_view kStateFileName = "player_playlist.m3u";
inline constexpr size_t kStateFileMax = 64u * 1024 * 1024;
inline constexpr std::array<float, 5> kSpeeds = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};

// The whole player state. A default-constructed value is the built-in template.
struct State {
    // Playback (clock readings are nanoseconds of the real-time clock).
    int64_t playback_start_ns = 0;
    int64_t last_scan_ns = 0;  // end of the last completed scan; persisted
    std::optional<pid_t> proc;  // the running player program
    // What the running player says on its standard error: a failure line of its own makes its
    // end a failure, however close the clock says it came to the track's end.
    ffplay_output::Reader player_out;
    size_t selected_playlist_row = 0;

    // Library: library[i] has durations[i] (0 = unknown) and, once built, search_index[i].
    std::vector<std::string> library;
    std::vector<double> durations;
    std::vector<SearchIndexEntry> search_index;  // a prefix of the library
    // Library indices by hash of their path, for the duplicate check of insertLibrary. Rebuilt
    // whenever its entry count no longer matches the library; code that changes library entries
    // in place or replaces the list without changing its length calls invalidateLibraryLookup.
    std::unordered_map<uint64_t, std::vector<size_t>> library_lookup;
    size_t library_lookup_rows = 0;
    ResultList search_results;    // best first, ties in arrival order
    // Listed library indices by hash of their lower-cased track stem, so that the duplicate
    // check of each new row does not pass over the whole list. Kept by insertSearchResult,
    // advanceSearch and clearSearchResults; rebuilt when its row count no longer matches
    // search_results.
    ResultStems result_stems;
    std::vector<Playlist> playlists;             // the first is the queue
    std::vector<MediaIndex> indexes;

    size_t selected_index = 0;     // media index (used limited to the last)
    size_t selected_playlist = 0;  // playlist shown and edited (used limited to the last)
    size_t current_playlist = 0;   // playlist being played when active_source is playlist
    size_t current_index = 0;      // current track in the library or in current_playlist
    size_t playlist_scroll = 0;
    size_t selected_library_row = 0;
    double playback_offset = 0;  // media seconds at playback_start_ns (frozen while paused)
    size_t artwork_next_index = 0;
    size_t library_scroll = 0;
    double track_duration = 0;
    std::optional<ProbeProc> probe_proc;
    double last_click_time = -1.0;
    size_t last_click_row = 0;
    size_t search_scan_index = 0;  // next library entry to score
    size_t speed_idx = 0;          // into kSpeeds
    std::vector<std::string> discovered_dirs;
    float volume = 0.72f;
    std::optional<pid_t> wave_pid;  // the running waveform generator
    std::vector<FolderOpening> folder_openings;
    std::string wave_file;          // its private output file, removed once read
    uint32_t status_timer = 0;      // frames the status text stays visible
    uint32_t frame = 0;             // frames since the current track was started
    std::array<float, kWaveformBuckets> waveform_data{};
    std::array<std::optional<toolkit::Texture>, kArtworkSlots> artwork;

    // Text boxes and the status line.
    FixedText<kStatusCap> status;
    bool editing_playlist_name = false;
    bool editing_index_name = false;
    FixedText<96> index_name;
    FixedText<96> playlist_name;
    bool editing_manual = false;
    FixedText<512> manual_path;
    FixedText<256> query;
    FixedText<256> query_lower;  // trimmed query, ASCII lower case
    FixedText<256> query_fold;   // letters and digits of the trimmed query, lower case
    bool editing_query = false;

    bool include_audio = true;  // persisted
    bool include_video = true;  // persisted
    bool include_markdown = false;  // persisted
    bool speed_menu_open = false;
    bool volume_dragging = false;
    VolumeDragSource volume_drag_source = VolumeDragSource::none;
    bool search_pending = false;
    PlaybackSource last_click_src = PlaybackSource::library;
    bool paused = false;
    bool duration_known = false;
    bool playing = false;
    bool waveform_ready = false;
    bool artwork_loaded = false;
    bool shuffle = false;  // persisted
    PlaybackSource active_source = PlaybackSource::library;
    bool library_loaded = false;
    // Saving is allowed. Cleared only when the state file exists but could not be read, so that
    // the unread file is never replaced.
    bool persist_state = true;
    bool video_fullscreen = false;
    bool use_embedding_search = false;
    FixedText<256> ruxa_url = makeRuxaUrl();  // never persisted
    bool initialized = false;

    // Test seam: where discovery looks (nullptr: defaultDiscovery()). Not owned.
    const Discovery* discovery = nullptr;

    static FixedText<256> makeRuxaUrl() {
        FixedText<256> t;
        t.set(kDefaultRuxaUrl);
        return t;
    }
};

// ---- state, accessors and status line ----

// Reads the state file once and prepares the queue, the default index, discovered folders and
// the status text. Errors: EnvironmentVariableNotFound (HOME unset), NameTooLong, FileTooBig,
// OutOfMemory and the file system's open and read errors other than FileNotFound.
Result<void> init(State& state);
// Stops every child process, unloads artwork and puts the template back.
void deinit(State& state);

Result<std::string> playlistPath();
Result<void> loadState(State& state);
// Writes the state file (temporary file in the same folder, then rename). Does nothing while
// persist_state is off. Errors: EnvironmentVariableNotFound, InvalidPath, file-system errors.
Result<void> saveState(State& state);
// The state file's text as saveState writes it.
std::string composeStateFile(const State& state);
void clearLoadedState(State& state);

std::optional<std::string_view> currentPath(const State& state);
Playlist* currentPlaybackPlaylist(State& state);
Playlist* getSelectedPlaylist(State& state);
MediaIndex* selectedIndex(State& state);
std::optional<size_t> libraryIndexOf(const State& state, std::string_view path);
double libraryDurationAt(const State& state, size_t i);
void setDurationForPath(State& state, std::string_view path, double seconds);
Result<void> ensurePlaylistExists(State& state);
Result<void> ensureIndexExists(State& state);

// Copies at most the first 160 bytes and shows them for 180 frames.
void setStatus(State& state, std::string_view text);
// A composed message: shown only when it fits in 160 bytes, else the previous status stays.
void setStatusIfFits(State& state, std::string_view text);

// Unsigned decimal as the state file writes it (optional '+', '_' between digits).
std::optional<uint64_t> parseUnsigned(std::string_view s);
std::optional<int64_t> parseSigned(std::string_view s);

// ---- file types, paths, indexes and scanning ----

inline constexpr std::array<std::string_view, 7> VIDEO_EXTS = {".mp4", ".mkv", ".avi", ".webm", ".mov", ".flv", ".wmv"};
inline constexpr std::array<std::string_view, 8> AUDIO_EXTS = {".mp3", ".opus", ".flac", ".wav",
                                                               ".m4a", ".aac", ".ogg", ".wma"};
inline constexpr std::array<std::string_view, 3> MARKDOWN_EXTS = {".md", ".markdown", ".mdown"};

bool hasExtension(std::string_view path, std::span<const std::string_view> table);
bool isVideo(std::string_view path);
bool isAudio(std::string_view path);
bool isMedia(std::string_view path);
inline bool isIndexableFile(std::string_view path) { return isMedia(path); }
bool shouldIndexPath(const State& state, std::string_view path);
// The text after the last '/' or '\\' (the whole text without either).
std::string_view trackName(std::string_view path);
// The track name cut before its last '.'.
std::string_view normalizeTrackName(std::string_view path);

// Trimmed, media extension required, resolved (kept as trimmed when resolving fails), existing.
// A path holding a line feed is refused: the state file could not hold it.
std::optional<std::string> canonicalizeMediaPath(std::string_view text);
// Returns the library index of the path (new or existing), or nothing for an unusable path.
Result<std::optional<size_t>> insertLibrary(State& state, std::string_view text);
// insertLibrary for a path that is canonical already: a regular file found by a walk that
// started from a resolved folder and joined the names it listed (no link, no "." or ".."
// anywhere in it). Only what resolving would refuse is checked: a line feed, the length.
Result<std::optional<size_t>> insertCanonicalLibraryPath(State& state, std::string path);
inline void invalidateLibraryLookup(State& state) {
    state.library_lookup.clear();
    state.library_lookup_rows = 0;
}
Result<bool> addRootToIndex(MediaIndex& index, std::string_view path);
Result<bool> addRootToSelectedIndex(State& state, std::string_view path);
void refreshDiscoveredDirs(State& state);
std::vector<std::string> discoverMediaDirs(const Discovery& d);

// Number of new library entries.
Result<size_t> scanIndexedDir(State& state, std::string_view root);
Result<void> scanSpecificDir(State& state, std::string_view folder);
Result<void> autoIndex(State& state, bool seed_queue_if_empty);
Result<void> seedQueueFromLibrary(State& state);

// What a drop of paths did: the caller plays `chosen` (already made current) from the start.
struct DropOutcome {
    size_t files = 0;
    size_t folders = 0;
    std::optional<size_t> chosen;  // library index
};
// Takes dropped paths in (steps shared by the window's drop handler and tests).
DropOutcome dropPaths(State& state, std::span<const std::string> paths);
// The window's per-frame drop handler: takes the toolkit's dropped paths and plays the chosen
// track.
void handleFileDrop(State& state);
void addManualPath(State& state);
void renameSelectedIndex(State& state);
// The --player-reindex mode body: init, rescan every root of every index, save, log a summary.
Result<void> reindexHeadless(State& state);

// ---- local search ----

SearchIndexEntry buildSearchIndexEntry(std::string_view path);
void queueSearchRebuild(State& state);
inline constexpr size_t kSearchStepItems = 4096;
Result<void> advanceSearch(State& state);
int32_t searchScore(std::string_view ql, std::string_view qf, const SearchIndexEntry& e);
Result<void> insertSearchResult(State& state, SearchResult result);
// Empties the result list (its storage kept) with its duplicate index.
void clearSearchResults(State& state);
void setQuickQuery(State& state, std::string_view text);
// First result row whose library index is idx.
std::optional<size_t> resultPosForLibraryIndex(const State& state, size_t idx);

// ---- semantic search ----

// The request body for a query (already trimmed).
std::string ruxaRequestBody(std::string_view query);
// Applies a reply text to the result list (the part after the request; exposed for tests).
void applyRuxaReply(State& state, std::string_view reply);
void searchRuxa(State& state);

// ---- playlists ----

Result<bool> addPathToPlaylist(Playlist& playlist, std::string_view path,
                               std::optional<size_t> insert_at = std::nullopt);
std::string_view selectedLibraryPath(const State& state);
void addSelectedLibraryToPlaylist(State& state);
void removeSelectedPlaylistItem(State& state);
void moveSelectedPlaylistItem(State& state, int delta);

// ---- playback launch, probe and waveform ----

// Stops the running player (SIGCONT, SIGKILL, wait) and clears playing/paused.
void kill(State& state);
// A start below this many seconds is a fresh start.
inline constexpr double kFreshStartBelow = 0.5;
// Starts the current track at `start` seconds (a start below kFreshStartBelow is a fresh start).
void launchCurrentAt(State& state, double start);
inline void launchCurrent(State& state) { launchCurrentAt(state, 0); }
float currentSpeed(const State& state);
// A speed as shown ("1.25x"; "1.00x" when it cannot be written).
std::string speedText(float speed);
int32_t currentVolumePercent(const State& state);
// The player program's argument vector for `path` (program first).
std::vector<std::string> ffplayArgs(const State& state, std::string_view program, std::string_view path,
                                    double start);
double durationForPath(const State& state, std::string_view path);
// Seconds with one decimal ("12.5"; "0" when it cannot be written), for the log.
std::string oneDecimal(double seconds);

void launchProbe(State& state, std::string_view path);
void launchWaveformGen(State& state, std::string_view path);
void killProbe(State& state);
// SIGKILL and a wait for that child, so that it is reaped; clears pid.
void killPid(std::optional<pid_t>& pid);
// killPid on wave_pid, and removes the generator's output file.
void killWaveform(State& state);
void pollProbeAndWave(State& state);
// Reads a waveform file into waveform_data (unchanged on any failure).
void loadWaveformFile(State& state, const std::string& path);
// The 200 levels of raw unsigned 8-bit samples; false when there are fewer than 10 bytes.
bool computeWaveform(std::string_view bytes, std::array<float, kWaveformBuckets>& out);

// ---- playback engine: pause and resume, track changes, restarts, the clock and the poll ----

// The media position in seconds: the frozen offset while stopped or paused, else the offset plus
// the wall time since the start or last resume, scaled by the speed (limited to a known
// duration).
double currentPosition(const State& state);
// Play, pause or resume (the play button and Space).
void togglePlayback(State& state);
void pausePlayback(State& state);
void resumePlayback(State& state);
// Start the selected playlist row / library result row from 0.
void playSelectedPlaylist(State& state);
void playSelectedLibrary(State& state);
// Next and previous track of the current source, started from 0 (next honours shuffle).
void nextTrack(State& state);
void prevTrack(State& state);
// Restart the current track at a position (starts playback when stopped or paused).
void seekTo(State& state, double position);
// Announce the stored volume and restart a playing child with it.
void applyVolume(State& state);
// Step to the next speed (wrapping) and restart a playing child at the same media position.
void cycleSpeed(State& state);
// Announce the stored speed and restart a playing child at `resume_at`.
void applySpeedAt(State& state, double resume_at);
bool currentIsVideo(const State& state);
void toggleVideoFullscreen(State& state);
// Frames after a launch before the player's exit is looked for, and the media seconds a child
// must have played for its exit to count as the end of the track when it did not reach the
// known end (a track of unknown length, or one that stopped early).
inline constexpr uint32_t kReapFromFrame = 16;
inline constexpr double kMinPlayedSeconds = 5.0;
// How close to a known duration the position must be for an exit to be the track's end.
inline constexpr double kEndTolerance = 0.5;
// True when the player's exit at `position` seconds is the end of the track: the duration is
// known and the position is within kEndTolerance of it, however short the track.
bool reachedKnownEnd(const State& state, double position);
// The per-frame poll: collects the probe and the waveform generator and reaps an ended player
// without blocking, advancing to the next track when the track ended normally. An end counts as
// the known end only when the player exited with status 0 and printed no failure line of its
// own (an ffplay that cannot open the sound device or the file exits with status 0 at once,
// which the clock alone would take for the end of a short track).
void pollPlayback(State& state);
// Reads what the running player wrote to its standard error, without blocking. The window calls
// it every frame, also while another tab is shown and nothing else of the player runs, so that a
// player that keeps writing error lines never stalls on a full pipe.
void drainPlayerOutput(State& state);

// The shuffle's random source: xoshiro256** seeded through SplitMix64, with an unbiased draw
// below n (multiply-shift with rejection).
struct ShuffleRng {
    uint64_t s[4];
    explicit ShuffleRng(uint64_t seed);
    uint64_t next();
    // Uniform in [0, n); n must be at least 1.
    uint64_t below(uint64_t n);
};

// ---- keyboard and frame step ----

// The Player tab's whole per-frame work: dropped files, text boxes or shortcuts, one search
// step, the poll and the frame and status counters.
void handleInput(State& state);
// Whether the tab needs continuous redrawing this frame.
bool wantsRealtimeDraw(State& state);
// Applies one key event to a text box: a printable ASCII character is appended (up to max_len
// bytes), Backspace removes the last byte; true when the text changed.
bool handleTextKey(char* buffer, size_t& len, size_t max_len, const toolkit::KeyEvent& ev);
// This frame's key events in order through handleTextKey; true when the text changed.
bool handleTextInput(char* buffer, size_t& len, size_t max_len);
// Moves the focus to the next text box: search, manual path, playlist name, index name.
void cycleInputFocus(State& state);

// ---- end of playback engine and keyboard ----

}  // namespace player_tab
