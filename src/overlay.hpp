// The overlay window that every small overlay draws into (recording, command and
// transcribing-spinner overlays here; snippets, recent transcripts and the conversation reply
// window elsewhere), its font and text functions, and the persistent window that the listen
// daemon keeps parked between actions. Main thread only.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audio.hpp"
#include "toolkit/toolkit.hpp"

namespace overlay {

// ---- Window layer ------------------------------------------------------------------------

// Makes the overlay window ready with this size and title: creates it, or in persistent mode
// retitles, resizes (when the size differs), reveals and focuses the kept window. False when
// no window could be created.
bool initOverlayWindowSize(int width, int height, std::string_view title);
// The same with the width fixed at 420.
bool initOverlayWindow(int height, std::string_view title);
// Persistent mode: one window created hidden, font loaded, recording frame primed, parked.
// Nothing happens when already on; a failed prewarm leaves persistent mode off.
void enablePersistent();
// Leaves persistent mode, unloading the font and closing the window when one is open.
void shutdownPersistent();
// The last overlay could not open its window (no X server, or it went away).
bool lastInitFailed();
bool persistentMode();
// Ends one overlay: parks and primes the kept window in persistent mode, else unloads the
// font and closes the window (when one is open).
void deinit();
// Persistent mode with an open window: back to 420 x 130 (re-centred when the size changed)
// and one empty recording frame drawn, so the next recording shows at once.
void primePersistentRecordingFrame();
// Parked: fully transparent and click-through where the window manager and a compositor make
// that invisible, hidden otherwise.
void parkPersistentWindow();
// Centres a window of this size on its monitor.
void positionWindow(int width, int height);

void loadFont();
void unloadFont();
std::span<const unsigned char> embeddedFont();  // the TTF built into the executable

toolkit::Color overlayClearColor();
toolkit::Color overlayPanelColor();

// ---- Text functions (inside a frame; the overlay font when loaded, else the built-in one) --

// Text ends at its first NUL byte, if any. Spacing 0.
void drawTextEx(std::string_view text, float x, float y, float size, toolkit::Color c);
float measureTextEx(std::string_view text, float size);
// At most the first 255 bytes.
void drawTextSlice(std::string_view text, float x, float y, float size, toolkit::Color c);
// At most the first 127 bytes.
float measureTextSlice(std::string_view text, float size);
// One line at most max_w wide: tab/LF/CR show as a middle dot, other control bytes are
// dropped, at most 509 bytes are taken; a text too wide loses bytes from its end and its last
// three kept bytes become "...".
void drawTextOneLine(std::string_view text, float x, float y, float max_w, float size, toolkit::Color c);
// Hard-wrapped every chars_per_line bytes on at most max_lines lines (tab/LF/CR become a
// space, other control bytes are dropped, at most 511 bytes, at most 127 drawn per line);
// line k at y + k * (size + 4). A cut text ends in "...".
void drawWrappedText(std::string_view text, float x, float y, unsigned chars_per_line, unsigned max_lines,
                     float size, toolkit::Color c);

// Pure layouts behind the text functions (tested without a window).
inline constexpr size_t kOneLineCap = 512;
inline constexpr size_t kOneLineCopy = 508;  // bytes copied while fewer than this are written
struct WidthFn {
    float (*fn)(void* ctx, std::string_view text) = nullptr;
    void* ctx = nullptr;
    float operator()(std::string_view s) const { return fn(ctx, s); }
};
// Cleans `text` into `out` (at most 509 bytes); returns the length.
size_t cleanOneLine(std::string_view text, char (&out)[kOneLineCap]);
// Shrinks buf[0..n) from its end until `width` of the kept bytes is at most max_w (never
// below one byte), then marks a cut with "..."; returns the kept length. Exactly what
// removing one byte at a time would give, for any width that is a sum of non-negative
// per-character advances.
size_t fitOneLine(char* buf, size_t n, float max_w, WidthFn width);

struct Wrapped {
    char bytes[512] = {};
    size_t len = 0;
    unsigned chars_per_line = 0;
    unsigned max_lines = 0;
    size_t lineCount() const;
    std::string_view line(size_t k) const;  // at most 127 bytes
};
Wrapped layoutWrapped(std::string_view text, unsigned chars_per_line, unsigned max_lines);

// The command preview: at most 174 cleaned bytes (control bytes: tab/LF/CR -> space, others
// dropped) on up to three lines of 58; a text longer than 174 bytes ends in "...".
struct Preview {
    char bytes[180] = {};
    size_t len = 0;
    size_t lineCount() const;
    std::string_view line(size_t k) const;
};
Preview layoutPreview(std::string_view text);

// ---- Recording, command and spinner overlays ----------------------------------------------

// done: Enter; cancelled: Escape, a close request or no window; failed: the source reported an
// error (the microphone failed; logged by the capture); interrupted: a termination signal came
// (stopsig), which ends the recording as Enter would, but the process ends after storing it.
enum class RecordResult : uint8_t { done = 0, cancelled = 1, failed = 2, interrupted = 3 };

inline constexpr int kLevelCount = 40;
using Levels = std::array<float, kLevelCount>;

// Where a recording loop pulls its audio from: one non-blocking read of at most max_samples
// (appended to the recording by the source), and the granted sample rate.
// An error from read ends the recording (failed). `lost`, when set, is how many samples the
// recording has lost so far; the overlay shows it.
struct ChunkSource {
    void* ctx = nullptr;
    Result<std::span<const float>> (*read)(void* ctx, size_t max_samples) = nullptr;
    uint32_t sample_rate = 0;
    uint64_t (*lost)(void* ctx) = nullptr;
};

inline ChunkSource captureSource(audio::CaptureState& cap) {
    return {&cap,
            [](void* c, size_t max) { return static_cast<audio::CaptureState*>(c)->readChunk(max); },
            cap.sample_rate,
            [](void* c) { return static_cast<audio::CaptureState*>(c)->lostFrames(); }};
}

// The 420 x 130 "VelmoranYorn" window with the font; outside persistent mode also the first
// recording frame. Callers start the capture right before and call deinit after the overlay.
void init();
// Takes what the source has read each pass and draws level bars until Enter / keypad Enter
// (done), Escape / a close request / no window (cancelled), a read error (failed) or a
// termination signal (interrupted). The samples stay in the source.
RecordResult runRecording(const ChunkSource& src, std::string_view label = {});
inline RecordResult runRecording(audio::CaptureState& cap, std::string_view label = {}) {
    return runRecording(captureSource(cap), label);
}
void drawRecordingFrame(const Levels& levels, std::string_view label = {});
// The recording frame's note of audio lost so far, "" when none: "2.50 s of audio lost".
std::string lostLabel(uint64_t frames, uint32_t rate);

// The 420 x 220 "VelmoranYorn Command" window with the first command frame.
void initCommand(std::string_view selected);
RecordResult runCommandRecording(const ChunkSource& src, std::string_view selected);
inline RecordResult runCommandRecording(audio::CaptureState& cap, std::string_view selected) {
    return runCommandRecording(captureSource(cap), selected);
}
void drawCommandFrame(std::string_view selected, const Levels& levels);
void drawTextPreview(std::string_view text);

// The transcribing spinner in the open 420 x 130 window until `done` is set (acquire), the
// window is asked to close (or lost with its X server) or a stop signal came (stopsig).
void runSpinner(const std::atomic<bool>& done);
void drawSpinnerFrame(float phase);

toolkit::Color lerpColor(toolkit::Color from, toolkit::Color to, float t);
// min(4 x peak of the chunk, 1); 0 for an empty chunk.
float chunkLevel(std::span<const float> chunk);
void pushLevel(Levels& levels, float level);

// ---- Test seam ---------------------------------------------------------------------------

namespace testing {
// Forgets the probe result, persistent mode and the font (closing any window).
void reset();
// Marks the probe as done with these results, so no shell command runs.
void setProbeResult(bool compositor, bool opacity);
bool transparentWindows();
bool opacitySupported();
bool fontLoaded();
}  // namespace testing

}  // namespace overlay
