// The media-tool lookup: variable, candidates beside the executable, candidates in the working
// directory (only when nobody else could have planted them), bare name.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "media_tools.hpp"
#include "platform/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
    std::string root;
    std::string oldCwd;
    mode_t oldMask;
    Tree() {
        oldMask = ::umask(022);  // the candidates' folders must not come out group-writable
        root = *fsutil::makeTempDir("vy-media-tools-");
        oldCwd = fs::current_path().string();
        fs::create_directories(root + "/cwd");
        fs::current_path(root + "/cwd");
        fs::create_directories(root + "/app/bin");  // the executable's folder (for "..")
    }
    ~Tree() {
        fs::current_path(oldCwd);
        fsutil::removeTree(root);
        ::umask(oldMask);
    }
    // Creates a file (and its folders, 0755) relative to the root; returns the path given.
    static void touch(const std::string& path, unsigned mode = 0755) {
        fs::create_directories(fs::path(path).parent_path());
        FILE* f = std::fopen(path.c_str(), "w");
        std::fclose(f);
        ::chmod(path.c_str(), mode);
    }
    std::string exe() const { return root + "/app/bin/velmoranyorn"; }
};

struct Case {
    const char* name;
    std::vector<std::string> files;           // under root ("cwd/..." = working directory)
    std::optional<std::string> env;           // "@" stands for the root
    bool with_exe;
    std::string tool;
    std::string want;                         // "@" stands for the root
};

std::string expand(std::string s, const std::string& root) {
    for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, root);
    return s;
}

}  // namespace

TEST(MediaTools, LookupTable) {
    const Case cases[] = {
        {"variable trimmed of blanks", {"opt/x/ffmpeg"}, "  @/opt/x/ffmpeg\n", true, "ffmpeg", "@/opt/x/ffmpeg"},
        {"variable wins over candidates", {"opt/x/ffmpeg", "app/bin/ffmpeg/ffmpeg"}, "@/opt/x/ffmpeg", true, "ffmpeg",
         "@/opt/x/ffmpeg"},
        {"variable naming a missing file falls through", {"app/bin/ffmpeg/ffmpeg"}, "@/nope/ffmpeg", true, "ffmpeg",
         "@/app/bin/ffmpeg/ffmpeg"},
        {"variable of spaces falls through", {}, "   ", true, "ffplay", "ffplay"},
        {"relative variable checked from the working directory", {"cwd/tools/ff"}, "tools/ff", true, "ffmpeg",
         "tools/ff"},
        {"beside the executable, first folder first", {"app/bin/ffmpeg/ffprobe", "app/libs/ffmpeg/bin/ffprobe"},
         std::nullopt, true, "ffprobe", "@/app/bin/ffmpeg/ffprobe"},
        {"../libs/ffmpeg/bin before ../lib/ffmpeg", {"app/libs/ffmpeg/bin/ffplay", "app/lib/ffmpeg/ffplay"},
         std::nullopt, true, "ffplay", "@/app/bin/../libs/ffmpeg/bin/ffplay"},
        {"../lib/ffmpeg, path not normalised", {"app/lib/ffmpeg/ffprobe"}, std::nullopt, true, "ffprobe",
         "@/app/bin/../lib/ffmpeg/ffprobe"},
        {"executable candidates before the working directory", {"app/lib/ffmpeg/ffmpeg", "cwd/libs/ffmpeg/bin/ffmpeg"},
         std::nullopt, true, "ffmpeg", "@/app/bin/../lib/ffmpeg/ffmpeg"},
        {"working directory libs", {"cwd/libs/ffmpeg/bin/ffmpeg", "cwd/murrelantkit/libs/ffmpeg/bin/ffmpeg"},
         std::nullopt, true, "ffmpeg", "libs/ffmpeg/bin/ffmpeg"},
        {"working directory kit folder", {"cwd/murrelantkit/libs/ffmpeg/bin/ffprobe"}, std::nullopt, true, "ffprobe",
         "murrelantkit/libs/ffmpeg/bin/ffprobe"},
        {"executable path unknown: only the working directory", {"app/bin/ffmpeg/ffmpeg", "cwd/libs/ffmpeg/bin/ffmpeg"},
         std::nullopt, false, "ffmpeg", "libs/ffmpeg/bin/ffmpeg"},
        {"nothing anywhere: bare ffmpeg", {}, std::nullopt, true, "ffmpeg", "ffmpeg"},
        {"nothing anywhere: bare ffplay", {}, std::nullopt, true, "ffplay", "ffplay"},
        {"nothing anywhere: bare ffprobe", {}, std::nullopt, false, "ffprobe", "ffprobe"},
        {"other tools are not taken for this one", {"app/bin/ffmpeg/ffmpeg"}, std::nullopt, true, "ffplay", "ffplay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        for (const auto& f : c.files) Tree::touch(t.root + "/" + f);
        media_tools::Inputs in;
        if (c.env) in.env_value = expand(*c.env, t.root);
        if (c.with_exe) in.exe_path = t.exe();
        auto got = media_tools::resolveWith(in, c.tool);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expand(c.want, t.root));
    }
}

// Existence is all that counts: a file that cannot be executed is still the answer, and
// starting it fails later where the caller reports it.
TEST(MediaTools, NonExecutableCandidateIsReturned) {
    Tree t;
    Tree::touch(t.root + "/app/bin/ffmpeg/ffmpeg", 0644);
    auto got = media_tools::resolveWith({std::nullopt, t.exe()}, "ffmpeg");
    EXPECT_EQ(*got, t.root + "/app/bin/ffmpeg/ffmpeg");
}

// A folder the user only changes into must not choose the program: candidates in the working
// directory count only when they and their folders are the user's (or root's) and closed to
// group and others.
TEST(MediaTools, WorkingDirectoryCandidateNeedsSafeOwnership) {
    struct Perm {
        const char* name;
        const char* path;  // under cwd, chmod'ed to mode after creation
        unsigned mode;
        bool other_owner;
    };
    const Perm perms[] = {
        {"file writable by group", "libs/ffmpeg/bin/ffmpeg", 0775, false},
        {"file writable by others", "libs/ffmpeg/bin/ffmpeg", 0757, false},
        {"folder writable by others", "libs/ffmpeg", 0777, false},
        {"top folder writable by group", "libs", 0775, false},
        {"file owned by another user", "libs/ffmpeg/bin/ffmpeg", 0755, true},
        {"folder owned by another user", "libs/ffmpeg/bin", 0755, true},
    };
    for (const auto& p : perms) {
        SCOPED_TRACE(p.name);
        if (p.other_owner && ::geteuid() != 0) continue;  // only root can give files away
        Tree t;
        Tree::touch(t.root + "/cwd/libs/ffmpeg/bin/ffmpeg");
        Tree::touch(t.root + "/cwd/murrelantkit/libs/ffmpeg/bin/ffmpeg");
        std::string target = t.root + "/cwd/" + p.path;
        ASSERT_EQ(::chmod(target.c_str(), p.mode), 0);
        if (p.other_owner) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        EXPECT_FALSE(media_tools::trustedRelative("libs/ffmpeg/bin/ffmpeg"));
        // The unsafe copy is passed over; the next safe candidate is taken.
        EXPECT_EQ(*media_tools::resolveWith({std::nullopt, t.exe()}, "ffmpeg"), "murrelantkit/libs/ffmpeg/bin/ffmpeg");
    }
    Tree t;
    Tree::touch(t.root + "/cwd/libs/ffmpeg/bin/ffmpeg", 0700);
    EXPECT_TRUE(media_tools::trustedRelative("libs/ffmpeg/bin/ffmpeg"));
}

// An explicit variable is the user's own choice and is not subject to the working-directory
// rule; the environment is read on every call.
TEST(MediaTools, ResolveReadsTheEnvironment) {
    Tree t;
    Tree::touch(t.root + "/cwd/mine/ffprobe", 0777);
    ::setenv("VELMORANYORN_FFPROBE_BIN", "\tmine/ffprobe \r\n", 1);
    EXPECT_EQ(*media_tools::resolveFfprobe(), "mine/ffprobe");
    ::setenv("VELMORANYORN_FFPROBE_BIN", "missing/ffprobe", 1);
    EXPECT_EQ(*media_tools::resolveFfprobe(), "ffprobe");
    ::unsetenv("VELMORANYORN_FFPROBE_BIN");
    EXPECT_EQ(*media_tools::resolveFfmpeg(), "ffmpeg");
}
