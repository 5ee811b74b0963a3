// The Recent tab: the newest stored captures with their transcripts; copy a transcript, send
// it to the editor, transcribe a capture again, delete a capture's files (on a thread of its own:
// the delete may wait for the history folder's lock).
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "gui.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"

namespace gui {
namespace {

using toolkit::Key;

// Shows up to kMaxEntries captures from a list held in the window and acts on the selected one, by
// key or by button. Actions that change the stored files end by reading the list again, which
// replaces the vector: an item reference taken before such a call is dead after it, and the
// selection has to be brought back into range. A deletion runs in a job shared between its thread
// and the window, and finishHistoryDelete must be called again until it finds the job done, as
// only it joins the thread and updates the list. One deletion can be pending at a time.
constexpr size_t kMaxEntries = 24;

// A transcript outranks the audio, so a capture with both reads as saved. Only the transcript
// wording depends on detail; the other two states read the same in the row and in the detail
// panel.
std::string_view stateOf(const HistoryItem& item, bool detail) {
    if (item.has_transcript) return detail ? "Transcript available" : "Saved";
    return item.entry.has_audio ? "Audio only" : "Pending";
}

void copyTranscript(Window& w, const HistoryItem& item) {
    auto r = w.services->clipboardSet(item.entry.text);
    if (r)
        setStatus(w.status, "Recent transcript copied", SUCCESS);
    else
        setStatus(w.status, strutil::cat("Clipboard write failed: ", r.error()), DANGER);
}

// Leaves selection and scroll as they were, so the caller must set them to fit the new list, which
// is empty when loading fails.
void reloadKeepingNothing(Window& w) { w.history_entries = loadHistoryEntries(*w.cfg); }

constexpr std::string_view kDeleting = "Deleting recent item...";

// Whether the row is the capture being deleted.
bool beingDeleted(const Window& w, const HistoryItem& item) {
    // The pending test comes first because the job pointer is reset once a deletion is finished.
    return w.history_delete.pending() && w.history_delete.job->base_name == item.entry.base_name;
}

// The list read again with the selection kept on the capture it was on; where that capture went,
// on the row at the same place (the next one, or the new last one).
void reloadKeepingSelection(Window& w, std::vector<HistoryItem> fresh) {
    // The name is copied out before the list is replaced, since the string it comes from goes away
    // with the old list.
    std::string selected;
    if (w.history_selected < w.history_entries.size())
        selected = w.history_entries[w.history_selected].entry.base_name;
    w.history_entries = std::move(fresh);
    for (size_t i = 0; i < w.history_entries.size(); ++i) {
        if (w.history_entries[i].entry.base_name == selected) {
            w.history_selected = i;
            return;
        }
    }
    // With five rows and the last one (4) deleted, the selection drops to 3. With row 2 deleted it
    // stays at 2, which now holds the following capture.
    if (w.history_entries.empty())
        w.history_selected = w.history_scroll = 0;
    else if (w.history_selected >= w.history_entries.size())
        w.history_selected = w.history_entries.size() - 1;
}

// Works only on the job's own copies of the configuration and name, so it can run beside the
// window thread. The result is written before the release store of done; a reader that sees done
// through an acquire load therefore sees the whole result.
void runHistoryDelete(HistoryDelete::Job& job) {
    job.result = audio_history::deleteEntry(job.cfg, job.base_name);
    job.done.store(true, std::memory_order_release);
}

}  // namespace

// An unknown tag is returned as it is, so the view is good only as long as the caller's string.
std::string_view displayTag(std::string_view tag) {
    if (tag == "transcribe") return "Dictation";
    if (tag == "command") return "Command";
    if (tag == "research") return "Research";
    if (tag == "cloud") return "Cloud";
    if (tag == "local") return "Local";
    if (tag == "conversation") return "Conversation";
    return tag;
}

// A card is 76 high with a 10 pixel gap, hence 86 a row. A height of 448 gives (448 - 14) / 86 = 5
// cards, the last ending at 12 + 4 * 86 + 76 = 432. Heights too small for one card still give 1.
size_t historyVisibleCount(int height) { return static_cast<size_t>(std::max(1, (height - 14) / 86)); }

namespace {

// Returns the error instead of an empty list so that finishHistoryDelete can tell a failed read
// from a history with nothing in it.
Result<std::vector<HistoryItem>> readHistoryEntries(const config::Config& cfg) {
    std::vector<HistoryItem> out;
    try {
        auto list = audio_history::listEntries(cfg, kMaxEntries);
        if (!list) return fail(list.error());
        auto dir = audio_history::resolveHistoryDir(cfg);
        out.reserve(list->size());
        for (auto& e : *list) {
            HistoryItem item;
            // An empty transcript file still counts as a transcript; a missing or unreadable
            // one does not.
            item.has_transcript = !e.text.empty() ||
                                  (dir && ::access(strutil::cat(*dir, "/", e.base_name, ".txt").c_str(), R_OK) == 0);
            // The move comes last because the transcript test above still reads the entry's text
            // and name.
            item.entry = std::move(e);
            out.push_back(std::move(item));
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return out;
}

}  // namespace

// For callers that need no error: a failed read is logged and looks like an empty history.
std::vector<HistoryItem> loadHistoryEntries(const config::Config& cfg) {
    auto list = readHistoryEntries(cfg);
    if (!list) {
        logging::warn("history load failed: ", list.error());
        return {};
    }
    return std::move(*list);
}

void reloadHistoryEntries(Window& w) {
    reloadKeepingNothing(w);
    w.history_selected = w.history_scroll = 0;
    setStatus(w.status, "Recent items refreshed", SUCCESS);
}

void retranscribeSelected(Window& w) {
    if (w.history_entries.empty() || w.history_selected >= w.history_entries.size()) return;
    const HistoryItem& item = w.history_entries[w.history_selected];
    // Only a capture with audio and no transcript qualifies; the R key reaches this point without
    // the check that hides the button.
    if (item.has_transcript || !item.entry.has_audio) return;
    // The call runs on the calling thread, and of its result only success or failure is used here.
    // The new text reaches the screen through the reload below.
    auto text = w.services->retranscribe(*w.cfg, item.entry.base_name);
    if (!text && text.error() == Error::CaptureDeleted) {
        // Deleted from elsewhere (another window) while the request ran: the list is out of date.
        reloadKeepingNothing(w);
        w.history_selected = w.history_scroll = 0;
        setStatus(w.status, "Capture was deleted meanwhile; no transcript kept", ACCENT2);
        return;
    }
    if (!text) {
        setStatus(w.status, strutil::cat("Retranscribe failed: ", text.error()), DANGER);
        return;
    }
    size_t previous = w.history_selected;
    reloadKeepingNothing(w);
    // Keeps the same row number, not the same capture. With row 5 selected and four entries left,
    // the selection becomes 3.
    w.history_selected = w.history_entries.empty() ? 0 : std::min(previous, w.history_entries.size() - 1);
    if (w.history_scroll > w.history_selected) w.history_scroll = w.history_selected;
    setStatus(w.status, "Retranscription complete", SUCCESS);
}

void deleteSelectedHistory(Window& w) {
    if (w.history_entries.empty() || w.history_selected >= w.history_entries.size()) return;
    // The window has room for a single job; starting another would overwrite the pointer and the
    // thread of the one still running.
    if (w.history_delete.pending()) {
        setStatus(w.status, "Still deleting the previous item", ACCENT2);
        return;
    }
    std::shared_ptr<HistoryDelete::Job> job;
    try {
        // The job is filled completely before the window refers to it, so running out of memory
        // here leaves no half-built deletion pending.
        job = std::make_shared<HistoryDelete::Job>();
        job->cfg = *w.cfg;
        job->base_name = w.history_entries[w.history_selected].entry.base_name;
    } catch (const std::bad_alloc&) {
        setStatus(w.status, strutil::cat("Delete failed: ", Error::OutOfMemory), DANGER);
        return;
    }
    w.history_delete.job = job;
    setStatus(w.status, kDeleting, DIM);
    // The window keeps its own reference while the local one moves into the thread's function, so
    // the job lives until both have let go. The local pointer is empty after this, which is why
    // the fallback below goes through the window's.
    auto t = threads::start([job = std::move(job)] { runHistoryDelete(*job); });
    if (t) {
        w.history_delete.thread = std::move(*t);
    } else {
        logging::warn("delete thread spawn failed: ", t.error(), "; deleting on the window thread");
        runHistoryDelete(*w.history_delete.job);
    }
    // Picks up a result that is there already, as it is after the fallback. If the thread is still
    // working this returns, and a later call has to finish the job.
    finishHistoryDelete(w);
}

void finishHistoryDelete(Window& w) {
    HistoryDelete& d = w.history_delete;
    if (!d.pending()) return;
    if (!d.job->done.load(std::memory_order_acquire)) {
        // A wait for the lock may outlast the status line's 4 s.
        if (w.status.text() == kDeleting) w.status.timer = std::max(w.status.timer, 1.0f);
        return;
    }
    // done is the last thing the job's function sets, so the wait here is only for the thread to
    // return.
    d.thread.join();
    // Copied out because the reset on the next line may free the job. That reset also ends the
    // pending state, which lets another deletion start.
    const Result<void> r = d.job->result;
    d.job.reset();
    // Read again whatever the outcome: a delete cut short may have removed part of the capture.
    // A list that cannot be read keeps the one shown.
    if (auto fresh = readHistoryEntries(*w.cfg)) {
        reloadKeepingSelection(w, std::move(*fresh));
    } else if (r) {
        // The deletion worked but the list cannot be read: it is emptied, as the old one would
        // still show the deleted capture. After a failed deletion the old rows stay.
        logging::warn("history load failed: ", fresh.error());
        reloadKeepingSelection(w, {});
    }
    if (!r) {
        setStatus(w.status, strutil::cat("Delete failed: ", r.error()), DANGER);
        return;
    }
    setStatus(w.status, "Recent item deleted", ACCENT2);
}

void sendSelectedToEditor(Window& w) {
    if (w.history_selected >= w.history_entries.size()) return;
    const HistoryItem& item = w.history_entries[w.history_selected];
    if (!item.has_transcript) return;
    EditorState& ed = w.ed_state;
    TextArea& area = ed.activeEditor();
    // The transcript goes after the existing text and the cursor to the new end. The file is
    // marked dirty because the change comes from outside the editor's own key handling.
    area.appendWithGap(item.entry.text);
    area.cursor = area.len;
    ed.files[ed.active_file].dirty = true;
    ed.browser_focused = false;
    switchTab(w.active_tab, w.active_field, area, Tab::editor);
    setStatus(w.status, "Transcript appended to editor", SUCCESS);
}

void handleHistoryInput(Window& w) {
    if (w.history_entries.empty()) return;
    if (toolkit::keyPressed(Key::Down) && w.history_selected + 1 < w.history_entries.size()) ++w.history_selected;
    if (toolkit::keyPressed(Key::Up) && w.history_selected > 0) --w.history_selected;
    // The reference holds for copying and sending, which leave the list alone. Retranscribing and
    // deleting may replace it, so they come last and look the selection up again themselves.
    const HistoryItem& item = w.history_entries[w.history_selected];
    if (toolkit::keyPressed(Key::Enter) || toolkit::keyPressed(Key::KpEnter) || toolkit::keyPressed(Key::C)) {
        if (item.has_transcript) {
            auto r = w.services->clipboardSet(item.entry.text);
            if (!r) {
                setStatus(w.status, strutil::cat("Clipboard write failed: ", r.error()), DANGER);
                return;
            }
            setStatus(w.status, "Recent transcript copied", SUCCESS);
        }
    }
    if (toolkit::keyPressed(Key::E) && item.has_transcript) sendSelectedToEditor(w);
    if (toolkit::keyPressed(Key::R)) retranscribeSelected(w);
    if (toolkit::keyPressed(Key::Delete) || toolkit::keyPressed(Key::Backspace)) deleteSelectedHistory(w);
}

void drawHistoryPanel(Window& w, Rect content) {
    int x = toInt(content.x), y = toInt(content.y), wd = toInt(content.width), h = toInt(content.height);
    drawPanel(content, PANEL, BORDER);
    int cw = wd - 44;
    Rect list, detail;
    // Below 964 the detail panel goes under the list. For a height of 746 the list gets (746 -
    // 146) / 3 = 200, and the detail starts at 316 with 406 left, ending 24 above the bottom edge.
    if (wd < 964) {
        int lh = std::max(180, (h - 146) / 3);
        list = rectOf(x + 22, y + 104, cw, lh);
        detail = rectOf(x + 22, y + lh + 116, cw, std::max(0, h - lh - 140));
    } else {
        list = rectOf(x + 22, y + 104, 348, std::max(0, h - 128));
        detail = rectOf(x + 388, y + 104, std::max(0, wd - 410), std::max(0, h - 128));
    }
    drawLabel("Last Spoken", x + 22, y + 20, 30, FG);
    drawLabel("Recent dictation, command, research, and cloud outputs. Copy them, send them to the editor, or delete them.",
              x + 22, y + 54, 16, DIM);
    if (btn("Refresh", x + wd - 134, y + 20, 112, 40, BLUE, false, true)) reloadHistoryEntries(w);
    drawPanel(list, LIST_PANEL, BORDER);
    drawPanel(detail, LIST_PANEL, BORDER);
    auto& entries = w.history_entries;
    if (entries.empty()) {
        drawLabel("No captures yet", x + 42, y + 138, 20, FG);
        drawLabel("Run a dictation or command first. Saved results will appear here.", x + 42, y + 166, 16, DIM);
        return;
    }
    // Also covers a list that became shorter since the last frame, so that the indexing below
    // stays in range.
    if (w.history_selected >= entries.size()) w.history_selected = entries.size() - 1;

    size_t visible = historyVisibleCount(toInt(list.height));
    wheelScroll(list, w.history_scroll, visible, entries.size());
    // The scroll follows the selection, so the wheel cannot push the selected row out of view.
    // With 4 visible rows, row 6 selected and scroll 0, the scroll becomes 6 - 4 + 1 = 3 and rows
    // 3 to 6 show.
    w.history_scroll = std::min(w.history_scroll, w.history_selected);
    if (w.history_selected >= w.history_scroll + visible) w.history_scroll = w.history_selected - visible + 1;

    // Rows
    int lx = toInt(list.x), ly = toInt(list.y), lw = toInt(list.width);
    bool left = toolkit::mousePressed(toolkit::MouseButton::Left);
    for (size_t slot = 0; slot < visible; ++slot) {
        size_t i = w.history_scroll + slot;
        if (i >= entries.size()) break;
        const HistoryItem& item = entries[i];
        Rect card = rectOf(lx + 12, ly + 12 + 86 * static_cast<int>(slot), lw - 24, 76);
        bool selected = i == w.history_selected;
        bool hovered = mouseIn(card);
        drawPanel(card, selected ? CARD_SELECTED : PANEL, (selected || hovered) ? ACCENT : BORDER);
        int cx = toInt(card.x), cy = toInt(card.y), cwid = toInt(card.width);
        drawTextSlice(displayTag(item.entry.tag()), cx + 12, cy + 10, 14, ACCENT);
        drawLabel(beingDeleted(w, item) ? std::string_view("Deleting") : stateOf(item, false), cx + cwid - 74, cy + 10,
                  13, DIM);
        drawTextSlice(item.entry.base_name, cx + 12, cy + 28, 13, DIM);
        drawWrappedTextBlock(item.has_transcript ? std::string_view(item.entry.text)
                                                 : std::string_view("Audio saved. Transcript unavailable."),
                             cx + 12, cy + 44, cwid - 24, 26, 14, FG);
        // The cards up to this one are drawn already and change at the next frame; the detail
        // panel below uses the new selection at once.
        if (hovered && left) w.history_selected = i;
    }

    // Detail
    const HistoryItem& item = entries[w.history_selected];
    int px = toInt(detail.x), py = toInt(detail.y), pw = toInt(detail.width), ph = toInt(detail.height);
    drawTextSlice(displayTag(item.entry.tag()), px + 18, py + 16, 16, ACCENT);
    drawTextSlice(item.entry.base_name, px + 18, py + 38, 14, DIM);
    drawLabel(stateOf(item, true), px + pw - 160, py + 18, 14, item.has_transcript ? SUCCESS : ACCENT2);
    bool has_text = item.has_transcript;
    // A small window leaves out what does not fit in the detail panel (the keys still work).
    if (ph < 106) return;
    // The buttons end at 68 + 38 = 106, the height asked for just above.
    if (btn("Copy", px + 18, py + 68, 92, 38, BLUE, false, has_text)) copyTranscript(w, item);
    if (btn("Send To Editor", px + 140, py + 68, 142, 38, ACCENT2, false, has_text)) sendSelectedToEditor(w);
    if (btn("Delete", px + 294, py + 68, 92, 38, DANGER, false, !w.history_delete.pending())) {
        // Stops drawing here because the deletion may already have finished and replaced the list
        // that item points into.
        deleteSelectedHistory(w);
        return;
    }
    if (item.entry.has_audio && !has_text && btn("Retranscribe", px + 398, py + 68, 138, 38, ACCENT, false, true)) {
        retranscribeSelected(w);
        return;  // the list was replaced
    }
    // The box starts at 122, so taking 140 off the panel height leaves 18 below it, the same
    // margin as at the sides.
    int box_w = pw - 36, box_h = ph - 140;
    if (box_w <= 0 || box_h <= 0) return;
    Rect box = rectOf(px + 18, py + 122, box_w, box_h);
    drawPanel(box, TEXT_BOX, BORDER);
    int bx = toInt(box.x), by = toInt(box.y);
    if (has_text) {
        drawWrappedTextBlock(item.entry.text, bx + 14, by + 14, box_w - 28, box_h - 28, 16, FG);
    } else {
        if (box_h >= 14 + 16) drawLabel("No transcript text for this capture yet.", bx + 14, by + 14, 16, DIM);
        if (item.entry.has_audio && box_h >= 42 + 14)
            drawLabel("The audio file is still stored locally.", bx + 14, by + 42, 14, DIM);
    }
}

}  // namespace gui
