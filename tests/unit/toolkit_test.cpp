// The window layer through its recording back end: window state, input edges, drawing
// records, fonts (measuring with invalid UTF-8), images.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app_icon.hpp"
#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;
using tk::testing::Prim;

namespace {

// Drives the window layer through its recording back end and checks what the public calls report.
// A test opens a window, queues an Input and runs a frame, which takes one queued Input as the
// current state; drawing calls made inside a frame become readable through lastFrame() once it has
// ended. SetUp switches the recording back end on with one 1600 x 900 monitor placed at (100, 50),
// and TearDown undoes this, so a test may leave its window open. The font tests need no window and
// share one font baked on first use.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override { tk::testing::useRecordingBackend(true, {100, 50, 1600, 900}); }
    void TearDown() override {
        // Closing comes first, while the back end that opened the window is still the one in use.
        tk::closeWindow();
        tk::testing::useRecordingBackend(false);
    }
    // An empty frame, used to move on by one poll: two queued inputs need two calls, and a call
    // with nothing queued clears the edges.
    static void frame() {
        tk::beginFrame();
        tk::endFrame();
    }
};

tk::Input pressed(tk::Key k) {
    tk::Input in;
    in.press(k);
    return in;
}

// Baked once at 32 pixels and kept for the whole run, so the tests share it. If loading fails, the
// expectation is recorded and an empty font is returned, which the callers' ASSERT_TRUE(f) then
// stops on.
const tk::Font& overlayFont() {
    static tk::Font f = [] {
        // U+00B7 lies outside ASCII and has to be asked for. U+00E9 is left out on purpose of the
        // list, because the measuring test needs a character without a glyph.
        const char32_t extra[] = {0x00B7};
        auto r = tk::loadFont(overlay::embeddedFont(), 32, extra);
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : tk::Font{};
    }();
    return f;
}

}  // namespace

TEST_F(ToolkitTest, CloseRequestIsTrueWithoutWindowAndOneWindowAtATime) {
    EXPECT_TRUE(tk::shouldClose());
    ASSERT_TRUE(tk::openWindow(420, 130, "A", tk::kUndecorated));
    EXPECT_FALSE(tk::shouldClose());
    EXPECT_FALSE(tk::openWindow(100, 100, "B", 0));  // a second window is refused
    // The refused open is not counted, so the count stays at one.
    EXPECT_EQ(tk::testing::windowsOpened(), 1u);
    tk::closeWindow();
    EXPECT_TRUE(tk::shouldClose());
    // The window is closed by now, so the refusal of "C" comes from this switch and not from the
    // one-window rule.
    tk::testing::setOpenFails(true);
    EXPECT_FALSE(tk::openWindow(420, 130, "C", 0));
    EXPECT_FALSE(tk::windowReady());
}

TEST_F(ToolkitTest, KeyPressesAndCloseRequestAreEdgesOfOnePoll) {
    ASSERT_TRUE(tk::openWindow(420, 130, "A", 0));
    tk::Input close;
    close.close_requested = true;
    // Two inputs are queued before the first frame. They must not be merged: Enter shows after the
    // first frame and the close request after the second.
    tk::testing::queueInput(pressed(tk::Key::Enter));
    tk::testing::queueInput(close);
    frame();
    EXPECT_TRUE(tk::keyPressed(tk::Key::Enter));
    EXPECT_TRUE(tk::keyDown(tk::Key::Enter));
    EXPECT_FALSE(tk::shouldClose());
    frame();
    EXPECT_FALSE(tk::keyPressed(tk::Key::Enter));
    EXPECT_TRUE(tk::shouldClose());
    frame();  // nothing queued: every edge is gone
    EXPECT_FALSE(tk::shouldClose());
    EXPECT_FALSE(tk::keyPressed(tk::Key::Enter));
}

TEST_F(ToolkitTest, EscapeRaisesTheCloseRequestUnlessSwitchedOff) {
    ASSERT_TRUE(tk::openWindow(420, 130, "A", 0));
    tk::testing::queueInput(pressed(tk::Key::Escape));
    frame();
    EXPECT_TRUE(tk::keyPressed(tk::Key::Escape));
    EXPECT_TRUE(tk::shouldClose());

    // The switch cuts the link from Escape to the close request; the key press itself is still
    // reported.
    tk::setExitKeyEnabled(false);
    tk::testing::queueInput(pressed(tk::Key::Escape));
    frame();
    EXPECT_TRUE(tk::keyPressed(tk::Key::Escape));
    EXPECT_FALSE(tk::shouldClose());

    tk::closeWindow();  // a new window has the exit key again
    ASSERT_TRUE(tk::openWindow(420, 130, "A", 0));
    tk::testing::queueInput(pressed(tk::Key::Escape));
    frame();
    EXPECT_TRUE(tk::shouldClose());
}

// Revealing a parked window must not hand it the key or close request that ended the last
// overlay.
TEST_F(ToolkitTest, RevealingClearsEdges) {
    ASSERT_TRUE(tk::openWindow(420, 130, "A", tk::kHidden));
    EXPECT_TRUE(tk::hidden());
    tk::Input stale = pressed(tk::Key::Escape);
    // setInput makes the input current at once, with no frame between, so the edges are pending at
    // the moment the window is revealed.
    tk::testing::setInput(stale);
    EXPECT_TRUE(tk::shouldClose());
    tk::setHidden(false);
    EXPECT_FALSE(tk::hidden());
    EXPECT_FALSE(tk::shouldClose());
    EXPECT_FALSE(tk::keyPressed(tk::Key::Escape));

    // Ending mouse passthrough clears pending edges just as revealing does. Enter is seen while
    // passthrough is on and is gone once it is off.
    tk::setMousePassthrough(true);
    tk::testing::setInput(pressed(tk::Key::Enter));
    EXPECT_TRUE(tk::keyPressed(tk::Key::Enter));
    tk::setMousePassthrough(false);
    EXPECT_FALSE(tk::keyPressed(tk::Key::Enter));
}

TEST_F(ToolkitTest, TypedMouseWheelAndDropsComeThroughOnePoll) {
    ASSERT_TRUE(tk::openWindow(640, 480, "A", tk::kResizable));
    tk::Input in;
    in.type(U'h');
    in.type(U'\u00e9');
    in.mouse = {12, 34};
    // Index 0 is the left button, as the checks below show; the right one must stay unpressed.
    in.mouse_pressed[0] = in.mouse_down[0] = true;
    // wheel() reports the second component, so this reads back as -2.
    in.wheel = {0, -2};
    in.dropped = {"/tmp/a b.mp3", "/tmp/c.flac"};
    tk::testing::queueInput(in);
    frame();
    // The size is asserted, not just expected, because the next line indexes the second character.
    ASSERT_EQ(tk::typed().size(), 2u);
    EXPECT_EQ(tk::typed()[1], U'\u00e9');
    EXPECT_EQ(tk::mousePosition().x, 12);
    EXPECT_TRUE(tk::mousePressed(tk::MouseButton::Left));
    EXPECT_TRUE(tk::mouseDown(tk::MouseButton::Left));
    EXPECT_FALSE(tk::mousePressed(tk::MouseButton::Right));
    EXPECT_EQ(tk::wheel(), -2);
    ASSERT_EQ(tk::droppedPaths().size(), 2u);
    EXPECT_EQ(tk::droppedPaths()[0], "/tmp/a b.mp3");
    // Nothing is queued here, so the poll must empty the text, the drops, the wheel and the button
    // press instead of repeating them.
    frame();
    EXPECT_TRUE(tk::typed().empty());
    EXPECT_TRUE(tk::droppedPaths().empty());
    EXPECT_EQ(tk::wheel(), 0);
    EXPECT_FALSE(tk::mousePressed(tk::MouseButton::Left));
}

TEST_F(ToolkitTest, WindowStateAndMonitor) {
    ASSERT_TRUE(tk::openWindow(800, 600, "Settings", tk::kResizable | tk::kMsaa4x));
    EXPECT_EQ(tk::testing::windowFlags(), tk::kResizable | tk::kMsaa4x);
    tk::setMinSize(900, 650);  // grows a smaller window to the minimum
    EXPECT_EQ(tk::width(), 900);
    EXPECT_EQ(tk::height(), 650);
    EXPECT_EQ(tk::monitorCount(), 1);
    EXPECT_EQ(tk::monitorSize(tk::currentMonitor()).x, 1600);
    EXPECT_EQ(tk::monitorPosition(0).y, 50);
    // Set before going full screen, so that leaving it can be checked to bring back both this
    // position and the 900 pixel width.
    tk::setPosition(10, 20);
    tk::setFullscreen(true);
    EXPECT_TRUE(tk::fullscreen());
    EXPECT_EQ(tk::width(), 1600);
    EXPECT_EQ(tk::height(), 900);
    tk::setFullscreen(false);
    EXPECT_EQ(tk::width(), 900);
    EXPECT_EQ(tk::position().x, 10);
    // An opacity above 1 is clamped: 1.5 reads back as 1.
    tk::setOpacity(1.5f);
    EXPECT_EQ(tk::opacity(), 1.0f);
    tk::setTitle("Other");
    tk::setSize(0, 10);  // ignored
    EXPECT_EQ(tk::width(), 900);
}

TEST_F(ToolkitTest, DrawingIsRecordedPerFrame) {
    ASSERT_TRUE(tk::openWindow(420, 130, "A", 0));
    tk::beginFrame();
    tk::clear({1, 2, 3, 4});
    tk::rect({1, 2, 3, 4}, {255, 0, 0, 255});
    tk::rectOutline({0, 0, 10, 10}, 2, {0, 255, 0, 255});
    tk::roundedRect({0, 0, 10, 10}, 3, {0, 0, 255, 255});
    tk::line({0, 0}, {5, 5}, 2, {9, 9, 9, 255});
    tk::circle({7, 8}, 6, {1, 1, 1, 255});
    tk::ring({7, 8}, 2, 6, {1, 1, 1, 255}, 0, 90);
    tk::triangle({0, 0}, {1, 0}, {0, 1}, {1, 1, 1, 255});
    // A whole string makes one record, not one per glyph, which the count of nine below depends
    // on.
    tk::drawText(overlayFont(), "hi", {5, 6}, 16, 0, {240, 240, 240, 255});
    EXPECT_TRUE(tk::testing::lastFrame().empty());  // only ended frames are visible
    tk::endFrame();
    const auto& f = tk::testing::lastFrame();
    // Nine calls give nine records in call order, so index 5 is the circle, 6 the ring and 8 the
    // text.
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[0].prim, Prim::Clear);
    EXPECT_EQ(f[1].prim, Prim::Rect);
    EXPECT_EQ(f[1].rect.width, 3);
    EXPECT_EQ(f[2].thick, 2);
    EXPECT_EQ(f[5].radius, 6);
    EXPECT_EQ(f[6].inner, 2);
    EXPECT_EQ(f[8].prim, Prim::Text);
    EXPECT_EQ(f[8].text, "hi");
    EXPECT_EQ(f[8].size, 16);
    EXPECT_EQ(tk::testing::framesEnded(), 1u);
}

TEST_F(ToolkitTest, FontBakesAsciiAndRequestedExtrasAndScalesLinearly) {
    const tk::Font& f = overlayFont();
    ASSERT_TRUE(f);
    EXPECT_EQ(tk::fontBaseSize(f), 32);
    EXPECT_TRUE(tk::fontHasGlyph(f, U'~'));
    EXPECT_TRUE(tk::fontHasGlyph(f, 0x00B7));
    EXPECT_FALSE(tk::fontHasGlyph(f, 0x00E9));
    // Size 32 equals the base size, so this is the unscaled width; with no spacing, size 16 must
    // give half of it.
    float w32 = tk::measureText(f, "Recording...", 32, 0);
    EXPECT_GT(w32, 100);
    EXPECT_NEAR(tk::measureText(f, "Recording...", 16, 0), w32 / 2, 0.01);
    // Spacing goes between glyphs only.
    EXPECT_NEAR(tk::measureText(f, "ab", 16, 3), tk::measureText(f, "ab", 16, 0) + 3, 0.01);
    EXPECT_EQ(tk::measureText(f, "", 16, 3), 0);
    // A character without a glyph measures (and draws) as '?'.
    EXPECT_FLOAT_EQ(tk::measureText(f, "\xc3\xa9", 16, 0), tk::measureText(f, "?", 16, 0));
    // U+00B7 has its own, narrower glyph. Had it fallen back to '?', the two widths would be
    // equal.
    EXPECT_LT(tk::measureText(f, "\xc2\xb7", 16, 0), tk::measureText(f, "?", 16, 0));
}

TEST_F(ToolkitTest, InvalidUtf8MeasuresOneFallbackPerBadByte) {
    const tk::Font& f = overlayFont();
    struct Case {
        // A std::string keeps its length, so the row with an embedded NUL stays three bytes long;
        // a plain C string would end after 'a'.
        std::string text;
        std::string same_as;
    } cases[] = {
        {"\xff", "?"},
        {"a\xe2\x82", "a??"},               // truncated sequence
        {"\xc0\xaf", "??"},                 // overlong
        {"\xed\xa0\x80", "???"},            // surrogate
        {"\xf4\x90\x80\x80", "????"},       // beyond U+10FFFF
        {"\x80z", "?z"},                    // stray continuation
        {std::string("a\0b", 3), "a?b"},    // NUL has no glyph
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(tk::measureText(f, c.text, 20, 0), tk::measureText(f, c.same_as, 20, 0)) << c.same_as;

    // The fixed seed makes the random bytes the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string junk(4096, '\0');
    for (int round = 0; round < 50; ++round) {
        for (char& ch : junk) ch = static_cast<char>(rng());
        // The length runs from 0 to 4095, so prefixes may be empty or end in the middle of a
        // sequence.
        size_t len = rng() % junk.size();
        EXPECT_GE(tk::measureText(f, std::string_view(junk).substr(0, len), 12, 0), 0);
        size_t count = 0;
        // decodeUtf8 advances i itself and the loop only counts calls. If a call left i where it
        // was, the loop would not end; moving at least one byte per call keeps count at or below
        // len.
        for (size_t i = 0; i < len; ++count) tk::decodeUtf8(std::string_view(junk).substr(0, len), i);
        EXPECT_LE(count, len);
    }
}

TEST_F(ToolkitTest, DefaultFontAndBadFontData) {
    const tk::Font& d = tk::defaultFont();
    ASSERT_TRUE(d);
    EXPECT_GT(tk::measureText(d, "abc", 10, 1), 0);
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(tk::loadFont(junk, 32).error(), Error::InvalidArgument);
    // The data is good here, so the error comes from the size of 0.
    EXPECT_EQ(tk::loadFont(overlay::embeddedFont(), 0).error(), Error::InvalidArgument);
}

TEST_F(ToolkitTest, ImagesDecodeToRgbaAndBadDataFails) {
    auto icon = tk::loadImage(app_icon::embeddedPng());
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 1024);
    EXPECT_EQ(icon->height, 1024);
    // Four bytes per pixel without row padding: 1024 * 1024 * 4 = 4194304.
    EXPECT_EQ(icon->rgba.size(), 1024u * 1024u * 4u);
    // Begins like a PNG signature but breaks off, so a decoder that looked at the first four bytes
    // alone would be misled.
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 0, 0};
    EXPECT_EQ(tk::loadImage(junk).error(), Error::InvalidArgument);
    EXPECT_EQ(tk::loadImageFile("/nonexistent/x.png").error(), Error::FileNotFound);

    // Decoding above worked without a window; setting an icon and making a texture do not.
    EXPECT_FALSE(tk::setWindowIcon(*icon));  // no window
    EXPECT_EQ(tk::loadTexture(*icon).error(), Error::WindowFailed);
    ASSERT_TRUE(tk::openWindow(100, 100, "A", 0));
    EXPECT_TRUE(tk::setWindowIcon(*icon));
    EXPECT_EQ(tk::testing::iconSize().x, 1024);
    auto tex = tk::loadTexture(*icon);
    ASSERT_TRUE(tex.has_value());
    tk::beginFrame();
    tk::drawTexture(*tex, {0, 0, 1024, 1024}, {0, 0, 64, 64});
    tk::endFrame();
    ASSERT_EQ(tk::testing::lastFrame().size(), 1u);
    EXPECT_EQ(tk::testing::lastFrame()[0].prim, Prim::Texture);
    tk::closeWindow();
    // The handle is still held here but tests false after the close, so code that keeps a texture
    // across windows has to load it again.
    EXPECT_FALSE(*tex);  // textures die with their window
}
