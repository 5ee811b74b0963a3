// Playlist editing: add a path or the selected library row, remove the selected row, move it up
// or down. Each edit keeps the playback cursor on the playing track and saves the state file.
#include <new>

#include "platform/strutil.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

// Two cursors are kept apart: the selected playlist and row, which the edits act on, and the
// current ones, which playback uses. An edit changes the items first and then, only when both
// cursors name the same playlist, shifts the playing index to match. addPathToPlaylist knows just
// the playlist it is given, so saving and any shift of indexes are left to its caller.
bool isPlayingPlaylist(const State& s) {
    return s.active_source == PlaybackSource::playlist && s.current_playlist == s.selected_playlist;
}

// Limits an outdated selection to the last row. The 0 for an empty playlist is not a valid row, so
// callers test for that first.
size_t selectedRow(const State& s, const Playlist& pl) {
    return pl.items.empty() ? 0 : std::min(s.selected_playlist_row, pl.items.size() - 1);
}

}  // namespace

// True means added; false means the path could not be made canonical or is already listed.
// Duplicates are compared in canonical form. Running out of memory is returned as an error.
Result<bool> addPathToPlaylist(Playlist& playlist, std::string_view path, std::optional<size_t> insert_at) {
    try {
        auto canon = canonicalizeMediaPath(path);
        if (!canon) return false;
        for (auto& it : playlist.items)
            if (it == *canon) return false;
        if (insert_at) {
            // A position past the end appends: 9 in a list of 3 becomes 3.
            size_t at = std::min(*insert_at, playlist.items.size());
            playlist.items.insert(playlist.items.begin() + static_cast<std::ptrdiff_t>(at), std::move(*canon));
        } else {
            playlist.items.push_back(std::move(*canon));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// The view points into the library and is valid only while that entry stays unchanged. An outdated
// index gives an empty view.
std::string_view selectedLibraryPath(const State& s) {
    if (s.search_results.empty()) return {};
    size_t row = std::min(s.selected_library_row, s.search_results.size() - 1);
    size_t idx = s.search_results[row].idx;
    return idx < s.library.size() ? std::string_view(s.library[idx]) : std::string_view{};
}

void addSelectedLibraryToPlaylist(State& s) {
    std::string_view path = selectedLibraryPath(s);
    Playlist* pl = getSelectedPlaylist(s);
    if (path.empty() || !pl) {
        setStatus(s, "nothing selected in library");
        return;
    }
    auto added = addPathToPlaylist(*pl, path);
    if (added && *added) {
        std::string name(trackName(path));
        (void)saveState(s);
        setStatusIfFits(s, strutil::cat("added ", name));
    } else {
        setStatus(s, "already in playlist");
    }
}

void removeSelectedPlaylistItem(State& s) {
    Playlist* pl = getSelectedPlaylist(s);
    if (!pl) return;
    if (pl->items.empty()) {
        setStatus(s, "playlist is empty");
        return;
    }
    size_t row = selectedRow(s, *pl);
    pl->items.erase(pl->items.begin() + static_cast<std::ptrdiff_t>(row));
    if (isPlayingPlaylist(s)) {
        if (pl->items.empty()) {
            // With nothing left to play, the player and its helpers are stopped and the source
            // switches to the library, so `current_index` does not point into an empty list.
            kill(s);
            killProbe(s);
            killWaveform(s);
            s.paused = false;
            s.active_source = PlaybackSource::library;
            s.current_index = s.search_results.empty() ? 0 : s.search_results.front().idx;
        } else if (row < s.current_index) {
            // Rows after the removed one slide up: with row 2 playing, removing row 0 makes the
            // same track row 1.
            --s.current_index;
        } else if (row == s.current_index) {
            // The next track has moved into the removed row and is launched there. If the last row
            // was removed, the new last one is taken: index 2 of 3 becomes 1.
            if (s.current_index >= pl->items.size()) s.current_index = pl->items.size() - 1;
            launchCurrent(s);
        }
    }
    pl = getSelectedPlaylist(s);
    // Applies even when another playlist is playing, since the selection may now lie past the end.
    s.selected_playlist_row = pl->items.empty() ? 0 : std::min(s.selected_playlist_row, pl->items.size() - 1);
    s.playlist_scroll = std::min(s.playlist_scroll, s.selected_playlist_row);
    (void)saveState(s);
    setStatus(s, "removed item from playlist");
}

void moveSelectedPlaylistItem(State& s, int delta) {
    Playlist* pl = getSelectedPlaylist(s);
    if (!pl || pl->items.size() < 2) return;
    size_t row = selectedRow(s, *pl);
    // A move past either end is ignored, not wrapped. The test has to precede the unsigned
    // subtraction below, which would otherwise wrap to a huge row.
    if ((delta < 0 && row < static_cast<size_t>(-static_cast<long>(delta))) ||
        (delta > 0 && row + static_cast<size_t>(delta) >= pl->items.size()) || delta == 0)
        return;
    size_t swap_with = delta < 0 ? row - static_cast<size_t>(-static_cast<long>(delta)) : row + static_cast<size_t>(delta);
    // Exchanges two rows without shifting those between: moving row 1 by 2 swaps rows 1 and 3, and
    // row 2 stays.
    std::swap(pl->items[row], pl->items[swap_with]);
    s.selected_playlist_row = swap_with;
    if (isPlayingPlaylist(s)) {
        // The playing track may be either of the two, so both directions are followed.
        if (s.current_index == row)
            s.current_index = swap_with;
        else if (s.current_index == swap_with)
            s.current_index = row;
    }
    (void)saveState(s);
}

}  // namespace player_tab
