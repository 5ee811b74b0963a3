// The batched renderer: every primitive becomes textured triangles in one client-side vertex
// array (legacy GL, which Mesa's software rasteriser serves reliably), split into batches where
// the texture changes. Shapes use a 1x1 white texture so that they batch with text. A frame is
// handed to GL only at its end and only when it differs from the frame on screen: an idle
// window redraws the same frame over and over, and rasterising it again (tens of milliseconds
// per frame on a software renderer) would change no pixel. A window nobody can see (iconified,
// unmapped, fully covered) is not drawn at all. On a software rasteriser, a frame that changed in
// a small part (a caret's blink) is rasterised and copied to the window in that part alone. The
// recording back end records the calls instead.
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "toolkit/internal.hpp"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace toolkit {
namespace detail {

namespace {
constexpr size_t kReserveVertices = 6 * 4096;
constexpr float kPi = std::numbers::pi_v<float>;
}  // namespace

void rendererInit() {
    auto& s = st();
    s.verts.clear();
    s.verts.reserve(kReserveVertices);
    s.batches.clear();
    s.shown_verts.clear();
    s.shown_batches.clear();
    s.batch_start = s.batches_done = 0;
    s.frame_committed = false;
    s.invalidated = true;
    s.viewable = true;  // until the server says otherwise (x11_events.cpp)
    const unsigned char white[4] = {255, 255, 255, 255};
    s.white_tex = uploadTexture(white, 1, 1, false);
    s.cur_tex = s.white_tex;
}

void rendererShutdown() {
    auto& s = st();
    s.verts.clear();
    s.batches.clear();
    s.shown_verts.clear();
    s.shown_batches.clear();
    s.batch_start = s.batches_done = 0;
    if (s.white_tex) deleteTexture(s.white_tex);
    s.white_tex = 0;
    s.cur_tex = 0;
}

// GL calls may reach the X server (the software rasteriser asks for the drawable's size), so
// each group runs under onX.
void rendererBeginFrame() {
    auto& s = st();
    const int fw = s.w, fh = s.h;
    onX([&] {
        glViewport(0, 0, fw, fh);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, fw, fh, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_TEXTURE_2D);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
    });
    s.verts.clear();
    s.batches.clear();
    s.batch_start = s.batches_done = 0;
    s.frame_committed = false;
    s.cur_tex = s.white_tex;
}

void flush() {
    auto& s = st();
    if (s.recording || !s.open) {
        s.verts.clear();
        s.batch_start = 0;
        return;
    }
    if (s.verts.size() > s.batch_start) {
        Batch b;
        b.tex = s.cur_tex;
        b.first = static_cast<uint32_t>(s.batch_start);
        b.count = static_cast<uint32_t>(s.verts.size() - s.batch_start);
        s.batches.push_back(b);
        s.batch_start = s.verts.size();
    }
}

void submitBatches() {
    auto& s = st();
    flush();
    if (s.recording || !s.open) return;
    if (!live()) {
        s.batches_done = s.batches.size();
        return;
    }
    onX([&] {
        const Vertex* v = s.verts.data();
        if (!s.verts.empty()) {
            glVertexPointer(2, GL_FLOAT, sizeof(Vertex), &v->x);
            glTexCoordPointer(2, GL_FLOAT, sizeof(Vertex), &v->u);
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(Vertex), &v->r);
        }
        for (; s.batches_done < s.batches.size(); ++s.batches_done) {
            const Batch& b = s.batches[s.batches_done];
            if (b.tex == 0) {
                glClearColor(b.clear.r / 255.0f, b.clear.g / 255.0f, b.clear.b / 255.0f, b.clear.a / 255.0f);
                glClear(GL_COLOR_BUFFER_BIT);
                continue;
            }
            glBindTexture(GL_TEXTURE_2D, b.tex);
            glDrawArrays(GL_TRIANGLES, static_cast<GLint>(b.first), static_cast<GLsizei>(b.count));
        }
        glBindTexture(GL_TEXTURE_2D, s.cur_tex);
    });
}

namespace {

// The part of the window, in pixels from its top left, where the frame being finished differs
// from the one on screen. Both frames must start with the same clear and hold no other: then a
// pixel outside every triangle that is not shared by the two (the longest common run of
// triangles at the start and at the end) is drawn by the same triangles in the same order, so it
// keeps its colour. Empty (x1 <= x0) when that does not hold.
struct Part {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

void texturesOf(const std::vector<Batch>& batches, size_t n, std::vector<unsigned>& out) {
    out.assign(n, 0);
    for (const Batch& b : batches)
        if (b.tex) std::fill(out.begin() + b.first, out.begin() + b.first + b.count, b.tex);
}

Part changedPart() {
    auto& s = st();
    Part none;
    auto one_clear = [](const std::vector<Batch>& b) {
        if (b.empty() || b[0].tex != 0) return false;
        for (size_t i = 1; i < b.size(); ++i)
            if (b[i].tex == 0) return false;
        return true;
    };
    if (!one_clear(s.batches) || !one_clear(s.shown_batches) || !(s.batches[0].clear == s.shown_batches[0].clear))
        return none;
    const std::vector<Vertex>& a = s.shown_verts;
    const std::vector<Vertex>& b = s.verts;
    texturesOf(s.shown_batches, a.size(), s.shown_vert_tex);
    texturesOf(s.batches, b.size(), s.vert_tex);
    auto same = [&](size_t i, size_t j) {
        return s.shown_vert_tex[i] == s.vert_tex[j] && std::memcmp(&a[i], &b[j], sizeof(Vertex)) == 0;
    };
    const size_t n = std::min(a.size(), b.size());
    size_t head = 0;
    while (head < n && same(head, head)) ++head;
    size_t tail = 0;
    while (tail < n - head && same(a.size() - 1 - tail, b.size() - 1 - tail)) ++tail;
    head -= head % 3;  // whole triangles (both frames hold whole triangles only)
    tail -= tail % 3;
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    auto cover = [&](const std::vector<Vertex>& v, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            x0 = std::min(x0, v[i].x);
            y0 = std::min(y0, v[i].y);
            x1 = std::max(x1, v[i].x);
            y1 = std::max(y1, v[i].y);
        }
    };
    cover(a, head, a.size() - tail);
    cover(b, head, b.size() - tail);
    if (x1 < x0) return none;  // the same triangles in other batches: drawn whole
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return none;
    // A pixel is drawn when its centre lies inside a triangle: one pixel of margin is plenty.
    Part p;
    p.x0 = std::max(0, static_cast<int>(std::floor(std::max(x0, -1e6f))) - 1);
    p.y0 = std::max(0, static_cast<int>(std::floor(std::max(y0, -1e6f))) - 1);
    p.x1 = std::min(s.w, static_cast<int>(std::ceil(std::min(x1, 1e6f))) + 1);
    p.y1 = std::min(s.h, static_cast<int>(std::ceil(std::min(y1, 1e6f))) + 1);
    if (p.x1 <= p.x0 || p.y1 <= p.y0) {
        // Only triangles outside the window changed: nothing to draw, but not an empty part.
        p.x0 = p.y0 = 0;
        p.x1 = p.y1 = -1;
    }
    return p;
}

}  // namespace

bool finishFrame() {
    auto& s = st();
    flush();
    if (!s.viewable || s.hidden) {
        // Nothing of a hidden, iconified, unmapped or fully covered window is seen: the frame
        // is dropped, and the first one drawn once it shows again is presented whatever it
        // holds. A window hidden here counts at once, before the server's notice arrives.
        s.verts.clear();
        s.batches.clear();
        s.batch_start = s.batches_done = 0;
        s.invalidated = true;
        return false;
    }
    const bool fresh = !s.invalidated && !s.frame_committed && s.w == s.shown_w && s.h == s.shown_h;
    bool same = fresh && s.batches == s.shown_batches && s.verts.size() == s.shown_verts.size() &&
                (s.verts.empty() || std::memcmp(s.verts.data(), s.shown_verts.data(), s.verts.size() * sizeof(Vertex)) == 0);
    if (same) return false;
    // A frame that changed in a small part (at most a quarter of the window) is rasterised
    // there alone, under a scissor, and only that part is copied to the window: the back
    // buffer's other pixels are never shown.
    Part part;
    if (fresh && s.partial_present && s.copy_sub_buffer && live()) part = changedPart();
    const bool in_part = part.x1 > part.x0 && static_cast<int64_t>(part.x1 - part.x0) * (part.y1 - part.y0) * 4 <=
                                                  static_cast<int64_t>(s.w) * s.h;
    const bool outside = part.x1 < 0;
    if (in_part) {
        const int gy = s.h - part.y1;  // GL counts rows from the bottom
        onX([&] {
            glEnable(GL_SCISSOR_TEST);
            glScissor(part.x0, gy, part.x1 - part.x0, part.y1 - part.y0);
        });
        submitBatches();
        onX([&] {
            glDisable(GL_SCISSOR_TEST);
            s.copy_sub_buffer(s.glx_display, s.glx_drawable, part.x0, gy, part.x1 - part.x0, part.y1 - part.y0);
        });
    } else if (!outside) {
        submitBatches();
    }
    s.shown_verts.swap(s.verts);
    s.shown_batches.swap(s.batches);
    s.verts.clear();  // the next frame starts empty (beginFrame clears them too)
    s.batches.clear();
    s.batch_start = s.batches_done = 0;
    s.shown_w = s.w;
    s.shown_h = s.h;
    s.invalidated = false;
    if (outside) return false;
    ++s.frames_presented;
    if (in_part) ++s.frames_presented_in_part;
    return !in_part;
}

namespace {

// Makes room for `n` vertices drawn with `tex`.
inline Vertex* reserve(unsigned tex, size_t n) {
    auto& s = st();
    if (tex != s.cur_tex) {
        flush();
        s.cur_tex = tex;
    }
    size_t at = s.verts.size();
    s.verts.resize(at + n);
    return s.verts.data() + at;
}

inline void put(Vertex* v, float x, float y, float u, float t, Color c) { *v = {x, y, u, t, c.r, c.g, c.b, c.a}; }

inline void tri(Vec2 a, Vec2 b, Vec2 c, Color col) {
    Vertex* v = reserve(st().white_tex, 3);
    put(v, a.x, a.y, 0.5f, 0.5f, col);
    put(v + 1, b.x, b.y, 0.5f, 0.5f, col);
    put(v + 2, c.x, c.y, 0.5f, 0.5f, col);
}

inline void quad(Vec2 a, Vec2 b, Vec2 c, Vec2 d, Color col) {
    Vertex* v = reserve(st().white_tex, 6);
    put(v, a.x, a.y, 0.5f, 0.5f, col);
    put(v + 1, b.x, b.y, 0.5f, 0.5f, col);
    put(v + 2, c.x, c.y, 0.5f, 0.5f, col);
    put(v + 3, a.x, a.y, 0.5f, 0.5f, col);
    put(v + 4, c.x, c.y, 0.5f, 0.5f, col);
    put(v + 5, d.x, d.y, 0.5f, 0.5f, col);
}

inline void box(float x, float y, float w, float h, Color c) {
    if (w <= 0 || h <= 0) return;
    quad({x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, c);
}

int segmentsFor(float radius, float arc_rad) {
    int n = static_cast<int>(std::ceil(arc_rad * std::max(radius, 0.0f) / 3.0f));
    int min_n = std::max(3, static_cast<int>(std::ceil(arc_rad / (2 * kPi) * 12)));
    return std::clamp(n, min_n, 128);
}

// Annulus sector between radii (inner may be 0) from a0 to a1 radians.
void arc(Vec2 c, float inner, float outer, float a0, float a1, Color col) {
    if (outer <= 0 || a1 <= a0) return;
    inner = std::clamp(inner, 0.0f, outer);
    int n = segmentsFor(outer, a1 - a0);
    float step = (a1 - a0) / static_cast<float>(n);
    float ca = std::cos(a0), sa = std::sin(a0);
    for (int i = 1; i <= n; ++i) {
        float a = a0 + step * static_cast<float>(i);
        float cb = std::cos(a), sb = std::sin(a);
        Vec2 o0{c.x + ca * outer, c.y + sa * outer}, o1{c.x + cb * outer, c.y + sb * outer};
        if (inner <= 0) {
            tri(c, o0, o1, col);
        } else {
            Vec2 i0{c.x + ca * inner, c.y + sa * inner}, i1{c.x + cb * inner, c.y + sb * inner};
            quad(i0, o0, o1, i1, col);
        }
        ca = cb;
        sa = sb;
    }
}

bool recordingCmd(testing::Prim p, Color c, testing::Cmd& out) {
    if (!st().recording) return false;
    out = testing::Cmd{};
    out.prim = p;
    out.color = c;
    return true;
}

}  // namespace

void pushQuad(unsigned tex, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
              Color c) {
    Vertex* v = reserve(tex, 6);
    put(v, x0, y0, u0, v0, c);
    put(v + 1, x1, y0, u1, v0, c);
    put(v + 2, x1, y1, u1, v1, c);
    put(v + 3, x0, y0, u0, v0, c);
    put(v + 4, x1, y1, u1, v1, c);
    put(v + 5, x0, y1, u0, v1, c);
}

void record(const testing::Cmd& c) {
    if (st().open) st().rec_frame.push_back(c);
}

unsigned uploadTexture(const unsigned char* rgba, int w, int h, bool bilinear) {
    GLuint id = 0;
    const unsigned cur = st().cur_tex;
    onX([&] {
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        GLint filter = bilinear ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        glBindTexture(GL_TEXTURE_2D, cur);
    });
    // A new texture may take the name of a deleted one: equal vertices no longer mean equal
    // pixels.
    st().invalidated = true;
    return id;
}

void deleteTexture(unsigned id) {
    if (!id) return;
    auto& s = st();
    if (s.in_frame) {
        // Batches of this frame that draw with it must reach GL before it goes; the frame is
        // then presented whatever it holds.
        flush();
        bool used = false;
        for (size_t i = s.batches_done; i < s.batches.size(); ++i) used = used || s.batches[i].tex == id;
        if (used) {
            submitBatches();
            s.frame_committed = true;
        }
    }
    GLuint g = id;
    onX([&] { glDeleteTextures(1, &g); });
    s.invalidated = true;
}

}  // namespace detail

using detail::st;

void rect(Rect r, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::Rect, c, cmd)) {
        cmd.rect = r;
        return detail::record(cmd);
    }
    if (!st().open) return;
    detail::box(r.x, r.y, r.width, r.height, c);
}

void rectOutline(Rect r, float thick, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::RectOutline, c, cmd)) {
        cmd.rect = r;
        cmd.thick = thick;
        return detail::record(cmd);
    }
    if (!st().open || thick <= 0) return;
    float t = std::min({thick, r.width / 2, r.height / 2});
    detail::box(r.x, r.y, r.width, t, c);                                   // top
    detail::box(r.x, r.y + r.height - t, r.width, t, c);                    // bottom
    detail::box(r.x, r.y + t, t, r.height - 2 * t, c);                      // left
    detail::box(r.x + r.width - t, r.y + t, t, r.height - 2 * t, c);        // right
}

void roundedRect(Rect r, float radius, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::RoundedRect, c, cmd)) {
        cmd.rect = r;
        cmd.radius = radius;
        return detail::record(cmd);
    }
    if (!st().open || r.width <= 0 || r.height <= 0) return;
    float rad = std::clamp(radius, 0.0f, std::min(r.width, r.height) / 2);
    if (rad <= 0.5f) return detail::box(r.x, r.y, r.width, r.height, c);
    constexpr float P = detail::kPi;
    detail::box(r.x + rad, r.y, r.width - 2 * rad, r.height, c);
    detail::box(r.x, r.y + rad, rad, r.height - 2 * rad, c);
    detail::box(r.x + r.width - rad, r.y + rad, rad, r.height - 2 * rad, c);
    detail::arc({r.x + rad, r.y + rad}, 0, rad, P, 1.5f * P, c);
    detail::arc({r.x + r.width - rad, r.y + rad}, 0, rad, 1.5f * P, 2 * P, c);
    detail::arc({r.x + r.width - rad, r.y + r.height - rad}, 0, rad, 0, 0.5f * P, c);
    detail::arc({r.x + rad, r.y + r.height - rad}, 0, rad, 0.5f * P, P, c);
}

void roundedRectOutline(Rect r, float radius, float thick, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::RoundedRectOutline, c, cmd)) {
        cmd.rect = r;
        cmd.radius = radius;
        cmd.thick = thick;
        return detail::record(cmd);
    }
    if (!st().open || r.width <= 0 || r.height <= 0 || thick <= 0) return;
    float rad = std::clamp(radius, 0.0f, std::min(r.width, r.height) / 2);
    float t = std::min({thick, r.width / 2, r.height / 2});
    if (rad <= 0.5f) return rectOutline(r, t, c);
    constexpr float P = detail::kPi;
    float in = std::max(0.0f, rad - t);
    detail::box(r.x + rad, r.y, r.width - 2 * rad, t, c);
    detail::box(r.x + rad, r.y + r.height - t, r.width - 2 * rad, t, c);
    detail::box(r.x, r.y + rad, t, r.height - 2 * rad, c);
    detail::box(r.x + r.width - t, r.y + rad, t, r.height - 2 * rad, c);
    detail::arc({r.x + rad, r.y + rad}, in, rad, P, 1.5f * P, c);
    detail::arc({r.x + r.width - rad, r.y + rad}, in, rad, 1.5f * P, 2 * P, c);
    detail::arc({r.x + r.width - rad, r.y + r.height - rad}, in, rad, 0, 0.5f * P, c);
    detail::arc({r.x + rad, r.y + r.height - rad}, in, rad, 0.5f * P, P, c);
}

void line(Vec2 a, Vec2 b, float thick, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::Line, c, cmd)) {
        cmd.a = a;
        cmd.b = b;
        cmd.thick = thick;
        return detail::record(cmd);
    }
    if (!st().open || thick <= 0) return;
    float dx = b.x - a.x, dy = b.y - a.y;
    float len = std::sqrt(dx * dx + dy * dy);
    if (len <= 0) return;
    float nx = -dy / len * thick / 2, ny = dx / len * thick / 2;
    detail::quad({a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}, c);
}

void circle(Vec2 centre, float radius, Color c) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::Circle, c, cmd)) {
        cmd.a = centre;
        cmd.radius = radius;
        return detail::record(cmd);
    }
    if (!st().open) return;
    detail::arc(centre, 0, radius, 0, 2 * detail::kPi, c);
}

void ring(Vec2 centre, float inner, float outer, Color c, float start_deg, float end_deg) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::Ring, c, cmd)) {
        cmd.a = centre;
        cmd.inner = inner;
        cmd.radius = outer;
        cmd.b = {start_deg, end_deg};
        return detail::record(cmd);
    }
    if (!st().open) return;
    if (end_deg < start_deg) std::swap(start_deg, end_deg);
    end_deg = std::min(end_deg, start_deg + 360.0f);
    constexpr float k = detail::kPi / 180.0f;
    detail::arc(centre, inner, outer, start_deg * k, end_deg * k, c);
}

void triangle(Vec2 a, Vec2 b, Vec2 c, Color col) {
    testing::Cmd cmd;
    if (detail::recordingCmd(testing::Prim::Triangle, col, cmd)) {
        cmd.a = a;
        cmd.b = b;
        cmd.c = c;
        return detail::record(cmd);
    }
    if (!st().open) return;
    detail::tri(a, b, c, col);
}

}  // namespace toolkit
