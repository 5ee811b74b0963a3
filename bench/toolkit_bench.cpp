// Window layer hot paths: text measuring (glyph lookup) and a frame of shapes through the real
// renderer (needs DISPLAY; the buffer swap is left out, so the figure is our CPU cost).
// Also counts C++ allocations, so a frame that allocates shows up as allocs_per_frame > 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

// Weak, so that a strong replacement elsewhere in the binary wins without a link error; the
// counter then stays at zero and the benches report that counting is off.
std::atomic<size_t> g_vy_bench_allocs{0};
__attribute__((weak)) void* operator new(size_t n) {
    g_vy_bench_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, size_t) noexcept { std::free(p); }

bool vyBenchCountsAllocations() {
    size_t before = g_vy_bench_allocs.load();
    ::operator delete(::operator new(sizeof(int)));  // an explicit call is never elided
    return g_vy_bench_allocs.load() != before;
}

// Opens a real window for a frame benchmark; false (and the bench skipped) without a display.
bool vyBenchOpenWindow(benchmark::State& state, int w, int h) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY (run under Xvfb)");
        return false;
    }
    overlay::testing::reset();
    overlay::testing::setProbeResult(false, false);
    if (!overlay::initOverlayWindowSize(w, h, "VelmoranYorn Bench")) {
        state.SkipWithError("no window");
        return false;
    }
    overlay::loadFont();
    toolkit::testing::setPresent(false);
    return true;
}

void vyBenchCloseWindow() {
    toolkit::testing::setPresent(true);
    overlay::testing::reset();
}

void vyBenchReportAllocs(benchmark::State& state, size_t before) {
    if (vyBenchCountsAllocations())
        state.counters["allocs_per_frame"] = benchmark::Counter(
            static_cast<double>(g_vy_bench_allocs.load() - before - 1), benchmark::Counter::kAvgIterations);
}

namespace {

const toolkit::Font& font32() {
    static toolkit::Font f = [] {
        const char32_t extra[] = {0x00B7};
        return std::move(*toolkit::loadFont(overlay::embeddedFont(), 32, extra));
    }();
    return f;
}

// Glyph lookup is O(1): ASCII, an extra baked glyph and missing characters cost the same.
void BM_MeasureText(benchmark::State& state) {
    const char* unit = state.range(0) == 0 ? "a" : state.range(0) == 1 ? "\xc2\xb7" : "\xe2\x82\xac";
    std::string text;
    while (text.size() < 500) text += unit;
    for (auto _ : state) benchmark::DoNotOptimize(toolkit::measureText(font32(), text, 16, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) == 0 ? "ascii" : state.range(0) == 1 ? "extra glyph" : "missing glyph");
}
BENCHMARK(BM_MeasureText)->Arg(0)->Arg(1)->Arg(2);

void BM_ShapesFrameNoSwap(benchmark::State& state) {
    if (!vyBenchOpenWindow(state, 880, 600)) return;
    auto frame = [] {
        toolkit::beginFrame();
        toolkit::clear({0, 0, 0, 255});
        for (int i = 0; i < 20; ++i) {
            float y = 10.0f + 28.0f * static_cast<float>(i);
            toolkit::roundedRect({10, y, 400, 24}, 8, {40, 40, 60, 255});
            toolkit::roundedRectOutline({10, y, 400, 24}, 8, 1, {90, 90, 120, 255});
            toolkit::circle({430, y + 12}, 8, {255, 77, 77, 255});
            toolkit::line({450, y + 12}, {860, y + 12}, 2, {160, 160, 170, 255});
            toolkit::drawText(font32(), "A row of settings text", {20, y + 4}, 16, 0, {240, 240, 240, 255});
        }
        toolkit::endFrame();
    };
    for (int i = 0; i < 100; ++i) frame();  // driver warm-up
    size_t before = g_vy_bench_allocs.load();
    for (auto _ : state) frame();
    vyBenchReportAllocs(state, before);
    vyBenchCloseWindow();
}
BENCHMARK(BM_ShapesFrameNoSwap)->Unit(benchmark::kMicrosecond);

}  // namespace
