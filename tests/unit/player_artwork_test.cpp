// Cover artwork: the path hash, the thumbnail search order, the real dwebp conversion of a WebP
// made at test time, the safe PNG copy in a shared folder, the slot loading and the drawing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "player_tab/panel.hpp"
#include "player_test_support.hpp"

namespace {

namespace tk = toolkit;
using tk::testing::Prim;
using namespace player_tab;

class ArtworkTest : public vytest::PlayerTree {
protected:
    std::string exe_dir, cwd_before;
    void SetUp() override {
        PlayerTree::SetUp();
        exe_dir = mkdir("opt/bin");
        ArtworkSearch a;
        a.tmp_dir = tmp;
        a.exe_dir = exe_dir;
        setArtworkSearch(a);
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        cwd_before = buf;
        ASSERT_EQ(::chdir(root.c_str()), 0);  // the working-directory candidates live in the tree
        tk::testing::useRecordingBackend(true);
        ASSERT_TRUE(tk::openWindow(400, 400, "art", 0));
    }
    void TearDown() override {
        tk::closeWindow();
        tk::testing::useRecordingBackend(false);
        setArtworkSearch({});
        ASSERT_EQ(::chdir(cwd_before.c_str()), 0);
        PlayerTree::TearDown();
    }
    // A real 3x2 WebP, made with cwebp from a PPM.
    std::string makeWebp(const std::string& rel) {
        std::string ppm = root + "/src.ppm";
        std::string px;
        for (int i = 0; i < 6; ++i) px += std::string("\xff\x40\x10", 3);
        EXPECT_TRUE(fsutil::writeFile(ppm, "P6\n3 2\n255\n" + px, 0644));
        std::string out = root + "/" + rel;
        EXPECT_TRUE(fsutil::makeDirs(out.substr(0, out.rfind('/'))));
        auto rc = process::run({"cwebp", "-quiet", ppm, "-o", out});
        EXPECT_TRUE(rc && rc->ok());
        return out;
    }
};

TEST(ArtworkHash, SlotsFromTheWideHash) {
    EXPECT_EQ(pathHash("") % 100, 61u);
    EXPECT_EQ(pathHash("abc"), 6851979267275221259ull);
    EXPECT_EQ(pathHash("abc") % 100, 59u);
    EXPECT_EQ(pathHash("a"), 36342608335481132ull);
    EXPECT_EQ(pathHash("a") % 100, 32u);
}

TEST_F(ArtworkTest, CandidatesInSearchOrder) {
    auto c = artworkCandidates(7);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], "resources/player-art/thumb-07.webp");
    EXPECT_EQ(c[1], "murrelantkit/resources/player-art/thumb-07.webp");
    EXPECT_EQ(c[2], exe_dir + "/resources/player-art/thumb-07.webp");
    EXPECT_EQ(c[3], exe_dir + "/../share/velmoranyorn/player-art/thumb-07.webp");
    ArtworkSearch a;
    a.use_exe_dir = false;
    setArtworkSearch(a);
    EXPECT_EQ(artworkCandidates(99).size(), 2u);
}

TEST_F(ArtworkTest, ConvertsOnceWithDwebpAndReusesTheCopy) {
    auto webp = makeWebp("opt/share/velmoranyorn/player-art/thumb-07.webp");
    auto png = decodeWebpArtwork(webp);
    ASSERT_TRUE(png);
    EXPECT_EQ(*png, tmp + "/velmoranyorn-thumb-07.png");
    auto img = tk::loadImageFile(*png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 3);
    EXPECT_EQ(img->height, 2);
    // A later run reuses the copy without converting: the source may even be gone.
    ASSERT_EQ(::unlink(webp.c_str()), 0);
    EXPECT_EQ(decodeWebpArtwork(webp), png);
    // No temporary files are left beside the copy.
    auto ls = process::run({"ls", "-A", tmp});
    ASSERT_TRUE(ls);
    EXPECT_EQ(ls->out, "velmoranyorn-thumb-07.png\n");
}

TEST_F(ArtworkTest, PlantedLinkIsReplacedNotWrittenThrough) {
    std::string victim = root + "/victim.txt";
    ASSERT_TRUE(fsutil::writeFile(victim, "keep me", 0644));
    ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/velmoranyorn-thumb-03.png").c_str()), 0);
    auto webp = makeWebp("resources/player-art/thumb-03.webp");
    auto png = decodeWebpArtwork(webp);
    ASSERT_TRUE(png);
    EXPECT_EQ(fsutil::readFile(victim).value_or(""), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(png->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(tk::loadImageFile(*png));
}

TEST_F(ArtworkTest, BrokenWebpLeavesNoCopy) {
    std::string bad = touch("resources/player-art/thumb-05.webp", "not a webp");
    EXPECT_FALSE(decodeWebpArtwork(bad));
    EXPECT_FALSE(fsutil::exists(tmp + "/velmoranyorn-thumb-05.png"));
}

TEST_F(ArtworkTest, LoadsOneSlotPerFrameAndDrawsByHash) {
    // Only thumbnail 07 exists (under the executable's share folder); a broken earlier candidate
    // does not stop the search.
    touch("resources/player-art/thumb-07.webp", "broken");
    makeWebp("opt/share/velmoranyorn/player-art/thumb-07.webp");
    for (int i = 0; i < 99; ++i) loadArtwork(state);
    EXPECT_FALSE(state.artwork_loaded);
    loadArtwork(state);
    EXPECT_TRUE(state.artwork_loaded);
    for (size_t i = 0; i < kArtworkSlots; ++i) EXPECT_EQ(bool(state.artwork[i]), i == 7) << i;

    auto draw = [&](std::optional<std::string_view> path) {
        tk::beginFrame();
        drawArtwork(state, path, {10, 10, 100, 100});
        tk::endFrame();
        return tk::testing::lastFrame();
    };
    // Any track shows thumbnail 7 (the lowest loaded slot), stretched inside the card.
    auto f = draw("abc");
    auto tex = std::find_if(f.begin(), f.end(), [](auto& c) { return c.prim == Prim::Texture; });
    ASSERT_NE(tex, f.end());
    EXPECT_EQ(tex->rect.x, 17);
    EXPECT_EQ(tex->rect.width, 86);
    // No current track: the generated picture even with thumbnails loaded.
    f = draw(std::nullopt);
    EXPECT_EQ(std::count_if(f.begin(), f.end(), [](auto& c) { return c.prim == Prim::Texture; }), 0);
    EXPECT_EQ(std::count_if(f.begin(), f.end(), [](auto& c) { return c.prim == Prim::Line; }), 5);
    unloadArtwork(state);
    EXPECT_FALSE(state.artwork[7]);
    EXPECT_EQ(state.artwork_next_index, 0u);
}

// A dwebp that never ends: the conversion runs inside a frame of the settings window, and its
// 30 s limit per candidate, for up to 100 slots, held the window for minutes. Now one stalled
// conversion is cut within a few seconds and no other is started: the frames go on.
TEST_F(ArtworkTest, StalledConverterEndsTheLoadingAfterOneCut) {
    for (int n : {0, 1, 2}) makeWebp(std::string("resources/player-art/thumb-0") + std::to_string(n) + ".webp");
    const std::string bin = mkdir("bin");
    ASSERT_TRUE(fsutil::writeFile(bin + "/dwebp", "#!/bin/sh\necho started >> " + root + "/dwebp-runs\nexec sleep 100000\n", 0755));
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    loadArtwork(state);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_TRUE(state.artwork_loaded) << "the loading goes on after a stalled converter";
    EXPECT_FALSE(state.artwork[0]);
    for (int i = 0; i < 5; ++i) loadArtwork(state);
    EXPECT_EQ(fsutil::readFile(root + "/dwebp-runs").value_or(""), "started\n") << "another conversion was started";
    // A fresh search (a new run) converts again.
    setArtworkSearch({tmp, exe_dir, true});
    unloadArtwork(state);
    loadArtwork(state);
    EXPECT_TRUE(state.artwork[0]);
}

}  // namespace
