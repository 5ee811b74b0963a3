// The Player tab's drawing: its own palette, font, widgets and vector glyphs, the panel layout
// (header, search, now playing, timeline, library, playlists, footer) with its mouse handling,
// and the cover artwork. Everything runs on the settings window's main thread inside a frame.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "player_tab.hpp"
#include "toolkit/toolkit.hpp"

namespace player_tab {

using toolkit::Color;
using toolkit::Rect;

// ---- palette ----
namespace pal {
inline constexpr Color ink{0x0E, 0x12, 0x17, 255};
inline constexpr Color line{0x12, 0x16, 0x1B, 255};
inline constexpr Color shadow{0, 0, 0, 255};
inline constexpr Color white{255, 255, 255, 255};
inline constexpr Color cream{0xFF, 0xF8, 0xED, 255};
inline constexpr Color paper{0xF7, 0xF0, 0xE4, 255};
inline constexpr Color soft_cream{0xFF, 0xFB, 0xF4, 255};
inline constexpr Color peach{0xFF, 0xE7, 0xBB, 255};
inline constexpr Color sand{0xE2, 0xD6, 0xBC, 255};
inline constexpr Color sand_light{0xE3, 0xD7, 0xBE, 255};
inline constexpr Color yellow{0xFF, 0xD6, 0x4C, 255};
inline constexpr Color sun{0xFF, 0xCE, 0x3B, 255};
inline constexpr Color orange{0xFF, 0x5C, 0x00, 255};
inline constexpr Color pink{0xFF, 0x52, 0x95, 255};
inline constexpr Color green{0x2D, 0xC2, 0x71, 255};
inline constexpr Color red{0xE9, 0x4E, 0x57, 255};
inline constexpr Color blue{0x4B, 0x7C, 0xFF, 255};
inline constexpr Color night{0x07, 0x0C, 0x14, 255};
inline constexpr Color muted{0x54, 0x5A, 0x65, 255};
inline constexpr Color faint_line{0x14, 0x18, 0x1D, 120};
inline constexpr Color haze{0x50, 0x50, 0x50, 120};
inline constexpr Color placeholder_light{0xE1, 0xE4, 0xE8, 220};
inline constexpr Color slate{0x1F, 0x24, 0x2B, 255};
inline constexpr Color amber{0xFF, 0xC2, 0x48, 255};
}  // namespace pal
inline constexpr Color withAlpha(Color c, uint8_t a) { return {c.r, c.g, c.b, a}; }

enum class IconKind : uint8_t {
    play = 0, pause = 1, prev = 2, next = 3, add = 4, move_up = 5, trash = 6, music = 7,
    volume = 8, volume_muted = 9, fullscreen = 10, speed = 11, settings = 12,
};

// Playback operations the panel's buttons call. They live with the playback engine; the panel
// reaches them through this table so that it can be drawn and tested on its own. Every entry
// defaults to doing nothing (currentPosition: the frozen playback offset).
struct PanelActions {
    void (*togglePlayback)(State&) = nullptr;
    void (*nextTrack)(State&) = nullptr;
    void (*prevTrack)(State&) = nullptr;
    void (*toggleVideoFullscreen)(State&) = nullptr;
    void (*seekTo)(State&, double seconds) = nullptr;
    void (*applyVolume)(State&) = nullptr;
    double (*currentPosition)(const State&) = nullptr;
};
void setPanelActions(const PanelActions& actions);
const PanelActions& panelActions();

// ---- font and text ----
void ensureFont();
bool customFontLoaded();
void drawTxt(std::string_view text, int x, int y, int size, Color c);
int measureTxt(std::string_view text, int size);
inline void drawTxtSlice(std::string_view text, int x, int y, int size, Color c) { drawTxt(text, x, y, size, c); }
std::string_view shortenForWidth(std::string_view text, size_t max_chars);
void drawSectionLabel(std::string_view text, int x, int y);

// ---- shapes and widgets ----
bool mouseIn(Rect r);
bool clicked(Rect r);
void drawCard(int x, int y, int w, int h, Color fill);
void drawFlatPanel(Rect r, Color fill);
void drawButtonFrame(Rect r, Color bg, bool active, bool hover);
bool brutalBtn(std::string_view label, int x, int y, int w, int h, Color bg, bool active);
bool iconBtn(IconKind kind, int x, int y, int w, int h, Color bg, bool active);
void drawIconGlyph(IconKind kind, Rect r, Color c);
void drawTag(std::string_view text, int x, int y, Color fill);
void drawMetric(int x, int y, int w, std::string_view label, std::string_view value);
bool drawTextBox(int x, int y, int w, std::string_view label, bool active, std::string_view value,
                 std::string_view placeholder, Color accent);
// A check box bound to include_audio or include_video; returns its total width.
int32_t includeToggle(State& state, std::string_view label, bool& enabled, int x, int y, Color colour);

void drawVolumeControl(State& state, VolumeDragSource source, int x, int y, int w, Color fg, bool compact);
float volumeFromMouseX(float mouse_x, float bar_x, float bar_w);

// ---- formatting ----
// Texts are written into the caller's 16-byte buffer; the returned view points into it.
using Buf16 = char[16];
std::string_view formatTime(Buf16& buf, double seconds);
// Nanoseconds since the Unix epoch (signed 128-bit) as a UTC date YYYY-MM-DD; "-" when negative.
std::string_view formatDate(Buf16& buf, __int128 ns);
std::string_view fileModifiedDate(Buf16& buf, const std::string& path);

// ---- panel ----
// Draws the whole Player tab inside `content` and handles its mouse input.
void drawPanel(Rect content, State& state);

// Index operations reached from the header.
void switchIndex(State& state, bool forward);
void beginCreateIndex(State& state);
void createIndexFromInput(State& state);
void deleteSelectedIndex(State& state);
void removeRootFromSelectedIndex(State& state, size_t root_pos);
bool pathUnderRoot(std::string_view path, std::string_view root);
size_t pruneLibraryUnderRoot(State& state, std::string_view root);
// Starts xdg-open on the folder ("opening <folder>") and returns at once: xdg-open normally
// hands the folder over and exits, but one that does not (a file manager run in its place, a
// stalled desktop) must not hold the window. pollFolderOpenings, each frame, reports its end:
// "opened <folder>" after a status of 0, else "open folder failed (xdg-open ...)".
void openInFileManager(State& state, const std::string& folder);
void pollFolderOpenings(State& state);
std::string_view rootDisplayName(std::string_view folder);

// Lists.
bool registerRowClick(State& state, PlaybackSource source, size_t row);
std::string makePlaylistName(const State& state);
void createPlaylistFromInput(State& state);

// ---- cover artwork ----
uint64_t pathHash(std::string_view path);
// Where thumbnails are looked for, in order (tests point it elsewhere). The pattern's "NN" is
// replaced by the two-digit slot number.
struct ArtworkSearch {
    std::string tmp_dir = "/tmp";          // folder of the PNG copies
    std::optional<std::string> exe_dir;    // nothing: the running executable's folder
    bool use_exe_dir = true;
};
void setArtworkSearch(const ArtworkSearch& search);
std::vector<std::string> artworkCandidates(size_t slot);
bool fileExists(const std::string& path);
// The PNG copy of a .webp thumbnail (converted once with dwebp, within 3 s), or nothing. After
// a conversion that did not end within its limit none is started again in this run (until the
// next setArtworkSearch), and loadArtwork stops loading.
std::optional<std::string> decodeWebpArtwork(const std::string& webp_path);
std::optional<toolkit::Texture> loadArtworkTextureQuiet(const std::string& path);
std::optional<toolkit::Texture> tryLoadArtworkTexture(const std::string& candidate);
void loadArtwork(State& state);
void drawArtwork(State& state, std::optional<std::string_view> path, Rect r);
void unloadArtwork(State& state);

}  // namespace player_tab
