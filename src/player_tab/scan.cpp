// Folder scanning: the recursive walk below one root, the scan commands behind the Player
// tab's keys and buttons, and the headless re-indexing mode.
#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d) ::closedir(d);
    }
};

// A folder that cannot be listed (no permission, too deep, gone, a read error) is left out
// with one warning and the walk goes on with its neighbours: one such folder must not hide the
// rest of the tree.
void skipFolder(const std::string& dir, int err) {
    logging::warn("player: scan skipped folder ", dir, " (", errors::fromErrno(err), ")");
}

// Depth first in listing order; every folder is entered, hidden ones too, but nothing below a
// hidden folder (relative to the root) is taken. Symbolic links are never followed, so a
// resolved root joined with the listed names is a canonical path without asking the kernel
// again for every file. Only a failure to take a file in (out of memory) ends the walk.
Result<void> walk(State& state, const std::string& dir, bool hidden_below, size_t& added) {
    DirCloser d{::opendir(dir.c_str())};
    if (!d.d) {
        skipFolder(dir, errno);
        return {};
    }
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d.d);
        if (!e) {
            if (errno != 0) skipFolder(dir, errno);
            return {};
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool hidden = name[0] == '.';
        std::string path;
        try {
            path = dir == "/" ? strutil::cat("/", name) : strutil::cat(dir, "/", name);
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        if (e->d_type == DT_DIR) {
            if (auto rc = walk(state, path, hidden_below || hidden, added); !rc) return rc;
            continue;
        }
        if (e->d_type != DT_REG || hidden || hidden_below) continue;
        if (!isMedia(name) || !shouldIndexPath(state, path)) continue;
        size_t before = state.library.size();
        auto idx = insertCanonicalLibraryPath(state, std::move(path));
        if (!idx) return fail(idx.error());
        if (state.library.size() > before) ++added;
    }
}

void stampScan(State& state) { state.last_scan_ns = fsutil::wallNs(); }

}  // namespace

Result<size_t> scanIndexedDir(State& state, std::string_view root) {
    if (root.size() >= kMaxPath) return size_t{0};
    std::string r;
    try {
        r = std::string(root);
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(r.c_str(), nullptr), &std::free);
        if (resolved) r = resolved.get();
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    DIR* probe = ::opendir(r.c_str());
    if (!probe) return size_t{0};
    ::closedir(probe);
    size_t added = 0;
    if (auto rc = walk(state, r, false, added); !rc) return fail(rc.error());
    return added;
}

Result<void> scanSpecificDir(State& state, std::string_view folder) {
    auto n = scanIndexedDir(state, folder);
    if (!n) return fail(n.error());
    stampScan(state);
    queueSearchRebuild(state);
    if (auto rc = saveState(state); !rc) return rc;
    if (*n > 0)
        setStatusIfFits(state, strutil::cat("indexed ", *n, " items from ", folder));
    else
        setStatusIfFits(state, strutil::cat("scanned ", folder, "; no new media"));
    return {};
}

Result<void> seedQueueFromLibrary(State& state) {
    if (auto rc = ensurePlaylistExists(state); !rc) return rc;
    Playlist& queue = state.playlists.front();
    if (!queue.items.empty()) return {};
    for (size_t i = 0; i < state.library.size(); ++i) {
        auto r = addPathToPlaylist(queue, state.library[i]);
        if (!r) return fail(r.error());
    }
    return {};
}

Result<void> autoIndex(State& state, bool seed_queue_if_empty) {
    if (auto rc = ensureIndexExists(state); !rc) return rc;
    // Roots are copied: scanning never changes them, but the index list may move.
    MediaIndex* idx = selectedIndex(state);
    std::string index_name = idx->name;
    std::vector<std::string> roots = idx->roots;
    if (roots.empty()) {
        refreshDiscoveredDirs(state);
        if (state.discovered_dirs.empty()) {
            setStatus(state, "add a folder to this index first");
            return {};
        }
        roots = state.discovered_dirs;
    }
    size_t sum = 0;
    for (auto& r : roots) {
        auto n = scanIndexedDir(state, r);
        if (!n) return fail(n.error());
        sum += *n;
    }
    if (seed_queue_if_empty) {
        if (auto rc = seedQueueFromLibrary(state); !rc) return rc;
    }
    stampScan(state);
    queueSearchRebuild(state);
    if (auto rc = saveState(state); !rc) return rc;
    if (sum > 0)
        setStatusIfFits(state, strutil::cat("indexed ", sum, " new items in ", index_name));
    else
        setStatusIfFits(state, strutil::cat("scanned ", index_name, "; no new tracks"));
    return {};
}

Result<void> reindexHeadless(State& state) {
    // Nothing of discovery is used without a window: look only at the home folder's default
    // root, never at the machine's mount points.
    Discovery headless;
    if (!state.discovery) {
        headless.default_root = defaultDiscovery().default_root;
        state.discovery = &headless;
    }
    auto rc = init(state);
    if (state.discovery == &headless) state.discovery = nullptr;
    if (!rc) return rc;
    state.include_audio = true;
    state.include_video = true;
    size_t before = state.library.size();
    for (size_t i = 0; i < state.indexes.size(); ++i) {
        std::vector<std::string> roots = state.indexes[i].roots;
        for (auto& r : roots) (void)scanIndexedDir(state, r);
    }
    size_t added = state.library.size() - before;
    stampScan(state);
    queueSearchRebuild(state);
    if (auto save = saveState(state); !save) return save;
    logging::info("player reindex: ", state.library.size(), " items (", added, " added)");
    return {};
}

}  // namespace player_tab
