// Loader and saver of the user's settings file. Loading is tolerant: a key of the wrong type keeps
// its default; only an unreadable or unparsable file is an error, which the entry turns into a
// warning and the defaults. Saving composes the whole text first and replaces the file atomically.
#include "config.hpp"
#include "platform/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>

#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/strutil.hpp"

namespace config {
namespace {

constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxReadBytes = 65536;
constexpr size_t kMaxSaveBytes = 4096;
// logging::addSecret passes over shorter texts.
constexpr size_t kMinSecretBytes = 6;

// The text with its percent escapes (%40) read as the bytes they stand for.
std::string percentDecoded(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "https://user:password@host/...": the service's address is logged with each request.
void registerAddressSecrets(const AddressCredentials& found) {
    if (found.credentials.empty()) return;
    if (found.user_may_be_host) {
        // curl reads the user name as the host and the password as its port and what follows:
        // the address may be an ordinary one with an '@' in its path, query or fragment, whose
        // host the log keeps. The password alone is hidden, a short one with the host after it.
        const size_t password_at = static_cast<size_t>(found.password.data() - found.authority.data());
        const std::string_view from_password = found.authority.substr(password_at);
        const std::string_view from_colon = found.authority.substr(password_at - 1);
        logging::addSecret(found.password.size() >= kMinSecretBytes ? found.password
                           : from_password.size() >= kMinSecretBytes ? from_password
                           : from_colon.size() >= kMinSecretBytes    ? from_colon
                                                                     : found.authority);
    } else {
        // Credentials too short to be a secret of their own (they would hide ordinary words) are
        // hidden where the address shows them, together with the host they stand before.
        logging::addSecret(found.credentials.size() < kMinSecretBytes ? found.authority : found.credentials);
    }
    // The user name is no secret. The password is, whole, as the address spells it and as it is
    // sent (its percent escapes read); unlike an API key, which a service may show masked, no
    // service shows a password in part, and its pieces would hide the words it is made of
    // wherever they stand in other text.
    if (!found.password.empty()) {
        logging::addSecret(found.password);
        logging::addSecret(percentDecoded(found.password));
    }
}

// The address past its scheme and the slashes after it. Blanks before the address are no part
// of it (curl refuses it, and the log still shows it). A scheme is letters, digits, + - . from a
// letter to a colon that a slash follows; curl takes one to three slashes after it, and an
// address without a scheme too (where a "://" in its query or fragment is no scheme's).
std::string_view pastScheme(std::string_view url) {
    url.remove_prefix(std::min(url.find_first_not_of(" \t\r\n"), url.size()));
    const auto colon = url.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 && colon + 1 < url.size() && url[colon + 1] == '/' &&
                  std::isalpha(static_cast<unsigned char>(url[0]));
    for (size_t i = 0; scheme && i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    // Without a scheme, slashes before the authority ("//user:password@host") are skipped too.
    std::string_view rest = scheme ? url.substr(colon + 1) : url;
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    return rest;
}

// curl ends the authority at the first / ? or #.
std::string_view curlAuthority(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

// The credentials before the authority's last '@'.
AddressCredentials split(std::string_view authority) {
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    AddressCredentials found{authority, authority.substr(0, at), {}};
    if (auto colon = found.credentials.find(':'); colon != std::string_view::npos)
        found.password = found.credentials.substr(colon + 1);
    return found;
}

// The credentials as curl reads the address: what it sends.
AddressCredentials curlCredentialsOf(std::string_view url) { return split(curlAuthority(pastScheme(url))); }

// Whether curl takes the text as a host: a name or an address in brackets, with or without a
// colon and a port of up to five digits (65535 at most). An empty port curl takes too, but
// "user:#..." is far likelier a password than "host:#..." an address.
bool takenAsHost(std::string_view host) {
    size_t colon = host.find(':');
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 == host.size()) return true;
        if (host[close + 1] != ':') return false;
        colon = close + 1;
    }
    if (colon == std::string_view::npos) return true;
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The keys are secrets for the whole process: whatever logs later (a service that echoes a
// request, a tool's output) never shows them.
void registerSecrets(const Config& cfg) {
    if (cfg.api_key) logging::addKeySecret(*cfg.api_key);
    if (cfg.gemini_api_key) logging::addKeySecret(*cfg.gemini_api_key);
    // The password the user meant, and the one curl sends where it reads the address otherwise
    // (an '@' of the password taken as the host's start): a service may echo either.
    registerAddressSecrets(credentialsOf(cfg.api_url));
    registerAddressSecrets(curlCredentialsOf(cfg.api_url));
}

// Plain strings: taken when the key holds a JSON string, empty included.
void takeString(const json::Value& obj, const char* key, std::string& field) {
    if (const std::string* s = json::getString(obj, key)) field = *s;
}

// Optional strings: a value only for a non-empty JSON string.
void takeOptional(const json::Value& obj, const char* key, std::optional<std::string>& field) {
    const std::string* s = json::getString(obj, key);
    if (s && !s->empty())
        field = *s;
    else
        field.reset();
}

// Keys: what pasting a key gives (a line feed, spaces, a tab around it) is not part of it; a
// key that is nothing but that is no key.
void takeKey(const json::Value& obj, const char* key, std::optional<std::string>& field) {
    const std::string* s = json::getString(obj, key);
    std::string_view v = s ? strutil::trimKey(*s) : std::string_view{};
    if (!v.empty())
        field = std::string(v);
    else
        field.reset();
}

Config fromJson(const json::Value& obj) {
    Config cfg = Config::defaults();
    takeOptional(obj, "model_path", cfg.model_path);
    takeKey(obj, "api_key", cfg.api_key);
    takeString(obj, "api_url", cfg.api_url);
    takeOptional(obj, "audio_device", cfg.audio_device);
    takeOptional(obj, "audio_history_dir", cfg.audio_history_dir);
    takeString(obj, "wake_words", cfg.wake_words);
    takeString(obj, "hotkey", cfg.hotkey);
    takeString(obj, "command_hotkey", cfg.command_hotkey);
    takeString(obj, "research_hotkey", cfg.research_hotkey);
    takeString(obj, "history_hotkey", cfg.history_hotkey);
    takeString(obj, "snippets_hotkey", cfg.snippets_hotkey);
    takeString(obj, "conversation_hotkey", cfg.conversation_hotkey);
    takeString(obj, "research_tool", cfg.research_tool);
    takeString(obj, "language", cfg.language);
    takeKey(obj, "gemini_api_key", cfg.gemini_api_key);
    registerSecrets(cfg);
    takeOptional(obj, "tts_command", cfg.tts_command);
    takeOptional(obj, "tts_assets_dir", cfg.tts_assets_dir);
    takeString(obj, "tts_voice", cfg.tts_voice);
    takeString(obj, "tts_language", cfg.tts_language);
    // Rates that do not fit 32 bits unsigned keep the default rather than wrapping around.
    if (auto v = json::getInt(obj, "sample_rate"); v && *v >= 0 && *v <= 0xFFFFFFFFll)
        cfg.sample_rate = static_cast<uint32_t>(*v);
    if (auto v = json::getInt(obj, "tts_steps"); v && *v >= 1 && *v <= 64)
        cfg.tts_steps = static_cast<uint32_t>(*v);
    if (auto v = json::getBool(obj, "voice_activation_enabled")) cfg.voice_activation_enabled = *v;
    const std::string* mode = json::getString(obj, "mode");
    cfg.mode = (mode && *mode == "cloud") ? TranscribeMode::cloud : TranscribeMode::local;
    cfg._parsed = true;
    return cfg;
}

Result<std::string> underHome(std::string_view rel) {
    auto h = fsutil::homeDir();
    if (!h) return fail(h.error());
    return *h + std::string(rel);
}

void putKey(std::string& out, std::string_view key) {
    out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
}

void putString(std::string& out, std::string_view key, std::string_view value) {
    putKey(out, key);
    json::appendString(out, value);
}

void putOptional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) putString(out, key, *value);
}

void putUnsigned(std::string& out, std::string_view key, uint32_t value) {
    putKey(out, key);
    out.append(std::to_string(value));
}

}  // namespace

AddressCredentials credentialsOf(std::string_view url) {
    constexpr auto npos = std::string_view::npos;
    const std::string_view rest = pastScheme(url);
    const std::string_view authority = curlAuthority(rest);
    const auto at = authority.rfind('@');
    // The colon a password follows: one in the user part curl reads, or else the one curl reads
    // a port after (past a host in brackets), where the text before it may be a user name and
    // what follows a password holding a raw / ? or #.
    size_t colon = at == npos ? npos : authority.substr(0, at).find(':');
    bool port_colon = false;
    if (colon == npos) {
        const size_t host = at == npos ? 0 : at + 1;
        size_t from = host;
        if (host < authority.size() && authority[host] == '[') from = std::min(authority.find(']', host), authority.size());
        colon = authority.find(':', from);
        port_colon = colon != npos;
    }
    // The host follows the address's last '@': a password may hold an '@' and then any of / ? #,
    // so an address with a password and one more '@' anywhere after it is read as one password
    // up to that '@' (a little too much is hidden where the '@' was the path's, the query's or
    // the fragment's), and curl's reading is hidden as well (registerSecrets).
    const auto last = rest.rfind('@');
    if (colon == npos || last == npos || last == at || last < colon) return split(authority);
    AddressCredentials found{rest.substr(0, rest.find_first_of("/?#", last)), rest.substr(0, last),
                             rest.substr(colon + 1, last - colon - 1)};
    // Where curl takes the address as it stands, it reads a host and port before the '/', '?' or
    // '#': the text may be an ordinary address, and the name before the colon its host.
    found.user_may_be_host = port_colon && takenAsHost(authority.substr(at == npos ? 0 : at + 1));
    return found;
}

Result<std::string> configPath() { return underHome("/.velmoranyorn/config.json"); }

Result<std::string> legacyConfigPath() { return underHome("/.murrelant/config.json"); }

Result<std::string> sourcePath() {
    auto path = configPath();
    if (!path) return path;
    // As in load: only a configuration file that does not exist lets the legacy file stand in;
    // one that cannot be read (a folder, no permission, a file where its folder belongs) does not.
    struct stat st;
    if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) return path;
    auto legacy = legacyConfigPath();
    if (!legacy) return legacy;
    if (::stat(legacy->c_str(), &st) != 0) return path;
    return legacy;
}

Result<Config> loadFromPath(const std::string& path) {
    if (path.size() >= kMaxPathBytes) return fail(Error::NameTooLong);
    try {
        auto text = fsutil::readFile(path, kMaxReadBytes);
        if (!text) return fail(text.error());
        auto doc = json::parse(*text);
        if (!doc) return fail(Error::SyntaxError);
        // An array, string or number at the top is a document, but not a settings file.
        if (!doc->is_object()) return fail(Error::InvalidJson);
        return fromJson(*doc);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<Config> load() {
    auto path = configPath();
    if (!path) return fail(path.error());
    auto cfg = loadFromPath(*path);
    if (!cfg && cfg.error() == Error::FileNotFound) {
        auto legacy = legacyConfigPath();
        if (!legacy) return fail(legacy.error());
        cfg = loadFromPath(*legacy);
        if (!cfg && cfg.error() == Error::FileNotFound) return Config::defaults();
    }
    if (!cfg) return cfg;
    if (auto rc = normalizeLegacyHotkeys(*cfg); !rc) return fail(rc.error());
    return cfg;
}

Result<void> normalizeLegacyHotkeys(Config& cfg) {
    try {
        if (cfg.conversation_hotkey == "ctrl+shift+alt+c") cfg.conversation_hotkey = "ctrl+shift+alt+space";
        if (cfg.research_hotkey == "ctrl+shift+r") cfg.research_hotkey = "ctrl+alt+r";
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

std::string compose(const Config& cfg) {
    std::string out;
    out.reserve(1024);
    out.append("{\"mode\":");
    json::appendString(out, cfg.mode == TranscribeMode::cloud ? "cloud" : "local");
    putString(out, "api_url", cfg.api_url);
    putString(out, "language", cfg.language);
    putString(out, "hotkey", cfg.hotkey);
    putString(out, "command_hotkey", cfg.command_hotkey);
    putString(out, "research_hotkey", cfg.research_hotkey);
    putString(out, "history_hotkey", cfg.history_hotkey);
    putString(out, "snippets_hotkey", cfg.snippets_hotkey);
    putString(out, "conversation_hotkey", cfg.conversation_hotkey);
    putString(out, "wake_words", cfg.wake_words);
    putKey(out, "voice_activation_enabled");
    out.append(cfg.voice_activation_enabled ? "true" : "false");
    putString(out, "research_tool", cfg.research_tool);
    putString(out, "tts_voice", cfg.tts_voice);
    putString(out, "tts_language", cfg.tts_language);
    putUnsigned(out, "tts_steps", cfg.tts_steps);
    putOptional(out, "model_path", cfg.model_path);
    putOptional(out, "api_key", cfg.api_key);
    putOptional(out, "audio_history_dir", cfg.audio_history_dir);
    putOptional(out, "gemini_api_key", cfg.gemini_api_key);
    putOptional(out, "tts_command", cfg.tts_command);
    putOptional(out, "tts_assets_dir", cfg.tts_assets_dir);
    putOptional(out, "audio_device", cfg.audio_device);
    putUnsigned(out, "sample_rate", cfg.sample_rate);
    out.push_back('}');
    return out;
}

Result<void> save(const Config& cfg) {
    try {
        auto path = configPath();
        if (!path) return fail(path.error());
        // A key typed into the settings window is a secret from now on, not only once a later
        // start has loaded it.
        registerSecrets(cfg);
        std::string text = compose(cfg);
        if (text.size() > kMaxSaveBytes) return fail(Error::InvalidPath);
        // Bytes that are not UTF-8 would make the file unreadable for the loader, and every
        // setting would silently fall back to its default at the next start.
        if (!json::parse(text)) return fail(Error::InvalidUtf8);
        auto slash = path->rfind('/');
        if (slash != std::string::npos && slash > 0) {
            if (auto rc = fsutil::ensureFolder(path->substr(0, slash), 0700); !rc) return rc;
        }
        return fsutil::writeFileAtomic(*path, text, 0600);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace config
