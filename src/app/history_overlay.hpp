// The recent-transcripts overlay ("Audio Clipboard"): the newest captures of the audio history
// with their transcripts; the chosen transcript goes to the clipboard.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "audio_history.hpp"

namespace overlay {

inline constexpr int kHistoryRows = 5;
inline constexpr size_t kHistoryEntries = 8;
inline constexpr int kHistoryWidth = 760;
inline constexpr int kHistoryHeight = 560;

struct HistoryView {
    std::span<const audio_history::HistoryEntry> entries;
    size_t selected = 0;
    size_t scroll = 0;
};

// "Dictation", "Command", "Cloud", "Local", or the tag unchanged.
std::string_view displayTag(std::string_view tag);
// Whether the entry has a transcript to copy.
bool hasTranscript(const audio_history::HistoryEntry& e);
// Up/Down, then Enter / keypad Enter / C: the chosen transcript, when the selected entry has one.
std::optional<std::string_view> handleHistoryInput(HistoryView& v);
void drawHistoryFrame(const HistoryView& v);

// Runs the overlay until a copy (the transcript, borrowed from `entries`), Escape or a close.
std::optional<std::string_view> showHistory(std::span<const audio_history::HistoryEntry> entries);

}  // namespace overlay
