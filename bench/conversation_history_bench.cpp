// The conversation store's paths that run while someone waits: the settings window lists every
// conversation after each change, and each spoken turn reads its prompt history and appends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "conversation_history.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace {

// A private HOME with 200 conversations of 40 messages each (about 100 bytes of text apiece).
struct Store {
    std::string home;
    Store() {
        home = *fsutil::makeTempDir("vy-bench-conv-");
        setenv("HOME", home.c_str(), 1);
        std::string dir = home + "/.velmoranyorn/conversations";
        (void)fsutil::makeDirs(dir);
        for (int c = 0; c < 200; ++c) {
            std::string lines;
            for (int m = 0; m < 40; ++m)
                lines += conversation_history::composeLine(1700000000000 + c * 1000 + m, m % 2 ? "assistant" : "user",
                                                           "en", std::string(100, static_cast<char>('a' + m % 26)));
            (void)fsutil::writeFile(strutil::cat(dir, "/", 1700000000000000000LL + c, ".jsonl"), lines);
        }
        (void)conversation_history::setActiveConversation("1700000000000000007");
    }
    ~Store() { fsutil::removeTree(home); }
};

// Other benchmarks in this binary point HOME elsewhere, so every run points it back.
Store& store() {
    static Store s;
    setenv("HOME", s.home.c_str(), 1);
    return s;
}

void BM_ListConversations200(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto list = conversation_history::listConversations(conversation_history::kListCount);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListConversations200)->Unit(benchmark::kMillisecond);

void BM_PromptHistory(benchmark::State& state) {
    store();
    for (auto _ : state) {
        auto h = conversation_history::promptHistory(conversation_history::kPromptCount);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_PromptHistory)->Unit(benchmark::kMicrosecond);

void BM_AppendMessage(benchmark::State& state) {
    store();
    std::string text(200, 'x');
    for (auto _ : state) (void)conversation_history::appendMessage("42", "user", text, "en");
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
