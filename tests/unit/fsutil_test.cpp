// Atomic replacement of the files a user cares about: links kept (where the kernel would follow
// them), stale temporaries of interrupted saves removed, modes as asked, a full disk survived;
// the temporary folder and the shared readers of files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "small_disk.hpp"
#include "platform/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

struct Folder {
    std::string path = *fsutil::makeTempDir("vy-fsutil-");
    ~Folder() { fsutil::removeTree(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string contentsOf(const std::string& p) { return fsutil::readFile(p).value_or("<missing>"); }

unsigned modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void age(const std::string& p, int seconds) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds;
    tv[1] = tv[0];
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

}  // namespace

// Saving through a link (dotfile managers link config.json) replaced the link with a plain
// file and left the target with the old content.
TEST(AtomicWrite, LinksStayAndTheirTargetIsReplaced) {
    Folder d;
    ASSERT_TRUE(fsutil::makeDir(d / "dots"));
    ASSERT_TRUE(fsutil::makeDir(d / "home"));
    ASSERT_TRUE(fsutil::writeFile(d / "dots/config.json", "old", 0644));
    struct Case {
        const char* name;
        std::string target;  // as stored in the link
    } cases[] = {
        {"absolute", d / "dots/config.json"},
        {"relative", "../dots/config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((d / "home/config.json").c_str());
        ASSERT_EQ(::symlink(c.target.c_str(), (d / "home/config.json").c_str()), 0);
        ASSERT_TRUE(fsutil::writeFileAtomic(d / "home/config.json", std::string("new ") + c.name));
        EXPECT_TRUE(fs::is_symlink(d / "home/config.json"));
        EXPECT_EQ(contentsOf(d / "dots/config.json"), std::string("new ") + c.name);
        EXPECT_EQ(modeOf(d / "dots/config.json"), 0600u);
        EXPECT_EQ(namesIn(d / "dots"), std::vector<std::string>{"config.json"});
        EXPECT_EQ(namesIn(d / "home"), std::vector<std::string>{"config.json"});
    }
    // A chain of links ends at the file; a dangling link gets its target created.
    ASSERT_EQ(::symlink("config.json", (d / "home/chain").c_str()), 0);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "home/chain", "chained"));
    EXPECT_EQ(contentsOf(d / "dots/config.json"), "chained");
    ASSERT_EQ(::symlink((d / "dots/absent").c_str(), (d / "home/dangling").c_str()), 0);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "home/dangling", "made"));
    EXPECT_TRUE(fs::is_symlink(d / "home/dangling"));
    EXPECT_EQ(contentsOf(d / "dots/absent"), "made");
    // A loop is an error and writes nothing.
    ASSERT_EQ(::symlink("loop-b", (d / "home/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (d / "home/loop-b").c_str()), 0);
    EXPECT_EQ(fsutil::writeFileAtomic(d / "home/loop-a", "x").error(), Error::SymLinkLoop);
}

// kill -9 between creating the temporary file and the rename left it behind for good (a
// second copy of config.json with the API key, megabytes of playlist state).
TEST(AtomicWrite, StaleTemporariesOfTheSameNameAreRemoved) {
    Folder d;
    struct Entry {
        std::string name;
        int age_s;
        bool stays;
    } entries[] = {
        {".state.m3u.tmp-AbC123", 120, false},     // ours, stale
        {".state.m3u.tmp-XyZ789", 61, false},      // ours, stale
        {".state.m3u.tmp-Fresh1", 5, true},        // a save running right now
        {".other.m3u.tmp-AbC123", 120, true},      // another file's
        {".state.m3u.tmp-AbC1234", 120, true},     // not our pattern
        {".state.m3u.tmp-Ab.123", 120, true},      // not our pattern
        {"state.m3u.tmp-AbC123", 120, true},       // not our pattern
    };
    for (const auto& e : entries) {
        ASSERT_TRUE(fsutil::writeFile(d / e.name, "leftover"));
        age(d / e.name, e.age_s);
    }
    // A stale-looking link and folder are not ours to remove.
    ASSERT_EQ(::symlink("/etc/hostname", (d / ".state.m3u.tmp-Link01").c_str()), 0);
    age(d / ".state.m3u.tmp-Link01", 120);
    ASSERT_TRUE(fsutil::makeDir(d / ".state.m3u.tmp-Dir001"));
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "state.m3u", "state"));
    EXPECT_EQ(contentsOf(d / "state.m3u"), "state");
    for (const auto& e : entries) EXPECT_EQ(fs::exists(d / e.name), e.stays) << e.name;
    EXPECT_TRUE(fs::is_symlink(d / ".state.m3u.tmp-Link01"));
    EXPECT_TRUE(fs::is_directory(d / ".state.m3u.tmp-Dir001"));
}

TEST(AtomicWrite, ModeExactOrLessTheUmask) {
    Folder d;
    struct Umask {
        mode_t old = ::umask(027);
        ~Umask() { ::umask(old); }
    } umask_027;
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "exact", "x", 0644));
    EXPECT_EQ(modeOf(d / "exact"), 0644u);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "umasked", "x", 0666, true));
    EXPECT_EQ(modeOf(d / "umasked"), 0640u);
    ::umask(0);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "umasked", "y", 0666, true));
    EXPECT_EQ(modeOf(d / "umasked"), 0666u);
    EXPECT_EQ(contentsOf(d / "umasked"), "y");
    // A failed save leaves the old file and no temporary.
    ASSERT_TRUE(fsutil::makeDir(d / "sub"));
    ASSERT_TRUE(fsutil::makeDir(d / "sub/target"));
    EXPECT_FALSE(fsutil::writeFileAtomic(d / "sub/target", "z"));
    EXPECT_EQ(namesIn(d / "sub"), std::vector<std::string>{"target"});
}

namespace {

// The uid of `nobody`, or -1 when the test cannot hand files to another user (not root).
uid_t otherUser() {
    if (::geteuid() != 0) return static_cast<uid_t>(-1);
    struct passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}


}  // namespace

// fsutil::writeFileAtomic walked links itself, so the kernel's rule against links planted in a
// sticky world-writable folder (/tmp) never applied: anyone could point our save anywhere.
TEST(AtomicWrite, LinksInStickySharedFoldersOnlyWhereTheKernelFollowsThem) {
    Folder d;
    ASSERT_TRUE(fsutil::makeDir(d / "dots"));
    const uid_t other = otherUser();
    struct Case {
        const char* name;
        mode_t folder_mode;
        bool folder_is_others;  // the shared folder belongs to the other user
        bool link_is_others;    // the link belongs to the other user
        bool followed;
    } cases[] = {
        {"our link in a sticky shared folder", 01777, false, false, true},
        {"the folder owner's link", 01777, true, true, true},
        {"another user's link in our sticky shared folder", 01777, false, true, false},
        {"another user's link in a folder that is not sticky", 0777, false, true, true},
        {"another user's link in a sticky folder only we write", 01755, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.folder_is_others || c.link_is_others) && other == static_cast<uid_t>(-1)) continue;
        const std::string shared = d / "shared";
        fsutil::removeTree(shared);
        ASSERT_TRUE(fsutil::makeDir(shared));
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        if (c.folder_is_others) ASSERT_EQ(::chown(shared.c_str(), other, static_cast<gid_t>(-1)), 0);
        ASSERT_TRUE(fsutil::writeFile(d / "dots/target", "old", 0600));
        const std::string link = shared + "/state";
        ASSERT_EQ(::symlink((d / "dots/target").c_str(), link.c_str()), 0);
        if (c.link_is_others) ASSERT_EQ(::lchown(link.c_str(), other, static_cast<gid_t>(-1)), 0);
        auto rc = fsutil::writeFileAtomic(link, "new");
        if (c.followed) {
            ASSERT_TRUE(rc) << errors::name(rc.error());
            EXPECT_EQ(contentsOf(d / "dots/target"), "new");
        } else {
            ASSERT_FALSE(rc);
            EXPECT_EQ(rc.error(), Error::SymLinkRefused);
            EXPECT_EQ(contentsOf(d / "dots/target"), "old");
            EXPECT_EQ(namesIn(shared), std::vector<std::string>{"state"}) << "no temporary left";
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }
    if (other == static_cast<uid_t>(-1)) GTEST_SKIP() << "links of another user need root";
}

// A link refused by O_NOFOLLOW was reported as SymLinkLoop, which sends the user looking for a
// loop that is not there.
TEST(NoFollow, APlantedLinkIsRefusedNotALoop) {
    Folder d;
    ASSERT_EQ(::symlink("/etc/hostname", (d / "planted").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b", (d / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (d / "loop-b").c_str()), 0);
    struct Case {
        std::string path;
        Error want;
    } cases[] = {
        {d / "planted", Error::SymLinkRefused},
        {d / "loop-a", Error::SymLinkRefused},  // the link itself is what O_NOFOLLOW refuses
        {d / "loop-a/x", Error::SymLinkLoop},   // a real loop on the way
        {d / "missing/x", Error::FileNotFound},
    };
    for (const auto& c : cases) {
        int fd = ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_LT(fd, 0) << c.path;
        EXPECT_EQ(fsutil::noFollowError(c.path, errno), c.want) << c.path;
    }
    EXPECT_EQ(errors::name(Error::SymLinkRefused), "SymLinkRefused");
}

// An empty TMPDIR ("TMPDIR=" in a shell) put temporary files into the root folder.
TEST(TempDirs, TemporaryFolderFromTheEnvironment) {
    const char* saved = std::getenv("TMPDIR");
    std::string keep = saved ? saved : "";
    struct Case {
        const char* value;  // nullptr: unset
        const char* want;
    } cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"/x/y///", "/x/y"}, {"/x/y", "/x/y"}, {"///", ""}, {"rel/", "rel"}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("TMPDIR", c.value, 1);
        else ::unsetenv("TMPDIR");
        EXPECT_EQ(fsutil::tmpDir(), c.want) << (c.value ? c.value : "(unset)");
    }
    ::setenv("TMPDIR", "", 1);
    auto dir = fsutil::TempDir::make("vy-empty-tmpdir-");
    if (saved) ::setenv("TMPDIR", keep.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(dir) << errors::name(dir.error());
    EXPECT_TRUE(dir->path().starts_with("/tmp/vy-empty-tmpdir-")) << dir->path();
}

// The private folder of one operation: 0700, and gone with everything in it when the value
// goes, also after a move (the moved-from value removes nothing).
TEST(TempDirs, PrivateFolderRemovedAtScopeExit) {
    std::string path;
    {
        auto made = fsutil::TempDir::make("vy-tempdir-");
        ASSERT_TRUE(made);
        fsutil::TempDir dir = std::move(*made);
        path = dir.path();
        EXPECT_EQ(modeOf(path), 0700u);
        EXPECT_EQ(dir.file("speech.wav"), path + "/speech.wav");
        ASSERT_TRUE(fsutil::writeFile(dir.file("speech.wav"), "x"));
        ASSERT_TRUE(fsutil::makeDir(dir.file("sub")));
        ASSERT_TRUE(fsutil::writeFile(dir.file("sub/f"), "y"));
        fsutil::TempDir moved = std::move(dir);
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(dir.path().empty());
    }
    EXPECT_FALSE(fs::exists(path));
}

// The newest part of a file that grows by whole lines: the first line of the window is
// dropped only when the window starts inside it.
TEST(ReadNewest, WindowDropsOnlyAPartialFirstLine) {
    Folder d;
    struct Case {
        const char* name;
        std::string bytes;
        size_t window;
        std::string want;
    } cases[] = {
        {"shorter than the window", "a\nb\n", 10, "a\nb\n"},
        {"exactly the window", "a\nb\n", 4, "a\nb\n"},
        {"starts inside a line", "aaaa\nbb\ncc\n", 5, "cc\n"},
        {"starts on the line feed ending a line", "aaaa\nbb\ncc\n", 7, "bb\ncc\n"},
        {"starts on a line", "aaaa\nbb\ncc\n", 6, "bb\ncc\n"},
        {"no line feed in the window", "aaaaaaaaaa", 4, ""},
        {"empty", "", 4, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fsutil::writeFile(d / "f", c.bytes));
        auto got = fsutil::readNewest(d / "f", c.window);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    EXPECT_EQ(fsutil::readNewest(d / "missing", 4).error(), Error::FileNotFound);
    EXPECT_EQ(fsutil::readNewest(d.path, 4).error(), Error::IsDir);
}

// On a full disk the old file stays whole and no temporary is left beside it.
TEST(AtomicWrite, FullDiskKeepsTheOldFile) {
    Folder d;
    ASSERT_TRUE(fsutil::makeDir(d / "disk"));
    SmallDisk disk(d / "disk");
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string path = d / "disk/transcript.txt";
    ASSERT_TRUE(fsutil::writeFileAtomic(path, "thirty-five bytes of old transcript"));
    disk.fill();
    auto rc = fsutil::writeFileAtomic(path, std::string(4096, 'n'));
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), Error::NoSpaceLeft);
    EXPECT_EQ(contentsOf(path), "thirty-five bytes of old transcript");
    EXPECT_EQ(namesIn(d / "disk"), (std::vector<std::string>{"filler", "transcript.txt"}));
}

namespace {

// HOME pointed at a folder for one test, and back after it.
struct DataDirHome {
    Folder home;
    std::string data = home / ".velmoranyorn";
    std::string old;
    bool had = false;
    DataDirHome() {
        if (const char* h = std::getenv("HOME")) old = h, had = true;
        ::setenv("HOME", home.path.c_str(), 1);
    }
    ~DataDirHome() {
        if (had)
            ::setenv("HOME", old.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

}  // namespace

// The settings window made the data folder 0755, and no mode closed a folder an earlier
// version had left open: another local user read the editor's draft and untitled files, and
// could open the folder to take the listen daemon's lock.
TEST(DataDir, MadePrivateAndAnOpenFolderOfOursClosed) {
    {
        DataDirHome h;
        const mode_t mask = ::umask(0);
        auto made = fsutil::ensureDataDir();
        ::umask(mask);
        ASSERT_TRUE(made) << errors::name(made.error());
        EXPECT_EQ(*made, h.data);
        EXPECT_EQ(modeOf(h.data), 0700u);
    }
    // Group and other bits go; what the owner had stays (a read-only folder stays read-only).
    for (auto [before, after] : {std::pair{0755u, 0700u}, {0750u, 0700u}, {0555u, 0500u}, {0711u, 0700u}}) {
        DataDirHome h;
        ASSERT_EQ(::mkdir(h.data.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(h.data.c_str(), before), 0);
        ASSERT_TRUE(fsutil::ensureDataDir());
        EXPECT_EQ(modeOf(h.data), after) << std::oct << before;
        ::chmod(h.data.c_str(), 0700);
    }
    // A link to the folder: nothing is changed through it (it may lead to the home folder or the
    // root); a warning says so.
    {
        DataDirHome h;
        const std::string real = h.home / "elsewhere";
        ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
        ASSERT_EQ(::symlink(real.c_str(), h.data.c_str()), 0);
        ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
        ASSERT_TRUE(fsutil::ensureDataDir());
        EXPECT_EQ(modeOf(real), 0755u);
        EXPECT_EQ(fs::symlink_status(h.data).type(), fs::file_type::symlink);
    }
    // Every maker of a folder that may be the data folder goes through it; others keep their mode.
    {
        DataDirHome h;
        ASSERT_TRUE(fsutil::makeDirs(h.data + "/audio-history"));
        EXPECT_EQ(modeOf(h.data), 0700u);
        ASSERT_EQ(::chmod(h.data.c_str(), 0755), 0);
        ASSERT_TRUE(fsutil::ensureFolder(h.data, 0755));
        EXPECT_EQ(modeOf(h.data), 0700u);
        const std::string other = h.home / "notes";
        const mode_t mask = ::umask(0);
        auto made = fsutil::ensureFolder(other, 0755);
        ::umask(mask);
        ASSERT_TRUE(made);
        EXPECT_EQ(modeOf(other), 0755u);
    }
}
