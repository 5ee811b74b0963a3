// The outside services the settings window calls, gathered in one record so that tests can
// swap them: the clipboard, the cloud retranscription of a stored capture, the conversation
// files and the media player's hooks.
#include "api_client.hpp"
#include "audio_history.hpp"
#include "clipboard.hpp"
#include "gui.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "transcript_guard.hpp"

namespace gui {

Result<std::string> retranscribeStored(const config::Config& cfg, std::string_view base_name) {
    return api_client::retranscribeEntry(cfg, base_name);
}

namespace {

Result<std::string> clipboardGet() { return clipboard::getText(); }
Result<void> clipboardSet(std::string_view text) { return clipboard::setText(text); }

// The player: initialised on the window's player start-up thread; its frame step and redraw
// question run on the main thread once that has finished. The panel is drawn by drawPanel.
constexpr PlayerHooks kPlayerHooks{player_tab::init, player_tab::wantsRealtimeDraw, player_tab::handleInput,
                                   nullptr};

}  // namespace

const Services& defaultServices() {
    static const Services services{clipboardGet, clipboardSet, retranscribeStored, fileTalkStore(), kPlayerHooks};
    return services;
}

}  // namespace gui
