// The outside services the settings window calls, gathered in one record so that tests can
// swap them: the clipboard, the cloud retranscription of a stored capture, the conversation
// files and the media player's hooks (none: the window is built without a player).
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

}  // namespace

const Services& defaultServices() {
    static const Services services{clipboardGet, clipboardSet, retranscribeStored, fileTalkStore(), PlayerHooks{}};
    return services;
}

}  // namespace gui
