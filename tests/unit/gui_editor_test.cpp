// Editor: the text model (limits, cursor moves, appending), slots (open, close, save), the
// draft, the text area's scrolling and colouring, the file browser over a temporary tree, and
// the Editor tab's keys, strip, toolbar and preview through the window.
#include <sys/stat.h>

#include <cstring>

#include "gui_test_support.hpp"

using namespace guitest;

namespace {

// Clears before appending so the text starts from an empty buffer. The area comes back inactive,
// so a test that sends keys has to set active first.
std::unique_ptr<gui::TextArea> area(std::string_view text) {
    auto a = std::make_unique<gui::TextArea>();
    a->clear();
    a->appendText(text);
    return a;
}

class GuiTextModel : public ::testing::Test {
protected:
    // The recording backend has to be on before openWindow, so that the window and the frames
    // after it go to the recorder. TearDown turns it off again for tests that follow.
    void SetUp() override {
        tk::testing::useRecordingBackend(true);
        ASSERT_TRUE(tk::openWindow(1000, 800, "t", 0));
    }
    void TearDown() override { tk::testing::useRecordingBackend(false); }
};

}  // namespace

TEST_F(GuiTextModel, FullBufferTakesNothingUntilBackspace) {
    auto a = area("");
    std::string big(gui::TextArea::kMaxLen, 'x');
    // Fills the buffer to the last byte: kMaxLen is 65535, so neither a typed letter nor Enter has
    // room after this.
    a->appendText(big);
    ASSERT_EQ(a->len, 65535u);
    a->active = true;
    keysTo(*a, typed(U"y"));
    keysTo(*a, keys({tk::Key::Enter}));
    EXPECT_EQ(a->len, 65535u);
    keysTo(*a, keys({tk::Key::Backspace}));
    EXPECT_EQ(a->len, 65534u);
    // Backspace freed one byte, so of the two letters typed 'y' lands at index 65534 and 'z' is
    // dropped.
    keysTo(*a, typed(U"yz"));
    EXPECT_EQ(a->len, 65535u);
    EXPECT_EQ(a->buf[65534], 'y');
}

TEST_F(GuiTextModel, CursorMoves) {
    auto a = area("0123456789abc\nxyz\nlast line");
    a->active = true;
    a->cursor = 10;  // line 0, column 10
    keysTo(*a, keys({tk::Key::Up}));
    EXPECT_EQ(a->cursor, 10u);  // nothing above the first line
    // Column 10 does not exist on "xyz", so the cursor is clamped to column 3: 14 + 3 = 17, the
    // index of the newline.
    keysTo(*a, keys({tk::Key::Down}));
    EXPECT_EQ(a->cursor, 17u);  // end of the 3-byte line
    keysTo(*a, keys({tk::Key::Down}));
    EXPECT_EQ(a->lineOfIndex(a->cursor), 2u);
    // The clamped column carries on. Had the move remembered column 10, the cursor would have
    // landed at column 9, the end of "last line".
    EXPECT_EQ(a->columnOfIndex(a->cursor), 3u);
    keysTo(*a, keys({tk::Key::Down}));
    EXPECT_EQ(a->lineOfIndex(a->cursor), 2u);  // nothing below the last line
    keysTo(*a, keys({tk::Key::Home}));
    EXPECT_EQ(a->cursor, 18u);
    keysTo(*a, keys({tk::Key::End}));
    EXPECT_EQ(a->cursor, a->len);
    keysTo(*a, keys({tk::Key::Right}));
    EXPECT_EQ(a->cursor, a->len);
    auto flat = area("one line");
    flat->active = true;
    flat->cursor = 4;
    keysTo(*flat, keys({tk::Key::Home}));
    EXPECT_EQ(flat->cursor, 0u);
    keysTo(*flat, keys({tk::Key::Left}));
    EXPECT_EQ(flat->cursor, 0u);
    keysTo(*flat, keys({tk::Key::End}));
    EXPECT_EQ(flat->cursor, flat->len);
    // With the cursor at the end there is no byte after it, so Delete changes nothing; from index
    // 0 it takes the 'o'.
    keysTo(*flat, keys({tk::Key::Delete}));
    EXPECT_EQ(flat->slice(), "one line");
    flat->cursor = 0;
    keysTo(*flat, keys({tk::Key::Delete}));
    EXPECT_EQ(flat->slice(), "ne line");
    // An inactive area takes no keys.
    flat->active = false;
    keysTo(*flat, typed(U"q"));
    EXPECT_EQ(flat->slice(), "ne line");
}

TEST_F(GuiTextModel, TypedTextIsAsciiAndPastedTextIsCleaned) {
    auto a = area("");
    a->active = true;
    // The typed U+00E9 is dropped because typing accepts ASCII, while the same letter as UTF-8
    // bytes gets through appendText below.
    keysTo(*a, typed(U"a\u00e9b"));
    EXPECT_EQ(a->slice(), "ab");
    // The tab becomes one space, the carriage return and the 0x01 byte vanish, and the newline and
    // both UTF-8 bytes stay. The result joins the "ab" already there.
    a->appendText("a\tb\r\nc\x01\xc3\xa9");
    EXPECT_EQ(a->slice(), "aba b\nc\xc3\xa9");
}

// The gap is topped up to exactly two newlines: none present adds two, one adds one, two add none.
// An empty buffer gets no leading gap, and an empty addition leaves the text untouched.
TEST_F(GuiTextModel, AppendWithGap) {
    struct Case {
        std::string_view before, add, after;
    } cases[] = {
        {"abc", "x", "abc\n\nx"}, {"abc\n\n", "x", "abc\n\nx"}, {"abc\n", "x", "abc\n\nx"},
        {"", "x", "x"},           {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        auto a = area(c.before);
        // Moves the cursor off the end, so an append that went in at the cursor would give a
        // different text, such as "axbc" for the first case.
        a->cursor = 1;
        a->appendWithGap(c.add);
        EXPECT_EQ(a->slice(), c.after) << c.before;
        if (!c.add.empty()) {
            EXPECT_EQ(a->cursor, a->len);
        }
    }
}

TEST_F(GuiTextModel, WheelScrollsUntilTheCursorLineIsFirst) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
    auto a = area(text);
    a->cursor = a->indexForLineColumn(10, 0);
    // The height is 28 for padding plus 26 for each line, so 28 + 130 = 158 shows five lines.
    gui::Rect r{0, 0, 600, 28 + 26 * 5};  // five visible lines
    for (int i = 0; i < 20; ++i) {
        tk::testing::setInput(wheelAt(50, 50, -1));
        tk::beginFrame();
        gui::drawTextArea(*a, r);
        tk::endFrame();
    }
    EXPECT_EQ(a->scroll_line, 10u);
    tk::testing::setInput(wheelAt(50, 50, 1));
    tk::beginFrame();
    gui::drawTextArea(*a, r);
    tk::endFrame();
    EXPECT_EQ(a->scroll_line, 9u);
}

TEST_F(GuiTextModel, CodeFencesAboveTheViewStillColour) {
    auto a = area("```\ncode 1\ncode 2\ncode 3\n```\n# Title\nplain");
    a->scroll_line = 2;
    // Puts the cursor on the first visible line, so that keeping it in view gives no cause to
    // scroll.
    a->cursor = a->indexForLineColumn(2, 0);
    tk::testing::setInput({});
    tk::beginFrame();
    gui::drawTextArea(*a, {0, 0, 600, 400});
    tk::endFrame();
    EXPECT_EQ(findText("code 2")->color, gui::SUCCESS);
    EXPECT_EQ(findText("```")->color, gui::SUCCESS);
    EXPECT_EQ(findText("# Title")->color, gui::ACCENT);
    EXPECT_EQ(findText("plain")->color, gui::FG);
    bool code_background = false;
    // Code lines also get a panel-coloured strip behind them, starting 4 units in from the area's
    // left edge, which is 0 here.
    for (const auto& c : tk::testing::lastFrame())
        if (c.prim == Prim::Rect && c.color == gui::PANEL && c.rect.x == 4) code_background = true;
    EXPECT_TRUE(code_background);
}

TEST_F(GuiTextModel, ClickPlacesTheCursorAndActivates) {
    auto a = area("hello\nworld wide");
    gui::Rect r{100, 100, 600, 400};
    tk::testing::setInput(clickAt(100 + 14 + 10 * 3 + 5, 100 + 14 + 26 + 5));
    tk::beginFrame();
    gui::drawTextArea(*a, r);
    tk::endFrame();
    EXPECT_TRUE(a->active);
    EXPECT_EQ(a->cursor, 6u + 3u);
    // The area begins at (100, 100), so a click at (10, 10) is outside it and takes the focus
    // away.
    tk::testing::setInput(clickAt(10, 10));
    tk::beginFrame();
    gui::drawTextArea(*a, r);
    tk::endFrame();
    EXPECT_FALSE(a->active);
}

// Colours go by the whole line. A heading needs a space after its marks, so "#a" stays plain; a
// list item is coloured when it has a checkbox; bold or a link anywhere colours the full line.
TEST(GuiMarkdown, LineColours) {
    struct Case {
        const char* line;
        gui::Color color;
    } cases[] = {
        {"# a", gui::ACCENT},          {"### a", gui::ACCENT},    {"#a", gui::FG},
        {"> q", gui::DIM},             {"- [x] d", gui::ACCENT2}, {"- [ ] t", gui::ACCENT2},
        {"- item", gui::FG},           {"---", gui::BORDER},      {"a **b** c", {255, 255, 255, 255}},
        {"see [x](y)", {120, 200, 255, 255}}, {"plain", gui::FG},
    };
    for (const auto& c : cases) EXPECT_EQ(gui::mdLineColor(c.line), c.color) << c.line;
}

// ---- Slots and draft ---------------------------------------------------------------------

class GuiSlots : public GuiFixture {
protected:
    std::unique_ptr<gui::EditorState> ed = std::make_unique<gui::EditorState>();
    void SetUp() override {
        GuiFixture::SetUp();
        // The reset leaves one untitled slot at index 0. That is why the first file opened goes to
        // slot 1 and makes the count 2.
        gui::resetEditorState(*ed);
    }
    // Writes the file under the test's root and returns its path, ready for openFile. Calling it
    // again with the same name writes the file anew and gives the same path.
    std::string file(const std::string& name, std::string_view text) {
        writeFile(root / name, text);
        return (root / name).string();
    }
};

TEST_F(GuiSlots, OpenSwitchesToAnOpenPathAndStopsAtSixteen) {
    std::string a = file("a.md", "alpha");
    ed->openFile(a);
    ASSERT_EQ(ed->open_count, 2u);
    EXPECT_EQ(ed->active_file, 1u);
    EXPECT_EQ(ed->activeEditor().slice(), "alpha");
    EXPECT_EQ(ed->activeEditor().cursor, 0u);
    // Leaves the file's slot first, so the next open shows that a known path selects its existing
    // slot instead of taking another.
    ed->active_file = 0;
    ed->openFile(a);
    EXPECT_EQ(ed->open_count, 2u);
    EXPECT_EQ(ed->active_file, 1u);
    // Neither a file that does not exist nor a 600-character path uses up a slot.
    ed->openFile((root / "missing.md").string());
    ed->openFile(std::string(600, 'p'));
    EXPECT_EQ(ed->open_count, 2u);
    // Two slots are taken, so the first 14 of these 20 files fit and the rest are refused. A full
    // editor also makes newFile report failure.
    for (int i = 0; i < 20; ++i) ed->openFile(file("f" + std::to_string(i), "x"));
    EXPECT_EQ(ed->open_count, 16u);
    EXPECT_FALSE(ed->newFile());
}

TEST_F(GuiSlots, CloseMovesTheActiveSlotWithItsFile) {
    ed->openFile(file("b.md", "b"));
    ed->openFile(file("c.md", "c"));
    // Slots are now untitled, b.md and c.md. With the active last slot gone, the index has to step
    // back to 1 or it would point past the open ones.
    ed->closeFile(2);  // the last one, active
    EXPECT_EQ(ed->open_count, 2u);
    EXPECT_EQ(ed->active_file, 1u);
    ed->openFile(file("c.md", "c"));
    // Removing slot 0 shifts b.md to 0 and c.md to 1. The active index drops from 2 to 1 with it,
    // so the user stays on c.md.
    ed->closeFile(0);  // slot 2 active: it moves to 1
    EXPECT_EQ(ed->active_file, 1u);
    EXPECT_EQ(ed->files[1].filename(), "c.md");
    EXPECT_EQ(ed->files[0].filename(), "b.md");
    // An index beyond the open slots is ignored. The next call closes b.md, and c.md is then the
    // single slot left.
    ed->closeFile(5);
    ed->closeFile(0);
    ed->closeFile(0);  // the last open slot stays
    EXPECT_EQ(ed->open_count, 1u);
    EXPECT_EQ(ed->files[0].filename(), "c.md");
}

TEST_F(GuiSlots, SaveUntitledAndTitled) {
    ed->activeEditor().appendText("draft text");
    ed->files[0].dirty = true;
    ::unsetenv("HOME");
    // An untitled slot gets its path from the home folder, so without HOME there is nowhere to
    // write. The failed save must leave the slot dirty, or the text would count as saved.
    auto r = ed->saveActiveFile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::NoHomeDir);
    EXPECT_TRUE(ed->files[0].dirty);
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(ed->saveActiveFile());
    EXPECT_EQ(readFile(data() / "untitled.md"), "draft text");
    // The slot takes over the path it was saved under, so a later save goes to the same file.
    EXPECT_EQ(ed->files[0].pathSlice(), (data() / "untitled.md").string());
    EXPECT_FALSE(ed->files[0].dirty);
    struct stat st {};
    ASSERT_EQ(::stat((data() / "untitled.md").c_str(), &st), 0);
    // The process mask can be read only by setting it, so the lambda sets it to 0 and puts the old
    // one straight back. With a mask of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    // A titled slot in a folder that cannot be made keeps its dirty flag.
    ed->openFile(file("t.md", "t"));
    // A reference, so the path and flag changes below act on the active slot itself.
    auto& f = ed->files[ed->active_file];
    std::string bad = (root / "no" / "such" / "t.md").string();
    // Writes the path into the slot by hand, because openFile takes no slot for a file that is
    // missing. The length goes in path_len and must be set along with the bytes.
    std::memcpy(f.path, bad.data(), bad.size());
    f.path_len = bad.size();
    f.dirty = true;
    r = ed->saveActiveFile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::FileNotFound);
    EXPECT_TRUE(f.dirty);
    // A path with no folder part is refused as InvalidPath, before or instead of any lookup of the
    // folder.
    std::memcpy(f.path, "plain", 5);
    f.path_len = 5;
    r = ed->saveActiveFile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidPath);
}

// A file that grew past what a slot holds since it was opened is not written over: a save
// says it changed on disk, and the text goes beside it at close.
TEST_F(GuiSlots, AFileThatGrewOnDiskIsNotWrittenOver) {
    std::string path = file("grow.md", "small");
    ed->openFile(path);
    // openFile leaves the cursor at 0 and appendText inserts at the cursor, so without this line
    // the text would be " editsmall".
    ed->activeEditor().cursor = ed->activeEditor().len;
    ed->activeEditor().appendText(" edit");
    // Calling appendText directly goes past the key handling that marks a slot, so the tests set
    // the flag themselves.
    ed->files[1].dirty = true;
    // 70000 bytes is more than the 65535 a slot can hold, so the editor could not have read this
    // file back whole.
    std::string grown(70000, 'g');
    writeFile(path, grown);
    auto r = ed->saveActiveFile();
    // A file changed on disk is not an error result: the call succeeds with its own value. A
    // caller that tests only for success would take the text as saved, so the value must be looked
    // at too.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, gui::EditorState::Saved::changed_on_disk);
    EXPECT_TRUE(ed->files[1].dirty);
    EXPECT_EQ(readFile(path), grown);
    // Capture starts just before the call, so the comparison covers the complete log of the
    // write-back and nothing printed earlier.
    testing::internal::CaptureStderr();
    gui::writeBackUnsaved(*ed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: " + path + " changed on disk since the editor read it; the editor's text was saved to " +
                  path + ".unsaved-1\n");
    EXPECT_EQ(readFile(path), grown);
    EXPECT_EQ(readFile(path + ".unsaved-1"), "small edit");
}

// A HOME that could not be written at close lost the edited texts without a word. (Folders
// stand where the files go: that fails for root as well as for a read-only HOME.) Each text
// that cannot reach its own file goes beside it, and the log says where.
TEST_F(GuiSlots, WriteBackFailuresAtCloseAreNamed) {
    std::string path = file("note.md", "");
    ed->openFile(path);
    ed->activeEditor().appendText("titled");
    ed->files[1].dirty = true;
    // Slot 0 takes the untitled text and slot 1 the titled one, so one close goes through both
    // ways of rescuing a text.
    ed->files[0].editor.appendText("untitled");
    ed->files[0].dirty = true;
    // The regular file has to go first, since a folder cannot be created over it.
    fs::remove(path);
    fs::create_directories(path);
    fs::create_directory(data());
    fs::permissions(data(), fs::perms::owner_all);  // as the program makes it
    // A folder in the draft's place makes the draft write fail with IsDir. The untitled text then
    // falls back to untitled.md, which the second log line reports.
    fs::create_directories(data() / "editor-draft.txt");
    testing::internal::CaptureStderr();
    gui::writeBackUnsaved(*ed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: editor text not saved at close: " + (data() / "editor-draft.txt").string() +
                  ": IsDir\n"
                  "info: unsaved untitled text kept in " + (data() / "untitled.md").string() + "\n"
                  "warning: " + path + " changed on disk since the editor read it; the editor's text was saved to " +
                  path + ".unsaved-1\n");
    EXPECT_EQ(readFile(data() / "untitled.md"), "untitled");
    EXPECT_EQ(readFile(path + ".unsaved-1"), "titled");
}

TEST_F(GuiSlots, DraftLoadsItsFirst65535Bytes) {
    auto a = area("");
    gui::loadEditorDraft(*a);  // no draft yet: silent, empty
    EXPECT_EQ(a->len, 0u);
    std::string big(100000, 'd');
    // Marks index 65534, the last byte that fits. Finding 'E' there shows that the load keeps the
    // start of the draft and cuts the remaining 34465 bytes.
    big[65534] = 'E';
    writeFile(data() / "editor-draft.txt", big);
    gui::loadEditorDraft(*a);
    EXPECT_EQ(a->len, 65535u);
    EXPECT_EQ(a->cursor, 65535u);
    EXPECT_EQ(a->buf[65534], 'E');
    auto small = area("unsaved");
    // The draft on disk is 100000 bytes long. Reading back just "unsaved" shows that saving
    // replaces the file and leaves no old tail.
    ASSERT_TRUE(gui::saveEditorDraft(*small));
    EXPECT_EQ(readFile(data() / "editor-draft.txt"), "unsaved");
}

// ---- File browser ------------------------------------------------------------------------

TEST(GuiDirOrder, CaseFoldedAndShorterFirst) {
    // Builds an entry from a name alone. The copy does no length check, so the name has to fit the
    // entry's buffer.
    auto entry = [](std::string_view n) {
        gui::DirEntry e;
        std::memcpy(e.name, n.data(), n.size());
        e.name_len = n.size();
        return e;
    };
    std::vector<gui::DirEntry> v = {entry("b"), entry("A"), entry("a2"), entry("C")};
    // The range runs from 0 up to but not including v.size(). Plain byte order would put "C"
    // before "a2"; with case folded it comes last.
    gui::sortDirEntries(v, 0, v.size());
    std::vector<std::string> names;
    for (auto& e : v) names.emplace_back(e.nameSlice());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a2", "b", "C"}));
    // Folded, "readme" is a prefix of "readme2", so the shorter name comes first. The check with
    // the arguments swapped makes sure the order is strict, as sorting needs.
    EXPECT_TRUE(gui::lessThanDirEntry(entry("Readme"), entry("readme2")));
    EXPECT_FALSE(gui::lessThanDirEntry(entry("readme2"), entry("Readme")));
}

class GuiBrowser : public GuiFixture {
protected:
    std::unique_ptr<gui::EditorState> ed = std::make_unique<gui::EditorState>();
    void SetUp() override {
        GuiFixture::SetUp();
        gui::resetEditorState(*ed);
    }
    // Gives the listing as strings in display order, with folders marked "[D] ", so that one
    // comparison checks grouping, order and names together.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& e : ed->browser.entries) out.push_back((e.is_dir ? "[D] " : "") + std::string(e.nameSlice()));
        return out;
    }
};

TEST_F(GuiBrowser, DirectoriesFirstHiddenSkippedLinksAreFiles) {
    fs::path t = root / "tree";
    fs::create_directories(t / "sub");
    fs::create_directories(t / "Beta");
    fs::create_directories(t / ".hidden");
    writeFile(t / "b.txt", "b");
    writeFile(t / "A.md", "a");
    writeFile(t / ".secret", "s");
    // The link points at a folder but is listed with the files and sorted by its own name, which
    // puts it last at index 4.
    fs::create_directory_symlink(t / "sub", t / "link");
    ed->browser.setCwd(t.string());
    ed->browser.refresh();
    EXPECT_EQ(listed(), (std::vector<std::string>{"[D] Beta", "[D] sub", "A.md", "b.txt", "link"}));
    // Choosing the link opens nothing (it is not a readable file).
    ed->browser.selected = 4;
    ed->browser_focused = true;
    tk::testing::setInput(keys({tk::Key::Enter}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->open_count, 1u);
    EXPECT_EQ(ed->browser.cwdSlice(), t.string());
}

TEST_F(GuiBrowser, GroupsHoldAtMost256Each) {
    fs::path t = root / "many";
    for (int i = 0; i < 10; ++i) fs::create_directories(t / ("d" + std::to_string(i)));
    // Numbering from 1000 gives each name the same width, so the plain string order checked below
    // agrees with the browser's own order.
    for (int i = 0; i < 300; ++i) writeFile(t / ("f" + std::to_string(1000 + i)), "");
    ed->browser.setCwd(t.string());
    ed->browser.refresh();
    auto names = listed();
    // The limit applies to a group, not the whole listing: the ten folders do not use up room
    // meant for files. Which 256 files are kept is left unchecked, since the system returns folder
    // entries in no fixed order.
    ASSERT_EQ(names.size(), 10u + 256u);
    EXPECT_EQ(names[0], "[D] d0");
    EXPECT_TRUE(std::is_sorted(names.begin() + 10, names.end()));
}

TEST_F(GuiBrowser, KeysNavigateEnterAndGoBack) {
    fs::path t = root / "nav";
    fs::create_directories(t / "inner");
    writeFile(t / "inner" / "note.md", "note text");
    writeFile(t / "z.md", "z");
    ed->browser.setCwd(t.string());
    ed->browser.refresh();
    ed->browser_focused = true;
    // The entries are "inner" at 0 and "z.md" at 1. Each key needs its own setInput and handler
    // call, and the second Down stays at 1 rather than wrapping.
    tk::testing::setInput(keys({tk::Key::Down}));
    gui::handleBrowserKeys(*ed);
    tk::testing::setInput(keys({tk::Key::Down}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->browser.selected, 1u);  // stops at the last entry
    tk::testing::setInput(keys({tk::Key::Up}));
    gui::handleBrowserKeys(*ed);
    tk::testing::setInput(keys({tk::Key::Enter}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->browser.cwdSlice(), (t / "inner").string());
    EXPECT_EQ(listed(), (std::vector<std::string>{"note.md"}));
    // The keypad's Enter acts like the main one. Opening a file, unlike entering a folder, hands
    // the focus back to the text.
    tk::testing::setInput(keys({tk::Key::KpEnter}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->activeEditor().slice(), "note text");
    EXPECT_FALSE(ed->browser_focused);
    // The focus flag is already false here, yet Backspace still goes to the parent:
    // handleBrowserKeys does not check the flag, so its caller has to decide when the browser gets
    // the keys.
    tk::testing::setInput(keys({tk::Key::Backspace}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->browser.cwdSlice(), t.string());
    // Directly under the root nothing happens.
    ed->browser.setCwd("/vy-no-such-dir");
    tk::testing::setInput(keys({tk::Key::Backspace}));
    gui::handleBrowserKeys(*ed);
    EXPECT_EQ(ed->browser.cwdSlice(), "/vy-no-such-dir");
    ed->browser.refresh();
    EXPECT_TRUE(ed->browser.entries.empty());  // a missing folder lists as empty
    tk::testing::setInput(keys({tk::Key::Escape}));
    // Opening the note cleared the focus, so it is set again to let the check see Escape clear it.
    // Escape also activates the text, so typing can go on without a click.
    ed->browser_focused = true;
    gui::handleBrowserKeys(*ed);
    EXPECT_FALSE(ed->browser_focused);
    EXPECT_TRUE(ed->activeEditor().active);
}

// ---- The Editor tab through the window ---------------------------------------------------

class GuiEditorTab : public GuiFixture {
protected:
    // Mirrors the tab's layout without preview: 256 units on the left and 84 above the text, with
    // margins of 8 on the right (264 - 256) and 12 at the bottom (96 - 84). A layout change has to
    // be repeated here, or clicks will miss.
    gui::Rect textRect() {
        auto c = content();
        return {c.x + 256, c.y + 84, c.width - 264, c.height - 96};
    }
    void clickText() { step(click(textRect())); }
    // Turns a label into a click just inside it, using the position drawn in the last frame, so
    // the label must already be on screen. EXPECT_NE does not end the function, hence the empty
    // input for a missing label instead of a null dereference.
    tk::Input press(std::string_view label) {
        const Cmd* c = findText(label);
        EXPECT_NE(c, nullptr) << label;
        return c ? clickAt(c->a.x + 1, c->a.y + 4) : tk::Input{};
    }
};

TEST_F(GuiEditorTab, TypeSaveAndStatus) {
    open();
    step(typed(U"ignored"));  // the untitled slot starts inactive
    EXPECT_EQ(win->ed_state.activeEditor().len, 0u);
    clickText();
    step(typed(U"hello"));
    EXPECT_TRUE(win->ed_state.files[0].dirty);
    // Runs one more frame, so that the tab label is drawn with the flag the typing has just set.
    step();
    EXPECT_TRUE(drew("untitled *"));
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Saved as untitled.md");
    EXPECT_EQ(readFile(data() / "untitled.md"), "hello");
    step();
    EXPECT_TRUE(drew("untitled.md"));
    // Control+S works with the text inactive too.
    win->ed_state.activeEditor().active = false;
    // Nothing sets the dirty flag after this append, yet the save still writes the text. The
    // status is the plain "Saved", since the slot now has a path.
    win->ed_state.activeEditor().appendText("!");
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Saved");
    EXPECT_EQ(readFile(data() / "untitled.md"), "hello!");
}

// Control+S on an untitled tab wrote untitled.md over an earlier text.
TEST_F(GuiEditorTab, UntitledSavesNeverOverwriteAnotherText) {
    fs::create_directories(data());
    // Takes the third name in advance, so the third save has to skip it and use untitled-4.md.
    writeFile(data() / "untitled-3.md", "third, saved long ago");
    open();
    const char* texts[] = {"first", "second", "fourth"};
    const char* names[] = {"untitled.md", "untitled-2.md", "untitled-4.md"};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) step(ctrl(tk::Key::N));
        // Looked up again on each pass, because Control+N makes a different slot active.
        auto& slot = win->ed_state.files[win->ed_state.active_file];
        slot.editor.appendText(texts[i]);
        slot.dirty = true;
        step(ctrl(tk::Key::S));
        EXPECT_EQ(win->status.text(), std::string("Saved as ") + names[i]);
        EXPECT_EQ(slot.pathSlice(), (data() / names[i]).string());
        EXPECT_FALSE(slot.dirty);
    }
    EXPECT_EQ(readFile(data() / "untitled.md"), "first");
    EXPECT_EQ(readFile(data() / "untitled-2.md"), "second");
    EXPECT_EQ(readFile(data() / "untitled-3.md"), "third, saved long ago");
    EXPECT_EQ(readFile(data() / "untitled-4.md"), "fourth");
    // A saved tab keeps its file: saving again rewrites it, no new name.
    win->ed_state.activeEditor().appendText("!");
    step(ctrl(tk::Key::S));
    EXPECT_EQ(readFile(data() / "untitled-4.md"), "fourth!");
    EXPECT_FALSE(fs::exists(data() / "untitled-5.md"));
}

// A 100,000-byte file opened in the editor, edited and closed was written back as its first
// 65,535 bytes without a word.
TEST_F(GuiEditorTab, AFileTooLargeToEditIsNeitherOpenedNorCut) {
    std::string big(100000, 'b');
    // A different last byte, so that a copy cut short could not pass for the full file.
    big.back() = 'E';
    fs::create_directories(root / "docs");
    writeFile(root / "docs" / "big.md", big);
    open();
    auto& ed = win->ed_state;
    ed.browser.setCwd((root / "docs").string());
    ed.browser.refresh();
    ed.browser_focused = true;
    // big.md is the folder's single entry, so Enter acts on it without any move of the selection.
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(ed.open_count, 1u);
    EXPECT_EQ(win->status.text(), "File too large to edit: 100000 bytes (limit 65535)");
    clickText();
    // The refused file took no slot, so these letters go into the untitled text. Shutdown then
    // writes back unsaved work, which must leave big.md as it was.
    step(typed(U"edit"));
    gui::shutdown(*win);
    EXPECT_EQ(readFile(root / "docs" / "big.md"), big);
}


TEST_F(GuiEditorTab, ClipboardKeysNeedTheActiveText) {
    open();
    world().clipboard = "a\tb\r\nc";
    step(ctrl(tk::Key::V));
    // Counts the reads: with the text inactive the clipboard is not even asked for, which is
    // stronger than finding the text unchanged.
    EXPECT_EQ(world().clipboard_gets, 0);
    clickText();
    step(ctrl(tk::Key::V));
    EXPECT_EQ(win->ed_state.activeEditor().slice(), "a b\nc");
    step(ctrl(tk::Key::C));
    // Copy takes the whole text with no selection involved, and in its cleaned form: the tab is a
    // space and the carriage return is gone.
    EXPECT_EQ(world().clipboard_sets.back(), "a b\nc");
    EXPECT_EQ(win->status.text(), "Copied to clipboard");
    // An empty clipboard still marks the slot changed.
    win->ed_state.files[0].dirty = false;
    world().clipboard.clear();
    step(ctrl(tk::Key::V));
    EXPECT_TRUE(win->ed_state.files[0].dirty);
    world().clipboard_get_error = Error::ClipboardReadFailed;
    // Cleared again because the empty paste set it. A failed read must leave it false, as no text
    // came in.
    win->ed_state.files[0].dirty = false;
    step(ctrl(tk::Key::V));
    EXPECT_EQ(win->status.text(), "Paste failed: ClipboardReadFailed");
    EXPECT_FALSE(win->ed_state.files[0].dirty);
    world().clipboard_set_error = Error::ClipboardWriteFailed;
    step(ctrl(tk::Key::C));
    EXPECT_EQ(win->status.text(), "Copy failed: ClipboardWriteFailed");
}

TEST_F(GuiEditorTab, NewFilesUpToSixteenAndTheirTabs) {
    open();
    step(ctrl(tk::Key::N));
    EXPECT_EQ(win->status.text(), "New file");
    EXPECT_EQ(win->ed_state.open_count, 2u);
    EXPECT_EQ(win->ed_state.active_file, 1u);
    EXPECT_FALSE(win->ed_state.activeEditor().active);
    step();
    EXPECT_TRUE(drew("x"));  // close areas once two slots are open
    // The click position comes from the frame drawn by the step above.
    step(press("+"));
    EXPECT_EQ(win->ed_state.open_count, 3u);
    while (win->ed_state.open_count < 16) win->ed_state.newFile();
    // Empties the status first, so a length of 0 afterwards proves that the refused Control+N
    // wrote no message. With sixteen slots open the "+" is not drawn either.
    win->status = gui::Status{};
    step(ctrl(tk::Key::N));
    EXPECT_EQ(win->status.len, 0u);
    EXPECT_FALSE(drew("+"));
}

TEST_F(GuiEditorTab, ToolbarInsertsAtTheCursorAndPreviewSplits) {
    open();
    clickText();
    step(typed(U"ab"));
    // Puts the cursor between the two letters. H1 inserts "# " right there, not at the line start,
    // and moves the cursor past it to 3, which is where B then adds its sample text.
    win->ed_state.activeEditor().cursor = 1;
    step(press("H1"));
    EXPECT_EQ(win->ed_state.activeEditor().slice(), "a# b");
    step(press("B"));
    EXPECT_EQ(win->ed_state.activeEditor().slice(), "a# **text**b");
    step(ctrl(tk::Key::P));
    EXPECT_TRUE(win->ed_state.preview_mode);
    tk::setSize(1000 + 28, 900);  // content width 1000
    step();
    EXPECT_TRUE(drew("Edit"));
    auto c = content();
    ASSERT_EQ(c.width, 1000);
    // The 736 units right of the browser (1000 - 264) split into two panels of 364 with a gap of
    // 8. The text starts at 256 and the preview at 256 + 364 + 8 = 628.
    bool preview_panel = false, text_panel = false;
    for (const auto& cmd : tk::testing::lastFrame()) {
        if (cmd.prim != Prim::Rect) continue;
        if (cmd.rect.x == c.x + 628 && cmd.rect.width == 364) preview_panel = true;
        if (cmd.rect.x == c.x + 256 && cmd.rect.width == 364 && cmd.rect.y == c.y + 84) text_panel = true;
    }
    EXPECT_TRUE(preview_panel);
    EXPECT_TRUE(text_panel);
    step(press("Edit"));
    EXPECT_FALSE(win->ed_state.preview_mode);
}

TEST_F(GuiEditorTab, PreviewRendersMarkdown) {
    open();
    gui::TextArea& a = win->ed_state.activeEditor();
    a.appendText("# Title\n#Plain\n- [x] done\n> quote\n```py\ncode\n");
    win->ed_state.preview_mode = true;
    step();
    // The pointer must outlive the loop, so it points into a named copy of the frame's texts.
    const std::vector<Cmd> shown = texts();
    const Cmd* title = nullptr;
    for (const auto& t : shown)
        if (t.text == "Title" && t.size == 28) title = &t;
    // The heading is drawn without its mark and at size 28, while "#Plain", lacking the space,
    // keeps its mark and the body size of 17.
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->color, gui::ACCENT);
    bool plain_heading = false, done_mark = false, code = false;
    // Looping over a fresh copy is fine here, because this loop keeps flags and no pointers into
    // it.
    for (const auto& t : texts()) {
        if (t.text == "#Plain" && t.size == 17 && t.color == gui::FG) plain_heading = true;
        if (t.text == "[x]" && t.color == gui::SUCCESS) done_mark = true;
        if (t.text == "code" && t.size == 16 && t.color == gui::SUCCESS) code = true;  // unclosed block
    }
    EXPECT_TRUE(plain_heading);
    EXPECT_TRUE(done_mark);
    EXPECT_TRUE(code);
}

TEST_F(GuiEditorTab, BrowserFocusAndOpeningByClick) {
    // Written before the window opens, as nothing below refreshes the browser. The row shows up
    // without setCwd, so the browser starts in this folder.
    writeFile(data() / "notes.md", "from disk");
    open();
    step(ctrl(tk::Key::Tab));
    EXPECT_TRUE(win->ed_state.browser_focused);
    EXPECT_TRUE(drew("[Tab] Editor  [Up/Down] Navigate  [Enter] Open  [Bksp] Parent dir"));
    step(typed(U"zz"));  // keys go to the browser
    EXPECT_EQ(win->ed_state.activeEditor().len, 0u);
    // Clicking the file row opens it and gives the keys back.
    const Cmd* row = findText("    notes.md");
    ASSERT_NE(row, nullptr);
    step(clickAt(row->a.x + 5, row->a.y + 5));
    EXPECT_FALSE(win->ed_state.browser_focused);
    EXPECT_EQ(win->ed_state.activeEditor().slice(), "from disk");
    step();
    EXPECT_TRUE(drew("notes.md"));
    // The close mark of the active tab closes it.
    const Cmd* tab_label = findText("notes.md");
    ASSERT_NE(tab_label, nullptr);
    const std::vector<Cmd> shown = texts();
    const Cmd* x = nullptr;
    // Each open tab has an "x". The untitled tab's mark lies left of the notes.md label, so asking
    // for one to its right picks the mark of the active tab.
    for (const auto& t : shown)
        if (t.text == "x" && t.a.x > tab_label->a.x) x = &t;
    ASSERT_NE(x, nullptr);
    step(clickAt(x->a.x + 2, x->a.y + 2));
    EXPECT_EQ(win->ed_state.open_count, 1u);
    EXPECT_EQ(win->ed_state.active_file, 0u);
}
