// The user's settings: one JSON file, $HOME/.velmoranyorn/config.json, with a read-only legacy
// fallback $HOME/.murrelant/config.json. Loaded once at start, written only by the settings window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace config {

enum class TranscribeMode : uint8_t { local = 0, cloud = 1 };

// The built-in address of the cloud service.
inline constexpr const char* kDefaultApiUrl = "https://api.velmoranyorn.app";

struct Config {
    std::optional<std::string> model_path;
    std::optional<std::string> api_key;
    std::string api_url = kDefaultApiUrl;
    std::optional<std::string> audio_device;
    std::optional<std::string> audio_history_dir;
    std::string wake_words = "yorn, hey";
    std::string hotkey = "ctrl+shift+d";
    std::string command_hotkey = "ctrl+alt+j";
    std::string research_hotkey = "ctrl+alt+r";
    std::string history_hotkey = "ctrl+shift+alt+h";
    std::string snippets_hotkey = "ctrl+shift+alt+s";
    std::string conversation_hotkey = "ctrl+shift+alt+space";
    std::string research_tool = "codex";
    std::string language = "en";
    std::optional<std::string> gemini_api_key;
    std::optional<std::string> tts_command;
    std::optional<std::string> tts_assets_dir;
    std::string tts_voice = "F1";
    std::string tts_language = "auto";
    uint32_t sample_rate = 16000;
    uint32_t tts_steps = 4;
    bool voice_activation_enabled = false;
    TranscribeMode mode = TranscribeMode::local;
    bool _parsed = false;  // set by every successful load

    // The built-in default record.
    static Config defaults() { return Config{}; }
    // Strings are owned by the record (std::string); kept for symmetry with the other records.
    void deinit() {}

    bool operator==(const Config&) const = default;
};

// The credentials an address carries, as the user meant them: "scheme://user:password@host/..."
// and the same without the scheme, also where the password holds a raw / ? # or @ that curl
// would end it at (curl refuses such an address, or sends part of the password, or reads it as a
// port). The address being ambiguous, a password runs from the user's colon to the last '@' of
// the whole address; so an address with a colon before its first / ? # and an '@' after it
// ("host:8080/v1?contact=ops@example.test") holds one, and curl's reading of it holds none.
// Views into the address; empty where it holds none.
struct AddressCredentials {
    std::string_view authority;    // "user:password@host:port"
    std::string_view credentials;  // "user:password"
    std::string_view password;     // "password" (empty without a colon)
    // curl reads the user name as the host and the password as its port and what follows, so the
    // user name is the host of an ordinary address with an '@' past its port.
    bool user_may_be_host = false;
};
AddressCredentials credentialsOf(std::string_view url);

Result<std::string> configPath();
Result<std::string> legacyConfigPath();
// The file load reads, which is where a setting is changed by hand: the configuration file, or
// the legacy file while only that one is there (a new configuration file holding one key would
// hide every setting the legacy file gives). What the disk holds now, so it names the file the
// next start reads.
Result<std::string> sourcePath();
// NameTooLong for a path of 4096 bytes or more; the file's open/read errors; SyntaxError for
// text that is not JSON (only the first 65,536 bytes are read); InvalidJson when the top level
// is not an object.
Result<Config> loadFromPath(const std::string& path);
// The configuration file, else the legacy file, else the defaults (silently).
Result<Config> load();
// Rewrites two outdated hotkey values in memory (the file changes at the next save).
Result<void> normalizeLegacyHotkeys(Config& cfg);
// The compact one-line JSON text that save writes (fixed key order).
std::string compose(const Config& cfg);
// Writes the file atomically with mode 0600, creating $HOME/.velmoranyorn (one level) when
// missing; InvalidPath when the text exceeds 4096 bytes, InvalidUtf8 when a string is not UTF-8
// (the loader could not read the file back). A failed save leaves the old file as it was.
Result<void> save(const Config& cfg);

}  // namespace config
