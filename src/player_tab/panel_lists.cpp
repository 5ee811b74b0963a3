// The Player tab frame, lower part: the library table over the ranked search results, the
// playlist tabs with the rows of the selected playlist, the footer bar and the status line, with
// their clicks, double clicks and wheel scrolling.
#include <algorithm>
#include <cstdio>

#include "platform/strutil.hpp"
#include "player_tab/panel.hpp"

namespace player_tab {

// The code draws the lower half of the tab in immediate mode: drawLists runs once per frame,
// places the two cards and the footer, and the same pass that paints a row also tests the mouse
// against it and acts on the click. The cards keep nothing of their own; scroll offsets, selected
// rows and the last click all live in State. A library row stands for a position in
// search_results, which leads to an index into library, while a playlist row is a position in that
// playlist's items. Starting a row records the source and index in State and then calls
// launchCurrentAt, so those fields must be set first.
void drawLists(State& s, int x, int y, int w, int h, int card_top, int card_h);

namespace {

// Exclusive upper limit, in seconds, between the two clicks of a double click; registerRowClick
// compares it with differences of toolkit::time().
constexpr double kDoubleClickSeconds = 0.4;

bool pressed() { return toolkit::mousePressed(toolkit::MouseButton::Left); }

// One wheel step per frame whatever the amount: -1 up, +1 down, 0 none.
int wheelStep() {
    float d = toolkit::wheel();
    return d > 0 ? -1 : d < 0 ? 1 : 0;
}

std::string_view stem(std::string_view path) { return normalizeTrackName(path); }

// Takes a position in the search results, not in the library, and stores the library index found
// there in current_index. A row past the end falls back to the last result. The empty check has to
// come first, because size() - 1 would wrap around for an empty list.
void playLibraryRow(State& s, size_t row) {
    if (s.search_results.empty()) {
        setStatus(s, "no matching media");
        return;
    }
    row = std::min(row, s.search_results.size() - 1);
    s.active_source = PlaybackSource::library;
    s.current_index = s.search_results[row].idx;
    launchCurrentAt(s, 0);
}

// Here current_index is the position inside the playlist, unlike library playback, where it is an
// index into library. current_playlist is stored apart from selected_playlist, so choosing another
// tab later does not change which playlist counts as playing.
void playPlaylistRow(State& s, size_t row) {
    Playlist* pl = getSelectedPlaylist(s);
    if (!pl || pl->items.empty()) return;
    s.active_source = PlaybackSource::playlist;
    s.current_playlist = std::min(s.selected_playlist, s.playlists.size() - 1);
    s.current_index = std::min(row, pl->items.size() - 1);
    launchCurrentAt(s, 0);
}

// Gives a word for the kind of file, not its real extension. Whatever is neither video nor
// markdown ends up as "MP3", so "song.flac" is listed as MP3 too.
std::string_view typeWord(std::string_view path) {
    if (isVideo(path)) return "MP4";
    if (hasExtension(path, MARKDOWN_EXTS)) return "MD";
    return "MP3";
}

void drawLibraryList(State& s, int lx, int ly, int lw, int lh) {
    drawCard(lx, ly, lw, lh, pal::cream);
    int Rt = lx + lw;
    // The Type column and the longer title limit need this width. With the cards side by side each
    // gets (w - 66) / 2, so the library becomes wide only from w = 1466; stacked, it gets w - 36
    // and is wide from w = 736.
    bool wide = lw >= 700;
    drawTxt("LIBRARY", lx + 14, ly + 12, 14, pal::ink);
    std::string count = strutil::cat(s.library.size(), s.search_pending ? " items / searching..." : " items");
    if (count.size() >= 96) count = s.search_pending ? "searching..." : "?";
    drawTxt(count, lx + 14, ly + 34, 14, pal::ink);
    drawTxt(wide ? "Name / File path" : "Name", lx + 70, ly + 72, 13, pal::ink);
    if (wide) drawTxt("Type", Rt - 440, ly + 72, 13, pal::ink);
    int dur_x = wide ? Rt - 326 : Rt - 330;
    drawTxt("Duration", dur_x, ly + 72, 13, pal::ink);
    drawTxt("Modified", Rt - 210, ly + 72, 13, pal::ink);

    // Rows repeat every 52 pixels, and 134 pixels are set aside for the headings and the margins.
    // A card 400 high gives 266 / 52 = 5 rows; a very low card still gets one.
    size_t n = size_t(std::max(1, (lh - 134) / 52));
    size_t count_rows = s.search_results.size();
    size_t max_scroll = count_rows > n ? count_rows - n : 0;
    // The results can shrink between frames, so the stored offset is pulled back before use. With
    // 20 results and 5 visible rows the largest offset is 15, and a stored 18 becomes 15.
    s.library_scroll = std::min(s.library_scroll, max_scroll);
    if (mouseIn({float(lx), float(ly), float(lw), float(lh)})) {
        int step = wheelStep();
        // The offset is unsigned, so it must be above zero before it is lowered. The downward test
        // adds n instead of subtracting it for the same reason: count_rows - n would wrap when
        // everything fits.
        if (step < 0 && s.library_scroll > 0) --s.library_scroll;
        if (step > 0 && s.library_scroll + n < count_rows) ++s.library_scroll;
    }
    if (count_rows == 0) {
        drawTxt(s.search_pending ? "Searching library..." : "No results found. Try indexing or clearing the search.",
                lx + 14, ly + 112, 13, pal::muted);
        return;
    }
    // Limits are in characters, at about 9 pixels each for titles and 8 for paths, with a minimum
    // for narrow cards. A card 1000 wide allows (1000 - 116) / 9 = 98 title characters and (1000 -
    // 520) / 8 = 60 path characters.
    size_t title_max = size_t(std::max(wide ? (lw - 116) / 9 : (lw - 360) / 9, 14));
    size_t path_max = size_t(std::max((lw - 520) / 8, 18));
    for (size_t i = s.library_scroll; i < count_rows && i < s.library_scroll + n; ++i) {
        size_t idx = s.search_results[i].idx;
        // A result may point past the end of the library when the two are out of step. Such a row
        // is skipped and its slot stays blank, since ry depends on i and not on the number of rows
        // drawn.
        if (idx >= s.library.size()) continue;
        const std::string& path = s.library[idx];
        int ry = ly + 98 + 52 * int(i - s.library_scroll);
        Rect row{float(lx + 10), float(ry), float(lw - 20), 48};
        bool hover = mouseIn(row);
        // Compares the library index, not the row number, so the highlight follows the track when
        // a new search moves it to another row.
        bool playing_row = s.active_source == PlaybackSource::library && s.current_index == idx;
        // The order sets the priority: playing, then selected, then hovered, then striped. Stripes
        // use the absolute row number, so a row keeps its shade while the list scrolls.
        Color fill = playing_row                      ? pal::yellow
                     : i == s.selected_library_row    ? pal::peach
                     : hover                          ? pal::white
                     : i % 2 == 0                     ? pal::cream
                                                      : pal::soft_cream;
        toolkit::rect(row, fill);
        toolkit::rectOutline(row, 1, pal::sand_light);
        if (playing_row)
            drawTxt(">", lx + 28, ry + 17, 13, pal::night);
        else if (isVideo(path))
            drawTxt("VID", lx + 20, ry + 18, 10, pal::red);
        else
            drawIconGlyph(IconKind::music, {float(lx + 22), float(ry + 14), 22, 22}, pal::pink);
        drawTxt(shortenForWidth(stem(path), title_max), lx + 70, ry + 8, 14, pal::ink);
        drawTxt(shortenForWidth(path, path_max), lx + 70, ry + 29, 11, pal::muted);
        if (wide) drawTxt(typeWord(path), Rt - 440, ry + 11, 14, pal::ink);
        // durations runs parallel to library but may be shorter; a missing entry counts as 0 and
        // shows as "--:--". The playing row prefers the duration of the loaded track once that is
        // known.
        double d = idx < s.durations.size() ? s.durations[idx] : 0.0;
        if (playing_row && s.duration_known) d = s.track_duration;
        // formatTime and fileModifiedDate return views into these buffers, so each text has its
        // own and both outlive the draw calls.
        Buf16 tb, db;
        drawTxt(d > 0 ? formatTime(tb, d) : "--:--", dur_x, ry + 11, 14, pal::ink);
        drawTxt(fileModifiedDate(db, path), Rt - 210, ry + 11, 14, pal::ink);
        Rect add_box{float(Rt - 76), float(ry + 9), 24, 24};
        Rect play_box{float(Rt - 42), float(ry + 8), 28, 28};
        drawIconGlyph(IconKind::add, add_box, mouseIn(add_box) ? pal::orange : pal::ink);
        drawIconGlyph(IconKind::play, play_box, mouseIn(play_box) ? pal::blue : pal::ink);
        if (hover && pressed()) {
            // The selection is set before anything else because addSelectedLibraryToPlaylist
            // receives only the state, not the row. The glyph boxes are tested before
            // registerRowClick, so a click on a glyph is not recorded as half of a double click.
            s.selected_library_row = i;
            if (mouseIn(add_box))
                addSelectedLibraryToPlaylist(s);
            else if (mouseIn(play_box))
                playLibraryRow(s, i);
            else if (registerRowClick(s, PlaybackSource::library, i))
                playLibraryRow(s, i);
            return;  // the list may have changed under the loop
        }
    }
}

// Lays the tabs out from left to right, each as wide as its label needs. A click changes the
// selection and resets row and scroll, since both belong to the playlist shown before.
void drawPlaylistTabs(State& s, int px, int py, int pw) {
    int tx = px + 14;
    size_t count = s.playlists.size();
    for (size_t i = 0; i < count; ++i) {
        std::string_view label = shortenForWidth(s.playlists[i].name, 16);
        // The label counts for at least 50 pixels, 58 are added for padding and the count badge,
        // and the sum stops at 168. A label 30 wide gives a tab of 108, one 80 wide gives 138, and
        // one 150 wide gives 168.
        int tw = std::min(std::max(measureTxt(label, 13), 50) + 58, 168);
        if (tx + tw > px + pw - 14) return;  // no room for this tab, the rest or the "+"
        Rect r{float(tx), float(py + 42), float(tw), 36};
        bool hover = mouseIn(r);
        bool selected = i == std::min(s.selected_playlist, count - 1);
        bool playing = s.active_source == PlaybackSource::playlist && s.current_playlist == i;
        Color fill = selected ? (playing ? pal::pink : pal::yellow)
                     : hover  ? withAlpha(playing ? pal::pink : pal::white, 210)
                              : pal::cream;
        toolkit::rect({r.x + 4, r.y + 4, r.width, r.height}, pal::shadow);
        toolkit::rect(r, fill);
        toolkit::rectOutline(r, 3, pal::line);
        drawTxt(label, tx + 16, py + 53, 13, pal::ink);
        toolkit::circle({float(tx + tw - 20), float(py + 60)}, 10, selected ? pal::white : pal::peach);
        std::string n = strutil::cat(s.playlists[i].items.size());
        drawTxt(n, tx + tw - 20 - measureTxt(n, 10) / 2, py + 55, 10, pal::ink);
        if (hover && pressed()) {
            s.selected_playlist = i;
            s.selected_playlist_row = 0;
            s.playlist_scroll = 0;
        }
        tx += tw + 10;
    }
    // Runs after the loop because creating a playlist appends to s.playlists, which can move the
    // entries that the tab labels point into.
    if (tx + 74 <= px + pw - 14 && brutalBtn("+", tx, py + 42, 58, 36, pal::white, false)) createPlaylistFromInput(s);
}

void drawPlaylistList(State& s, int px, int py, int pw, int ph) {
    drawCard(px, py, pw, ph, pal::cream);
    drawTxt("PLAYLISTS & QUEUE", px + 14, py + 12, 14, pal::ink);
    drawPlaylistTabs(s, px, py, pw);
    // Fetched only after the tabs are drawn: a tab click changes the selection, and the "+" button
    // can reallocate the playlists, which would leave an earlier pointer dangling. The list
    // therefore shows the new selection in the same frame.
    Playlist* pl = getSelectedPlaylist(s);
    size_t items = pl ? pl->items.size() : 0;
    drawTxt(strutil::cat("UP NEXT  -  ", items, " items"), px + 28, py + 94, 13, pal::ink);
    // The early return also skips the buttons at the bottom, so they appear only for a playlist
    // that has items.
    if (items == 0) {
        drawTxt("Add items from the library or paste a path above.", px + 14, py + 130, 13, pal::muted);
        return;
    }
    // Height left for rows after the headings and the button strip. One row needs 58 + 8 = 66; a
    // card 400 high leaves 228, and (228 - 8) / 58 gives 3 rows.
    int A = ph - 172;
    if (A < 66) {
        drawTxt("Queue is ready.", px + 14, py + 130, 13, pal::muted);
    } else {
        size_t n = size_t(std::max(0, (A - 8) / 58));
        size_t max_scroll = items > n ? items - n : 0;
        s.playlist_scroll = std::min(s.playlist_scroll, max_scroll);
        if (mouseIn({float(px), float(py), float(pw), float(ph)})) {
            int step = wheelStep();
            if (step < 0 && s.playlist_scroll > 0) --s.playlist_scroll;
            if (step > 0 && s.playlist_scroll + n < items) ++s.playlist_scroll;
        }
        // Limited in the same way as current_playlist in playPlaylistRow, so that the two can be
        // compared when looking for the playing row.
        size_t sel_pl = std::min(s.selected_playlist, s.playlists.size() - 1);
        size_t title_max = size_t(std::max(12, (pw - 310) / 9));
        size_t path_max = size_t(std::max(18, (pw - 350) / 8));
        for (size_t k = 0; k < n; ++k) {
            size_t i = s.playlist_scroll + k;
            if (i >= pl->items.size()) break;
            // A copy, so the text does not depend on the playlist's storage while the calls below
            // are handed the mutable state.
            const std::string path = pl->items[i];
            int ry = py + 120 + 58 * int(k);
            Rect row{float(px + 10), float(ry), float(pw - 20), 54};
            bool hover = mouseIn(row);
            bool playing_row = s.active_source == PlaybackSource::playlist && s.current_playlist == sel_pl &&
                               s.current_index == i;
            Color fill = playing_row                     ? pal::yellow
                         : s.selected_playlist_row == i ? pal::peach
                         : hover                        ? pal::white
                         : i % 2 == 0                   ? pal::cream
                                                        : pal::soft_cream;
            toolkit::rect(row, fill);
            toolkit::rectOutline(row, 1, pal::line);
            if (playing_row)
                drawTxt(">", px + 27, ry + 19, 13, pal::night);
            else if (hasExtension(path, VIDEO_EXTS))
                drawTxt("VID", px + 20, ry + 20, 10, pal::red);
            else
                drawIconGlyph(IconKind::music, {float(px + 22), float(ry + 17), 22, 22}, pal::pink);
            drawTxt(strutil::cat(i + 1), px + 70, ry + 15, 13, pal::ink);
            drawArtwork(s, std::string_view(path), {float(px + 106), float(ry + 8), 38, 38});
            drawTxt(shortenForWidth(stem(path), title_max), px + 154, ry + 9, 14, pal::ink);
            drawTxt(shortenForWidth(path, path_max), px + 154, ry + 31, 11, pal::muted);
            double d = playing_row && s.duration_known ? s.track_duration : durationForPath(s, path);
            Buf16 tb;
            drawTxt(d > 0 ? formatTime(tb, d) : "--:--", px + pw - 206, ry + 16, 13, pal::ink);
            Rect play_box{float(px + pw - 92), float(ry + 8), 24, 24};
            Rect move_box{float(px + pw - 62), float(ry + 8), 22, 22};
            Rect trash_box{float(px + pw - 32), float(ry + 8), 22, 22};
            drawIconGlyph(IconKind::play, play_box, hover && mouseIn(play_box) ? pal::blue : pal::ink);
            drawIconGlyph(IconKind::move_up, move_box, hover && mouseIn(move_box) ? pal::orange : pal::ink);
            drawIconGlyph(IconKind::trash, trash_box, hover && mouseIn(trash_box) ? pal::red : pal::ink);
            if (hover && pressed()) {
                // Must come before the actions: moving and removing receive only the state and
                // work on the selected row.
                s.selected_playlist_row = i;
                if (mouseIn(play_box)) {
                    playPlaylistRow(s, i);
                } else if (mouseIn(move_box)) {
                    // A plain click on the move glyph passes -1; holding either Shift key passes
                    // +1 for the opposite direction.
                    bool shift = toolkit::keyDown(toolkit::Key::LeftShift) || toolkit::keyDown(toolkit::Key::RightShift);
                    moveSelectedPlaylistItem(s, shift ? 1 : -1);
                } else if (mouseIn(trash_box)) {
                    removeSelectedPlaylistItem(s);
                } else if (registerRowClick(s, PlaybackSource::playlist, i)) {
                    playPlaylistRow(s, i);
                }
                break;  // the rows may have changed
            }
        }
    }
    int by = py + ph - 52;
    if (brutalBtn("CLEAR QUEUE", px + 18, by, 162, 38, pal::white, false)) {
        Playlist* cur = getSelectedPlaylist(s);
        if (cur && !cur->items.empty()) {
            s.selected_playlist_row = 0;
            removeSelectedPlaylistItem(s);
        }
    }
    if (brutalBtn("SAVE AS PLAYLIST", px + pw - 388, by, 218, 38, pal::white, false)) {
        if (!saveState(s)) setStatus(s, "playlist save failed");
    }
    if (brutalBtn("SHUFFLE", px + pw - 152, by, 126, 38, pal::pink, s.shuffle)) {
        s.shuffle = !s.shuffle;
        setStatus(s, s.shuffle ? "shuffle on" : "shuffle off");
    }
}

void drawFooter(State& s, int x, int y, int w, int h) {
    Rect bar{float(x), float(y + h - 42), float(w), 42};
    toolkit::rect(bar, pal::night);
    toolkit::rectOutline(bar, 1, pal::line);
    toolkit::circle({float(x + 36), float(y + h - 21)}, 7, pal::green);
    int ty = y + h - 29;
    drawTxt("Library is up to date", x + 54, ty, 14, pal::white);
    drawTxt("|", x + 230, ty, 14, pal::muted);
    std::string n = strutil::cat(s.library.size(), " items indexed");
    if (n.size() >= 64) n = "indexed";
    drawTxt(n, x + 252, ty, 14, pal::white);
    drawVolumeControl(s, VolumeDragSource::footer, x + w - 586, y + h - 32, 170, pal::white, true);
    drawTxt("Output:", x + w - 310, ty, 14, pal::muted);
    drawTxt("System Default", x + w - 238, ty, 14, pal::white);
    drawTxt("v", x + w - 84, ty, 14, pal::white);
    // Sits in the 18 pixel strip between the cards, which end at y + h - 60, and the bar, which
    // starts at y + h - 42. It shows only while the status timer is running.
    if (s.status_timer > 0 && s.status.len > 0) drawTxt(s.status.view(), x + 28, y + h - 60, 11, pal::orange);
}

}  // namespace

bool registerRowClick(State& s, PlaybackSource source, size_t row) {
    double t = toolkit::time();
    if (s.last_click_time >= 0 && t - s.last_click_time < kDoubleClickSeconds && s.last_click_src == source &&
        s.last_click_row == row) {
        s.last_click_time = -1;
        s.last_click_src = source;
        s.last_click_row = row;
        return true;
    }
    s.last_click_time = t;
    s.last_click_src = source;
    s.last_click_row = row;
    return false;
}

// Numbers by the current count, so with two playlists the name is "Playlist 3". Names need not be
// unique here, since playlists are selected by index.
std::string makePlaylistName(const State& s) { return strutil::cat("Playlist ", s.playlists.size() + 1); }

// Uses the trimmed input, or a generated name when nothing but blanks was typed. Selection and
// scroll change only after the playlist has been appended, so running out of memory leaves them as
// they were and only sets a status.
void createPlaylistFromInput(State& s) {
    std::string name;
    try {
        std::string_view typed = strutil::trim(s.playlist_name.view());
        name = typed.empty() ? makePlaylistName(s) : std::string(typed);
        Playlist pl;
        pl.name = name;
        s.playlists.push_back(std::move(pl));
    } catch (const std::bad_alloc&) {
        setStatus(s, "playlist creation failed");
        return;
    }
    s.selected_playlist = s.playlists.size() - 1;
    s.selected_playlist_row = 0;
    s.playlist_scroll = 0;
    (void)saveState(s);
    setStatusIfFits(s, strutil::cat("created playlist ", name));
}

// Splits the space below the upper cards, starting 18 pixels under them. From w = 1120 the cards
// stand side by side with a gap of 12; below that they are stacked with a gap of 14. Both layouts
// end at y + h - 60, above the status line and the footer.
void drawLists(State& s, int x, int y, int w, int h, int card_top, int card_h) {
    int B = card_top + card_h + 18;
    int R = y + h - B;
    if (w >= 1120) {
        int L = (w - 66) / 2;
        drawLibraryList(s, x + 18, B, L, R - 60);
        drawPlaylistList(s, x + L + 30, B, (w - 66) - L, R - 60);
    } else {
        // The second card takes the remainder, so no pixel is lost to rounding: R = 715 leaves
        // 641, split into 320 and 321.
        int Hl = (R - 74) / 2;
        drawLibraryList(s, x + 18, B, w - 36, Hl);
        drawPlaylistList(s, x + 18, B + Hl + 14, w - 36, (R - 74) - Hl);
    }
    drawFooter(s, x, y, w, h);
}

}  // namespace player_tab
