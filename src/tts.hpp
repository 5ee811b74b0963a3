// Speech output: text cleaned for speaking and spoken aloud.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "platform/errors.hpp"

namespace tts {
// The text made fit for speaking (markup bytes dropped, spaces and line breaks tidied).
std::string sanitizeForSpeech(std::string_view text);
// Speaks the text and returns once playback has ended, or soon after a stop signal (stopsig):
// the child that speaks is killed then, and the result is Cancelled.
Result<void> speak(const config::Config& cfg, std::string_view text, std::string_view language_hint);

// Steps of speak.
// True for one of the 31 two-letter speech languages, in any letter case.
bool isSupportedLanguage(std::string_view code);
// The configured language when supported; with "" or "auto" the hint when supported; else "en".
std::string_view resolveLanguage(std::string_view configured, std::string_view detected);
// fsutil::tmpDir() without trailing "/" or "\" (so "/tmp" when TMPDIR is unset or empty).
std::string tempTextDir();
// Writes the text to "<tempTextDir()>/velmoranyorn-tts-<ns>.txt" and returns its path.
Result<std::string> writeTempText(std::string_view text);
// "sh -lc <command>" with VELMORANYORN_TTS_{TEXT_FILE,LANGUAGE,VOICE,STEPS} in its environment.
Result<void> runCustomCommand(const config::Config& cfg, const std::string& command, const std::string& text_path,
                              std::string_view language);
// espeak with the text file, else spd-say with the text (at most 3999 bytes), else NoTtsBackend.
Result<void> runPlatformFallback(const std::string& text_path, std::string_view text);
// "which <program>" succeeds.
bool commandExists(std::string_view program);
// Runs to completion with output captured and dropped; TtsCommandFailed on a non-zero exit.
// text_bytes: the length of the text the command speaks, which its time limit grows with; cwd:
// the child's working directory (empty: ours).
Result<void> run(const std::vector<std::string>& argv, size_t text_bytes = 0, std::string cwd = {});
}  // namespace tts
