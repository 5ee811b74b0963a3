// The snippets overlay and the --snippets mode body (app::doSnippets).
#include "app/snippets_overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "app/app.hpp"
#include "app/paste.hpp"
#include "app/pick_list_palette.hpp"
#include "clipboard.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "toolkit/toolkit.hpp"

namespace overlay {

namespace {

using toolkit::Color;
using toolkit::Key;

using namespace pick_list;
constexpr Color kSearchFill{18, 18, 28, 255};

constexpr std::string_view kTitle = "VelmoranYorn Snippets";
constexpr std::string_view kHint =
    "Fuzzy search of typed and clipboard history. [Enter] paste   [Esc] close   [Ctrl+U] clear";

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; }

}  // namespace

bool fastFuzzyMatch(std::string_view text, std::string_view query) {
    const char* base = text.data();
    const size_t n = text.size();
    size_t pos = 0;
    for (char qc : query) {
        if (pos >= n) return false;
        unsigned char lo = lowerAscii(static_cast<unsigned char>(qc));
        const void* a = std::memchr(base + pos, lo, n - pos);
        size_t found = a ? static_cast<size_t>(static_cast<const char*>(a) - base) : n;
        if (lo >= 'a' && lo <= 'z') {
            // The upper-case form counts too; only the stretch before the lower-case hit matters.
            const void* b = std::memchr(base + pos, lo - 32, found - pos);
            if (b) found = static_cast<size_t>(static_cast<const char*>(b) - base);
        }
        if (found >= n) return false;
        pos = found + 1;
    }
    return true;
}

size_t refilter(std::span<const snippets::Snippet> loaded, std::string_view query, std::span<uint32_t> out) {
    size_t count = 0;
    const size_t limit = std::min(out.size(), snippets::kMaxLoaded);
    for (size_t i = 0; i < loaded.size() && count < limit; ++i)
        if (query.empty() || fastFuzzyMatch(loaded[i].text, query)) out[count++] = static_cast<uint32_t>(i);
    return count;
}

size_t refine(std::span<const snippets::Snippet> loaded, std::string_view query, std::span<uint32_t> indices,
              size_t count) {
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
        uint32_t i = indices[k];
        if (i < loaded.size() && fastFuzzyMatch(loaded[i].text, query)) indices[kept++] = i;
    }
    return kept;
}

std::string_view formatRelTime(int64_t ts, int64_t now_ms, std::span<char> out) {
    if (ts <= 0 || out.size() < 24) return {};
    int64_t age = now_ms - ts;
    if (age < 0) {
        std::memcpy(out.data(), "now", 3);
        return {out.data(), 3};
    }
    int64_t value;
    std::string_view unit;
    if (age < 60000) {
        value = age / 1000;
        unit = "s ago";
    } else if (age < 3600000) {
        value = age / 60000;
        unit = "m ago";
    } else if (age < 86400000) {
        value = age / 3600000;
        unit = "h ago";
    } else {
        value = age / 86400000;
        unit = "d ago";
    }
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size() - unit.size(), value);
    if (ec != std::errc()) return {};
    std::memcpy(end, unit.data(), unit.size());
    return {out.data(), static_cast<size_t>(end - out.data()) + unit.size()};
}

void initSnippetsView(SnippetsView& v, std::span<const snippets::Snippet> loaded) {
    v.loaded = loaded;
    v.query_len = 0;
    v.filtered_len = refilter(loaded, {}, v.filtered);
    v.selected = 0;
    v.scroll = 0;
}

std::optional<size_t> handleSnippetsInput(SnippetsView& v) {
    bool changed = false;
    bool only_appended = true;
    const size_t before = v.query_len;
    // The query takes the frame's characters, Backspace and Control+U in the order they came;
    // each key event carries the modifiers held at that moment, so a quick Control+U counts.
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) {
        if (ev.kind == toolkit::KeyEvent::Kind::Char) {
            if (ev.cp < 32 || ev.cp > 127 || v.query_len >= kSnippetQueryCap) continue;
            v.query[v.query_len++] = static_cast<char>(ev.cp);
            changed = true;
        } else if (ev.pressed(Key::Backspace) && v.query_len > 0) {
            --v.query_len;
            changed = true;
            only_appended = false;
        } else if (ev.pressed(Key::U) && ev.control()) {
            v.query_len = 0;
            changed = true;
            only_appended = false;
        }
    }
    if (changed) {
        if (only_appended && v.query_len >= before)
            v.filtered_len = refine(v.loaded, v.queryText(), v.filtered, v.filtered_len);
        else
            v.filtered_len = refilter(v.loaded, v.queryText(), v.filtered);
        v.selected = 0;
        v.scroll = 0;
    }
    if (v.filtered_len == 0) return std::nullopt;

    const size_t last = v.filtered_len - 1;
    const size_t rows = kSnippetRows;
    if (toolkit::keyPressed(Key::Down) && v.selected < last) {
        ++v.selected;
        if (v.selected >= v.scroll + rows) ++v.scroll;
    }
    if (toolkit::keyPressed(Key::Up) && v.selected > 0) {
        --v.selected;
        if (v.selected < v.scroll) v.scroll = v.selected;
    }
    if (toolkit::keyPressed(Key::PageDown)) {
        v.selected = std::min(v.selected + rows, last);
        if (v.selected >= v.scroll + rows) v.scroll = v.selected - (rows - 1);
    }
    if (toolkit::keyPressed(Key::PageUp)) {
        v.selected = v.selected > rows ? v.selected - rows : 0;
        if (v.selected < v.scroll) v.scroll = v.selected;
    }
    if (toolkit::keyPressed(Key::Enter) || toolkit::keyPressed(Key::KpEnter)) return v.filtered[v.selected];
    return std::nullopt;
}

void drawSnippetsFrame(const SnippetsView& v, int64_t now_ms) {
    toolkit::beginFrame();
    toolkit::clear(overlayClearColor());
    toolkit::Rect panel{2, 2, 876, 596};
    toolkit::rect(panel, overlayPanelColor());
    toolkit::rectOutline(panel, 2, kLight);
    drawTextEx("Snippets", 24, 18, 22, kLight);
    drawTextEx(kHint, 24, 48, 12, kGrey);

    toolkit::Rect search{18, 76, 844, 32};
    toolkit::rect(search, kSearchFill);
    toolkit::rectOutline(search, 2, kAccent);
    drawTextEx("Search:", 28, 85, 13, kGrey);
    char line[kSnippetQueryCap + 2];
    std::memcpy(line, v.query.data(), v.query_len);
    line[v.query_len] = '_';
    drawTextEx({line, v.query_len + 1}, 88, 83, 16, kLight);

    char count[48];
    auto r1 = std::to_chars(count, count + 20, v.filtered_len);
    *r1.ptr = '/';
    auto r2 = std::to_chars(r1.ptr + 1, count + sizeof count, v.loaded.size());
    std::string_view count_text(count, static_cast<size_t>(r2.ptr - count));
    drawTextEx(count_text, 852 - measureTextEx(count_text, 13), 85, 13, kGrey);

    if (v.filtered_len == 0) {
        drawTextEx(v.loaded.empty() ? "No snippets yet. Dictate, type or copy something to get started." : "No matches.",
                   24, 130, 16, kGrey);
    }
    for (size_t i = 0; i < static_cast<size_t>(kSnippetRows) && v.scroll + i < v.filtered_len; ++i) {
        size_t pos = v.scroll + i;
        const snippets::Snippet& s = v.loaded[v.filtered[pos]];
        bool sel = pos == v.selected;
        float y = 124.0f + 58.0f * static_cast<float>(i);
        toolkit::Rect row{18, y, 844, 52};
        toolkit::rect(row, sel ? kRowSelected : kRowFill);
        toolkit::rectOutline(row, 2, sel ? kAccent : kRowBorder);
        drawTextEx(snippets::sourceName(s.source), 30, y + 6, 11, sel ? kAccent : kGrey);
        char age_buf[32];
        std::string_view age = formatRelTime(s.ts, now_ms, age_buf);
        if (!age.empty()) drawTextEx(age, 850 - measureTextEx(age, 11), y + 6, 11, kGrey);
        drawTextOneLine(s.text, 30, y + 30, 820, 16, kLight);
    }
    toolkit::endFrame();
}

std::optional<size_t> showSnippets(std::span<const snippets::Snippet> loaded) {
    if (!initOverlayWindowSize(kSnippetsWidth, kSnippetsHeight, kTitle)) return std::nullopt;
    loadFont();
    // 16 KiB of indices: kept off the stack of the frame loop's caller.
    auto view = std::make_unique<SnippetsView>();
    initSnippetsView(*view, loaded);
    for (;;) {
        // A stop signal (a service manager stopping the daemon) closes the list as Escape does.
        if (toolkit::shouldClose() || toolkit::keyPressed(Key::Escape) || stopsig::pending()) {
            deinit();
            return std::nullopt;
        }
        if (auto pick = handleSnippetsInput(*view)) {
            deinit();
            return pick;
        }
        drawSnippetsFrame(*view, fsutil::wallMs());
    }
}

}  // namespace overlay

namespace app {

Result<void> doSnippets() {
    std::optional<std::string> window = getActiveWindow();
    std::optional<std::string_view> win;
    if (window) win = *window;
    auto loaded = snippets::loadAll();
    if (!loaded) {
        logging::error("snippets load failed: ", loaded.error());
        return {};
    }
    auto pick = overlay::showSnippets(*loaded);
    if (!pick) {
        restoreWindow(win);
        // A pick list that could not be shown failed.
        if (overlay::lastInitFailed()) return fail(Error::WindowFailed);
        return {};
    }
    const std::string& text = (*loaded)[*pick].text;
    bool offered = false;
    if (auto p = pasteText(text, win, &offered); !p) {
        if (p.error() == Error::Cancelled) {
            logging::info("snippet not pasted: the program is stopping");
            return {};
        }
        if (offered) {
            logging::warn("snippet paste failed: ", p.error(), "; the snippet is on the clipboard");
        } else {
            logging::warn("snippet paste failed: ", p.error(), ", copying to clipboard");
            (void)clipboard::setText(text);
        }
    }
    (void)snippets::append(snippets::Source::paste, text);
    logging::info("snippet pasted (", text.size(), " bytes)");
    return {};
}

}  // namespace app
