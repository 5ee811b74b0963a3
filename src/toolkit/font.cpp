// Fonts: FreeType rasterises each needed glyph once into an RGBA atlas (white, coverage in
// alpha) at the load size; drawing scales the quads to any size. Glyph lookup is a direct
// index for ASCII and an open-addressing table for the few extra code points.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

#include "toolkit/internal.hpp"

namespace toolkit {

namespace {
#include "toolkit_default_font.inc"  // generated at build time: kDf* tables of a bitmap font

constexpr char32_t kFallback = U'?';
constexpr int kPad = 2;  // transparent gap around each glyph so bilinear sampling never bleeds

// Masking works as a modulo only because the table capacity is a power of two. The multiplier ends
// in binary 0001, so in a table of 8 the slot is just the low three bits: U+00E4 and U+00FC both
// land on slot 4, and the second one inserted moves on to slot 5.
size_t hashSlot(char32_t cp, size_t mask) { return (static_cast<size_t>(cp) * 2654435761u) & mask; }

// A glyph between rasterising and packing: the loaders fill everything but ax and ay, which
// buildAtlas sets before it copies the coverage. Offsets run from the pen position and the top of
// the line, in pixels at the load size.
struct RasterGlyph {
    char32_t cp = 0;
    int w = 0, h = 0;
    float off_x = 0, off_y = 0, advance = 0;
    std::vector<unsigned char> cov;  // w * h coverage
    int ax = 0, ay = 0;              // atlas position
};

// Smallest power of two not below v: 65 gives 128, 64 stays 64, and 0 gives 1.
int nextPow2(int v) {
    int p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Shelf packing, then the atlas pixels and the glyph tables.
void buildAtlas(FontData& f, std::vector<RasterGlyph>& gs) {
    long area = 0;
    for (const auto& g : gs) area += static_cast<long>(g.w + kPad) * (g.h + kPad);
    // The width aims at a roughly square atlas, with 30% added for the space that shelves waste.
    // For 95 glyphs of 10x16 the padded area is 95 * 12 * 18 = 20520; the root of 26676 is 163,
    // plus one is 164, and the width becomes 256.
    int aw = std::clamp(nextPow2(static_cast<int>(std::sqrt(static_cast<double>(area) * 1.3)) + 1), 64, 4096);
    int x = kPad, y = kPad, shelf = 0;
    for (auto& g : gs) {
        // A glyph that would cross the right edge starts a new shelf, placed below the tallest
        // glyph of the current one.
        if (x + g.w + kPad > aw) {
            x = kPad;
            y += shelf + kPad;
            shelf = 0;
        }
        g.ax = x;
        g.ay = y;
        x += g.w + kPad;
        shelf = std::max(shelf, g.h);
    }
    int ah = nextPow2(y + shelf + kPad);
    f.atlas_w = aw;
    f.atlas_h = ah;
    f.atlas.assign(static_cast<size_t>(aw) * ah * 4, 0);
    // Empty texels are white as well, with alpha 0: bilinear sampling at a glyph's edge then
    // blends only the alpha and doesn't darken the colour.
    for (size_t i = 0; i < f.atlas.size(); i += 4) f.atlas[i] = f.atlas[i + 1] = f.atlas[i + 2] = 255;
    for (const auto& g : gs)
        for (int r = 0; r < g.h; ++r)
            for (int c = 0; c < g.w; ++c)
                f.atlas[(static_cast<size_t>(g.ay + r) * aw + g.ax + c) * 4 + 3] = g.cov[static_cast<size_t>(r) * g.w + c];

    size_t extras = 0;
    for (const auto& g : gs)
        if (g.cp > 126) ++extras;
    if (extras) {
        // At most half the slots get filled, so a probe for an absent code point reaches an empty
        // slot and ends. Four extras fit in 8 slots, five take 16.
        size_t cap = 8;
        while (cap < extras * 2) cap <<= 1;
        f.extra_keys.assign(cap, 0);
        f.extra_glyphs.assign(cap, Glyph{});
    }
    for (const auto& g : gs) {
        Glyph gl;
        // Texture coordinates are kept in atlas pixels; drawText divides them by the atlas size.
        gl.u0 = static_cast<float>(g.ax);
        gl.v0 = static_cast<float>(g.ay);
        gl.u1 = static_cast<float>(g.ax + g.w);
        gl.v1 = static_cast<float>(g.ay + g.h);
        gl.off_x = g.off_x;
        gl.off_y = g.off_y;
        gl.w = static_cast<float>(g.w);
        gl.h = static_cast<float>(g.h);
        gl.advance = g.advance;
        if (g.cp >= 32 && g.cp <= 126) {
            f.ascii[g.cp - 32] = gl;
        } else {
            // Linear probing, with key 0 marking a free slot. Code point 0 can't be stored for
            // that reason, and neither loader produces it.
            size_t mask = f.extra_keys.size() - 1;
            size_t i = hashSlot(g.cp, mask);
            while (f.extra_keys[i] != 0) i = (i + 1) & mask;
            f.extra_keys[i] = g.cp;
            f.extra_glyphs[i] = gl;
        }
    }
}

// Initialised on first use and shared by all later loads. A failed start is remembered, so later
// calls return null without trying again.
FT_Library ftLibrary() {
    static FT_Library lib = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    return lib;
}

Font makeDefaultFont() {
    Font font;
    font.data = std::make_unique<FontData>();
    FontData& f = *font.data;
    f.base_size = kDfHeight;
    f.bilinear = false;
    std::vector<RasterGlyph> gs;
    for (int i = 0; i < 95; ++i) {
        // The glyphs lie side by side in one strip of the bitmap: src[0] is the first column,
        // src[2] the width, src[3] the advance. Each is as high as the strip, so the offsets stay
        // 0.
        const auto& src = kDfGlyphs[i];
        RasterGlyph g;
        g.cp = static_cast<char32_t>(32 + i);
        g.w = src[2];
        g.h = kDfHeight;
        g.advance = static_cast<float>(src[3]);
        g.cov.assign(static_cast<size_t>(g.w) * g.h, 0);
        for (int r = 0; r < g.h; ++r)
            for (int c = 0; c < g.w; ++c)
                g.cov[static_cast<size_t>(r) * g.w + c] = kDfBitmap[static_cast<size_t>(r) * kDfBitmapWidth + src[0] + c];
        gs.push_back(std::move(g));
    }
    buildAtlas(f, gs);
    return font;
}

}  // namespace

const Glyph& FontData::glyph(char32_t cp) const {
    if (cp >= 32 && cp <= 126) return ascii[cp - 32];
    // Code point 0 has to skip the table: it would match the first free slot and return a blank
    // glyph instead of '?'.
    if (!extra_keys.empty() && cp != 0) {
        size_t mask = extra_keys.size() - 1;
        for (size_t i = hashSlot(cp, mask);; i = (i + 1) & mask) {
            if (extra_keys[i] == cp) return extra_glyphs[i];
            if (extra_keys[i] == 0) break;
        }
    }
    return ascii[kFallback - 32];
}

bool FontData::has(char32_t cp) const {
    // True for printable ASCII even where loadFont had to put the shape of '?' in its place.
    if (cp >= 32 && cp <= 126) return true;
    if (extra_keys.empty() || cp == 0) return false;
    size_t mask = extra_keys.size() - 1;
    for (size_t i = hashSlot(cp, mask);; i = (i + 1) & mask) {
        if (extra_keys[i] == cp) return true;
        if (extra_keys[i] == 0) return false;
    }
}

Font::Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&& o) noexcept {
    if (this != &o) {
        // The old contents move into a local whose destructor releases their texture at the end of
        // this block. Assigning data directly would free the FontData without going through ~Font,
        // and its texture would stay allocated.
        Font dying(std::move(*this));
        data = std::move(o.data);
    }
    return *this;
}
Font::~Font() {
    // A texture name is valid only in the window it was uploaded for. After another window has
    // opened, the same number may name a different texture there, so a name from an older
    // generation is dropped without a delete.
    if (data && data->gl_tex && data->gl_generation == detail::st().generation && detail::st().open &&
        !detail::st().recording)
        detail::deleteTexture(data->gl_tex);
}

Result<Font> loadFont(std::span<const unsigned char> data, int pixel_size, std::span<const char32_t> extra) {
    if (data.empty() || pixel_size <= 0 || pixel_size > 512) return fail(Error::InvalidArgument);
    FT_Library lib = ftLibrary();
    if (!lib) return fail(Error::Unexpected);
    FT_Face face = nullptr;
    // FreeType reads the caller's bytes in place and does not copy them. They must stay valid
    // until the guard below closes the face, which happens before this function returns.
    if (FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face) != 0)
        return fail(Error::InvalidArgument);
    struct FaceGuard {
        FT_Face f;
        ~FaceGuard() { FT_Done_Face(f); }
    } guard{face};
    // Ascender minus descender equals the pixel size, so text at size s fills s pixels.
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    // FreeType takes the height in 1/64 pixel: 32 pixels are 2048.
    req.height = static_cast<FT_Long>(pixel_size) * 64;
    if (FT_Request_Size(face, &req) != 0) return fail(Error::InvalidArgument);
    float ascender = static_cast<float>(face->size->metrics.ascender) / 64.0f;

    std::vector<char32_t> cps;
    for (char32_t c = 32; c <= 126; ++c) cps.push_back(c);
    // Duplicates are dropped here because buildAtlas doesn't check for them: a second copy would
    // take atlas space and a table slot that no lookup reaches.
    for (char32_t c : extra)
        if (c > 126 && c <= 0x10FFFF && std::find(cps.begin(), cps.end(), c) == cps.end()) cps.push_back(c);

    std::vector<RasterGlyph> gs;
    gs.reserve(cps.size());
    for (char32_t cp : cps) {
        FT_UInt idx = FT_Get_Char_Index(face, cp);
        if (idx == 0 && cp > 126) continue;  // not in the font: draws as '?'
        // A missing ASCII character borrows the glyph of '?'. Space and '?' itself keep index 0,
        // the font's own missing-glyph shape.
        if (idx == 0 && cp != kFallback && cp != U' ') idx = FT_Get_Char_Index(face, kFallback);
        if (FT_Load_Glyph(face, idx, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) continue;
        FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        RasterGlyph g;
        g.cp = cp;
        g.w = static_cast<int>(bm.width);
        g.h = static_cast<int>(bm.rows);
        g.off_x = static_cast<float>(slot->bitmap_left);
        // bitmap_top counts upwards from the baseline, while off_y counts downwards from the top
        // of the line: with an ascender of 24 and a top of 18 the glyph starts 6 pixels down.
        g.off_y = ascender - static_cast<float>(slot->bitmap_top);
        // The linear advance is unhinted 16.16 fixed point, so fractions of a pixel survive when
        // text is scaled.
        g.advance = static_cast<float>(slot->linearHoriAdvance) / 65536.0f;
        g.cov.resize(static_cast<size_t>(g.w) * g.h);
        // Copied out now, since the next FT_Load_Glyph overwrites the slot. Rows are stepped by
        // pitch, which may include padding beyond the width.
        for (int r = 0; r < g.h; ++r) {
            const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
            for (int c = 0; c < g.w; ++c) {
                // Monochrome bitmaps pack eight pixels to a byte, leftmost in the highest bit:
                // column 10 is byte 1, shifted right by 5. The bit becomes 0 or 255 to match grey
                // coverage.
                unsigned char v = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[c >> 3] >> (7 - (c & 7))) & 1) * 255
                                                                      : row[c];
                g.cov[static_cast<size_t>(r) * g.w + c] = v;
            }
        }
        gs.push_back(std::move(g));
    }
    // FontData::glyph returns '?' without checking that it exists, so a font that can't render it
    // is refused.
    bool has_q = std::any_of(gs.begin(), gs.end(), [](const RasterGlyph& g) { return g.cp == kFallback; });
    if (!has_q) return fail(Error::InvalidArgument);

    Font font;
    font.data = std::make_unique<FontData>();
    font.data->base_size = pixel_size;
    // ASCII glyphs that failed to load take the fallback's place.
    const RasterGlyph* q = nullptr;
    for (const auto& g : gs)
        if (g.cp == kFallback) q = &g;
    std::vector<bool> have(95, false);
    for (const auto& g : gs)
        if (g.cp <= 126) have[g.cp - 32] = true;
    // A copy, because the push_back below may reallocate gs and leave q dangling.
    RasterGlyph qcopy = *q;
    for (int i = 0; i < 95; ++i)
        if (!have[i]) {
            RasterGlyph g = qcopy;
            g.cp = static_cast<char32_t>(32 + i);
            gs.push_back(std::move(g));
        }
    buildAtlas(*font.data, gs);
    return font;
}

const Font& defaultFont() {
    static Font f = makeDefaultFont();
    return f;
}

int fontBaseSize(const Font& f) { return f ? f.data->base_size : 0; }
bool fontHasGlyph(const Font& f, char32_t cp) { return f && f.data->has(cp); }

// Decodes the code point at s[i] and moves i past it; i must be below s.size(). Malformed input
// yields U+FFFD and moves on by one byte, so decoding resumes at the next byte and callers' loops
// still end. E2 82 AC gives 0x02, then 0x82, then 0x20AC.
char32_t decodeUtf8(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char b0 = p[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > n) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        unsigned char b = p[i + k];
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode: C0 80 decodes to 0, below the
    // two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

float measureText(const Font& f, std::string_view text, float size, float spacing) {
    if (!f || text.empty()) return 0;
    const FontData& fd = *f.data;
    float adv = 0;
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        adv += fd.glyph(decodeUtf8(text, i)).advance;
        ++count;
    }
    // Spacing is not scaled and counts only between characters: three advances of 10 at base size
    // 20, drawn at size 40 with spacing 1, measure 30 * 2 + 2 = 62.
    return adv * (size / static_cast<float>(fd.base_size)) + spacing * static_cast<float>(count - 1);
}

void drawText(const Font& f, std::string_view text, Vec2 pos, float size, float spacing, Color c) {
    auto& s = detail::st();
    if (!f || !s.open || text.empty()) return;
    if (s.recording) {
        testing::Cmd cmd{};
        cmd.prim = testing::Prim::Text;
        cmd.color = c;
        cmd.a = pos;
        cmd.size = size;
        cmd.spacing = spacing;
        // The command holds a bare pointer to the font's data, so it doesn't keep the font alive.
        cmd.font = f.data.get();
        cmd.text.assign(text);
        detail::record(cmd);
        return;
    }
    FontData& fd = *f.data;
    unsigned tex = detail::fontTexture(fd);
    float scale = size / static_cast<float>(fd.base_size);
    float iw = 1.0f / static_cast<float>(fd.atlas_w), ih = 1.0f / static_cast<float>(fd.atlas_h);
    float x = pos.x;
    for (size_t i = 0; i < text.size();) {
        const Glyph& g = fd.glyph(decodeUtf8(text, i));
        // Glyphs without pixels, such as a space, queue no quad but still move the pen.
        if (g.w > 0 && g.h > 0) {
            float x0 = x + g.off_x * scale, y0 = pos.y + g.off_y * scale;
            detail::pushQuad(tex, x0, y0, x0 + g.w * scale, y0 + g.h * scale, g.u0 * iw, g.v0 * ih, g.u1 * iw,
                             g.v1 * ih, c);
        }
        x += g.advance * scale + spacing;
    }
}

namespace detail {
unsigned fontTexture(FontData& f) {
    auto& s = st();
    // Each opened window raises the generation, so a font that outlives its window is uploaded
    // again on its next draw. That is why the atlas pixels stay in memory after the first upload.
    if (f.gl_tex == 0 || f.gl_generation != s.generation) {
        f.gl_tex = uploadTexture(f.atlas.data(), f.atlas_w, f.atlas_h, f.bilinear);
        f.gl_generation = s.generation;
    }
    return f.gl_tex;
}
}  // namespace detail

}  // namespace toolkit
