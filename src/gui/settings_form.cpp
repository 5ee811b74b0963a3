// The Settings tab: seventeen one-line fields, the mode and voice-activation toggles and the
// Save button. The form edits a copy of the configuration; only a save copies it into the
// process's configuration and writes the file.
#include <charconv>
#include <cstring>
#include <new>

#include "gui.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

using toolkit::Key;

// Moves settings between the configuration and an array of text fields addressed by fixed indexes.
// fillFields writes the configuration into the fields; typing changes only the fields and clicks
// on the toggles only the window's flags, until doSave copies both back and writes the file. Keys
// go to the one field named by active_field, which Tab or a click changes and where -1 means none.
// Each frame the panel is laid out from top to bottom, every field returning the y of the next,
// and toggle clicks are applied after everything is drawn.
constexpr std::string_view kLabels[kFieldCount] = {
    "API Key",    "API URL",    "Language",          "Wake Words",    "Dictate",     "Command",
    "Conversation", "Research", "History",           "Model Path",    "Audio History Dir", "Research Tool",
    "Gemini Key", "TTS Command", "Voice",            "TTS Language",  "TTS Steps"};

// These numbers index both the labels above and the window's fields, so the orders must agree.
// kTtsSteps has to stay last: doSave uses it as the count of the fields it copies as plain text.
constexpr int kApiKey = 0, kApiUrl = 1, kLanguage = 2, kWakeWords = 3, kDictate = 4, kCommand = 5,
              kConversation = 6, kResearch = 7, kHistory = 8, kModelPath = 9, kHistoryDir = 10,
              kResearchTool = 11, kGeminiKey = 12, kTtsCommand = 13, kVoice = 14, kTtsLanguage = 15,
              kTtsSteps = 16;

// An unset value becomes an empty field, and doSave turns an empty field back into an unset value.
// The view borrows the string, so it must not outlive the configuration's value.
std::string_view optionalText(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view{}; }

}  // namespace

// ---- Fields --------------------------------------------------------------------------------

void TextField::set(std::string_view text) {
    // Text that is too long is cut at a character boundary at or before kCap - 1, so no partial
    // UTF-8 sequence is left at the end.
    len = text.size() < kCap ? text.size() : utf8Snap(text, kCap - 1);
    if (len > 0) std::memcpy(buf, text.data(), len);  // an empty view may carry a null pointer
}

void TextField::handleKey(const toolkit::KeyEvent& ev) {
    if (ev.kind == toolkit::KeyEvent::Kind::Char) {
        // Typed characters outside codes 32 to 127 are dropped, although set can load UTF-8 text.
        // The last accepted character brings the length to 511.
        if (ev.cp >= 32 && ev.cp <= 127 && len <= 510) buf[len++] = static_cast<char>(ev.cp);
    } else if (ev.pressed(Key::Backspace)) {
        // With Control the whole field is cleared. Otherwise the length goes back to the start of
        // the last character, so one of several bytes is removed whole.
        if (ev.control())
            len = 0;
        else
            len = utf8PrevStart(slice(), len);
    }
}

void TextField::handleInput() {
    if (!active) return;
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) handleKey(ev);
}

void fillFields(Window& w) {
    const config::Config& c = *w.cfg;
    TextField* f = w.fields;
    f[kApiKey].set(optionalText(c.api_key));
    f[kApiUrl].set(c.api_url);
    f[kLanguage].set(c.language);
    f[kWakeWords].set(c.wake_words);
    f[kDictate].set(c.hotkey);
    f[kCommand].set(c.command_hotkey);
    f[kConversation].set(c.conversation_hotkey);
    f[kResearch].set(c.research_hotkey);
    f[kHistory].set(c.history_hotkey);
    f[kModelPath].set(optionalText(c.model_path));
    f[kHistoryDir].set(optionalText(c.audio_history_dir));
    f[kResearchTool].set(c.research_tool);
    f[kGeminiKey].set(optionalText(c.gemini_api_key));
    f[kTtsCommand].set(optionalText(c.tts_command));
    f[kVoice].set(c.tts_voice);
    f[kTtsLanguage].set(c.tts_language);
    // to_chars writes no terminator; the length is the distance to r.ptr, so 12 gives a field of 2
    // bytes. The fallback "4" is the same default parseTtsSteps uses.
    auto r = std::to_chars(w.tts_steps_buf, w.tts_steps_buf + sizeof w.tts_steps_buf, c.tts_steps);
    if (r.ec == std::errc{})
        f[kTtsSteps].set({w.tts_steps_buf, static_cast<size_t>(r.ptr - w.tts_steps_buf)});
    else
        f[kTtsSteps].set("4");
}

// ---- Keys ----------------------------------------------------------------------------------

// One pass over the frame's key events in order: text typed before Tab lands in the field it was
// typed into, and Enter saves what was typed before it.
void handleSettingsInput(Window& w) {
    for (const toolkit::KeyEvent& ev : toolkit::keyEvents()) {
        if (ev.pressed(Key::Tab)) {
            // Both directions wrap around the 17 fields. With no field active (-1), Tab goes to
            // field 0 and Shift+Tab to field 16.
            if (ev.shift())
                w.active_field = (w.active_field == 0 || w.active_field == -1) ? 16 : w.active_field - 1;
            else
                w.active_field = w.active_field == 16 ? 0 : w.active_field + 1;
        } else if (ev.pressed(Key::Enter)) {
            // Enter saves only while a field is active.
            if (w.active_field >= 0) doSave(*w.cfg, w.fields, w.mode_local, w.voice_activation_enabled, w.status);
        } else if (w.active_field >= 0 && w.active_field < kFieldCount) {
            w.fields[w.active_field].handleKey(ev);
        }
    }
}

// ---- Save ----------------------------------------------------------------------------------

uint32_t parseTtsSteps(std::string_view text) {
    // "12" gives 12 and "007" gives 7, while an empty text, "0", "8 " and "4294967296" all give 4,
    // the last because it is one more than fits.
    if (text.empty()) return 4;
    for (char c : text)
        if (c < '0' || c > '9') return 4;
    uint32_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || v == 0) return 4;
    return v;
}

void doSave(config::Config& cfg, TextField (&fields)[kFieldCount], bool mode_local, bool voice_activation_enabled,
            Status& status) {
    // The copies are made before the first assignment to cfg, so an allocation failure in this
    // block leaves the configuration as it was. The steps field is not among them; it is parsed on
    // its own below.
    std::string copies[kTtsSteps];
    std::string snippets;
    try {
        for (int i = 0; i < kTtsSteps; ++i) copies[i] = std::string(fields[i].slice());
        // The form has no field for this hotkey, so a value already in a parsed configuration is
        // carried over and the default fills in otherwise.
        if (cfg._parsed && !cfg.snippets_hotkey.empty())
            snippets = cfg.snippets_hotkey;
        else
            snippets = "ctrl+shift+alt+s";
    } catch (const std::bad_alloc&) {
        setStatus(status, "Save failed: alloc error", DANGER);
        return;
    }
    auto optional = [](std::string& s) -> std::optional<std::string> {
        if (s.empty()) return std::nullopt;
        return std::move(s);
    };
    // A pasted key brings spaces or a line end along: the key is what is between them.
    auto key = [&](std::string& s) {
        // A key made up only of trimmed characters ends up empty and is therefore stored as unset.
        std::string trimmed(strutil::trimKey(s));
        return optional(trimmed);
    };
    cfg.api_key = key(copies[kApiKey]);
    cfg.api_url = std::move(copies[kApiUrl]);
    cfg.language = std::move(copies[kLanguage]);
    cfg.wake_words = std::move(copies[kWakeWords]);
    cfg.hotkey = std::move(copies[kDictate]);
    cfg.command_hotkey = std::move(copies[kCommand]);
    cfg.conversation_hotkey = std::move(copies[kConversation]);
    cfg.research_hotkey = std::move(copies[kResearch]);
    cfg.history_hotkey = std::move(copies[kHistory]);
    cfg.model_path = optional(copies[kModelPath]);
    cfg.audio_history_dir = optional(copies[kHistoryDir]);
    cfg.research_tool = std::move(copies[kResearchTool]);
    cfg.gemini_api_key = key(copies[kGeminiKey]);
    cfg.tts_command = optional(copies[kTtsCommand]);
    cfg.tts_voice = std::move(copies[kVoice]);
    cfg.tts_language = std::move(copies[kTtsLanguage]);
    cfg.snippets_hotkey = std::move(snippets);
    cfg.tts_steps = parseTtsSteps(fields[kTtsSteps].slice());
    cfg.mode = mode_local ? config::TranscribeMode::local : config::TranscribeMode::cloud;
    cfg.voice_activation_enabled = voice_activation_enabled;
    // Set before saving, so that the next save in this process takes the snippets hotkey from cfg
    // instead of the default.
    cfg._parsed = true;
    // cfg has the new values by now. A failed write is reported but does not take them back, so
    // the running process then differs from the file.
    auto r = config::save(cfg);
    if (!r) {
        std::string msg = strutil::cat("Save failed: ", r.error());
        setStatus(status, msg, DANGER);
        return;
    }
    setStatus(status, "Settings saved", SUCCESS);
}

// ---- Drawing -------------------------------------------------------------------------------

void drawSectionTitle(std::string_view text, int x, int y) { drawLabel(text, x, y, 19, ACCENT2); }

// Returns the y for the next field: 20 for the label, 46 for the box and 14 of space make 80.
int drawField(TextField& field, std::string_view label, int x, int y, int width, int32_t& active_field, int index) {
    drawLabel(label, x, y, 15, DIM);
    Rect box{static_cast<float>(x), static_cast<float>(y + 20), static_cast<float>(width), 46};
    bool is_active = active_field == index;
    bool hovered = mouseIn(box);
    drawPanel(box, is_active ? Color{22, 31, 44, 255} : TEXT_BOX, (hovered || is_active) ? ACCENT : BORDER);
    // Keys, and the password in the service's address, are shown as one star per byte.
    char masked[TextField::kCap];
    std::string_view shown = field.slice();
    if (index == kApiKey || index == kGeminiKey) {
        // The stars go into a separate buffer, so the field keeps the real text for editing and
        // saving.
        std::memset(masked, '*', field.len);
        shown = {masked, field.len};
    } else if (index == kApiUrl) {
        // The password is a view into the shown text, so the difference of the two pointers is its
        // offset. One that starts at byte 11 and is 2 bytes long turns bytes 11 and 12 into stars,
        // and the rest of the address stays readable.
        const std::string_view password = config::credentialsOf(shown).password;
        if (!password.empty()) {
            std::memcpy(masked, shown.data(), shown.size());
            std::memset(masked + (password.data() - shown.data()), '*', password.size());
            shown = {masked, field.len};
        }
    }
    if (shown.empty())
        drawLabel("Type here", x + 12, y + 32, 18, {91, 103, 120, 255});
    else
        drawTextSlice(shown, x + 12, y + 32, 18, FG);
    // Measured on the text as shown, so in a masked field the caret stands after the stars and not
    // where the real characters would end.
    if (is_active && caretShown())
        toolkit::rect({static_cast<float>(x + 12 + textWidth(shown, 18)), static_cast<float>(y + 30), 2, 26}, ACCENT);
    // This box is drawn already, so it shows as active from the next frame on.
    if (hovered && toolkit::mousePressed(toolkit::MouseButton::Left)) active_field = index;
    return y + 80;
}

void drawSettingsPanel(Window& w, Rect content) {
    int x0 = toInt(content.x), y0 = toInt(content.y), W = toInt(content.width);
    drawPanel(content, PANEL, BORDER);
    drawLabel("Settings", x0 + 22, y0 + 20, 30, FG);
    drawLabel("Configure transcription, hotkeys, and voice activation.", x0 + 22, y0 + 54, 16, DIM);
    bool wide = W >= 804;
    bool save = wide ? btn("Save Settings", x0 + W - 186, y0 + 20, 164, 42, BLUE, false, true)
                     : btn("Save Settings", x0 + 22, y0 + 76, 172, 42, BLUE, false, true);
    if (save) doSave(*w.cfg, w.fields, w.mode_local, w.voice_activation_enabled, w.status);

    int ys = wide ? y0 + 102 : y0 + 152;
    bool two = W >= 964;
    // For a width of 1000 each column is (1000 - 62) / 2 = 469 wide. The second starts at 40 + 469
    // = 509 and ends at 978, leaving the same 22 pixel margin as on the left.
    int cw = two ? (W - 62) / 2 : W - 44;
    int x2 = two ? x0 + 40 + cw : x0 + 22;
    TextField* f = w.fields;
    int32_t& af = w.active_field;

    // Connection
    drawSectionTitle("Connection", x0 + 22, ys);
    drawLabel("Mode", x0 + 22, ys + 28, 15, DIM);
    bool local_clicked = btn("Local", x0 + 22, ys + 50, 116, 36, ACCENT, w.mode_local, true);
    // Drawn as chosen only if Local neither is nor was just clicked, so the two never light up
    // together in the frame of that click.
    bool cloud_clicked = btn("Cloud", x0 + 170, ys + 50, 116, 36, ACCENT2, !(w.mode_local || local_clicked), true);
    int y = ys + 100;
    for (int i : {kApiKey, kApiUrl, kGeminiKey, kLanguage}) y = drawField(f[i], kLabels[i], x0 + 22, y, cw, af, i);
    int connection_end = y;

    // Capture
    int yc = two ? ys : connection_end + 24;
    drawSectionTitle("Capture", x2, yc);
    drawLabel("Voice Activation", x2, yc + 28, 15, DIM);
    bool on_clicked = btn("On", x2, yc + 50, 96, 36, SUCCESS, w.voice_activation_enabled, true);
    bool off_clicked = btn("Off", x2 + 106, yc + 50, 96, 36, ACCENT2, !(w.voice_activation_enabled || on_clicked), true);
    drawLabel("Off by default. Uses the local model plus VAD on-device.", x2 + 214, yc + 50, 14, DIM);
    drawLabel("Reserved words: command, research", x2 + 214, yc + 70, 14, DIM);
    y = yc + 100;
    for (int i : {kModelPath, kWakeWords, kHistoryDir, kResearchTool}) y = drawField(f[i], kLabels[i], x2, y, cw, af, i);
    int capture_end = y;

    // Assistant Voice
    drawSectionTitle("Assistant Voice", x2, capture_end + 6);
    y = capture_end + 34;
    for (int i : {kTtsCommand, kVoice, kTtsLanguage, kTtsSteps}) y = drawField(f[i], kLabels[i], x2, y, cw, af, i);
    int voice_end = y;

    // Hotkeys
    int yh = std::max(connection_end, voice_end);
    // Starts under the longer of the two columns, so it clears both; in one column the voice
    // section is always the lower.
    drawSectionTitle("Hotkeys", x0 + 22, yh + 16);
    if (wide) {
        int hw = (W - 56) / 2;
        int left = x0 + 22, right = x0 + 34 + hw;
        // The rows are placed by hand at 44, 124 and 204, the same 80 pixel step drawField
        // returns, because two fields share a row.
        drawField(f[kDictate], kLabels[kDictate], left, yh + 44, hw, af, kDictate);
        drawField(f[kConversation], kLabels[kConversation], right, yh + 44, hw, af, kConversation);
        drawField(f[kCommand], kLabels[kCommand], left, yh + 124, hw, af, kCommand);
        drawField(f[kResearch], kLabels[kResearch], right, yh + 124, hw, af, kResearch);
        drawField(f[kHistory], kLabels[kHistory], left, yh + 204, hw, af, kHistory);
    } else {
        y = yh + 44;
        for (int i : {kDictate, kConversation, kCommand, kResearch, kHistory})
            y = drawField(f[i], kLabels[i], x0 + 22, y, W - 44, af, i);
    }

    drawLabel("Tab moves between fields. Enter saves. The window is resizable now, but it starts much larger by default.",
              x0 + 22, toInt(content.y + content.height) - 34, 14, DIM);

    // Applied last, so every button in this frame was drawn from the same old state. Without a
    // click the value stays as it was; a click on Cloud, like one on Off below, clears it.
    w.mode_local = (w.mode_local || local_clicked) && !cloud_clicked;
    w.voice_activation_enabled = (w.voice_activation_enabled || on_clicked) && !off_clicked;
}

}  // namespace gui
