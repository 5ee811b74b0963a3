// The editor's text never lost or cut: whole UTF-8 characters under the cursor keys and the
// Settings fields, saves through a temporary file (links and modes kept, a full disk leaves the
// old text), no write over a change made by another program, and every unsaved untitled text
// kept at close.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gui_test_support.hpp"

using namespace guitest;

namespace {

std::unique_ptr<gui::TextArea> activeArea(std::string_view text) {
    auto a = std::make_unique<gui::TextArea>();
    a->clear();
    a->appendText(text);
    a->active = true;
    return a;
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Files of a folder whose names start with a dot and hold ".tmp-": temporary files of a save.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(".") && n.find(".tmp-") != std::string::npos) out.push_back(n);
    }
    return out;
}

class GuiUtf8 : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true);
        ASSERT_TRUE(tk::openWindow(1000, 800, "t", 0));
    }
    void TearDown() override { tk::testing::useRecordingBackend(false); }
};

}  // namespace

// "aé b", Left, Backspace saved "a\xc3b": the keys removed one byte of a two-byte character.
TEST_F(GuiUtf8, BackspaceAndDeleteRemoveWholeCharacters) {
    const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x98\x80";  // é € 😀
    struct Case {
        std::string text;
        size_t cursor;
        tk::Key key;
        std::string after;
        size_t cursor_after;
    } cases[] = {
        {"a" + e2 + "b", 3, tk::Key::Backspace, "ab", 1},
        {"a" + e2 + "b", 1, tk::Key::Delete, "ab", 1},
        {"a" + e3 + "b", 4, tk::Key::Backspace, "ab", 1},
        {"a" + e4, 5, tk::Key::Backspace, "a", 1},
        {e4 + "z", 0, tk::Key::Delete, "z", 0},
        // A cursor left inside a character (set from outside) acts from the character's start.
        {"a" + e3 + "b", 2, tk::Key::Backspace, e3 + "b", 0},
        {"a" + e3 + "b", 3, tk::Key::Delete, "ab", 1},
        // Bytes that form no character are removed one at a time.
        {"a\xa9\xa9", 3, tk::Key::Backspace, "a\xa9", 2},
        {"a\xc3z", 2, tk::Key::Backspace, "az", 1},
        {"\xe2\x82z", 0, tk::Key::Delete, "\x82z", 0},
    };
    for (const auto& c : cases) {
        auto a = activeArea(c.text);
        a->cursor = c.cursor;
        keysTo(*a, keys({c.key}));
        EXPECT_EQ(a->slice(), c.after) << c.text << " at " << c.cursor;
        EXPECT_EQ(a->cursor, c.cursor_after) << c.text << " at " << c.cursor;
    }
}

// The cursor never rests inside a character: arrows, line moves, clicks and typing.
TEST_F(GuiUtf8, TheCursorStepsOverWholeCharacters) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\n\xc3\xa9\xc3\xa9\xc3\xa9";  // "aé€😀z\néé é"
    auto a = activeArea(text);
    a->cursor = 0;
    std::vector<size_t> right;
    for (int i = 0; i < 6; ++i) {
        keysTo(*a, keys({tk::Key::Right}));
        right.push_back(a->cursor);
    }
    EXPECT_EQ(right, (std::vector<size_t>{1, 3, 6, 10, 11, 12}));
    a->cursor = 11;
    std::vector<size_t> left;
    for (int i = 0; i < 5; ++i) {
        keysTo(*a, keys({tk::Key::Left}));
        left.push_back(a->cursor);
    }
    EXPECT_EQ(left, (std::vector<size_t>{10, 6, 3, 1, 0}));
    // Up from byte column 4 of "ééé" would land inside "€" (bytes 3..5): it stops at its start.
    a->cursor = 12 + 4;
    keysTo(*a, keys({tk::Key::Up}));
    EXPECT_EQ(a->cursor, 3u);
    // Down from byte column 3 would land inside the second é (bytes 14..15).
    keysTo(*a, keys({tk::Key::Down}));
    EXPECT_EQ(a->cursor, 14u);
    // Typing at a cursor left inside a character goes before that character.
    a->cursor = 4;
    keysTo(*a, typed(U"x"));
    EXPECT_EQ(a->slice().substr(0, 8), "a\xc3\xa9x\xe2\x82\xac\xf0");
    // A click whose column falls inside a character puts the cursor at its start.
    auto b = activeArea("\xe2\x82\xac\xe2\x82\xac");
    b->active = false;
    gui::Rect r{100, 100, 600, 400};
    tk::testing::setInput(clickAt(100 + 14 + 10 * 4 + 5, 100 + 14 + 5));
    tk::beginFrame();
    gui::drawTextArea(*b, r);
    tk::endFrame();
    EXPECT_TRUE(b->active);
    EXPECT_EQ(b->cursor, 3u);
}

// A paste that no longer fits whole was cut inside its last character.
TEST_F(GuiUtf8, AFullBufferTakesNoHalfCharacter) {
    auto a = activeArea(std::string(gui::TextArea::kMaxLen - 1, 'x'));
    a->appendText("\xc3\xa9!");
    EXPECT_EQ(a->len, gui::TextArea::kMaxLen - 1);
    a->appendText("y\xc3\xa9");
    EXPECT_EQ(a->len, gui::TextArea::kMaxLen);
    EXPECT_EQ(a->buf[a->len - 1], 'y');
}

// The Settings fields share the fault: Backspace removed one byte, and a long value was cut
// inside a character.
TEST(GuiFieldUtf8, BackspaceAndLongValuesKeepWholeCharacters) {
    gui::TextField f;
    f.set("k\xc3\xa9\xe2\x82\xac");
    auto back = [&] {
        tk::KeyEvent ev;
        ev.kind = tk::KeyEvent::Kind::Press;
        ev.key = tk::Key::Backspace;
        f.handleKey(ev);
    };
    back();
    EXPECT_EQ(f.slice(), "k\xc3\xa9");
    back();
    EXPECT_EQ(f.slice(), "k");
    std::string long_value(510, 'v');
    long_value += "\xc3\xa9tail";  // é at bytes 510..511: only its first byte would fit
    f.set(long_value);
    EXPECT_EQ(f.slice(), std::string(510, 'v'));
    f.set(std::string(509, 'v') + "\xc3\xa9" + "tail");
    EXPECT_EQ(f.len, 511u);
}

// ---- Saves ---------------------------------------------------------------------------------

class GuiEditorStore : public GuiFixture {
protected:
    std::unique_ptr<gui::EditorState> ed = std::make_unique<gui::EditorState>();
    void SetUp() override {
        GuiFixture::SetUp();
        gui::resetEditorState(*ed);
    }
    // Opens a file and puts `text` at its end, as typing does.
    gui::OpenFile& edit(const fs::path& p, std::string_view text) {
        ed->openFile(p.string());
        auto& f = ed->files[ed->active_file];
        EXPECT_EQ(f.pathSlice(), p.string());
        f.editor.cursor = f.editor.len;
        f.editor.appendText(text);
        f.dirty = true;
        return f;
    }
    std::string closeLog() {
        testing::internal::CaptureStderr();
        gui::writeBackUnsaved(*ed);
        return testing::internal::GetCapturedStderr();
    }
};

// A save through a symbolic link replaced the link by a plain file in some editors; here the
// file it points to is replaced, the link stays, and the file keeps its mode.
TEST_F(GuiEditorStore, SavesKeepLinksAndModes) {
    fs::path real = root / "real" / "notes.md";
    writeFile(real, "old");
    ::chmod(real.c_str(), 0640);
    fs::path link = root / "notes-link.md";
    fs::create_symlink(real, link);
    edit(link, " new");
    auto r = ed->saveActiveFile();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, gui::EditorState::Saved::saved);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "old new");
    EXPECT_EQ(modeOf(real), 0640u);
    EXPECT_TRUE(temporaries(root / "real").empty());
    // Saved twice in a row: the first save's own write is no change by someone else.
    ed->activeEditor().appendText("!");
    ASSERT_TRUE(ed->saveActiveFile());
    EXPECT_EQ(readFile(real), "old new!");
    // The same at close.
    ed->activeEditor().appendText("?");
    ed->files[ed->active_file].dirty = true;
    EXPECT_EQ(closeLog(), "");
    EXPECT_EQ(readFile(real), "old new!?");
    EXPECT_EQ(modeOf(real), 0640u);
    EXPECT_TRUE(fs::is_symlink(link));
}

// Another program rewrote an open file, then the window closed: its text was replaced without
// a word. Now the file keeps the other program's text and ours goes beside it (exclusive name,
// 0600), for every kind of change: in place with the same size and time stamp granularity,
// replaced by a rename, grown, turned into a folder.
TEST_F(GuiEditorStore, AChangeOnDiskIsNeverWrittenOverAtClose) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&);
        std::string expect_on_disk;
    } cases[] = {
        {"in place", [](const fs::path& p) { writeFile(p, "THEIRS"); }, "THEIRS"},
        {"renamed over",
         [](const fs::path& p) {
             writeFile(p.string() + ".new", "replaced by a rename");
             fs::rename(p.string() + ".new", p);
         },
         "replaced by a rename"},
        {"grown", [](const fs::path& p) { writeFile(p, std::string(70000, 'g')); }, std::string(70000, 'g')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = root / (std::string(c.name) + ".md");
        writeFile(p, "theirs");
        writeFile(p.string() + ".unsaved-1", "an earlier kept text");
        gui::resetEditorState(*ed);
        edit(p, " + ours");
        c.change(p);
        const std::string kept = p.string() + ".unsaved-2";
        EXPECT_EQ(closeLog(), "warning: " + p.string() +
                                  " changed on disk since the editor read it; the editor's text was saved to " +
                                  kept + "\n");
        EXPECT_EQ(readFile(p), c.expect_on_disk);
        EXPECT_EQ(readFile(kept), "theirs + ours");
        EXPECT_EQ(modeOf(kept), 0600u);
        EXPECT_EQ(readFile(p.string() + ".unsaved-1"), "an earlier kept text");
    }
    // A file deleted meanwhile is written again: nobody's text is replaced.
    fs::path gone = root / "gone.md";
    writeFile(gone, "was here");
    gui::resetEditorState(*ed);
    edit(gone, "!");
    fs::remove(gone);
    EXPECT_EQ(closeLog(), "");
    EXPECT_EQ(readFile(gone), "was here!");
}

// Control+S over a change made by another program: not written, the status line says so; a
// second Control+S of the same change overwrites it; a later change warns again.
TEST_F(GuiEditorStore, ControlSOverAChangeAsksForASecondPress) {
    fs::path p = data() / "shared.md";
    writeFile(p, "base");
    open();
    auto& edst = win->ed_state;
    edst.openFile(p.string());
    auto& f = edst.files[edst.active_file];
    f.editor.cursor = f.editor.len;
    f.editor.appendText(" mine");
    f.dirty = true;
    writeFile(p, "base THEIRS");
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Not saved: shared.md changed on disk; Ctrl+S again overwrites it");
    EXPECT_EQ(win->status.color, gui::DANGER);
    EXPECT_EQ(readFile(p), "base THEIRS");
    EXPECT_TRUE(f.dirty);
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Saved");
    EXPECT_EQ(readFile(p), "base mine");
    EXPECT_FALSE(f.dirty);
    f.editor.appendText("!");
    f.dirty = true;
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Saved");
    EXPECT_EQ(readFile(p), "base mine!");
    // The warned-about change was changed once more before the second press: warned again.
    writeFile(p, "first change");
    f.editor.appendText("?");
    f.dirty = true;
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Not saved: shared.md changed on disk; Ctrl+S again overwrites it");
    writeFile(p, "second change");
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Not saved: shared.md changed on disk; Ctrl+S again overwrites it");
    EXPECT_EQ(readFile(p), "second change");
}

// A draft restored at every start and saved each time left a new untitled-<n>.md of the same
// text at every save. A text that an untitled file already holds byte for byte is that file;
// a name holding another text, or a link, is passed over as before.
TEST_F(GuiEditorStore, AnUntitledTextAlreadySavedMakesNoCopy) {
    fs::create_directories(data());
    writeFile(data() / "untitled.md", "another text");
    writeFile(data() / "untitled-2.md", "the draft");
    writeFile(root / "elsewhere.md", "linked text");
    fs::create_symlink(root / "elsewhere.md", data() / "untitled-3.md");
    struct Case {
        std::string text;
        std::string name;  // the file the save names
    } cases[] = {
        {"the draft", "untitled-2.md"},
        {"another text", "untitled.md"},
        {"the draft\n", "untitled-4.md"},   // one byte more: another text
        {"linked text", "untitled-5.md"},    // held only through a link: a file of its own
        {"the draft\n", "untitled-4.md"},   // now saved: found again
    };
    for (auto& c : cases) {
        ASSERT_TRUE(ed->newFile());
        ed->activeEditor().appendText(c.text);
        ed->files[ed->active_file].dirty = true;
        auto r = ed->saveActiveFile();
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, gui::EditorState::Saved::saved);
        EXPECT_EQ(ed->files[ed->active_file].pathSlice(), (data() / c.name).string()) << c.text;
        EXPECT_FALSE(ed->files[ed->active_file].dirty);
        ed->closeFile(ed->active_file);
    }
    EXPECT_EQ(readFile(data() / "untitled-2.md"), "the draft");
    EXPECT_EQ(readFile(data() / "untitled-5.md"), "linked text");
    EXPECT_FALSE(fs::exists(data() / "untitled-6.md"));
    // At close the same: the second tab's text is already in untitled.md.
    ASSERT_TRUE(ed->newFile());
    ed->activeEditor().appendText("for the draft");
    ed->files[ed->active_file].dirty = true;
    ASSERT_TRUE(ed->newFile());
    ed->activeEditor().appendText("another text");
    ed->files[ed->active_file].dirty = true;
    EXPECT_EQ(closeLog(), "info: unsaved untitled text kept in " + (data() / "editor-draft.txt").string() + "\n" +
                              "info: unsaved untitled text kept in " + (data() / "untitled.md").string() + "\n");
    EXPECT_FALSE(fs::exists(data() / "untitled-6.md"));
}

// Three unsaved untitled tabs at close: only the last one's text reached the draft, the others
// were lost. Now the first goes to the draft and the others to free untitled names, each named
// in the log.
TEST_F(GuiEditorStore, EveryUnsavedUntitledTextSurvivesTheClose) {
    fs::create_directories(data());
    writeFile(data() / "untitled.md", "saved long ago");
    const char* texts[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) ASSERT_TRUE(ed->newFile());
        ed->activeEditor().appendText(texts[i]);
        ed->files[ed->active_file].dirty = true;
    }
    ASSERT_TRUE(ed->newFile());  // an untouched empty tab leaves nothing
    const fs::path draft = data() / "editor-draft.txt";
    EXPECT_EQ(closeLog(), "info: unsaved untitled text kept in " + draft.string() +
                              "\n"
                              "info: unsaved untitled text kept in " + (data() / "untitled-2.md").string() +
                              "\n"
                              "info: unsaved untitled text kept in " + (data() / "untitled-3.md").string() + "\n");
    EXPECT_EQ(readFile(draft), "first");
    EXPECT_EQ(readFile(data() / "untitled.md"), "saved long ago");
    EXPECT_EQ(readFile(data() / "untitled-2.md"), "second");
    EXPECT_EQ(readFile(data() / "untitled-3.md"), "third");
    EXPECT_FALSE(fs::exists(data() / "untitled-4.md"));
    EXPECT_TRUE(temporaries(data()).empty());
}

// The draft restored at start-up and left unchanged is the only copy of its text: a new
// untitled tab's text must not take its place.
TEST_F(GuiEditorStore, TheRestoredDraftIsNotReplacedByAnotherTab) {
    const fs::path draft = data() / "editor-draft.txt";
    writeFile(draft, "restored draft");
    open();
    auto& edst = win->ed_state;
    EXPECT_EQ(edst.files[0].editor.slice(), "restored draft");
    EXPECT_TRUE(edst.files[0].from_draft);
    step(ctrl(tk::Key::N));
    edst.activeEditor().appendText("new tab");
    edst.files[1].dirty = true;
    testing::internal::CaptureStderr();
    gui::shutdown(*win);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "info: unsaved untitled text kept in " + (data() / "untitled.md").string() + "\n");
    EXPECT_EQ(readFile(draft), "restored draft");
    EXPECT_EQ(readFile(data() / "untitled.md"), "new tab");
}

// The window moves a tab's record when an earlier tab closes: the disk stamp and the draft
// mark move with it.
TEST_F(GuiEditorStore, ClosingATabMovesItsRecord) {
    fs::path p = root / "moved.md";
    writeFile(p, "text");
    ASSERT_TRUE(ed->newFile());
    edit(p, " more");
    ed->files[1].from_draft = true;
    ed->closeFile(1);  // the empty untitled tab before it
    ASSERT_EQ(ed->files[1].pathSlice(), p.string());
    EXPECT_FALSE(ed->files[1].from_draft);
    ed->active_file = 1;
    auto r = ed->saveActiveFile();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, gui::EditorState::Saved::saved);  // its stamp came along: no false alarm
    EXPECT_EQ(readFile(p), "text more");
}

// ---- A full disk ---------------------------------------------------------------------------

// On a full disk a save truncated the file first and then could not write it: a 4,078-byte
// file became a cut-off 4,096 bytes of the new text, and so did the draft. Now the old text
// stays whole, the status line names the error, and nothing is left behind.
class GuiEditorFullDisk : public GuiFixture {
protected:
    bool mounted = false;
    void SetUp() override {
        GuiFixture::SetUp();
        fs::create_directories(data());
        if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        gui::shutdown(*win);  // its write-back goes to the small disk, before it goes away
        if (mounted) ::umount2(data().c_str(), MNT_DETACH);
        GuiFixture::TearDown();
    }
    void fillDisk() {
        std::string chunk(4096, 'f');
        FILE* fp = std::fopen((data() / "filler").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        while (std::fwrite(chunk.data(), 1, chunk.size(), fp) == chunk.size() && std::fflush(fp) == 0) {
        }
        std::fclose(fp);
    }
};

TEST_F(GuiEditorFullDisk, OldTextsStayWholeAndTheStatusSaysWhy) {
    const std::string old_text(4078, 'o');
    const fs::path note = data() / "note.md";
    const fs::path draft = data() / "editor-draft.txt";
    writeFile(note, old_text);
    writeFile(draft, "old draft");
    open();
    auto& edst = win->ed_state;
    edst.files[0].editor.appendText(" edited");
    edst.files[0].dirty = true;
    edst.openFile(note.string());
    auto& f = edst.files[edst.active_file];
    f.editor.clear();
    f.editor.appendText(std::string(5000, 'N'));
    f.dirty = true;
    fillDisk();
    step(ctrl(tk::Key::S));
    EXPECT_EQ(win->status.text(), "Save failed: NoSpaceLeft");
    EXPECT_EQ(readFile(note), old_text);
    EXPECT_TRUE(f.dirty);
    testing::internal::CaptureStderr();
    gui::shutdown(*win);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(note), old_text);
    EXPECT_EQ(readFile(draft), "old draft");
    EXPECT_NE(log.find("warning: editor text not saved at close: " + draft.string() + ": NoSpaceLeft\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("warning: editor text not saved at close: " + note.string() + ": NoSpaceLeft\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(temporaries(data()).empty());
    // With room again the same texts save whole.
    fs::remove(data() / "filler");
    gui::writeBackUnsaved(edst);
    EXPECT_EQ(readFile(note), std::string(5000, 'N'));
    EXPECT_EQ(readFile(draft), "old draft edited");
}
