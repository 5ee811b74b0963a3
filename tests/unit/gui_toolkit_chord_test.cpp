// The window layer's key snapshot as the settings window's shortcuts need it: a chord pressed
// and released between two polls (one slow idle frame) still shows its modifier as held.
#include <gtest/gtest.h>

#include "toolkit/toolkit.hpp"

namespace tk = toolkit;

TEST(ToolkitChord, QuickChordKeepsItsModifierForOnePoll) {
    tk::testing::useRecordingBackend(true);
    ASSERT_TRUE(tk::openWindow(400, 300, "chord", 0));
    tk::testing::injectKeyEvent(tk::Key::LeftControl, true);
    tk::testing::injectKeyEvent(tk::Key::S, true);
    tk::testing::injectKeyEvent(tk::Key::S, false);
    tk::testing::injectKeyEvent(tk::Key::LeftControl, false);
    tk::beginFrame();
    tk::endFrame();
    EXPECT_TRUE(tk::keyPressed(tk::Key::S));
    EXPECT_TRUE(tk::keyDown(tk::Key::LeftControl));
    EXPECT_TRUE(tk::keyDown(tk::Key::S));
    // Released: the next snapshot has neither.
    tk::beginFrame();
    tk::endFrame();
    EXPECT_FALSE(tk::keyPressed(tk::Key::S));
    EXPECT_FALSE(tk::keyDown(tk::Key::LeftControl));
    // A key held across polls stays down; its release shows at the next poll.
    tk::testing::injectKeyEvent(tk::Key::LeftShift, true);
    tk::beginFrame();
    tk::endFrame();
    tk::beginFrame();
    tk::endFrame();
    EXPECT_TRUE(tk::keyDown(tk::Key::LeftShift));
    EXPECT_FALSE(tk::keyPressed(tk::Key::LeftShift));
    tk::testing::injectKeyEvent(tk::Key::LeftShift, false);
    tk::beginFrame();
    tk::endFrame();
    EXPECT_FALSE(tk::keyDown(tk::Key::LeftShift));
    tk::closeWindow();
    tk::testing::useRecordingBackend(false);
}
