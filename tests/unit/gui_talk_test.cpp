// Talk tab over temporary conversation files: the file store (reading damaged files, summaries,
// ordering, active marker), and the tab's keys, buttons, scrolling and layouts.
#include "gui_test_support.hpp"

using namespace guitest;

namespace {

// Runs the Talk tab and its file store against real conversation files in the fixture's data
// folder. Each conversation is a file of JSON lines named after its id, and a separate marker file
// names the active one. The Store tests call the store directly; the others write files, open the
// tab, send keys, clicks or wheel turns, and compare the window's state, the drawn texts and the
// marker. Lists are ordered newest first by message time, so the timestamps given to this helper
// decide which entry is selected at the start. It does not escape its text, so callers pass text
// that is already valid inside a JSON string.
std::string line(int64_t ts, std::string_view role, std::string_view text, std::string_view lang = "en") {
    return "{\"ts\":" + std::to_string(ts) + ",\"role\":\"" + std::string(role) + "\",\"language\":\"" +
           std::string(lang) + "\",\"text\":\"" + std::string(text) + "\"}\n";
}

// Shared setup for both kinds of test. Conversations are written straight to disk, bypassing the
// store, so that damaged files and chosen ids and times can be set up too.
class GuiTalk : public GuiFixture {
protected:
    fs::path conv() const { return data() / "conversations"; }
    void conversation(const std::string& id, const std::string& body) { writeFile(conv() / (id + ".jsonl"), body); }
    // Returns the marker's raw content, including its final newline, so a set marker compares as
    // "1\n". An absent marker gives an empty string.
    std::string active() const {
        auto p = data() / "active-conversation";
        return fs::exists(p) ? readFile(p) : "";
    }
    // Conversations that should be in the first list must be written before this call.
    void openTalk() {
        open();
        step(keys({tk::Key::F2}));
    }
    // Builds a click just inside a label drawn in the latest frame, so a step must have drawn it.
    // If the label is absent, the test is marked as failed and an empty input is returned, which
    // avoids following a null pointer.
    tk::Input press(std::string_view label) {
        const Cmd* c = findText(label);
        EXPECT_NE(c, nullptr) << label;
        return c ? clickAt(c->a.x + 2, c->a.y + 4) : tk::Input{};
    }
};

}  // namespace

TEST_F(GuiTalk, StoreSkipsDamagedLines) {
    // Mixes three good lines with a blank one, an array, an object without a role and a last line
    // cut off in the middle. The bad ones are skipped one by one; they do not end the reading.
    // Spaces and a carriage return around an object do no harm.
    std::string body = line(5, "user", "hello") + "\n[1,2]\n{\"text\":\"no role\"}\n" +
                       "{\"ts\":1.5,\"role\":\"assistant\",\"text\":\"hi\"}\n" + "  {\"role\":\"user\",\"text\":\"spaced\"} \r\n{\"role\":\"user\",\"text\":\"cut";
    conversation("1", body);
    auto msgs = gui::fileTalkStore().loadMessages("1");
    ASSERT_TRUE(msgs);
    ASSERT_EQ(msgs->size(), 3u);
    EXPECT_EQ((*msgs)[0].ts_ms, 5);
    EXPECT_EQ((*msgs)[0].language, "en");
    EXPECT_EQ((*msgs)[1].text, "hi");
    // A fractional ts such as 1.5 is not taken as a time: the message is kept with time 0.
    EXPECT_EQ((*msgs)[1].ts_ms, 0);
    EXPECT_EQ((*msgs)[2].text, "spaced");
    auto missing = gui::fileTalkStore().loadMessages("2");
    ASSERT_TRUE(missing);
    // A conversation without a file is an empty one, not an error.
    EXPECT_TRUE(missing->empty());
    // One character over the longest accepted id, which is the 96 digits checked at the end.
    std::string digits97(97, '0');
    // Ids become file names, so empty ones, letters, dots and slashes are refused before a file is
    // looked for.
    for (std::string_view bad : {std::string_view(""), std::string_view("12a"), std::string_view("1.2/3"),
                                 std::string_view(digits97)}) {
        auto r = gui::fileTalkStore().loadMessages(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), Error::InvalidConversationId);
    }
    EXPECT_TRUE(gui::talk_files::validId("_-"));
    EXPECT_TRUE(gui::talk_files::validId(std::string(96, '9')));
}

TEST_F(GuiTalk, StoreSummariesAndOrder) {
    conversation("100", line(50, "assistant", "only reply", "de"));
    conversation("200", line(10, "user", "  first words  ") + line(20, "assistant", "answer"));
    conversation("300", line(30, "user", "New conversation") + line(31, "user", "second"));
    conversation("1700000000000000000", "");  // no messages: sorts first by its id
    writeFile(conv() / "notes.txt", "ignored");
    writeFile(conv() / "bad.id.jsonl", "ignored");
    // Expected order: the empty conversation, ranked by its large id, then last message times 50
    // (100), 31 (300) and 20 (200). The two stray files fail on extension or id and are left out.
    auto list = gui::fileTalkStore().list(24);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].id, "1700000000000000000");
    EXPECT_EQ((*list)[0].message_count, 0u);
    EXPECT_EQ((*list)[0].last_text, "");
    EXPECT_EQ((*list)[0].title, "New conversation");
    EXPECT_EQ((*list)[1].id, "100");
    // Only a user message can supply the title; with just a reply, the default stays. The language
    // still comes from that reply.
    EXPECT_EQ((*list)[1].title, "New conversation");
    EXPECT_EQ((*list)[1].language, "de");
    EXPECT_EQ((*list)[2].id, "300");
    // A user message equal to the default title does not count as one, so the next user message is
    // used.
    EXPECT_EQ((*list)[2].title, "second");
    // The title is trimmed: the stored text has two spaces on both sides.
    EXPECT_EQ((*list)[3].title, "first words");
    EXPECT_EQ((*list)[3].last_text, "answer");
    for (int i = 0; i < 30; ++i) conversation(std::to_string(1000 + i), line(1000 + i, "user", "x"));
    list = gui::fileTalkStore().list(24);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 24u);
    EXPECT_EQ((*list)[1].id, "1029");
    // The limit applies after sorting, so the oldest fall off. Index 0 is the empty conversation
    // and index 1 is 1029, which puts 1029 - 22 = 1007 at index 23.
    EXPECT_EQ((*list)[23].id, "1007");
}

TEST_F(GuiTalk, StoreCreateActivateDelete) {
    auto id = gui::fileTalkStore().create();  // creates the per-user folder when missing
    ASSERT_TRUE(id);
    EXPECT_EQ(active(), *id + "\n");
    EXPECT_TRUE(fs::exists(conv() / (*id + ".jsonl")));
    auto a = gui::talk_files::activeId();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, *id);
    conversation("5", line(1, "user", "x"));
    ASSERT_TRUE(gui::fileTalkStore().remove("5"));
    EXPECT_EQ(active(), *id + "\n");  // another conversation: marker stays
    // Deleting the active conversation must take the marker with it, or the marker would name a
    // file that is gone.
    ASSERT_TRUE(gui::fileTalkStore().remove(*id));
    EXPECT_FALSE(fs::exists(data() / "active-conversation"));
    EXPECT_TRUE(gui::fileTalkStore().remove("5"));  // already gone: fine
    writeFile(data() / "active-conversation", " 77\n");
    a = gui::talk_files::activeId();
    // The fallback "?" tells an error apart from a successful answer of "no active conversation",
    // which is the empty string.
    EXPECT_EQ(a.value_or("?"), "");  // names a missing file
    // The marker is unchanged; creating the file it names is enough to make it count. The space
    // and newline around 77 are trimmed.
    conversation("77", "");
    a = gui::talk_files::activeId();
    EXPECT_EQ(a.value_or("?"), "77");
}

TEST_F(GuiTalk, EmptyListShowsTheEmptyStateAndOnlyNAndRWork) {
    openTalk();
    EXPECT_TRUE(drew("No conversations yet"));
    EXPECT_TRUE(drew("Use the conversation hotkey or press New to start a saved session."));
    // With no entry selected these keys have nothing to act on, and they must not leave a status
    // either.
    step(keys({tk::Key::Down, tk::Key::Delete, tk::Key::C}));
    EXPECT_EQ(win->status.len, 0u);
    step(keys({tk::Key::R}));
    EXPECT_EQ(win->status.text(), "Conversations refreshed");
}

TEST_F(GuiTalk, NewConversationIsSelectedAtTheTopAndActive) {
    conversation("10", line(5, "user", "older"));
    openTalk();
    step(keys({tk::Key::N}));
    EXPECT_EQ(win->status.text(), "New conversation selected");
    ASSERT_EQ(win->conversation_entries.size(), 2u);
    EXPECT_EQ(win->conversation_selected, 0u);
    std::string id = win->conversation_entries[0].id;
    EXPECT_EQ(active(), id + "\n");
    // The key was handled in the previous frame; one more frame draws the new, empty conversation.
    step();
    EXPECT_TRUE(drew("0 messages"));
    EXPECT_TRUE(drew("No messages in this conversation yet."));
    EXPECT_TRUE(drew("No messages yet."));
}

TEST_F(GuiTalk, SelectionMovesTheActiveConversation) {
    conversation("1", line(10, "user", "one"));
    conversation("2", line(20, "user", "two"));
    openTalk();
    EXPECT_EQ(active(), "");  // showing the tab changes nothing
    // Conversation 2 has the later message and is at the top, so Down goes to 1.
    step(keys({tk::Key::Down}));
    EXPECT_EQ(active(), "1\n");
    // Removing the marker shows whether the next key writes it. Down on the last entry moves
    // nothing, so the marker must stay absent.
    fs::remove(data() / "active-conversation");
    step(keys({tk::Key::Down}));  // already the last
    EXPECT_EQ(win->conversation_selected, 1u);
    EXPECT_EQ(active(), "");
    // The button writes the marker even though the selection has not changed.
    step(press("Continue Here"));
    EXPECT_EQ(active(), "1\n");
    EXPECT_EQ(win->status.text(), "Conversation selected for the hotkey");
    // A click on a card selects and activates it.
    // The pointer must outlive the loop, so it points into a named copy of the frame's texts.
    const std::vector<Cmd> shown = texts();
    // The same text can also appear on the card as the last message, so size 15 is what picks out
    // the title.
    const Cmd* title = nullptr;
    for (const auto& t : shown)
        if (t.text == "two" && t.size == 15) title = &t;
    ASSERT_NE(title, nullptr);
    step(clickAt(title->a.x + 2, title->a.y + 2));
    EXPECT_EQ(win->conversation_selected, 0u);
    EXPECT_EQ(active(), "2\n");
}

TEST_F(GuiTalk, DeletingTheActiveConversationClearsTheMarker) {
    conversation("1", line(10, "user", "one"));
    conversation("2", line(20, "user", "two"));
    openTalk();
    step(keys({tk::Key::Down}));
    ASSERT_EQ(active(), "1\n");
    step(keys({tk::Key::Delete}));
    EXPECT_EQ(win->status.text(), "Conversation deleted");
    EXPECT_EQ(win->status.color, gui::ACCENT2);
    EXPECT_FALSE(fs::exists(conv() / "1.jsonl"));
    EXPECT_FALSE(fs::exists(data() / "active-conversation"));
    // With the entry at index 1 gone, the selection has to move back to one that exists.
    EXPECT_EQ(win->conversation_selected, 0u);
    // Deletes the remaining conversation with the button this time, which leaves the list empty.
    step(press("Delete"));
    EXPECT_TRUE(win->conversation_entries.empty());
    step();
    EXPECT_TRUE(drew("No conversations yet"));
}

TEST_F(GuiTalk, CopyReply) {
    // The last message here is a question, so copying must look back past q2 to the latest
    // assistant reply, a1.
    conversation("1", line(1, "user", "q1") + line(2, "assistant", "a1") + line(3, "user", "q2"));
    conversation("2", line(0, "user", "only me"));
    openTalk();
    step(keys({tk::Key::Down}));
    step();  // messages of the user-only conversation load
    step(keys({tk::Key::C}));
    EXPECT_EQ(win->status.len, 0u);  // key C shows nothing without a reply
    // Unlike the key, the button explains why nothing was copied, and the clipboard stays
    // untouched in both cases.
    step(press("Copy Reply"));
    EXPECT_EQ(win->status.text(), "No assistant reply yet");
    EXPECT_TRUE(world().clipboard_sets.empty());
    step(keys({tk::Key::Up}));
    step();
    // Enter copies just as C does. The step before it gives the newly selected conversation a
    // frame to load its messages.
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(world().clipboard, "a1");
    EXPECT_EQ(win->status.text(), "Assistant reply copied");
    // From here on clipboard writes fail, and the button must show the error and not claim a copy.
    world().clipboard_set_error = Error::ClipboardWriteFailed;
    step(press("Copy Reply"));
    EXPECT_EQ(win->status.text(), "Clipboard write failed: ClipboardWriteFailed");
    step();
    EXPECT_TRUE(drew("3 messages"));
    EXPECT_TRUE(drew("You"));
    EXPECT_TRUE(drew("Assistant"));
}

TEST_F(GuiTalk, MessagesScrollToTheLastThreeAndNoFurther) {
    std::string body;
    for (int i = 0; i < 10; ++i) body += line(i, i % 2 ? "assistant" : "user", "message " + std::to_string(i));
    conversation("1", body);
    openTalk();
    // A window whose message box holds three messages.
    tk::setSize(1440, 850);
    step();
    auto c = content();
    // At 1440 by 850 the content is 718 high, which leaves 718 - 128 - 140 = 450 for the message
    // box, enough for three blocks.
    int box_h = static_cast<int>(c.height) - 128 - 140;
    ASSERT_EQ(gui::conversationMessageVisibleCount(box_h), 3u);
    // Only a point inside the message box is needed, so the size of 10 by 10 is arbitrary. The
    // wheel has to be over the box to scroll the messages.
    gui::Rect box{c.x + 400 + 18, c.y + 104 + 122, 10, 10};
    for (int i = 0; i < 12; ++i) step(wheelAt(box.x + 5, box.y + 5, -1));
    // Ten messages with three visible allow a scroll of at most 7. Twelve notches overshoot that,
    // and the offset must stop there.
    EXPECT_EQ(win->conversation_message_scroll, 7u);
    EXPECT_TRUE(drew("message 9"));
    EXPECT_FALSE(drew("message 6"));
    for (int i = 0; i < 12; ++i) step(wheelAt(box.x + 5, box.y + 5, 1));
    // The offset must also stop at 0 on the way back, with five notches to spare.
    EXPECT_EQ(win->conversation_message_scroll, 0u);
    EXPECT_TRUE(drew("message 0"));
}

TEST_F(GuiTalk, OneMessageCountAndTheTwoLayouts) {
    conversation("1", line(1, "user", "hi"));
    openTalk();
    EXPECT_TRUE(drew("1 messages"));
    for (int width : {1000, 1004}) {
        SCOPED_TRACE(width);
        // Windows this narrow have margins of 14 on both sides, hence the extra 28 to reach the
        // wanted content width.
        tk::setSize(width + 28, 900);
        step();
        auto c = content();
        ASSERT_EQ(static_cast<int>(c.width), width);
        const Cmd* copy = findText("Copy Reply");
        ASSERT_NE(copy, nullptr);
        // 1004 is the first content width with the panel beside the list, 400 from the left. Below
        // it the panel starts at 22, under the list's own column.
        float px = width < 1004 ? c.x + 22 : c.x + 400;
        EXPECT_EQ(copy->a.x, px + 18 + (126 - gui::textWidth("Copy Reply", 18)) / 2);
    }
}

// At the window's minimum size the message box is too low for one message block: none is
// drawn rather than one past the box over the bottom bar.
TEST_F(GuiTalk, MinimumWindowDrawsNothingPastTheContent) {
    conversation("1700000000000000001", line(1, "user", "hello there") + line(2, "assistant", std::string(400, 'r')));
    useMonitor(800, 600);
    openTalk();
    step();
    // The lower limit is the height at which the status line is drawn.
    expectInsideContent(content(), 600 - 18);
    // The role name is part of a message block, so its absence shows that no block was drawn,
    // while the buttons above remain.
    EXPECT_FALSE(drew("Assistant"));
    EXPECT_TRUE(drew("Copy Reply"));
    // A taller window shows the messages again.
    tk::setSize(800, 900);
    step();
    EXPECT_TRUE(drew("Assistant"));
}

// A conversation that cannot be made active (here a folder stands where the marker goes) is
// never reported as selected: Continue Here, Up, Down and a click each show the error in the
// danger colour and log a warning. Once the marker can be written, success shows again.
TEST_F(GuiTalk, FailureToMakeAConversationActiveIsShownAndLogged) {
    conversation("1", line(10, "user", "one"));
    conversation("2", line(20, "user", "two"));
    // A folder in the marker's place makes writing the marker fail with IsDir, without any change
    // to permissions.
    fs::create_directories(data() / "active-conversation");
    openTalk();
    const std::string shown_error = "Conversation not selected for the hotkey: IsDir";
    auto expectFailure = [&](const tk::Input& in, std::string_view id, std::string_view what) {
        SCOPED_TRACE(what);
        // Resets the status first, so that the message left by the previous failure cannot satisfy
        // the checks.
        gui::setStatus(win->status, "before", gui::ACCENT);
        testing::internal::CaptureStderr();
        step(in);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(win->status.text(), shown_error);
        EXPECT_EQ(win->status.color, gui::DANGER);
        EXPECT_NE(log.find("warning: conversation " + std::string(id) + " not made active: IsDir\n"), std::string::npos)
            << log;
        // The failed write must leave what stood in the marker's place as it was.
        EXPECT_TRUE(fs::is_directory(data() / "active-conversation"));
    };
    // The calls build on each other: the selection starts on 2, Down moves it to 1, Up back to 2,
    // and the click goes to 1 again.
    expectFailure(press("Continue Here"), "2", "Continue Here");
    expectFailure(keys({tk::Key::Down}), "1", "Down");
    expectFailure(keys({tk::Key::Up}), "2", "Up");
    step();
    const std::vector<Cmd> shown = texts();
    const Cmd* title = nullptr;
    for (const auto& t : shown)
        if (t.text == "one" && t.size == 15) title = &t;
    ASSERT_NE(title, nullptr);
    expectFailure(clickAt(title->a.x + 2, title->a.y + 2), "1", "click");
    // The selection itself still moves; it is only the marking as active that failed.
    EXPECT_EQ(win->conversation_selected, 1u);

    // The folder is empty, so a plain remove clears the way for a real marker file.
    fs::remove(data() / "active-conversation");
    gui::setStatus(win->status, "before", gui::ACCENT);
    step(keys({tk::Key::Up}));
    EXPECT_EQ(active(), "2\n");
    EXPECT_EQ(win->status.text(), "before");  // a selection that worked says nothing
    step(press("Continue Here"));
    EXPECT_EQ(win->status.text(), "Conversation selected for the hotkey");
    EXPECT_EQ(win->status.color, gui::SUCCESS);
}

// The other store actions of the tab tell the truth too: a list that fails to load is not
// "refreshed", and messages that fail to load are not shown as an empty conversation.
TEST_F(GuiTalk, FailedLoadsAreNotShownAsSuccess) {
    conversation("1", line(10, "user", "one"));
    conversation("2", line(20, "user", "two"));
    openTalk();
    ASSERT_EQ(win->conversation_entries.size(), 2u);
    // The older conversation's file turns into a folder after the list was read.
    fs::remove(conv() / "1.jsonl");
    // The entry is still in the loaded list, but opening it now fails, as it would if the file
    // changed behind the window's back.
    fs::create_directories(conv() / "1.jsonl");
    testing::internal::CaptureStderr();
    step(keys({tk::Key::Down}));
    // The extra frame loads the messages of the new selection; the capture spans both frames, so
    // the warning is caught in either.
    step();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(win->status.text(), "Messages failed to load: IsDir");
    EXPECT_EQ(win->status.color, gui::DANGER);
    EXPECT_NE(log.find("warning: conversation messages load failed: IsDir\n"), std::string::npos) << log;

    // A file where the conversations folder belongs.
    fs::remove_all(conv());
    writeFile(conv(), "not a folder");
    testing::internal::CaptureStderr();
    step(keys({tk::Key::R}));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(win->status.text(), "Refresh failed: NotDir");
    EXPECT_EQ(win->status.color, gui::DANGER);
    EXPECT_NE(log.find("warning: conversation load failed: NotDir\n"), std::string::npos) << log;
    // After a failed refresh the old entries are dropped, so the tab does not go on offering
    // conversations it could not read.
    EXPECT_TRUE(win->conversation_entries.empty());
}
