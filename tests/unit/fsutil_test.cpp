// Atomic replacement of the files a user cares about: links kept, stale temporaries of
// interrupted saves removed, modes as asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

struct Folder {
    std::string path = *fsutil::makeTempDir("vy-fsutil-");
    ~Folder() { fsutil::removeTree(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string slurp(const std::string& p) { return fsutil::readFile(p).value_or("<missing>"); }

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
        EXPECT_EQ(slurp(d / "dots/config.json"), std::string("new ") + c.name);
        EXPECT_EQ(modeOf(d / "dots/config.json"), 0600u);
        EXPECT_EQ(namesIn(d / "dots"), std::vector<std::string>{"config.json"});
        EXPECT_EQ(namesIn(d / "home"), std::vector<std::string>{"config.json"});
    }
    // A chain of links ends at the file; a dangling link gets its target created.
    ASSERT_EQ(::symlink("config.json", (d / "home/chain").c_str()), 0);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "home/chain", "chained"));
    EXPECT_EQ(slurp(d / "dots/config.json"), "chained");
    ASSERT_EQ(::symlink((d / "dots/absent").c_str(), (d / "home/dangling").c_str()), 0);
    ASSERT_TRUE(fsutil::writeFileAtomic(d / "home/dangling", "made"));
    EXPECT_TRUE(fs::is_symlink(d / "home/dangling"));
    EXPECT_EQ(slurp(d / "dots/absent"), "made");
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
    EXPECT_EQ(slurp(d / "state.m3u"), "state");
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
    EXPECT_EQ(slurp(d / "umasked"), "y");
    // A failed save leaves the old file and no temporary.
    ASSERT_TRUE(fsutil::makeDir(d / "sub"));
    ASSERT_TRUE(fsutil::makeDir(d / "sub/target"));
    EXPECT_FALSE(fsutil::writeFileAtomic(d / "sub/target", "z"));
    EXPECT_EQ(namesIn(d / "sub"), std::vector<std::string>{"target"});
}
