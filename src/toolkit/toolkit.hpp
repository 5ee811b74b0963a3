// The window layer: one immediate-mode window at a time over GLFW (X11) and legacy OpenGL.
// Every frame is redrawn from the caller's state between beginFrame and endFrame; input is a
// snapshot taken at each poll (endFrame). Nothing outside this folder talks to GLFW or GL.
//
// Test seam (namespace toolkit::testing): a recording back end that opens virtual windows and
// records the primitives and texts drawn instead of rasterising them, and injectable input.
#pragma once
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace toolkit {

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Color&, const Color&) = default;
};
struct Vec2 {
    float x = 0, y = 0;
};
struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
};
struct Point {
    int x = 0, y = 0;
};

// ---- Windows -----------------------------------------------------------------------------

enum WindowFlag : uint32_t {
    kUndecorated = 1u << 0,
    kTopmost = 1u << 1,
    kAlwaysRun = 1u << 2,  // accepted for completeness: our loops never pause
    kTransparent = 1u << 3,
    kHidden = 1u << 4,
    kResizable = 1u << 5,
    kMsaa4x = 1u << 6,  // falls back to no multisampling when no visual offers it, and is not
                        // asked for on a software rasteriser
};

// Opens the one window (closing nothing: false when one is already open or creation fails).
// A window not made hidden is shown as setHidden(false) shows one: the wait for the window
// manager to take it over sleeps, and lasts at most 100 ms; a manager that is frozen or slow
// shows it when it gets to it.
bool openWindow(int width, int height, std::string_view title, uint32_t flags);
// Closes the window; textures die with it, fonts stay usable for the next window.
void closeWindow();
bool windowReady();
// The close request of the last poll (window manager's close, or Escape while the exit key is
// on). True when no window exists or its X connection broke.
bool shouldClose();
// The open window's X connection broke (the server went away). From then on every call on the
// window is a no-op (queries answer from the last known state) and shouldClose() is true;
// close the window to drop it. A later openWindow connects afresh.
bool connectionLost();
// How many windows of this process lost their X connection (only the recording back end's
// reset clears it).
size_t connectionsLost();
// Escape raises the close request unless switched off (on for every new window).
void setExitKeyEnabled(bool on);

void setTitle(std::string_view title);
void setSize(int width, int height);
void setMinSize(int width, int height);
void setPosition(int x, int y);
Point position();
int width();
int height();
void focus();
bool focused();
void setOpacity(float opacity);
float opacity();
// Showing a hidden window clears the input edges (and drains events queued while hidden).
// Showing waits, asleep, at most 100 ms for the server to show the window (openWindow).
void setHidden(bool hidden);
bool hidden();
// Click-through through an empty X input shape; while on, the window also declines the keyboard
// focus (input hint off, focus() does nothing). Switching it off clears the input edges, like
// revealing a hidden window.
void setMousePassthrough(bool on);
bool mousePassthrough();
// Full screen only for a window on screen: one the window manager has not taken over yet
// stays as it is.
void setFullscreen(bool on);
bool fullscreen();
bool multisampled();  // whether the window got an MSAA visual

// Whether a compositing manager owns the screen's _NET_WM_CM_Sn selection (its own short-lived
// connection); nullopt when the server cannot be asked (none reachable, or lost).
std::optional<bool> compositingManagerRunning();

int monitorCount();
// The monitor holding the window's centre (the primary one without a window).
int currentMonitor();
Point monitorPosition(int monitor);
Point monitorSize(int monitor);  // x = width, y = height

// ---- Frame -------------------------------------------------------------------------------

void setTargetFps(int fps);  // 0: no pacing
double frameTime();          // seconds the last frame took, pacing included
double time();               // seconds since the window opened
void beginFrame();
void clear(Color color);
// Flushes the drawing, presents it, polls input and sleeps to the target frame rate.
void endFrame();

// ---- Input -------------------------------------------------------------------------------

// Key codes (same values as the underlying library's, so mapping is a cast).
enum class Key : uint16_t {
    Space = 32, Apostrophe = 39, Comma = 44, Minus = 45, Period = 46, Slash = 47,
    Num0 = 48, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Semicolon = 59, Equal = 61,
    A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    LeftBracket = 91, Backslash = 92, RightBracket = 93, Grave = 96,
    Escape = 256, Enter = 257, Tab = 258, Backspace = 259, Insert = 260, Delete = 261,
    Right = 262, Left = 263, Down = 264, Up = 265, PageUp = 266, PageDown = 267,
    Home = 268, End = 269,
    F1 = 290, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Kp0 = 320, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
    KpDecimal = 330, KpDivide, KpMultiply, KpSubtract, KpAdd, KpEnter = 335,
    LeftShift = 340, LeftControl, LeftAlt, LeftSuper, RightShift, RightControl, RightAlt, RightSuper,
};
inline constexpr size_t kKeyCount = 512;
inline constexpr size_t kMaxTyped = 64;
// Key events kept per poll; a flood beyond this (a paste typed by a tool) loses the rest.
inline constexpr size_t kMaxKeyEvents = 4096;

// Modifier bits of a key event.
enum Mod : uint8_t { kModShift = 1u << 0, kModControl = 1u << 1, kModAlt = 1u << 2, kModSuper = 1u << 3 };

// One keyboard event as the window system delivered it: a key press (never an auto-repeat), a
// key release, or a typed character, with the modifiers held at that moment. A quick chord
// (Control pressed and released between two polls) keeps Control on the letter's press.
struct KeyEvent {
    enum class Kind : uint8_t { Press, Release, Char };
    Kind kind = Kind::Press;
    uint8_t mods = 0;
    Key key{};     // Press, Release
    char32_t cp = 0;  // Char
    bool pressed(Key k) const { return kind == Kind::Press && key == k; }
    bool control() const { return (mods & kModControl) != 0; }
    bool shift() const { return (mods & kModShift) != 0; }
};

enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2 };

// What one poll saw. Edges (pressed, mouse pressed/released, typed, wheel, dropped, close)
// hold until the next poll; `keys_down` and `mouse_down` are levels.
struct Input {
    std::bitset<kKeyCount> keys_pressed;  // press edges only, never auto-repeat
    std::bitset<kKeyCount> keys_down;
    char32_t typed[kMaxTyped] = {};
    size_t typed_count = 0;
    // Presses, releases and typed characters since the last poll, in the order they happened.
    // Text inputs consume this list so that keys and characters of one frame keep their order.
    std::vector<KeyEvent> events;
    Vec2 mouse;
    bool mouse_down[3] = {};
    bool mouse_pressed[3] = {};
    bool mouse_released[3] = {};
    Vec2 wheel;  // y: positive away from the user
    std::vector<std::string> dropped;
    bool close_requested = false;

    // Test helpers; each also appends its event, with the modifiers `keys_down` holds then.
    void press(Key k);        // press edge and held
    void release(Key k);      // no longer held
    void type(char32_t cp);
    uint8_t heldMods() const;
};

const Input& input();
bool keyPressed(Key k);
bool keyDown(Key k);
std::span<const char32_t> typed();
std::span<const KeyEvent> keyEvents();
Vec2 mousePosition();
bool mouseDown(MouseButton b);
bool mousePressed(MouseButton b);
bool mouseReleased(MouseButton b);
float wheel();
std::span<const std::string> droppedPaths();

// ---- Drawing (between beginFrame and endFrame; alpha blended) ------------------------------

void rect(Rect r, Color c);
// Outline inside the rectangle, `thick` pixels wide.
void rectOutline(Rect r, float thick, Color c);
void roundedRect(Rect r, float radius, Color c);
void roundedRectOutline(Rect r, float radius, float thick, Color c);
void line(Vec2 a, Vec2 b, float thick, Color c);
void circle(Vec2 centre, float radius, Color c);
// Ring between two radii, from start to end angle in degrees (0 = +x, clockwise on screen).
void ring(Vec2 centre, float inner, float outer, Color c, float start_deg = 0, float end_deg = 360);
void triangle(Vec2 a, Vec2 b, Vec2 c, Color col);

// ---- Text --------------------------------------------------------------------------------

struct FontData;
// A font rasterised once into a glyph atlas (code points 32..126 plus requested extras),
// drawable at any size (scaled, bilinear). Owns its atlas; usable across windows.
struct Font {
    std::unique_ptr<FontData> data;
    Font();
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();
    explicit operator bool() const { return data != nullptr; }
};
// A TTF/OTF from memory (the bytes must stay valid only during the call). Characters without
// a glyph draw as '?'. InvalidArgument for data that is not a font.
Result<Font> loadFont(std::span<const unsigned char> data, int pixel_size,
                      std::span<const char32_t> extra = {});
// The built-in bitmap font, always available.
const Font& defaultFont();
int fontBaseSize(const Font& f);
bool fontHasGlyph(const Font& f, char32_t cp);

// Width of one line at `size` pixels with `spacing` between glyphs. Any bytes are accepted:
// invalid UTF-8 measures and draws one '?' per bad byte.
float measureText(const Font& f, std::string_view text, float size, float spacing);
void drawText(const Font& f, std::string_view text, Vec2 pos, float size, float spacing, Color c);

// Decodes one code point at `i` and advances it (by 1 for an invalid byte, giving U+FFFD).
char32_t decodeUtf8(std::string_view s, size_t& i);

// ---- Images and textures -----------------------------------------------------------------

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;  // width * height * 4
    bool valid() const { return width > 0 && height > 0; }
};
// PNG or JPEG into RGBA8. InvalidArgument when it does not decode.
Result<Image> loadImage(std::span<const unsigned char> data);
Result<Image> loadImageFile(const std::string& path);
// Sets the window icon (at the image's own size). False without a window or image.
bool setWindowIcon(const Image& img);

struct TextureData;
struct Texture {
    std::unique_ptr<TextureData> data;
    Texture();
    Texture(Texture&&) noexcept;
    Texture& operator=(Texture&&) noexcept;
    ~Texture();
    explicit operator bool() const;
    int width() const;
    int height() const;
};
// Uploads to the open window (bilinear filtering). WindowFailed without a window.
Result<Texture> loadTexture(const Image& img);
// Draws the `src` part of the texture into `dst`, tinted.
void drawTexture(const Texture& t, Rect src, Rect dst, Color tint = {255, 255, 255, 255});

// ---- Test seam ---------------------------------------------------------------------------

namespace testing {

enum class Prim : uint8_t {
    Clear, Rect, RectOutline, RoundedRect, RoundedRectOutline, Line, Circle, Ring, Triangle, Text, Texture
};
struct Cmd {
    Prim prim;
    Color color;
    Rect rect;            // Rect, RectOutline, RoundedRect(Outline), Texture (dst)
    Vec2 a, b, c;         // Line (a, b), Circle/Ring (a = centre), Triangle, Text (a = position)
    float thick = 0;      // outline/line thickness
    float radius = 0;     // circle, corner radius, ring outer
    float inner = 0;      // ring inner radius
    float size = 0;       // text size
    float spacing = 0;    // text spacing
    const FontData* font = nullptr;
    std::string text;
};

struct MonitorSpec {
    int x = 0, y = 0, width = 1920, height = 1080;
};
// On: windows are virtual, frames are recorded, nothing is rasterised (fonts still load
// through FreeType, so measuring is real). Resets the recorded state.
void useRecordingBackend(bool on, MonitorSpec monitor = {});
bool recording();
// The next openWindow calls fail (as without a display) while set.
void setOpenFails(bool fail);
// Replaces the current snapshot, as if the last poll had seen it.
void setInput(const Input& in);
// Each later poll takes the next queued snapshot (merged with real events); an empty queue
// gives snapshots without edges.
void queueInput(const Input& in);
// A key event as the window system delivers it between two polls (press or release).
void injectKeyEvent(Key k, bool press);
// A typed character as the window system delivers it between two polls.
void injectChar(char32_t cp);
// The window manager's close request (the title bar's close button, Alt+F4) between two polls.
void injectCloseRequest();
void clearQueuedInput();
// The commands of the last ended frame.
const std::vector<Cmd>& lastFrame();
size_t framesEnded();
size_t windowsOpened();
uint32_t windowFlags();  // flags the open window was created with
Point iconSize();        // size of the icon last set, {0, 0} when none
size_t polls();
// Frames the real back end handed to GL and swapped (a frame equal to the one on screen is not).
size_t framesPresented();
// Of those, frames that changed in a small part only, rasterised and copied to the window there.
size_t framesPresentedInPart();
// Real back end: windows asking for multisampling get it on a software rasteriser too
// (benchmarks comparing the two).
void setMsaaOnSoftware(bool on);
// Real back end: when off, a frame that changed in a small part is drawn whole all the same
// (benchmarks of a whole frame's cost).
void setPartialPresent(bool on);
// Real back end: when off, endFrame submits the drawing but neither swaps, polls nor paces
// (benchmarks of the CPU cost of a frame).
void setPresent(bool on);
// The open window's X connection breaks, as when Xlib reports the server gone.
void loseConnection();

}  // namespace testing
}  // namespace toolkit
