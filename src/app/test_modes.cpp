// Command-line test and speech modes: transcribe a raw PCM file through the cloud service or the
// local recognizer, retranscribe a stored capture, speak or synthesise words, and round-trip a
// text through speech synthesis and local recognition. No window, no thread.
#include "app/test_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "api_client.hpp"
#include "app/app.hpp"
#include "inference.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "supertonic.hpp"
#include "transcript_guard.hpp"
#include "tts.hpp"

namespace app {
namespace {

// Compared with >=, so the longest path readWholeFile accepts is 4095 bytes; anything longer fails
// before open is called.
constexpr size_t kMaxPath = 4096;

// A value that is present but empty counts as unset. Callers dereference the optional only after
// this has returned true.
bool isSet(const std::optional<std::string>& s) { return s && !s->empty(); }

// The argument right after the mode word, when there is one.
const std::string* secondArg() {
    // Index 0 is the program and 1 the mode word. Null means the argument is missing; an empty
    // string given on the command line still counts as present.
    const auto& a = args();
    return a.size() > 2 ? &a[2] : nullptr;
}

// Transcripts of the test modes go to standard error without a level word, made safe as a log
// line is: a service that echoes a key in its transcript shows no part of it, and a control
// character in it (a line end, an escape sequence) cannot pass for a line of the program's own.
void printText(std::string_view text) {
    std::string line = logging::sanitize(text);
    // Added after sanitizing, so that this line end is not treated like one that came with the
    // transcript.
    line.push_back('\n');
    logging::writeRaw(line);
}

// Closes the descriptor on every way out of readWholeFile; a negative number means there is
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<float> samplesOf(std::string_view bytes) {
    // The division drops an incomplete last sample: 10 bytes give 2 floats and the last 2 bytes
    // are ignored.
    std::vector<float> out(bytes.size() / 4);
    // Copied rather than cast, because the bytes need not be aligned for float. The check keeps a
    // possibly null data() of an empty vector away from memcpy.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The file's bytes are sent as they are, with no header skipped and no conversion.
// getTranscription hands the same call the bytes of 32-bit float samples, so the file has to hold
// those too.
Result<void> testFile(config::Config& cfg) {
    const std::string* path = secondArg();
    if (!path) {
        logging::error("usage: velmoranyorn --test <pcm_file>");
        return fail(Error::MissingArg);
    }
    if (!isSet(cfg.api_key)) return fail(Error::NoApiKey);
    logging::info("reading: ", *path);
    auto bytes = readWholeFile(*path);
    if (!bytes) return fail(bytes.error());
    logging::info("sending ", bytes->size(), " bytes to ", cfg.api_url, "/transcribe");
    auto text = api_client::cloudTranscribeUsable(cfg, *cfg.api_key, *bytes, transcript_guard::isUsable);
    if (!text) {
        logging::error("transcribe failed: ", text.error());
        return fail(text.error());
    }
    printText(*text);
    return {};
}

// Unlike localFallback, this does not put the transcript through transcript_guard, so a degenerate
// one is printed too. The model is loaded before the file is read, so a bad model is reported
// ahead of a bad path.
Result<void> localTestFile(config::Config& cfg) {
    const std::string* path = secondArg();
    if (!path) {
        logging::error("usage: velmoranyorn --test-local <pcm_file>");
        return fail(Error::MissingArg);
    }
    if (!isSet(cfg.model_path)) return fail(Error::NoModelPath);
    auto engine = inference::InferenceEngine::init(*cfg.model_path);
    if (!engine) return fail(engine.error());
    logging::info("reading: ", *path);
    auto bytes = readWholeFile(*path);
    if (!bytes) return fail(bytes.error());
    // Fewer than 4 bytes hold no whole sample, and the recognizer would be given an empty span.
    if (bytes->size() < 4) return fail(Error::InvalidPcm);
    std::vector<float> samples = samplesOf(*bytes);
    auto result = engine->transcribe(samples);
    if (!result) return fail(result.error());
    printText(result->text);
    return {};
}

Result<void> conversationE2E(config::Config& cfg) {
    std::string expected = joinWords(args(), 2);
    if (expected.empty()) {
        logging::error("usage: velmoranyorn --conversation-e2e \"text to round-trip\"");
        return fail(Error::MissingArg);
    }
    if (!isSet(cfg.model_path)) return fail(Error::NoModelPath);
    // A private folder for the round trip's files, removed with everything in it whatever
    // happens: ffmpeg -y writes there, where nobody else can plant a link.
    auto dir = fsutil::TempDir::make("velmoranyorn-conversation-e2e-");
    if (!dir) return fail(dir.error());
    const std::string wav = dir->file("speech.wav");
    const std::string f32 = dir->file("speech.f32");
    // Only the synthesizer gets the cleaned text. The comparison below uses the words as typed, so
    // a word that cleaning changes can make the round trip fail.
    std::string cleaned = tts::sanitizeForSpeech(expected);
    if (auto r = supertonic::generateToFile(cfg, cleaned, cfg.language, wav); !r) return fail(r.error());
    if (auto r = wavToF32Pcm(wav, f32, cfg.sample_rate); !r) return fail(r.error());
    auto samples = readF32Pcm(f32);
    if (!samples) return fail(samples.error());
    auto engine = inference::InferenceEngine::init(*cfg.model_path);
    if (!engine) return fail(engine.error());
    auto result = engine->transcribe(*samples);
    if (!result) return fail(result.error());
    std::string want = normalizeRoundTripText(expected);
    std::string got = normalizeRoundTripText(result->text);
    // Written before the comparison, so both texts can be read whether the run passes or fails.
    logging::writeRaw(
        strutil::cat("expected: ", logging::sanitize(expected), "\ntranscript: ", logging::sanitize(result->text), "\n"));
    if (!roundTripEquivalent(want, got)) {
        // The normalized forms hold only a-z, 0-9 and spaces, so they go into the line without
        // sanitizing.
        logging::error("conversation e2e mismatch: expected normalized \"", want, "\", got \"", got, "\"");
        return fail(Error::TranscriptMismatch);
    }
    return {};
}

// Every mode body turns an allocation failure into OutOfMemory.
template <typename F>
Result<void> guarded(F&& body) {
    // When the handler runs, the body's locals are already destroyed, so its temporary folder and
    // open descriptor are released. Other exception types pass through.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace

// Returns an empty text when `first` is past the end or all the words are empty, which the callers
// that require text take as a missing argument. An empty word in the middle still gets its space:
// "a", "", "b" gives "a" and "b" with two spaces between them.
std::string joinWords(std::span<const std::string> words, size_t first) {
    std::string out;
    for (size_t i = first; i < words.size(); ++i) {
        if (!out.empty()) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

Result<std::string> readWholeFile(const std::string& path) {
    if (path.size() >= kMaxPath) return fail(Error::NameTooLong);
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(errors::fromErrno(errno));
    struct stat st {};
    // The error value is built from errno before f's destructor calls close, which could change
    // errno.
    if (::fstat(f.fd, &st) != 0) return fail(errors::fromErrno(errno));
    // The size seen here is the upper limit: bytes appended later are not read, and a file that
    // reports size 0, such as a pipe, gives an empty string without a read.
    std::string buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    size_t n = 0;
    while (n < buf.size()) {
        ssize_t r = ::read(f.fd, buf.data() + n, buf.size() - n);
        if (r < 0) {
            // A signal came before any byte was read; nothing is lost, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        // The file became shorter after fstat. The resize below cuts off the zeros that were never
        // overwritten.
        if (r == 0) break;
        n += static_cast<size_t>(r);
    }
    buf.resize(n);
    return buf;
}

// The first pass lower-cases and turns each run of other bytes into one space, the second rewrites
// whole words. "OK, it's 5!" becomes "ok it s 5 " and then "okay it s 5". Bytes of non-ASCII
// letters separate words too, so "Café au" gives "caf au".
std::string normalizeRoundTripText(std::string_view text) {
    std::string spaced;
    // Starts true so that leading punctuation adds no space.
    bool separated = true;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            spaced.push_back(static_cast<char>(c));
            separated = false;
        } else if (c >= 'A' && c <= 'Z') {
            spaced.push_back(static_cast<char>(c - 'A' + 'a'));
            separated = false;
        } else {
            if (!separated) spaced.push_back(' ');
            separated = true;
        }
    }
    std::string out;
    std::string_view rest = spaced;
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string_view word = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (word.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        // Compared as a whole word, so the "ok" inside "token" stays.
        out.append(word == "ok" ? std::string_view("okay") : word);
    }
    return out;
}

// Expects both texts already normalized. The match is exact: "5" against "five" is a mismatch.
bool roundTripEquivalent(std::string_view a, std::string_view b) { return a == b; }

Result<void> wavToF32Pcm(const std::string& wav_path, const std::string& out_path, uint32_t sample_rate) {
    process::Options opts;
    // The time limit takes the WAV's size into account as well as the base of 30000 ms, so a long
    // recording is not held to the limit of a short one.
    opts.timeout_ms = process::limitMs(30000, process::fileBytes(wav_path), 0.01);
    // f32le output has no header, which is why readF32Pcm can copy the file straight into floats.
    auto r = process::run({"ffmpeg", "-y", "-loglevel", "error", "-i", wav_path, "-ac", "1", "-ar",
                           std::to_string(sample_rate), "-f", "f32le", out_path},
                          opts);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::FfmpegFailed);
    return {};
}

// A successful result holds at least one sample, so conversationE2E passes it on without a check
// of its own.
Result<std::vector<float>> readF32Pcm(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() < 4) return fail(Error::InvalidPcm);
    return samplesOf(*bytes);
}

Result<void> runTestFile(config::Config& cfg) {
    return guarded([&] { return testFile(cfg); });
}

Result<void> runLocalTestFile(config::Config& cfg) {
    return guarded([&] { return localTestFile(cfg); });
}

Result<void> runRetranscribeHistory(config::Config& cfg) {
    return guarded([&]() -> Result<void> {
        const std::string* base = secondArg();
        if (!base) {
            logging::error("usage: velmoranyorn --retranscribe-history <history_base_name>");
            return fail(Error::MissingArg);
        }
        // Two outcomes in one: r itself fails when there is no text to print, r->stored when there
        // is a text but keeping it failed.
        auto r = api_client::retranscribeAndStore(cfg, *base);
        if (!r) return fail(r.error());
        // The paid-for text is printed either way; a transcript that could not be stored
        // still fails the run, as the capture keeps its old transcript (or none).
        printText(r->text);
        if (!r->stored) return fail(r->stored.error());
        return {};
    });
}

Result<void> runSay(config::Config& cfg) {
    return guarded([&]() -> Result<void> {
        std::string text = joinWords(args(), 2);
        if (text.empty()) {
            logging::error("usage: velmoranyorn --say \"text to speak\"");
            return fail(Error::MissingArg);
        }
        return tts::speak(cfg, text, cfg.language);
    });
}

// Calls the synthesizer directly instead of tts::speak, so it cleans the text itself first.
Result<void> runTtsWav(config::Config& cfg) {
    return guarded([&]() -> Result<void> {
        const std::string* out = secondArg();
        if (!out) {
            logging::error("usage: velmoranyorn --tts-wav OUT.wav \"text\"");
            return fail(Error::MissingArg);
        }
        // Words start at index 3 because index 2 is the output file: "--tts-wav a.wav hello there"
        // speaks "hello there".
        std::string text = joinWords(args(), 3);
        std::string cleaned = tts::sanitizeForSpeech(text);
        if (auto r = supertonic::generateToFile(cfg, cleaned, cfg.language, *out); !r) return fail(r.error());
        logging::info("wrote ", *out);
        return {};
    });
}

Result<void> runConversationE2E(config::Config& cfg) {
    return guarded([&] { return conversationE2E(cfg); });
}

}  // namespace app
