// The window layer's connection: GLFW started and ended with each window (glfwInit/terminate),
// the renderer probe, the compositing-manager probe, and whether the window's X connection is
// still live. Every call that reaches GLFW, GL or Xlib runs under a recovery point
// (detail::onX, internal.hpp): when the X server goes away the call is cut short, the window is
// marked lost, and nothing more goes to the dead connection.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/xconn.hpp"
#include "toolkit/internal.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>

extern "C" {
// From libglfw; glfw3native.h would drag in Xrandr headers we do not need.
Display* glfwGetX11Display(void);
unsigned long glfwGetGLXWindow(GLFWwindow* window);
}

#ifndef GL_MULTISAMPLE
#define GL_MULTISAMPLE 0x809D
#endif
#ifndef GL_SAMPLES
#define GL_SAMPLES 0x80A9
#endif

namespace toolkit {
namespace detail {

State& st() {
    static State s;
    return s;
}

}  // namespace detail

using detail::st;
using detail::win;
using detail::real;
using detail::onX;
using detail::onKey;
using detail::onChar;
using detail::onMouseButton;
using detail::onCursor;
using detail::onScroll;
using detail::onDrop;
using detail::onClose;
using detail::onFocus;
using detail::onSize;
using detail::onPos;
using detail::onRefresh;

namespace {

// Whether errno can only have been left by the connection itself: a connect or a read or write
// on its socket that failed. Xlib leaves errno as it happens to be when the server refuses the
// client (full, not authorized: Xlib prints the server's reason itself) or when it cannot parse
// the name, and by then a file lookup (the authority file, a locale) may have set it.
bool connectionError(int err) {
    switch (err) {
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case EPIPE:
        case ETIMEDOUT:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

// GLFW's description is the message; its number means nothing to a reader. A connection that
// failed at its socket says how (refused, reset by the server).
void onGlfwError(int code, const char* desc) {
    const int err = errno;  // before anything here can change it
    if (desc && *desc) {
        const std::string_view d = desc;
        const char* words = connectionError(err) ? ::strerrordesc_np(err) : nullptr;
        if (words && d.starts_with("X11: Failed to open display"))
            logging::warn("toolkit: ", desc, " (last system error: ", words, ")");
        else
            logging::warn("toolkit: ", desc);
    } else {
        logging::warn("toolkit: error (", code, ")");
    }
}

bool softwareName(const char* r) {
    std::string_view name = r ? r : "";
    return name.find("llvmpipe") != std::string_view::npos || name.find("softpipe") != std::string_view::npos ||
           name.find("Software Rasterizer") != std::string_view::npos || name.find("swrast") != std::string_view::npos;
}

// Whether OpenGL is served by a software rasteriser (Mesa's llvmpipe, softpipe or swrast, as
// under Xvfb or without a GPU driver). Asked through a hidden 1x1 window once per connection
// generation: another server may have another renderer. After glfwInit, outside onX.
bool softwareRenderer() {
    static int cached = -1;
    static uint64_t cached_generation = 0;
    const uint64_t generation = xconn::generation();
    if (cached >= 0 && cached_generation == generation) return cached == 1;
    bool software = false;
    bool made = false;
    bool ok = xconn::call([&] {
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_SAMPLES, 0);
        GLFWwindow* probe = glfwCreateWindow(1, 1, "", nullptr, nullptr);
        if (!probe) return;
        glfwMakeContextCurrent(probe);
        software = softwareName(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
        glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(probe);
        made = true;
    });
    xconn::reinstallErrorHandler();
    if (!ok || !made) return false;  // no answer: asked again next time
    cached = software ? 1 : 0;
    cached_generation = generation;
    return software;
}

void resetWindowState() {
    auto& s = st();
    s.win = nullptr;
    s.open = false;
    s.x_lost = false;
    s.hidden = s.passthrough = s.fullscreen = s.focused = s.msaa = false;
    s.copy_sub_buffer = nullptr;
    s.glx_display = nullptr;
    s.glx_drawable = 0;
    s.opacity = 1.0f;
    s.exit_key = true;
    s.min_w = s.min_h = 0;
    s.icon = {};
    s.icon_parked = false;
    s.cur = Input{};
    s.pending = Input{};
    s.close_deferred = false;
    s.in_frame = false;
    s.verts.clear();
}

}  // namespace

namespace detail {
bool live() {
    auto& s = st();
    if (!s.open || s.recording || s.win == nullptr) return false;
    if (!s.x_lost && xconn::lost()) markLost();
    return !s.x_lost;
}

void markLost() {
    auto& s = st();
    if (!s.x_lost) ++s.connections_lost;
    s.x_lost = true;
}
}  // namespace detail

bool openWindow(int width, int height, std::string_view title, uint32_t flags) {
    auto& s = st();
    if (s.open || s.open_fails || width <= 0 || height <= 0) return false;
    resetWindowState();
    s.flags = flags;
    s.title.assign(title);
    s.w = width;
    s.h = height;
    s.hidden = (flags & kHidden) != 0;
    s.start_ns = s.last_end_ns = fsutil::monoNs();
    s.frame_time = 0;
    if (s.recording) {
        s.open = true;
        ++s.generation;
        ++s.windows_opened;
        s.msaa = (flags & kMsaa4x) != 0;
        s.focused = !s.hidden;
        s.pos = {s.rec_monitor.x, s.rec_monitor.y};
        return true;
    }
    // GLFW cannot be started again on a server that went away: no new window after a loss.
    if (xconn::lost()) return false;
    if (xconn::serverFull() || !xconn::awaitFirstAnswer()) return false;
    glfwSetErrorCallback(onGlfwError);
    // GLFW picks its platform at each start, Wayland first where WAYLAND_DISPLAY is set; every
    // window of ours is an X11 window (GLX, XShape, the display connection we ask for).
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
    int inited = GLFW_FALSE;
    bool ok = xconn::call([&] { inited = glfwInit(); });
    xconn::reinstallErrorHandler();
    if (!ok) return false;
    xconn::noteConnectAttempt(inited == GLFW_TRUE);
    if (!inited) return false;
    Display* const dpy = glfwGetX11Display();
    const int dpy_fd = dpy ? XConnectionNumber(dpy) : -1;
    xconn::watch(dpy_fd);
    // Multisampling costs a software rasteriser about four times the fill work of a frame;
    // there the window goes without it (edges of round shapes are not smoothed).
    const bool want_msaa = (flags & kMsaa4x) && (s.msaa_on_software || !softwareRenderer());
    GLFWwindow* w = nullptr;
    ok = xconn::call([&] {
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
        // Always made hidden: GLFW's own show would wait for the window manager without
        // sleeping (detail::mapWindow shows it below).
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_DECORATED, (flags & kUndecorated) ? GLFW_FALSE : GLFW_TRUE);
        glfwWindowHint(GLFW_FLOATING, (flags & kTopmost) ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, (flags & kResizable) ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, (flags & kTransparent) ? GLFW_TRUE : GLFW_FALSE);
        // Showing a window never focuses it by itself: a window that is only mapped to be parked
        // (invisible under a compositor) must not take the keyboard away; focus() does that.
        glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
        glfwWindowHint(GLFW_SAMPLES, want_msaa ? 4 : 0);
        w = glfwCreateWindow(width, height, s.title.c_str(), nullptr, nullptr);
        if (!w && want_msaa) {
            glfwWindowHint(GLFW_SAMPLES, 0);
            w = glfwCreateWindow(width, height, s.title.c_str(), nullptr, nullptr);
        }
    });
    xconn::reinstallErrorHandler();
    if (!ok) return false;
    if (!w) {
        // Before the connection closes: the number may belong to something else right after.
        xconn::unwatch(dpy_fd);
        (void)xconn::call([] { glfwTerminate(); });
        xconn::reinstallErrorHandler();
        return false;
    }
    s.win = w;
    s.open = true;
    s.x_lost = false;
    ++s.generation;
    ++s.windows_opened;
    // From here a loss leaves an open window that reads as lost: the mode takes its own way out.
    GLint samples = 0;
    bool software = false;  // asked of the window's own context: no probe window for it
    onX([&] {
        glfwMakeContextCurrent(w);
        glfwSwapInterval(0);  // we pace ourselves
        glfwSetKeyCallback(w, onKey);
        glfwSetCharCallback(w, onChar);
        glfwSetMouseButtonCallback(w, onMouseButton);
        glfwSetCursorPosCallback(w, onCursor);
        glfwSetScrollCallback(w, onScroll);
        glfwSetDropCallback(w, onDrop);
        glfwSetWindowCloseCallback(w, onClose);
        glfwSetWindowFocusCallback(w, onFocus);
        glfwSetWindowSizeCallback(w, onSize);
        glfwSetWindowPosCallback(w, onPos);
        glfwSetWindowRefreshCallback(w, onRefresh);
        glGetIntegerv(GL_SAMPLES, &samples);
        if (samples > 0) glEnable(GL_MULTISAMPLE);
        software = softwareName(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    });
    // Shown, and asked for the focus, as GLFW does for a window made visible.
    if (!s.hidden) {
        onX([&] {
            detail::mapWindow();
            glfwFocusWindow(w);
        });
    }
    s.msaa = samples > 0;
    // On a software rasteriser every pixel of a frame costs CPU time: a frame that changed in a
    // small part is drawn and copied there only (render.cpp). Multisampled buffers would need a
    // resolve that the copy does not promise.
    s.copy_sub_buffer = nullptr;
    s.glx_display = nullptr;
    s.glx_drawable = 0;
    if (software && !s.msaa) {
        onX([&] {
            if (!glfwExtensionSupported("GLX_MESA_copy_sub_buffer")) return;
            s.copy_sub_buffer = reinterpret_cast<void (*)(void*, unsigned long, int, int, int, int)>(
                glfwGetProcAddress("glXCopySubBufferMESA"));
            s.glx_drawable = glfwGetGLXWindow(w);
            s.glx_display = dpy;
            if (!s.glx_drawable) s.copy_sub_buffer = nullptr;
        });
    }
    detail::rendererInit();
    onX([&] {
        glfwGetWindowPos(w, &s.pos.x, &s.pos.y);
        glfwGetWindowSize(w, &s.w, &s.h);
        s.focused = glfwGetWindowAttrib(w, GLFW_FOCUSED) != 0;
    });
    return true;
}

void closeWindow() {
    auto& s = st();
    if (!s.open) return;
    // A window whose connection broke is left as it is: GLFW, the GL driver and Xlib would all
    // talk to the dead connection. Its memory is leaked.
    if (real()) {
        detail::rendererShutdown();
        // glfwTerminate closes and frees the display, and the number may belong to something
        // else right after: the descriptor is taken, and no longer watched, before.
        Display* dpy = glfwGetX11Display();
        const int dpy_fd = dpy ? XConnectionNumber(dpy) : -1;
        onX([] { glfwDestroyWindow(win()); });
        xconn::unwatch(dpy_fd);
        onX([] { glfwTerminate(); });
    }
    resetWindowState();
}

bool windowReady() { return st().open; }
bool shouldClose() { return !st().open || st().cur.close_requested || connectionLost(); }
bool connectionLost() {
    if (!st().open) return false;
    (void)real();  // notes a loss found on another connection of the process
    return st().x_lost;
}
size_t connectionsLost() { return st().connections_lost; }

std::optional<bool> compositingManagerRunning() {
    Display* dpy = xconn::openDisplay();
    if (!dpy) return std::nullopt;
    bool owned = false;
    bool ok = xconn::call([&] {
        char name[32];
        std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(dpy));
        owned = XGetSelectionOwner(dpy, XInternAtom(dpy, name, False)) != 0;
    });
    if (!ok) return std::nullopt;
    xconn::closeDisplay(dpy);
    return owned;
}

}  // namespace toolkit
