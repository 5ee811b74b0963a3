// Settings-window frames through the real renderer without the buffer swap (needs DISPLAY,
// e.g. under Xvfb), in a private temporary HOME: the Editor tab holding a full 64 KiB markdown
// text with the preview beside it, the Recent tab with 24 captures, and the Settings form.
// Heap allocations per frame are reported (the window allocates nothing per frame). The
// *Logic variants run on the recording back end: the window's own work without rasterising.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gui.hpp"
#include "toolkit/toolkit.hpp"

void vyBenchReportAllocs(benchmark::State& state, size_t before);
extern std::atomic<size_t> g_vy_bench_allocs;

namespace {

namespace fs = std::filesystem;

Result<std::string> noClipboard() { return fail(Error::ClipboardReadFailed); }
Result<void> noClipboardSet(std::string_view) { return fail(Error::ClipboardWriteFailed); }
Result<std::string> noRetranscribe(const config::Config&, std::string_view) { return fail(Error::NoApiKey); }

// A temporary HOME with 24 captures; removed at the end.
struct BenchHome {
    fs::path root;
    std::string old_home;
    BenchHome() {
        char tmpl[] = "/tmp/vy-gui-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", root.c_str(), 1);
        fs::path hist = root / ".velmoranyorn" / "audio-history";
        fs::create_directories(hist);
        for (int i = 0; i < 24; ++i) {
            std::string base = std::to_string(1700000000000000000LL + i) + "-transcribe";
            std::ofstream(hist / (base + ".txt")) << "A transcript of moderate length, number " << i
                                                  << ", spoken into the microphone and kept.";
            std::ofstream(hist / (base + ".wav")) << "RIFF";
        }
    }
    ~BenchHome() {
        ::setenv("HOME", old_home.c_str(), 1);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void runTab(benchmark::State& state, gui::Tab tab, bool full_editor, bool recording = false) {
    if (recording) toolkit::testing::useRecordingBackend(true, {0, 0, 1440, 980});
    if (!recording && !std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY (run under Xvfb)");
        return;
    }
    BenchHome home;
    config::Config cfg;
    static const gui::Services services{noClipboard, noClipboardSet, noRetranscribe, gui::fileTalkStore(),
                                        gui::PlayerHooks{}};
    auto w = std::make_unique<gui::Window>();
    if (!gui::setUp(*w, cfg, services)) {
        state.SkipWithError("no window");
        return;
    }
    toolkit::testing::setPresent(false);
    while (!w->init_done.load()) gui::frame(*w);
    if (full_editor) {
        gui::TextArea& a = w->ed_state.activeEditor();
        std::string text;
        const char* lines[] = {"# Heading\n", "Some **bold** text and a [link](url)\n", "- [ ] task\n",
                               "```\ncode line\n```\n", "> quoted\n", "plain text line of moderate length\n"};
        for (int i = 0; text.size() < gui::TextArea::kMaxLen; ++i) text += lines[i % 6];
        a.appendText(text);
        a.cursor = a.len / 2;
        w->ed_state.preview_mode = true;
    }
    w->active_tab = tab;
    for (int i = 0; i < 50; ++i) gui::frame(*w);  // driver warm-up
    size_t before = g_vy_bench_allocs.load();
    for (auto _ : state) gui::frame(*w);
    vyBenchReportAllocs(state, before);
    w->ed_state.files[0].dirty = false;
    gui::shutdown(*w);
    toolkit::testing::setPresent(true);
    if (recording) toolkit::testing::useRecordingBackend(false);
}

void BM_GuiEditorFullTextWithPreviewNoSwap(benchmark::State& state) { runTab(state, gui::Tab::editor, true); }
BENCHMARK(BM_GuiEditorFullTextWithPreviewNoSwap)->Unit(benchmark::kMicrosecond);

void BM_GuiRecentTab24NoSwap(benchmark::State& state) { runTab(state, gui::Tab::history, false); }
BENCHMARK(BM_GuiRecentTab24NoSwap)->Unit(benchmark::kMicrosecond);

void BM_GuiSettingsFormNoSwap(benchmark::State& state) { runTab(state, gui::Tab::settings, false); }
BENCHMARK(BM_GuiSettingsFormNoSwap)->Unit(benchmark::kMicrosecond);

// The same frames on the recording back end: the window's own CPU cost without rasterising.
void BM_GuiEditorFullTextWithPreviewLogic(benchmark::State& state) { runTab(state, gui::Tab::editor, true, true); }
BENCHMARK(BM_GuiEditorFullTextWithPreviewLogic)->Unit(benchmark::kMicrosecond);

void BM_GuiRecentTab24Logic(benchmark::State& state) { runTab(state, gui::Tab::history, false, true); }
BENCHMARK(BM_GuiRecentTab24Logic)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One whole frame of the settings window as the user pays for it: the window's work, the
// rasteriser (all its threads: process CPU time) and the buffer swap, at 1280x800, on the
// Editor tab with its draft text. The status text changes every frame, so that every frame
// differs from the one on screen and is drawn. Arg: 0 = the frame drawn whole, 1 = the same with
// 4x multisampling, 2 = only the changed part drawn and copied (as the window does on a software
// rasteriser when little changes: a caret's blink, a status line).
void BM_GuiWholeFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY (run under Xvfb)");
        return;
    }
    toolkit::testing::setMsaaOnSoftware(state.range(0) == 1);
    toolkit::testing::setPartialPresent(state.range(0) == 2);
    BenchHome home;
    config::Config cfg;
    static const gui::Services services{noClipboard, noClipboardSet, noRetranscribe, gui::fileTalkStore(),
                                        gui::PlayerHooks{}};
    auto w = std::make_unique<gui::Window>();
    if (!gui::setUp(*w, cfg, services)) {
        state.SkipWithError("no window");
        return;
    }
    toolkit::setSize(1280, 800);
    while (!w->init_done.load()) gui::frame(*w);
    w->ed_state.activeEditor().appendText("# Notes\n\nSome **bold** text, a [link](url) and a list:\n- one\n- two\n");
    for (int i = 0; i < 20; ++i) gui::frame(*w);
    size_t before = toolkit::testing::framesPresented();
    size_t before_in_part = toolkit::testing::framesPresentedInPart();
    size_t n = 0;
    for (auto _ : state) {
        char msg[32];
        int len = std::snprintf(msg, sizeof msg, "frame %zu", n++);
        gui::setStatus(w->status, {msg, static_cast<size_t>(len)}, gui::ACCENT);
        gui::frame(*w);  // paced to 60 frames per second: the sleep costs no CPU time
    }
    state.counters["presented"] =
        benchmark::Counter(static_cast<double>(toolkit::testing::framesPresented() - before), benchmark::Counter::kAvgIterations);
    state.counters["in_part"] = benchmark::Counter(
        static_cast<double>(toolkit::testing::framesPresentedInPart() - before_in_part), benchmark::Counter::kAvgIterations);
    state.counters["msaa"] = toolkit::multisampled() ? 1 : 0;
    gui::shutdown(*w);
    toolkit::testing::setMsaaOnSoftware(false);
    toolkit::testing::setPartialPresent(true);
}
BENCHMARK(BM_GuiWholeFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
