// Window icon candidates: the built-in image first, then working-directory files, then files
// relative to the executable; broken candidates are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "app_icon.hpp"
#include "platform/fsutil.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;

namespace {

// The smallest valid PNG: 1 x 1 RGBA.
const unsigned char kPng1x1[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
    0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0xf8, 0xcf, 0x50,
    0x0f, 0x00, 0x03, 0x86, 0x01, 0x80, 0x5a, 0x34, 0x7d, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
    0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,};

class AppIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true);
        auto dir = fsutil::makeTempDir("vy-icon-");
        ASSERT_TRUE(dir.has_value());
        root = *dir;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        tk::closeWindow();
        tk::testing::useRecordingBackend(false);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        fsutil::removeTree(root);
    }
    void put(const std::string& rel, std::string_view bytes) {
        std::string path = root + "/" + rel;
        ASSERT_TRUE(fsutil::makeDirs(path.substr(0, path.rfind('/'))).has_value());
        ASSERT_TRUE(fsutil::writeFile(path, bytes).has_value());
    }
    static std::string_view png() { return {reinterpret_cast<const char*>(kPng1x1), sizeof kPng1x1}; }
    std::string root, old_cwd;
};

}  // namespace

TEST_F(AppIconTest, BuiltInImageWinsOverWorkingDirectoryFiles) {
    put("flatlogo.png", png());
    ASSERT_TRUE(tk::openWindow(100, 100, "I", 0));
    app_icon::applyWindowIcon();
    EXPECT_EQ(tk::testing::iconSize().x, 1024);
    EXPECT_EQ(tk::testing::iconSize().y, 1024);
}

TEST_F(AppIconTest, NothingWithoutWindow) {
    app_icon::applyWindowIcon();
    EXPECT_EQ(tk::testing::iconSize().x, 0);
}

TEST_F(AppIconTest, FallbackOrderSkipsBrokenCandidates) {
    ASSERT_TRUE(tk::openWindow(100, 100, "I", 0));
    std::string exe = root + "/app/bin/velmoranyorn";
    put("app/bin/velmoranyorn", "");
    // Nothing anywhere: the window keeps no icon.
    app_icon::applyWindowIconFrom({}, exe);
    EXPECT_EQ(tk::testing::iconSize().x, 0);

    // An icon-theme file beside the install prefix is found ...
    put("app/share/icons/hicolor/256x256/apps/" + std::string(app_icon::kEarlierAppId) + ".png", png());
    app_icon::applyWindowIconFrom({}, exe);
    EXPECT_EQ(tk::testing::iconSize().x, 1);

    // ... a working-directory file that is not an image is skipped, the next one is used.
    tk::closeWindow();
    ASSERT_TRUE(tk::openWindow(100, 100, "I", 0));
    put("flatlogo.png", "not a png");
    put("fulllogo.png", png());
    app_icon::applyWindowIconFrom({}, exe);
    EXPECT_EQ(tk::testing::iconSize().x, 1);

    // A broken built-in image falls through to the files too.
    tk::closeWindow();
    ASSERT_TRUE(tk::openWindow(100, 100, "I", 0));
    const unsigned char broken[] = {0x89, 'P', 'N', 'G'};
    app_icon::applyWindowIconFrom(broken, "");
    EXPECT_EQ(tk::testing::iconSize().x, 1);
}
