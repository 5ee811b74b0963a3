// The real back end on an X server (skipped without DISPLAY; tests/proc/test_toolkit.py runs
// these on Xvfb): a frame equal to the one on screen is neither rasterised nor swapped, anything
// that may have changed the pixels (another frame, a texture, a reveal, a resize) presents the
// next frame, a window nobody can see (hidden, iconified) rasterises nothing while its frames and
// polls go on, and a software rasteriser gets no multisampling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;

namespace {

class ToolkitPresent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY";
    }
    void TearDown() override {
        tk::closeWindow();
        tk::testing::setMsaaOnSoftware(false);
    }
    void frame(tk::Color c) {
        tk::beginFrame();
        tk::clear({10, 10, 10, 255});
        tk::rect({10, 10, 50, 30}, c);
        tk::drawText(tk::defaultFont(), "same", {10, 60}, 20, 0, {255, 255, 255, 255});
        tk::endFrame();
    }
    // Draws the same frame until the server has been quiet for half a second: the exposes that
    // mapping, revealing or resizing the window bring come whenever the server and the window
    // manager get to them, later on a loaded machine. Returns the frames presented meanwhile;
    // fails when the window never settles (a frame presented again and again).
    size_t settle(tk::Color c) {
        using clock = std::chrono::steady_clock;
        size_t start = tk::testing::framesPresented();
        auto deadline = clock::now() + std::chrono::seconds(20);
        auto quiet_since = clock::now();
        size_t seen = start;
        while (clock::now() < deadline) {
            frame(c);
            if (tk::testing::framesPresented() != seen) {
                seen = tk::testing::framesPresented();
                quiet_since = clock::now();
            } else if (clock::now() - quiet_since >= std::chrono::milliseconds(500)) {
                return seen - start;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the window never stopped presenting equal frames";
        return seen - start;
    }
};

}  // namespace

TEST_F(ToolkitPresent, EqualFramesAreNotPresentedAgain) {
    ASSERT_TRUE(tk::openWindow(320, 200, "present", tk::kMsaa4x));
    EXPECT_FALSE(tk::multisampled());  // Xvfb offers Mesa's software rasteriser only
    size_t opened = tk::testing::framesPresented();
    frame({255, 0, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), opened + 1);  // the first frame is shown
    // The exposes of mapping the window are answered (a redraw each time the server says so),
    // a handful at most, and then equal frames are quiet.
    EXPECT_LE(settle({255, 0, 0, 255}), 4u);
    size_t base = tk::testing::framesPresented();
    for (int i = 0; i < 3; ++i) frame({255, 0, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base);
    frame({0, 255, 0, 255});  // one colour differs
    EXPECT_EQ(tk::testing::framesPresented(), base + 1);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 1);

    // A new texture may reuse a deleted one's name: the next frame is drawn.
    tk::Image img;
    img.width = img.height = 2;
    img.rgba.assign(16, 255);
    {
        auto t = tk::loadTexture(img);
        ASSERT_TRUE(t);
    }
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 2);

    // Hidden and shown again, or resized: the server's copy may be gone, so the next frame is
    // drawn whether or not the server's expose has come yet.
    tk::setHidden(true);
    tk::setHidden(false);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 3);
    EXPECT_LE(settle({0, 255, 0, 255}), 3u);
    base = tk::testing::framesPresented();
    tk::setSize(300, 180);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 1);
    // The server's exposes after the resize are answered too; then the window is quiet again.
    EXPECT_LE(settle({0, 255, 0, 255}), 3u);
    size_t settled = tk::testing::framesPresented();
    for (int i = 0; i < 3; ++i) frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), settled);
}

namespace {
// xdotool acting on the window titled `title` (through the window manager).
bool xdotool(const char* title, const char* action) {
    auto r = process::run({"xdotool", "search", "--name", std::string("^") + title + "$", action, "--sync"});
    return r && r->ok();
}
}  // namespace

TEST_F(ToolkitPresent, WindowNobodySeesIsNotDrawn) {
    ASSERT_TRUE(tk::openWindow(320, 200, "unseen-probe", 0));
    for (int i = 0; i < 10; ++i) {
        frame({255, 0, 0, 255});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Frames that differ every time, run until `pred` holds for the presented count (the
    // server's notice arrives with a poll); false when it never does.
    int colour = 0;
    auto changing = [&] { frame({static_cast<uint8_t>(++colour % 2 ? 0 : 255), 255, 0, 255}); };
    auto settles = [&] {
        size_t last = tk::testing::framesPresented();
        int quiet = 0;
        for (int i = 0; i < 500 && quiet < 5; ++i) {
            changing();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            size_t now = tk::testing::framesPresented();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        return quiet >= 5;
    };

    // Hidden: nothing is presented, input is still polled.
    tk::setHidden(true);
    size_t presented = tk::testing::framesPresented(), polls = tk::testing::polls();
    for (int i = 0; i < 5; ++i) changing();
    EXPECT_EQ(tk::testing::framesPresented(), presented);
    EXPECT_GE(tk::testing::polls(), polls + 5);
    // Shown again: frames are presented once the server reports the window visible (at once
    // when the window manager maps it within the reveal's wait; later on a loaded machine).
    tk::setHidden(false);
    for (int i = 0; i < 500 && tk::testing::framesPresented() == presented; ++i) {
        changing();
        if (tk::testing::framesPresented() == presented) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(tk::testing::framesPresented(), presented);

    // Iconified by the window manager: once the server has unmapped it, changing frames are
    // not drawn; restored, they are again.
    ASSERT_TRUE(xdotool("unseen-probe", "windowminimize"));
    ASSERT_TRUE(settles());
    presented = tk::testing::framesPresented();
    for (int i = 0; i < 10; ++i) changing();
    EXPECT_EQ(tk::testing::framesPresented(), presented);
    ASSERT_TRUE(xdotool("unseen-probe", "windowactivate"));
    for (int i = 0; i < 500 && tk::testing::framesPresented() < presented + 3; ++i) {
        changing();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(tk::testing::framesPresented(), presented + 3);
}

TEST_F(ToolkitPresent, MultisamplingOnSoftwareOnlyWhenAskedFor) {
    tk::testing::setMsaaOnSoftware(true);
    ASSERT_TRUE(tk::openWindow(320, 200, "msaa", tk::kMsaa4x));
    EXPECT_TRUE(tk::multisampled());
    tk::closeWindow();
    tk::testing::setMsaaOnSoftware(false);
    ASSERT_TRUE(tk::openWindow(320, 200, "plain", tk::kMsaa4x));
    EXPECT_FALSE(tk::multisampled());
}

// X11 last: its macros (None, Bool, Status) must not meet the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Pixels of a window as the server holds them, read on a connection of the test's own.
class ServerPixels {
public:
    ServerPixels() : dpy_(XOpenDisplay(nullptr)) {}
    ~ServerPixels() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool find(const char* title) {
        auto r = process::run({"xdotool", "search", "--name", std::string("^") + title + "$"});
        if (!r || !r->ok()) return false;
        window_ = std::strtoul(r->out.c_str(), nullptr, 10);
        return dpy_ && window_;
    }
    uint32_t at(int x, int y) {
        XImage* im = XGetImage(dpy_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!im) return 0xff000000u;  // no such pixel (yet)
        uint32_t p = static_cast<uint32_t>(XGetPixel(im, 0, 0)) & 0xffffffu;
        XDestroyImage(im);
        return p;
    }
    // Waits for the server to show `rgb` at (x, y): another connection's drawing reaches it
    // whenever the server gets to it.
    bool shows(int x, int y, uint32_t rgb) {
        for (int i = 0; i < 1000; ++i) {
            if (at(x, y) == rgb) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << at(x, y) << ", not " << rgb;
        return false;
    }

private:
    Display* dpy_;
    unsigned long window_ = 0;
};

constexpr uint32_t rgb(tk::Color c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

}  // namespace

// A frame that changed in a small part (the caret's blink, a shape moved under others) is drawn
// and copied to the window there alone on the software rasteriser, and the window shows exactly
// the new frame; a change of the clear or of a large part is drawn whole.
TEST_F(ToolkitPresent, SmallChangeIsDrawnInPartWithTheRightPixels) {
    ASSERT_TRUE(tk::openWindow(320, 200, "part-probe", 0));
    ServerPixels px;
    ASSERT_TRUE(px.find("part-probe"));
    const tk::Color bg{10, 10, 10, 255}, red{200, 0, 0, 255}, blue{0, 0, 200, 255}, white{255, 255, 255, 255};
    struct Look {
        tk::Color clear;
        bool caret;
        float blue_x;
        bool big;
    };
    auto draw = [&](const Look& l) {
        tk::beginFrame();
        tk::clear(l.clear);
        tk::rect({10, 10, 50, 30}, red);
        tk::rect({l.blue_x, 15, 10, 10}, blue);  // drawn over the red one, under the text
        tk::drawText(tk::defaultFont(), "same", {10, 60}, 20, 0, white);
        if (l.caret) tk::rect({200, 100, 2, 20}, white);
        if (l.big) tk::rect({0, 100, 320, 100}, red);
        tk::endFrame();
    };
    Look look{bg, true, 20, false};
    // Until the exposes of mapping the window are answered and it is quiet.
    size_t seen = tk::testing::framesPresented();
    for (int quiet = 0, i = 0; quiet < 50 && i < 2000; ++i) {
        draw(look);
        quiet = tk::testing::framesPresented() == seen ? quiet + 1 : 0;
        seen = tk::testing::framesPresented();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(px.shows(201, 110, rgb(white)));
    ASSERT_TRUE(px.shows(25, 20, rgb(blue)));

    struct Step {
        const char* what;
        Look look;
        bool in_part;
        std::vector<std::pair<std::pair<int, int>, tk::Color>> expect;
    };
    const std::vector<Step> steps = {
        {"caret off", {bg, false, 20, false}, true, {{{201, 110}, bg}, {{25, 20}, blue}, {{15, 35}, red}}},
        {"caret on", {bg, true, 20, false}, true, {{{201, 110}, white}, {{203, 110}, bg}}},
        {"blue moved under the text", {bg, true, 40, false}, true, {{{25, 20}, red}, {{45, 20}, blue}, {{201, 110}, white}}},
        {"another clear", {{30, 60, 30, 255}, true, 40, false}, false, {{{300, 190}, {30, 60, 30, 255}}, {{45, 20}, blue}}},
        {"half the window", {{30, 60, 30, 255}, true, 40, true}, false, {{{300, 190}, red}, {{45, 20}, blue}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        size_t presented = tk::testing::framesPresented(), in_part = tk::testing::framesPresentedInPart();
        draw(step.look);
        EXPECT_EQ(tk::testing::framesPresented(), presented + 1);
        EXPECT_EQ(tk::testing::framesPresentedInPart(), in_part + (step.in_part ? 1 : 0));
        for (const auto& [at, colour] : step.expect) EXPECT_TRUE(px.shows(at.first, at.second, rgb(colour)));
    }
}
