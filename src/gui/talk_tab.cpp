// The Talk tab: the stored spoken conversations, the messages of the selected one, and the
// actions on them (new, refresh, delete, copy the latest reply, continue a conversation with
// the next spoken turn). Choosing a conversation makes it the store's active one.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include "gui.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

using toolkit::Key;

// Upper bound of every list load in this tab, at start-up as well as on a refresh.
constexpr size_t kMaxConversations = 24;

// A loaded id length of 0 means that nothing is loaded, so the next
// ensureConversationMessagesLoaded reads the selected conversation again, even if its id is the
// same as before.
void forgetMessages(Window& w) {
    w.conversation_message_scroll = 0;
    w.loaded_conversation_id_len = 0;
    w.conversation_messages.clear();
}

// The list, or the error that left it empty (logged here).
Result<std::vector<TalkSummary>> tryLoadEntries(const TalkStore& store) {
    // The store reports through Result but may also throw when memory runs out; both ways end as a
    // logged Error, so callers have one kind of failure to handle.
    try {
        auto list = store.list(kMaxConversations);
        if (list) return list;
        logging::warn("conversation load failed: ", list.error());
        return fail(list.error());
    } catch (const std::bad_alloc&) {
        logging::warn("conversation load failed: ", Error::OutOfMemory);
        return fail(Error::OutOfMemory);
    }
}

// Reloads the list; a failure leaves it empty and is returned, so the status can say so.
std::optional<Error> reloadList(Window& w) {
    auto list = tryLoadEntries(w.services->talk);
    if (!list) {
        w.conversation_entries.clear();
        return list.error();
    }
    // Replaces every row, so a reference to an earlier row or its id must not be used after a
    // reload.
    w.conversation_entries = std::move(*list);
    return std::nullopt;
}

// The list reloaded with the selection kept in range; the error of a failed load.
std::optional<Error> reloadKeepingSelection(Window& w) {
    // The selection is kept by position, not by id. With row 9 selected and 6 rows after the
    // reload it becomes 5; after a failed load the list is empty and it becomes 0.
    size_t previous = w.conversation_selected;
    auto err = reloadList(w);
    w.conversation_selected = w.conversation_entries.empty() ? 0 : std::min(previous, w.conversation_entries.size() - 1);
    w.conversation_scroll = std::min(w.conversation_scroll, w.conversation_selected);
    forgetMessages(w);
    return err;
}

// Makes the conversation the one the next spoken turn continues. A failure (the marker is a
// folder, the disk is full, the home is read-only) is shown in the status and logged: the next
// spoken turn would otherwise go elsewhere than the window said.
bool makeActive(Window& w, const std::string& id) {
    auto r = w.services->talk.setActive(id);
    if (r) return true;
    logging::warn("conversation ", id, " not made active: ", r.error());
    setStatus(w.status, strutil::cat("Conversation not selected for the hotkey: ", r.error()), DANGER);
    return false;
}

// Selection moved to another conversation by the user: it becomes the active one.
void selectConversation(Window& w, size_t index) {
    // The index must be in range; the callers check it. Only the loaded id is dropped here: the
    // old messages stay until ensureConversationMessagesLoaded replaces them while drawing. If the
    // store refuses the new active conversation, the row stays selected and the status tells of
    // it.
    w.conversation_selected = index;
    w.conversation_message_scroll = 0;
    w.loaded_conversation_id_len = 0;
    makeActive(w, w.conversation_entries[index].id);
}

}  // namespace

// A card is 82 high with a gap of 10, hence the step of 92. A height of 300 gives 286 / 92 = 3
// cards, the last ending at 278. The minimum of 1 holds even for a negative height, and the scroll
// arithmetic in the drawing relies on it.
size_t conversationVisibleCount(int height) { return static_cast<size_t>(std::max(1, (height - 14) / 92)); }
// The same for message blocks of 112 plus a gap of 10: a height of 400 gives 386 / 122 = 3. A box
// too low for one block still counts as 1, so the drawing loop checks the fit itself.
size_t conversationMessageVisibleCount(int height) { return static_cast<size_t>(std::max(1, (height - 14) / 122)); }

// Has no Window and so cannot set a status: a failure is only logged and gives an empty list. The
// background initialisation calls it.
std::vector<TalkSummary> loadConversationEntries(const TalkStore& store) {
    auto list = tryLoadEntries(store);
    return list ? std::move(*list) : std::vector<TalkSummary>{};
}

void reloadConversationEntries(Window& w) {
    if (auto err = reloadKeepingSelection(w))
        setStatus(w.status, strutil::cat("Refresh failed: ", *err), DANGER);
    else
        setStatus(w.status, "Conversations refreshed", SUCCESS);
}

void createNewConversation(Window& w) {
    // The store's create also makes the new conversation the active one, so makeActive is not
    // called here.
    auto id = w.services->talk.create();
    if (!id) {
        setStatus(w.status, strutil::cat("New conversation failed: ", id.error()), DANGER);
        return;
    }
    auto err = reloadKeepingSelection(w);
    // The new row is looked up by its id, with no assumption about where the store puts it. After
    // a failed reload the list is empty, the loop does nothing and the selection stays 0.
    for (size_t i = 0; i < w.conversation_entries.size(); ++i) {
        if (w.conversation_entries[i].id == *id) {
            w.conversation_selected = i;
            break;
        }
    }
    if (err)
        setStatus(w.status, strutil::cat("New conversation selected, but the list failed to load: ", *err), DANGER);
    else
        setStatus(w.status, "New conversation selected", SUCCESS);
}

void deleteSelectedConversation(Window& w) {
    if (w.conversation_entries.empty()) return;
    if (w.conversation_selected >= w.conversation_entries.size()) w.conversation_selected = w.conversation_entries.size() - 1;
    auto r = w.services->talk.remove(w.conversation_entries[w.conversation_selected].id);
    if (!r) {
        setStatus(w.status, strutil::cat("Delete failed: ", r.error()), DANGER);
        return;
    }
    // The index is left alone, so the row after the deleted one moves under the selection:
    // deleting row 1 of 5 selects the former row 2. Deleting the last, row 4, leaves 4 rows and
    // selects 3. The row selected this way is not made active.
    auto err = reloadList(w);
    if (w.conversation_entries.empty())
        w.conversation_selected = w.conversation_scroll = 0;
    else if (w.conversation_selected >= w.conversation_entries.size())
        w.conversation_selected = w.conversation_entries.size() - 1;
    forgetMessages(w);
    if (err)
        setStatus(w.status, strutil::cat("Conversation deleted, but the list failed to load: ", *err), DANGER);
    else
        setStatus(w.status, "Conversation deleted", ACCENT2);
}

// Called on every drawn frame with a selection; it goes to the store only when the selected id
// differs from the loaded one or forgetMessages has reset it.
void ensureConversationMessagesLoaded(Window& w) {
    auto& entries = w.conversation_entries;
    if (entries.empty()) return;
    if (w.conversation_selected >= entries.size()) w.conversation_selected = entries.size() - 1;
    const std::string& id = entries[w.conversation_selected].id;
    if (w.loaded_conversation_id_len > 0 &&
        std::string_view(w.loaded_conversation_id, w.loaded_conversation_id_len) == id)
        return;
    // Cleared before loading, so that a failure does not leave another conversation's messages
    // under this title.
    w.conversation_messages.clear();
    auto msgs = w.services->talk.loadMessages(id);
    if (msgs) {
        w.conversation_messages = std::move(*msgs);
    } else {
        // Not shown as an empty conversation without a word.
        logging::warn("conversation messages load failed: ", msgs.error());
        setStatus(w.status, strutil::cat("Messages failed to load: ", msgs.error()), DANGER);
    }
    // Remembered also after a failure, so that it is not retried every frame.
    w.loaded_conversation_id_len = std::min(id.size(), sizeof w.loaded_conversation_id);
    // The id is copied without a terminator; its length, capped at the buffer size, is kept beside
    // it.
    std::memcpy(w.loaded_conversation_id, id.data(), w.loaded_conversation_id_len);
    w.conversation_message_scroll = 0;
}

void copyLatestAssistant(Window& w, bool report_missing) {
    const auto& msgs = w.conversation_messages;
    // Messages are in file order, so the search runs from the back: for user, assistant, user it
    // finds the middle one. The key passes false for report_missing and stays silent when there is
    // no reply; the button passes true.
    auto it = std::find_if(msgs.rbegin(), msgs.rend(), [](const TalkMessage& m) { return m.role == "assistant"; });
    if (it == msgs.rend()) {
        if (report_missing) setStatus(w.status, "No assistant reply yet", ACCENT2);
        return;
    }
    auto r = w.services->clipboardSet(it->text);
    if (r)
        setStatus(w.status, "Assistant reply copied", SUCCESS);
    else
        setStatus(w.status, strutil::cat("Clipboard write failed: ", r.error()), DANGER);
}

// Runs before the panel is drawn. New and refresh end the handling for this frame, so no other key
// acts on the list they have just replaced.
void handleConversationsInput(Window& w) {
    if (toolkit::keyPressed(Key::N)) {
        createNewConversation(w);
        return;
    }
    if (toolkit::keyPressed(Key::R)) {
        reloadConversationEntries(w);
        return;
    }
    auto& entries = w.conversation_entries;
    if (entries.empty()) return;
    size_t before = w.conversation_selected;
    if (toolkit::keyPressed(Key::Down) && w.conversation_selected + 1 < entries.size()) ++w.conversation_selected;
    if (toolkit::keyPressed(Key::Up) && w.conversation_selected > 0) --w.conversation_selected;
    // Compared with the start value so that the active marker is written only on a real move; Down
    // and Up pressed in the same frame cancel out.
    if (w.conversation_selected != before) selectConversation(w, w.conversation_selected);
    // Comes after the arrows, so it deletes the row they moved to. A successful delete also
    // empties the messages, and a copy key in the same frame then does nothing.
    if (toolkit::keyPressed(Key::Delete) || toolkit::keyPressed(Key::Backspace)) deleteSelectedConversation(w);
    if (toolkit::keyPressed(Key::Enter) || toolkit::keyPressed(Key::KpEnter) || toolkit::keyPressed(Key::C)) {
        if (!w.conversation_messages.empty()) copyLatestAssistant(w, false);
    }
}

void drawConversationsPanel(Window& w, Rect content) {
    int x = toInt(content.x), y = toInt(content.y), wd = toInt(content.width), h = toInt(content.height);
    drawPanel(content, PANEL, BORDER);
    int cw = wd - 44;
    Rect list, preview;
    // Narrow panels stack the list above the preview, wide ones set them side by side; both end 24
    // above the panel's bottom. At 1000 by 800 the list is 654 / 3 = 218 high and the preview gets
    // 800 - 218 - 140 = 442. At a width of 1004 the preview is 582 wide.
    if (wd < 1004) {
        int lh = std::max(180, (h - 146) / 3);
        list = rectOf(x + 22, y + 104, cw, lh);
        preview = rectOf(x + 22, y + lh + 116, cw, std::max(0, h - lh - 140));
    } else {
        list = rectOf(x + 22, y + 104, 360, std::max(0, h - 128));
        preview = rectOf(x + 400, y + 104, std::max(0, wd - 422), std::max(0, h - 128));
    }
    drawLabel("Conversations", x + 22, y + 20, 30, FG);
    drawLabel("Spoken assistant sessions with the user text and assistant replies saved locally.", x + 22, y + 54, 16,
              DIM);
    int R = x + wd - 22;
    // The buttons act while they are drawn. New and Refresh replace the list before its rows are
    // drawn below, so this frame already shows the result; after Delete the rest of the panel
    // waits for the next frame.
    if (btn("New", R - 352, y + 20, 96, 40, SUCCESS, false, true)) createNewConversation(w);
    if (btn("Refresh", R - 244, y + 20, 112, 40, BLUE, false, true)) reloadConversationEntries(w);
    if (btn("Delete", R - 120, y + 20, 120, 40, DANGER, false, !w.conversation_entries.empty())) {
        deleteSelectedConversation(w);
        return;
    }
    drawPanel(list, LIST_PANEL, BORDER);
    drawPanel(preview, LIST_PANEL, BORDER);
    auto& entries = w.conversation_entries;
    if (entries.empty()) {
        drawLabel("No conversations yet", x + 42, y + 138, 20, FG);
        drawLabel("Use the conversation hotkey or press New to start a saved session.", x + 42, y + 166, 16, DIM);
        return;
    }
    if (w.conversation_selected >= entries.size()) w.conversation_selected = entries.size() - 1;

    size_t visible = conversationVisibleCount(toInt(list.height));
    wheelScroll(list, w.conversation_scroll, visible, entries.size());
    // The selected row always stays in view, which limits the wheel: with row 5 selected and 3
    // visible, the scroll can only be 3 to 5. A scroll of 0 is pulled to 5 - 3 + 1 = 3.
    w.conversation_scroll = std::min(w.conversation_scroll, w.conversation_selected);
    if (w.conversation_selected >= w.conversation_scroll + visible)
        w.conversation_scroll = w.conversation_selected - visible + 1;

    // Rows
    int lx = toInt(list.x), ly = toInt(list.y), lw = toInt(list.width);
    bool left = toolkit::mousePressed(toolkit::MouseButton::Left);
    for (size_t slot = 0; slot < visible; ++slot) {
        size_t i = w.conversation_scroll + slot;
        if (i >= entries.size()) break;
        const TalkSummary& s = entries[i];
        Rect card = rectOf(lx + 12, ly + 12 + 92 * static_cast<int>(slot), lw - 24, 82);
        bool selected = i == w.conversation_selected;
        bool hovered = mouseIn(card);
        drawPanel(card, selected ? CARD_SELECTED : PANEL, (selected || hovered) ? ACCENT : BORDER);
        int cx = toInt(card.x), cy = toInt(card.y), cwid = toInt(card.width);
        drawTextSlice(s.title, cx + 12, cy + 10, 15, selected ? FG : ACCENT);
        drawTextSlice(s.language.empty() ? std::string_view("auto") : std::string_view(s.language), cx + cwid - 48,
                      cy + 10, 13, DIM);
        drawTextSlice(s.id, cx + 12, cy + 30, 13, DIM);
        drawWrappedTextBlock(s.last_text.empty() ? std::string_view("No messages yet.") : std::string_view(s.last_text),
                             cx + 12, cy + 48, cwid - 24, 28, 14, FG);
        // Selecting does not change the list, so the row reference stays valid. The highlight
        // follows in the next frame, but the preview below already shows the clicked conversation.
        // Clicking the selected row again reloads its messages and makes it active once more.
        if (hovered && left) selectConversation(w, i);
    }

    // Must follow the rows, so that a click made in this frame loads the right messages before the
    // preview reads them.
    ensureConversationMessagesLoaded(w);
    const TalkSummary& sel = entries[w.conversation_selected];
    int px = toInt(preview.x), py = toInt(preview.y), pw = toInt(preview.width), ph = toInt(preview.height);
    drawTextSlice(sel.title, px + 18, py + 16, 20, FG);
    drawTextSlice(sel.id, px + 18, py + 44, 14, DIM);
    auto& msgs = w.conversation_messages;
    // Room for 20 digits, the most a 64-bit size can have, and the 9 bytes of the suffix. There is
    // no terminator, so the slice gets its length: 12 messages give 2 + 9 = 11.
    char count[40];
    auto end = std::to_chars(count, count + 20, msgs.size()).ptr;
    std::memcpy(end, " messages", 9);
    drawTextSlice({count, static_cast<size_t>(end - count) + 9}, px + pw - 132, py + 19, 14, DIM);
    // A small window leaves out what does not fit in the preview panel (the keys still work).
    if (ph < 106) return;
    if (btn("Copy Reply", px + 18, py + 68, 126, 38, BLUE, false, !msgs.empty())) copyLatestAssistant(w, true);
    // Needed because a refresh or a delete can change the selected row without making it active.
    // On failure makeActive has already set the status.
    if (btn("Continue Here", px + 156, py + 68, 146, 38, ACCENT2, false, true)) {
        if (makeActive(w, sel.id)) setStatus(w.status, "Conversation selected for the hotkey", SUCCESS);
    }

    // 122 above the box for title and buttons, 18 below it.
    int bw = pw - 36, bh = ph - 140;
    if (bw <= 0 || bh <= 0) return;
    Rect box = rectOf(px + 18, py + 122, bw, bh);
    drawPanel(box, TEXT_BOX, BORDER);
    int bx = toInt(box.x), by = toInt(box.y);
    size_t vis_msgs = conversationMessageVisibleCount(bh);
    wheelScroll(box, w.conversation_message_scroll, vis_msgs, msgs.size());
    if (msgs.empty()) {
        if (bh >= 14 + 16) drawLabel("No messages in this conversation yet.", bx + 14, by + 14, 16, DIM);
        return;
    }
    // Stops at the last full page: 10 messages with 3 visible and a scroll of 9 give 7. The size
    // test comes first because the subtraction is unsigned and would wrap around with fewer
    // messages than fit.
    if (msgs.size() > vis_msgs && w.conversation_message_scroll + vis_msgs > msgs.size())
        w.conversation_message_scroll = msgs.size() - vis_msgs;
    for (size_t slot = 0; slot < vis_msgs; ++slot) {
        size_t i = w.conversation_message_scroll + slot;
        if (i >= msgs.size()) break;
        const TalkMessage& m = msgs[i];
        // A box too low for a whole message shows none rather than one drawn past its edge.
        if (12 + 122 * static_cast<int>(slot) + 112 > bh) break;
        Rect block = rectOf(bx + 12, by + 12 + 122 * static_cast<int>(slot), bw - 24, 112);
        // Every role other than "user" is labelled as the assistant here, while copying looks for
        // exactly "assistant".
        bool user = m.role == "user";
        drawPanel(block, user ? PANEL : CARD_SELECTED, user ? BORDER : ACCENT);
        int kx = toInt(block.x), ky = toInt(block.y), kw = toInt(block.width);
        drawLabel(user ? "You" : "Assistant", kx + 12, ky + 10, 14, user ? ACCENT2 : ACCENT);
        if (!m.language.empty()) drawTextSlice(m.language, kx + kw - 42, ky + 10, 13, DIM);
        drawWrappedTextBlock(m.text, kx + 12, ky + 34, kw - 24, 66, 14, FG);
    }
}

}  // namespace gui
