// Shared state of the overlay's translation units: the window layer's probe answers and kept
// window, and the sizes the recording overlay and the kept window agree on. Main thread only.
#pragma once
#include <cstdint>
#include <string_view>

#include "toolkit/toolkit.hpp"

namespace overlay::detail {

constexpr int kWidth = 420;
constexpr int kRecordingHeight = 130;
constexpr std::string_view kTitle = "VelmoranYorn";

struct State {
    bool use_transparent_window = true;
    bool transparency_checked = false;
    uint64_t checked_generation = 0;  // xconn::generation() the probe answered for
    bool probe_pinned = false;        // set by a test: never asked again
    bool init_failed = false;         // the last overlay could not open its window
    bool window_opacity_supported = false;
    // What the open window was made for. A later probe (another connection generation, a
    // compositor that started since) changes only the next window: an opaque window parked by
    // unmapping cannot be shown by raising its opacity, nor cleared to transparent.
    bool window_transparent = false;
    bool window_parks_by_opacity = false;
    bool persistent_mode = false;
    int persistent_width = 0;
    int persistent_height = 0;
    toolkit::Font custom_font;
};

State& state();

}  // namespace overlay::detail
