// Shared state of the window layer's translation units. Main thread only.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/xconn.hpp"
#include "toolkit/toolkit.hpp"

struct GLFWwindow;

namespace toolkit {

struct Glyph {
    float u0 = 0, v0 = 0, u1 = 0, v1 = 0;  // atlas rectangle in pixels
    float off_x = 0, off_y = 0;            // bitmap offset from the pen (y from the line top)
    float w = 0, h = 0;                    // bitmap size
    float advance = 0;
};

struct FontData {
    int base_size = 0;
    Glyph ascii[95];  // 32..126, direct index
    // Extra code points: open addressing, power-of-two capacity, key 0 = empty.
    std::vector<char32_t> extra_keys;
    std::vector<Glyph> extra_glyphs;
    int atlas_w = 0, atlas_h = 0;
    std::vector<unsigned char> atlas;  // RGBA, white with coverage in alpha
    bool bilinear = true;
    unsigned gl_tex = 0;
    uint64_t gl_generation = 0;  // window generation the texture belongs to

    const Glyph& glyph(char32_t cp) const;
    bool has(char32_t cp) const;
};

struct TextureData {
    unsigned id = 0;
    int width = 0, height = 0;
    uint64_t gl_generation = 0;
};

namespace detail {

struct Vertex {
    float x, y, u, v;
    uint8_t r, g, b, a;
};

// One step of a frame's drawing, replayed to GL when the frame is presented: a clear, or a run
// of the frame's vertices drawn with one texture.
struct Batch {
    unsigned tex = 0;  // 0: a clear to `clear`
    uint32_t first = 0, count = 0;
    Color clear;
    friend bool operator==(const Batch&, const Batch&) = default;
};

struct State {
    // Back end.
    bool recording = false;
    testing::MonitorSpec rec_monitor;
    bool open_fails = false;
    bool present = true;
    bool msaa_on_software = false;
    bool partial_present = true;

    // Window.
    void* win = nullptr;  // GLFWwindow*
    bool open = false;
    bool x_lost = false;  // the window's X connection broke
    size_t connections_lost = 0;  // windows whose X connection broke, over the process's life
    uint64_t generation = 0;  // bumped per opened window (GL objects belong to one)
    uint32_t flags = 0;
    std::string title;
    int w = 0, h = 0;
    int min_w = 0, min_h = 0;
    Point pos;
    float opacity = 1.0f;
    bool hidden = false;
    bool passthrough = false;
    bool fullscreen = false;
    bool focused = false;
    bool viewable = true;  // mapped and not fully covered, as the server last said (x11_events.cpp)
    bool msaa = false;
    Point saved_pos, saved_size;  // restored when leaving full screen
    bool exit_key = true;
    Point icon;
    bool icon_parked = false;  // the icon's value is in kParkedIconProperty while hidden (window.cpp)

    // Input.
    Input cur;      // what the last poll saw
    Input pending;  // filled by callbacks until the next poll
    bool close_deferred = false;  // the pending close request already waited one poll
    std::deque<Input> queued;

    // Frame.
    int target_fps = 0;
    int64_t start_ns = 0;
    int64_t last_end_ns = 0;
    double frame_time = 0;
    bool in_frame = false;

    // Renderer. A frame is collected into `verts` and `batches` and handed to GL only at its
    // end, and only when it differs from the frame on screen (or something else invalidated
    // that: a texture upload or deletion, a resize, an expose, a reveal).
    std::vector<Vertex> verts;
    std::vector<Batch> batches;
    std::vector<Vertex> shown_verts;  // the frame on screen
    std::vector<Batch> shown_batches;
    size_t batch_start = 0;    // first vertex of the open batch
    size_t batches_done = 0;   // batches already handed to GL this frame
    bool frame_committed = false;  // this frame is presented whatever it holds
    bool invalidated = true;       // the frame on screen is stale
    int shown_w = 0, shown_h = 0;
    unsigned cur_tex = 0;
    unsigned white_tex = 0;
    size_t frames_presented = 0;
    size_t frames_presented_in_part = 0;  // of frames_presented: only a changed part copied
    // glXCopySubBufferMESA, when the window's GLX offers it on a software rasteriser: a frame
    // that changed in a small part (a caret's blink) is rasterised and copied there only.
    void (*copy_sub_buffer)(void* dpy, unsigned long drawable, int x, int y, int w, int h) = nullptr;
    void* glx_display = nullptr;  // Display* of the window's connection
    unsigned long glx_drawable = 0;
    std::vector<unsigned> vert_tex, shown_vert_tex;  // scratch: the texture of each vertex

    // Recording back end and counters.
    std::vector<testing::Cmd> rec_frame, rec_last;
    size_t frames_ended = 0;
    size_t windows_opened = 0;
    size_t polls = 0;
};

State& st();

// Renderer (render.cpp).
void rendererInit();      // after a context was made current
void rendererShutdown();  // before the context goes away
void rendererBeginFrame();
void flush();             // closes the open batch
void submitBatches();     // hands this frame's batches so far to GL
// Ends the frame's drawing: true when it is to be swapped (it differs from the one on screen).
// A frame that differs only within a small part of the window is rasterised and copied to the
// window there alone, and needs no swap.
bool finishFrame();
void pushQuad(unsigned tex, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
              Color c);
void record(const testing::Cmd& c);
unsigned uploadTexture(const unsigned char* rgba, int w, int h, bool bilinear);
void deleteTexture(unsigned id);
unsigned fontTexture(FontData& f);

// Input (input.cpp).
void clearEdges(Input& in);
// `mods`: the modifiers the window system reported with the event (held before it).
void keyEvent(int key, bool press, uint8_t mods);
void charEvent(char32_t cp);
// GLFW's input callbacks, installed by openWindow.
void onKey(GLFWwindow*, int key, int, int action, int mods);
void onChar(GLFWwindow*, unsigned cp);
void onMouseButton(GLFWwindow*, int button, int action, int);
void onCursor(GLFWwindow*, double x, double y);
void onScroll(GLFWwindow*, double x, double y);
void onDrop(GLFWwindow*, int count, const char** paths);
void onClose(GLFWwindow* w);
// One poll: the events since the last poll become the current snapshot.
void poll();
// A window that takes input again must not see what happened before: drain what the server
// queued meanwhile and drop every edge.
void dropStaleInput();

// Window (window.cpp).
void setIconReal(int w, int h, const unsigned char* rgba);
// Puts back an icon moved aside while the window was hidden (window.cpp); nothing otherwise.
void restoreParkedIcon();
// Maps the window and waits a little, sleeping, for the server to show it; a window manager
// that does not take it over in that time shows it later. Inside onX.
void mapWindow();
// GLFW's window-state callbacks, installed by openWindow.
void onFocus(GLFWwindow*, int focused);
void onRefresh(GLFWwindow*);
void onSize(GLFWwindow*, int w, int h);
void onPos(GLFWwindow*, int x, int y);

// Connection (connection.cpp).
// A real window on a live X connection: GLFW, GL and Xlib may be called for it. Once the
// connection broke nothing more goes to any of them: Xlib would hand back missing replies
// (GLFW dereferences them) or spin on the dead socket.
bool live();
// Marks the window's connection broken (counted once per window).
void markLost();

// Runs f, which calls GLFW, GL or Xlib for the live window, under a recovery point: false when
// the window is not live or its connection broke during f (the window is then marked lost).
// f must not call anything that makes a recovery point of its own, and holds only plain data.
template <typename F>
bool onX(F&& f) {
    if (!live()) return false;
    bool ok = xconn::call(f);
    // GLFW puts Xlib's default (exiting) protocol error handler back after some calls.
    xconn::reinstallErrorHandler();
    if (!ok) markLost();
    return ok;
}

inline GLFWwindow* win() { return static_cast<GLFWwindow*>(st().win); }
inline bool real() { return live(); }

}  // namespace detail
}  // namespace toolkit
