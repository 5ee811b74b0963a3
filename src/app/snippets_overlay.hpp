// The snippets overlay: a searchable pick list over the snippets store, newest first, whose
// pick is pasted into the window that had the focus. The frame logic works on a plain view
// record so that tests drive it with injected input and the recording back end.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "snippets.hpp"

namespace overlay {

inline constexpr size_t kSnippetQueryCap = 256;
inline constexpr int kSnippetRows = 8;
inline constexpr int kSnippetsWidth = 880;
inline constexpr int kSnippetsHeight = 600;

// What one opening of the overlay shows; fixed buffers, so a frame allocates nothing.
struct SnippetsView {
    std::span<const snippets::Snippet> loaded;
    std::array<char, kSnippetQueryCap> query{};
    size_t query_len = 0;
    std::array<uint32_t, snippets::kMaxLoaded> filtered{};
    size_t filtered_len = 0;
    size_t selected = 0;
    size_t scroll = 0;

    std::string_view queryText() const { return {query.data(), query_len}; }
};

// The same answer as snippets::fuzzyMatch (ASCII case-insensitive subsequence, leftmost
// greedy), found with memchr so that long texts are skipped through quickly.
bool fastFuzzyMatch(std::string_view text, std::string_view query);
// Every loaded index whose text matches the query, in loaded order, at most out.size().
size_t refilter(std::span<const snippets::Snippet> loaded, std::string_view query, std::span<uint32_t> out);
// Narrows an earlier result to a longer query that begins with the earlier one: a text that
// matches the longer query matches its beginning, so only the earlier matches need a look.
size_t refine(std::span<const snippets::Snippet> loaded, std::string_view query, std::span<uint32_t> indices,
              size_t count);

// The age of a snippet ("12s ago", "3m ago", "now", ...); empty for ts <= 0.
std::string_view formatRelTime(int64_t ts_ms, int64_t now_ms, std::span<char> out);

void initSnippetsView(SnippetsView& v, std::span<const snippets::Snippet> loaded);
// Applies one frame's input: typed characters, Backspace, Ctrl+U, the navigation keys. An
// index into `loaded` on Enter over a row, nothing otherwise.
std::optional<size_t> handleSnippetsInput(SnippetsView& v);
void drawSnippetsFrame(const SnippetsView& v, int64_t now_ms);

// Runs the overlay until a pick (its index into `loaded`), Escape or a close request.
std::optional<size_t> showSnippets(std::span<const snippets::Snippet> loaded);

}  // namespace overlay
