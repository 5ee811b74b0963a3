// The Player tab's frame step: typing into the focused text box or the single-key shortcuts,
// then one search step, the poll of the child processes and the frame and status counters. The
// player has no thread or timer of its own; this runs once per frame while the tab is shown.
#include "platform/log.hpp"
#include "player_tab.hpp"
#include "toolkit/toolkit.hpp"

namespace player_tab {
namespace {

using toolkit::Key;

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

// Runs `f` on the text box that has the keyboard, with its length limit; false when none has it.
template <typename F>
bool withFocusedBox(State& s, F&& f) {
    if (s.editing_query) return f(s.query, kQueryMax);
    if (s.editing_manual) return f(s.manual_path, kManualMax);
    if (s.editing_index_name) return f(s.index_name, kNameMax);
    if (s.editing_playlist_name) return f(s.playlist_name, kNameMax);
    return false;
}

// One event while a text box has the keyboard; true when the query changed.
bool textBoxEvent(State& s, const toolkit::KeyEvent& ev) {
    bool query_was_focused = s.editing_query;
    bool changed = withFocusedBox(s, [&](auto& box, size_t max_len) {
        return handleTextKey(box.data, box.len, max_len, ev);
    });
    bool query_changed = changed && query_was_focused;
    if (ev.kind != toolkit::KeyEvent::Kind::Press) return query_changed;
    switch (ev.key) {
        case Key::Tab: cycleInputFocus(s); break;
        case Key::Escape: clearFocus(s); break;
        case Key::Enter:
        case Key::KpEnter:
            if (s.editing_manual) addManualPath(s);
            if (s.editing_index_name) renameSelectedIndex(s);
            if (s.editing_query && s.use_embedding_search) searchRuxa(s);
            clearFocus(s);
            break;
        case Key::Delete:
            if (s.editing_query) {
                s.query.clear();
                query_changed = true;
            }
            break;
        default: break;
    }
    return query_changed;
}

// Whether `cp` is the character a focus key typed itself (which the box it opens skips).
bool typedBy(Key k, char32_t cp) {
    switch (k) {
        case Key::Slash: return cp == U'/' || cp == U'?';
        case Key::A: return cp == U'a' || cp == U'A';
        case Key::K: return cp == U'k' || cp == U'K';
        default: return false;
    }
}

// One event while no box has the keyboard; true when it gave a box the keyboard.
bool shortcutEvent(State& s, const toolkit::KeyEvent& ev) {
    if (ev.kind != toolkit::KeyEvent::Kind::Press) return false;
    switch (ev.key) {
        case Key::Space: togglePlayback(s); break;
        case Key::N: nextTrack(s); break;
        case Key::P: prevTrack(s); break;
        case Key::S:
            s.shuffle = !s.shuffle;
            setStatus(s, s.shuffle ? "shuffle on" : "shuffle off");
            break;
        case Key::Period:
        case Key::Equal: cycleSpeed(s); break;
        case Key::Slash: focusOnly(s, &State::editing_query); return true;
        case Key::A: focusOnly(s, &State::editing_manual); return true;
        case Key::K: focusOnly(s, &State::editing_playlist_name); return true;
        case Key::R:
            if (auto rc = autoIndex(s, false); !rc) setStatus(s, "indexing failed");
            break;
        case Key::W:
            if (auto rc = saveState(s); !rc) setStatus(s, "playlist save failed");
            break;
        case Key::Insert: addSelectedLibraryToPlaylist(s); break;
        case Key::X:
        case Key::Delete: removeSelectedPlaylistItem(s); break;
        case Key::U: moveSelectedPlaylistItem(s, -1); break;
        case Key::J: moveSelectedPlaylistItem(s, +1); break;
        case Key::F: toggleVideoFullscreen(s); break;
        case Key::L: setQuickQuery(s, "lofi"); break;
        case Key::E:
            s.use_embedding_search = !s.use_embedding_search;
            setStatus(s, s.use_embedding_search ? "AI search on" : "AI search off");
            break;
        default: break;
    }
    return false;
}

// The frame's key events in the order they came: keys typed right after the focus key of a box
// (within the same frame) go into that box, and keys after Enter or Escape are shortcuts again.
void handleKeyEvents(State& s) {
    bool query_changed = false;
    auto events = toolkit::keyEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        const toolkit::KeyEvent& ev = events[i];
        if (anyFocus(s)) {
            // Enter may start a semantic search of the query: the local one is queued first.
            if (query_changed && (ev.pressed(Key::Enter) || ev.pressed(Key::KpEnter))) {
                queueSearchRebuild(s);
                query_changed = false;
            }
            query_changed = textBoxEvent(s, ev) || query_changed;
            continue;
        }
        if (shortcutEvent(s, ev)) {
            // The focus key's own character is not typed into the box it opened.
            if (i + 1 < events.size() && events[i + 1].kind == toolkit::KeyEvent::Kind::Char &&
                typedBy(ev.key, events[i + 1].cp))
                ++i;
        }
    }
    if (query_changed) queueSearchRebuild(s);
}

}  // namespace

bool handleTextKey(char* buffer, size_t& len, size_t max_len, const toolkit::KeyEvent& ev) {
    if (ev.kind == toolkit::KeyEvent::Kind::Char) {
        if (ev.cp < 32 || ev.cp > 126 || len >= max_len) return false;
        buffer[len++] = static_cast<char>(ev.cp);
        return true;
    }
    if (ev.pressed(Key::Backspace) && len > 0) {
        buffer[--len] = 0;
        return true;
    }
    return false;
}

bool handleTextInput(char* buffer, size_t& len, size_t max_len) {
    bool changed = false;
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) changed = handleTextKey(buffer, len, max_len, ev) || changed;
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
    handleKeyEvents(s);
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
