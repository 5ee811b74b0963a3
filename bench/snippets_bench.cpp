// Snippets store: loading the newest 4096 snippets of a file past the 16 MiB window, and one
// append (tail read + de-duplication + one write) to a big file.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/fsutil.hpp"
#include "snippets.hpp"

namespace {

struct BigFile {
    std::string dir, path;
    BigFile(size_t line_text_bytes, size_t total_bytes) {
        dir = *fsutil::makeTempDir("vy-snippets-bench-");
        path = dir + "/snippets.jsonl";
        std::string data;
        std::string text(line_text_bytes, 'w');
        text += " \"quoted\" \xc3\xa9 ";
        for (int i = 0; data.size() < total_bytes; ++i)
            data += snippets::composeLine(1700000000000 + i, snippets::Source::clipboard, text + std::to_string(i));
        (void)fsutil::writeFile(path, data);
    }
    ~BigFile() { fsutil::removeTree(dir); }
};

// ~100-byte lines, 20 MiB: only the newest 4096 lines are decoded.
void BM_LoadShortLines20MiB(benchmark::State& state) {
    BigFile f(80, 20u << 20);
    for (auto _ : state) {
        auto all = snippets::loadFromPath(f.path);
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(BM_LoadShortLines20MiB)->Unit(benchmark::kMillisecond);

// 4 KiB lines filling the whole 16 MiB window: every line in it is decoded.
void BM_LoadLongLines16MiB(benchmark::State& state) {
    BigFile f(4000, 16u << 20);
    for (auto _ : state) {
        auto all = snippets::loadFromPath(f.path);
        benchmark::DoNotOptimize(all);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_LoadLongLines16MiB)->Unit(benchmark::kMillisecond);

void BM_AppendToBigFile(benchmark::State& state) {
    BigFile f(80, 8u << 20);
    int i = 0;
    for (auto _ : state) {
        auto r = snippets::appendToPath(f.path, snippets::Source::clipboard, "bench text " + std::to_string(i++));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AppendToBigFile)->Unit(benchmark::kMicrosecond);

}  // namespace
