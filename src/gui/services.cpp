// The outside services the settings window calls, gathered in one record so that tests can
// swap them: the clipboard, the cloud retranscription of a stored capture, the conversation
// files and the media player's hooks.
#include "api_client.hpp"
#include "audio_history.hpp"
#include "clipboard.hpp"
#include "gui.hpp"
#include "player_tab/panel.hpp"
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

// The player: initialised on the window's player start-up thread (which also connects the
// panel's buttons to the playback engine before the main thread may draw it); its frame step,
// redraw question and panel run on the main thread once that has finished.
Result<void> initPlayer(player_tab::State& state) {
    player_tab::setPanelActions({player_tab::togglePlayback, player_tab::nextTrack, player_tab::prevTrack,
                                 player_tab::toggleVideoFullscreen, player_tab::seekTo, player_tab::applyVolume,
                                 player_tab::currentPosition});
    return player_tab::init(state);
}

constexpr PlayerHooks kPlayerHooks{initPlayer, player_tab::wantsRealtimeDraw, player_tab::handleInput,
                                   player_tab::drawPanel};

}  // namespace

const Services& defaultServices() {
    static const Services services{clipboardGet, clipboardSet, retranscribeStored, fileTalkStore(), kPlayerHooks};
    return services;
}

}  // namespace gui
