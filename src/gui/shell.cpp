// The settings window's shell: window set-up, the two start-up threads behind a loading
// screen, the frame loop with its adaptive frame rate, navigation between the five tabs, the
// bottom bar with the status line, hosting of the Player tab, and the ordered shutdown.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "app_icon.hpp"
#include "gui.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

namespace gui {
namespace {

using toolkit::Key;

constexpr Tab kNavOrder[5] = {Tab::editor, Tab::conversations, Tab::history, Tab::player, Tab::settings};
constexpr std::string_view kNavLabels[5] = {"Editor", "Talk", "Recent", "Player", "Settings"};

void drawCentredText(Rect r, std::string_view text, Color color) {
    int x = toInt(r.x + r.width / 2) - textWidth(text, 28) / 2;
    int y = toInt(r.y + r.height / 2) - 14;
    drawLabel(text, x, y, 28, color);
}

bool anyKeyPressed() { return toolkit::input().keys_pressed.any(); }

// Every field's focus follows active_field; only the Settings tab has one.
void setFieldFocus(Window& w, bool settings_shown) {
    for (int i = 0; i < kFieldCount; ++i) w.fields[i].active = settings_shown && i == w.active_field;
}

void handleTabInput(Window& w, bool player_ready) {
    TextArea& editor = w.ed_state.activeEditor();
    switch (w.active_tab) {
        case Tab::settings:
            handleSettingsInput(w);  // Tab, Enter and the active field's editing, in key order
            setFieldFocus(w, true);
            editor.active = false;
            break;
        case Tab::editor:
            setFieldFocus(w, false);
            handleEditorInputFull(w);
            break;
        case Tab::conversations:
            setFieldFocus(w, false);
            editor.active = false;
            handleConversationsInput(w);
            break;
        case Tab::history:
            setFieldFocus(w, false);
            editor.active = false;
            handleHistoryInput(w);
            break;
        case Tab::player:
            setFieldFocus(w, false);
            editor.active = false;
            if (player_ready && w.services->player.handleInput) w.services->player.handleInput(w.player_state);
            break;
    }
}

void drawTab(Window& w, const FrameLayout& layout, bool player_ready) {
    switch (w.active_tab) {
        case Tab::settings: drawSettingsPanel(w, layout.content); break;
        case Tab::editor: drawEditorPanelFull(w, layout.content); break;
        case Tab::conversations: drawConversationsPanel(w, layout.content); break;
        case Tab::history: drawHistoryPanel(w, layout.content); break;
        case Tab::player:
            if (player_ready && w.services->player.drawPanel)
                w.services->player.drawPanel(layout.content, w.player_state);
            else
                drawPlayerLoadingPanel(layout.content);
            break;
    }
}

void startThreads(Window& w) {
    w.init_args = {w.cfg, &w.history_entries, &w.conversation_entries, &w.ed_state, &w.init_done, w.services};
    InitArgs init_args = w.init_args;
    auto t = threads::start([init_args] { runBackgroundInit(init_args); });
    if (t) {
        w.init_thread = std::move(*t);
    } else {
        logging::warn("init thread spawn failed: ", t.error(), "; running synchronously");
        runBackgroundInit(init_args);
    }
    // Without a media player built in there is nothing to initialise: the Player tab keeps
    // its loading panel.
    if (!w.services->player.init) return;
    w.player_init_args = {&w.player_state, &w.player_init_done, &w.services->player};
    PlayerInitArgs player_args = w.player_init_args;
    auto p = threads::start([player_args] { runPlayerBackgroundInit(player_args); });
    if (p) {
        w.player_thread = std::move(*p);
    } else {
        logging::warn("player init thread spawn failed: ", p.error(), "; running synchronously");
        runPlayerBackgroundInit(player_args);
    }
}

}  // namespace

// ---- Threads -------------------------------------------------------------------------------

void runBackgroundInit(InitArgs args) {
    try {
        *args.history_entries = loadHistoryEntries(*args.cfg);
    } catch (const std::bad_alloc&) {
        logging::warn("history load failed: ", Error::OutOfMemory);
    }
    try {
        *args.conversation_entries = loadConversationEntries(args.services->talk);
    } catch (const std::bad_alloc&) {
        logging::warn("conversation load failed: ", Error::OutOfMemory);
    }
    args.ed_state->browser.refresh();
    args.ed_state->files[0].from_draft = loadEditorDraft(args.ed_state->files[0].editor);
    args.done->store(true, std::memory_order_release);
}

void runPlayerBackgroundInit(PlayerInitArgs args) {
    if (args.hooks->init) {
        auto r = args.hooks->init(*args.player_state);
        if (!r) logging::warn("player init failed: ", r.error());
    }
    args.done->store(true, std::memory_order_release);
}

// ---- Frame rate and status -----------------------------------------------------------------

int32_t frameRateTarget(uint32_t& idle_frames, int32_t current_fps, bool has_input, bool status_showing,
                        bool realtime) {
    if (has_input || status_showing || realtime) {
        idle_frames = 0;
        return realtime ? 30 : 60;
    }
    if (idle_frames < 30) {
        ++idle_frames;
        return current_fps;
    }
    ++idle_frames;
    return 8;
}

namespace {
double g_last_input = 0;  // toolkit time of the last input
}  // namespace

void noteInput() { g_last_input = toolkit::time(); }

bool caretShown() {
    double t = toolkit::time();
    if (t - g_last_input >= kCaretBlinkSeconds) return true;
    return t - static_cast<double>(static_cast<long long>(t)) < 0.55;
}

void tickStatus(Status& s, float dt) {
    if (s.timer <= 0) return;
    // A frame that blocked (a retranscription waits seconds for the cloud) must not use up the
    // message it set before the user could see it.
    s.timer -= std::min(dt, kMaxStatusStep);
    if (s.timer <= 0) s.len = 0;
}

// ---- Layout and chrome ---------------------------------------------------------------------

FrameLayout fallbackFrameLayout(int sw, int sh) {
    FrameLayout l;
    bool compact = sw < 1200;
    int m = compact ? 14 : 20;
    l.nav = rectOf(m, m, sw - 2 * m, 56);
    int cy = compact ? m + 66 : m + 70;
    l.content = rectOf(m, cy, sw - 2 * m, sh - m - cy - 22);
    int bw = (sw - 2 * m - 56) / 5;
    for (int i = 0; i < 5; ++i) l.nav_buttons[i] = rectOf(m + 8 + i * (bw + 10), m + 6, bw, 44);
    l.nav_vertical = false;
    return l;
}

FrameLayout buildFrameLayout(int sw, int sh) { return fallbackFrameLayout(sw, sh); }

void maximizeToMonitor() {
    toolkit::Point size = toolkit::monitorSize(toolkit::currentMonitor());
    if (size.x > 0 && size.y > 0) {
        toolkit::setSize(size.x, size.y);
        toolkit::setPosition(0, 0);
    }
}

void switchTab(Tab& active_tab, int32_t& active_field, TextArea& editor, Tab next) {
    active_tab = next;
    active_field = -1;
    editor.active = next == Tab::editor;
}

void drawNavigation(const FrameLayout& layout, Tab current, Tab& active_tab, int32_t& active_field,
                    TextArea& editor) {
    drawPanel(layout.nav, PANEL, BORDER);
    for (int i = 0; i < 5; ++i) {
        Rect r = layout.nav_buttons[i];
        bool selected = kNavOrder[i] == current;
        bool hovered = mouseIn(r);
        Color fill = selected ? CARD_SELECTED : (hovered ? Color{20, 28, 39, 255} : PANEL);
        drawPanel(r, fill, selected ? ACCENT : BORDER);
        drawLabel(kNavLabels[i], toInt(r.x) + 16, toInt(r.y) + 12, 19, FG);
        if (hovered && toolkit::mousePressed(toolkit::MouseButton::Left))
            switchTab(active_tab, active_field, editor, kNavOrder[i]);
    }
}

void drawBottomBar(int sw, int sh, std::string_view status, Color color) {
    int y = sh - 18;
    drawLabel("[F1] Editor  [F2] Conversations  [F3] Recent  [F4] Player  [F5] Settings  [Ctrl+S] Save", 24, y, 13,
              DIM);
    if (!status.empty()) drawTextSlice(status, sw - 24 - textWidth(status, 14), y, 14, color);
}

void drawPlayerLoadingPanel(Rect r) {
    drawPanel(r, PANEL, BORDER);
    drawCentredText(r, "Loading player library", FG);
}

void keepListsInRange(Window& w) {
    if (w.history_entries.empty()) {
        w.history_selected = w.history_scroll = 0;
    } else if (w.history_selected >= w.history_entries.size()) {
        w.history_selected = w.history_entries.size() - 1;
    }
    if (w.conversation_entries.empty()) {
        w.conversation_selected = w.conversation_scroll = w.conversation_message_scroll = 0;
        w.loaded_conversation_id_len = 0;
        w.conversation_messages.clear();
    } else if (w.conversation_selected >= w.conversation_entries.size()) {
        w.conversation_selected = w.conversation_entries.size() - 1;
    }
}

// ---- Set-up, frame, shutdown ---------------------------------------------------------------

bool setUp(Window& w, config::Config& cfg, const Services& services) {
    w.cfg = &cfg;
    w.services = &services;
    if (!toolkit::openWindow(1440, 980, "VelmoranYorn", toolkit::kResizable | toolkit::kMsaa4x)) {
        logging::error("settings window init failed");
        return false;
    }
    w.window_open = true;
    toolkit::setMinSize(800, 600);
    toolkit::setExitKeyEnabled(false);
    maximizeToMonitor();
    app_icon::applyWindowIcon();
    toolkit::setTargetFps(60);
    w.current_fps = 60;
    loadFont();
    fillFields(w);
    w.history_entries.clear();
    w.history_delete.job.reset();
    w.conversation_entries.clear();
    w.conversation_messages.clear();
    w.loaded_conversation_id_len = 0;
    resetEditorState(w.ed_state);
    (void)fsutil::ensureDataDir();  // any failure is fine: the browser shows what is there
    if (auto dir = fsutil::dataDir()) w.ed_state.browser.setCwd(*dir);
    w.init_done.store(false);
    w.player_init_done.store(false);
    startThreads(w);
    w.active_tab = Tab::editor;
    w.active_field = -1;
    w.mode_local = cfg.mode == config::TranscribeMode::local;
    w.voice_activation_enabled = cfg.voice_activation_enabled;
    w.status = Status{};
    w.last_mouse = toolkit::mousePosition();
    w.loading_dummy_editor.clear();
    w.loading_dummy_editor.active = false;
    w.idle_frames = 0;
    w.frame_index = 0;
    noteInput();  // the caret blinks for a while after the window opens
    return true;
}

void frame(Window& w) {
    tickStatus(w.status, static_cast<float>(toolkit::frameTime()));

    toolkit::Vec2 mouse = toolkit::mousePosition();
    bool mouse_moved = mouse.x != w.last_mouse.x || mouse.y != w.last_mouse.y;
    bool player_ready = w.player_init_done.load(std::memory_order_acquire);
    bool realtime = w.active_tab == Tab::player && player_ready && w.services->player.wantsRealtimeDraw &&
                    w.services->player.wantsRealtimeDraw(w.player_state);
    bool has_input = mouse_moved || anyKeyPressed() || toolkit::mouseDown(toolkit::MouseButton::Left) ||
                     toolkit::mouseDown(toolkit::MouseButton::Right) || toolkit::wheel() != 0;
    if (has_input) noteInput();
    int32_t target = frameRateTarget(w.idle_frames, w.current_fps, has_input, w.status.timer > 0, realtime);
    if (target != w.current_fps) {
        toolkit::setTargetFps(target);
        w.current_fps = target;
    }

    ++w.frame_index;
    int sw = toolkit::width(), sh = toolkit::height();
    FrameLayout layout = buildFrameLayout(sw, sh);

    if (!w.init_done.load(std::memory_order_acquire)) {
        static constexpr std::string_view kDots[4] = {"Loading", "Loading.", "Loading..", "Loading..."};
        toolkit::beginFrame();
        toolkit::clear(BG);
        drawNavigation(layout, w.active_tab, w.active_tab, w.active_field, w.loading_dummy_editor);
        drawPanel(layout.content, PANEL, BORDER);
        drawCentredText(layout.content, kDots[(w.frame_index / 20) % 4], DIM);
        drawBottomBar(sw, sh, "Loading data...", DIM);
        toolkit::endFrame();
        w.last_mouse = mouse;
        return;
    }

    finishHistoryDelete(w);
    keepListsInRange(w);

    // Each function key on its own, in this order: the last one pressed in a frame wins.
    constexpr Key kFKeys[5] = {Key::F1, Key::F2, Key::F3, Key::F4, Key::F5};
    constexpr Tab kFTabs[5] = {Tab::editor, Tab::conversations, Tab::history, Tab::player, Tab::settings};
    for (int i = 0; i < 5; ++i)
        if (toolkit::keyPressed(kFKeys[i])) switchTab(w.active_tab, w.active_field, w.ed_state.activeEditor(), kFTabs[i]);

    handleTabInput(w, player_ready);
    // The Player tab's player goes on while another tab is shown: what it writes is read anyway.
    if (player_ready) player_tab::drainPlayerOutput(w.player_state);

    toolkit::beginFrame();
    toolkit::clear(BG);
    drawNavigation(layout, w.active_tab, w.active_tab, w.active_field, w.ed_state.activeEditor());
    drawTab(w, layout, player_ready);
    drawBottomBar(sw, sh, w.status.text(), w.status.color);
    toolkit::endFrame();
    w.last_mouse = mouse;
}

void shutdown(Window& w) {
    if (!w.window_open) return;
    // The init thread fills the editor: wait for it before writing anything back. A delete under
    // way ends within the lock's bound (at once on a stop signal).
    w.history_delete.thread.join();
    w.history_delete.job.reset();
    w.player_thread.join();
    w.init_thread.join();
    writeBackUnsaved(w.ed_state);
    player_tab::deinit(w.player_state);
    // Closing the window waits for the X server's answers: after a stop, one that stopped
    // answering would hold the end for as long as it stays so. The window then goes with the
    // process's connection (the text is written back already).
    if (const int signo = stopsig::pending(); signo && !toolkit::connectionLost() && xconn::serverSilent(1000)) {
        logging::info("X11 server does not answer; ending without closing the window");
        ::_exit(stopsig::exitStatus(signo));
    }
    w.ed_state.browser.deinit();
    w.conversation_messages.clear();
    w.conversation_entries.clear();
    w.history_entries.clear();
    unloadFont();
    toolkit::closeWindow();
    w.window_open = false;
}

Result<void> runInternal(config::Config& cfg) {
    try {
        auto w = std::make_unique<Window>();
        // A stop signal (a closed terminal, a logout, a service manager) closes the window as
        // a lost X server does: unsaved editor text is written back first. The frames are
        // paced, so the loop looks within a frame's time.
        stopsig::install();
        if (!setUp(*w, cfg, defaultServices())) return fail(Error::WindowFailed);
        while (!toolkit::shouldClose() && !stopsig::pending()) frame(*w);
        if (const int signo = stopsig::pending()) logging::info("closing on signal ", signo);
        shutdown(*w);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

Result<void> run(config::Config& cfg) { return runInternal(cfg); }

}  // namespace gui
