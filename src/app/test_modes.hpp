// Helpers of the command-line test and speech modes (--test, --test-local,
// --retranscribe-history, --say, --tts-wav, --conversation-e2e), exposed for the unit tests.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace app {

// All arguments from index `first` on, each preceded by one space once the text is non-empty.
std::string joinWords(std::span<const std::string> args, size_t first);

// A whole file read the way the test modes read it: NameTooLong for a path of 4096 bytes or
// more, the open/stat/read error otherwise; reads until the size from fstat is reached or a
// read returns nothing.
Result<std::string> readWholeFile(const std::string& path);

// ASCII letters (lower-cased) and digits; every other byte separates words; "ok" -> "okay".
std::string normalizeRoundTripText(std::string_view text);
bool roundTripEquivalent(std::string_view a, std::string_view b);
// ffmpeg -y -loglevel error -i WAV -ac 1 -ar RATE -f f32le OUT; FfmpegFailed on a bad exit.
Result<void> wavToF32Pcm(const std::string& wav_path, const std::string& out_path, uint32_t sample_rate);
// The file's 32-bit floats (InvalidPcm below 4 bytes; trailing bytes past a multiple of 4 ignored).
Result<std::vector<float>> readF32Pcm(const std::string& path);

}  // namespace app
