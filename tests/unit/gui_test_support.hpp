// Shared fixture of the settings-window tests: a private HOME, the recording back end, stand-in
// services (clipboard, retranscription, a talk store that can hold the start-up thread back)
// and helpers to step the window frame by frame and to read what it drew.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui.hpp"
#include "key_input.hpp"
#include "platform/fsutil.hpp"
#include "toolkit/toolkit.hpp"

namespace guitest {

namespace fs = std::filesystem;
namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;

// What the stand-in services saw and should answer.
struct World {
    std::string clipboard;
    std::optional<Error> clipboard_get_error;
    std::optional<Error> clipboard_set_error;
    std::vector<std::string> clipboard_sets;
    int clipboard_gets = 0;
    std::optional<Error> retranscribe_error;
    std::string retranscribe_text = "fresh transcript";
    std::vector<std::string> retranscribed;
    std::atomic<bool> hold_init{false};  // the start-up thread waits while set
};
inline World& world() {
    static World w;
    return w;
}

inline Result<std::string> fakeGet() {
    ++world().clipboard_gets;
    if (world().clipboard_get_error) return fail(*world().clipboard_get_error);
    return world().clipboard;
}
inline Result<void> fakeSet(std::string_view text) {
    world().clipboard_sets.emplace_back(text);
    if (world().clipboard_set_error) return fail(*world().clipboard_set_error);
    world().clipboard = std::string(text);
    return {};
}
// Writes the transcript as the real retranscription does, so that a reload sees it.
inline Result<std::string> fakeRetranscribe(const config::Config& cfg, std::string_view base) {
    world().retranscribed.emplace_back(base);
    if (world().retranscribe_error) return fail(*world().retranscribe_error);
    auto dir = audio_history::resolveHistoryDir(cfg);
    std::ofstream(std::string(*dir) + "/" + std::string(base) + ".txt") << world().retranscribe_text;
    return world().retranscribe_text;
}
inline Result<std::vector<gui::TalkSummary>> gatedList(size_t max) {
    while (world().hold_init.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gui::fileTalkStore().list(max);
}

inline gui::Services testServices() {
    gui::Services s{fakeGet, fakeSet, fakeRetranscribe, gui::fileTalkStore(), gui::PlayerHooks{}};
    s.talk.list = gatedList;
    return s;
}

inline void writeFile(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

using testkeys::keys;
// Runs a text area's own keys for one snapshot.
inline void keysTo(gui::TextArea& a, const tk::Input& in) {
    tk::testing::setInput(in);
    a.handleInput();
}
inline tk::Input ctrl(tk::Key k) {
    tk::Input in;
    in.keys_down.set(static_cast<size_t>(tk::Key::LeftControl));
    in.press(k);
    return in;
}
inline tk::Input typed(std::u32string_view text) {
    tk::Input in;
    for (char32_t c : text) in.type(c);
    return in;
}
inline tk::Input clickAt(float x, float y) {
    tk::Input in;
    in.mouse = {x, y};
    in.mouse_down[0] = in.mouse_pressed[0] = true;
    return in;
}
inline tk::Input click(gui::Rect r) { return clickAt(r.x + r.width / 2, r.y + r.height / 2); }
inline tk::Input wheelAt(float x, float y, float dy) {
    tk::Input in;
    in.mouse = {x, y};
    in.wheel = {0, dy};
    return in;
}

inline const Cmd* findText(std::string_view text) {
    for (const auto& c : tk::testing::lastFrame())
        if (c.prim == Prim::Text && c.text == text) return &c;
    return nullptr;
}
inline bool drew(std::string_view text) { return findText(text) != nullptr; }
inline std::vector<Cmd> texts() {
    std::vector<Cmd> out;
    for (const auto& c : tk::testing::lastFrame())
        if (c.prim == Prim::Text) out.push_back(c);
    return out;
}

// A private HOME (restored afterwards), the recording back end with a monitor of the given
// size, the stand-in services, and a window record ready for setUp.
class GuiFixture : public ::testing::Test {
protected:
    fs::path root;
    fs::path home;
    std::optional<std::string> old_home;
    config::Config cfg;
    gui::Services services = testServices();
    std::unique_ptr<gui::Window> win = std::make_unique<gui::Window>();
    int monitor_w = 1440, monitor_h = 980;

    void SetUp() override {
        auto dir = fsutil::makeTempDir("vy-gui-test-");  // under $TMPDIR, like every test folder
        ASSERT_TRUE(dir);
        root = *dir;
        home = root / "home";
        fs::create_directories(home);
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", home.c_str(), 1);
        world().~World();
        new (&world()) World();
        tk::testing::useRecordingBackend(true, {0, 0, monitor_w, monitor_h});
    }
    void TearDown() override {
        world().hold_init = false;
        gui::shutdown(*win);
        tk::testing::useRecordingBackend(false);
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void useMonitor(int w, int h) {
        monitor_w = w;
        monitor_h = h;
        tk::testing::useRecordingBackend(true, {0, 0, w, h});
    }
    fs::path data() const { return home / ".velmoranyorn"; }

    // Opens the window and runs frames until the start-up work is done.
    void open() {
        ASSERT_TRUE(gui::setUp(*win, cfg, services));
        for (int i = 0; i < 2000 && !win->init_done.load(); ++i) {
            gui::frame(*win);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(win->init_done.load());
    }
    // One frame that sees `in`.
    void step(const tk::Input& in = {}) {
        tk::testing::setInput(in);
        gui::frame(*win);
    }
    gui::FrameLayout layout() const { return gui::buildFrameLayout(tk::width(), tk::height()); }
    gui::Rect content() const { return layout().content; }
};

}  // namespace guitest

namespace guitest {

// Everything of the last frame lies inside the content rectangle (shadows 4 pixels past it)
// with no negative size, except the bottom bar's texts below it.
inline void expectInsideContent(gui::Rect content, int bottom_bar_y) {
    float bottom = content.y + content.height + 4;
    for (const auto& c : tk::testing::lastFrame()) {
        switch (c.prim) {
            case Prim::Rect:
            case Prim::RectOutline:
            case Prim::RoundedRect:
            case Prim::RoundedRectOutline:
                EXPECT_GE(c.rect.width, 0) << static_cast<int>(c.prim);
                EXPECT_GE(c.rect.height, 0) << static_cast<int>(c.prim) << " at y " << c.rect.y;
                EXPECT_LE(c.rect.y + c.rect.height, bottom) << static_cast<int>(c.prim) << " at y " << c.rect.y;
                break;
            case Prim::Text:
                if (static_cast<int>(c.a.y) == bottom_bar_y) break;
                EXPECT_LE(c.a.y + c.size, bottom) << c.text;
                break;
            default: break;
        }
    }
}

}  // namespace guitest
