#include "http_util.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "transcript_guard.hpp"

static_assert(std::endian::native == std::endian::little,
              "the cloud service takes little-endian float samples as they lie in memory");

namespace http_util {
namespace {

constexpr int64_t kCurlGraceSeconds = 15;
// The deadline of this thread's requests (BudgetScope), 0 for none.
thread_local int64_t t_deadline_ms = 0;

bool isStreamOverflow(Error e) { return e == Error::StdoutStreamTooLong || e == Error::StderrStreamTooLong; }

const json::Value* findField(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// ---- transport ----

BudgetScope::BudgetScope(int64_t deadline_ms) : prev(t_deadline_ms) { t_deadline_ms = deadline_ms; }
BudgetScope::~BudgetScope() { t_deadline_ms = prev; }

namespace {
// VY_TEST_CURL_MAX_TIME_S (whole seconds, at least 1) lowers every request's time limit for the
// process tests of a service that never answers, which would otherwise sit through 45 s a try.
uint32_t limitForTests(uint32_t secs) {
    const char* v = std::getenv("VY_TEST_CURL_MAX_TIME_S");
    if (!v) return secs;
    auto cap = strutil::parseInt(v);
    if (!cap || *cap < 1) return secs;
    return static_cast<uint32_t>(std::min<int64_t>(secs, *cap));
}

uint32_t lengthLimit(std::string_view contentType, size_t bodyLen) {
    if (contentType != "audio/wav") return 30;
    double d = static_cast<double>(bodyLen > 44 ? bodyLen - 44 : bodyLen);
    double secs = std::ceil(2.0 * d / 32000.0 + 30.0);
    if (secs < 45.0) return 45;
    if (secs > 300.0) return 300;
    return static_cast<uint32_t>(secs);
}
}  // namespace

uint32_t calcCurlMaxTimeSeconds(std::string_view contentType, size_t bodyLen) {
    return limitForTests(lengthLimit(contentType, bodyLen));
}

namespace {

// curl appends this line feed and the status code after the body (-w), so the status travels
// with the reply on the same stream and the body stays byte for byte what the service sent.
constexpr std::string_view kStatusFormat = "\n%{http_code}";

// Splits curl's output into the body and the status code; 0 when no status line is there.
int takeStatus(std::string& out) {
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return 0;
    auto code = strutil::parseInt(std::string_view(out).substr(nl + 1));
    out.resize(nl);
    return code && *code >= 0 && *code <= 999 ? static_cast<int>(*code) : 0;
}

}  // namespace

// What in a key keeps it from going out as one header line, or "" when nothing does. A header
// line carries visible ASCII and blanks: a control character (C0, DEL, or C1 such as NEL, which
// some readers take for a line end) would end the line or start one of its own, and a key is
// ASCII, so any other character is a paste gone wrong that the service could only refuse.
std::string keyFault(std::string_view key) {
    for (size_t i = 0; i < key.size();) {
        const auto b = static_cast<unsigned char>(key[i]);
        char code[16];
        if (b < 0x80 && b >= 0x20 && b != 0x7F) {
            ++i;
            continue;
        }
        if (b < 0x80) {
            std::snprintf(code, sizeof code, "U+%04X", b);
            return strutil::cat("a control character (", code, ")");
        }
        const strutil::CodePoint c = strutil::utf8At(key, i);
        if (c.length == 0) {
            std::snprintf(code, sizeof code, "0x%02X", b);
            return strutil::cat("a byte that is not UTF-8 (", code, ")");
        }
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.value));
        if (c.value <= 0x9F) return strutil::cat("a control character (", code, ")");
        return strutil::cat("a character outside ASCII (", code, "), which a request header cannot carry");
    }
    return {};
}

void appendCurlConfigLine(std::string& out, std::string_view name, std::initializer_list<std::string_view> value) {
    size_t need = out.size() + name.size() + 6;
    for (std::string_view piece : value) need += 2 * piece.size();
    // Room for every escape at once: no copy of a secret is left behind by a reallocation.
    out.reserve(need);
    out.append(name).append(" = \"");
    for (std::string_view piece : value) {
        const size_t nul = piece.find('\0');  // an argument would end there too
        for (char c : piece.substr(0, nul)) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\v': out += "\\v"; break;
                default: out.push_back(c);
            }
        }
        if (nul != std::string_view::npos) break;
    }
    out += "\"\n";
}

std::string curlConfigLine(std::string_view name, std::string_view value) {
    std::string line;
    appendCurlConfigLine(line, name, {value});
    return line;
}

namespace {

// One try. *answered tells whether the service replied with a status of its own: such a reply
// is its answer, not a broken transport, and is not asked again at once.
Result<std::string> postOnce(std::string_view url, std::string_view apiKey, std::string_view contentType,
                             std::string_view body, bool* answered) {
    *answered = false;
    try {
        if (process::cancelled()) return fail(Error::Cancelled);
        uint32_t limit = calcCurlMaxTimeSeconds(contentType, body.size());
        // The key as it is sent is the secret: a key saved with a line end or spaces around it
        // is sent without them, and a service that echoes it echoes it without them.
        const std::string_view key = strutil::trimKey(apiKey);
        logging::addKeySecret(key);
        if (std::string fault = keyFault(key); !fault.empty()) {
            // Part of it could go as a header of its own, or the service would get bytes it
            // cannot read as a key and only say that the key is wrong.
            logging::error("the API key holds ", fault, ": not sent");
            *answered = true;  // asking again cannot help
            return fail(Error::NoApiKey);
        }
        if (t_deadline_ms > 0) {
            const int64_t left = (t_deadline_ms - fsutil::monoMs()) / 1000;
            if (left < 1) return fail(Error::Timeout);
            limit = static_cast<uint32_t>(std::min<int64_t>(limit, left));
        }
        logging::info("POST ", url, " (", body.size(), " bytes streamed via curl, timeout=", limit, "s)");
        // The key's header line and the address (whose "user:password@" is as secret as the
        // key) go through a pipe that curl reads as its config ("-K /dev/fd/3"): they never lie
        // in argv or the environment, which other users can read under /proc, and no file
        // holding them can outlive the run.
        std::string secrets;
        secrets.reserve(64 + 2 * (key.size() + url.size()));
        appendCurlConfigLine(secrets, "header", {"Authorization: Bearer ", key});
        appendCurlConfigLine(secrets, "url", {url});
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", std::to_string(limit), "-X", "POST",
                                         "-K", strutil::cat("/dev/fd/", process::kExtraFd), "-H",
                                         strutil::cat("Content-Type: ", contentType), "--data-binary", "@-",
                                         "-w", std::string(kStatusFormat)};
        process::Options opts;
        opts.feed_stdin = true;
        opts.stdin_data = body;
        opts.stdout_cap = kCloudStreamCap;
        opts.stderr_cap = kCloudStreamCap;
        opts.extra_fd_data = secrets;
        // curl ends itself at --max-time; the limit here is for a curl that does not (stuck in
        // a name lookup or a proxy), with room for its start and its last read.
        opts.timeout_ms = (static_cast<int64_t>(limit) + kCurlGraceSeconds) * 1000;
        auto run = process::run(argv, opts);
        // Overwrite our copy of the key and the address before the memory goes back to the
        // allocator.
        ::explicit_bzero(secrets.data(), secrets.size());
        process::explainMissingTool("curl", run);
        if (!run && run.error() == Error::Cancelled) {
            logging::info("curl cancelled");
            return fail(Error::Cancelled);
        }
        if (!run) {
            if (isStreamOverflow(run.error()))
                logging::error("curl output failed: ", run.error());
            else
                logging::error("curl exec failed: ", run.error());
            return fail(Error::HttpError);
        }
        int code = run->exit.exited ? run->exit.status : 255;
        if (code != 0) {
            logging::error("curl exit ", code, ": ", strutil::trim(run->err));
            return fail(Error::HttpError);
        }
        int status = takeStatus(run->out);
        if (status < 200 || status > 299) {
            // Whatever the body says (a proxy's page, {"text":"Service Unavailable"}), it is not
            // the service's answer to the request.
            *answered = status != 0;
            std::string_view why = status >= 300 && status <= 399 ? " (redirects are not followed)" : "";
            logging::error("HTTP status ", status, why, " from ", url);
            logResponseSnippet(run->out);
            return fail(Error::HttpError);
        }
        if (run->out.empty()) {
            logging::error("curl empty response");
            return fail(Error::HttpError);
        }
        return std::move(run->out);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace

Result<std::string> httpPostOnce(std::string_view url, std::string_view apiKey, std::string_view contentType,
                                 std::string_view body) {
    bool answered = false;
    return postOnce(url, apiKey, contentType, body, &answered);
}

Result<std::string> httpPost(std::string_view url, std::string_view apiKey, std::string_view contentType,
                             std::string_view body) {
    for (int n = 1; n <= kTries; ++n) {
        if (n > 1) {
            logging::info("retry ", n, "/", kTries, " in ", kRetryPauseMs, "ms");
            (void)process::pauseUnlessCancelled(kRetryPauseMs);
        }
        bool answered = false;
        auto reply = postOnce(url, apiKey, contentType, body, &answered);
        if (reply) return reply;
        // A stop, the time limit and a key that cannot be sent end every try at once.
        if (reply.error() == Error::Cancelled || reply.error() == Error::Timeout || reply.error() == Error::NoApiKey) {
            logging::warn("attempt ", n, "/", kTries, " failed: ", reply.error());
            return fail(reply.error());
        }
        logging::warn("attempt ", n, "/", kTries, " failed: ", reply.error());
        if (answered) return fail(Error::HttpError);
    }
    logging::error("all ", kTries, " attempts failed for ", url);
    return fail(Error::HttpError);
}

// ---- replies ----

void logResponseSnippet(std::string_view reply) {
    // Redacted whole, before the cut (at a character boundary): a key cut in two would no
    // longer be recognised.
    std::string snip = logging::preview(reply, 200);
    for (char& c : snip) {
        auto b = static_cast<unsigned char>(c);
        if (b == '\t' || b == '\n' || b == '\r')
            c = ' ';
        else if (b < 0x20 || b > 0x7E)
            c = '.';
    }
    logging::error("response snippet: ", snip);
}

Result<std::string> extractJsonField(std::string_view reply, std::string_view key) {
    auto doc = json::parse(reply);
    // A document that parses but is not an object has no fields to read: reported like
    // unparsable text, with the snippet that shows what came back.
    if (!doc || !doc->is_object()) {
        logging::error("invalid json response");
        logResponseSnippet(reply);
        return fail(Error::InvalidJson);
    }
    if (const json::Value* v = findField(*doc, key)) {
        if (v->is_string()) return v->get<std::string>();
        return fail(Error::MissingField);
    }
    if (const json::Value* e = findField(*doc, "error"); e && e->is_string())
        logging::error("API error: ", e->get_ref<const std::string&>());
    return fail(Error::MissingField);
}

Result<std::string> jsonFieldRequired(const json::Value& obj, std::string_view key) {
    const json::Value* v = findField(obj, key);
    if (!v || !v->is_string()) return fail(Error::MissingField);
    return v->get<std::string>();
}

std::string jsonFieldOrDefault(const json::Value& obj, std::string_view key, std::string_view def) {
    const json::Value* v = findField(obj, key);
    if (!v || !v->is_string()) return std::string(def);
    return v->get<std::string>();
}

std::string jsonFieldOrEmpty(const json::Value& obj, std::string_view key) { return jsonFieldOrDefault(obj, key, {}); }

Result<ConversationReply> parseConversationReply(std::string_view body) {
    try {
        auto doc = json::parse(body);
        if (!doc || !doc->is_object()) {
            logging::error("invalid conversation json response");
            logResponseSnippet(body);
            return fail(Error::InvalidJson);
        }
        ConversationReply r;
        r.user_text = jsonFieldOrEmpty(*doc, "user_text");
        auto assistant = jsonFieldRequired(*doc, "assistant_text");
        if (!assistant) return fail(assistant.error());
        r.assistant_text = std::move(*assistant);
        r.detected_language = jsonFieldOrDefault(*doc, "detected_language", "en");
        return r;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- small helpers ----

std::string jsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    json::appendEscaped(out, text);
    return out;
}

std::string tempPath(std::string_view prefix, std::string_view ext) {
    return strutil::cat(fsutil::tmpDir(), "/", prefix, "-", fsutil::wallNs(), ".", ext);
}

std::optional<std::string> httpPostJson(std::string_view url, std::string_view body) {
    // The file is created exclusively and private (0600) under the name tempPath gives, with a
    // random part added so that nobody can claim the name first.
    std::string named = tempPath("velmoranyorn-ruxa-query", "json");
    auto slash = named.rfind('/');
    std::string dir = named.substr(0, slash);
    std::string stem = named.substr(slash + 1, named.size() - slash - 1 - 5);  // without ".json"
    auto path = fsutil::makeTempFile(dir, stem + "-", ".json");
    if (!path) return std::nullopt;
    struct Remove {
        const std::string& p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{*path};
    if (!fsutil::writeFile(*path, body, 0600)) return std::nullopt;

    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-X", "POST", "-H",
                                     "Content-Type: application/json", "--data-binary", "@" + *path,
                                     std::string(url)};
    process::Options opts;
    opts.stdout_cap = kSearchStreamCap;
    opts.stderr_cap = kSearchStreamCap;
    opts.timeout_ms = (10 + kCurlGraceSeconds) * 1000;
    auto run = process::run(argv, opts);
    process::explainMissingTool("curl", run);
    if (!run) {
        if (run.error() == Error::Cancelled)
            logging::info("curl cancelled");
        else
            logging::error("curl exec failed: ", run.error());
        return std::nullopt;
    }
    // Any normal exit that printed something counts: a partial reply cut by the time limit is
    // still worth showing.
    if (!run->exit.exited || run->out.empty()) return std::nullopt;
    return std::move(run->out);
}

// ---- audio encodings ----

namespace {

constexpr uint8_t muLawOf(int s) {
    unsigned sign = s < 0 ? 0x80u : 0u;
    unsigned mag = static_cast<unsigned>(s < 0 ? -s : s);
    if (mag > 32635) mag = 32635;
    mag += 132;
    unsigned exponent = static_cast<unsigned>(std::bit_width(mag >> 7)) - 1;
    unsigned mantissa = (mag >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// Every 16-bit value's code, indexed by value + 32768: the upload loop is then a conversion
// the compiler can vectorise plus one lookup per sample.
struct MuLawTable {
    uint8_t code[65536];
    constexpr MuLawTable() : code{} {
        for (int v = -32768; v <= 32767; ++v) code[v + 32768] = muLawOf(v);
    }
};
constexpr MuLawTable kMuLaw{};

}  // namespace

uint8_t linearToMuLaw(int16_t sample) { return muLawOf(sample); }

namespace {

// Table index (16-bit value + 32768) of one float sample: not finite -> 0, clamped to -1..1,
// -1 or less -> -32768, else x 32767 rounded half away from zero.
inline int32_t pcm16Index(float f) {
    f = (f - f == 0.0f) ? f : 0.0f;  // NaN and infinities give NaN here
    f = f < -1.0f ? -1.0f : (f > 1.0f ? 1.0f : f);
    // Exact in double (a float times 32767 needs at most 39 bits), so adding one half and
    // truncating rounds halves away from zero exactly.
    double v = static_cast<double>(f) * 32767.0;
    int32_t r = static_cast<int32_t>(v + (v < 0 ? -0.5 : 0.5));
    r = f <= -1.0f ? -32768 : r;
    return r + 32768;
}

#if defined(__SSE2__)
// pcm16Index four samples at a time (the compiler does not vectorise the scalar form); returns
// how many samples it encoded (a multiple of four).
uint64_t encodeMuLawSse2(const char* src, unsigned char* dst, uint64_t n) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
    const __m128d scale = _mm_set1_pd(32767.0), half = _mm_set1_pd(0.5), signBit = _mm_set1_pd(-0.0);
    const __m128i lowest = _mm_set1_epi32(-32768), offset = _mm_set1_epi32(32768);
    alignas(16) int32_t idx[4];
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(src + 4 * i));
        x = _mm_and_ps(x, _mm_cmpeq_ps(_mm_sub_ps(x, x), zero));  // NaN, infinities -> 0
        x = _mm_min_ps(_mm_max_ps(x, minusOne), one);
        __m128i atMin = _mm_castps_si128(_mm_cmple_ps(x, minusOne));
        __m128d a = _mm_mul_pd(_mm_cvtps_pd(x), scale);
        __m128d b = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), scale);
        a = _mm_add_pd(a, _mm_or_pd(_mm_and_pd(a, signBit), half));  // +-0.5 with the value's sign
        b = _mm_add_pd(b, _mm_or_pd(_mm_and_pd(b, signBit), half));
        __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
        r = _mm_or_si128(_mm_and_si128(atMin, lowest), _mm_andnot_si128(atMin, r));
        _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_add_epi32(r, offset));
        dst[i] = kMuLaw.code[idx[0]];
        dst[i + 1] = kMuLaw.code[idx[1]];
        dst[i + 2] = kMuLaw.code[idx[2]];
        dst[i + 3] = kMuLaw.code[idx[3]];
    }
    return i;
}
#endif

void putU16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }
void putU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

void writeMuLawHeader(char* p, uint32_t n, uint32_t pad) {
    std::memcpy(p + 0, "RIFF", 4);
    putU32(p + 4, 50 + n + pad);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    putU32(p + 16, 18);
    putU16(p + 20, 7);  // G.711 mu-law
    putU16(p + 22, 1);
    putU32(p + 24, 16000);
    putU32(p + 28, 16000);
    putU16(p + 32, 1);
    putU16(p + 34, 8);
    putU16(p + 36, 0);
    std::memcpy(p + 38, "fact", 4);
    putU32(p + 42, 4);
    putU32(p + 46, n);
    std::memcpy(p + 50, "data", 4);
    putU32(p + 54, n);
}

}  // namespace

Result<std::string> pcmF32ToWavMuLaw(std::string_view pcmBytes) {
    uint64_t n = pcmBytes.size() / 4;
    uint64_t pad = n & 1;
    if (50 + n + pad > 0xFFFFFFFFull) return fail(Error::AudioTooLarge);
    size_t total = kWavHeaderSize + n + pad;
    try {
        std::string wav;
        wav.resize_and_overwrite(total, [&](char* p, size_t) {
            writeMuLawHeader(p, static_cast<uint32_t>(n), static_cast<uint32_t>(pad));
            const char* src = pcmBytes.data();
            auto* dst = reinterpret_cast<unsigned char*>(p + kWavHeaderSize);
            uint64_t i = 0;
#if defined(__SSE2__)
            i = encodeMuLawSse2(src, dst, n);
#endif
            for (; i < n; ++i) {
                float f;
                std::memcpy(&f, src + 4 * i, 4);
                dst[i] = kMuLaw.code[pcm16Index(f)];
            }
            if (pad) dst[n] = 0;
            return total;
        });
        return wav;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Error::OutOfMemory);
    }
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the table lookups of the hot loop.
struct B64Pairs {
    char pair[4096][2];
    constexpr B64Pairs() : pair{} {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = kB64[i >> 6];
            pair[i][1] = kB64[i & 63];
        }
    }
};
constexpr B64Pairs kPairs{};

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
    size_t len = bytes.size();
    size_t add = 4 * ((len + 2) / 3);
    size_t start = out.size();
    out.resize_and_overwrite(start + add, [&](char* base, size_t) {
        auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        char* o = base + start;
        size_t i = 0;
        for (; i + 3 <= len; i += 3) {
            uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
            std::memcpy(o, kPairs.pair[v >> 12], 2);
            std::memcpy(o + 2, kPairs.pair[v & 0xFFF], 2);
            o += 4;
        }
        if (size_t rest = len - i) {
            uint32_t v = uint32_t(in[i]) << 16;
            if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
            o[0] = kB64[(v >> 18) & 63];
            o[1] = kB64[(v >> 12) & 63];
            o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
            o[3] = '=';
        }
        return start + add;
    });
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

// ---- cloud requests ----

std::string commandBody(std::string_view transcription, std::string_view selectedText) {
    std::string body;
    body.reserve(40 + transcription.size() + selectedText.size());
    body += "{\"transcription\":\"";
    json::appendEscaped(body, transcription);
    body += "\",\"selected_text\":\"";
    json::appendEscaped(body, selectedText);
    body += "\"}";
    return body;
}

std::string conversationBody(const config::Config& cfg, std::span<const float> samples,
                             std::span<const conversation_history::PromptMessage> history) {
    std::string_view audio(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
    // The Gemini key as the API key: what a paste brings around it is not sent, and what is
    // sent is a secret of the log.
    const std::string_view gemini = cfg.gemini_api_key ? strutil::trimKey(*cfg.gemini_api_key) : std::string_view{};
    logging::addKeySecret(gemini);
    size_t estimate = 128 + 4 * ((audio.size() + 2) / 3) + cfg.tts_language.size() + (gemini.empty() ? 0 : gemini.size() + 24);
    for (auto& m : history) estimate += 32 + m.role.size() + m.content.size();

    std::string body;
    body.reserve(estimate);
    body += "{\"mime_type\":\"audio/pcm\",\"language\":\"";
    json::appendEscaped(body, cfg.tts_language);
    body += "\",\"audio_base64\":\"";
    appendBase64(body, audio);
    body += '"';
    if (!gemini.empty()) {
        body += ",\"gemini_api_key\":\"";
        json::appendEscaped(body, gemini);
        body += '"';
    }
    body += ",\"history\":[";
    for (size_t i = 0; i < history.size(); ++i) {
        if (i) body += ',';
        body += "{\"role\":\"";
        json::appendEscaped(body, history[i].role);
        body += "\",\"content\":\"";
        json::appendEscaped(body, history[i].content);
        body += "\"}";
    }
    body += "]}";
    return body;
}

Result<std::string> cloudTranscribe(std::string_view apiUrl, std::string_view apiKey, std::string_view pcmBytes) {
    try {
        std::string url = strutil::cat(apiUrl, "/transcribe");
        auto wav = pcmF32ToWavMuLaw(pcmBytes);
        if (!wav) return fail(wav.error());
        auto reply = httpPost(url, apiKey, "audio/wav", *wav);
        if (!reply) return fail(reply.error());
        // The text is cleaned where it arrives, so what is shown, stored and pasted is one text.
        auto text = extractJsonField(*reply, "text");
        if (!text) return text;
        return transcript_guard::withoutControls(*text);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> cloudCommand(std::string_view apiUrl, std::string_view apiKey, std::string_view transcription,
                                 std::string_view selectedText) {
    try {
        std::string url = strutil::cat(apiUrl, "/command");
        auto reply = httpPost(url, apiKey, "application/json", commandBody(transcription, selectedText));
        if (!reply) return fail(reply.error());
        auto result = extractJsonField(*reply, "result");
        if (!result) return result;
        return transcript_guard::withoutControls(*result);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<ConversationReply> cloudConversation(const config::Config& cfg, std::string_view apiKey,
                                            std::span<const float> samples,
                                            std::span<const conversation_history::PromptMessage> history) {
    try {
        std::string url = strutil::cat(cfg.api_url, "/conversation/respond");
        auto reply = httpPost(url, apiKey, "application/json", conversationBody(cfg, samples, history));
        if (!reply) return fail(reply.error());
        return parseConversationReply(*reply);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace http_util
