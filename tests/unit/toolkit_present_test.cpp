// The real back end on an X server (skipped without DISPLAY; tests/proc/test_toolkit.py runs
// these on Xvfb): a frame equal to the one on screen is neither rasterised nor swapped, anything
// that may have changed the pixels (another frame, a texture, a reveal, a resize) presents the
// next frame, and a software rasteriser gets no multisampling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
};

}  // namespace

TEST_F(ToolkitPresent, EqualFramesAreNotPresentedAgain) {
    ASSERT_TRUE(tk::openWindow(320, 200, "present", tk::kMsaa4x));
    EXPECT_FALSE(tk::multisampled());  // Xvfb offers Mesa's software rasteriser only
    // The first frames: mapping the window exposes it (a redraw each time the server says so).
    for (int i = 0; i < 10; ++i) {
        frame({255, 0, 0, 255});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t base = tk::testing::framesPresented() - 1;
    EXPECT_GE(base + 1, 1u);
    for (int i = 0; i < 3; ++i) frame({255, 0, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 1);
    frame({0, 255, 0, 255});  // one colour differs
    EXPECT_EQ(tk::testing::framesPresented(), base + 2);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 2);

    // A new texture may reuse a deleted one's name: the next frame is drawn.
    tk::Image img;
    img.width = img.height = 2;
    img.rgba.assign(16, 255);
    {
        auto t = tk::loadTexture(img);
        ASSERT_TRUE(t);
    }
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 3);

    // Hidden and shown again, or resized: the server's copy may be gone.
    tk::setHidden(true);
    tk::setHidden(false);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 4);
    tk::setSize(300, 180);
    frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), base + 5);
    // The server's expose after the resize is answered too; then the window is quiet again.
    for (int i = 0; i < 5; ++i) {
        frame({0, 255, 0, 255});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t settled = tk::testing::framesPresented();
    EXPECT_LE(settled, base + 7);
    for (int i = 0; i < 3; ++i) frame({0, 255, 0, 255});
    EXPECT_EQ(tk::testing::framesPresented(), settled);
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
