// The player's state file "player_playlist.m3u": the current format (a header line, settings
// keys and [I]/[L]/[M]/[P] sections) and the legacy format (a plain list of queue paths), its
// reader and its writer. The file has no escaping; paths holding a line feed never enter the
// state and are left out by the writer as a last guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

// Digits with an optional leading sign; '_' is allowed between two digits.
template <typename T>
std::optional<T> parseDecimal(std::string_view s, bool allow_minus) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    T acc = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (i == 0 || i + 1 == s.size() || s[i - 1] == '_') return std::nullopt;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        T digit = static_cast<T>(c - '0');
        if constexpr (std::is_signed_v<T>) {
            if (__builtin_mul_overflow(acc, T(10), &acc) || __builtin_sub_overflow(acc, digit, &acc))
                return std::nullopt;
        } else {
            if (__builtin_mul_overflow(acc, T(10), &acc) || __builtin_add_overflow(acc, digit, &acc))
                return std::nullopt;
        }
    }
    if constexpr (std::is_signed_v<T>) {
        if (!neg) {
            if (acc == std::numeric_limits<T>::min()) return std::nullopt;
            return static_cast<T>(-acc);
        }
        return acc;
    } else {
        return acc;
    }
}

std::string_view trimCr(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool restAfter(std::string_view line, std::string_view prefix, std::string_view& rest) {
    if (!strutil::startsWith(line, prefix)) return false;
    rest = line.substr(prefix.size());
    return true;
}

bool hasLineBreak(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// Paths already taken while loading, as their full hashes with a position in the list that holds
// the path (the library or the open playlist): open addressing over a power-of-two array, so a
// lookup touches one slot and reads the path only when the hashes agree, and growing never
// re-reads a path. A node-based table spends its time on allocations and on the cache misses
// of its chains, which grows faster than the library.
class SeenPaths {
public:
    static uint64_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

    // The position recorded for the path; `at` gives the path held at a recorded position.
    template <typename At>
    std::optional<size_t> find(std::string_view path, uint64_t h, At&& at) const {
        if (slots_.empty()) return std::nullopt;
        size_t mask = slots_.size() - 1;
        uint32_t t = tag(h);
        for (size_t i = t & mask;; i = (i + 1) & mask) {
            const Slot& sl = slots_[i];
            if (sl.pos_plus1 == 0) return std::nullopt;
            if (sl.tag == t && at(sl.pos_plus1 - 1) == path) return sl.pos_plus1 - 1;
        }
    }
    // Starts loading the slot where a lookup of h begins, for a lookup a few lines later.
    void prefetch(uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[tag(h) & (slots_.size() - 1)]);
    }
    // Room for n paths without growing.
    void reserve(size_t n) {
        if (2 * n > slots_.size()) grow(std::bit_ceil(2 * n));
    }
    // Records a path known not to be present yet.
    void insert(uint64_t h, size_t pos) {
        if (2 * (used_ + 1) > slots_.size()) grow(slots_.empty() ? 512 : slots_.size() * 2);
        place(Slot{tag(h), static_cast<uint32_t>(pos + 1)});
        ++used_;
    }
    void clear() {
        if (used_ == 0) return;
        // A table left big by a long playlist is not wiped in full for each short one after it.
        if (slots_.size() > 8 * std::max<size_t>(used_, 256))
            slots_.assign(512, Slot{});
        else
            std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
    }

private:
    // Eight bytes a slot keep a million paths' table within 16 MiB: positions fit in 32 bits
    // (a 64 MiB file has fewer lines), and the high half of the hash, which also picks the
    // slot, tells most paths apart before any path is read.
    struct Slot {
        uint32_t tag = 0;
        uint32_t pos_plus1 = 0;  // 0: empty
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;

    static uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
    void place(Slot sl) {
        size_t mask = slots_.size() - 1;
        size_t i = sl.tag & mask;
        while (slots_[i].pos_plus1 != 0) i = (i + 1) & mask;
        slots_[i] = sl;
    }
    void grow(size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        for (const Slot& sl : old)
            if (sl.pos_plus1 != 0) place(sl);
    }
};

// The file's lines one by one, each without its trailing carriage returns; the text after the
// last line feed is a last (possibly empty) line.
struct LineCursor {
    std::string_view rest;
    bool done = false;
    std::optional<std::string_view> next() {
        if (done) return std::nullopt;
        auto nl = rest.find('\n');
        auto line = trimCr(rest.substr(0, nl));
        if (nl == std::string_view::npos) {
            done = true;
            rest = {};
        } else {
            rest.remove_prefix(nl + 1);
        }
        return line;
    }
};

// A key or marker begins with '#' or '['; any other non-empty line belongs to the open section.
bool isSectionLine(std::string_view line) { return !line.empty() && line[0] != '#' && line[0] != '['; }

// A line that opens or closes a section in the current format.
bool changesSection(std::string_view line) {
    return line == "[L]" || line == "[M]" || line == "[/L]" || line == "[/M]" || line == "[/I]" || line == "[/P]" ||
           line.starts_with("[I]") || line.starts_with("[P]");
}

// The path lines of the section whose body starts at `text` (up to the line that changes the
// section), and their bytes: the most entries the section can add.
struct SectionSize {
    size_t lines = 0, bytes = 0;
};
SectionSize measureSection(std::string_view text) {
    SectionSize n;
    LineCursor cur{text};
    while (auto line = cur.next()) {
        if (isSectionLine(*line)) {
            ++n.lines;
            n.bytes += line->size() + 1;
        } else if (!line->empty() && changesSection(*line)) {
            break;
        }
    }
    return n;
}

// Room for `more` entries beyond `have` in a list, grown at least twofold so that many small
// sections do not each reallocate it. A failed reservation only means the list grows later.
template <typename V>
void reserveMore(V& v, size_t more) {
    size_t want = v.size() + more;
    if (want <= v.capacity()) return;
    try {
        v.reserve(std::max(want, 2 * v.capacity()));
    } catch (const std::bad_alloc&) {
    }
}

// A lookup table is filled when reserved: it is sized to at most one path per 16 bytes of the
// section, so that a section of many repeated short lines does not claim a large table.
void reserveSeen(SeenPaths& seen, size_t have, SectionSize sec) {
    try {
        seen.reserve(have + std::min(sec.lines, sec.bytes / 16 + 1));
    } catch (const std::bad_alloc&) {
    }
}

struct Loader {
    explicit Loader(State& s) : state(s) {}
    State& state;
    SeenPaths library_seen;  // positions in state.library
    SeenPaths queue_seen;    // positions in the items of the playlist being read
    ParseMode mode = ParseMode::none;
    MediaIndex* open_index = nullptr;
    Playlist* open_playlist = nullptr;
    uint64_t sel_playlist = 0, sel_index = 0, cur_playlist = 0, cur_index = 0;
    PlaybackSource source = PlaybackSource::library;
    size_t next_duration = 0;  // library entry just past the last duration line's
    std::string_view ahead;    // the file after the line being processed

    std::optional<size_t> libraryIndexOf(std::string_view path, uint64_t h) const {
        return library_seen.find(path, h, [this](size_t i) { return std::string_view(state.library[i]); });
    }
};

// A trimmed line that the saved file would hand back as a key or a section marker ("#...",
// "[...]") is no path: taking it would make the next load read another state.
bool readsAsKeyOrMarker(std::string_view path) { return path.starts_with('#') || path.starts_with('['); }

// A path line of the library or of a playlist, trimmed, with its hash; `path` is empty when
// the line is no path for that list.
struct SectionPath {
    std::string_view path;
    uint64_t hash = 0;
};

// The loader's library rule: trimmed, media extension required, neither resolved nor checked
// for existence.
SectionPath libraryPathOf(std::string_view text) {
    auto path = strutil::trim(text);
    if (path.empty() || readsAsKeyOrMarker(path) || !isMedia(path)) return {};
    return {path, SeenPaths::hash(path)};
}

SectionPath playlistPathOf(std::string_view text) {
    auto path = strutil::trim(text);
    if (path.empty() || readsAsKeyOrMarker(path)) return {};
    return {path, SeenPaths::hash(path)};
}

// The loader's library insertion of a path taken by libraryPathOf; search keys are left to the
// incremental search step.
Result<std::optional<size_t>> insertLibraryPath(Loader& ld, SectionPath p) {
    if (p.path.empty()) return std::optional<size_t>{};
    if (auto found = ld.libraryIndexOf(p.path, p.hash)) return found;
    State& s = ld.state;
    size_t idx = s.library.size();
    try {
        s.library.emplace_back(p.path);
        try {
            s.durations.push_back(0);
            try {
                ld.library_seen.insert(p.hash, idx);
            } catch (...) {
                s.durations.pop_back();
                throw;
            }
        } catch (...) {
            s.library.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return std::optional<size_t>{idx};
}

Result<std::optional<size_t>> insertLibraryTrustedSeen(Loader& ld, std::string_view text) {
    return insertLibraryPath(ld, libraryPathOf(text));
}

// Appends a path taken by playlistPathOf unless the playlist has it.
Result<bool> addPlaylistPath(Playlist& pl, SeenPaths& seen, SectionPath p) {
    if (p.path.empty()) return false;
    if (seen.find(p.path, p.hash, [&pl](size_t i) { return std::string_view(pl.items[i]); })) return false;
    try {
        pl.items.emplace_back(p.path);
        try {
            seen.insert(p.hash, pl.items.size() - 1);
        } catch (...) {
            pl.items.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return true;
}

Result<bool> addPathToPlaylistTrustedSeen(Playlist& pl, SeenPaths& seen, std::string_view text) {
    return addPlaylistPath(pl, seen, playlistPathOf(text));
}

void loadDurationLine(Loader& ld, std::string_view line) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    double secs = 0;
    auto num = line.substr(0, tab);
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), secs);
    if (ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(secs) || !(secs > 0)) return;
    auto path = strutil::trim(line.substr(tab + 1));
    // The writer lists durations in library order, so the entry is first looked for just past
    // the previous one: neighbours in memory, where a hash lookup lands anywhere in a large
    // table. The library is unique, so wherever the path is found is its entry.
    const auto& lib = ld.state.library;
    std::optional<size_t> i;
    for (size_t j = ld.next_duration; j < lib.size() && j < ld.next_duration + 4; ++j)
        if (lib[j] == path) {
            i = j;
            break;
        }
    if (!i) i = ld.libraryIndexOf(path, SeenPaths::hash(path));
    if (!i) return;
    ld.next_duration = *i + 1;
    if (*i < ld.state.durations.size()) ld.state.durations[*i] = secs;
}

Result<void> processSectionLine(Loader& ld, std::string_view line);

// One non-empty line of the current format.
Result<void> processStateLine(Loader& ld, std::string_view line) {
    State& s = ld.state;
    std::string_view rest;
    auto num = [](std::string_view r) { return parseUnsigned(r).value_or(0); };
    // Every key and section marker begins with '#' or '['; the lines of a section (paths,
    // durations) go straight to it instead of through every rule.
    if (line[0] != '#' && line[0] != '[') return processSectionLine(ld, line);
    if (line == kStateHeader) return {};
    if (restAfter(line, "#selected:", rest)) { ld.sel_playlist = num(rest); return {}; }
    if (restAfter(line, "#selected_index:", rest)) { ld.sel_index = num(rest); return {}; }
    if (restAfter(line, "#current_source:", rest)) {
        ld.source = rest == "playlist" ? PlaybackSource::playlist : PlaybackSource::library;
        return {};
    }
    if (restAfter(line, "#current_index:", rest)) { ld.cur_index = num(rest); return {}; }
    if (restAfter(line, "#current_playlist:", rest)) { ld.cur_playlist = num(rest); return {}; }
    if (restAfter(line, "#shuffle:", rest)) { s.shuffle = rest == "1"; return {}; }
    if (restAfter(line, "#last_scan_ns:", rest)) { s.last_scan_ns = parseSigned(rest).value_or(0); return {}; }
    if (restAfter(line, "#include_audio:", rest)) { s.include_audio = rest == "1"; return {}; }
    if (restAfter(line, "#include_video:", rest)) { s.include_video = rest == "1"; return {}; }
    if (restAfter(line, "#include_music:", rest)) {
        if (rest == "1") s.include_audio = true;
        return {};
    }
    if (restAfter(line, "#include_markdown:", rest)) { s.include_markdown = rest == "1"; return {}; }
    if (line == "[L]" || line == "[M]") {
        ld.mode = line == "[L]" ? ParseMode::library : ParseMode::metadata;
        ld.open_index = nullptr;
        ld.open_playlist = nullptr;
        if (ld.mode == ParseMode::library) {
            // Sized up front: neither the lists nor the table grow while the section is read.
            auto sec = measureSection(ld.ahead);
            reserveMore(s.library, sec.lines);
            reserveMore(s.durations, sec.lines);
            reserveSeen(ld.library_seen, s.library.size(), sec);
        }
        return {};
    }
    if (line == "[/L]" || line == "[/M]") { ld.mode = ParseMode::none; return {}; }
    try {
        if (restAfter(line, "[I]", rest)) {
            s.indexes.push_back(MediaIndex{std::string(rest), {}});
            // Pointers into the lists are taken afresh after every append.
            ld.open_index = &s.indexes.back();
            ld.open_playlist = nullptr;
            ld.mode = ParseMode::index;
            return {};
        }
        if (line == "[/I]") {
            ld.mode = ParseMode::none;
            ld.open_index = nullptr;
            return {};
        }
        if (restAfter(line, "[P]", rest)) {
            s.playlists.push_back(Playlist{std::string(rest), {}});
            ld.open_playlist = &s.playlists.back();
            ld.open_index = nullptr;
            ld.mode = ParseMode::playlist;
            ld.queue_seen.clear();
            auto sec = measureSection(ld.ahead);
            reserveMore(ld.open_playlist->items, sec.lines);
            reserveSeen(ld.queue_seen, 0, sec);
            return {};
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    if (line == "[/P]") {
        ld.mode = ParseMode::none;
        ld.queue_seen.clear();
        ld.open_playlist = nullptr;
        return {};
    }
    return processSectionLine(ld, line);
}

// A line that is no key or marker, by the section being read.
Result<void> processSectionLine(Loader& ld, std::string_view line) {
    switch (ld.mode) {
        case ParseMode::none: return {};
        case ParseMode::index:
            if (ld.open_index) (void)addRootToIndex(*ld.open_index, line);
            return {};
        case ParseMode::library: {
            auto r = insertLibraryTrustedSeen(ld, line);
            if (!r) return fail(r.error());
            return {};
        }
        case ParseMode::metadata: loadDurationLine(ld, line); return {};
        case ParseMode::playlist:
            if (ld.open_playlist) {
                auto r = addPathToPlaylistTrustedSeen(*ld.open_playlist, ld.queue_seen, line);
                if (!r) return fail(r.error());
            }
            return {};
    }
    return {};
}

size_t limitTo(uint64_t v, size_t count) {
    if (count == 0) return 0;
    return v < count - 1 ? static_cast<size_t>(v) : count - 1;
}

Result<void> ensureDefaults(State& s) {
    if (auto rc = ensurePlaylistExists(s); !rc) return rc;
    return ensureIndexExists(s);
}

// Shared last step of both formats: only the stored current index survives, as a library
// position.
void finishLoad(State& s) {
    s.selected_playlist_row = 0;
    s.playlist_scroll = 0;
    s.selected_playlist = 0;
    s.current_playlist = 0;
    s.active_source = PlaybackSource::library;
    s.current_index = limitTo(s.current_index, s.library.size());
}

// Path lines read ahead together, so that the table slots their lookups land on are loaded
// while the lines before them are taken: a large library's table does not fit in the cache,
// and a lookup that waits for memory line by line costs more per item the larger the library.
constexpr size_t kPathBatch = 32;

// The path lines of the open library or playlist section from `first` on, up to kPathBatch of
// them, taken in file order exactly as one by one. The cursor stops before the first line that
// is no path line.
Result<void> processPathLines(Loader& ld, LineCursor& cur, std::string_view first) {
    std::array<SectionPath, kPathBatch> batch;
    bool library = ld.mode == ParseMode::library;
    SeenPaths& seen = library ? ld.library_seen : ld.queue_seen;
    size_t n = 0;
    std::optional<std::string_view> line = first;
    while (true) {
        if (!line->empty()) {
            batch[n] = library ? libraryPathOf(*line) : playlistPathOf(*line);
            if (!batch[n].path.empty()) seen.prefetch(batch[n].hash);
            ++n;
        }
        if (n == kPathBatch) break;
        LineCursor before = cur;
        line = cur.next();
        if (!line) break;
        if (!line->empty() && !isSectionLine(*line)) {
            cur = before;
            break;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (library) {
            if (auto r = insertLibraryPath(ld, batch[i]); !r) return fail(r.error());
        } else if (auto r = addPlaylistPath(*ld.open_playlist, ld.queue_seen, batch[i]); !r) {
            return fail(r.error());
        }
    }
    return {};
}

Result<void> loadCurrent(Loader& ld, LineCursor cur) {
    State& s = ld.state;
    while (auto line = cur.next()) {
        if (line->empty()) continue;
        ld.ahead = cur.rest;
        bool paths = ld.mode == ParseMode::library || (ld.mode == ParseMode::playlist && ld.open_playlist);
        if (paths && isSectionLine(*line)) {
            if (auto rc = processPathLines(ld, cur, *line); !rc) return rc;
            continue;
        }
        if (auto rc = processStateLine(ld, *line); !rc) return rc;
    }
    if (auto rc = ensureDefaults(s); !rc) return rc;
    s.selected_playlist = limitTo(ld.sel_playlist, s.playlists.size());
    s.selected_index = limitTo(ld.sel_index, s.indexes.size());
    s.current_playlist = limitTo(ld.cur_playlist, s.playlists.size());
    s.active_source = ld.source;
    if (ld.source == PlaybackSource::playlist)
        s.current_index = limitTo(ld.cur_index, s.playlists[s.current_playlist].items.size());
    else
        s.current_index = limitTo(ld.cur_index, s.library.size());
    finishLoad(s);
    return {};
}

Result<void> loadLegacy(Loader& ld, LineCursor cur) {
    State& s = ld.state;
    if (auto rc = ensurePlaylistExists(s); !rc) return rc;
    auto sec = measureSection(cur.rest);
    reserveMore(s.library, sec.lines);
    reserveMore(s.durations, sec.lines);
    reserveSeen(ld.library_seen, 0, sec);
    reserveMore(s.playlists.front().items, sec.lines);
    reserveSeen(ld.queue_seen, 0, sec);
    uint64_t stored_current = 0;
    bool stored_shuffle = false;
    while (auto next = cur.next()) {
        std::string_view line = *next;
        std::string_view rest;
        if (line.empty()) continue;
        if (restAfter(line, "#current:", rest)) {
            stored_current = parseUnsigned(rest).value_or(0);
            continue;
        }
        if (restAfter(line, "#shuffle:", rest)) {
            stored_shuffle = rest == "1";
            continue;
        }
        // Other comment lines, and lines that the current form reads as section headers, are
        // no paths: once saved they would come back as something else.
        std::string_view trimmed = strutil::trim(line);
        if (trimmed.starts_with('#') || trimmed.starts_with("[I]") || trimmed.starts_with("[P]")) continue;
        auto idx = insertLibraryTrustedSeen(ld, line);
        if (!idx) return fail(idx.error());
        if (*idx) {
            auto r = addPathToPlaylistTrustedSeen(s.playlists.front(), ld.queue_seen, strutil::trim(line));
            if (!r) return fail(r.error());
        }
    }
    s.current_playlist = 0;
    s.active_source = PlaybackSource::playlist;
    s.current_index = limitTo(stored_current, s.playlists.front().items.size());
    s.shuffle = stored_shuffle;
    if (auto rc = ensureDefaults(s); !rc) return rc;
    finishLoad(s);
    return {};
}

void appendLine(std::string& out, std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
    out.push_back('\n');
}

}  // namespace

std::optional<uint64_t> parseUnsigned(std::string_view s) { return parseDecimal<uint64_t>(s, false); }
std::optional<int64_t> parseSigned(std::string_view s) { return parseDecimal<int64_t>(s, true); }

Result<std::string> playlistPath() {
    const char* home = std::getenv("HOME");
    if (!home) return fail(Error::EnvironmentVariableNotFound);
    try {
        return strutil::cat(home, "/.velmoranyorn/", kStateFileName);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

void clearLoadedState(State& s) {
    s.library.clear();
    invalidateLibraryLookup(s);
    s.durations.clear();
    s.search_index.clear();
    clearSearchResults(s);
    s.playlists.clear();
    s.indexes.clear();
    s.selected_index = s.selected_playlist = s.current_playlist = s.current_index = 0;
    s.playlist_scroll = s.selected_library_row = s.selected_playlist_row = s.library_scroll = 0;
    s.shuffle = false;
    s.active_source = PlaybackSource::library;
    s.last_scan_ns = 0;
    s.include_audio = s.include_video = true;
    s.include_markdown = false;
    s.editing_index_name = false;
    s.index_name.clear();
}

Result<void> loadState(State& state) {
    auto path = playlistPath();
    if (!path) return fail(path.error());
    if (path->size() >= kMaxPath) return fail(Error::NameTooLong);
    // Read at most one byte past the limit to tell an over-long file from one of exactly 64 MiB.
    auto text = fsutil::readFile(*path, kStateFileMax + 1);
    if (!text) {
        if (text.error() == Error::FileNotFound) return {};
        // An existing file that could not be read must never be replaced by a save.
        state.persist_state = false;
        logging::warn("player: state file unreadable (", text.error(), "); not saving this session");
        return fail(text.error());
    }
    if (text->size() > kStateFileMax) {
        state.persist_state = false;
        logging::warn("player: state file over 64 MiB; not saving this session");
        return fail(Error::FileTooBig);
    }
    try {
        clearLoadedState(state);
        Loader ld(state);
        // Each section is sized as it opens.
        LineCursor cur{*text};
        LineCursor first = cur;
        if (first.next() == kStateHeader) return loadCurrent(ld, first);
        return loadLegacy(ld, cur);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

std::string composeStateFile(const State& s) {
    std::string out;
    size_t estimate = 512;
    for (auto& p : s.library) estimate += 2 * p.size() + 16;
    for (auto& pl : s.playlists)
        for (auto& it : pl.items) estimate += it.size() + 1;
    out.reserve(estimate);
    auto num = [](auto v) { return strutil::cat(v); };
    appendLine(out, kStateHeader);
    appendLine(out, "#selected:", num(s.selected_playlist));
    appendLine(out, "#selected_index:", num(s.selected_index));
    appendLine(out, "#current_source:", s.active_source == PlaybackSource::playlist ? "playlist" : "library");
    appendLine(out, "#current_index:", num(s.current_index));
    appendLine(out, "#current_playlist:", num(s.current_playlist));
    appendLine(out, "#shuffle:", s.shuffle ? "1" : "0");
    appendLine(out, "#last_scan_ns:", num(s.last_scan_ns));
    appendLine(out, "#include_audio:", s.include_audio ? "1" : "0");
    appendLine(out, "#include_video:", s.include_video ? "1" : "0");
    appendLine(out, "#include_markdown:", s.include_markdown ? "1" : "0");
    for (auto& idx : s.indexes) {
        appendLine(out, "[I]", hasLineBreak(idx.name) ? std::string_view{} : std::string_view(idx.name));
        for (auto& r : idx.roots)
            if (!hasLineBreak(r)) appendLine(out, r);
        appendLine(out, "[/I]");
    }
    appendLine(out, "[L]");
    for (auto& p : s.library)
        if (!hasLineBreak(p)) appendLine(out, p);
    appendLine(out, "[/L]");
    appendLine(out, "[M]");
    for (size_t i = 0; i < s.library.size(); ++i) {
        double d = libraryDurationAt(s, i);
        if (!(d > 0) || hasLineBreak(s.library[i])) continue;
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, "%.3f\t", d);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
        appendLine(out, std::string_view(buf, static_cast<size_t>(n)), s.library[i]);
    }
    appendLine(out, "[/M]");
    for (auto& pl : s.playlists) {
        appendLine(out, "[P]", hasLineBreak(pl.name) ? std::string_view{} : std::string_view(pl.name));
        for (auto& it : pl.items)
            if (!hasLineBreak(it)) appendLine(out, it);
        appendLine(out, "[/P]");
    }
    return out;
}

Result<void> saveState(State& state) {
    if (!state.persist_state) return {};
    auto path = playlistPath();
    if (!path) return fail(path.error());
    auto slash = path->rfind('/');
    if (slash == std::string::npos || slash == 0) return fail(Error::InvalidPath);
    if (auto rc = fsutil::ensureFolder(path->substr(0, slash), 0700); !rc) return rc;
    try {
        auto text = composeStateFile(state);
        // 0666 less the umask, as a newly created file would get.
        if (auto rc = fsutil::writeFileAtomic(*path, text, 0666, true); !rc) return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    setStatusIfFits(state, strutil::cat("saved ", state.playlists.size(), " playlists"));
    return {};
}

}  // namespace player_tab
