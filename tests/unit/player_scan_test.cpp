// Media indexes and scanning over a temporary tree: file types, what a walk takes and skips,
// discovery with injected roots, the scan commands and their statuses, drops, the typed path
// box, renaming, and headless re-indexing (stale roots dropped, failing roots skipped).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "player_test_support.hpp"

using namespace player_tab;

namespace {

class PlayerScan : public vytest::PlayerTree {
protected:
    std::vector<std::string> sortedLibrary() const {
        auto v = state.library;
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST(PlayerFileTypes, ExtensionTable) {
    struct Case {
        const char* path;
        bool video, audio;
    };
    const Case cases[] = {
        {"/m/song.MP3", false, true},       {"/m/clip.Mkv", true, false},     {"/m/song.mp3.part", false, false},
        {"/m/album.flac/cover", false, false}, {"/m/noext", false, false},    {"/m/.opus", false, true},
        {"a.wma", false, true},             {"x.webm", true, false},          {"/m/notes.md", false, false},
        {"/m/x.verylongextension17", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(isVideo(c.path), c.video) << c.path;
        EXPECT_EQ(isAudio(c.path), c.audio) << c.path;
        EXPECT_EQ(isMedia(c.path), c.video || c.audio) << c.path;
    }
    EXPECT_TRUE(hasExtension("readme.MARKDOWN", MARKDOWN_EXTS));
    EXPECT_EQ(trackName("/a/b\\c.mp3"), "c.mp3");
    EXPECT_EQ(normalizeTrackName("/a/b.c/song.x.mp3"), "song.x");
    EXPECT_EQ(normalizeTrackName("/a/.mp3"), "");
    EXPECT_EQ(normalizeTrackName("plain"), "plain");
}

TEST_F(PlayerScan, WalkTakesVisibleMediaOnly) {
    std::string r = mkdir("lib");
    std::string keep1 = touch("lib/a.mp3"), keep2 = touch("lib/sub/deeper/b.MKV"), keep3 = touch("lib/c.d/e.ogg");
    touch("lib/.hidden.mp3");
    touch("lib/.cache/x.mp3");
    touch("lib/sub/.git/deep/y.flac");
    touch("lib/notes.txt");
    touch("lib/partial.mp3.part");
    touch("elsewhere/linked.mp3");
    ASSERT_EQ(::symlink((root + "/elsewhere/linked.mp3").c_str(), (r + "/link.mp3").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (r + "/linkdir").c_str()), 0);
    ASSERT_EQ(::mkfifo((r + "/pipe.mp3").c_str(), 0600), 0);

    auto n = scanIndexedDir(state, r);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    std::vector<std::string> want = {keep1, keep3, keep2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sortedLibrary(), want);
    EXPECT_EQ(state.durations.size(), 3u);
    EXPECT_EQ(state.search_index.size(), 3u);  // keys built at once while the index is complete
    // A second scan adds nothing.
    EXPECT_EQ(scanIndexedDir(state, r).value(), 0u);
    EXPECT_EQ(state.library.size(), 3u);
}

// However the root is written (through a link, with "." or "..", a trailing slash), what the
// walk stores is the one resolved path of each file, so that the same tree reached another way
// adds nothing; links inside the tree are still never followed.
TEST_F(PlayerScan, WalkStoresResolvedPathsWhateverTheRootsSpelling) {
    std::string r = mkdir("tree");
    std::string a = touch("tree/a.mp3"), b = touch("tree/sub/b.ogg");
    touch("outside/far.mp3");
    ASSERT_EQ(::symlink((root + "/outside").c_str(), (r + "/sub/jump").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/outside/far.mp3").c_str(), (r + "/near.mp3").c_str()), 0);
    ASSERT_EQ(::symlink(r.c_str(), (root + "/alias").c_str()), 0);
    const std::string spellings[] = {root + "/alias", root + "/alias/", root + "/./tree/sub/..", r + "//", r};
    for (const auto& spelled : spellings) {
        State s;
        auto n = scanIndexedDir(s, spelled);
        ASSERT_TRUE(n) << spelled;
        EXPECT_EQ(*n, 2u) << spelled;
        auto got = s.library;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{a, b})) << spelled;
        for (const auto& other : spellings)
            EXPECT_EQ(scanIndexedDir(s, other).value(), 0u) << spelled << " then " << other;
        deinit(s);
    }
}

TEST_F(PlayerScan, DuplicateCheckFollowsLibraryChangesMadeElsewhere) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.mp3"), c = touch("m/c.mp3");
    ASSERT_EQ(insertLibrary(state, a).value(), 0u);
    ASSERT_EQ(insertLibrary(state, b).value(), 1u);
    // Entries removed by someone else (a root taken out of an index) and the loader's list.
    state.library.erase(state.library.begin());
    state.durations.erase(state.durations.begin());
    EXPECT_EQ(insertLibrary(state, b).value(), 0u);
    EXPECT_EQ(insertLibrary(state, a).value(), 1u);
    state.library = {c, a};  // same length: the change must be announced
    invalidateLibraryLookup(state);
    EXPECT_EQ(insertLibrary(state, root + "/m/./c.mp3").value(), 0u);
    EXPECT_EQ(insertLibrary(state, a).value(), 1u);
    EXPECT_EQ(insertLibrary(state, b).value(), 2u);
}

TEST_F(PlayerScan, RootInsideHiddenFolderAndSwitches) {
    std::string r = mkdir(".stash/root");
    std::string a = touch(".stash/root/a.mp3"), v = touch(".stash/root/v.mp4");
    state.include_video = false;
    EXPECT_EQ(scanIndexedDir(state, r).value(), 1u);
    EXPECT_EQ(state.library, std::vector<std::string>{a});
    state.include_video = true;
    state.include_audio = false;
    EXPECT_EQ(scanIndexedDir(state, r).value(), 1u);
    EXPECT_EQ(state.library, (std::vector<std::string>{a, v}));
}

TEST_F(PlayerScan, MissingOrOverlongRootIsNoError) {
    EXPECT_EQ(scanIndexedDir(state, root + "/nope").value(), 0u);
    EXPECT_EQ(scanIndexedDir(state, std::string(5000, 'a')).value(), 0u);
    EXPECT_EQ(scanIndexedDir(state, touch("file.mp3")).value(), 0u);
}

// A folder whose path reaches the path limit cannot be opened, even by root: the walk leaves it
// out and goes on with the rest of the tree.
std::string makeTooDeepFolder(const std::string& base) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    std::string name(200, 'd');
    size_t len = base.size();
    while (len < 4200) {
        ::mkdirat(fd, name.c_str(), 0700);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        len += 201;
    }
    int f = ::openat(fd, "deep.mp3", O_WRONLY | O_CREAT, 0600);
    ::close(f);
    ::close(fd);
    return base;
}

TEST_F(PlayerScan, FolderThatCannotBeOpenedIsSkippedOnceAndTheWalkGoesOn) {
    std::string r = mkdir("tree");
    std::string a = touch("tree/a.mp3");
    makeTooDeepFolder(mkdir("tree/deep"));
    std::string b = touch("tree/deep/b.mp3"), c = touch("tree/zz/c.ogg");
    testing::internal::CaptureStderr();
    auto n = scanIndexedDir(state, r);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    std::vector<std::string> want = {a, b, c};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sortedLibrary(), want);
    // One warning, for the one folder that could not be opened.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.starts_with("warning: player: scan skipped folder " + r + "/deep/ddd")) << log;
    EXPECT_NE(log.find(" (NameTooLong)\n"), std::string::npos) << log;

    // The scan commands carry on to the save.
    ASSERT_TRUE(init(state));
    std::string good = mkdir("good");
    std::string g = touch("good/g.mp3");
    state.indexes[0].roots = {r, good};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(autoIndex(state, false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status(), "indexed 1 new items in Local Media");
    EXPECT_NE(readStateFile().find(g + "\n"), std::string::npos);
}

TEST_F(PlayerScan, DiscoveryLooksOnlyAtInjectedPlaces) {
    std::string m1 = mkdir("home/music"), m2 = mkdir("home/films");
    std::string mnt = mkdir("mnt");
    std::string disk = mkdir("mnt/disk1"), disk_music = mkdir("mnt/disk1/musique");
    mkdir("mnt/.hidden/music");
    touch("mnt/file");
    mkdir("elsewhere/videos");
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (mnt + "/link").c_str()), 0);
    std::string cand = mkdir("fixed");
    discovery.candidates = {cand, root + "/missing", m1};  // m1 again: added once
    discovery.mount_bases = {mnt, root + "/nobase"};
    auto dirs = discoverMediaDirs(discovery);
    EXPECT_EQ(dirs, (std::vector<std::string>{m1, m2, cand, disk, disk_music}));
}

TEST_F(PlayerScan, AutoIndexStatusesAndQueueSeeding) {
    ASSERT_TRUE(init(state));
    EXPECT_EQ(state.indexes[0].roots.size(), 0u);
    ASSERT_TRUE(autoIndex(state, false));
    EXPECT_EQ(status(), "add a folder to this index first");
    EXPECT_FALSE(fsutil::exists(stateFile()));

    // Without roots, discovered folders are scanned; the status names the index.
    touch("home/music/one.mp3");
    touch("home/music/two.flac");
    ASSERT_TRUE(autoIndex(state, true));
    EXPECT_EQ(status(), "indexed 2 new items in Local Media");
    EXPECT_EQ(state.playlists[0].items.size(), 2u);
    EXPECT_GT(state.last_scan_ns, 0);
    EXPECT_TRUE(state.search_pending);
    EXPECT_NE(readStateFile().find("one.mp3"), std::string::npos);

    ASSERT_TRUE(autoIndex(state, false));
    EXPECT_EQ(status(), "scanned Local Media; no new tracks");
}

TEST_F(PlayerScan, ScanSpecificDirStatuses) {
    ASSERT_TRUE(init(state));
    std::string d = mkdir("x");
    ASSERT_TRUE(scanSpecificDir(state, d));
    EXPECT_EQ(status(), "scanned " + d + "; no new media");
    touch("x/a.opus");
    ASSERT_TRUE(scanSpecificDir(state, d));
    EXPECT_EQ(status(), "indexed 1 items from " + d);
    // A message longer than the status line is not shown at all.
    std::string longDir = mkdir(std::string(150, 'L'));
    ASSERT_TRUE(scanSpecificDir(state, longDir));
    EXPECT_EQ(status(), "saved 1 playlists");
}

TEST_F(PlayerScan, RootsAreResolvedAndUnique) {
    MediaIndex idx{"i", {}};
    std::string real = mkdir("real");
    ASSERT_EQ(::symlink(real.c_str(), (root + "/alias").c_str()), 0);
    EXPECT_TRUE(addRootToIndex(idx, root + "/alias").value());
    EXPECT_FALSE(addRootToIndex(idx, real).value());
    EXPECT_FALSE(addRootToIndex(idx, root + "/missing").value());
    EXPECT_FALSE(addRootToIndex(idx, touch("f.mp3")).value());
    EXPECT_EQ(idx.roots, std::vector<std::string>{real});
}

TEST_F(PlayerScan, DropsOfFilesAndFolders) {
    ASSERT_TRUE(init(state));
    std::string folder = mkdir("dropme");
    std::string f1 = touch("dropme/a.mp3"), f2 = touch("dropme/b.mp3");
    std::string loose = touch("loose/v.mkv");
    state.include_video = false;

    auto out = dropPaths(state, std::vector<std::string>{folder});
    EXPECT_EQ(out.folders, 1u);
    ASSERT_TRUE(out.chosen);
    EXPECT_EQ(*out.chosen, 0u);
    EXPECT_EQ(state.indexes[0].roots, std::vector<std::string>{folder});

    // A video dropped as a file is added although scans skip videos; its folder becomes a root.
    out = dropPaths(state, std::vector<std::string>{"", loose, root + "/nothing.txt"});
    EXPECT_EQ(out.files, 1u);
    EXPECT_EQ(out.folders, 0u);
    ASSERT_TRUE(out.chosen);
    EXPECT_EQ(state.library[*out.chosen], loose);
    EXPECT_EQ(state.current_index, *out.chosen);
    EXPECT_EQ(state.active_source, PlaybackSource::library);
    EXPECT_EQ(state.playlists[0].items, std::vector<std::string>{loose});
    EXPECT_EQ(state.indexes[0].roots.back(), root + "/loose");
    EXPECT_NE(readStateFile().find(loose), std::string::npos);

    // The same folder again adds nothing: nothing counted, nothing saved.
    std::string before = readStateFile();
    out = dropPaths(state, std::vector<std::string>{folder});
    EXPECT_EQ(out.folders, 0u);
    EXPECT_EQ(status(), "drop a media file or folder to add it");
    EXPECT_EQ(readStateFile(), before);

    // A known file counts and becomes the current track again.
    out = dropPaths(state, std::vector<std::string>{f2});
    EXPECT_EQ(out.files, 1u);
    EXPECT_EQ(state.library[state.current_index], f2);
    (void)f1;
}

TEST_F(PlayerScan, ManualPathBox) {
    ASSERT_TRUE(init(state));
    struct Step {
        std::string typed;
        std::string status;
    };
    std::string folder = mkdir("typed");
    std::string file = touch("solo/song.m4a");
    const Step steps[] = {
        {"   ", "type a media file or folder path first"},
        {" " + folder + "\t", "scanned " + folder + "; no new media"},
        {file, "added song.m4a"},
        {file, "already indexed and already in playlist"},
        {root + "/solo/missing.mp3", "file missing, duplicate, or unsupported"},
        {touch("solo/readme.txt"), "file missing, duplicate, or unsupported"},
    };
    for (auto& s : steps) {
        state.manual_path.set(s.typed, 511);
        addManualPath(state);
        EXPECT_EQ(status(), s.status) << s.typed;
    }
    EXPECT_EQ(state.indexes[0].roots, std::vector<std::string>{folder});  // added although empty

    // Known to the playlist but new to the library.
    std::string other = touch("solo/other.mp3");
    state.playlists[0].items.push_back(other);
    state.manual_path.set(other, 511);
    addManualPath(state);
    EXPECT_EQ(status(), "indexed other.mp3; playlist already had it");
}

TEST_F(PlayerScan, RenameIndex) {
    ASSERT_TRUE(init(state));
    state.index_name.set("  \t", 95);
    renameSelectedIndex(state);
    EXPECT_EQ(status(), "type an index name first");
    state.index_name.set("  Films  ", 95);
    renameSelectedIndex(state);
    EXPECT_EQ(status(), "renamed index to Films");
    EXPECT_EQ(state.indexes[0].name, "Films");
    EXPECT_NE(readStateFile().find("[I]Films\n"), std::string::npos);
}

TEST_F(PlayerScan, HeadlessReindexDropsStaleRootsAndSkipsFailingOnes) {
    std::string keep = mkdir("keep"), gone = mkdir("gone"), deep = mkdir("deep");
    std::string a = touch("keep/a.mp3");
    makeTooDeepFolder(deep);
    std::string lost = touch("gone/lost.mp3");
    writeStateFile("#velmoranyorn-player-v2\n#include_audio:0\n#include_video:0\n[I]Main\n" + gone + "\n" + deep +
                   "\n" + keep + "\n[/I]\n[L]\n" + lost + "\n[/L]\n");
    ASSERT_EQ(::unlink(lost.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(reindexHeadless(state));
    testing::internal::GetCapturedStderr();
    // The vanished root is gone from the index; the vanished file stays in the library; the
    // failing root did not stop the one after it.
    EXPECT_EQ(state.indexes[0].roots, (std::vector<std::string>{deep, keep}));
    EXPECT_EQ(state.library, (std::vector<std::string>{lost, a}));
    EXPECT_TRUE(state.include_audio);
    std::string text = readStateFile();
    EXPECT_NE(text.find("#include_audio:1\n#include_video:1\n"), std::string::npos);
    EXPECT_EQ(text.find(gone + "\n"), std::string::npos);
    EXPECT_EQ(state.discovery, &discovery);
}

}  // namespace
