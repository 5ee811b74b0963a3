// Spoken conversation: turn after turn, record the user behind the recording overlay, send the
// audio with the newest messages of the active conversation to the cloud service, save both
// sides in the conversation store and speak the answer on a thread of its own while a reply
// window shows both texts. Main thread only, apart from the speaking thread.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio.hpp"
#include "audio_history.hpp"
#include "config.hpp"
#include "platform/errors.hpp"
#include "platform/threads.hpp"
#include "tts.hpp"

namespace conversation {

inline constexpr int kReplyWidth = 760;
inline constexpr int kReplyHeight = 360;
inline constexpr std::string_view kReplyTitle = "VelmoranYorn Conversation";
inline constexpr std::string_view kReplyFooter = "Speaking...   [Enter/ESC] dismiss";
inline constexpr std::string_view kHistoryTag = "conversation";

// What a turn needs from outside that tests replace: the speak operation and the start of the
// speaking thread. The defaults are the real ones.
struct Hooks {
    Result<void> (*speak)(const config::Config& cfg, std::string_view text, std::string_view language) = &tts::speak;
    Result<threads::Thread> (*startThread)(std::function<void()> fn) = &threads::start;
};

// Hand-over record of the speaking thread. Lives in the turn's frame; the thread only reads
// it, apart from `done`, which it sets last (release).
struct SpeakCtx {
    const config::Config& cfg;
    std::string_view text;  // the answer, borrowed from the reply
    std::string_view lang;  // the detected language, borrowed from the reply
    std::atomic<bool>& done;
    Result<void> (*speak)(const config::Config&, std::string_view, std::string_view);
};

// Turns until one is cancelled (success) or fails (its error). NoApiKey, logged, without an
// api_key; the microphone is not opened then.
Result<void> run(config::Config& cfg);
Result<void> run(config::Config& cfg, const Hooks& hooks);

// One turn: true for the next turn (also after a recording with nothing in it), false when the
// user cancelled the recording.
Result<bool> runTurn(config::Config& cfg, std::string_view api_key, const Hooks& hooks);

// The recording in the audio history under the tag "conversation"
// (audio_history::beginCaptureOrWarn: elsewhere when the history cannot take it); nullopt when
// it cannot be stored anywhere.
std::optional<audio_history::CaptureRecord> beginHistoryCapture(const config::Config& cfg,
                                                                 const audio::AudioBuffer& audio_buf);
// "User:\n" + user + "\n\nAssistant:\n" + assistant + "\n"
std::string historyText(std::string_view user_text, std::string_view assistant_text);
// Writes historyText beside the stored recording; a failure is logged as a warning, a recording
// deleted meanwhile (no text is kept for it) as an info line.
void writeHistoryText(const audio_history::CaptureRecord& record, std::string_view user_text,
                      std::string_view assistant_text);

// Speaks the answer on the speaking thread while the reply window shows both texts; returns
// once speaking has ended. Without a thread the answer is spoken here, with no window.
void speakWithOverlay(const config::Config& cfg, std::string_view user_text, std::string_view answer,
                      std::string_view language, const Hooks& hooks);
// Body of the speaking thread.
void speakWorker(SpeakCtx& ctx);

// ---- Reply window (in the overlay window) ----
// The 760 x 360 "VelmoranYorn Conversation" window with the overlay font; false without one.
bool initConversation();
// Frames until the window is asked to close, `done` reads true, Escape / Enter / keypad
// Enter is pressed or a stop signal came. Dismissing the window does not stop the speech.
void runConversation(std::string_view user_text, std::string_view answer, const std::atomic<bool>& done);
void drawConversationFrame(std::string_view user_text, std::string_view answer);

}  // namespace conversation
