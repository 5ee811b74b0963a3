// The Player tab's frame step: typing into the focused text box or the single-key shortcuts,
// then one search step, the poll of the child processes and the frame and status counters. The
// player has no thread or timer of its own; this runs once per frame while the tab is shown.
#include "platform/log.hpp"
#include "player_tab.hpp"
#include "toolkit/toolkit.hpp"

namespace player_tab {
namespace {

using toolkit::Key;
using toolkit::keyPressed;

constexpr size_t kQueryMax = 255;
constexpr size_t kManualMax = 511;
constexpr size_t kNameMax = 95;

bool anyFocus(const State& s) {
    return s.editing_query || s.editing_manual || s.editing_playlist_name || s.editing_index_name;
}

void clearFocus(State& s) {
    s.editing_query = false;
    s.editing_manual = false;
    s.editing_playlist_name = false;
    s.editing_index_name = false;
}

void focusOnly(State& s, bool State::*flag) {
    clearFocus(s);
    s.*flag = true;
}

template <size_t N>
bool typeInto(FixedText<N>& box, size_t max_len) {
    return handleTextInput(box.data, box.len, max_len);
}

void textBoxBranch(State& s) {
    // One box takes this frame's characters.
    bool query_changed = false;
    if (s.editing_query)
        query_changed = typeInto(s.query, kQueryMax);
    else if (s.editing_manual)
        typeInto(s.manual_path, kManualMax);
    else if (s.editing_index_name)
        typeInto(s.index_name, kNameMax);
    else if (s.editing_playlist_name)
        typeInto(s.playlist_name, kNameMax);
    if (query_changed) queueSearchRebuild(s);

    if (keyPressed(Key::Tab)) cycleInputFocus(s);
    if (keyPressed(Key::Escape)) clearFocus(s);
    if (keyPressed(Key::Enter) || keyPressed(Key::KpEnter)) {
        if (s.editing_manual) addManualPath(s);
        if (s.editing_index_name) renameSelectedIndex(s);
        if (s.editing_query && s.use_embedding_search) searchRuxa(s);
        clearFocus(s);
    }
    if (keyPressed(Key::Delete) && s.editing_query) {
        s.query.clear();
        queueSearchRebuild(s);
    }
}

void shortcutBranch(State& s) {
    if (keyPressed(Key::Space)) togglePlayback(s);
    if (keyPressed(Key::N)) nextTrack(s);
    if (keyPressed(Key::P)) prevTrack(s);
    if (keyPressed(Key::S)) {
        s.shuffle = !s.shuffle;
        setStatus(s, s.shuffle ? "shuffle on" : "shuffle off");
    }
    if (keyPressed(Key::Period) || keyPressed(Key::Equal)) cycleSpeed(s);
    // The focus keys take effect from the next frame: their own character is not typed.
    if (keyPressed(Key::Slash)) focusOnly(s, &State::editing_query);
    if (keyPressed(Key::A)) focusOnly(s, &State::editing_manual);
    if (keyPressed(Key::K)) focusOnly(s, &State::editing_playlist_name);
    if (keyPressed(Key::R)) {
        if (auto rc = autoIndex(s, false); !rc) setStatus(s, "indexing failed");
    }
    if (keyPressed(Key::W)) {
        if (auto rc = saveState(s); !rc) setStatus(s, "playlist save failed");
    }
    if (keyPressed(Key::Insert)) addSelectedLibraryToPlaylist(s);
    if (keyPressed(Key::X) || keyPressed(Key::Delete)) removeSelectedPlaylistItem(s);
    if (keyPressed(Key::U)) moveSelectedPlaylistItem(s, -1);
    if (keyPressed(Key::J)) moveSelectedPlaylistItem(s, +1);
    if (keyPressed(Key::F)) toggleVideoFullscreen(s);
    if (keyPressed(Key::L)) setQuickQuery(s, "lofi");
    if (keyPressed(Key::E)) {
        s.use_embedding_search = !s.use_embedding_search;
        setStatus(s, s.use_embedding_search ? "AI search on" : "AI search off");
    }
}

}  // namespace

bool handleTextInput(char* buffer, size_t& len, size_t max_len) {
    bool changed = false;
    for (char32_t cp : toolkit::typed()) {
        if (cp < 32 || cp > 126 || len >= max_len) continue;
        buffer[len++] = static_cast<char>(cp);
        changed = true;
    }
    if (keyPressed(Key::Backspace) && len > 0) {
        buffer[--len] = 0;
        changed = true;
    }
    return changed;
}

void cycleInputFocus(State& s) {
    bool State::*next = &State::editing_query;
    if (s.editing_query)
        next = &State::editing_manual;
    else if (s.editing_manual)
        next = &State::editing_playlist_name;
    else if (s.editing_playlist_name)
        next = &State::editing_index_name;
    focusOnly(s, next);
}

void handleInput(State& s) {
    handleFileDrop(s);
    if (anyFocus(s))
        textBoxBranch(s);
    else
        shortcutBranch(s);
    (void)advanceSearch(s);  // sets its own status on failure
    pollPlayback(s);
    ++s.frame;
    if (s.status_timer > 0) --s.status_timer;
}

bool wantsRealtimeDraw(State& s) {
    if (s.speed_menu_open || s.volume_dragging || s.status_timer > 0 || anyFocus(s) || s.search_pending ||
        s.wave_pid || s.probe_proc)
        return true;
    if (!s.playing) return false;
    auto p = currentPath(s);
    return p && !p->empty() && isVideo(*p);
}

}  // namespace player_tab
