// The speak operation: clean the text, choose the speaking language, speak with the local engine,
// and when that fails hand the text to the configured speech command or to espeak / spd-say.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "supertonic.hpp"
#include "tts.hpp"

namespace tts {

namespace {

constexpr std::string_view kLanguages[] = {"en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et",
                                           "fi", "fr", "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl",
                                           "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// spd-say takes the text itself as an argument; longer texts go nowhere.
constexpr size_t kSpdSayMax = 3999;
// espeak copies the path after -f into a buffer of 200 bytes.
constexpr size_t kEspeakPathMax = 199;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool isSupportedLanguage(std::string_view code) {
    if (code.size() != 2) return false;
    for (auto l : kLanguages)
        if (equalsIgnoreCase(code, l)) return true;
    return false;
}

std::string_view resolveLanguage(std::string_view configured, std::string_view detected) {
    if (configured.empty() || equalsIgnoreCase(configured, "auto"))
        return isSupportedLanguage(detected) ? detected : "en";
    return isSupportedLanguage(configured) ? configured : "en";
}

std::string tempTextDir() {
    std::string dir = fsutil::tmpDir();
    std::string_view d(dir);
    while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.remove_suffix(1);
    return std::string(d);
}

Result<std::string> writeTempText(std::string_view text) {
    int64_t ns = fsutil::wallNs();
    std::string path = strutil::cat(tempTextDir(), "/velmoranyorn-tts-", ns > 0 ? ns : 0, ".txt");
    // Private to the user (the text may be a personal reply), and created here: never written
    // through a planted link nor into a file someone else made at the name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fsutil::noFollowError(path, errno));
    Result<void> rc;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = fail(errors::fromErrno(errno));
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
    if (!rc) {
        ::unlink(path.c_str());
        return fail(rc.error());
    }
    return path;
}

// Speech lasts about 70 ms per character at the speaking rate; three times that and 30 s to
// start bound a player or a synthesizer that speaks the text.
int64_t speakingLimitMs(size_t text_bytes) { return process::limitMs(30000, text_bytes, 200.0); }

Result<void> run(const std::vector<std::string>& argv, size_t text_bytes, std::string cwd) {
    process::Options opts;
    opts.timeout_ms = speakingLimitMs(text_bytes);
    opts.cwd = std::move(cwd);
    auto r = process::run(argv, opts);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::TtsCommandFailed);
    return {};
}

bool commandExists(std::string_view program) {
    process::Options opts;
    opts.timeout_ms = 5000;
    auto r = process::run({"which", std::string(program)}, opts);
    return r && r->ok();
}

Result<void> runCustomCommand(const config::Config& cfg, const std::string& command, const std::string& text_path,
                              std::string_view language) {
    process::Options opts;
    opts.capture = false;  // streams connected to nothing
    opts.timeout_ms = speakingLimitMs(process::fileBytes(text_path));
    try {
        opts.extra_env = {
            {"VELMORANYORN_TTS_TEXT_FILE", text_path},
            {"VELMORANYORN_TTS_LANGUAGE", std::string(language)},
            {"VELMORANYORN_TTS_VOICE", cfg.tts_voice},
            {"VELMORANYORN_TTS_STEPS", std::to_string(cfg.tts_steps)},
        };
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    auto r = process::run({"sh", "-lc", command}, opts);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::TtsCommandFailed);
    return {};
}

Result<void> runPlatformFallback(const std::string& text_path, std::string_view text) {
    if (commandExists("espeak")) {
        // espeak keeps at most 199 bytes of its -f argument and fails on a longer path (a text
        // file under a long TMPDIR): that one is named relative to its folder, where espeak runs.
        const auto slash = text_path.rfind('/');
        if (text_path.size() <= kEspeakPathMax || slash == std::string::npos || slash == 0)
            return run({"espeak", "-s", "195", "-f", text_path}, text.size());
        return run({"espeak", "-s", "195", "-f", text_path.substr(slash + 1)}, text.size(), text_path.substr(0, slash));
    }
    // "--" ends the options, so a text that starts with a dash is spoken and not parsed.
    if (commandExists("spd-say") && text.size() <= kSpdSayMax) return run({"spd-say", "-w", "--", std::string(text)}, text.size());
    return fail(Error::NoTtsBackend);
}

Result<void> speak(const config::Config& cfg, std::string_view text, std::string_view language_hint) {
    // A stop signal ends the speaking (process::cancelled): the player, synthesizer or speech
    // command is killed and no other is tried.
    try {
        const std::string cleaned = sanitizeForSpeech(text);
        const std::string_view trimmed = strutil::trim(cleaned);
        if (trimmed.empty()) return {};
        const std::string_view lang = resolveLanguage(cfg.tts_language, language_hint);

        auto native = supertonic::speak(cfg, trimmed, lang);
        if (native) return {};
        if (native.error() == Error::Cancelled) return native;
        if (native.error() != Error::AssetsNotFound)
            logging::warn("native supertonic failed: ", native.error(), ", falling back");

        auto path = writeTempText(trimmed);
        if (!path) return fail(path.error());
        Result<void> rc;
        if (cfg.tts_command && !strutil::trim(*cfg.tts_command).empty())
            rc = runCustomCommand(cfg, *cfg.tts_command, *path, lang);
        else
            rc = runPlatformFallback(*path, trimmed);
        ::unlink(path->c_str());
        return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace tts
