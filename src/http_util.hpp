// The program's HTTP client: every request is one run of the external curl command, started
// from the calling thread and waited for. Also builds the bodies of the three cloud requests
// (mu-law WAV upload, command JSON, conversation JSON with Base64 audio) and reads their replies.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"
#include "conversation_history.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace http_util {

inline constexpr int kTries = 2;
inline constexpr int64_t kRetryPauseMs = 1000;
// Caps on each of curl's output streams.
inline constexpr size_t kCloudStreamCap = 262144;
inline constexpr size_t kSearchStreamCap = 51200;
inline constexpr size_t kWavHeaderSize = 58;

// A request ends as soon as the waits of its thread are cancelled (process::cancelled: a stop
// signal, or the flag of a process::CancelScope): curl is killed, the request fails with
// Cancelled and is not tried again.

// The requests that this thread makes while a scope lives share one time budget (monotonic
// milliseconds, fsutil::monoMs): each try's --max-time is cut to what is left, and none starts
// once it has run out (Timeout).
struct BudgetScope {
    explicit BudgetScope(int64_t deadline_ms);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    int64_t prev;
};

// Authenticated POST with up to two tries one second apart. The body goes to curl's standard
// input; the API key and the address (which may carry a user and password) reach curl as a
// config read from a pipe on descriptor 3, never argv or environment.
// Errors: HttpError; Cancelled (above) and Timeout (BudgetScope).
Result<std::string> httpPost(std::string_view url, std::string_view apiKey, std::string_view contentType,
                             std::string_view body);
// One try of httpPost. Errors: HttpError, OutOfMemory; Cancelled and Timeout under the scopes.
Result<std::string> httpPostOnce(std::string_view url, std::string_view apiKey, std::string_view contentType,
                                 std::string_view body);
// curl's --max-time: about the audio's duration plus 30 s (45..300) for "audio/wav", else 30.
uint32_t calcCurlMaxTimeSeconds(std::string_view contentType, size_t bodyLen);

// The string value of `key` in the reply's top-level object. InvalidJson when the reply is not
// JSON or not an object; MissingField when the key is absent or not a string (logging the
// service's "error" text when it gives one).
Result<std::string> extractJsonField(std::string_view reply, std::string_view key);
// Logs the first 200 bytes of a reply, with control and non-ASCII bytes made harmless.
void logResponseSnippet(std::string_view reply);
// What in a key (trimmed) keeps it from being sent as one header line: "a control character
// (U+0085)", "a byte that is not UTF-8 (0x85)", "a character outside ASCII (...)"; "" when
// nothing does.
std::string keyFault(std::string_view key);

// One line of a curl config (what curl reads with -K): `name = "value"` and a line feed. The
// value is written in curl's double-quote escapes (\\ \" \t \n \r \v), so no byte of it can
// close the quotes or end the line and start an option of its own. Like an argument, the value
// ends at a NUL byte.
std::string curlConfigLine(std::string_view name, std::string_view value);
// The same line appended to `out`, its value the pieces joined, with no copy of them made
// elsewhere (`out` holds secrets that the caller overwrites after use).
void appendCurlConfigLine(std::string& out, std::string_view name, std::initializer_list<std::string_view> value);

// Escapes text for the inside of a JSON string (no quotes added).
std::string jsonEscape(std::string_view text);
// fsutil::tmpDir() + "/" + prefix + "-" + wall-clock ns + "." + ext.
std::string tempPath(std::string_view prefix, std::string_view ext);

// Unauthenticated POST of a JSON body to the local media-search service, one try of at most
// 10 s. The body travels through a private temporary file that is always removed. Returns
// nothing when the request failed or was cancelled.
std::optional<std::string> httpPostJson(std::string_view url, std::string_view body);

// ---- cloud requests ----

struct ConversationReply {
    std::string user_text;          // what the service heard; empty when not given
    std::string assistant_text;     // the answer to speak
    std::string detected_language;  // "en" when not given
    void deinit() {
        user_text = {};
        assistant_text = {};
        detected_language = {};
    }
};

// G.711 mu-law of one 16-bit sample (bias 132, clip 32635).
uint8_t linearToMuLaw(int16_t sample);
// 16 kHz mono 8-bit mu-law WAV (58-byte header) of raw little-endian 32-bit float samples;
// a trailing partial sample is ignored. Built in one allocation of exactly its final size.
// Errors: AudioTooLarge, OutOfMemory.
Result<std::string> pcmF32ToWavMuLaw(std::string_view pcmBytes);
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
void appendBase64(std::string& out, std::string_view bytes);
std::string base64Encode(std::string_view bytes);

// Request bodies, exactly as sent.
std::string commandBody(std::string_view transcription, std::string_view selectedText);
std::string conversationBody(const config::Config& cfg, std::span<const float> samples,
                             std::span<const conversation_history::PromptMessage> history);

// POST {apiUrl}/transcribe with the mu-law WAV; returns the reply's "text".
// Errors: AudioTooLarge, HttpError, InvalidJson, MissingField, OutOfMemory.
Result<std::string> cloudTranscribe(std::string_view apiUrl, std::string_view apiKey, std::string_view pcmBytes);
// POST {apiUrl}/command; returns the reply's "result".
// Errors: HttpError, InvalidJson, MissingField, OutOfMemory.
Result<std::string> cloudCommand(std::string_view apiUrl, std::string_view apiKey, std::string_view transcription,
                                 std::string_view selectedText);
// POST {api_url}/conversation/respond with the samples and the earlier messages (oldest first).
// Errors: HttpError, InvalidJson, MissingField, OutOfMemory.
Result<ConversationReply> cloudConversation(const config::Config& cfg, std::string_view apiKey,
                                            std::span<const float> samples,
                                            std::span<const conversation_history::PromptMessage> history);
// Errors: InvalidJson (not JSON, or not an object), MissingField (no string "assistant_text").
Result<ConversationReply> parseConversationReply(std::string_view body);

// Typed reads of one string field of a reply object.
Result<std::string> jsonFieldRequired(const json::Value& obj, std::string_view key);
std::string jsonFieldOrDefault(const json::Value& obj, std::string_view key, std::string_view def);
std::string jsonFieldOrEmpty(const json::Value& obj, std::string_view key);

}  // namespace http_util
