// Every recorded utterance on disk, so that nothing said is lost when recognition fails:
// a 32-bit float WAV per capture under "<nanoseconds>-<tag>", its transcript beside it as
// ".txt", a ".note" when the recording lacks audio (lost in a stall, cut by a failed microphone), and a detached thread that compresses the WAV to Opus (32 kbit/s) with ffmpeg.
// Lists captures newest first, decodes one back to 16 kHz mono floats, deletes one.
//
// A capture exists while its audio does (its ".wav" or its ".opus"). The files that come later
// (transcript, note, Opus) are written whole under hidden temporary names and land under their
// names only while the capture still exists, checked and renamed under the folder's lock
// (".lock", flock), which a delete takes too: in any process and in any order of events, a
// capture the user deleted gets no file back (CaptureDeleted).
#pragma once
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "config.hpp"
#include "platform/errors.hpp"

namespace audio_history {

// Largest sample count whose sizes still fit the 32-bit WAV header fields.
inline constexpr size_t kMaxSamples = 1073741812;
// Transcripts are read in one piece of at most this many bytes.
inline constexpr size_t kMaxTranscriptBytes = 1048576;

// A capture being stored: the three files are base_path + ".wav", ".opus" and ".txt".
struct CaptureRecord {
    std::string base_path;  // history directory, "/", nanoseconds, "-", tag
    std::string_view tag;   // borrowed from the caller (string literals)
    void deinit() { base_path.clear(); }
};

// One listed capture.
struct HistoryEntry {
    std::string base_name;  // without directory and extension
    std::string text;       // the transcript; empty without a readable ".txt"
    bool has_audio = false; // a ".wav" or ".opus" file exists
    // The part of base_name after its last "-" (the whole name when it has none).
    std::string_view tag() const;
    void deinit() {
        base_name.clear();
        text.clear();
    }
};

// audio_history_dir ("~/" expanded with HOME), else HOME + "/.velmoranyorn/audio-history".
// NoHomeDir when HOME is needed and unset.
Result<std::string> resolveHistoryDir(const config::Config& cfg);

// Writes the samples as a new WAV capture (mode 0600; the folder is created with its parents,
// mode 0700) and logs "info: saved audio history: <path>". EmptyAudio without samples,
// InvalidChannelCount for 0 channels, FileTooLarge past kMaxSamples, NoHomeDir, file errors.
Result<CaptureRecord> beginCapture(const config::Config& cfg, std::string_view tag,
                                   const audio::AudioBuffer& audio_buf);

// Writes base_path + "." + ext (a text beside the capture: "txt", "note"), mode 0600, with the
// data exactly as given: whole under a hidden temporary name in the capture's folder, then
// renamed over the name (a link there is replaced, never written through) only while the
// capture still has its audio. CaptureDeleted (nothing left behind) when it has none any more;
// on any failure the previous file, if any, is untouched.
Result<void> writeCaptureFile(const CaptureRecord& record, std::string_view ext, std::string_view data);
// writeCaptureFile of the transcript (".txt").
Result<void> writeTranscript(const CaptureRecord& record, std::string_view text);
// Writes the samples as a new WAV capture into a private folder (0700) of this process under
// the temporary folder (fsutil::makeTempDir), made at the first need, and logs "warning: the
// recording is kept in <path> instead". For a recording the audio history cannot take.
Result<CaptureRecord> keepElsewhere(std::string_view tag, const audio::AudioBuffer& audio_buf);
// For callers that go on without history: beginCapture, logging "warning: audio history save
// failed: {error}" on failure; when the folder was at fault (read-only, full, not ours, ...)
// the recording goes to keepElsewhere, and only when that fails too is none given ("error: the
// recording could not be kept anywhere: {error}").
std::optional<CaptureRecord> beginCaptureOrWarn(const config::Config& cfg, std::string_view tag,
                                                const audio::AudioBuffer& buf);
// beginCaptureOrWarn for a capture's recording, and when the recording lacks audio (a gap, a
// failed device) base_path + ".note" beside it with audio::lossNote's lines (its failure logged
// as "warning: audio history note save failed: {error}"; a capture deleted meanwhile as "info:
// the capture <base_path> was deleted meanwhile; its note is not kept").
std::optional<CaptureRecord> storeRecording(const config::Config& cfg, std::string_view tag,
                                            const audio::CaptureState& capture);
// A recording that ended without Enter, because its microphone failed or a termination signal
// came: stops the capture and stores what it holds (storeRecording) without a transcript, so
// that nothing recorded is lost and nothing partial is pasted as if whole, and logs where it
// went ("info: recording ended by ...: N samples kept without a transcript in <wav>"), or that
// it could not be saved. After a failure the WAV is converted (on a detached thread when
// `detached`, else on this one); after a signal it stays a WAV (the process ends at once).
// AlsaReadFailed after a failed microphone, else success.
Result<void> keepUnfinished(const config::Config& cfg, std::string_view tag, audio::CaptureState& capture,
                            bool detached);
// writeTranscript when a record exists, logging "warning: audio history transcript save failed:
// {error}" on failure, and "info: the capture <base_path> was deleted meanwhile; its transcript
// is not kept" for a capture the user deleted. True when the transcript file was written.
bool writeTranscriptOrWarn(const std::optional<CaptureRecord>& record, std::string_view text);
// The capture's transcript file: base_path + ".txt".
std::string transcriptPath(const CaptureRecord& record);

// Converts base_path + ".wav" to Opus on a detached thread and returns at once; the WAV is
// deleted only after ffmpeg succeeded. Failures are logged by the thread; when the thread
// cannot be started the WAV simply stays.
void finalizeCaptureAsync(std::string_view base_path);
// The conversion itself, on the calling thread (the body of that thread). ffmpeg writes a hidden
// temporary; under the folder's lock it becomes the ".opus" and the WAV is removed, if the WAV
// is still there. A WAV gone meanwhile (the capture deleted: "info: the capture <base_path> was
// deleted while it was compressed"; or another conversion finished first) leaves nothing of
// this one, and whatever ".opus" exists stays.
void finalizeCapture(const std::string& base_path);

// At most max_entries captures, newest first (descending byte order of base names); only the
// returned entries' transcripts are read. A missing folder gives an empty list.
Result<std::vector<HistoryEntry>> listEntries(const config::Config& cfg, size_t max_entries);
inline void freeEntries(std::vector<HistoryEntry>& entries) { entries.clear(); }

// base + "." + ext
std::string pathWithExt(std::string_view base, std::string_view ext);

// The whole input decoded by ffmpeg to mono 16 kHz little-endian float32 bytes, through a
// private temporary folder that is always removed. NoFfmpeg, FfmpegFailed, EmptyAudio,
// OutOfMemory, read errors.
Result<std::string> decodeAudioToPcm(const std::string& input_path);

// Decodes the capture's ".wav" when it exists, else its ".opus"; NoAudioFile when neither.
Result<std::string> readAudioPcm(const config::Config& cfg, std::string_view base_name);

// Deletes the capture's ".wav", ".opus", ".txt" and ".note", in this order, and the hidden
// temporaries of its late files (ours only), under the folder's lock; missing files are passed
// over. A file that a writer was about to land then never appears. Success only when every file
// is gone; otherwise the error of the first that stays (a read-only folder, one of another
// user: AccessDenied, ReadOnlyFileSystem, ...), logged with its path. Audio that cannot be removed
// ends the delete there: the capture stays whole. InvalidArgument for a base name with a folder
// part; NoHomeDir, OutOfMemory.
Result<void> deleteEntry(const config::Config& cfg, std::string_view base_name);

// The wait for the folder's lock (at most 5 s on the monotonic clock), for tests: the flock
// call, the clock in milliseconds and the pause between tries (false: the wait is cancelled).
// A member left unset is the real one; setLockWaitHooks({}) puts every real one back.
struct LockWaitHooks {
    int (*flock)(int fd, int op) = nullptr;
    int64_t (*now_ms)() = nullptr;
    bool (*pause_ms)(int64_t ms) = nullptr;
};
void setLockWaitHooks(const LockWaitHooks& hooks);

}  // namespace audio_history
