// Local search: the scoring table on known paths, ranking order and ties, duplicate rows of one
// song, the bounded per-frame step over a large library, the result list's chunk pool, the
// tables sized before a query, and the query's normal forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "player_tab.hpp"

using namespace player_tab;

namespace {

State withLibrary(std::vector<std::string> paths, std::vector<double> durations = {}) {
    State s;
    s.library = std::move(paths);
    s.durations = durations.empty() ? std::vector<double>(s.library.size(), 0.0) : std::move(durations);
    return s;
}

void runQuery(State& s, std::string_view q) {
    s.query.set(q, 255);
    queueSearchRebuild(s);
    for (int i = 0; i < 100 && (s.search_pending || s.search_index.size() < s.library.size()); ++i)
        ASSERT_TRUE(advanceSearch(s));
    ASSERT_FALSE(s.search_pending);
}

std::vector<size_t> rows(const State& s) {
    std::vector<size_t> out;
    for (auto& r : s.search_results) out.push_back(r.idx);
    return out;
}

int32_t scoreOf(std::string_view query, std::string_view path) {
    State s;
    s.query.set(query, 255);
    queueSearchRebuild(s);
    return searchScore(s.query_lower.view(), s.query_fold.view(), buildSearchIndexEntry(path));
}

TEST(PlayerSearch, ScoreTable) {
    struct Case {
        const char* query;
        const char* path;
        int32_t score;
    };
    const Case cases[] = {
        {"Beatles", "/music/The Beatles - Help.mp3", 1145},
        {"Beatles", "/music/beatles.flac", 2995},
        {"lofi", "/music/Chill Lo-Fi Beats.opus", 825},
        {"lofi", "/music/lofi/rain.mp3", 450},
        {"  ", "/anything.mp3", 1},
        {"", "/anything.mp3", 1},
        {"zzz", "/music/a.mp3", 0},
        // Punctuation only: no fold form and no token; only the lower-form rules can match.
        {"---", "/music/a---b.mp3", 360 - 1},
        {"---", "/music/ab.mp3", 0},
        // A token found only in the path withholds the all-tokens bonus.
        {"rain music", "/music/rain.mp3", 80 + 35},
        // Path prefix and folded path equality.
        {"/music/x.mp3", "/music/x.mp3", 700 + 280 + 200 + 80 + 35 + 35},
        // Non-ASCII bytes stay in the lower forms and are dropped from the folded ones.
        {"caf\xc3\xa9", "/m/Caf\xc3\xa9.ogg", 900 + 520 + 420 + 360 + 340 + 200 - 1 + 80 + 180},
    };
    for (auto& c : cases) EXPECT_EQ(scoreOf(c.query, c.path), c.score) << c.query << " | " << c.path;
}

TEST(PlayerSearch, RankingOrderAndTies) {
    State s = withLibrary({"/m/The Beatles - Help.mp3", "/x/other.mp3", "/music/beatles.flac",
                           "/n/The Beatles - Help.mp3", "/z/nothing.wav"});
    runQuery(s, "Beatles");
    // Best first; the two equal scores keep library order; non-matching items are left out.
    EXPECT_EQ(rows(s), (std::vector<size_t>{2, 0, 3}));
    EXPECT_EQ(s.search_results[0].score, 2995);

    runQuery(s, "");
    EXPECT_EQ(rows(s), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(PlayerSearch, DuplicateRowsOfOneSong) {
    struct Case {
        double d1, d2;
        size_t rows;
    };
    const Case cases[] = {{200.0, 201.5, 1}, {200.0, 202.0, 2}, {0.0, 201.0, 2}, {200.0, 0.0, 2}};
    for (auto& c : cases) {
        State s = withLibrary({"/a/Song.mp3", "/b/song.flac"}, {c.d1, c.d2});
        runQuery(s, "");
        EXPECT_EQ(s.search_results.size(), c.rows) << c.d1 << " " << c.d2;
        if (c.rows == 1) {
            EXPECT_EQ(s.search_results[0].idx, 0u);  // the listed one wins
        }
    }
    // A listed item without a duration slot never counts as a duplicate.
    State s = withLibrary({"/a/Song.mp3", "/b/song.flac"}, {0.0, 201.0});
    s.durations.resize(1);
    ASSERT_TRUE(insertSearchResult(s, {1, 5}));
    s.durations = {200.0};
    ASSERT_TRUE(insertSearchResult(s, {0, 9}));
    EXPECT_EQ(rows(s), (std::vector<size_t>{0, 1}));

    // A listed row whose duration became known after it was listed (the probe) counts.
    s = withLibrary({"/a/Song.mp3", "/b/SONG.ogg"}, {0.0, 201.0});
    ASSERT_TRUE(insertSearchResult(s, {0, 1}));
    s.durations[0] = 200.0;
    ASSERT_TRUE(insertSearchResult(s, {1, 1}));
    EXPECT_EQ(rows(s), std::vector<size_t>{0});

    // A list set by someone else is still checked in full.
    s = withLibrary({"/a/Song.mp3", "/b/song.flac", "/c/other.mp3"}, {200.0, 201.0, 5.0});
    s.search_results = {{2, 4}, {0, 3}};
    ASSERT_TRUE(insertSearchResult(s, {1, 9}));
    EXPECT_EQ(rows(s), (std::vector<size_t>{2, 0}));
}

TEST(PlayerSearch, InsertKeepsDescendingScoresWithArrivalTies) {
    State s = withLibrary({"/0.mp3", "/1.mp3", "/2.mp3", "/3.mp3", "/4.mp3"});
    for (auto [idx, score] : std::vector<std::pair<size_t, int32_t>>{{0, 5}, {1, 9}, {2, 5}, {3, 9}, {4, -1}})
        ASSERT_TRUE(insertSearchResult(s, {idx, score}));
    EXPECT_EQ(rows(s), (std::vector<size_t>{1, 3, 0, 2, 4}));
}

TEST(PlayerSearch, LargeLibraryIsRankedOverSeveralSteps) {
    std::vector<std::string> lib;
    for (int i = 0; i < 10000; ++i) lib.push_back("/lib/track" + std::to_string(i) + (i % 2 ? ".mp3" : ".ogg"));
    State s = withLibrary(lib);
    s.query.set("track1", 255);
    queueSearchRebuild(s);
    ASSERT_TRUE(advanceSearch(s));
    EXPECT_EQ(s.search_index.size(), 4096u);
    EXPECT_EQ(s.search_scan_index, 4096u);
    EXPECT_TRUE(s.search_pending);
    size_t partial = s.search_results.size();
    EXPECT_GT(partial, 0u);

    // Typing restarts from an empty list; the keys already built are kept.
    s.query.set("track99", 255);
    queueSearchRebuild(s);
    EXPECT_TRUE(s.search_results.empty());
    EXPECT_EQ(s.search_scan_index, 0u);
    int steps = 0;
    while (s.search_pending) {
        ASSERT_TRUE(advanceSearch(s));
        ++steps;
    }
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(s.search_index.size(), 10000u);
    // track99, track990..track999, track9900..track9999: 1 + 10 + 100.
    EXPECT_EQ(s.search_results.size(), 111u);
    EXPECT_EQ(s.library[s.search_results[0].idx], "/lib/track99.mp3");
}

// Where the plain rule puts a row scoring `score` in rows sorted by descending score: behind
// every row scoring the same or higher.
template <class Rows>
auto placeOf(Rows& rows, int32_t score) {
    return std::partition_point(rows.begin(), rows.end(), [&](const SearchResult& r) { return !(r.score < score); });
}

// The ranking by its plain rules, as the reference the fast list and duplicate table must match:
// a row is a copy when a listed row has the same name (compared without case) and a duration
// within 2 s (both known), and a new row goes behind every row scoring the same or higher.
// Listed rows are looked up by name, since only a row of the same name can be the same song.
struct ReferenceRanking {
    std::vector<SearchResult> rows;
    std::unordered_map<std::string, std::vector<size_t>> by_name;

    static std::string foldedName(const State& s, size_t i) {
        std::string name(normalizeTrackName(s.library[i]));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    static bool closeDurations(const State& s, size_t a, size_t b) {
        double da = libraryDurationAt(s, a), db = libraryDurationAt(s, b);
        return da > 0 && db > 0 && std::abs(da - db) < 2.0;
    }
    void add(const State& s, size_t idx) {
        int32_t score = searchScore(s.query_lower.view(), s.query_fold.view(), buildSearchIndexEntry(s.library[idx]));
        if (score <= 0) return;
        auto& same_name = by_name[foldedName(s, idx)];
        for (size_t listed : same_name)
            if (closeDurations(s, listed, idx)) return;
        same_name.push_back(idx);
        rows.insert(placeOf(rows, score), {idx, score});
    }
};

std::vector<std::pair<size_t, int32_t>> pairs(const std::vector<SearchResult>& v) {
    std::vector<std::pair<size_t, int32_t>> out;
    for (auto& r : v) out.emplace_back(r.idx, r.score);
    return out;
}
std::vector<std::pair<size_t, int32_t>> pairs(const ResultList& list) {
    std::vector<std::pair<size_t, int32_t>> out;
    for (auto& r : list) out.emplace_back(r.idx, r.score);
    // Row access by position reads the same rows as the walk.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].idx != out[i].first || list[i].score != out[i].second) ADD_FAILURE() << "row " << i;
    return out;
}

TEST(PlayerSearch, RankingMatchesTheReferenceOnRandomLibraries) {
    std::mt19937 rng(20261214);
    auto pick = [&](std::initializer_list<const char*> words) {
        return std::string(*(words.begin() + std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)));
    };
    const char* queries[] = {"", "e", "a", "S", "lo", "lofi", "lo-fi", "song", "Beat", "rain 2", "-", "x_y.z", "zzz"};
    for (int round = 0; round < 6; ++round) {
        // Few names in many folders and cases, durations from a short list: many ties, many
        // copies of one song, and sizes that take several steps.
        size_t n = std::uniform_int_distribution<size_t>(1, round < 3 ? 600 : 11000)(rng);
        std::vector<std::string> lib;
        std::vector<double> durs;
        for (size_t i = 0; i < n; ++i) {
            lib.push_back("/" + pick({"music", "Lo-Fi", "lofi", "a b", "x"}) + "/" + pick({"", "sub/", "Beats/"}) +
                          pick({"Song", "song", "SONG", "rain", "Rain 2", "beat", "e", "lo fi"}) +
                          std::to_string(i % 37) + pick({".mp3", ".FLAC", ".ogg", ".mkv"}));
            durs.push_back(std::array<double, 6>{0, 0, 100, 100.5, 101.9, 102}[i % 6 == 5 ? rng() % 6 : rng() % 3 + 2]);
        }
        State s = withLibrary(lib, durs);
        if (round % 2) s.durations.resize(n / 2);  // entries beyond the list have no duration
        for (const char* q : queries) {
            s.query.set(q, 255);
            queueSearchRebuild(s);
            ReferenceRanking ref;
            size_t scanned = 0;
            while (s.search_pending) {
                ASSERT_TRUE(advanceSearch(s));
                // The partial list after each step is the reference's over the items scanned.
                for (; scanned < s.search_scan_index; ++scanned) ref.add(s, scanned);
                ASSERT_EQ(pairs(s.search_results), pairs(ref.rows)) << "query '" << q << "' n=" << n;
            }
            EXPECT_EQ(scanned, n);
        }
    }
}

// The list against the plain rule (a row goes behind every row scoring the same or higher)
// through what its chunk pool must survive: more distinct scores than the pool's spare chunks,
// more rows than were reserved, truncation inside a chunk, and a cleared list filled again
// from the chunks it kept.
TEST(PlayerSearch, ResultListKeepsTheOrderThroughPoolGrowthTruncationAndReuse) {
    struct Case {
        size_t reserve, rows, scores;
    };
    const Case cases[] = {{0, 3000, 3}, {100, 5000, 1500}, {20000, 20000, 40}, {5000, 9000, 1}};
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        ResultList list;
        list.reserve(c.reserve);
        EXPECT_GE(list.reserved(), c.reserve);
        std::vector<SearchResult> ref;
        auto add = [&](size_t idx) {
            SearchResult r{idx, static_cast<int32_t>(rng() % c.scores)};
            list.insert(r);
            ref.insert(placeOf(ref, r.score), r);
        };
        auto same = [&](const char* when) {
            ASSERT_EQ(pairs(list), pairs(ref)) << when << " reserve " << c.reserve << " scores " << c.scores;
            if (!ref.empty()) {
                EXPECT_EQ(list.front().idx, ref.front().idx);
                EXPECT_EQ(list.back().idx, ref.back().idx);
            }
        };
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < c.rows; ++i) add(i);
            same("filled");
            size_t keep = rng() % (c.rows + 1);
            list.resize(keep);
            ref.resize(keep);
            same("truncated");
            for (size_t i = 0; i < c.rows / 3; ++i) add(c.rows + i);
            same("filled after truncation");
            list.clear();
            ref.clear();
            EXPECT_TRUE(list.empty());
            EXPECT_EQ(list.begin(), list.end());
        }
    }
}

// The tables a query fills are sized when the library grows (the rebuild after a load or a
// scan): the steps of a whole query add no room to any of them, also after the library grew
// again, and the rows are still the reference's.
TEST(PlayerSearch, AWholeQueryAddsNoRoomToTheSearchTables) {
    std::vector<std::string> lib;
    auto grow = [&](size_t n) {
        for (size_t i = lib.size(); i < n; ++i)
            lib.push_back("/lib/" + std::string(i % 3 ? "Beat" : "rain") + std::to_string(i % 700) + (i % 2 ? ".mp3" : ".ogg"));
    };
    grow(5000);
    State s = withLibrary(lib);
    for (size_t i = 0; i < s.durations.size(); i += 2) s.durations[i] = 100.0 + static_cast<double>(i % 3);
    for (size_t size : {5000u, 12000u}) {
        grow(size);
        s.library = lib;
        s.durations.resize(size, 0.0);
        for (const char* q : {"", "e", "beat 1"}) {
            s.query.set(q, 255);
            queueSearchRebuild(s);
            EXPECT_GE(s.search_results.reserved(), size);
            EXPECT_GE(s.result_stems.reserved(), size);
            EXPECT_GE(s.search_index.capacity(), size);
            size_t rows_room = s.search_results.reserved(), stems_room = s.result_stems.reserved();
            size_t keys_room = s.search_index.capacity();
            ReferenceRanking ref;
            while (s.search_pending) ASSERT_TRUE(advanceSearch(s));
            for (size_t i = 0; i < size; ++i) ref.add(s, i);
            ASSERT_EQ(pairs(s.search_results), pairs(ref.rows)) << "query '" << q << "' size " << size;
            EXPECT_EQ(s.search_results.reserved(), rows_room) << q;
            EXPECT_EQ(s.result_stems.reserved(), stems_room) << q;
            EXPECT_EQ(s.search_index.capacity(), keys_room) << q;
        }
    }
}

TEST(PlayerSearch, SelectionIsClampedWhenTheScanEnds) {
    State s = withLibrary({"/a.mp3", "/b.mp3", "/c.mp3"});
    runQuery(s, "");
    s.selected_library_row = 2;
    s.library_scroll = 1;
    s.search_pending = true;
    s.search_scan_index = 3;
    s.search_results.resize(2);
    ASSERT_TRUE(advanceSearch(s));
    EXPECT_EQ(s.selected_library_row, 0u);
    EXPECT_EQ(s.library_scroll, 1u);
}

TEST(PlayerSearch, QueryFormsAndQuickQuery) {
    State s;
    s.query.set("  Hello, World-2!  ", 255);
    queueSearchRebuild(s);
    EXPECT_EQ(s.query_lower.view(), "hello, world-2!");
    EXPECT_EQ(s.query_fold.view(), "helloworld2");
    EXPECT_TRUE(s.search_pending);

    std::string longQuery(300, 'A');
    std::memcpy(s.query.data, longQuery.data(), 256);
    s.query.len = 256;  // a buffer filled to its end by someone else
    queueSearchRebuild(s);
    EXPECT_EQ(s.query_lower.len, 255u);
    EXPECT_EQ(s.query_fold.len, 255u);

    s.query.set("typed", 255);
    setQuickQuery(s, "lofi");
    EXPECT_EQ(s.query.view(), "lofi");
    EXPECT_EQ(s.status.view(), "filter: lofi");
    EXPECT_EQ(s.query_fold.view(), "lofi");
}

}  // namespace
