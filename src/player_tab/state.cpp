// Player state: initialisation and release, the list accessors and the status line.
#include <cstdlib>
#include <new>

#include "platform/log.hpp"
#include "player_tab.hpp"

namespace player_tab {

// Takes a player State from empty to ready and back. init seeds a default playlist and index,
// loads the saved file over them, then fills in whatever is still missing; deinit stops the
// running work and resets the State. The accessors check stored positions against their lists
// before use, since those lists may be empty or shorter than the position. The library and its
// durations are parallel lists matched by position.
Discovery defaultDiscovery() {
    Discovery d;
    if (const char* h = std::getenv("HOME")) d.home = h;
    if (d.home) {
        d.candidates = {*d.home + "/Music", *d.home + "/Videos"};
        d.default_root = *d.home + "/Music";
    }
    d.mount_bases = {"/media", "/mnt", "/run/media"};
    return d;
}

void setStatus(State& state, std::string_view text) {
    state.status.set(text, kStatusCap);
    state.status_timer = kStatusFrames;
}

// Over-long text is dropped whole, leaving the previous status and its countdown as they were.
void setStatusIfFits(State& state, std::string_view text) {
    if (text.size() > kStatusCap) return;
    setStatus(state, text);
}

// current_index counts within the current playlist or within the library, depending on
// active_source. The view points into the stored string, so it lasts only while that entry stays
// unchanged.
std::optional<std::string_view> currentPath(const State& state) {
    if (state.active_source == PlaybackSource::playlist) {
        if (state.current_playlist >= state.playlists.size()) return std::nullopt;
        const auto& items = state.playlists[state.current_playlist].items;
        if (state.current_index >= items.size()) return std::nullopt;
        return std::string_view(items[state.current_index]);
    }
    if (state.current_index >= state.library.size()) return std::nullopt;
    return std::string_view(state.library[state.current_index]);
}

Playlist* currentPlaybackPlaylist(State& state) {
    if (state.current_playlist >= state.playlists.size()) return nullptr;
    return &state.playlists[state.current_playlist];
}

// Unlike currentPlaybackPlaylist, which gives null for a stale position, this clamps: position 5
// among 3 playlists gives the one at 2.
Playlist* getSelectedPlaylist(State& state) {
    if (state.playlists.empty()) return nullptr;
    size_t i = std::min(state.selected_playlist, state.playlists.size() - 1);
    return &state.playlists[i];
}

MediaIndex* selectedIndex(State& state) {
    if (state.indexes.empty()) return nullptr;
    size_t i = std::min(state.selected_index, state.indexes.size() - 1);
    return &state.indexes[i];
}

// Linear scan from the front; the state file loader uses its own hash table instead.
std::optional<size_t> libraryIndexOf(const State& state, std::string_view path) {
    for (size_t i = 0; i < state.library.size(); ++i)
        if (state.library[i] == path) return i;
    return std::nullopt;
}

double libraryDurationAt(const State& state, size_t i) {
    return i < state.durations.size() ? state.durations[i] : 0.0;
}

void setDurationForPath(State& state, std::string_view path, double seconds) {
    // Written as a negation so that NaN is rejected along with zero and negative values.
    if (!(seconds > 0)) return;
    if (auto i = libraryIndexOf(state, path); i && *i < state.durations.size()) state.durations[*i] = seconds;
}

Result<void> ensurePlaylistExists(State& state) {
    if (!state.playlists.empty()) return {};
    try {
        state.playlists.push_back(Playlist{"Queue", {}});
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

Result<void> ensureIndexExists(State& state) {
    if (!state.indexes.empty()) return {};
    try {
        state.indexes.push_back(MediaIndex{"Local Media", {}});
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    state.selected_index = 0;
    // Declared outside the branch so that d still points to a live object when the root is added.
    Discovery fallback;
    const Discovery* d = state.discovery;
    if (!d) {
        fallback = defaultDiscovery();
        d = &fallback;
    }
    // A root that cannot be added is ignored, and the index stays without it.
    if (!d->default_root.empty()) (void)addRootToIndex(state.indexes.back(), d->default_root);
    return {};
}

Result<void> init(State& state) {
    if (state.initialized) return {};
    state.initialized = true;
    if (auto rc = ensurePlaylistExists(state); !rc) return rc;
    if (auto rc = ensureIndexExists(state); !rc) return rc;
    queueSearchRebuild(state);
    if (!state.library_loaded) {
        state.library_loaded = true;
        // With no saved file this succeeds before clearing anything, so the defaults made above
        // survive; otherwise the lists are cleared and refilled.
        if (auto rc = loadState(state); !rc) return rc;
    }
    refreshDiscoveredDirs(state);
    if (auto rc = ensureIndexExists(state); !rc) return rc;
    if (auto rc = ensurePlaylistExists(state); !rc) return rc;
    queueSearchRebuild(state);
    if (state.library.empty()) {
        setStatus(state, state.discovered_dirs.empty() ? "no media roots found yet; paste a folder path to index"
                                                       : "library empty; click Auto or choose a scan root");
    } else {
        setStatusIfFits(state, strutil::cat("loaded ", state.library.size(), " library items across ",
                                            state.playlists.size(), " playlists"));
        if (currentPath(state)) logging::info("player: restored selection index=", state.current_index);
    }
    return {};
}

void deinit(State& state) {
    // The three stops take the state, so they must run before the final assignment overwrites it.
    kill(state);
    killProbe(state);
    killWaveform(state);
    for (auto& slot : state.artwork) slot.reset();
    state.artwork_loaded = false;
    state.artwork_next_index = 0;
    state = State{};
}

}  // namespace player_tab
