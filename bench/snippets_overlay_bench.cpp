// The snippets overlay's keystroke cost: 4,096 snippets of 16 KiB each (64 MiB of text, more
// than the store ever loads) filtered again after one typed character. Budget: one frame at
// 60 Hz, 16 ms. Worst case first: a character that no text holds, so every text is read to
// its end; then a word typed one key at a time whose letters each text holds only near its
// end; and one whole frame (input + filter + drawing) through the recording back end.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/snippets_overlay.hpp"
#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace {

constexpr size_t kCount = 4096;
constexpr size_t kBytes = 16384;

// Random lower-case words without the letters of `absent`; `tail` is appended at the end.
const std::vector<snippets::Snippet>& corpus(const std::string& absent, const std::string& tail) {
    static std::vector<snippets::Snippet> s;
    static std::string key;
    if (key == absent + "|" + tail) return s;
    key = absent + "|" + tail;
    s.assign(kCount, {});
    std::mt19937 rng(42);
    std::string alphabet;
    for (char c = 'a'; c <= 'z'; ++c)
        if (absent.find(c) == std::string::npos) alphabet += c;
    alphabet += "  ";
    for (auto& sn : s) {
        sn.ts = 1700000000000;
        sn.text.resize(kBytes - tail.size());
        for (auto& ch : sn.text) ch = alphabet[rng() % alphabet.size()];
        sn.text += tail;
    }
    return s;
}

void BM_FilterNoTextMatches(benchmark::State& state) {
    const auto& s = corpus("qQ", "");
    auto idx = std::make_unique<std::array<uint32_t, snippets::kMaxLoaded>>();
    size_t n = 0;
    for (auto _ : state) {
        n = overlay::refilter(s, "q", *idx);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = static_cast<double>(n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCount * kBytes));
}
BENCHMARK(BM_FilterNoTextMatches)->Unit(benchmark::kMillisecond);

// The store's byte-by-byte matcher on the same worst case, for comparison.
void BM_FilterNoTextMatchesByteLoop(benchmark::State& state) {
    const auto& s = corpus("qQ", "");
    size_t n = 0;
    for (auto _ : state) {
        n = 0;
        for (const auto& sn : s) n += snippets::fuzzyMatch(sn.text, "q");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_FilterNoTextMatchesByteLoop)->Unit(benchmark::kMillisecond);

// "xyzw" typed key by key; the texts hold none of these letters except in their last bytes,
// so every keystroke reads every text almost to its end.
void BM_TypeWordMatchedAtTheEnd(benchmark::State& state) {
    const auto& s = corpus("xyzwXYZW", "xyzw");
    auto idx = std::make_unique<std::array<uint32_t, snippets::kMaxLoaded>>();
    size_t n = 0;
    const std::string word = "xyzw";
    for (auto _ : state) {
        n = overlay::refilter(s, word.substr(0, 1), *idx);
        for (size_t k = 2; k <= word.size(); ++k) n = overlay::refine(s, word.substr(0, k), *idx, n);
        benchmark::DoNotOptimize(n);
    }
    state.counters["matches"] = static_cast<double>(n);
    state.counters["per_key_ms"] = benchmark::Counter(static_cast<double>(word.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert) ;
}
BENCHMARK(BM_TypeWordMatchedAtTheEnd)->Unit(benchmark::kMillisecond);

// One frame of the open overlay with a typed key: input handling, filtering and drawing the
// eight rows (recording back end: the text layout is real, nothing is rasterised).
void BM_KeystrokeFrameLogic(benchmark::State& state) {
    const auto& s = corpus("qQ", "");
    toolkit::testing::useRecordingBackend(true);
    overlay::testing::reset();
    overlay::testing::setProbeResult(false, false);
    overlay::initOverlayWindowSize(overlay::kSnippetsWidth, overlay::kSnippetsHeight, "VelmoranYorn Snippets");
    overlay::loadFont();
    auto v = std::make_unique<overlay::SnippetsView>();
    overlay::initSnippetsView(*v, s);
    toolkit::Input type_q, backspace;
    type_q.type('q');
    backspace.press(toolkit::Key::Backspace);
    bool typed = false;
    for (auto _ : state) {
        toolkit::testing::setInput(typed ? backspace : type_q);  // q, then back to the full list
        typed = !typed;
        overlay::handleSnippetsInput(*v);
        overlay::drawSnippetsFrame(*v, 1700000000000);
    }
    overlay::testing::reset();
    toolkit::testing::useRecordingBackend(false);
}
BENCHMARK(BM_KeystrokeFrameLogic)->Unit(benchmark::kMillisecond);

}  // namespace
