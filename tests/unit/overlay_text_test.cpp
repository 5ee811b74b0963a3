// The overlay's text functions: pure layouts over a width function, then what they draw.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;
using tk::testing::Prim;

namespace {

std::string clean(std::string_view in) {
    char buf[overlay::kOneLineCap];
    size_t n = overlay::cleanOneLine(in, buf);
    return {buf, n};
}

// Every byte 10 pixels wide.
overlay::WidthFn perByte10() {
    return {[](void*, std::string_view s) { return 10.0f * static_cast<float>(s.size()); }, nullptr};
}

std::string fit(std::string text, float max_w, overlay::WidthFn w) {
    size_t n = overlay::fitOneLine(text.data(), text.size(), max_w, w);
    return text.substr(0, n);
}

// The plain loop the fast search must match: one byte off at a time, stop at one byte.
std::string fitByteByByte(std::string text, float max_w, overlay::WidthFn w) {
    size_t full = text.size(), n = full;
    while (n > 1 && w({text.data(), n}) > max_w) --n;
    if (n < full && n >= 3) text.replace(n - 3, 3, "...");
    return text.substr(0, n);
}

const tk::Font& font32() {
    static tk::Font f = std::move(*tk::loadFont(overlay::embeddedFont(), 32));
    return f;
}

overlay::WidthFn realWidth(float* size) {
    return {[](void* p, std::string_view s) { return tk::measureText(font32(), s, *static_cast<float*>(p), 0); },
            size};
}

}  // namespace

TEST(OverlayTextLayout, OneLineCleaningAndCopyCap) {
    EXPECT_EQ(clean("a\tb"), "a\xc2\xb7"
                             "b");
    EXPECT_EQ(clean("a\nb\rc"), "a\xc2\xb7"
                                "b\xc2\xb7"
                                "c");
    EXPECT_EQ(clean(std::string("x\0\x1b\x7fy", 5)), "x\x7fy");  // control bytes dropped, DEL kept
    EXPECT_EQ(clean("caf\xc3\xa9"), "caf\xc3\xa9");                  // multi-byte passes through
    EXPECT_EQ(clean(std::string(600, 'x')).size(), 508u);
    // The copy test comes before each byte: a line break at 507 still writes its two bytes.
    std::string t(507, 'x');
    t += "\nmore";
    EXPECT_EQ(clean(t).size(), 509u);
    EXPECT_EQ(clean(t).substr(507), "\xc2\xb7");
}

TEST(OverlayTextLayout, OneLineShrinksAndMarksCut) {
    auto w = perByte10();
    EXPECT_EQ(fit("abcdef", 60, w), "abcdef");          // fits exactly
    EXPECT_EQ(fit("abcdefghijkl", 95, w), "abcdef..."); // 9 bytes fit, last three become dots
    EXPECT_EQ(fit("abcdefghijkl", 1, w), "a");          // never below one byte, no dots
    EXPECT_EQ(fit("abc", 25, w), "ab");                 // fewer than three kept: no dots
    EXPECT_EQ(fit("", 10, w), "");
}

TEST(OverlayTextLayout, OneLineSearchMatchesByteByByteLoopOnRealGlyphWidths) {
    std::mt19937 rng(12345);
    const char* pieces[] = {"a", "W", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\x80",
                            "\xe2\x82", "\xc2\xb7", "i", "..."};
    float size = 16;
    auto w = realWidth(&size);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        size_t parts = 1 + rng() % 120;
        for (size_t i = 0; i < parts; ++i) text += pieces[rng() % std::size(pieces)];
        text = text.substr(0, 509);
        size = static_cast<float>(8 + rng() % 24);
        float max_w = static_cast<float>(rng() % 900);
        ASSERT_EQ(fit(text, max_w, w), fitByteByByte(text, max_w, w)) << "round " << round;
    }
}

TEST(OverlayTextLayout, WrappedLines) {
    std::string t(100, 'a');
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + i % 26);
    overlay::Wrapped w = overlay::layoutWrapped(t, 92, 3);
    ASSERT_EQ(w.lineCount(), 2u);
    EXPECT_EQ(w.line(0), t.substr(0, 92));
    EXPECT_EQ(w.line(1), t.substr(92));

    // NUL and escape bytes dropped; tab, LF and CR become spaces.
    w = overlay::layoutWrapped(std::string("a\0b\x1b" "c\td\ne", 9), 92, 3);
    EXPECT_EQ(w.line(0), "abc d e");

    // More than fits: cut after 92 x 3 bytes, and the cut shows.
    w = overlay::layoutWrapped(std::string(300, 'x'), 92, 3);
    EXPECT_EQ(w.len, 276u);
    EXPECT_EQ(w.lineCount(), 3u);
    EXPECT_EQ(w.line(2).substr(89), "...");
    // Exactly full is not a cut; trailing control bytes do not count as more text.
    w = overlay::layoutWrapped(std::string(276, 'x') + "\x01\x02", 92, 3);
    EXPECT_EQ(w.line(2).back(), 'x');

    // The total is capped at 511 bytes and a line draws at most 127.
    w = overlay::layoutWrapped(std::string(2000, 'y'), 200, 5);
    EXPECT_EQ(w.len, 511u);
    EXPECT_EQ(w.line(0).size(), 127u);
    EXPECT_EQ(overlay::layoutWrapped("", 92, 3).lineCount(), 0u);
    EXPECT_EQ(overlay::layoutWrapped("abc", 0, 3).lineCount(), 0u);
}

TEST(OverlayTextLayout, CommandPreview) {
    std::string t(200, 'p');
    overlay::Preview p = overlay::layoutPreview(t);
    ASSERT_EQ(p.lineCount(), 3u);
    EXPECT_EQ(p.line(0), std::string(58, 'p'));
    EXPECT_EQ(p.line(1), std::string(58, 'p'));
    EXPECT_EQ(p.line(2), std::string(55, 'p') + "...");  // bytes from 174 on are not shown

    p = overlay::layoutPreview("first line\nsecond\tline\r\x01!");
    ASSERT_EQ(p.lineCount(), 1u);
    EXPECT_EQ(p.line(0), "first line second line !");

    // Long text with dropped control bytes: the mark follows the cleaned bytes.
    std::string ctl(100, '\x01');
    p = overlay::layoutPreview(ctl + std::string(100, 'q'));
    EXPECT_EQ(p.len, 77u);
    EXPECT_EQ(p.line(1), std::string(16, 'q') + "...");
}

class OverlayTextDraw : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true);
        overlay::testing::reset();
        ASSERT_TRUE(tk::openWindow(420, 130, "T", 0));
        overlay::loadFont();
        ASSERT_TRUE(overlay::testing::fontLoaded());
        tk::beginFrame();
    }
    void TearDown() override {
        overlay::testing::reset();
        tk::testing::useRecordingBackend(false);
    }
    static const std::vector<tk::testing::Cmd>& end() {
        tk::endFrame();
        return tk::testing::lastFrame();
    }
};

TEST_F(OverlayTextDraw, OneLineDrawsDotsForLineBreaksAndFitsWidth) {
    overlay::drawTextOneLine("a\tb", 30, 40, 820, 16, {240, 240, 240, 255});
    std::string long_text(600, 'm');
    overlay::drawTextOneLine(long_text, 30, 60, 200, 16, {240, 240, 240, 255});
    overlay::drawTextOneLine("\x01\x02", 30, 80, 200, 16, {240, 240, 240, 255});  // nothing visible
    const auto& f = end();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].text, "a\xc2\xb7"
                         "b");
    EXPECT_EQ(f[0].a.x, 30);
    EXPECT_LE(overlay::measureTextEx(f[1].text, 16), 200);
    EXPECT_GT(overlay::measureTextEx(long_text.substr(0, f[1].text.size() + 1), 16), 200);
    EXPECT_EQ(f[1].text.substr(f[1].text.size() - 3), "...");
}

TEST_F(OverlayTextDraw, SlicesWrappedLinesAndNulTermination) {
    overlay::drawTextSlice(std::string(300, 's'), 1, 2, 12, {});
    overlay::drawWrappedText(std::string(100, 'w'), 10, 20, 92, 3, 14, {});
    overlay::drawTextEx(std::string("ab\0cd", 5), 0, 0, 12, {});
    const auto& f = end();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].text.size(), 255u);
    EXPECT_EQ(f[1].text.size(), 92u);
    EXPECT_EQ(f[1].a.y, 20);
    EXPECT_EQ(f[2].text.size(), 8u);
    EXPECT_EQ(f[2].a.y, 20 + 14 + 4);
    EXPECT_EQ(f[3].text, "ab");
    EXPECT_FLOAT_EQ(overlay::measureTextSlice(std::string(300, 's'), 12),
                    overlay::measureTextEx(std::string(127, 's'), 12));
}

TEST_F(OverlayTextDraw, FallsBackToBuiltInFontAtIntegerSize) {
    overlay::unloadFont();
    overlay::drawTextEx("hello", 10.7f, 20.2f, 13.9f, {});
    const auto& f = end();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].font, tk::defaultFont().data.get());
    EXPECT_EQ(f[0].size, 13);
    EXPECT_EQ(f[0].a.x, 10);
    EXPECT_EQ(overlay::measureTextEx("hello", 13.9f), std::trunc(overlay::measureTextEx("hello", 13)));
}
