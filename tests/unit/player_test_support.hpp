// Test support for the media player: a private temporary tree that is the test's HOME and
// TMPDIR, with helpers to lay out media files, and a discovery that never leaves the tree.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "player_tab.hpp"

namespace vytest {

class PlayerTree : public ::testing::Test {
protected:
    std::string root, home, tmp;
    player_tab::Discovery discovery;  // home only; no candidates, mount bases or default root
    player_tab::State state;

    void SetUp() override {
        // Directly under /tmp, not under TMPDIR: a status text that names a path is shown only
        // when it fits its 160 bytes, and a long TMPDIR or user name would push the tree's paths
        // past that.
        char d[] = "/tmp/vy-player-XXXXXX";
        ASSERT_NE(::mkdtemp(d), nullptr) << std::strerror(errno);
        // Resolved, so that paths compare with what the player stores.
        char* real = ::realpath(d, nullptr);
        root = real;
        std::free(real);
        home = root + "/home";
        tmp = root + "/tmp";
        ASSERT_TRUE(fsutil::makeDir(home));
        ASSERT_TRUE(fsutil::makeDir(tmp));
        saved_home_ = getenvOr("HOME");
        saved_tmp_ = getenvOr("TMPDIR");
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        discovery.home = home;
        state.discovery = &discovery;
    }
    void TearDown() override {
        player_tab::deinit(state);
        restore("HOME", saved_home_);
        restore("TMPDIR", saved_tmp_);
        // rm copes with trees deeper than PATH_MAX, which some tests build.
        process::run({"rm", "-rf", root});
    }

    // Creates the file (and its folders) under the tree and returns its full path.
    std::string touch(std::string_view rel, std::string_view content = "x") {
        std::string p = root + "/" + std::string(rel);
        auto slash = p.rfind('/');
        EXPECT_TRUE(fsutil::makeDirs(p.substr(0, slash)));
        EXPECT_TRUE(fsutil::writeFile(p, content, 0644));
        return p;
    }
    std::string mkdir(std::string_view rel) {
        std::string p = root + "/" + std::string(rel);
        EXPECT_TRUE(fsutil::makeDirs(p));
        return p;
    }
    std::string stateFile() const { return home + "/.velmoranyorn/player_playlist.m3u"; }
    void writeStateFile(std::string_view text) {
        ASSERT_TRUE(fsutil::makeDirs(home + "/.velmoranyorn"));
        ASSERT_TRUE(fsutil::writeFile(stateFile(), text, 0644));
    }
    std::string readStateFile() const { return fsutil::readFile(stateFile()).value_or("<missing>"); }
    // A fresh state over the same HOME, initialised from the state file.
    void reload() {
        player_tab::deinit(state);
        state.discovery = &discovery;
        ASSERT_TRUE(player_tab::init(state));
    }
    std::string status() const { return std::string(state.status.view()); }
    // Runs the incremental search to its end.
    void finishSearch() {
        for (int i = 0; i < 1000 && (state.search_pending || state.search_index.size() < state.library.size()); ++i)
            ASSERT_TRUE(player_tab::advanceSearch(state));
    }

private:
    std::optional<std::string> saved_home_, saved_tmp_;
    static std::optional<std::string> getenvOr(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
};

}  // namespace vytest
