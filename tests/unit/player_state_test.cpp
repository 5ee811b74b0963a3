// The player state file: exact text of a save, round trip of everything persisted, the legacy
// plain path list, lines that do not fit (never a crash, never the rest lost), the atomic
// replacement, and an unreadable file that must never be overwritten.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "platform/strutil.hpp"
#include "player_test_support.hpp"

using namespace player_tab;

namespace {

// The fixture adds nothing to the shared player tree. Tests fill the state or write a state file
// by hand, drive it through init, loadState and saveState, then check the fields, the status text
// or the bytes on disk.
class PlayerState : public vytest::PlayerTree {};

TEST_F(PlayerState, FreshStartWithoutFileOrMediaFolders) {
    ASSERT_TRUE(init(state));
    ASSERT_EQ(state.playlists.size(), 1u);
    EXPECT_EQ(state.playlists[0].name, "Queue");
    ASSERT_EQ(state.indexes.size(), 1u);
    EXPECT_EQ(state.indexes[0].name, "Local Media");
    EXPECT_TRUE(state.indexes[0].roots.empty());
    // With no default root and no media folder under the home directory, the first status asks for
    // a folder path. The next test shows the other wording, used once a root is known but the
    // library is still empty.
    EXPECT_EQ(status(), "no media roots found yet; paste a folder path to index");
    EXPECT_TRUE(state.library_loaded);
    EXPECT_TRUE(state.search_pending);
    // Nothing is written by initialisation.
    EXPECT_FALSE(fsutil::exists(stateFile()));
}

TEST_F(PlayerState, DefaultRootAndDiscoveredFoldersShapeTheFirstStatus) {
    mkdir("home/music");
    // The default root becomes the only root of the first index. The library stays empty because
    // init records the folder without scanning it.
    discovery.default_root = mkdir("home/Music");
    ASSERT_TRUE(init(state));
    ASSERT_EQ(state.indexes[0].roots.size(), 1u);
    EXPECT_EQ(state.indexes[0].roots[0], home + "/Music");
    ASSERT_EQ(state.discovered_dirs.size(), 1u);
    EXPECT_EQ(status(), "library empty; click Auto or choose a scan root");
}

TEST_F(PlayerState, HomeUnsetFailsAfterCreatingQueueAndIndex) {
    unsetenv("HOME");
    // The playlist and the index are created before the state path is worked out, so a caller that
    // carries on after this error still has one of each to select. Saving needs HOME as well and
    // returns the same error.
    EXPECT_EQ(init(state).error(), Error::EnvironmentVariableNotFound);
    EXPECT_EQ(state.playlists.size(), 1u);
    EXPECT_EQ(state.indexes.size(), 1u);
    EXPECT_EQ(saveState(state).error(), Error::EnvironmentVariableNotFound);
}

TEST_F(PlayerState, SaveWritesTheExactFormat) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.mkv"), c = touch("m/c.flac");
    std::string r1 = mkdir("m"), r2 = mkdir("other");
    state.indexes = {{"Local Media", {r1}}, {"Films", {r2, r1}}};
    state.library = {a, b, c};
    // Durations are written with three decimals, so 3.0004 becomes 3.000. A zero means unknown and
    // gets no line, which is why b is missing from the expected [M] section.
    state.durations = {212.5, 0, 3.0004};
    state.playlists = {{"Queue", {b, a}}, {"Empty", {}}};
    // The selected playlist (1) and the playing playlist (0) are separate values with separate
    // keys. Giving them different numbers shows that neither is written in place of the other.
    state.selected_playlist = 1;
    state.selected_index = 1;
    state.active_source = PlaybackSource::playlist;
    state.current_index = 1;
    state.current_playlist = 0;
    state.shuffle = true;
    state.last_scan_ns = -42;
    state.include_video = false;
    state.include_markdown = true;
    ASSERT_TRUE(saveState(state));
    // The order of the sections matters to the loader: a duration line finds its entry only among
    // library paths already read, so [L] has to come before [M]. Keys are written even when their
    // value is zero, and an empty playlist still gets its opening and closing markers.
    std::string want = "#velmoranyorn-player-v2\n#selected:1\n#selected_index:1\n#current_source:playlist\n"
                       "#current_index:1\n#current_playlist:0\n#shuffle:1\n#last_scan_ns:-42\n#include_audio:1\n"
                       "#include_video:0\n#include_markdown:1\n"
                       "[I]Local Media\n" + r1 + "\n[/I]\n[I]Films\n" + r2 + "\n" + r1 + "\n[/I]\n"
                       "[L]\n" + a + "\n" + b + "\n" + c + "\n[/L]\n"
                       "[M]\n212.500\t" + a + "\n3.000\t" + c + "\n[/M]\n"
                       "[P]Queue\n" + b + "\n" + a + "\n[/P]\n[P]Empty\n[/P]\n";
    EXPECT_EQ(readStateFile(), want);
    EXPECT_EQ(status(), "saved 2 playlists");
}

TEST_F(PlayerState, RoundTripKeepsWhatIsPersisted) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.mkv");
    std::string r1 = mkdir("m");
    ASSERT_TRUE(init(state));
    state.indexes = {{"Local Media", {r1}}, {"Second", {}}};
    // No file exists at the third path. Loading must not check the disk for library entries, or a
    // drive that is not mounted would empty the library at the next save.
    state.library = {a, b, "/gone/missing.ogg"};
    state.durations = {212.5, 0, 61};
    state.search_index.clear();
    state.playlists = {{"Queue", {b, a}}, {"Mix", {a}}};
    state.selected_index = 1;
    state.current_index = 2;
    state.shuffle = true;
    // This value is beyond 2^53, so reading it through a double would change its last digits. It
    // has to be parsed as a 64-bit integer.
    state.last_scan_ns = 1700000000123456789;
    state.include_audio = false;
    ASSERT_TRUE(saveState(state));
    // The first text is kept so that a save after the reload can be compared byte for byte. A
    // field that was read wrongly or reordered would show up there even without a check of its
    // own.
    std::string first = readStateFile();

    reload();
    ASSERT_EQ(state.library.size(), 3u);
    EXPECT_EQ(state.library[2], "/gone/missing.ogg");  // missing files stay in the library
    EXPECT_DOUBLE_EQ(state.durations[0], 212.5);
    EXPECT_DOUBLE_EQ(state.durations[1], 0);
    EXPECT_DOUBLE_EQ(state.durations[2], 61);
    ASSERT_EQ(state.indexes.size(), 2u);
    EXPECT_EQ(state.indexes[0].roots, std::vector<std::string>{r1});
    EXPECT_EQ(state.indexes[1].name, "Second");
    ASSERT_EQ(state.playlists.size(), 2u);
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{b, a}));
    EXPECT_EQ(state.playlists[1].name, "Mix");
    EXPECT_EQ(state.selected_index, 1u);
    EXPECT_EQ(state.current_index, 2u);
    EXPECT_TRUE(state.shuffle);
    EXPECT_EQ(state.last_scan_ns, 1700000000123456789);
    EXPECT_FALSE(state.include_audio);
    EXPECT_TRUE(state.search_index.empty());  // keys are built by the search step, not the loader
    EXPECT_EQ(status(), "loaded 3 library items across 2 playlists");
    ASSERT_TRUE(saveState(state));
    EXPECT_EQ(readStateFile(), first);
}

TEST_F(PlayerState, StoredSelectionsAreLimitedAndOnlyTheCurrentIndexSurvives) {
    std::string t[5];
    std::string lib, pl;
    for (int i = 0; i < 5; ++i) {
        t[i] = touch("m/t" + std::to_string(i) + ".mp3");
        pl += t[i] + "\n";
    }
    lib = t[0] + "\n" + t[1] + "\n" + t[2] + "\n";
    // The library gets three paths and the playlist five, so the limits applied to the stored
    // numbers can be told apart. The header is also accepted with a carriage return before its
    // line feed.
    writeStateFile("#velmoranyorn-player-v2\r\n#selected:7\n#current_source:playlist\n#current_index:2\n"
                   "#current_playlist:0\n#selected_index:9\n[L]\n" + lib + "[/L]\n[P]Queue\n" + pl + "[/P]\n");
    ASSERT_TRUE(init(state));
    // The stored source was the playlist, yet a load always comes back to the library here. The
    // stored index 2 is therefore counted against the three library paths, where it is the last
    // valid position.
    EXPECT_EQ(state.active_source, PlaybackSource::library);
    EXPECT_EQ(state.current_index, 2u);
    EXPECT_EQ(state.selected_playlist, 0u);
    EXPECT_EQ(state.selected_index, 0u);  // limited to the only index

    // Index 9 is past the end of two paths and is moved to the last one, 1, rather than reset to
    // 0.
    writeStateFile("#velmoranyorn-player-v2\n#current_index:9\n[L]\n" + t[0] + "\n" + t[1] + "\n[/L]\n");
    reload();
    EXPECT_EQ(state.current_index, 1u);
}

TEST_F(PlayerState, LinesThatDoNotFitAreIgnoredAndTheRestLoads) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.opus");
    std::string root = mkdir("m");
    // A key whose value cannot be read keeps its default: 12x leaves the scan time at 0. In the
    // index section, root/../m resolves to root itself and counts as a duplicate, and the folder
    // that does not exist is dropped.
    std::string text = "#velmoranyorn-player-v2\n"
                       "#shuffle:true\n#include_audio:yes\n#include_music:0\n#include_video:1\n"
                       "#last_scan_ns:12x\n#selected:-3\n\x01\x02garbage\xff\xfe\n"
                       "[I]\n" + root + "\n" + root + "/../m\n/no/such/root\n[/I]\n"
                       "[M]\n5\t" + a + "\n[/M]\n"  // before its library section: finds nothing
                       // Trimmed lines that a save would hand back as keys or markers are no paths.
                       "[L]\n" + a + "\n  " + a + "  \n" + root + "/notes.txt\n  #tag.mp3\n\t[I]live.mp3\n" + b +
                       "\n[/L]\n"
                       "[M]\n0\t" + a + "\n-4\t" + a + "\nnan\t" + b + "\ninf\t" + b + "\n1e999\t" + b +
                       "\nnotab " + b + "\n9.5\t/unknown.mp3\n7.25\t  " + b + "\n[/M]\n"
                       "[P]Queue\n" + a + "\n[/P]\t\nreadme.txt\n" + a + "\n[/P]\n"
                       "[P]Other\n" + a + "\n[/P]\n"
                       "stray line outside sections\n[/P]\n[/I]\n[P]Unclosed\n" + b;
    writeStateFile(text);
    ASSERT_TRUE(init(state));
    EXPECT_FALSE(state.shuffle);
    EXPECT_FALSE(state.include_audio);  // "yes" is not 1, and "#include_music:0" changes nothing
    EXPECT_EQ(state.last_scan_ns, 0);
    ASSERT_EQ(state.indexes.size(), 1u);
    // An index marker with nothing after it still opens an index, whose name is empty.
    EXPECT_EQ(state.indexes[0].name, "");
    EXPECT_EQ(state.indexes[0].roots, std::vector<std::string>{root});  // resolved duplicate and missing root dropped
    // The padded copy of a equals the first one after trimming and is not added again. The text
    // file has no media type, and the two padded lines read as a key and a marker once trimmed, so
    // only a and b remain.
    EXPECT_EQ(state.library, (std::vector<std::string>{a, b}));
    EXPECT_DOUBLE_EQ(state.durations[0], 0);
    // Every other duration line is refused: zero and negative values, nan, inf, 1e999 which
    // overflows to infinity, a line without a tab and a path not in the library. The last line
    // counts because the path after the tab is trimmed.
    EXPECT_DOUBLE_EQ(state.durations[1], 7.25);
    ASSERT_EQ(state.playlists.size(), 3u);
    // Markers are compared untrimmed, so [/P] followed by a tab does not close the list and
    // readme.txt still lands in it. Playlists take paths without a media type, unlike the library,
    // and the second a is a duplicate.
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{a, "readme.txt"}));
    EXPECT_EQ(state.playlists[1].items, std::vector<std::string>{a});
    // The end of the file closes an open section, and the last path counts although no line feed
    // follows it.
    EXPECT_EQ(state.playlists[2].items, std::vector<std::string>{b});
}

// Enough paths to grow the tables of seen paths many times, durations listed out of library
// order, a long playlist followed by short ones (each starts from an empty table) and paths that
// differ only in their last byte.
TEST_F(PlayerState, LargeFileKeepsEveryPathOnceAndEveryDurationOnItsEntry) {
    const size_t n = 5000;
    auto path = [](size_t i) { return "/lib/d" + std::to_string(i % 7) + "/t" + std::to_string(i) + ".mp3"; };
    std::string text = "#velmoranyorn-player-v2\n[L]\n";
    // Every fifth path is followed by path(i / 2), which has already been listed: i = 10 adds
    // path(5) again. Repeats never come first, so the library must keep plain counting order.
    for (size_t i = 0; i < n; ++i) text += path(i) + "\n" + (i % 5 == 0 ? path(i / 2) + "\n" : "");
    text += "[/L]\n[M]\n";
    // The comparison happens before the decrement, so the unsigned counter visits 0 and then stops
    // without wrapping. Entry i gets i + 1.5 seconds, for example 4.5 for i = 3, so a value stored
    // on the wrong entry is noticed.
    for (size_t i = n; i-- > 0;)
        if (i % 3 == 0) text += std::to_string(i + 1) + ".5\t" + path(i) + "\n";
    text += "[/M]\n[P]Long\n";
    // The last 500 of the 3000 lines repeat the first 500, which leaves 2500 items.
    for (size_t i = 0; i < 3000; ++i) text += path(i % 2500) + "\n";
    text += "[/P]\n";
    // These paths also occur in the long playlist. Duplicates are judged within one playlist only,
    // so each short list keeps its two different paths and drops the third line.
    for (int p = 0; p < 3; ++p) text += "[P]Short\n" + path(p) + "\n" + path(p + 1) + "\n" + path(p) + "\n[/P]\n";
    writeStateFile(text);
    ASSERT_TRUE(init(state));
    ASSERT_EQ(state.library.size(), n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(state.library[i], path(i));
        ASSERT_DOUBLE_EQ(state.durations[i], i % 3 == 0 ? static_cast<double>(i + 1) + 0.5 : 0.0) << i;
    }
    ASSERT_EQ(state.playlists.size(), 4u);
    EXPECT_EQ(state.playlists[0].items.size(), 2500u);
    EXPECT_EQ(state.playlists[0].items[2499], path(2499));
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(state.playlists[p + 1].items, (std::vector<std::string>{path(p), path(p + 1)}));
}

// The reading rules line by line, as plainly as they can be written: a linear search for every
// path already taken. Random files must load exactly as these rules say, however their path
// lines fall into the loader's groups and however its lists were sized ahead.
struct ReferenceLoad {
    std::vector<std::string> library;
    // Runs parallel to library: both grow together in addLibrary, and entry i here belongs to path
    // i there.
    std::vector<double> durations;
    // A vector of pairs rather than a map, because sections with the same name stay separate
    // playlists in file order.
    std::vector<std::pair<std::string, std::vector<std::string>>> playlists;
    std::vector<std::string> indexes;
    bool shuffle = false;

    // Applied to trimmed text, so a padded line such as "  #c.mp3" is refused as a path even
    // though the section parser did not see it as a key.
    static bool keyOrMarker(std::string_view p) { return p.starts_with('#') || p.starts_with('['); }
    std::optional<size_t> find(std::string_view p) const {
        for (size_t i = 0; i < library.size(); ++i)
            if (library[i] == p) return i;
        return std::nullopt;
    }
    // Returns the position both for a new path and for one already listed; only a refused line
    // gives nothing. loadLegacy relies on this to tell acceptable lines from the rest.
    std::optional<size_t> addLibrary(std::string_view line) {
        auto p = strutil::trim(line);
        if (p.empty() || keyOrMarker(p) || !isMedia(p)) return std::nullopt;
        if (auto i = find(p)) return i;
        library.emplace_back(p);
        durations.push_back(0);
        return library.size() - 1;
    }
    // There is no media type check here, and duplicates are looked for only in the list passed in.
    static void addToPlaylist(std::vector<std::string>& items, std::string_view line) {
        auto p = strutil::trim(line);
        if (p.empty() || keyOrMarker(p) || std::find(items.begin(), items.end(), p) != items.end()) return;
        items.emplace_back(p);
    }
    void duration(std::string_view line) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        std::string num(line.substr(0, tab));
        char* end = nullptr;
        double v = std::strtod(num.c_str(), &end);
        // The whole text before the tab must be a number, so 12x is refused. The test !(v > 0)
        // turns away zero, negatives and NaN together, and isfinite turns away infinity and values
        // that overflow to it. A later good line for the same path replaces the earlier duration.
        if (num.empty() || end != num.c_str() + num.size() || !std::isfinite(v) || !(v > 0)) return;
        if (auto i = find(strutil::trim(line.substr(tab + 1)))) durations[*i] = v;
    }

    // The returned views point into the text, which must outlive them. "a\r\nb" gives "a" and "b";
    // a text ending in a line feed gives one more empty line, which both loaders skip.
    static std::vector<std::string_view> lines(std::string_view text) {
        std::vector<std::string_view> out;
        while (true) {
            auto nl = text.find('\n');
            auto line = text.substr(0, nl);
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            out.push_back(line);
            // Checked after the line is stored, so a last line without a line feed is kept.
            if (nl == std::string_view::npos) return out;
            text.remove_prefix(nl + 1);
        }
    }

    void loadCurrent(std::string_view text) {
        // One section is open at a time. An opening marker ends whatever came before it, so a
        // missing closing marker costs nothing beyond that section.
        enum { none, index, lib, meta, list } mode = none;
        std::vector<std::string>* open = nullptr;
        auto all = lines(text);
        for (size_t i = 1; i < all.size(); ++i) {
            auto line = all[i];
            if (line.empty()) continue;
            // Looks at the raw line. "[L] " with its trailing space matches no marker below and
            // falls through to the open section, where the path rules refuse it.
            bool marker = line[0] == '#' || line[0] == '[';
            if (marker && line.starts_with("#shuffle:")) {
                shuffle = line.substr(9) == "1";
            } else if (marker && (line == "[L]" || line == "[M]")) {
                mode = line == "[L]" ? lib : meta;
                open = nullptr;
            } else if (marker && (line == "[/L]" || line == "[/M]" || line == "[/I]")) {
                // Any of these three closes any section, even a playlist. The open pointer may
                // stay set, because it is used only in list mode and entering that mode assigns it
                // anew.
                mode = none;
            } else if (marker && line.starts_with("[I]")) {
                // Only the names are recorded. The lines inside an index section match no branch
                // below and are skipped.
                indexes.emplace_back(line.substr(3));
                mode = index;
                open = nullptr;
            } else if (marker && line.starts_with("[P]")) {
                playlists.push_back({std::string(line.substr(3)), {}});
                // Taken after the push, which may move the earlier playlists in memory. No other
                // branch adds a playlist, so the pointer stays valid until the next [P].
                open = &playlists.back().second;
                mode = list;
            } else if (marker && line == "[/P]") {
                mode = none;
                open = nullptr;
            } else if (mode == lib) {
                addLibrary(line);
            } else if (mode == meta) {
                duration(line);
            } else if (mode == list && open) {
                addToPlaylist(*open, line);
            }
        }
    }

    void loadLegacy(std::string_view text) {
        // The old form has no sections: every accepted path goes into both the library and this
        // one playlist, which exists even if no path is accepted.
        playlists.push_back({"Queue", {}});
        for (auto line : lines(text)) {
            if (line.empty()) continue;
            if (line.starts_with("#shuffle:")) {
                shuffle = line.substr(9) == "1";
                continue;
            }
            auto t = strutil::trim(line);
            if (t.starts_with('#') || t.starts_with("[I]") || t.starts_with("[P]")) continue;
            // The library check comes first, so a line without a media type never reaches the
            // queue. A repeated path passes it, since addLibrary returns its old position, and is
            // then dropped as a duplicate by the playlist.
            if (addLibrary(line)) addToPlaylist(playlists[0].second, t);
        }
    }
};

// Random files of both forms: long runs of path lines broken by empty lines, carriage returns,
// keys, unknown markers and repeated sections; paths repeated, padded, without a media type or
// reading as keys; duration lines good and bad, for known and unknown paths.
TEST_F(PlayerState, RandomFilesLoadExactlyAsTheLineRulesSay) {
    // The fixed seed makes every run with the same standard library build the same files, so the
    // round number in a failure message is enough to find the file again.
    std::mt19937 rng(20261215);
    // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest value.
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back("/r/d" + std::to_string(i % 9) + "/t" + std::to_string(i) + (i % 4 ? ".mp3" : ".MKV"));
    for (const char* odd : {"/r/notes.txt", "#c.mp3", "[d.mp3", "/r/x.mp3x", "/r/no-dot"}) paths.push_back(odd);
    auto pathLine = [&] {
        // Three draws in four pick from the first 40 paths, the fourth from all 305, including the
        // odd ones at the end.
        std::string p = paths[below(below(4) ? 40 : paths.size())];  // a few paths come back often
        switch (below(6)) {
            case 0: return "  " + p;
            case 1: return p + " \t";
            default: return p;
        }
    };
    const char* nums[] = {"1.5", "300", "42.125", "0", "-2", "abc", "inf", "", "7"};
    const char* others[] = {"[L]", "[/L]", "[M]", "[/M]", "[P]Mix", "[P]", "[/P]", "[I]Idx", "[/I]", "[X]junk", "#shuffle:1",
                            "#shuffle:0", "#unknown", "", "\t", "[L] "};
    for (int round = 0; round < 40; ++round) {
        // Rounds 4, 9, 14 and so on have no header and are therefore read as the legacy list,
        // which makes 8 of the 40.
        bool legacy = round % 5 == 4;
        std::string text = legacy ? "" : "#velmoranyorn-player-v2\n";
        size_t blocks = 1 + below(30);
        for (size_t b = 0; b < blocks; ++b) {
            // A marker or key, then a run of path or duration lines (runs beyond one read-ahead group).
            text += below(4) == 0 ? std::string(others[below(std::size(others))])
                                  : std::string(std::array{"[L]", "[M]", "[P]Queue"}[below(3)]);
            text += below(6) ? "\n" : "\r\n";
            size_t run = below(3) ? below(12) : below(120);
            for (size_t k = 0; k < run; ++k) {
                if (below(10) == 0) text += below(2) ? "\n" : "#shuffle:1\n";
                // One line in three is a duration line, whatever the open section. Inside a
                // library or playlist the same text, "1.5", a tab and a path, is taken as one long
                // path, and both loaders must agree on that too.
                std::string line = below(3) ? pathLine() : std::string(nums[below(std::size(nums))]) + "\t" + pathLine();
                text += line + (below(8) ? "\n" : "\r\n");
            }
        }
        if (below(2)) text.pop_back();  // a last line without its line feed
        ReferenceLoad ref;
        if (legacy)
            ref.loadLegacy(text);
        else
            ref.loadCurrent(text);

        writeStateFile(text);
        State loaded;
        ASSERT_TRUE(loadState(loaded)) << "round " << round;
        ASSERT_EQ(loaded.library, ref.library) << "round " << round;
        ASSERT_EQ(loaded.durations, ref.durations) << "round " << round;
        EXPECT_EQ(loaded.shuffle, ref.shuffle) << "round " << round;
        if (ref.playlists.empty()) ref.playlists.push_back({"Queue", {}});  // the default a load adds
        ASSERT_EQ(loaded.playlists.size(), ref.playlists.size()) << "round " << round;
        for (size_t p = 0; p < ref.playlists.size(); ++p) {
            EXPECT_EQ(loaded.playlists[p].name, ref.playlists[p].first) << "round " << round;
            ASSERT_EQ(loaded.playlists[p].items, ref.playlists[p].second) << "round " << round << " playlist " << p;
        }
        std::vector<std::string> names;
        for (auto& idx : loaded.indexes) names.push_back(idx.name);
        // The reference adds no default index, so the names are compared only when the file itself
        // opened at least one.
        if (!ref.indexes.empty()) {
            EXPECT_EQ(names, ref.indexes) << "round " << round;
        }
    }
}

TEST_F(PlayerState, LegacyPathListFillsLibraryAndQueue) {
    std::string a = touch("m/a.mp3"), b = touch("m/b.wav"), c = touch("m/c.webm");
    writeStateFile("#current:9\r\n" + a + "\r\n\r\n" + b + "\n#shuffle:1\n" + c + "\n" + a + "\nnot-media.txt\n");
    ASSERT_TRUE(init(state));
    EXPECT_EQ(state.library, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(state.playlists[0].items, (std::vector<std::string>{a, b, c}));
    // Index 9 is limited to the last of the three accepted paths. The repeated path and the text
    // file do not count.
    EXPECT_EQ(state.current_index, 2u);
    EXPECT_TRUE(state.shuffle);
    EXPECT_EQ(state.active_source, PlaybackSource::library);
    EXPECT_EQ(state.indexes.size(), 1u);
}

TEST_F(PlayerState, EmptyFileIsAFreshStart) {
    writeStateFile("");
    ASSERT_TRUE(init(state));
    EXPECT_EQ(state.playlists.size(), 1u);
    EXPECT_EQ(state.playlists[0].name, "Queue");
    EXPECT_EQ(state.indexes[0].name, "Local Media");
    EXPECT_TRUE(state.library.empty());
    EXPECT_EQ(state.current_index, 0u);
}

TEST_F(PlayerState, SecondInitReadsNothing) {
    std::string a = touch("m/a.mp3");
    writeStateFile("#velmoranyorn-player-v2\n[L]\n" + a + "\n[/L]\n");
    ASSERT_TRUE(init(state));
    // This file has no library section, so reading it would leave the library empty. The one item
    // that remains shows the second call stopped early.
    writeStateFile("#velmoranyorn-player-v2\n");
    ASSERT_TRUE(init(state));
    EXPECT_EQ(state.library.size(), 1u);
}

TEST_F(PlayerState, SaveReplacesTheFileAtomically) {
    writeStateFile("old contents\n");
    struct stat before;
    ASSERT_EQ(::stat(stateFile().c_str(), &before), 0);
    ASSERT_TRUE(init(state));
    ASSERT_TRUE(saveState(state));
    struct stat after;
    ASSERT_EQ(::stat(stateFile().c_str(), &after), 0);
    // The old file still exists while its replacement is being written, so the new one cannot
    // receive the same inode number by reuse.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not rewritten in place
    EXPECT_TRUE(readStateFile().starts_with("#velmoranyorn-player-v2\n"));
    // No temporary file stays beside it.
    auto listing = process::run({"ls", "-A", home + "/.velmoranyorn"});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->out, "player_playlist.m3u\n");

    // A save that cannot be renamed into place fails and leaves no temporary file behind.
    ASSERT_EQ(::unlink(stateFile().c_str()), 0);
    // A directory at the target name makes the rename of a plain file fail. The listing prints
    // names only, so it is the same as before as long as no temporary file is left.
    ASSERT_TRUE(fsutil::makeDir(stateFile()));
    ASSERT_TRUE(fsutil::writeFile(stateFile() + "/keep", "x"));
    EXPECT_FALSE(saveState(state));
    listing = process::run({"ls", "-A", home + "/.velmoranyorn"});
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->out, "player_playlist.m3u\n");
}

TEST_F(PlayerState, PersistOffSavesNothing) {
    ASSERT_TRUE(init(state));
    state.persist_state = false;
    ASSERT_TRUE(saveState(state));
    EXPECT_FALSE(fsutil::exists(stateFile()));
}

TEST_F(PlayerState, OversizedFileIsNeverReplaced) {
    ASSERT_TRUE(fsutil::makeDirs(home + "/.velmoranyorn"));
    ASSERT_TRUE(fsutil::writeFile(stateFile(), "#velmoranyorn-player-v2\n"));
    // Extending the file by truncate reaches one byte over the limit without writing the data.
    ASSERT_EQ(::truncate(stateFile().c_str(), static_cast<off_t>(kStateFileMax) + 1), 0);
    EXPECT_EQ(init(state).error(), Error::FileTooBig);
    EXPECT_EQ(state.playlists.size(), 1u);  // the defaults of the first steps are there
    EXPECT_TRUE(state.discovered_dirs.empty());
    // At this point the state holds only defaults, and writing them would destroy a library that
    // was never read. The unchanged size below shows that nothing was written, although the call
    // reports success.
    ASSERT_TRUE(saveState(state));  // a no-op: the unread file stays
    struct stat st;
    ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kStateFileMax) + 1);
}

TEST_F(PlayerState, AFileOfExactlyTheLimitIsRead) {
    std::string a = touch("m/a.mp3");
    std::string text = "#velmoranyorn-player-v2\n[L]\n" + a + "\n[/L]\n";
    // The limit itself is still allowed; only one byte more is refused.
    text.resize(kStateFileMax, 'x');  // one long line that fits no rule
    writeStateFile(text);
    ASSERT_TRUE(init(state));
    EXPECT_EQ(state.library.size(), 1u);
}

TEST_F(PlayerState, PathsWithLineFeedsNeverReachTheFile) {
    std::string a = touch("m/a.mp3");
    // Written as it stands, this path would become two lines, and the second would open a playlist
    // on the next load. The playlist name below carries a line feed for the same reason.
    state.library = {a, "/x/evil\n[P]Injected.mp3"};
    state.durations = {1, 2};
    state.playlists = {{"Queue\n[L]", {"/x/evil\n.mp3"}}};
    ASSERT_TRUE(saveState(state));
    std::string text = readStateFile();
    EXPECT_EQ(text.find("evil"), std::string::npos);
    EXPECT_EQ(text.find("Injected"), std::string::npos);
    reload();
    EXPECT_EQ(state.library, std::vector<std::string>{a});
    EXPECT_EQ(state.playlists.size(), 1u);
}

// The state file was always 0644 whatever the umask, and a link at its name was replaced by a
// plain file.
TEST_F(PlayerState, SaveFollowsTheUmaskAndKeepsALink) {
    ASSERT_TRUE(init(state));
    // The expected modes are 0666 without the umask bits: 0666 with 027 removed gives 0640. Later
    // rounds replace the file of the round before, so its old mode must not carry over.
    struct Case {
        mode_t umask;
        unsigned want;
    } cases[] = {{027, 0640}, {077, 0600}, {002, 0664}};
    for (const auto& c : cases) {
        mode_t old = ::umask(c.umask);
        // The result is kept and checked only after the umask is restored, since a failed
        // assertion returns at once and would leave the changed umask to the following tests.
        auto r = saveState(state);
        ::umask(old);
        ASSERT_TRUE(r);
        struct stat st;
        ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask;
    }
    const std::string target = root + "/synced-state.m3u";
    // The real file moves elsewhere and a link takes its name. The save has to write to the link's
    // target; lstat then examines the link itself, where stat would follow it.
    ASSERT_EQ(::rename(stateFile().c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), stateFile().c_str()), 0);
    state.playlists[0].items.push_back("/music/linked.mp3");
    ASSERT_TRUE(saveState(state));
    struct stat lst;
    ASSERT_EQ(::lstat(stateFile().c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    auto text = fsutil::readFile(target);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("/music/linked.mp3"), std::string::npos);
}

TEST(PlayerStatus, SetStatusCutsAndComposedMessagesMustFit) {
    State s;
    std::string longText(200, 'x');
    setStatus(s, longText);
    EXPECT_EQ(s.status.view(), std::string(160, 'x'));
    EXPECT_EQ(s.status_timer, 180u);
    setStatus(s, "short");
    // A value other than 180 shows whether the refused message restarted the timer. A text of 200
    // characters is refused whole here, while setStatus cuts it, and exactly 160 still fits.
    s.status_timer = 3;
    setStatusIfFits(s, longText);
    EXPECT_EQ(s.status.view(), "short");
    EXPECT_EQ(s.status_timer, 3u);
    setStatusIfFits(s, std::string(160, 'y'));
    EXPECT_EQ(s.status.view(), std::string(160, 'y'));
}

TEST(PlayerStatus, NumbersOfTheStateFile) {
    struct Case {
        const char* text;
        std::optional<uint64_t> u;
        std::optional<int64_t> s;
    };
    // Underscores are allowed only between two digits, and a leading plus is accepted even for
    // unsigned values. The long numbers sit on the edges: 2^64 - 1 fits unsigned and 2^64 does
    // not, while 2^63 fits unsigned only.
    const Case cases[] = {
        {"12", 12, 12},
        {"+7", 7, 7},
        {"-7", std::nullopt, -7},
        {"1_000", 1000, 1000},
        {"_1", std::nullopt, std::nullopt},
        {"1_", std::nullopt, std::nullopt},
        {"1__0", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"9223372036854775808", 9223372036854775808ull, std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(parseUnsigned(c.text), c.u) << c.text;
        EXPECT_EQ(parseSigned(c.text), c.s) << c.text;
    }
}

TEST(PlayerStatus, AccessorsOnEmptyAndShortLists) {
    State s;
    EXPECT_EQ(getSelectedPlaylist(s), nullptr);
    EXPECT_EQ(selectedIndex(s), nullptr);
    EXPECT_FALSE(currentPath(s));
    s.library = {"/a.mp3", "/b.mp3"};
    // Shorter than the library on purpose: asking for the duration of the second path gives 0
    // instead of reading past the end.
    s.durations = {5};
    s.playlists = {{"Queue", {"/q.mp3"}}, {"Two", {}}};
    // A selection past the end falls back to the last playlist. The playing playlist below is
    // treated differently: number 5 gives no playlist and no path, so playback never jumps to a
    // list nobody chose.
    s.selected_playlist = 9;
    EXPECT_EQ(getSelectedPlaylist(s)->name, "Two");
    s.current_index = 1;
    EXPECT_EQ(currentPath(s), "/b.mp3");
    s.active_source = PlaybackSource::playlist;
    EXPECT_FALSE(currentPath(s));
    s.current_index = 0;
    EXPECT_EQ(currentPath(s), "/q.mp3");
    s.current_playlist = 5;
    EXPECT_FALSE(currentPath(s));
    EXPECT_EQ(currentPlaybackPlaylist(s), nullptr);
    EXPECT_DOUBLE_EQ(libraryDurationAt(s, 1), 0);
    // A negative duration and an unknown path are both ignored without an error, so the stored 5
    // stays until a positive value arrives for a listed path.
    setDurationForPath(s, "/a.mp3", -1);
    setDurationForPath(s, "/zzz.mp3", 9);
    EXPECT_DOUBLE_EQ(s.durations[0], 5);
    setDurationForPath(s, "/a.mp3", 9);
    EXPECT_DOUBLE_EQ(s.durations[0], 9);
}

}  // namespace
