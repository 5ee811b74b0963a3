// Overlay frames through the real renderer without the buffer swap (needs DISPLAY, e.g. under
// Xvfb): the recording overlay, and eight rows of 500-byte one-line texts cut to width.
// Budget: 1 ms of main-thread CPU per frame. Also the pure one-line fitting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

// Measures the CPU cost of overlay drawing and of fitting text to one line. The two frame
// benchmarks open a window, draw 100 untimed frames, note the shared allocation counter, time
// their loop, then report allocations against that note and close the window. The fitting
// benchmark opens no window and times text work alone.
bool vyBenchOpenWindow(benchmark::State& state, int w, int h);
void vyBenchCloseWindow();
void vyBenchReportAllocs(benchmark::State& state, size_t before);
extern std::atomic<size_t> g_vy_bench_allocs;

namespace {

std::string longText() {
    std::string t;
    while (t.size() < 500) t += "The quick brown fox jumps over the lazy dog\t\xc3\xa9t\xc3\xa9 ";
    return t.substr(0, 500);
}

void BM_RecordingOverlayFrameNoSwap(benchmark::State& state) {
    if (!vyBenchOpenWindow(state, 420, 130)) return;
    overlay::Levels levels{};
    // Levels repeat from 0 to 6/7, so they stay below 1.
    for (int i = 0; i < overlay::kLevelCount; ++i) levels[i] = static_cast<float>(i % 7) / 7.0f;
    for (int i = 0; i < 100; ++i) overlay::drawRecordingFrame(levels, "testmic");  // driver warm-up
    // Read after the warm-up, so that allocations made by the first frames are not counted.
    size_t before = g_vy_bench_allocs.load();
    for (auto _ : state) {
        overlay::pushLevel(levels, levels[0]);
        overlay::drawRecordingFrame(levels, "testmic");
    }
    vyBenchReportAllocs(state, before);
    vyBenchCloseWindow();
}
BENCHMARK(BM_RecordingOverlayFrameNoSwap)->Unit(benchmark::kMicrosecond);

void BM_EightOneLineRowsFrameNoSwap(benchmark::State& state) {
    if (!vyBenchOpenWindow(state, 880, 600)) return;
    std::string rows[8];
    // The leading digit makes each row's text different.
    for (int i = 0; i < 8; ++i) rows[i] = std::to_string(i) + longText();
    auto frame = [&] {
        toolkit::beginFrame();
        toolkit::clear(overlay::overlayClearColor());
        for (int i = 0; i < 8; ++i)
            overlay::drawTextOneLine(rows[i], 30, 60.0f + 60.0f * static_cast<float>(i), 820, 16,
                                     {240, 240, 240, 255});
        toolkit::endFrame();
    };
    for (int i = 0; i < 100; ++i) frame();  // driver warm-up
    size_t before = g_vy_bench_allocs.load();
    for (auto _ : state) frame();
    vyBenchReportAllocs(state, before);
    vyBenchCloseWindow();
}
BENCHMARK(BM_EightOneLineRowsFrameNoSwap)->Unit(benchmark::kMicrosecond);

void BM_FitOneLine(benchmark::State& state) {
    // Being static, the font loads once and the lambda below can use it without a capture.
    static toolkit::Font font = std::move(*toolkit::loadFont(overlay::embeddedFont(), 32));
    std::string text = longText();
    overlay::WidthFn w{[](void*, std::string_view s) { return toolkit::measureText(font, s, 16, 0); }, nullptr};
    for (auto _ : state) {
        char buf[overlay::kOneLineCap];
        // Cleaning refills the buffer on every pass, so its cost is timed together with the
        // fitting.
        size_t n = overlay::cleanOneLine(text, buf);
        benchmark::DoNotOptimize(overlay::fitOneLine(buf, n, 820, w));
    }
}
BENCHMARK(BM_FitOneLine)->Unit(benchmark::kMicrosecond);

}  // namespace
