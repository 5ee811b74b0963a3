// The recent-transcripts overlay and the --history mode body (app::doHistory).
#include "app/history_overlay.hpp"

#include "app/app.hpp"
#include "app/paste.hpp"
#include "app/pick_list_palette.hpp"
#include "clipboard.hpp"
#include "overlay.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "toolkit/toolkit.hpp"

namespace overlay {

namespace {

using toolkit::Color;
using toolkit::Key;

using namespace pick_list;

// Shows saved captures in an overlay list and copies the transcript the user picks to the
// clipboard. doHistory notes the active window, loads the entries and calls showHistory, which
// alternates between reading input and drawing until something is chosen or the list is closed.
// HistoryView carries the selection and scroll position between the two steps. The chosen text is
// a view into the entries, so they must stay alive until the copy is made.
constexpr std::string_view kTitle = "VelmoranYorn History";

}  // namespace

// An unknown tag comes back unchanged as a view of the caller's characters, so the result must not
// outlive the argument.
std::string_view displayTag(std::string_view tag) {
    if (tag == "transcribe") return "Dictation";
    if (tag == "command") return "Command";
    if (tag == "cloud") return "Cloud";
    if (tag == "local") return "Local";
    return tag;
}

bool hasTranscript(const audio_history::HistoryEntry& e) { return !e.text.empty(); }

// Keeps the selected row visible: scroll <= selected < scroll + kHistoryRows. Returns a view of
// the chosen entry's text, or nothing while the list should stay open.
std::optional<std::string_view> handleHistoryInput(HistoryView& v) {
    // Without this, size() - 1 below would wrap around to a huge index.
    if (v.entries.empty()) return std::nullopt;
    const size_t last = v.entries.size() - 1;
    if (toolkit::keyPressed(Key::Down) && v.selected < last) {
        ++v.selected;
        // The selection moves one row per call, so a single scroll step brings it back into view.
        // With scroll at 0, this first happens when selected reaches kHistoryRows.
        if (v.selected >= v.scroll + kHistoryRows) ++v.scroll;
    }
    if (toolkit::keyPressed(Key::Up) && v.selected > 0) {
        --v.selected;
        if (v.selected < v.scroll) v.scroll = v.selected;
    }
    if (toolkit::keyPressed(Key::Enter) || toolkit::keyPressed(Key::KpEnter) || toolkit::keyPressed(Key::C)) {
        const auto& e = v.entries[v.selected];
        // An entry without a transcript has nothing to copy, so the key is ignored and the list
        // stays open.
        if (hasTranscript(e)) return std::string_view(e.text);
    }
    return std::nullopt;
}

void drawHistoryFrame(const HistoryView& v) {
    toolkit::beginFrame();
    toolkit::clear(overlayClearColor());
    toolkit::Rect panel{2, 2, 756, 556};
    toolkit::rect(panel, overlayPanelColor());
    toolkit::rectOutline(panel, 2, kLight);
    drawTextEx("Audio Clipboard", 24, 18, 22, kLight);
    drawTextEx("Recent saved outputs. [Up/Down] Select   [Enter] Copy   [Esc] Close", 24, 48, 13, kGrey);
    if (v.entries.empty()) {
        drawTextEx("No saved transcripts yet.", 24, 110, 18, kLight);
        drawTextEx("Run a dictation first. Audio is now kept locally even if transcription fails.", 24, 138, 14, kGrey);
    }
    // Stops at the row limit or the end of the entries, whichever comes first, so a short list
    // leaves the remaining space empty.
    for (size_t i = 0; i < static_cast<size_t>(kHistoryRows) && v.scroll + i < v.entries.size(); ++i) {
        size_t pos = v.scroll + i;
        const auto& e = v.entries[pos];
        bool sel = pos == v.selected;
        // Rows are 84 high with a gap of 10. Index 4 starts at 86 + 376 = 462 and ends at 546,
        // inside the panel's lower edge at 558; index 5 would run past it.
        float y = 86.0f + 94.0f * static_cast<float>(i);
        toolkit::Rect row{18, y, 724, 84};
        toolkit::rect(row, sel ? kRowSelected : kRowFill);
        toolkit::rectOutline(row, 2, sel ? kAccent : kRowBorder);
        drawTextSlice(displayTag(e.tag()), 32, y + 10, 13, kAccent);
        std::string_view status = hasTranscript(e) ? "Transcript saved" : e.has_audio ? "Audio only" : "Pending";
        drawTextEx(status, 612, y + 10, 12, kGrey);
        drawWrappedText(hasTranscript(e) ? std::string_view(e.text) : "Audio saved. Transcript unavailable.", 32,
                        y + 30, 92, 3, 15, kLight);
    }
    toolkit::endFrame();
}

// An empty result means either that the window could not be opened or that the list was closed;
// doHistory tells them apart with lastInitFailed.
std::optional<std::string_view> showHistory(std::span<const audio_history::HistoryEntry> entries) {
    if (!initOverlayWindowSize(kHistoryWidth, kHistoryHeight, kTitle)) return std::nullopt;
    loadFont();
    HistoryView v{entries, 0, 0};
    for (;;) {
        // A stop signal (a service manager stopping the daemon) closes the list as Escape does.
        if (toolkit::shouldClose() || toolkit::keyPressed(Key::Escape) || stopsig::pending()) {
            deinit();
            return std::nullopt;
        }
        if (auto chosen = handleHistoryInput(v)) {
            // Closing the overlay does not affect the chosen view, which points into the caller's
            // entries.
            deinit();
            return chosen;
        }
        drawHistoryFrame(v);
    }
}

}  // namespace overlay

namespace app {

Result<void> doHistory(config::Config& cfg) {
    // Read before the overlay opens, while the user's own window is still the active one. win only
    // views this string, so window has to outlive it.
    std::optional<std::string> window = getActiveWindow();
    std::optional<std::string_view> win;
    if (window) win = *window;
    auto entries = audio_history::listEntries(cfg, overlay::kHistoryEntries);
    if (!entries) {
        logging::error("history load failed: ", entries.error());
        return {};
    }
    auto chosen = overlay::showHistory(*entries);
    if (!chosen) {
        restoreWindow(win);
        // A pick list that could not be shown failed.
        if (overlay::lastInitFailed()) return fail(Error::WindowFailed);
        return {};
    }
    auto written = clipboard::setText(*chosen);
    // Runs before the copy's result is examined, so the earlier window is restored after a failed
    // copy too.
    restoreWindow(win);
    // A copy cut short by shutdown is logged and counts as a normal end, unlike the other
    // clipboard errors.
    if (!written && written.error() == Error::Cancelled) {
        logging::info("history not copied: the program is stopping");
        return {};
    }
    if (!written) return fail(written.error());
    logging::info("history copied to clipboard (", chosen->size(), " bytes)");
    return {};
}

}  // namespace app
