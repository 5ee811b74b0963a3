// Media player hot paths: ranking a large library against a query (the per-frame step, keys
// built and not), one frame's bounded step, and loading and saving the state file of a large
// library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <sys/resource.h>
#include <string>

#include "platform/fsutil.hpp"
#include "player_tab.hpp"

namespace {

using player_tab::State;

// A library shaped like a real music folder: artist/album/track paths, some durations known,
// a few copies of the same song.
std::vector<std::string> makeLibrary(size_t n) {
    static const char* artists[] = {"The Beatles", "Miles Davis", "Chill Lo-Fi Beats", "Nina Simone", "Radiohead",
                                    "Daft Punk", "Bach", "Aphex Twin"};
    std::vector<std::string> lib;
    lib.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* a = artists[i % 8];
        lib.push_back(std::string("/home/user/Music/") + a + "/Album " + std::to_string(i / 12 % 500) + "/" +
                      std::to_string(i % 12 + 1) + " - " + a + " track " + std::to_string(i) +
                      (i % 3 ? ".mp3" : ".flac"));
    }
    return lib;
}

State makeState(size_t n, bool keys) {
    State s;
    s.library = makeLibrary(n);
    s.durations.assign(n, 0.0);
    for (size_t i = 0; i < n; i += 2) s.durations[i] = 120.0 + static_cast<double>(i % 600);
    if (keys)
        for (auto& p : s.library) s.search_index.push_back(player_tab::buildSearchIndexEntry(p));
    return s;
}

void rankAll(State& s, std::string_view query) {
    s.query.set(query, 255);
    player_tab::queueSearchRebuild(s);
    while (s.search_pending) (void)player_tab::advanceSearch(s);
}

// A whole ranking of a typed query over a library whose keys exist.
void BM_RankQuery(benchmark::State& st) {
    State s = makeState(static_cast<size_t>(st.range(0)), true);
    for (auto _ : st) {
        rankAll(s, "beatles help");
        benchmark::DoNotOptimize(s.search_results.size());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_RankQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The empty query lists everything: the duplicate check runs for every row with a duration.
void BM_RankEmptyQuery(benchmark::State& st) {
    State s = makeState(static_cast<size_t>(st.range(0)), true);
    for (auto _ : st) {
        rankAll(s, "");
        benchmark::DoNotOptimize(s.search_results.size());
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_RankEmptyQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The frame cost: one bounded step (4096 items scored) on a library of 100,000.
void BM_OneFrameStep(benchmark::State& st) {
    State s = makeState(100000, true);
    for (auto _ : st) {
        st.PauseTiming();
        s.query.set("lofi", 255);
        player_tab::queueSearchRebuild(s);
        st.ResumeTiming();
        (void)player_tab::advanceSearch(s);
    }
}
BENCHMARK(BM_OneFrameStep)->Unit(benchmark::kMicrosecond);

// The frame cost right after loading: building 4096 entries' keys and scoring them.
void BM_OneFrameStepBuildingKeys(benchmark::State& st) {
    State base = makeState(100000, false);
    for (auto _ : st) {
        st.PauseTiming();
        State s;
        s.library = base.library;
        s.durations = base.durations;
        s.query.set("miles", 255);
        player_tab::queueSearchRebuild(s);
        st.ResumeTiming();
        (void)player_tab::advanceSearch(s);
        st.PauseTiming();
        s = State{};
        st.ResumeTiming();
    }
}
BENCHMARK(BM_OneFrameStepBuildingKeys)->Unit(benchmark::kMicrosecond);

// Thread CPU time in milliseconds: a step's own cost, without the time the thread waited for a
// processor on a busy machine (the wall time includes that wait).
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A one-letter query matches nearly every item with many different scores: the heaviest
// ranking the search box sees while a name is typed.
constexpr std::string_view kOneLetter = "e";

// The whole one-letter query, from the keystroke's rebuild to the last step, over a library
// whose keys exist. Counters: frame steps taken and the slowest of them.
void BM_RankOneLetterQueryWhole(benchmark::State& st) {
    State s = makeState(static_cast<size_t>(st.range(0)), true);
    double worst = 0, worst_cpu = 0;
    size_t steps = 0;
    for (auto _ : st) {
        s.query.set(kOneLetter, 255);
        player_tab::queueSearchRebuild(s);
        steps = 0;
        while (s.search_pending) {
            double c0 = threadCpuMs();
            auto t0 = std::chrono::steady_clock::now();
            (void)player_tab::advanceSearch(s);
            worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            worst_cpu = std::max(worst_cpu, threadCpuMs() - c0);
            ++steps;
        }
        benchmark::DoNotOptimize(s.search_results.size());
    }
    st.counters["steps"] = static_cast<double>(steps);
    st.counters["max_step_ms"] = worst;
    st.counters["max_step_cpu_ms"] = worst_cpu;
    st.counters["results"] = static_cast<double>(s.search_results.size());
}
BENCHMARK(BM_RankOneLetterQueryWhole)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Minor page faults of the calling thread so far: memory written for the first time.
double threadPageFaults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_minflt);
}

// Hands the memory freed by earlier benchmarks back to the system, so that what comes next
// starts as a fresh process does: memory it writes for the first time costs page faults.
void releaseFreedMemory() { malloc_trim(0); }

// One frame step only (4096 items scored), timed step by step over the first one-letter query
// after the library is built (the search tables sized by that query's rebuild, in a process
// whose freed memory went back to the system): every step of the query the user meets first,
// early steps on a short list as much as late ones on a long list. Time is the mean step;
// max_step_ms the slowest step (wall), max_step_cpu_ms the slowest in thread CPU time,
// steps_over_4ms how many took longer than 4 ms, step_page_faults the page faults taken inside
// the steps (memory written for the first time; on a loaded machine the slow steps without
// any are waits for the processor), rebuild_ms the rebuild of the query (the
// keystroke's frame outside the steps; after a load or scan it sizes the tables for the grown
// library, later ones reuse them).
void BM_RankOneLetterFrameStepOnly(benchmark::State& st) {
    releaseFreedMemory();
    State s = makeState(static_cast<size_t>(st.range(0)), true);
    double worst = 0, worst_cpu = 0, over = 0, faults = 0;
    s.query.set(kOneLetter, 255);
    auto r0 = std::chrono::steady_clock::now();
    player_tab::queueSearchRebuild(s);
    double rebuild = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count();
    for (auto _ : st) {
        if (!s.search_pending) {
            s.query.set(kOneLetter, 255);
            player_tab::queueSearchRebuild(s);
        }
        double f0 = threadPageFaults();
        double c0 = threadCpuMs();
        auto t0 = std::chrono::steady_clock::now();
        (void)player_tab::advanceSearch(s);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        worst_cpu = std::max(worst_cpu, threadCpuMs() - c0);
        faults += threadPageFaults() - f0;
        worst = std::max(worst, ms);
        over += ms > 4.0;
        st.SetIterationTime(ms / 1000.0);
    }
    st.counters["max_step_ms"] = worst;
    st.counters["max_step_cpu_ms"] = worst_cpu;
    st.counters["steps_over_4ms"] = over;
    st.counters["step_page_faults"] = faults;
    st.counters["rebuild_ms"] = rebuild;
}
// Exactly the steps of one whole query (245 at 1M items).
BENCHMARK(BM_RankOneLetterFrameStepOnly)
    ->Arg(1000000)
    ->Iterations(245)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

struct TempHome {
    std::string dir, old;
    TempHome() {
        dir = *fsutil::makeTempDir("vy-player-bench-");
        if (const char* h = std::getenv("HOME")) old = h;
        setenv("HOME", dir.c_str(), 1);
    }
    ~TempHome() {
        setenv("HOME", old.c_str(), 1);
        fsutil::removeTree(dir);
    }
};

State stateForFile(size_t n) {
    State s = makeState(n, false);
    s.playlists = {{"Queue", {}}, {"Favourites", {}}};
    for (size_t i = 0; i < n; i += 4) s.playlists[0].items.push_back(s.library[i]);
    for (size_t i = 0; i < n; i += 10) s.playlists[1].items.push_back(s.library[i]);
    s.indexes = {{"Local Media", {}}};
    return s;
}

// A load of the saved file into a fresh state, destroyed before returning; false when entries
// were lost.
bool loadOnce(size_t n) {
    State fresh;
    auto rc = player_tab::loadState(fresh);
    benchmark::DoNotOptimize(rc);
    return fresh.library.size() == n && !fresh.durations.empty() && fresh.durations[0] > 0;
}

// The loads of one saved file. The first load runs as at start-up, in a process whose freed
// memory went back to the system, so that it writes all its memory for the first time: its
// time (with the state's destruction) is the counter first_load_ms. One more load warms up
// untimed, and the timed loads that follow reuse the memory freed by the ones before them.
void timeLoads(benchmark::State& st, const State& saved) {
    size_t n = saved.library.size();
    size_t bytes = player_tab::composeStateFile(saved).size();
    releaseFreedMemory();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = loadOnce(n);
    double first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ok = ok && loadOnce(n);
    for (auto _ : st) {
        if (!loadOnce(n)) ok = false;
    }
    if (!ok) st.SkipWithError("load lost entries");
    st.counters["first_load_ms"] = first;
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
}

// Whole loads of a library of real-looking paths (about 70 bytes), half with a duration, with
// a queue of a quarter and a playlist of a tenth of it.
void BM_StateFileLoad(benchmark::State& st) {
    TempHome home;
    State s = stateForFile(static_cast<size_t>(st.range(0)));
    (void)player_tab::saveState(s);
    timeLoads(st, s);
}
BENCHMARK(BM_StateFileLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Whole loads of a library of short paths (about 20 bytes, half with a duration, a quarter in
// the queue) so that a million items stay below the 64 MiB limit: the time per item must not
// grow with the library.
void BM_StateFileLoadShortPaths(benchmark::State& st) {
    TempHome home;
    size_t n = static_cast<size_t>(st.range(0));
    State s;
    for (size_t i = 0; i < n; ++i)
        s.library.push_back("/m/a" + std::to_string(i % 97) + "/t" + std::to_string(i) + (i % 3 ? ".mp3" : ".ogg"));
    s.durations.assign(n, 0.0);
    for (size_t i = 0; i < n; i += 2) s.durations[i] = 60.0 + static_cast<double>(i % 600);
    s.playlists = {{"Queue", {}}};
    for (size_t i = 0; i < n; i += 4) s.playlists[0].items.push_back(s.library[i]);
    s.indexes = {{"Local Media", {}}};
    (void)player_tab::saveState(s);
    timeLoads(st, s);
}
BENCHMARK(BM_StateFileLoadShortPaths)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Composing the text alone, and the whole save (temporary file, fsync, rename).
void BM_StateFileCompose(benchmark::State& st) {
    State s = stateForFile(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(player_tab::composeStateFile(s));
}
BENCHMARK(BM_StateFileCompose)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StateFileSave(benchmark::State& st) {
    TempHome home;
    State s = stateForFile(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        auto rc = player_tab::saveState(s);
        if (!rc) st.SkipWithError("save failed");
    }
}
BENCHMARK(BM_StateFileSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Rescanning a folder tree whose files are all known already (the headless re-index of an
// unchanged library): one path resolution and one duplicate check per file.
void BM_RescanKnownTree(benchmark::State& st) {
    auto dir = *fsutil::makeTempDir("vy-player-scan-");
    size_t n = static_cast<size_t>(st.range(0));
    for (size_t i = 0; i < n; ++i) {
        std::string sub = dir + "/artist" + std::to_string(i / 200) + "/album" + std::to_string(i / 20);
        if (i % 20 == 0) (void)fsutil::makeDirs(sub);
        (void)fsutil::writeFile(sub + "/track" + std::to_string(i) + ".mp3", "");
    }
    player_tab::State s;
    (void)player_tab::scanIndexedDir(s, dir);
    for (auto _ : st) {
        auto added = player_tab::scanIndexedDir(s, dir);
        if (!added || *added != 0) st.SkipWithError("rescan added entries");
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
    fsutil::removeTree(dir);
}
BENCHMARK(BM_RescanKnownTree)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
