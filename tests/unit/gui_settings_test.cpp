// Settings form: field focus order, typing rules, saving through the configuration file with
// its status messages, masked keys, toggles and the narrow layout.
#include "gui_test_support.hpp"

#include "platform/log.hpp"

using namespace guitest;

namespace {

class GuiSettings : public GuiFixture {
protected:
    void openSettings() {
        open();
        step(keys({tk::Key::F5}));
    }
    tk::Input tab(bool shift = false) {
        tk::Input in;
        if (shift) in.keys_down.set(static_cast<size_t>(tk::Key::LeftShift));
        in.press(tk::Key::Tab);
        return in;
    }
};

}  // namespace

TEST(GuiSettingsSteps, ParseTable) {
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{"12", 12}, {"0", 4}, {"", 4}, {"abc", 4}, {"4294967295", 4294967295u}, {"4294967296", 4},
                 {"-3", 4}, {" 5", 4}, {"7x", 4}};
    for (const auto& c : cases) EXPECT_EQ(gui::parseTtsSteps(c.text), c.want) << c.text;
}

TEST_F(GuiSettings, TabOrderWrapsBothWays) {
    openSettings();
    step(tab(true));
    EXPECT_EQ(win->active_field, 16);  // Shift+Tab with no field: TTS Steps
    step(tab());
    EXPECT_EQ(win->active_field, 0);  // Tab from TTS Steps: API Key
    for (int i = 1; i <= 16; ++i) {
        step(tab());
        EXPECT_EQ(win->active_field, i);
    }
    step(tab(true));
    EXPECT_EQ(win->active_field, 15);
    step(keys({tk::Key::F1}));
    EXPECT_EQ(win->active_field, -1);  // every tab switch drops the focus
}

TEST_F(GuiSettings, TypingIsAsciiAtTheEndWithinLimits) {
    openSettings();
    step(tab());
    step(tab());  // API URL, holding the default address
    gui::TextField& f = win->fields[1];
    f.clear();
    step(typed(U"ab\u00e9c\u4e2d~"));
    EXPECT_EQ(f.slice(), "abc~");
    step(keys({tk::Key::Backspace}));
    EXPECT_EQ(f.slice(), "abc");
    f.set(std::string(600, 'x'));
    EXPECT_EQ(f.len, 511u);
    step(typed(U"y"));
    EXPECT_EQ(f.len, 511u);  // the 512th byte is ignored
    step(ctrl(tk::Key::Backspace));
    EXPECT_EQ(f.len, 0u);
    // Other fields never see the keys.
    EXPECT_EQ(win->fields[2].slice(), "en");
}

TEST_F(GuiSettings, EnterSavesOnlyWithAFieldActive) {
    openSettings();
    step(keys({tk::Key::Enter}));
    EXPECT_FALSE(fs::exists(data() / "config.json"));
    EXPECT_EQ(win->status.len, 0u);
    step(tab());  // API Key
    step(typed(U"sk-123"));
    for (int i = 0; i < 16; ++i) step(tab());  // TTS Steps
    win->fields[16].clear();
    step(typed(U"12"));
    step(keys({tk::Key::KpEnter}));
    EXPECT_FALSE(fs::exists(data() / "config.json"));  // keypad Enter does not save
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(win->status.text(), "Settings saved");
    EXPECT_EQ(win->status.color, gui::SUCCESS);
    std::string file = readFile(data() / "config.json");
    EXPECT_NE(file.find("\"api_key\":\"sk-123\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"tts_steps\":12"), std::string::npos) << file;
    EXPECT_EQ(cfg.api_key.value_or(""), "sk-123");
    EXPECT_EQ(cfg.tts_steps, 12u);
    EXPECT_TRUE(cfg._parsed);
    EXPECT_EQ(cfg.snippets_hotkey, "ctrl+shift+alt+s");
}

TEST_F(GuiSettings, SaveStoresEveryFieldAndKeepsTheFormText) {
    cfg.api_key = "old";
    cfg.audio_device = "hw:1";
    cfg.snippets_hotkey = "ctrl+alt+s";
    cfg._parsed = true;
    openSettings();
    win->fields[0].clear();               // empty API key
    win->fields[16].set("letters");       // not a number: 4 is stored
    win->fields[13].set("say \"hi\"");    // quotes survive the file
    win->mode_local = false;
    win->voice_activation_enabled = true;
    gui::doSave(cfg, win->fields, win->mode_local, win->voice_activation_enabled, win->status);
    EXPECT_EQ(win->status.text(), "Settings saved");
    EXPECT_FALSE(cfg.api_key.has_value());
    EXPECT_EQ(cfg.tts_steps, 4u);
    EXPECT_EQ(win->fields[16].slice(), "letters");
    EXPECT_EQ(cfg.mode, config::TranscribeMode::cloud);
    EXPECT_TRUE(cfg.voice_activation_enabled);
    EXPECT_EQ(cfg.audio_device.value_or(""), "hw:1");  // not in the form
    EXPECT_EQ(cfg.snippets_hotkey, "ctrl+alt+s");
    auto back = config::loadFromPath((data() / "config.json").string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tts_command.value_or(""), "say \"hi\"");
    EXPECT_FALSE(back->api_key.has_value());
    EXPECT_EQ(back->mode, config::TranscribeMode::cloud);
}

// A key typed or pasted with blanks around it is saved, used and kept secret without them; one
// that is nothing but blanks is no key.
TEST_F(GuiSettings, KeysAreSavedWithoutTheBlanksAroundThem) {
    openSettings();
    win->fields[0].set("  sk-typed-with-blanks-0123 ");
    win->fields[12].set(" gm-typed-with-blanks-4567");
    gui::doSave(cfg, win->fields, win->mode_local, win->voice_activation_enabled, win->status);
    EXPECT_EQ(win->status.text(), "Settings saved");
    EXPECT_EQ(cfg.api_key.value_or(""), "sk-typed-with-blanks-0123");
    EXPECT_EQ(cfg.gemini_api_key.value_or(""), "gm-typed-with-blanks-4567");
    auto back = config::loadFromPath((data() / "config.json").string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->api_key.value_or(""), "sk-typed-with-blanks-0123");
    EXPECT_EQ(logging::redact("invalid api key: sk-typed-with-blanks-0123"), "invalid api key: [redacted]");
    EXPECT_EQ(logging::redact("gemini: gm-typed-with-blanks-4567."), "gemini: [redacted].");

    win->fields[0].set("    ");
    gui::doSave(cfg, win->fields, win->mode_local, win->voice_activation_enabled, win->status);
    EXPECT_FALSE(cfg.api_key.has_value());
}

// A key pasted from a document or a chat brings any Unicode space along (NEL, the ideographic,
// em and no-break spaces, the line separator): saved without it, as it is sent.
TEST_F(GuiSettings, KeysPastedWithUnicodeSpacesAreSavedWithoutThem) {
    openSettings();
    win->fields[0].set("\xc2\x85\xe3\x80\x80sk-pasted-nel-0123\xe2\x80\x83\xc2\x85");
    win->fields[12].set("\xe2\x80\xa8gm-pasted-line-sep-4567\xc2\xa0\xe3\x80\x80");
    gui::doSave(cfg, win->fields, win->mode_local, win->voice_activation_enabled, win->status);
    EXPECT_EQ(win->status.text(), "Settings saved");
    EXPECT_EQ(cfg.api_key.value_or(""), "sk-pasted-nel-0123");
    EXPECT_EQ(cfg.gemini_api_key.value_or(""), "gm-pasted-line-sep-4567");
    auto back = config::loadFromPath((data() / "config.json").string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->api_key.value_or(""), "sk-pasted-nel-0123");
    EXPECT_EQ(back->gemini_api_key.value_or(""), "gm-pasted-line-sep-4567");

    win->fields[0].set("\xe3\x80\x80\xc2\x85\xe2\x80\xa9");
    gui::doSave(cfg, win->fields, win->mode_local, win->voice_activation_enabled, win->status);
    EXPECT_FALSE(cfg.api_key.has_value());
}

TEST_F(GuiSettings, SaveFailureIsShownAndKeepsTheNewValues) {
    openSettings();
    // HOME names a folder that does not exist: the per-user folder cannot be made.
    ::setenv("HOME", (root / "gone").c_str(), 1);
    win->fields[2].set("de");
    step(tab());
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(win->status.text(), "Save failed: FileNotFound");
    EXPECT_EQ(win->status.color, gui::DANGER);
    EXPECT_EQ(cfg.language, "de");
    ::unsetenv("HOME");
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(win->status.text(), "Save failed: NoHomeDir");
}

TEST_F(GuiSettings, KeysAreMaskedWithTheCaretAfterTheStars) {
    cfg.api_key = "abcd";
    cfg.gemini_api_key = "xy";
    openSettings();
    step(tab());
    EXPECT_TRUE(drew("****"));
    EXPECT_TRUE(drew("**"));
    EXPECT_FALSE(drew("abcd"));
    EXPECT_TRUE(drew("Type here"));  // Model Path is empty
    // The caret blinks: wait for a frame that shows it, then it stands after the four stars.
    const Cmd* caret = nullptr;
    for (int i = 0; i < 1500 && !caret; ++i) {
        step();
        for (const auto& c : tk::testing::lastFrame())
            if (c.prim == Prim::Rect && c.rect.width == 2 && c.rect.height == 26) caret = &c;
        if (!caret) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(caret, nullptr);
    const Cmd* stars = findText("****");
    ASSERT_NE(stars, nullptr);
    EXPECT_EQ(caret->rect.x, stars->a.x + static_cast<float>(gui::textWidth("****", 18)));
}

// The password in the service's address is as secret as a key: stars in its place, one per
// byte, the rest of the address (which the user edits) shown as it is; also a password that
// holds a raw / ? # or an '@' before one of them, which curl would end it at or read as a port.
TEST_F(GuiSettings, ThePasswordInTheAddressIsMasked) {
    const std::pair<const char*, const char*> addresses[] = {
        {"https://alice:Sunshine-Kitchen2024@api.example.test/v1", "https://alice:********************@api.example.test/v1"},
        {"bob:pw@127.0.0.1:8080", "bob:**@127.0.0.1:8080"},
        {"http:///tri:secret@10.0.0.4/v1", "http:///tri:******@10.0.0.4/v1"},
        {"https://api.example.test/u@x", "https://api.example.test/u@x"},
        {"http://alice:Sunshine#Kitchen24@10.0.0.9/v1", "http://alice:******************@10.0.0.9/v1"},
        {"carol:Rain?Drop@10.0.0.10", "carol:*********@10.0.0.10"},
        {"https://erin:Sun/Shine@10.0.0.11/v1", "https://erin:*********@10.0.0.11/v1"},
        {"https://frank:p@ss#Word@10.0.0.12", "https://frank:*********@10.0.0.12"},
        {"http://u:P\xc3\xa4ss#w\xc3\xb6rd@10.0.0.13", "http://u:***********@10.0.0.13"},
        {"http://bob:2024#Winter-Pass@10.0.0.9/v1", "http://bob:****************@10.0.0.9/v1"},
        {"http://bob:1984?Orwell-Pass@10.0.0.9/v1", "http://bob:****************@10.0.0.9/v1"},
        {"http://bob:42/Answer-Pass@10.0.0.9/v1", "http://bob:**************@10.0.0.9/v1"},
        {"//alice:NoScheme-Pass1@10.0.0.9/v1", "//alice:**************@10.0.0.9/v1"},
        {"http://alice:Pass@word/Extra-99@10.0.0.9/v1", "http://alice:******************@10.0.0.9/v1"},
        {"http://u:p@ss/Secretword@10.0.0.9/v1", "http://u:***************@10.0.0.9/v1"},
        // What follows a port up to an '@' may be a password too.
        {"http://10.0.0.14:8080?q=a@b", "http://10.0.0.14:********@b"},
        {"http://10.0.0.15/v1?contact=ops@example.test", "http://10.0.0.15/v1?contact=ops@example.test"},
    };
    cfg.api_url = addresses[0].first;
    openSettings();
    step(tab());
    for (const auto& [url, shown] : addresses) {
        win->fields[1].set(url);  // as loaded, or as typed
        step();
        EXPECT_TRUE(drew(shown)) << url;
        if (std::string_view(url) != shown) EXPECT_FALSE(drew(url)) << url;
    }
}

// The form shows stars for the password but holds the address itself: a save writes the real
// address byte for byte after a frame drew the stars, after another field was edited, and after
// the address was edited at its end (where typing and Backspace work). Stars reach the file
// only when the user typed them.
TEST_F(GuiSettings, SavingWritesTheRealAddressNeverTheStars) {
    const std::string real = "https://alice:Sunshine-Kitchen2024@api.example.test/v1";
    const std::string masked = "https://alice:********************@api.example.test/v1";
    auto saved = [&] {
        auto back = config::loadFromPath((data() / "config.json").string());
        return back ? back->api_url : std::string("(unreadable)");
    };
    cfg.api_url = real;
    openSettings();
    step();
    ASSERT_TRUE(drew(masked));

    const Cmd* save = findText("Save Settings");
    ASSERT_NE(save, nullptr);
    step(clickAt(save->a.x + 2, save->a.y + 4));
    ASSERT_EQ(win->status.text(), "Settings saved");
    EXPECT_EQ(saved(), real);
    EXPECT_EQ(readFile(data() / "config.json").find('*'), std::string::npos);
    EXPECT_EQ(cfg.api_url, real);
    EXPECT_TRUE(drew(masked));

    // Another field edited: the address is saved as it was.
    step(tab());
    step(tab());
    step(tab());  // Language
    ASSERT_EQ(win->active_field, 2);
    step(ctrl(tk::Key::Backspace));
    step(typed(U"de"));
    step(keys({tk::Key::Enter}));
    ASSERT_EQ(win->status.text(), "Settings saved");
    EXPECT_EQ(config::loadFromPath((data() / "config.json").string())->language, "de");
    EXPECT_EQ(saved(), real);

    // The address edited at its end: the edit applies to the real address.
    step(tab(true));  // API URL
    ASSERT_EQ(win->active_field, 1);
    step(typed(U"/x"));
    EXPECT_TRUE(drew(masked + "/x"));
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(saved(), real + "/x");
    step(keys({tk::Key::Backspace}));
    step(keys({tk::Key::Backspace}));
    step(keys({tk::Key::Backspace}));
    step(typed(U"2"));
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(saved(), "https://alice:Sunshine-Kitchen2024@api.example.test/v2");
    EXPECT_EQ(readFile(data() / "config.json").find('*'), std::string::npos);

    // Typed anew, stars and all: saved as typed.
    step(ctrl(tk::Key::Backspace));
    step(typed(U"https://bob:pa**word-7@10.0.0.9/v1"));
    EXPECT_TRUE(drew("https://bob:**********@10.0.0.9/v1"));
    step(keys({tk::Key::Enter}));
    EXPECT_EQ(saved(), "https://bob:pa**word-7@10.0.0.9/v1");
    EXPECT_EQ(cfg.api_url, "https://bob:pa**word-7@10.0.0.9/v1");
}

TEST_F(GuiSettings, TogglesAndFieldClicks) {
    openSettings();
    auto buttonAt = [&](std::string_view label) {
        const Cmd* c = findText(label);
        EXPECT_NE(c, nullptr) << label;
        return c ? clickAt(c->a.x + 2, c->a.y + 4) : tk::Input{};
    };
    step();
    step(buttonAt("Cloud"));
    EXPECT_FALSE(win->mode_local);
    step(buttonAt("Local"));
    EXPECT_TRUE(win->mode_local);
    step(buttonAt("On"));
    EXPECT_TRUE(win->voice_activation_enabled);
    EXPECT_FALSE(fs::exists(data() / "config.json"));  // nothing written before a save
    // A click on a field's box makes it the active one.
    const Cmd* label = findText("Research Tool");
    ASSERT_NE(label, nullptr);
    step(clickAt(label->a.x + 30, label->a.y + 40));
    EXPECT_EQ(win->active_field, 11);
    step(buttonAt("Save Settings"));
    EXPECT_EQ(win->status.text(), "Settings saved");
    EXPECT_TRUE(cfg.voice_activation_enabled);
}

TEST_F(GuiSettings, NarrowWindowStacksEverything) {
    useMonitor(800, 600);
    openSettings();
    auto c = content();
    const Cmd* save = findText("Save Settings");
    ASSERT_NE(save, nullptr);
    int x0 = static_cast<int>(c.x), y0 = static_cast<int>(c.y);
    EXPECT_EQ(save->a.y, y0 + 76 + 10);
    EXPECT_EQ(save->a.x, x0 + 22 + (172 - gui::textWidth("Save Settings", 18)) / 2);
    // One column: Capture below Connection, hotkeys one below the other.
    const Cmd* connection = findText("Connection");
    const Cmd* capture = findText("Capture");
    ASSERT_TRUE(connection && capture);
    EXPECT_EQ(capture->a.x, connection->a.x);
    EXPECT_EQ(connection->a.y, y0 + 152);
    EXPECT_EQ(capture->a.y, y0 + 152 + 100 + 4 * 80 + 24);
    const Cmd* dictate = findText("Dictate");
    const Cmd* conversation = findText("Conversation");
    ASSERT_TRUE(dictate && conversation);
    EXPECT_EQ(dictate->a.x, conversation->a.x);
    EXPECT_EQ(conversation->a.y, dictate->a.y + 80);
}

TEST_F(GuiSettings, WideWindowUsesTwoColumns) {
    openSettings();
    auto c = content();
    int x0 = static_cast<int>(c.x), W = static_cast<int>(c.width);
    int cw = (W - 62) / 2;
    const Cmd* capture = findText("Capture");
    const Cmd* dictate = findText("Dictate");
    const Cmd* conversation = findText("Conversation");
    ASSERT_TRUE(capture && dictate && conversation);
    EXPECT_EQ(capture->a.x, x0 + 40 + cw);
    EXPECT_EQ(dictate->a.y, conversation->a.y);
    EXPECT_EQ(conversation->a.x, x0 + 34 + (W - 56) / 2);
}
