// The settings window (the default mode): an immediate-mode window with five tabs (Editor,
// Talk, Recent, Player, Settings), a navigation bar, a status line and two start-up threads.
// Its parts live in src/gui/, one file per feature; everything is redrawn every frame from
// the records below.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio_history.hpp"
#include "config.hpp"
#include "gui/talk_store.hpp"
#include "platform/errors.hpp"
#include "platform/threads.hpp"
#include "player_tab.hpp"
#include "toolkit/toolkit.hpp"

namespace gui {

using toolkit::Color;
using toolkit::Rect;

// ---- Palette -------------------------------------------------------------------------------

inline constexpr Color BG{16, 21, 30, 255};
inline constexpr Color PANEL{28, 37, 51, 255};
inline constexpr Color BORDER{69, 83, 103, 255};
inline constexpr Color FG{235, 240, 246, 255};
inline constexpr Color DIM{148, 160, 178, 255};
inline constexpr Color ACCENT{74, 198, 255, 255};
inline constexpr Color ACCENT2{255, 183, 76, 255};
inline constexpr Color SUCCESS{99, 214, 139, 255};
inline constexpr Color DANGER{255, 107, 122, 255};
inline constexpr Color BLUE{57, 132, 218, 255};         // blue buttons of the tabs
inline constexpr Color CARD_SELECTED{34, 45, 61, 255};  // selected card, selected nav button
inline constexpr Color LIST_PANEL{20, 28, 39, 255};     // list and detail panels
inline constexpr Color TEXT_BOX{15, 22, 31, 255};       // text boxes and text areas
inline constexpr Color SHADOW{0, 0, 0, 110};

// ---- Records -------------------------------------------------------------------------------

enum class Tab : uint8_t { settings = 0, editor = 1, conversations = 2, history = 3, player = 4 };

struct FrameLayout {
    Rect nav;
    Rect content;
    Rect nav_buttons[5];
    bool nav_vertical = false;
};

// The status line: one message at a time, shown for 4 seconds.
struct Status {
    static constexpr size_t kCap = 192;
    char msg[kCap] = {};
    size_t len = 0;
    float timer = 0;
    Color color = ACCENT;
    std::string_view text() const { return {msg, len}; }
};

// One line of the Settings form.
struct TextField {
    static constexpr size_t kCap = 512;
    size_t len = 0;
    char buf[kCap] = {};
    bool active = false;
    void set(std::string_view text);  // first 511 bytes, never ending inside a character
    void clear() { len = 0; }
    std::string_view slice() const { return {buf, len}; }
    // This frame's key events, in order (only while active).
    void handleInput();
    // One key event: a character is appended, Backspace removes the last character (all bytes
    // of a multi-byte one), Control+Backspace empties the field.
    void handleKey(const toolkit::KeyEvent& ev);
};
inline constexpr int kFieldCount = 17;

// UTF-8 steps over a byte text; bytes that are not part of a whole, valid sequence count as
// characters of their own. The length of the character at i (0 at the end); the start of the
// character before i; i moved back to the start of the character it falls inside.
size_t utf8SeqLen(std::string_view s, size_t i);
size_t utf8PrevStart(std::string_view s, size_t i);
size_t utf8Snap(std::string_view s, size_t i);

// A fixed 65,535-byte text buffer with a cursor (a byte index that never rests inside a
// multi-byte character; lines split at line feed).
struct TextArea {
    static constexpr size_t kMaxLen = 65535;
    size_t len = 0;
    size_t cursor = 0;
    size_t scroll_line = 0;
    size_t scroll_col = 0;
    char buf[kMaxLen + 1];
    bool active = false;

    void clear() { len = cursor = scroll_line = scroll_col = 0; }
    std::string_view slice() const { return {buf, len}; }
    void insertByte(char c);
    void appendText(std::string_view text);
    void appendWithGap(std::string_view text);
    void backspace();
    void deleteForward();
    size_t lineStart(size_t index) const;
    size_t lineEnd(size_t index) const;
    size_t lineOfIndex(size_t index) const;
    size_t columnOfIndex(size_t index) const;
    size_t lineCount() const;
    size_t indexForLineColumn(size_t line, size_t column) const;
    void moveVertical(int dir);
    // This frame's key events, in the order they were typed (only while active).
    void handleInput();
    // One key event (whether or not the area is active).
    void handleKey(const toolkit::KeyEvent& ev);
    void ensureVisible(size_t visible_lines, size_t visible_cols);
};

// A file as the editor last read or wrote it. A write-back compares it with the file on disk,
// so that a change another program made meanwhile is never written over.
struct DiskStamp {
    bool known = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    uint64_t hash = 0;  // of the content (the clock may not tick between two writes)
    bool operator==(const DiskStamp&) const = default;
};
uint64_t contentHash(std::string_view text);

struct OpenFile {
    static constexpr size_t kPathCap = 512;
    size_t path_len = 0;
    TextArea editor;
    char path[kPathCap] = {};
    bool dirty = false;
    // The slot holds the draft as loaded at start-up (the draft is its only copy while the
    // slot stays untitled and unchanged).
    bool from_draft = false;
    DiskStamp disk;
    // A change on disk that the user chose to save over (a second Control+S after the warning).
    DiskStamp overwrite_ok;
    std::string_view pathSlice() const { return {path, path_len}; }
    std::string_view filename() const;
};

struct DirEntry {
    size_t name_len = 0;
    char name[256] = {};
    bool is_dir = false;
    std::string_view nameSlice() const { return {name, name_len}; }
};

struct FileBrowser {
    static constexpr size_t kCwdCap = 512;
    static constexpr size_t kGroupCap = 256;
    size_t cwd_len = 0;
    std::vector<DirEntry> entries;
    size_t selected = 0;
    size_t scroll = 0;
    char cwd[kCwdCap] = {};
    bool needs_refresh = true;

    void setCwd(std::string_view path);
    void refresh();
    void deinit();
    std::string_view cwdSlice() const { return {cwd, cwd_len}; }
};

struct EditorState {
    static constexpr size_t kMaxFiles = 16;
    OpenFile files[kMaxFiles];
    size_t open_count = 1;
    size_t active_file = 0;
    FileBrowser browser;
    bool browser_focused = false;
    bool preview_mode = false;
    // A message from opening a file, for the window's status line (taken by the Editor tab).
    Status notice;

    TextArea& activeEditor() { return files[active_file].editor; }
    void openFile(std::string_view path);
    // True when a slot was added.
    bool newFile();
    void closeFile(size_t index);
    // Saves the active slot: a titled one replaces its file through a temporary file (links
    // and the file's mode kept), unless the file changed on disk since it was read or saved;
    // then nothing is written and the slot remembers that change, so that a second save of
    // the same change goes ahead. An untitled one gets the first free name of untitled.md,
    // untitled-2.md, ... in $HOME/.velmoranyorn.
    enum class Saved { saved, changed_on_disk };
    Result<Saved> saveActiveFile();
};
// The editor template: one open untitled empty slot, an empty browser due for a listing.
void resetEditorState(EditorState& ed);

// A Recent-tab row: the listed capture and whether a transcript file was read for it (an
// empty transcript file still counts as a transcript).
struct HistoryItem {
    audio_history::HistoryEntry entry;
    bool has_transcript = false;
};

// A capture's delete, run on a thread of its own: it may wait seconds for the history folder's
// lock (another process holding it: a stopped writer, a slow disk), and the window keeps drawing
// and answering keys meanwhile. One at a time; the frame loop shows the outcome once it ends.
struct HistoryDelete {
    struct Job {
        config::Config cfg;  // a copy: the Settings tab may change the window's own meanwhile
        std::string base_name;
        Result<void> result;
        std::atomic<bool> done{false};  // stored last (release), read with acquire
    };
    std::shared_ptr<Job> job;  // the delete under way; null while there is none
    threads::Thread thread;
    bool pending() const { return job != nullptr; }
};

// ---- Outside services (seam for tests) -----------------------------------------------------

// Hooks of the media player hosted in the Player tab. `init` unset means no player is built
// in: the player start-up thread is not started and the tab keeps its loading panel.
struct PlayerHooks {
    Result<void> (*init)(player_tab::State&) = nullptr;
    bool (*wantsRealtimeDraw)(player_tab::State&) = nullptr;
    void (*handleInput)(player_tab::State&) = nullptr;
    void (*drawPanel)(Rect content, player_tab::State&) = nullptr;
};

struct Services {
    Result<std::string> (*clipboardGet)();
    Result<void> (*clipboardSet)(std::string_view text);
    // Transcribes a stored capture again, writes "<dir>/<base>.txt" and returns the text.
    Result<std::string> (*retranscribe)(const config::Config& cfg, std::string_view base_name);
    TalkStore talk;
    PlayerHooks player;
};
// Clipboard through xclip, the cloud retranscription, the conversation store, the media player.
const Services& defaultServices();
// The retranscription of the default services (cloud transcription of the stored audio).
Result<std::string> retranscribeStored(const config::Config& cfg, std::string_view base_name);

// ---- The window ----------------------------------------------------------------------------

struct Window;

struct InitArgs {
    config::Config* cfg;
    std::vector<HistoryItem>* history_entries;
    std::vector<TalkSummary>* conversation_entries;
    EditorState* ed_state;
    std::atomic<bool>* done;
    const Services* services;
};

struct PlayerInitArgs {
    player_tab::State* player_state;
    std::atomic<bool>* done;
    const PlayerHooks* hooks;
};

struct Window {
    config::Config* cfg = nullptr;
    const Services* services = nullptr;

    TextField fields[kFieldCount];
    char tts_steps_buf[16] = {};
    std::vector<HistoryItem> history_entries;
    std::vector<TalkSummary> conversation_entries;
    std::vector<TalkMessage> conversation_messages;
    char loaded_conversation_id[128] = {};
    size_t loaded_conversation_id_len = 0;
    size_t history_selected = 0, history_scroll = 0;
    HistoryDelete history_delete;
    size_t conversation_selected = 0, conversation_scroll = 0, conversation_message_scroll = 0;
    EditorState ed_state;
    player_tab::State player_state;
    std::atomic<bool> init_done{false}, player_init_done{false};
    InitArgs init_args{};
    PlayerInitArgs player_init_args{};
    threads::Thread init_thread, player_thread;
    Status status;
    TextArea loading_dummy_editor;
    bool mode_local = true;
    bool voice_activation_enabled = false;
    Tab active_tab = Tab::editor;
    int32_t active_field = -1;
    size_t frame_index = 0;
    uint32_t idle_frames = 0;
    int32_t current_fps = 60;
    toolkit::Vec2 last_mouse;
    bool window_open = false;
};

// The mode: opens the window, runs it until the window manager asks it to close, shuts down.
// WindowFailed when no window could be opened (after its own error line).
Result<void> run(config::Config& cfg);
Result<void> runInternal(config::Config& cfg);

// The parts of runInternal, for tests that step the window frame by frame.
// False when no window could be opened (nothing else was started then).
bool setUp(Window& w, config::Config& cfg, const Services& services);
void frame(Window& w);
void shutdown(Window& w);

void runBackgroundInit(InitArgs args);
void runPlayerBackgroundInit(PlayerInitArgs args);

// Adaptive frame rate: 60 after input or while a status shows, 30 while the player draws in
// real time, 8 from the 31st consecutive idle frame. Returns the target; `idle_frames` is
// updated. The toolkit is told only when the target differs from the current rate.
int32_t frameRateTarget(uint32_t& idle_frames, int32_t current_fps, bool has_input, bool status_showing,
                        bool realtime);
// Counts the status timer down by the frame time, at most kMaxStatusStep seconds per frame;
// hides the line when it runs out.
inline constexpr float kMaxStatusStep = 0.1f;
void tickStatus(Status& s, float dt);

// The caret of the text box and of the active field blinks (shown while the fractional part of
// the toolkit's running time is below 0.55) until kCaretBlinkSeconds pass without input; then
// it stays shown, so that an idle window draws no new frame (on a software rasteriser each blink
// still costs the rasterisation of the caret's part of the frame). The frame loop reports input
// through noteInput.
inline constexpr double kCaretBlinkSeconds = 10.0;
bool caretShown();
void noteInput();

FrameLayout buildFrameLayout(int sw, int sh);
FrameLayout fallbackFrameLayout(int sw, int sh);
void maximizeToMonitor();
void switchTab(Tab& active_tab, int32_t& active_field, TextArea& editor, Tab next);
void drawNavigation(const FrameLayout& layout, Tab current, Tab& active_tab, int32_t& active_field,
                    TextArea& editor);
void drawBottomBar(int sw, int sh, std::string_view status, Color color);
void drawPlayerLoadingPanel(Rect r);

// ---- Widgets (src/gui/widgets.cpp) ---------------------------------------------------------

bool loadFont();  // the embedded font at size 28; false: the built-in font is used
void unloadFont();
bool fontLoaded();
int toInt(float v);
inline Rect rectOf(int x, int y, int w, int h) {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
}
bool mouseIn(Rect r);
// With the mouse over `area`, the wheel moves `scroll` one row, within a list of `count` rows
// of which `visible` show.
void wheelScroll(Rect area, size_t& scroll, size_t visible, size_t count);
void drawPanel(Rect r, Color fill, Color border);
void drawLabel(std::string_view text, int x, int y, int size, Color color);
void drawTextSlice(std::string_view text, int x, int y, int size, Color color);
int textWidth(std::string_view text, int size);
bool btnRect(std::string_view label, Rect r, Color color, bool selected, bool enabled);
bool btn(std::string_view label, int x, int y, int w, int h, Color color, bool selected, bool enabled);
void drawWrappedTextBlock(std::string_view text, int x, int y, int w, int h, int size, Color color);
void setStatus(Status& s, std::string_view text, Color color);
bool isPrimaryModDown();
bool isShiftDown();

// ---- Settings tab (src/gui/settings_form.cpp) ----------------------------------------------

void fillFields(Window& w);
// The Settings tab's keys, in the order they came: Tab and Shift+Tab move between the fields,
// Enter saves, everything else edits the active field.
void handleSettingsInput(Window& w);
void drawSettingsPanel(Window& w, Rect content);
int drawField(TextField& field, std::string_view label, int x, int y, int width, int32_t& active_field, int index);
void drawSectionTitle(std::string_view text, int x, int y);
void doSave(config::Config& cfg, TextField (&fields)[kFieldCount], bool mode_local, bool voice_activation_enabled,
            Status& status);
// The TTS Steps text as a number: a positive unsigned 32-bit decimal, else 4.
uint32_t parseTtsSteps(std::string_view text);

// ---- Editor (src/gui/text_area.cpp, editor.cpp, file_browser.cpp) --------------------------

Result<std::string> draftPath();
// The draft into the area; true when it held text.
bool loadEditorDraft(TextArea& area);
// Replaces the draft through a temporary file.
Result<void> saveEditorDraft(const TextArea& area);
// At window close (a normal one or a lost X server): writes every dirty slot back, touching
// nothing but files and the log. A titled slot goes to its path unless that file changed on
// disk since it was read or saved, or the write fails: then the text is kept beside it as
// "<name>.unsaved-<n>" (0600, or in $HOME/.velmoranyorn when that folder takes no file). The
// first unsaved untitled text goes to the draft (the slot that holds the draft first; no other
// while that one is unchanged), every other one to the next free untitled-<n>.md.
// Each text that does not reach its own file is named in the log.
void writeBackUnsaved(EditorState& ed);
Color mdLineColor(std::string_view line);
void drawTextArea(TextArea& area, Rect r);

void handleEditorInputFull(Window& w);
void drawEditorPanelFull(Window& w, Rect content);
void drawFileBrowser(EditorState& ed, Rect r);
// The browser's keys while it holds the keyboard: this frame's events, or one of them.
void handleBrowserKeys(EditorState& ed);
void handleBrowserKey(EditorState& ed, const toolkit::KeyEvent& ev);
void drawMarkdownToolbar(EditorState& ed, int x0, int y0);
void drawMarkdownPreview(std::string_view text, Rect r);
bool lessThanDirEntry(const DirEntry& a, const DirEntry& b);
void sortDirEntries(std::vector<DirEntry>& entries, size_t from, size_t to);

// ---- Recent tab (src/gui/recent_tab.cpp) ---------------------------------------------------

std::vector<HistoryItem> loadHistoryEntries(const config::Config& cfg);
void reloadHistoryEntries(Window& w);
void retranscribeSelected(Window& w);
// Starts the delete of the selected capture (HistoryDelete); nothing while one is under way.
void deleteSelectedHistory(Window& w);
// Once the delete under way has ended: the list read again and its outcome in the status line
// ("Recent item deleted" only when every file of the capture is gone, else "Delete failed: "
// and the error's name in DANGER, the capture still listed). Every frame, whichever tab shows.
void finishHistoryDelete(Window& w);
void sendSelectedToEditor(Window& w);
void handleHistoryInput(Window& w);
void drawHistoryPanel(Window& w, Rect content);
std::string_view displayTag(std::string_view tag);
size_t historyVisibleCount(int height);

// ---- Talk tab (src/gui/talk_tab.cpp) -------------------------------------------------------

std::vector<TalkSummary> loadConversationEntries(const TalkStore& store);
void reloadConversationEntries(Window& w);
void createNewConversation(Window& w);
void deleteSelectedConversation(Window& w);
void ensureConversationMessagesLoaded(Window& w);
void copyLatestAssistant(Window& w, bool report_missing);
void handleConversationsInput(Window& w);
void drawConversationsPanel(Window& w, Rect content);
size_t conversationVisibleCount(int height);
size_t conversationMessageVisibleCount(int height);

// The per-frame list upkeep of the shell (selection kept inside both lists).
void keepListsInRange(Window& w);

}  // namespace gui
