// The recording, command and spinner overlays: their frames and the loops that run them.
#include "overlay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "overlay_internal.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"

namespace overlay {

using detail::kRecordingHeight;
using detail::kTitle;
using detail::state;

namespace {

using toolkit::Color;

constexpr int kCommandHeight = 220;
constexpr std::string_view kCommandTitle = "VelmoranYorn Command";

constexpr Color kLight{240, 240, 240, 255};
constexpr Color kGrey{160, 160, 170, 255};
constexpr Color kRed{255, 77, 77, 255};
constexpr Color kOrange{255, 92, 0, 255};
constexpr Color kPreviewFill{18, 18, 28, 255};
constexpr Color kBarStart{77, 204, 255, 255};
constexpr Color kBarEnd{128, 102, 255, 255};
constexpr std::string_view kHint = "[Enter] Done   [ESC] Cancel";

}  // namespace

// ---- Recording, command and spinner overlays ----

toolkit::Color lerpColor(toolkit::Color from, toolkit::Color to, float t) {
    auto ch = [t](uint8_t a, uint8_t b) {
        float v = static_cast<float>(a) * (1.0f - t) + static_cast<float>(b) * t;
        return static_cast<uint8_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f)));
    };
    return {ch(from.r, to.r), ch(from.g, to.g), ch(from.b, to.b), 255};
}

float chunkLevel(std::span<const float> chunk) {
    float peak = 0;
    for (float v : chunk) {
        float a = std::fabs(v);
        if (a > peak) peak = a;
    }
    return std::min(4.0f * peak, 1.0f);
}

void pushLevel(Levels& levels, float level) {
    std::copy(levels.begin() + 1, levels.end(), levels.begin());
    levels[kLevelCount - 1] = level;
}

namespace {

void panel(float height) {
    toolkit::clear(overlayClearColor());
    toolkit::Rect r{2, 2, 416, height};
    toolkit::rect(r, overlayPanelColor());
    toolkit::rectOutline(r, 2, kLight);
}

void levelBars(const Levels& levels, float max_h, float centre_y) {
    for (int i = 0; i < kLevelCount; ++i) {
        float fi = static_cast<float>(i);
        float t = fi / 40.0f;
        float x = 24.0f + 9.3f * fi + 1.0f;
        float h = std::max(max_h * levels[i], 4.0f);
        toolkit::rect({x, centre_y - h / 2.0f, 7.3f, h}, lerpColor(kBarStart, kBarEnd, t));
    }
}

void recordingFrame(const Levels* levels, std::string_view label, std::string_view lost = {}) {
    toolkit::beginFrame();
    panel(126);
    toolkit::circle({24, 22}, 6, kRed);
    drawTextEx("Recording...", 36, 16, 16, kLight);
    if (!lost.empty())
        drawTextEx(lost, 400 - measureTextEx(lost, 12), 18, 12, kOrange);
    else if (!label.empty())
        drawTextEx(label, 400 - measureTextEx(label, 12), 18, 12, kGrey);
    if (levels) levelBars(*levels, 52, 65);
    drawTextEx(kHint, 24, 106, 13, kGrey);
    toolkit::endFrame();
}

void commandFrame(std::string_view selected, const Levels* levels, std::string_view lost = {}) {
    toolkit::beginFrame();
    panel(216);
    drawTextEx("Text:", 16, 12, 13, kGrey);
    if (!lost.empty()) drawTextEx(lost, 404 - measureTextEx(lost, 12), 12, 12, kOrange);
    drawTextPreview(selected);
    if (levels) toolkit::rect({16, 88, 388, 1}, kGrey);
    toolkit::circle({24, 104}, 6, kRed);
    drawTextEx("Voice Command:", 36, 98, 16, levels ? kOrange : kLight);
    if (levels) levelBars(*levels, 40, 148);
    drawTextEx(kHint, 24, 196, 13, kGrey);
    toolkit::endFrame();
}

enum class FrameKind { recording, command };

// Up to 40 fifteenths of a second (more than two and a half seconds) taken per frame: a backlog
// left by a stall is caught up in a few frames.
constexpr int kMaxChunksPerFrame = 40;

RecordResult recordLoop(const ChunkSource& src, FrameKind kind, std::string_view label) {
    Levels levels{};
    size_t bound = src.sample_rate / 15;
    // The keys belong to the overlay. A window manager may pass over an activation request that
    // comes while it is still taking the freshly mapped window over: ask again a few times while
    // the overlay has not got the focus, over its first second or so (later, a user who clicked
    // elsewhere keeps that choice).
    int frames = 0, focus_requests = 0;
    uint64_t lost_shown = 0;
    std::string lost;
    while (!toolkit::shouldClose()) {
        if (++frames % 8 == 0 && focus_requests < 4 && !toolkit::focused()) {
            toolkit::focus();
            ++focus_requests;
        }
        float level = 0;
        if (src.read) {
            // Everything the capture has read since the last frame (after a stalled frame, more
            // than one frame's worth): the bars show its loudest chunk.
            for (int k = 0; k < kMaxChunksPerFrame; ++k) {
                auto chunk = src.read(src.ctx, bound);
                if (!chunk) return RecordResult::failed;
                level = std::max(level, chunkLevel(*chunk));
                if (chunk->size() < bound) break;  // nothing more is waiting
            }
        }
        if (stopsig::pending()) return RecordResult::interrupted;
        pushLevel(levels, level);
        if (toolkit::keyPressed(toolkit::Key::Enter) || toolkit::keyPressed(toolkit::Key::KpEnter))
            return RecordResult::done;
        if (toolkit::keyPressed(toolkit::Key::Escape)) return RecordResult::cancelled;
        const uint64_t lost_now = src.lost ? src.lost(src.ctx) : 0;
        if (lost_now != lost_shown) {
            lost_shown = lost_now;
            lost = lostLabel(lost_now, src.sample_rate);
        }
        if (kind == FrameKind::recording)
            recordingFrame(&levels, label, lost);
        else
            commandFrame(label, &levels, lost);
    }
    // A window that went (a lost or given-up connection) while a stop was asked for: the stop's
    // way out, which keeps the recording.
    if (stopsig::pending()) return RecordResult::interrupted;
    return RecordResult::cancelled;
}

}  // namespace

void drawRecordingFrame(const Levels& levels, std::string_view label) { recordingFrame(&levels, label); }

std::string lostLabel(uint64_t frames, uint32_t rate) {
    if (frames == 0) return {};
    return audio::seconds(frames, rate) + " of audio lost";
}

void init() {
    if (!initOverlayWindow(kRecordingHeight, kTitle)) return;
    loadFont();
    if (state().persistent_mode) return;  // the kept window already shows a primed frame
    logging::info("overlay: first frame draw");
    recordingFrame(nullptr, {});
    toolkit::focus();
}

RecordResult runRecording(const ChunkSource& src, std::string_view label) {
    return recordLoop(src, FrameKind::recording, label);
}

void initCommand(std::string_view selected) {
    if (!initOverlayWindow(kCommandHeight, kCommandTitle)) return;
    loadFont();
    commandFrame(selected, nullptr);
    toolkit::focus();
}

RecordResult runCommandRecording(const ChunkSource& src, std::string_view selected) {
    return recordLoop(src, FrameKind::command, selected);
}

void drawCommandFrame(std::string_view selected, const Levels& levels) { commandFrame(selected, &levels); }

void drawTextPreview(std::string_view text) {
    toolkit::Rect box{14, 28, 392, 52};
    toolkit::rect(box, kPreviewFill);
    toolkit::rectOutline(box, 1, kGrey);
    Preview p = layoutPreview(text);
    size_t lines = p.lineCount();
    for (size_t k = 0; k < lines; ++k) drawTextEx(p.line(k), 20, 34 + 14 * static_cast<float>(k), 12, kGrey);
}

void drawSpinnerFrame(float phase) {
    toolkit::beginFrame();
    panel(126);
    constexpr float kTau = 2.0f * std::numbers::pi_v<float>;
    for (int k = 0; k < 12; ++k) {
        float angle = phase + kTau * static_cast<float>(k) / 12.0f;
        float cx = std::trunc(210.0f + 20.0f * std::cos(angle));
        float cy = std::trunc(55.0f + 20.0f * std::sin(angle));
        auto alpha = static_cast<uint8_t>(static_cast<float>(k + 1) / 12.0f * 255.0f);
        toolkit::circle({cx, cy}, 3, {77, 179, 255, alpha});
    }
    constexpr std::string_view kLabel = "Transcribing...";
    drawTextEx(kLabel, (420.0f - measureTextEx(kLabel, 16)) / 2.0f, 100, 16, kLight);
    toolkit::endFrame();
}

void runSpinner(const std::atomic<bool>& done) {
    if (toolkit::shouldClose()) return;
    float phase = 0;
    for (;;) {
        if (done.load(std::memory_order_acquire)) return;
        phase += 0.15f;
        drawSpinnerFrame(phase);
        if (toolkit::shouldClose() || stopsig::pending()) return;
    }
}

}  // namespace overlay
