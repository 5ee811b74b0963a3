// Overlay text: drawing and measuring with the overlay font (or the default one), and the
// one-line, wrapped and preview layouts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "overlay.hpp"
#include "overlay_internal.hpp"

namespace overlay {

using detail::state;

namespace {

// The default font is used at whole sizes only, so 18.7 becomes 18. Drawing and measuring both
// round here, which keeps a measured width true to what is drawn.
float defaultFontSize(float size) { return std::trunc(size); }

// Text ends at its first NUL byte, as a C string would. The search is bounded by the view's size,
// so the view itself need not be terminated.
std::string_view untilNul(std::string_view s) {
    const void* z = std::memchr(s.data(), 0, s.size());
    return z ? s.substr(0, static_cast<const char*>(z) - s.data()) : s;
}

}  // namespace

// ---- Text functions ----

void drawTextEx(std::string_view text, float x, float y, float size, toolkit::Color c) {
    text = untilNul(text);
    const auto& s = state();
    if (s.custom_font)
        toolkit::drawText(s.custom_font, text, {x, y}, size, 0, c);
    else {
        // Letter spacing is a tenth of the whole size, rounded down: 25.6 gives size 25 and
        // spacing 2. measureTextEx has to use the same numbers, or fitted text would overrun its
        // width.
        float isz = defaultFontSize(size);
        toolkit::drawText(toolkit::defaultFont(), text, {std::trunc(x), std::trunc(y)}, isz, std::floor(isz / 10), c);
    }
}

float measureTextEx(std::string_view text, float size) {
    text = untilNul(text);
    const auto& s = state();
    if (s.custom_font) return toolkit::measureText(s.custom_font, text, size, 0);
    float isz = defaultFontSize(size);
    return std::trunc(toolkit::measureText(toolkit::defaultFont(), text, isz, std::floor(isz / 10)));
}

void drawTextSlice(std::string_view text, float x, float y, float size, toolkit::Color c) {
    drawTextEx(text.substr(0, std::min<size_t>(text.size(), 255)), x, y, size, c);
}

float measureTextSlice(std::string_view text, float size) {
    return measureTextEx(text.substr(0, std::min<size_t>(text.size(), 127)), size);
}

// Separators become a two-byte UTF-8 middle dot and other control bytes vanish, so "a\nb" comes
// out as four bytes. The result is not terminated; only the returned length tells where it ends.
size_t cleanOneLine(std::string_view text, char (&out)[kOneLineCap]) {
    size_t w = 0;
    for (char ch : text) {
        // Tested before a write of up to two bytes, so w can end at kOneLineCopy + 1 and the
        // buffer must have room for that.
        if (w >= kOneLineCopy) break;
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be dropped
        // below.
        auto b = static_cast<unsigned char>(ch);
        if (b == '\t' || b == '\n' || b == '\r') {
            out[w++] = static_cast<char>(0xC2);
            out[w++] = static_cast<char>(0xB7);
        } else if (b >= 0x20) {
            out[w++] = ch;
        }
    }
    return w;
}

// Shortens buf in place and returns the new length; text that already fits is left untouched.
size_t fitOneLine(char* buf, size_t n, float max_w, WidthFn width) {
    if (n == 0) return 0;
    const size_t full = n;
    if (width({buf, n}) <= max_w) return n;
    // Prefix widths only grow from one character boundary to the next, and a prefix that ends
    // inside a character is at least as wide as the boundary before it: so search the
    // boundaries, then try the few cut positions just above the last one that fits, from the
    // top, as the byte-by-byte loop would.
    size_t ends[kOneLineCap];
    size_t count = 0;
    std::string_view all(buf, n);
    // Records the offset after each character: "a·b" gives 1, 3, 4.
    for (size_t i = 0; i < n && count < kOneLineCap;) {
        toolkit::decodeUtf8(all, i);
        ends[count++] = i;
    }
    // First boundary whose prefix is too wide (the last one, the whole text, is).
    size_t lo = 0, hi = count - 1;
    // Boundaries before lo fit and the one at hi is too wide. With ends 1, 3, 4 and only the first
    // fitting, hi drops to 1, then lo rises to 1, leaving fit_end 1 and next_end 3.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (width({buf, ends[mid]}) <= max_w)
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t fit_end = lo == 0 ? 0 : ends[lo - 1];
    size_t next_end = ends[lo];
    size_t kept = fit_end;
    for (size_t m = next_end - 1; m > fit_end; --m)
        if (width({buf, m}) <= max_w) {
            kept = m;
            break;
        }
    if (kept == 0) kept = 1;
    // The dots replace kept bytes instead of adding to them: eight bytes "abcdefgh" cut to five
    // become "ab...". Fewer than three kept bytes get no dots.
    if (kept < full && kept >= 3) std::memcpy(buf + kept - 3, "...", 3);
    return kept;
}

void drawTextOneLine(std::string_view text, float x, float y, float max_w, float size, toolkit::Color c) {
    char buf[kOneLineCap];
    size_t n = cleanOneLine(text, buf);
    if (n == 0) return;
    struct Ctx {
        float size;
    } ctx{size};
    // The context is a local of this call, so the callback must not be kept after fitOneLine
    // returns.
    WidthFn w{[](void* p, std::string_view s) { return measureTextEx(s, static_cast<Ctx*>(p)->size); }, &ctx};
    n = fitOneLine(buf, n, max_w, w);
    drawTextEx({buf, n}, x, y, size, c);
}

// Rounds up, so 100 bytes at 40 per line make 3 lines. The early return also prevents a division
// by zero.
size_t Wrapped::lineCount() const {
    if (chars_per_line == 0 || len == 0) return 0;
    return std::min<size_t>((len + chars_per_line - 1) / chars_per_line, max_lines);
}

std::string_view Wrapped::line(size_t k) const {
    size_t start = k * chars_per_line;
    if (start >= len) return {};
    size_t n = std::min<size_t>({static_cast<size_t>(chars_per_line), len - start, 127});
    return {bytes + start, n};
}

Wrapped layoutWrapped(std::string_view text, unsigned chars_per_line, unsigned max_lines) {
    Wrapped w;
    w.chars_per_line = chars_per_line;
    w.max_lines = max_lines;
    // Widened before multiplying, so large arguments cannot wrap around in unsigned arithmetic.
    size_t limit = std::min<size_t>(static_cast<size_t>(chars_per_line) * max_lines, 511);
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (w.len >= limit) break;
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t' || b == '\n' || b == '\r')
            w.bytes[w.len++] = ' ';
        else if (b >= 0x20)
            w.bytes[w.len++] = text[i];
    }
    // A cut shows: the last three kept bytes become dots.
    bool cut = false;
    // Carries on from where copying stopped. Leftover control bytes that would have been dropped
    // anyway do not count as a cut.
    for (; i < text.size() && !cut; ++i) cut = static_cast<unsigned char>(text[i]) >= 0x20 || text[i] == '\t' ||
                                              text[i] == '\n' || text[i] == '\r';
    if (cut && w.len >= 3) std::memcpy(w.bytes + w.len - 3, "...", 3);
    return w;
}

void drawWrappedText(std::string_view text, float x, float y, unsigned chars_per_line, unsigned max_lines,
                     float size, toolkit::Color c) {
    Wrapped w = layoutWrapped(text, chars_per_line, max_lines);
    size_t lines = w.lineCount();
    for (size_t k = 0; k < lines; ++k)
        drawTextEx(w.line(k), x, y + static_cast<float>(k) * (size + 4), size, c);
}

// Rows hold 58 bytes, rounded up: 59 bytes need two rows, and the full 174 need three.
size_t Preview::lineCount() const { return (len + 57) / 58; }
std::string_view Preview::line(size_t k) const {
    size_t start = k * 58;
    if (start >= len) return {};
    return {bytes + start, std::min<size_t>(58, len - start)};
}

Preview layoutPreview(std::string_view text) {
    constexpr size_t kTake = 174;
    Preview p;
    size_t take = std::min(text.size(), kTake);
    for (size_t i = 0; i < take; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t' || b == '\n' || b == '\r')
            p.bytes[p.len++] = ' ';
        else if (b >= 0x20)
            p.bytes[p.len++] = text[i];
    }
    if (text.size() > kTake) {
        // There is room behind the text only if cleaning dropped at least three bytes, leaving 171
        // or fewer. Otherwise the last three are overwritten, which keeps the total within 174.
        if (p.len + 3 <= kTake) {
            std::memcpy(p.bytes + p.len, "...", 3);
            p.len += 3;
        } else {
            std::memcpy(p.bytes + p.len - 3, "...", 3);
        }
    }
    return p;
}

}  // namespace overlay
