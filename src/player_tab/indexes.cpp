// Media file types, path canonicalisation, library insertion, the roots of a media index,
// discovery of likely media folders, file drops, the typed path box and index renaming.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <unordered_set>

#include "platform/log.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

constexpr std::array<std::string_view, 3> kMusicNames = {"music", "musik", "musique"};
constexpr std::array<std::string_view, 4> kVideoNames = {"video", "videos", "movies", "films"};

// realpath(), or the text unchanged when it cannot be resolved.
std::string resolveOrKeep(const std::string& text) {
    // With a null buffer realpath() allocates the result with malloc(), so it is copied into a
    // string and released with free().
    if (char* r = ::realpath(text.c_str(), nullptr)) {
        std::string out(r);
        std::free(r);
        return out;
    }
    return text;
}

// Opening the folder is the test, so a folder that exists but may not be read is refused along
// with plain files. Paths of kMaxPath bytes or more are refused before the system is asked.
bool opensAsFolder(const std::string& path) {
    if (path.size() >= kMaxPath) return false;
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    ::closedir(d);
    return true;
}

// stat() follows links, so a link whose target is gone counts as absent.
bool existsAt(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool hasLineFeed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

uint64_t pathKey(std::string_view p) { return std::hash<std::string_view>{}(p); }

// The row count is zeroed first and set to the library size only at the end. If an allocation
// throws halfway, the count disagrees with a non-empty library and the next findInLibrary starts
// over instead of trusting a partial table.
void rebuildLibraryLookup(State& s) {
    s.library_lookup.clear();
    s.library_lookup_rows = 0;
    for (size_t i = 0; i < s.library.size(); ++i) s.library_lookup[pathKey(s.library[i])].push_back(i);
    s.library_lookup_rows = s.library.size();
}

// libraryIndexOf through the hash index (the library holds no two equal paths).
std::optional<size_t> findInLibrary(State& s, std::string_view path, uint64_t key) {
    // The count of rows covered is the test for a stale table: a library that grew or shrank
    // without updating it causes a full rebuild here.
    if (s.library_lookup_rows != s.library.size()) rebuildLibraryLookup(s);
    auto it = s.library_lookup.find(key);
    if (it == s.library_lookup.end()) return std::nullopt;
    // Different paths can share a hash, so a bucket holds several row numbers and the text itself
    // decides.
    for (size_t i : it->second)
        if (i < s.library.size() && s.library[i] == path) return i;
    return std::nullopt;
}

// Collects folders in the order they are offered, each once. Names are resolved before they are
// compared, so a folder reached both directly and through a link gives one entry.
struct CandidateList {
    std::vector<std::string> dirs;
    std::unordered_set<std::string> seen;
    void offer(const std::string& candidate) {
        std::string c = resolveOrKeep(candidate);
        if (seen.contains(c)) return;
        if (!existsAt(c) || !opensAsFolder(c)) return;
        seen.insert(c);
        // The set takes a copy first; only then may the string be moved into the list.
        dirs.push_back(std::move(c));
    }
    void offerNamed(const std::string& base) {
        for (auto n : kMusicNames) offer(strutil::cat(base, "/", n));
        for (auto n : kVideoNames) offer(strutil::cat(base, "/", n));
    }
};

}  // namespace

// Compares from the last dot, dot included, in lower case: "/a/Song.MP3" is looked up as ".mp3".
// Table entries therefore need the leading dot and lower-case letters. Without a dot the answer is
// false.
bool hasExtension(std::string_view path, std::span<const std::string_view> table) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = path.substr(dot);
    // Keeps the copy below within its 16 bytes; the dot counts as one of them.
    if (ext.size() > 16) return false;
    char lower[16];
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        // Only ASCII letters are folded, whatever the locale: 'M' is 77 and becomes 109, 'm'.
        // Other bytes pass unchanged.
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    std::string_view l(lower, ext.size());
    for (auto e : table)
        if (e == l) return true;
    return false;
}

bool isVideo(std::string_view path) { return hasExtension(path, VIDEO_EXTS); }
bool isAudio(std::string_view path) { return hasExtension(path, AUDIO_EXTS); }
bool isMedia(std::string_view path) { return isVideo(path) || isAudio(path); }

// Video is asked first, so an extension listed in both tables would follow include_video alone.
bool shouldIndexPath(const State& state, std::string_view path) {
    if (isVideo(path)) return state.include_video;
    if (isAudio(path)) return state.include_audio;
    return false;
}

// Returns a view into the argument, which must outlive it. Both slash and backslash separate, and
// a path ending in a separator gives an empty name.
std::string_view trackName(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Only the last extension goes: "/a/live.set.mp3" gives "live.set", and a name such as ".mp3"
// gives an empty view.
std::string_view normalizeTrackName(std::string_view path) {
    auto name = trackName(path);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The extension is judged on the given text, before links are resolved.
std::optional<std::string> canonicalizeMediaPath(std::string_view text) {
    auto trimmed = strutil::trim(text);
    if (trimmed.empty() || !isMedia(trimmed) || hasLineFeed(trimmed)) return std::nullopt;
    std::string path = resolveOrKeep(std::string(trimmed));
    // Checked again because a link can lead to a name with a line feed, and because resolveOrKeep
    // returns its input unchanged when nothing is there.
    if (hasLineFeed(path) || !existsAt(path)) return std::nullopt;
    return path;
}

namespace {

// Expects a resolved path and returns its row, whether it was just added or already present. A new
// path is moved out of the argument, while a duplicate leaves it intact. When memory runs out, the
// library, durations and search index keep equal steps because each completed push is undone.
Result<std::optional<size_t>> insertResolved(State& state, std::string& path) {
    try {
        uint64_t key = pathKey(path);
        if (auto i = findInLibrary(state, path, key)) return i;
        size_t idx = state.library.size();
        // The search index gets an entry only if it has one per library row now; appending to one
        // that is behind would pair keys with the wrong tracks.
        bool keys = state.search_index.size() == idx;
        SearchIndexEntry entry;
        // Built before the path is moved away, and before anything is changed, so a failure here
        // needs no undoing.
        if (keys) entry = buildSearchIndexEntry(path);
        state.library.push_back(std::move(path));
        try {
            state.durations.push_back(0);
            try {
                if (keys) state.search_index.push_back(std::move(entry));
            } catch (...) {
                state.durations.pop_back();
                throw;
            }
        } catch (...) {
            state.library.pop_back();
            throw;
        }
        // The track is already stored at this point, so a failure in the lookup table does not
        // undo it; the table is merely marked stale.
        try {
            state.library_lookup[key].push_back(idx);
            ++state.library_lookup_rows;
        } catch (const std::bad_alloc&) {
            state.library_lookup_rows = 0;  // rebuilt by the next insertion
        }
        return std::optional<size_t>{idx};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace

// An error means memory ran out, an empty optional means the text names no usable media file, and
// a row number covers both new and already known tracks.
Result<std::optional<size_t>> insertLibrary(State& state, std::string_view text) {
    std::optional<std::string> path;
    try {
        path = canonicalizeMediaPath(text);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    if (!path) return std::optional<size_t>{};
    return insertResolved(state, *path);
}

// Does not touch the file system, so the caller must pass a path that is already resolved.
Result<std::optional<size_t>> insertCanonicalLibraryPath(State& state, std::string path) {
    // What realpath() could not resolve (too long) is no file to keep, as in insertLibrary.
    if (path.size() >= kMaxPath || hasLineFeed(path) || !isMedia(path)) return std::optional<size_t>{};
    return insertResolved(state, path);
}

Result<bool> addRootToIndex(MediaIndex& index, std::string_view path) {
    try {
        std::string root = resolveOrKeep(std::string(path));
        if (root.size() >= kMaxPath || hasLineFeed(root) || !opensAsFolder(root)) return false;
        for (auto& r : index.roots)
            if (r == root) return false;
        index.roots.push_back(std::move(root));
        return true;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<bool> addRootToSelectedIndex(State& state, std::string_view path) {
    if (auto rc = ensureIndexExists(state); !rc) return fail(rc.error());
    return addRootToIndex(*selectedIndex(state), path);
}

// Home folders come first, then the listed candidates, then the folders under each mount base. A
// folder found twice keeps its earliest place.
std::vector<std::string> discoverMediaDirs(const Discovery& d) {
    CandidateList list;
    if (d.home) list.offerNamed(*d.home);
    for (auto& c : d.candidates) list.offer(c);
    for (auto& base : d.mount_bases) {
        if (base.size() >= kMaxPath) continue;
        DIR* dir = ::opendir(base.c_str());
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name.empty() || name[0] == '.') continue;
            std::string sub = strutil::cat(base, "/", name);
            bool is_dir = e->d_type == DT_DIR;
            // Some file systems do not report entry types. lstat() is used so that a link is
            // skipped here just as it is when its type is reported.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = ::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (!is_dir) continue;
            list.offer(sub);
            list.offerNamed(sub);
        }
        ::closedir(dir);
    }
    return std::move(list.dirs);
}

void refreshDiscoveredDirs(State& state) {
    try {
        Discovery fallback;
        const Discovery* d = state.discovery;
        if (!d) {
            fallback = defaultDiscovery();
            d = &fallback;
        }
        state.discovered_dirs = discoverMediaDirs(*d);
    } catch (const std::bad_alloc&) {
        // The previous list stays.
    }
}

// The last usable file dropped becomes the chosen track; a folder's first new row is taken only if
// nothing was chosen before it. A folder adding rows 10 to 14 followed by a file at row 15 ends
// with 15.
DropOutcome dropPaths(State& state, std::span<const std::string> paths) {
    DropOutcome out;
    for (auto& raw : paths) {
        if (raw.empty()) continue;
        std::string path;
        try {
            path = resolveOrKeep(raw);
        } catch (const std::bad_alloc&) {
            continue;
        }
        if (opensAsFolder(path)) {
            (void)addRootToSelectedIndex(state, path);
            // The old size is the row of the first track the scan appends, and a folder that adds
            // no row is not counted.
            size_t before = state.library.size();
            (void)scanIndexedDir(state, path);
            if (state.library.size() > before) {
                ++out.folders;
                if (!out.chosen) out.chosen = before;
            }
        } else if (isMedia(path)) {
            auto slash = path.rfind('/');
            // For "/song.mp3" the slash is at 0 and the cut would leave an empty string, so the
            // root folder is named outright.
            if (slash != std::string::npos) (void)addRootToSelectedIndex(state, slash == 0 ? "/" : path.substr(0, slash));
            auto idx = insertLibrary(state, path);
            if (idx && *idx) {
                if (auto* pl = getSelectedPlaylist(state)) (void)addPathToPlaylist(*pl, state.library[**idx]);
                ++out.files;
                out.chosen = **idx;
            }
        }
    }
    if (out.files == 0 && out.folders == 0) {
        setStatus(state, "drop a media file or folder to add it");
        return out;
    }
    queueSearchRebuild(state);
    (void)advanceSearch(state);
    (void)saveState(state);
    if (out.chosen) {
        state.active_source = PlaybackSource::library;
        state.current_index = *out.chosen;
        // Looked up after the search has been queued and advanced, as it is a position among the
        // results; a track not among them selects row 0.
        state.selected_library_row = resultPosForLibraryIndex(state, *out.chosen).value_or(0);
    }
    return out;
}

void handleFileDrop(State& state) {
    auto dropped = toolkit::droppedPaths();
    if (dropped.empty()) return;
    std::vector<std::string> paths(dropped.begin(), dropped.end());
    auto out = dropPaths(state, paths);
    // The status set by dropPaths stays visible.
    if (out.files == 0 && out.folders == 0) return;
    if (out.chosen) launchCurrentAt(state, 0);
    setStatusIfFits(state, strutil::cat("dropped ", out.files, " file(s), ", out.folders, " folder(s)"));
}

void addManualPath(State& state) {
    auto text = strutil::trim(state.manual_path.view());
    if (text.empty()) {
        setStatus(state, "type a media file or folder path first");
        return;
    }
    std::string path;
    try {
        path = resolveOrKeep(std::string(text));
    } catch (const std::bad_alloc&) {
        setStatus(state, "path resolve failed");
        return;
    }
    if (opensAsFolder(path)) {
        (void)addRootToSelectedIndex(state, path);
        if (!scanSpecificDir(state, path)) setStatus(state, "folder scan failed");
        return;
    }
    // insertLibrary returns a row for known tracks too, so only the growth of the library tells a
    // new one apart.
    size_t before = state.library.size();
    auto idx = insertLibrary(state, path);
    if (!idx || !*idx) {
        setStatus(state, "file missing, duplicate, or unsupported");
        return;
    }
    Playlist* pl = getSelectedPlaylist(state);
    auto added = pl ? addPathToPlaylist(*pl, state.library[**idx]) : Result<bool>(false);
    std::string name(trackName(state.library[**idx]));
    if (added && *added) {
        (void)saveState(state);
        queueSearchRebuild(state);
        setStatusIfFits(state, strutil::cat("added ", name));
    } else if (state.library.size() > before) {
        queueSearchRebuild(state);
        (void)saveState(state);
        setStatusIfFits(state, strutil::cat("indexed ", name, "; playlist already had it"));
    } else {
        setStatus(state, "already indexed and already in playlist");
    }
}

void renameSelectedIndex(State& state) {
    MediaIndex* idx = selectedIndex(state);
    if (!idx) return;
    auto name = strutil::trim(state.index_name.view());
    if (name.empty()) {
        setStatus(state, "type an index name first");
        return;
    }
    try {
        // The new string is complete before it replaces the old, so running out of memory leaves
        // the former name.
        idx->name = std::string(name);
    } catch (const std::bad_alloc&) {
        setStatus(state, "index rename failed");
        return;
    }
    (void)saveState(state);
    setStatusIfFits(state, strutil::cat("renamed index to ", name));
}

}  // namespace player_tab
