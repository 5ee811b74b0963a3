// Recent tab over a temporary audio history: listing, states and labels, copy, send to the
// editor, retranscription, deletion, scrolling and the two layouts.
#include "gui_test_support.hpp"
#include "history_lock.hpp"
#include "other_user.hpp"

using namespace guitest;

namespace {

class GuiRecent : public GuiFixture {
protected:
    fs::path hist;
    void SetUp() override {
        GuiFixture::SetUp();
        hist = root / "history";
        fs::create_directories(hist);
        cfg.audio_history_dir = hist.string();
    }
    void capture(const std::string& base, std::optional<std::string> text, bool audio) {
        if (text) writeFile(hist / (base + ".txt"), *text);
        if (audio) writeFile(hist / (base + ".wav"), "RIFF");
    }
    void openRecent() {
        open();
        step(keys({tk::Key::F3}));
    }
    std::string selectedBase() const { return win->history_entries[win->history_selected].entry.base_name; }
    const Cmd* button(std::string_view label) { return findText(label); }
    tk::Input press(std::string_view label) {
        const Cmd* c = findText(label);
        EXPECT_NE(c, nullptr) << label;
        return c ? clickAt(c->a.x + 2, c->a.y + 4) : tk::Input{};
    }
    // Frames until the delete under way has ended and the window has shown its outcome.
    void finishDelete() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (win->history_delete.pending() && std::chrono::steady_clock::now() < deadline) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(win->history_delete.pending()) << "the delete did not end";
    }
};

// The lock's wait on a clock that stands still for the first 30 s of the test's: a delete waits
// for a lock the test holds until the test lets it go, however slow the machine.
std::atomic<int64_t> g_recent_clock_start{0};
int64_t recentStillClock() {
    const int64_t now = fsutil::monoMs();
    return now - g_recent_clock_start.load() < 30000 ? 0 : now;
}
struct StillLockClock {
    StillLockClock() {
        g_recent_clock_start = fsutil::monoMs();
        audio_history::setLockWaitHooks({nullptr, recentStillClock, nullptr});
    }
    ~StillLockClock() { audio_history::setLockWaitHooks({}); }
};

}  // namespace

TEST(GuiRecentTags, Labels) {
    EXPECT_EQ(gui::displayTag("transcribe"), "Dictation");
    EXPECT_EQ(gui::displayTag("conversation"), "Conversation");
    EXPECT_EQ(gui::displayTag("cloud"), "Cloud");
    EXPECT_EQ(gui::displayTag("mystery"), "mystery");
    EXPECT_EQ(gui::historyVisibleCount(100), 1u);
    EXPECT_EQ(gui::historyVisibleCount(14 + 86 * 3), 3u);
}

TEST_F(GuiRecent, EmptyHistoryShowsTheEmptyStateAndIgnoresKeys) {
    openRecent();
    EXPECT_TRUE(drew("No captures yet"));
    EXPECT_TRUE(drew("Run a dictation or command first. Saved results will appear here."));
    step(keys({tk::Key::Down, tk::Key::C, tk::Key::Delete}));
    EXPECT_TRUE(world().clipboard_sets.empty());
    EXPECT_EQ(win->status.len, 0u);
}

TEST_F(GuiRecent, ListsTheNewest24WithStates) {
    for (int i = 0; i < 30; ++i) capture(std::to_string(1000 + i) + "-transcribe", "text " + std::to_string(i), true);
    capture("2000-mystery", std::nullopt, true);  // audio only
    capture("2001-command", "", false);            // empty transcript counts as one
    openRecent();
    ASSERT_EQ(win->history_entries.size(), 24u);
    EXPECT_EQ(win->history_entries[0].entry.base_name, "2001-command");
    EXPECT_TRUE(win->history_entries[0].has_transcript);
    EXPECT_FALSE(win->history_entries[1].has_transcript);
    EXPECT_EQ(win->history_entries.back().entry.base_name, "1008-transcribe");
    // Selected: the empty transcript.
    EXPECT_TRUE(drew("Transcript available"));
    EXPECT_TRUE(drew("Saved"));
    EXPECT_TRUE(drew("Audio only"));
    EXPECT_TRUE(drew("Dictation"));
    EXPECT_TRUE(drew("mystery"));
    EXPECT_FALSE(drew("Retranscribe"));
    // Audio-only capture: retranscribe offered, copy disabled.
    step(keys({tk::Key::Down}));
    EXPECT_TRUE(drew("Retranscribe"));
    EXPECT_TRUE(drew("No transcript text for this capture yet."));
    EXPECT_TRUE(drew("The audio file is still stored locally."));
    step(keys({tk::Key::C}));
    EXPECT_TRUE(world().clipboard_sets.empty());
    step(keys({tk::Key::E}));
    EXPECT_EQ(win->active_tab, gui::Tab::history);
}

TEST_F(GuiRecent, SelectionStopsAtBothEnds) {
    capture("1-transcribe", "a", true);
    capture("2-transcribe", "b", true);
    openRecent();
    step(keys({tk::Key::Up}));
    EXPECT_EQ(win->history_selected, 0u);
    step(keys({tk::Key::Down}));
    step(keys({tk::Key::Down}));
    EXPECT_EQ(win->history_selected, 1u);
}

TEST_F(GuiRecent, CopyReportsSuccessAndFailure) {
    capture("5-transcribe", "hello there", true);
    openRecent();
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(world().clipboard, "hello there");
    EXPECT_EQ(win->status.text(), "Recent transcript copied");
    world().clipboard_set_error = Error::ClipboardWriteFailed;
    step(press("Copy"));
    EXPECT_EQ(win->status.text(), "Clipboard write failed: ClipboardWriteFailed");
    EXPECT_EQ(win->status.color, gui::DANGER);
}

TEST_F(GuiRecent, SendToEditorAppendsAfterABlankLine) {
    capture("5-transcribe", "hello there", true);
    open();
    gui::TextArea& ed = win->ed_state.activeEditor();
    ed.appendText("abc");
    ed.cursor = 0;
    step(keys({tk::Key::F3}));
    step(keys({tk::Key::E}));
    EXPECT_EQ(ed.slice(), "abc\n\nhello there");
    EXPECT_EQ(ed.cursor, ed.len);
    EXPECT_TRUE(ed.active);
    EXPECT_TRUE(win->ed_state.files[0].dirty);
    EXPECT_EQ(win->active_tab, gui::Tab::editor);
    EXPECT_EQ(win->status.text(), "Transcript appended to editor");
    step(typed(U"!"));
    EXPECT_EQ(ed.slice(), "abc\n\nhello there!");
}

TEST_F(GuiRecent, RetranscribeKeepsTheSelectionAndReportsFailures) {
    capture("1-transcribe", "old", true);
    capture("2-cloud", std::nullopt, true);
    capture("3-local", "new", true);
    openRecent();
    step(keys({tk::Key::Down}));
    ASSERT_EQ(selectedBase(), "2-cloud");
    world().retranscribe_error = Error::NoApiKey;
    step(keys({tk::Key::R}));
    EXPECT_EQ(win->status.text(), "Retranscribe failed: NoApiKey");
    world().retranscribe_error.reset();
    step(press("Retranscribe"));
    EXPECT_EQ(world().retranscribed, (std::vector<std::string>{"2-cloud", "2-cloud"}));
    EXPECT_EQ(win->status.text(), "Retranscription complete");
    EXPECT_EQ(selectedBase(), "2-cloud");
    EXPECT_TRUE(win->history_entries[1].has_transcript);
    step();
    EXPECT_TRUE(drew("fresh transcript"));
    // Now it has a transcript: R does nothing.
    step(keys({tk::Key::R}));
    EXPECT_EQ(world().retranscribed.size(), 2u);
}

// R on a capture that another window deleted while the request ran: the status said
// "Retranscribe failed" and the list still showed the capture.
TEST_F(GuiRecent, RetranscribingACaptureDeletedElsewhereSaysSoAndDropsIt) {
    capture("1-transcribe", "old", true);
    capture("2-cloud", std::nullopt, true);
    openRecent();
    ASSERT_EQ(selectedBase(), "2-cloud");
    fs::remove(hist / "2-cloud.wav");
    world().retranscribe_error = Error::CaptureDeleted;
    step(keys({tk::Key::R}));
    EXPECT_EQ(win->status.text(), "Capture was deleted meanwhile; no transcript kept");
    EXPECT_EQ(win->status.color, gui::ACCENT2);
    ASSERT_EQ(win->history_entries.size(), 1u);
    EXPECT_EQ(selectedBase(), "1-transcribe");
}

TEST_F(GuiRecent, DeleteRemovesTheFilesAndClampsTheSelection) {
    capture("1-transcribe", "a", true);
    writeFile(hist / "1-transcribe.opus", "opus");
    capture("2-transcribe", "b", true);
    openRecent();
    step(keys({tk::Key::Down}));
    step(keys({tk::Key::Delete}));
    finishDelete();
    EXPECT_FALSE(fs::exists(hist / "1-transcribe.txt"));
    EXPECT_FALSE(fs::exists(hist / "1-transcribe.wav"));
    EXPECT_FALSE(fs::exists(hist / "1-transcribe.opus"));
    EXPECT_EQ(win->status.text(), "Recent item deleted");
    EXPECT_EQ(win->status.color, gui::ACCENT2);
    EXPECT_EQ(win->history_entries.size(), 1u);
    EXPECT_EQ(win->history_selected, 0u);
    step(press("Delete"));
    finishDelete();
    EXPECT_TRUE(win->history_entries.empty());
    EXPECT_EQ(win->history_selected, 0u);
    EXPECT_EQ(win->history_scroll, 0u);
    step();
    EXPECT_TRUE(drew("No captures yet"));
}

TEST_F(GuiRecent, DeleteFailureLeavesTheList) {
    capture("1-transcribe", "a", true);
    openRecent();
    cfg.audio_history_dir.reset();
    ::unsetenv("HOME");
    step(keys({tk::Key::Backspace}));
    finishDelete();
    EXPECT_EQ(win->status.text(), "Delete failed: NoHomeDir");
    EXPECT_EQ(win->history_entries.size(), 1u);
}

// "Recent item deleted" was shown for a capture whose files all stayed (a read-only history
// folder, one of another user). The status says what stopped the delete, in the colour of
// failures, and the capture stays listed and selected with its transcript. The same delete in a
// folder the user can write removes the capture.
TEST_F(GuiRecent, ADeleteThatRemovesNothingSaysWhyAndKeepsTheEntry) {
    struct Case {
        const char* name;
        bool needs_root;
        bool folder_is_ours;  // as root, the folder is handed to nobody, who is "us" then
        mode_t mode;
        bool removed;
    } cases[] = {
        {"our own folder", false, true, 0755, true},
        {"read-only folder", false, true, 0555, false},
        {"another user's folder", true, false, 0755, false},
    };
    vytest::ReachableFolder shared;
    hist = fs::path(shared.path) / "history";
    cfg.audio_history_dir = hist.string();
    openRecent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && vytest::nobodyUid() == static_cast<uid_t>(-1)) continue;
        fs::remove_all(hist);
        capture("1-transcribe", "older words", true);
        capture("2-transcribe", "kept words", true);
        if (c.folder_is_ours && vytest::nobodyUid() != static_cast<uid_t>(-1))
            ASSERT_EQ(::chown(hist.c_str(), vytest::nobodyUid(), vytest::nobodyGid()), 0);
        ASSERT_EQ(::chmod(hist.c_str(), c.mode), 0);
        step(press("Refresh"));
        ASSERT_EQ(selectedBase(), "2-transcribe");
        {
            vytest::AsNobody nobody;  // the delete's thread starts as nobody
            step(keys({tk::Key::Delete}));
            finishDelete();
        }
        ::chmod(hist.c_str(), 0700);
        if (c.removed) {
            EXPECT_EQ(win->status.text(), "Recent item deleted");
            EXPECT_FALSE(fs::exists(hist / "2-transcribe.wav"));
            ASSERT_EQ(win->history_entries.size(), 1u);
            continue;
        }
        EXPECT_EQ(win->status.text(), "Delete failed: AccessDenied");
        EXPECT_EQ(win->status.color, gui::DANGER);
        ASSERT_EQ(win->history_entries.size(), 2u);
        EXPECT_EQ(selectedBase(), "2-transcribe");
        EXPECT_EQ(win->history_entries[0].entry.text, "kept words");
        EXPECT_TRUE(fs::exists(hist / "2-transcribe.wav"));
        EXPECT_TRUE(fs::exists(hist / "2-transcribe.txt"));
        step();
        EXPECT_TRUE(drew("Delete failed: AccessDenied"));
    }
}

// Every delete ran on the frame loop and waited there for the history folder's lock: while
// another process held it (a stopped writer, a slow disk) the window froze for up to 5 s. The
// delete now waits on a thread of its own; the window draws, moves the selection, switches tabs
// and says a second delete must wait, and once the lock is free the capture goes and the status
// says so, the selection still where the user put it.
TEST_F(GuiRecent, TheWindowAnswersKeysWhileADeleteWaitsForTheLock) {
    capture("1-transcribe", "older words", true);
    capture("2-transcribe", "newer words", true);
    StillLockClock clock;
    vytest::HeldHistoryLock held(hist.string());
    openRecent();
    ASSERT_EQ(selectedBase(), "2-transcribe");
    step(keys({tk::Key::Delete}));
    // Frames go on until the delete's thread has come to the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vytest::openDescriptorsOn(vytest::historyLockPath(hist.string())) < 2 &&
           std::chrono::steady_clock::now() < deadline)
        step();
    ASSERT_EQ(vytest::openDescriptorsOn(vytest::historyLockPath(hist.string())), 2);
    step();
    EXPECT_TRUE(win->history_delete.pending());
    EXPECT_EQ(win->status.text(), "Deleting recent item...");
    EXPECT_TRUE(drew("Deleting"));
    step(keys({tk::Key::Down}));
    EXPECT_EQ(selectedBase(), "1-transcribe");
    step(keys({tk::Key::Delete}));
    EXPECT_EQ(win->status.text(), "Still deleting the previous item");
    step(keys({tk::Key::F1}));
    EXPECT_EQ(win->active_tab, gui::Tab::editor);
    EXPECT_TRUE(fs::exists(hist / "2-transcribe.wav"));
    EXPECT_TRUE(fs::exists(hist / "1-transcribe.wav"));
    held.release();
    finishDelete();
    EXPECT_EQ(win->status.text(), "Recent item deleted");
    EXPECT_FALSE(fs::exists(hist / "2-transcribe.wav"));
    EXPECT_FALSE(fs::exists(hist / "2-transcribe.txt"));
    EXPECT_TRUE(fs::exists(hist / "1-transcribe.wav"));
    ASSERT_EQ(win->history_entries.size(), 1u);
    EXPECT_EQ(selectedBase(), "1-transcribe");
}

TEST_F(GuiRecent, RefreshPicksUpNewCapturesAndSelectsTheNewest) {
    capture("1-transcribe", "a", true);
    capture("2-transcribe", "b", true);
    openRecent();
    step(keys({tk::Key::Down}));
    capture("3-research", "c", true);
    step(press("Refresh"));
    EXPECT_EQ(win->status.text(), "Recent items refreshed");
    EXPECT_EQ(win->history_entries.size(), 3u);
    EXPECT_EQ(win->history_selected, 0u);
}

TEST_F(GuiRecent, WheelNeverScrollsTheSelectionOutOfView) {
    for (int i = 0; i < 20; ++i) capture(std::to_string(100 + i) + "-transcribe", "t", true);
    openRecent();
    auto c = content();
    gui::Rect list{c.x + 22, c.y + 104, 348, c.height - 128};
    size_t visible = gui::historyVisibleCount(static_cast<int>(list.height));
    ASSERT_LT(visible, 20u);
    step(wheelAt(list.x + 10, list.y + 10, -1));
    EXPECT_EQ(win->history_scroll, 0u);  // selected row at the top holds the list
    win->history_selected = 3;
    for (int i = 0; i < 10; ++i) step(wheelAt(list.x + 10, list.y + 10, -1));
    EXPECT_EQ(win->history_scroll, 3u);
    for (int i = 0; i < 10; ++i) step(wheelAt(list.x + 10, list.y + 10, 1));
    EXPECT_EQ(win->history_scroll, 0u);
    // A selection below the view pulls the list along.
    win->history_selected = 19;
    step();
    EXPECT_EQ(win->history_scroll, 19 - visible + 1);
}

TEST_F(GuiRecent, NarrowWindowStacksTheDetailPane) {
    capture("1-transcribe", "a", true);
    openRecent();
    for (int width : {900, 964}) {
        SCOPED_TRACE(width);
        tk::setSize(width + 28, 900);  // compact margins: content is 28 narrower than the window
        step();
        auto c = content();
        ASSERT_EQ(static_cast<int>(c.width), width);
        const Cmd* copy = findText("Copy");
        ASSERT_NE(copy, nullptr);
        float px = width < 964 ? c.x + 22 : c.x + 388;
        EXPECT_EQ(copy->a.x, px + 18 + (92 - gui::textWidth("Copy", 18)) / 2);
    }
}

// At the window's minimum size the stacked detail pane is too low for its text box: what does
// not fit is left out instead of being drawn with a negative height over the bottom bar.
TEST_F(GuiRecent, MinimumWindowDrawsNothingPastTheContent) {
    capture("1-transcribe", std::nullopt, true);
    capture("2-transcribe", std::string(3000, 'w'), true);
    useMonitor(800, 600);
    openRecent();
    for (int selected : {0, 1}) {
        SCOPED_TRACE(selected);
        win->history_selected = static_cast<size_t>(selected);
        step();
        expectInsideContent(content(), 600 - 18);
        EXPECT_TRUE(drew("Delete"));  // the buttons still fit
    }
}
