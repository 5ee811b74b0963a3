// Cloud requests: transcription, command and conversation; the one-shot cloud dictation mode;
// retranscription and the background recovery thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "audio_history.hpp"
#include "config.hpp"
#include "platform/errors.hpp"

namespace api_client {
// One-shot cloud dictation: record behind the overlay, store, transcribe through the cloud
// service, leave the text on the clipboard and paste it into the focused window.
Result<void> transcribeCloud(config::Config& cfg);

// A stored capture transcribed again: the new text, and whether "{base}.txt" now holds it.
struct Retranscription {
    std::string text;
    Result<void> stored;
};
// Transcribes a stored capture again and replaces "{base}.txt" atomically (mode 0600). A failed
// write is logged ("warning: retranscribed transcript not saved: <path>: <error>") and given in
// `stored`, with the text still returned; a capture deleted meanwhile gets no transcript
// (CaptureDeleted in `stored`, "info: the capture <base> was deleted while it was transcribed
// again; the new transcript is not kept"). Errors: NoApiKey, errors of finding and decoding the
// audio (NoAudioFile, NoFfmpeg, ...), TranscriptionUnavailable, OutOfMemory.
Result<Retranscription> retranscribeAndStore(const config::Config& cfg, std::string_view base_name);
// retranscribeAndStore for callers that need the stored transcript: a failed write is the
// error (NoSpaceLeft, AccessDenied, ...), since the capture still has no transcript.
Result<std::string> retranscribeEntry(const config::Config& cfg, std::string_view base_name);

// Starts the background recovery thread when the configuration asks for it (mode cloud and an
// API key); returns at once and logs nothing.
void startBackgroundRecovery(const config::Config& cfg);

// How many of the newest captures the recovery looks at.
inline constexpr size_t kRecoveryMaxEntries = 50;
// The recovery thread's own configuration: the defaults with mode cloud and copies of api_url,
// api_key and (when set) audio_history_dir. None when no recovery is wanted.
std::optional<config::Config> recoverySnapshot(const config::Config& cfg);
// What the recovery calls; the defaults are audio_history::listEntries and retranscribeEntry.
struct RecoveryOps {
    Result<std::vector<audio_history::HistoryEntry>> (*list)(const config::Config&, size_t) = nullptr;
    Result<std::string> (*retranscribe)(const config::Config&, std::string_view) = nullptr;
};
// Body of the recovery thread: every listed capture with audio and no transcript, newest
// first, one at a time. Returns how many transcripts it restored; a capture deleted while the
// recovery worked is not one of them, and no failure either (an info line says it).
size_t recoverWorker(const config::Config& snap, const RecoveryOps& ops = {});

inline constexpr int kTranscribeAttempts = 4;
inline constexpr int64_t kTranscribePauseStepMs = 750;

// The transcript check that decides whether a cloud answer is worth keeping; callers pass
// transcript_guard::isUsable.
using UsableFn = bool (*)(std::string_view transcript);

// Cloud transcription of raw little-endian 32-bit float samples (16 kHz mono), repeated up to
// four times (pausing 750 ms times the attempts made) until `usable` accepts the transcript.
// All attempts together get twice one try's time limit (a curl that overruns its own limit is
// ended a grace time later, so a run can take longer); when that budget ends it logs "warning:
// cloud transcription gave up after {seconds} s" with the time it took. Errors: TranscriptionUnavailable;
// Cancelled when this thread's waits were cancelled (process::cancelled).
Result<std::string> cloudTranscribeUsable(const config::Config& cfg, std::string_view apiKey,
                                          std::string_view pcmBytes, UsableFn usable);
}  // namespace api_client
