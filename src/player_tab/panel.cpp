// The Player tab frame, top part: the yellow header (counters, search field, scan buttons, the
// media-index manager with its folder chips and the add box), the now-playing card with its
// transport, queue, speed and volume controls, the timeline with the waveform, and the speed
// menu. The lists below it are in panel_lists.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "player_tab/panel.hpp"

namespace player_tab {

// Shared with panel_lists.cpp.
void drawLists(State& s, int x, int y, int w, int h, int card_top, int card_h);

namespace {

// An entry of the action table may be null; the button then does nothing.
void call(void (*f)(State&), State& s) {
    if (f) f(s);
}

// Without a position action this falls back to the offset at which the current launch began.
double position(const State& s) {
    if (auto f = panelActions().currentPosition) return f(s);
    return s.playback_offset;
}

// Writes all four focus flags together, so passing one true takes the keyboard from the other
// boxes. Note the argument order: index_name comes before playlist_name.
void focusFields(State& s, bool query, bool manual, bool index_name, bool playlist_name) {
    s.editing_query = query;
    s.editing_manual = manual;
    s.editing_index_name = index_name;
    s.editing_playlist_name = playlist_name;
}

// A duration set for the current track wins over the one stored in the library; 0 means that
// neither is known.
double currentDuration(const State& s, std::string_view path) {
    if (s.duration_known && s.track_duration > 0) return s.track_duration;
    return durationForPath(s, path);
}

// ---- header ----

void drawIndexRoots(State& s, int Lx, int top, int Wf, int& rows) {
    // Counts the lines used, for drawHeader to place the add box below them. The two messages that
    // replace the chips also take one line.
    rows = 1;
    MediaIndex* idx = s.indexes.empty() ? nullptr : selectedIndex(s);
    if (!idx) {
        drawTxt("No index selected", Lx, top + 7, 12, pal::muted);
        return;
    }
    if (idx->roots.empty()) {
        drawTxt("No folders yet - click ADD FOLDER to add paths", Lx, top + 7, 12, pal::muted);
        return;
    }
    int cx = Lx, row_top = top;
    for (size_t i = 0; i < idx->roots.size(); ++i) {
        std::string root = idx->roots[i];  // a copy: the chip's buttons may change the list
        std::string_view name = shortenForWidth(rootDisplayName(root), 16);
        // The chip is the text plus 20 pixels, held between 80 and 160: a name 30 wide gives 80,
        // one 100 wide gives 120 and one 200 wide gives 160.
        int c = std::min(std::max(measureTxt(name, 11), 60) + 20, 160);
        // 88 is what follows the chip: a gap of 6, OPEN at 46, another gap of 6 and the trash
        // button at 30. The first test lets the first chip of a row stay there even when it is too
        // wide, since a new row would give it no more room.
        if (cx > Lx && cx + c + 88 > Lx + Wf) {
            // After three rows the rest is summed up in a fourth line. Folder i is not drawn yet,
            // so the count is size minus i: with 10 folders and i at 7 it reads "+3 more folders".
            if (rows >= 3) {
                char buf[24];
                int n = std::snprintf(buf, sizeof buf, "+%zu more folders", idx->roots.size() - i);
                drawTxt(n > 0 && n < int(sizeof buf) ? std::string_view(buf, size_t(n)) : "more", Lx, row_top + 41, 12,
                        pal::muted);
                rows = 4;
                return;
            }
            ++rows;
            row_top += 34;
            cx = Lx;
        }
        if (brutalBtn(name, cx, row_top, c, 28, pal::peach, false)) {
            if (!scanSpecificDir(s, root)) setStatus(s, "folder scan failed");
        }
        if (brutalBtn("OPEN", cx + c + 6, row_top, 46, 28, pal::white, false)) openInFileManager(s, root);
        // The removal shifts the later folders down by one, so the loop stops here and the next
        // frame draws the new list.
        if (iconBtn(IconKind::trash, cx + c + 58, row_top, 30, 28, pal::red, false)) {
            removeRootFromSelectedIndex(s, i);
            return;
        }
        cx += c + 98;
    }
}

// Draws the header from the top down and returns its height, from which drawPanel places
// everything below. Buttons act while they are being drawn, so a press can change the state that
// later lines of the same frame read.
int drawHeader(State& s, int x, int y, int w, bool compact) {
    bool expanded = s.editing_manual || s.manual_path.len > 0 || s.editing_index_name;
    size_t roots = s.indexes.empty() ? 0 : selectedIndex(s)->roots.size();
    int k = std::max<int>(1, int(std::min<size_t>(roots, 3)));
    // The height is the larger of two needs: the search side, and the index manager with one to
    // three chip rows. A wide layout with two folders and no box open gives max(224, 258 + 68) =
    // 326.
    int H = std::max(224 + (expanded ? 60 : 0) + (compact ? 36 : 0),
                     258 + 34 * k + (compact ? 44 : 0) + (s.editing_index_name ? 24 : 0));
    drawFlatPanel({float(x + 18), float(y + 18), float(w - 36), float(H)}, pal::yellow);
    drawTxt("PLAYER LIBRARY", x + 42, y + 40, 12, pal::ink);
    int m = compact ? 138 : 122;
    drawMetric(x + 42, y + 66, m, "Indexed Files", strutil::cat(s.library.size()));
    drawMetric(compact ? x + 192 : x + 176, y + 66, m, "Libraries", strutil::cat(s.playlists.size()));

    // Search field.
    int F = x + 2 * m + 82;
    // The terms reduce to the distance from the search field's left edge F to the right edge of
    // the panel.
    int A = (x + w) - (x + 2 * m + 54) - 28;
    // The wide layout keeps 738 pixels beside the field for the scan buttons and the index
    // manager, but the field stays at least 360 wide. With w at 1500, A is 1174 and the field gets
    // 436.
    int S = compact ? std::max(280, A - 36) : std::max(360, A - 738);
    drawTxt(s.use_embedding_search ? "SEMANTIC SEARCH" : "FAST LOCAL SEARCH", F, y + 42, 12, pal::ink);
    Rect field{float(F), float(y + 64), float(S), 54};
    bool field_hover = mouseIn(field);
    toolkit::rect({field.x + 5, field.y + 5, field.width, field.height}, pal::shadow);
    toolkit::rect(field, pal::night);
    toolkit::rectOutline(field, 3, s.editing_query ? pal::orange : field_hover ? pal::white : pal::line);
    toolkit::ring({float(F + 26), float(y + 91)}, 7.5f, 9, pal::yellow);
    toolkit::line({float(F + 32), float(y + 98)}, {float(F + 40), float(y + 106)}, 3, pal::yellow);
    if (s.query.len > 0) {
        // Allows 11 pixels for a character after taking off 112 for the magnifier and the slash
        // button: a field of 436 shows 29. The floor at 0 matters because a negative count would
        // turn into a huge size_t.
        size_t n = size_t(std::max(0, (S - 112) / 11));
        drawTxt(shortenForWidth(s.query.view(), n), F + 62, y + 82, 19, pal::white);
    } else {
        drawTxt("Search your computer... (e.g. \"lofi\", \"meeting notes\", \"tutorial.mp4\")", F + 62, y + 82, 17,
                pal::placeholder_light);
    }
    bool slash = brutalBtn("/", F + S - 48, y + 74, 34, 34, pal::night, false);
    if (slash || (field_hover && toolkit::mousePressed(toolkit::MouseButton::Left))) {
        s.editing_query = true;
        s.editing_manual = false;
        s.editing_playlist_name = false;
    }
    {
        // With no index there are no roots to count, so the number of discovered folders is shown
        // instead.
        std::string roots_n = s.indexes.empty() ? strutil::cat(s.discovered_dirs.size()) : strutil::cat(roots);
        Buf16 db;
        std::string_view date = s.last_scan_ns > 0 ? formatDate(db, s.last_scan_ns) : "not recorded";
        std::string summary =
            strutil::cat("Roots: ", roots_n, "  -  Last scan: ", date, "  -  ", s.library.size(), " items");
        if (summary.size() >= 128) summary = "Index path: local";
        drawTxt(summary, F, y + 128, 13, pal::ink);
    }

    // Scan buttons.
    int a = compact ? F : F + S + 38;
    int b = compact ? y + 126 : y + 58;
    if (brutalBtn(">  SCAN", a, b, compact ? 150 : 190, 42, pal::white, false)) {
        if (!autoIndex(s, false)) setStatus(s, "indexing failed");
    }
    if (brutalBtn("REINDEX", a + (compact ? 162 : 202), b, compact ? 150 : 200, 42, pal::white, false)) {
        if (!autoIndex(s, true)) setStatus(s, "reindex failed");
    }
    if (brutalBtn("SAVE", a + (compact ? 324 : 414), b, compact ? 54 : 70, 42, pal::night, false)) {
        if (!saveState(s)) setStatus(s, "save failed");
    }

    // Index manager.
    int Lx = compact ? x + 42 : a;
    int Ly = compact ? y + 170 : y + 126;
    {
        // The position is shown counting from 1, and the total is at least 1, so an empty list
        // with position 0 reads "(1/1)" and not "(1/0)".
        std::string label = strutil::cat("CURRENT INDEX  (", s.selected_index + 1, "/",
                                         std::max<size_t>(s.indexes.size(), 1), ")");
        if (label.size() >= 40) label = "CURRENT INDEX";
        drawTxt(label, Lx, Ly, 12, pal::ink);
    }
    std::string_view idx_name = s.indexes.empty() ? "Local Media" : std::string_view(selectedIndex(s)->name);
    if (brutalBtn(shortenForWidth(idx_name, 16), Lx, Ly + 18, 120, 30, pal::yellow, true)) {
        // The present name is put into the box first, so renaming starts from it. The limit of 95
        // is the same as kNameMax in keys.cpp, which bounds the typing.
        s.index_name.set(idx_name, 95);
        focusFields(s, false, false, true, false);
    }
    // From here on idx_name must not be read: it may view a name inside s.indexes, and creating or
    // deleting an index can move or free that string.
    if (brutalBtn("+", Lx + 128, Ly + 18, 30, 30, pal::green, false)) beginCreateIndex(s);
    if (brutalBtn("<", Lx + 164, Ly + 18, 28, 30, pal::white, false)) switchIndex(s, false);
    if (brutalBtn(">", Lx + 198, Ly + 18, 28, 30, pal::white, false)) switchIndex(s, true);
    if (brutalBtn("DELETE", Lx + 232, Ly + 18, 74, 30, pal::red, false)) deleteSelectedIndex(s);
    drawTxt("SHOW", Lx + 334, Ly + 26, 13, pal::muted);
    int ax = Lx + 348 + measureTxt("SHOW", 13);
    // The toggle returns its own width, which places VIDEO 22 pixels to the right of it.
    int aw = includeToggle(s, "AUDIO", s.include_audio, ax, Ly + 18, pal::pink);
    includeToggle(s, "VIDEO", s.include_video, ax + aw + 22, Ly + 18, pal::red);
    drawTxt("FOLDERS IN THIS INDEX", Lx, Ly + 54, 12, pal::ink);
    int Wf = std::max(x + w - Lx, 238) - 18;
    int chips_top = Ly + 74;
    // The rename box sits where the chips would start, so they move down by 46 pixels while it is
    // open.
    if (s.editing_index_name) {
        if (drawTextBox(Lx, Ly + 74, std::min(Wf, 280), "RENAME INDEX (Enter)", true, s.index_name.view(),
                        "name this index", pal::blue))
            focusFields(s, false, false, true, false);
        chips_top = Ly + 120;
    }
    int rows = 1;
    drawIndexRoots(s, Lx, chips_top, Wf, rows);
    // Uses the number of lines just drawn: two chip rows put the add box 90 pixels below the first
    // one, and the "more folders" line counts as a fourth row.
    int add_y = chips_top + 34 * rows + 22;
    bool add_clicked;
    // The box stays while it holds text, even without the keyboard, so a half-typed path does not
    // vanish when the focus moves. The plain button shows only when there is nothing to lose.
    if (s.manual_path.len > 0 || s.editing_manual)
        add_clicked = drawTextBox(Lx, add_y, std::min(Wf, 440), "ADD FOLDER OR FILE (Enter)", s.editing_manual,
                                  s.manual_path.view(), "paste a folder path for this index, then Enter", pal::green);
    else
        add_clicked = brutalBtn("+  ADD FOLDER OR FILE", Lx, add_y, std::min(Wf, 280), 36, pal::green, false);
    if (add_clicked) focusFields(s, false, true, false, false);
    return H;
}

// ---- now playing ----

void chooseSpeed(State& s, size_t idx) {
    // Read before anything changes, because the new process has to start at the place the old one
    // had reached.
    double pos = position(s);
    s.speed_idx = std::min(idx, kSpeeds.size() - 1);
    s.speed_menu_open = false;
    std::string status = strutil::cat("speed ", speedText(currentSpeed(s)));
    setStatus(s, status);
    // Speed is a start argument of the player, so a running one cannot take it over and is
    // launched again.
    if (s.playing) {
        launchCurrentAt(s, pos);
        // The launch writes its own "playing" status, so the speed message is set once more on top
        // of it.
        setStatus(s, status);
    }
}

// Besides drawing the card this hands back Ry, the top of the row with the queue and speed
// controls, from which drawPanel derives the place of the speed menu.
void drawNowPlaying(State& s, int x, int w, int C, bool compact, int& Ry) {
    int card_h = compact ? 360 : 324;
    drawFlatPanel({float(x + 18), float(C), float(w - 36), float(card_h)}, pal::white);
    int T = compact ? x + 274 : x + 332;
    int R = compact ? x + w - 430 : x + w - 660;
    // The room for text between the cover and the transport buttons, never below 150. With x at 0
    // and w at 1500 it is 840 - 332 - 18 = 490, which lets the title have 490 / 13 = 37
    // characters.
    int Q = std::max(R - T, 168) - 18;
    auto path = currentPath(s);
    int cover = compact ? 196 : 248;
    drawArtwork(s, path, {float(x + 48), float(C + 34), float(cover), float(cover)});
    if (!path) {
        drawTag("READY", T, C + 36, pal::peach);
        drawTxt("Select a track to play", T, C + 98, 28, pal::ink);
    } else {
        if (s.playing)
            drawTag("NOW PLAYING", T, C + 36, pal::pink);
        else
            drawTag(s.paused ? "PAUSED" : "READY", T, C + 36, pal::peach);
        std::string_view title = normalizeTrackName(*path);
        drawTxt(shortenForWidth(title, size_t(std::max(Q / 13, 12))), T, C + 88, compact ? 25 : 34, pal::night);
        Buf16 tb;
        double d = currentDuration(s, *path);
        std::string_view time = d > 0 ? formatTime(tb, d) : "--:--";
        std::string details = isVideo(*path)
                                  ? strutil::cat("Video", "  -  ", time, "  -  ", "H.264 / AAC", "  -  Stereo")
                                  : strutil::cat("Electronic", "  -  ", time, "  -  ", "320 kbps", "  -  Stereo");
        if (details.size() >= 160) details = "Local media";
        drawTxt(shortenForWidth(details, size_t(std::max(Q / 8, 18))), T, C + 128, compact ? 13 : 16, pal::ink);
        drawTxt(strutil::cat("File: ", shortenForWidth(*path, size_t(std::max(Q / 8, 24)))), T, C + 154, 12,
                pal::muted);
    }

    const auto& act = panelActions();
    int Ty = compact ? C + 34 : C + 52;
    int pw = compact ? 64 : 84, ph = compact ? 58 : 70, dy = compact ? 6 : 0;
    if (iconBtn(IconKind::prev, R, Ty + dy, pw, ph, pal::white, false)) call(act.prevTrack, s);
    if (iconBtn(s.playing ? IconKind::pause : IconKind::play, compact ? R + 78 : R + 106, Ty, compact ? 116 : 142,
                compact ? 70 : 86, pal::green, s.playing))
        call(act.togglePlayback, s);
    if (iconBtn(IconKind::next, compact ? R + 214 : R + 274, Ty + dy, pw, ph, pal::white, false))
        call(act.nextTrack, s);

    Ry = compact ? C + 114 : C + 150;
    // The stored full screen wish outlives a change of track, so the button is lit only when the
    // current track is a video too.
    bool video = currentIsVideo(s);
    if (iconBtn(IconKind::fullscreen, x + w - 534, Ry, 42, 42, video ? pal::white : pal::peach,
                s.video_fullscreen && video))
        call(act.toggleVideoFullscreen, s);
    if (iconBtn(IconKind::add, x + w - 478, Ry, 42, 42, pal::white, false)) addSelectedLibraryToPlaylist(s);
    if (brutalBtn("ADD TO QUEUE", x + w - 424, Ry, 188, 48, pal::white, false)) addSelectedLibraryToPlaylist(s);
    if (brutalBtn("Mix", x + w - 224, Ry, 72, 48, pal::pink, s.shuffle)) s.shuffle = !s.shuffle;

    // Speed control.
    bool open = s.speed_menu_open;
    // The state is copied into open before the press is handled, so the icon and the value box
    // show the same state within one frame.
    bool toggle = iconBtn(IconKind::speed, x + w - 140, Ry, 44, 48, open ? pal::green : pal::white, open);
    Rect sr{float(x + w - 88), float(Ry), 70, 48};
    bool sh = mouseIn(sr);
    drawButtonFrame(sr, open ? pal::yellow : pal::white, open, sh);
    std::string sp = speedText(currentSpeed(s));
    drawTxt(sp, x + w - 88 + (70 - measureTxt(sp, 13)) / 2, Ry + 17, 13, open ? pal::white : pal::ink);
    // The value box is a bare frame without a button's own press test, so it is tested by hand;
    // the icon and the box act as one control.
    if (toggle || (sh && toolkit::mousePressed(toolkit::MouseButton::Left))) s.speed_menu_open = !s.speed_menu_open;

    if (compact)
        drawVolumeControl(s, VolumeDragSource::main, x + w - 430, C + 190, 352, pal::ink, false);
    else
        drawVolumeControl(s, VolumeDragSource::main, x + w - 474, C + 24, 396, pal::ink, false);
}

void drawTimeline(State& s, int tx, int ty, int tw, Rect menu) {
    const int th = 100;
    drawCard(tx, ty, tw, th, pal::white);
    double p = position(s);
    double dur = s.track_duration;
    // The played part from 0 to 1: 30 seconds of 120 give 0.25. A zero duration is replaced by 1
    // to avoid dividing by it, and a position past the end stays at 1.
    double f = s.duration_known ? std::min(p / (dur > 0 ? dur : 1.0), 1.0) : 0.0;
    // Turns a negative or NaN fraction into 0, since the widths and the playhead below are
    // computed from it.
    if (!(f >= 0)) f = 0;
    drawTxt("Waveform", tx + 12, ty + 8, 11, pal::muted);
    drawTxt(speedText(currentSpeed(s)), tx + tw - 58, ty + 8, 11, s.speed_idx != 0 ? pal::orange : pal::muted);
    float ww = float(tw - 20);
    Rect wave{float(tx + 10), float(ty + 24), ww, 58};
    toolkit::roundedRect(wave, 0.14f * 58 / 2, pal::peach);
    if (s.duration_known && f > 0)
        toolkit::roundedRect({wave.x, wave.y, std::max(float(f) * ww, 2.0f), 58}, 0.14f * 58 / 2,
                             withAlpha(pal::yellow, 110));
    float mid = float(ty + 53);
    if (s.waveform_ready) {
        toolkit::rect({wave.x, mid, ww, 1}, withAlpha(pal::faint_line, 85));
        float step = ww / float(kWaveformBuckets);
        // Leaves about a pixel between bars, with a least width of 2: a step of 5.4 gives bars of
        // 4, a step of 3.2 gives 2.
        float bw = std::trunc(step - 1) >= 3 ? std::trunc(step - 1) : 2;
        for (size_t i = 0; i < kWaveformBuckets; ++i) {
            // Loudness 1 fills 94 percent of the 58 pixels, about 54.5, and 0.5 gives about 27.
            // Quiet buckets are raised to 8 pixels so that silence still shows as a row of bars.
            float hb = std::max(std::max(s.waveform_data[i], 0.08f) * 58 * 0.94f, 8.0f);
            float left = float(tx + 10) + float(i) * step, top = mid - hb / 2;
            // A bar counts as played once its left edge has been reached, so the first one is
            // orange even at position 0.
            if (double(i) / double(kWaveformBuckets) <= f) {
                toolkit::rect({left, top, bw, hb}, pal::orange);
                float cap = std::max(2.0f, float(int(std::trunc(hb)) / 5));
                toolkit::rect({left, top, bw, cap}, withAlpha(pal::amber, 170));
            } else {
                toolkit::rect({left, top, bw, hb}, withAlpha(pal::slate, 205));
            }
        }
    } else {
        toolkit::line({float(tx + 18), mid}, {float(tx + tw - 18), mid}, 3, withAlpha(pal::slate, 140));
        if (s.duration_known && f > 0)
            toolkit::line({float(tx + 18), mid}, {float(tx + 10) + std::max(float(tw - 36) * float(f), 8.0f), mid}, 5,
                          pal::orange);
    }
    // Quarter marks are left out for tracks of ten seconds or less.
    if (s.duration_known && dur > 10) {
        float bottom = wave.y + 58;
        for (double q : {0.25, 0.5, 0.75}) {
            float tkx = wave.x + float(q) * ww;
            toolkit::rect({tkx, bottom - 6, 1, 6}, pal::haze);
            Buf16 b;
            auto t = formatTime(b, dur * q);
            drawTxt(t, int(tkx) - measureTxt(t, 9) / 2, int(bottom + 1), 9, pal::haze);
        }
    }
    if (s.duration_known && (s.playing || s.paused)) {
        float px = wave.x + float(f) * ww;
        toolkit::rect({px - 2, float(ty + 20), 5, 66}, pal::pink);
        toolkit::circle({px, mid}, 7, pal::pink);
        toolkit::ring({px, mid}, 10, 12, withAlpha(pal::pink, 110));
    }
    // White patches laid over the lower edge of the waveform, so that the two times drawn next
    // stay readable.
    toolkit::rect({float(tx + 8), float(ty + 78), 68, 19}, pal::white);
    toolkit::rect({float(tx + tw - 78), float(ty + 78), 68, 19}, pal::white);
    // Two buffers, because both times are needed at once for the joined text below.
    Buf16 eb, db;
    auto elapsed = formatTime(eb, p);
    std::string_view total = s.duration_known ? formatTime(db, dur) : "--:--";
    drawTxt(elapsed, tx + 14, ty + 82, 13, pal::night);
    drawTxt(total, tx + tw - 72, ty + 82, 13, pal::night);
    if (s.duration_known) {
        std::string both = strutil::cat(elapsed, " / ", total);
        drawTxt(both, tx + (tw - measureTxt(both, 13)) / 2, ty + 7, 13, pal::night);
    }
    // The speed menu lies over the timeline: a press on the menu is the menu's, not a seek.
    bool on_menu = s.speed_menu_open && mouseIn(menu);
    if (s.duration_known && dur > 0 && !on_menu && clicked({float(tx), float(ty), float(tw), float(th)})) {
        // Measured along the waveform, not the card: a press in the 10 pixel margin is clamped to
        // the start or the end. With a waveform 1088 wide, a press 272 pixels in gives 0.25, which
        // is 60 seconds of a 240 second track.
        double frac = std::clamp(double((toolkit::mousePosition().x - float(tx + 10)) / ww), 0.0, 1.0);
        if (auto seek = panelActions().seekTo) seek(s, frac * dur);
    }
}

void drawSpeedMenu(State& s, int x, int w, int Ry) {
    Rect panel{float(x + w - 234), float(Ry + 56), 216, 154};
    bool pressed = toolkit::mousePressed(toolkit::MouseButton::Left);
    // Covers the speed icon and the value box together, 44 and 70 pixels with the gap of 8. The
    // press that opens the menu is still active when this runs in the same frame; without this
    // area it would count as outside and close the menu at once.
    Rect control{float(x + w - 140), float(Ry), 122, 48};
    // A press outside closes the menu; the speed control's own toggle handled its own area.
    bool outside = pressed && !mouseIn(panel) && !mouseIn(control);
    drawCard(int(panel.x), int(panel.y), 216, 154, pal::white);
    drawTxt("SPEED", x + w - 226, Ry + 63, 11, pal::muted);
    for (size_t i = 0; i < kSpeeds.size(); ++i) {
        // Even entries go left and odd ones right, with a new row every 40 pixels: entry 3 lands
        // in the right column at Ry + 120.
        int bx = (i % 2 == 0) ? x + w - 226 : x + w - 122;
        int by = Ry + 80 + 40 * int(i / 2);
        bool current = i == s.speed_idx;
        if (brutalBtn(speedText(kSpeeds[i]), bx, by, 96, 34, current ? pal::green : pal::white, current)) {
            chooseSpeed(s, i);
            return;
        }
    }
    if (outside) s.speed_menu_open = false;
}

}  // namespace

// ---- index operations ----

void switchIndex(State& s, bool forward) {
    // Steps through the indexes in a ring. Going back adds n - 1 rather than subtracting 1,
    // because the unsigned index would wrap below zero: with three indexes, from 0 it gives (0 +
    // 2) % 3 = 2.
    size_t n = s.indexes.size();
    if (n < 2) return;
    size_t cur = std::min(s.selected_index, n - 1);
    s.selected_index = forward ? (cur + 1) % n : (cur + n - 1) % n;
    (void)saveState(s);
    setStatusIfFits(s, strutil::cat("current index: ", s.indexes[s.selected_index].name));
}

// Takes the name from the index_name box, trimmed; a blank one becomes "Index 3" when two exist.
// The new index goes to the end and is selected, and if memory runs out the list and the selection
// stay as they were.
void createIndexFromInput(State& s) {
    std::string name(strutil::trim(s.index_name.view()));
    if (name.empty()) name = strutil::cat("Index ", s.indexes.size() + 1);
    try {
        MediaIndex idx;
        idx.name = name;
        s.indexes.push_back(std::move(idx));
    } catch (const std::bad_alloc&) {
        setStatus(s, "index creation failed");
        return;
    }
    s.selected_index = s.indexes.size() - 1;
    (void)saveState(s);
    setStatusIfFits(s, strutil::cat("created index ", name));
}

// The generated name goes into the box first, since createIndexFromInput reads it from there. It
// is left in the box, which then gets the keyboard so that the name can be changed at once.
void beginCreateIndex(State& s) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "Index %zu", s.indexes.size() + 1);
    s.index_name.set(n > 0 && n < int(sizeof buf) ? std::string_view(buf, size_t(n)) : "New Index", 95);
    createIndexFromInput(s);
    focusFields(s, false, false, true, false);
}

// Refuses to delete the last index, which keeps size() - 1 valid below. The selection stays at the
// same position and so falls on the following index, or on the new last one: deleting number 2 of
// 0 to 2 selects 1.
void deleteSelectedIndex(State& s) {
    if (s.indexes.size() <= 1) {
        setStatus(s, "keep at least one index");
        return;
    }
    size_t i = std::min(s.selected_index, s.indexes.size() - 1);
    s.indexes.erase(s.indexes.begin() + ptrdiff_t(i));
    s.selected_index = std::min(s.selected_index, s.indexes.size() - 1);
    (void)saveState(s);
    setStatusIfFits(s, strutil::cat("deleted index; now on ", s.indexes[s.selected_index].name));
}

// True for the root itself and for whatever lies below it. The character after the prefix must be
// a slash, so "/music2/a" is not under "/music"; a root that ends in a slash has already matched
// one. Reading path[root.size()] is in range because an equal path returned earlier and a matching
// one is therefore longer.
bool pathUnderRoot(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (root.empty() || !path.starts_with(root)) return false;
    return root.back() == '/' || path[root.size()] == '/';
}

// Removes the tracks under a root by sliding the kept ones down, in one pass and in their old
// order, with durations and search entries moved alongside so that one position still means one
// track. Returns how many tracks went.
size_t pruneLibraryUnderRoot(State& s, std::string_view root) {
    // Durations and the search index may be shorter than the library; each keeps its own length.
    size_t out = 0, dur_out = 0, idx_out = 0, removed = 0;
    // The lengths are taken before the loop because the shorter lists cover only the first tracks.
    // With 5 tracks and 3 durations, dropping track 1 leaves 4 tracks and 2 durations, those of
    // old tracks 0 and 2.
    size_t dur_len = s.durations.size(), idx_len = s.search_index.size();
    for (size_t i = 0; i < s.library.size(); ++i) {
        if (pathUnderRoot(s.library[i], root)) {
            ++removed;
            continue;
        }
        if (i < dur_len) s.durations[dur_out++] = s.durations[i];
        if (i < idx_len) {
            // The test avoids moving an entry onto itself, which could leave it empty.
            if (idx_out != i) s.search_index[idx_out] = std::move(s.search_index[i]);
            ++idx_out;
        }
        if (out != i) s.library[out] = std::move(s.library[i]);
        ++out;
    }
    if (removed == 0) return 0;
    s.library.resize(out);
    s.durations.resize(dur_out);
    s.search_index.resize(idx_out);
    // The tracks have new positions, so a lookup built on the old ones would point at the wrong
    // entries.
    invalidateLibraryLookup(s);
    return removed;
}

// Takes a folder out of the index and its tracks out of the library, then queues a new search,
// because the old results refer to positions that have shifted. A position past the end of the
// list is ignored.
void removeRootFromSelectedIndex(State& s, size_t root_pos) {
    if (s.indexes.empty()) return;
    MediaIndex* idx = selectedIndex(s);
    if (root_pos >= idx->roots.size()) return;
    // The path is moved out before the erase, because the pruning still needs it afterwards.
    std::string root = std::move(idx->roots[root_pos]);
    idx->roots.erase(idx->roots.begin() + ptrdiff_t(root_pos));
    size_t removed = pruneLibraryUnderRoot(s, root);
    if (s.active_source == PlaybackSource::library && s.current_index >= s.library.size()) s.current_index = 0;
    queueSearchRebuild(s);
    (void)saveState(s);
    setStatusIfFits(s, strutil::cat("removed folder; dropped ", removed, " tracks"));
}

// Starts the opener without waiting for it, so the frame is not held up. The pid and the folder
// are kept in folder_openings, where pollFolderOpenings later collects the result.
void openInFileManager(State& s, const std::string& folder) {
    auto pid = process::spawn({"xdg-open", folder});
    if (!pid) {
        setStatus(s, "open folder failed (xdg-open missing?)");
        return;
    }
    try {
        s.folder_openings.push_back({*pid, folder});
    } catch (const std::bad_alloc&) {
        // Not followed: the child stays tied to the program and ends with it.
        return;
    }
    setStatusIfFits(s, strutil::cat("opening ", folder));
}

// Runs once a frame from drawPanel and replaces the "opening" status with the outcome when an
// opener has ended.
void pollFolderOpenings(State& s) {
    for (size_t i = 0; i < s.folder_openings.size();) {
        process::Exit exit;
        if (!process::tryWait(s.folder_openings[i].pid, &exit)) {
            // The index advances only past children that still run; after an erase the next entry
            // has moved into the same place.
            ++i;
            continue;
        }
        const std::string& folder = s.folder_openings[i].folder;
        if (exit.ok())
            setStatusIfFits(s, strutil::cat("opened ", folder));
        else if (exit.exited)
            setStatus(s, strutil::cat("open folder failed (xdg-open exit ", exit.status, ")"));
        else
            setStatus(s, strutil::cat("open folder failed (xdg-open ended by signal ", exit.signal, ")"));
        // Comes last because folder refers into this entry and the status texts above still use
        // it.
        s.folder_openings.erase(s.folder_openings.begin() + ptrdiff_t(i));
    }
}

// Gives the last two parts of a path, as a view into the argument, which must outlive it. For
// "/data/media/rock/" the trailing slash is dropped, the last name starts after position 11, its
// parent after position 5, and the result is "media/rock". "/music" has no parent name and gives
// "music"; a path of slashes alone comes back whole.
std::string_view rootDisplayName(std::string_view folder) {
    size_t end = folder.size();
    while (end > 0 && folder[end - 1] == '/') --end;
    if (end == 0) return folder;
    size_t name_start = folder.rfind('/', end - 1);
    if (name_start == std::string_view::npos) return folder.substr(0, end);
    size_t pend = name_start;
    while (pend > 0 && folder[pend - 1] == '/') --pend;
    if (pend == 0) return folder.substr(name_start + 1, end - name_start - 1);
    size_t pstart = folder.rfind('/', pend - 1);
    pstart = pstart == std::string_view::npos ? 0 : pstart + 1;
    return folder.substr(pstart, end - pstart);
}

// ---- the frame ----

void drawPanel(Rect content, State& s) {
    // The font and the artwork are prepared before anything is drawn, and finished folder openings
    // are collected here too. Each block is then placed from the size of the one above it, so the
    // calls have to stay in this order.
    ensureFont();
    pollFolderOpenings(s);
    loadArtwork(s);
    int x = int(content.x), y = int(content.y), w = int(content.width), h = int(content.height);
    bool compact = w < 1180;
    Rect bg{float(x), float(y), float(w), float(h)};
    toolkit::rect(bg, pal::paper);
    toolkit::rectOutline(bg, 3, pal::line);
    int H = drawHeader(s, x, y, w, compact);
    int C = y + 18 + H;
    int Ry = 0;
    drawNowPlaying(s, x, w, C, compact, Ry);
    // The same rectangle as the panel in drawSpeedMenu. The two must change together, or a press
    // on the menu would also seek in the timeline beneath it.
    Rect menu{float(x + w - 234), float(Ry + 56), 216, 154};
    if (compact)
        drawTimeline(s, x + 42, C + 236, w - 84, menu);
    else
        drawTimeline(s, x + 332, C + 206, w - 392, menu);
    // Drawn after the timeline so that it lies on top. The flag is read again here, so a menu
    // opened by the speed control appears in the same frame.
    if (s.speed_menu_open) drawSpeedMenu(s, x, w, Ry);
    // The card heights repeat card_h from drawNowPlaying and have to match it, since they tell the
    // lists how tall the card above is.
    drawLists(s, x, y, w, h, C, compact ? 360 : 324);
}

}  // namespace player_tab
