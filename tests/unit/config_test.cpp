// Loading (missing, legacy, broken, wrong types, every optional field) and saving (round trip,
// key order, size limit, file mode) of the settings file, each under a private HOME.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"

namespace {

using config::Config;

class ConfigFile : public ::testing::Test {
protected:
    std::string root, home;
    std::string oldHome;
    bool hadHome = false;

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) {
            hadHome = true;
            oldHome = h;
        }
        auto d = fsutil::makeTempDir("vy-config-test-");
        ASSERT_TRUE(d.has_value());
        root = *d;
        home = root + "/home";
        ASSERT_TRUE(fsutil::makeDir(home).has_value());
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (hadHome)
            ::setenv("HOME", oldHome.c_str(), 1);
        else
            ::unsetenv("HOME");
        fsutil::removeTree(root);
    }

    std::string dataDir() const { return home + "/.velmoranyorn"; }
    std::string cfgPath() const { return dataDir() + "/config.json"; }
    std::string legacyPath() const { return home + "/.murrelant/config.json"; }

    void writeAt(const std::string& path, std::string_view text, unsigned mode = 0644) {
        auto slash = path.rfind('/');
        ASSERT_TRUE(fsutil::makeDirs(path.substr(0, slash)).has_value());
        ASSERT_TRUE(fsutil::writeFile(path, text, mode).has_value());
    }
    void writeConfig(std::string_view text) { writeAt(cfgPath(), text); }
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    static std::vector<std::string> listDir(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
        }
        return names;
    }
};

TEST_F(ConfigFile, PathsFollowHome) {
    EXPECT_EQ(config::configPath().value(), home + "/.velmoranyorn/config.json");
    EXPECT_EQ(config::legacyConfigPath().value(), home + "/.murrelant/config.json");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(config::configPath().value(), "/.velmoranyorn/config.json");
    ::unsetenv("HOME");
    EXPECT_EQ(config::configPath().error(), Error::NoHomeDir);
    EXPECT_EQ(config::load().error(), Error::NoHomeDir);
    EXPECT_EQ(config::save(Config::defaults()).error(), Error::NoHomeDir);
}

TEST_F(ConfigFile, NoFileAnywhereGivesTheDefaults) {
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(*cfg, Config::defaults());
    EXPECT_FALSE(cfg->_parsed);
    EXPECT_EQ(cfg->api_url, config::kDefaultApiUrl);
    EXPECT_EQ(cfg->wake_words, "yorn, hey");
    EXPECT_EQ(cfg->sample_rate, 16000u);
    EXPECT_EQ(cfg->tts_steps, 4u);
    EXPECT_EQ(cfg->mode, config::TranscribeMode::local);
    EXPECT_FALSE(cfg->api_key.has_value());
    EXPECT_FALSE(fsutil::exists(dataDir()));  // loading creates nothing
}

TEST_F(ConfigFile, LegacyFileIsReadAndNeverWritten) {
    const std::string legacy = R"({"api_key":"old-key","hotkey":"ctrl+alt+d","conversation_hotkey":"ctrl+shift+alt+c","research_hotkey":"ctrl+shift+r"})";
    writeAt(legacyPath(), legacy);
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->_parsed);
    EXPECT_EQ(cfg->api_key, "old-key");
    EXPECT_EQ(cfg->hotkey, "ctrl+alt+d");
    // Outdated hotkeys are rewritten in memory.
    EXPECT_EQ(cfg->conversation_hotkey, "ctrl+shift+alt+space");
    EXPECT_EQ(cfg->research_hotkey, "ctrl+alt+r");

    ASSERT_TRUE(config::save(*cfg).has_value());
    EXPECT_EQ(slurp(legacyPath()), legacy);
    EXPECT_EQ(modeOf(dataDir()), 0700u);
    auto again = config::load();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *cfg);

    // Once the new file exists, the legacy one is ignored.
    writeAt(legacyPath(), R"({"api_key":"other"})");
    EXPECT_EQ(config::load()->api_key, "old-key");
}

TEST_F(ConfigFile, LegacyHotkeysOnlyExactValues) {
    struct Row {
        std::string conv, research, wantConv, wantResearch;
    };
    const Row rows[] = {
        {"ctrl+shift+alt+c", "ctrl+shift+r", "ctrl+shift+alt+space", "ctrl+alt+r"},
        {"CTRL+SHIFT+ALT+C", "ctrl+shift+r ", "CTRL+SHIFT+ALT+C", "ctrl+shift+r "},
        {"ctrl+alt+c", "", "ctrl+alt+c", ""},
    };
    for (const auto& r : rows) {
        Config c;
        c.conversation_hotkey = r.conv;
        c.research_hotkey = r.research;
        ASSERT_TRUE(config::normalizeLegacyHotkeys(c).has_value());
        EXPECT_EQ(c.conversation_hotkey, r.wantConv);
        EXPECT_EQ(c.research_hotkey, r.wantResearch);
    }
}

TEST_F(ConfigFile, ValueRules) {
    struct Row {
        std::string json;
        std::function<bool(const Config&)> check;
    };
    using M = config::TranscribeMode;
    const Row rows[] = {
        {R"({"mode":"cloud"})", [](const Config& c) { return c.mode == M::cloud; }},
        {R"({"mode":"Cloud"})", [](const Config& c) { return c.mode == M::local; }},
        {R"({"mode":"CLOUD"})", [](const Config& c) { return c.mode == M::local; }},
        {R"({"mode":"cloud "})", [](const Config& c) { return c.mode == M::local; }},
        {R"({"mode":"local"})", [](const Config& c) { return c.mode == M::local; }},
        {R"({"mode":1})", [](const Config& c) { return c.mode == M::local; }},
        {R"({"tts_steps":0})", [](const Config& c) { return c.tts_steps == 4; }},
        {R"({"tts_steps":65})", [](const Config& c) { return c.tts_steps == 4; }},
        {R"({"tts_steps":-3})", [](const Config& c) { return c.tts_steps == 4; }},
        {R"({"tts_steps":"8"})", [](const Config& c) { return c.tts_steps == 4; }},
        {R"({"tts_steps":8.0})", [](const Config& c) { return c.tts_steps == 4; }},
        {R"({"tts_steps":1})", [](const Config& c) { return c.tts_steps == 1; }},
        {R"({"tts_steps":64})", [](const Config& c) { return c.tts_steps == 64; }},
        {R"({"sample_rate":"48000"})", [](const Config& c) { return c.sample_rate == 16000; }},
        {R"({"sample_rate":48000})", [](const Config& c) { return c.sample_rate == 48000; }},
        {R"({"sample_rate":44100.0})", [](const Config& c) { return c.sample_rate == 16000; }},
        {R"({"sample_rate":-1})", [](const Config& c) { return c.sample_rate == 16000; }},
        {R"({"sample_rate":4294967295})", [](const Config& c) { return c.sample_rate == 4294967295u; }},
        {R"({"sample_rate":4294967296})", [](const Config& c) { return c.sample_rate == 16000; }},
        {R"({"sample_rate":18446744073709551615})", [](const Config& c) { return c.sample_rate == 16000; }},
        {R"({"voice_activation_enabled":"true"})", [](const Config& c) { return !c.voice_activation_enabled; }},
        {R"({"voice_activation_enabled":1})", [](const Config& c) { return !c.voice_activation_enabled; }},
        {R"({"voice_activation_enabled":true})", [](const Config& c) { return c.voice_activation_enabled; }},
        {R"({"hotkey":""})", [](const Config& c) { return c.hotkey.empty(); }},
        {R"({"hotkey":null})", [](const Config& c) { return c.hotkey == "ctrl+shift+d"; }},
        {R"({"hotkey":["ctrl+d"]})", [](const Config& c) { return c.hotkey == "ctrl+shift+d"; }},
        {R"({"api_url":""})", [](const Config& c) { return c.api_url.empty(); }},
        {R"({"api_url":{}})", [](const Config& c) { return c.api_url == config::kDefaultApiUrl; }},
        {R"({"api_key":""})", [](const Config& c) { return !c.api_key.has_value(); }},
        {R"({"api_key":42})", [](const Config& c) { return !c.api_key.has_value(); }},
        // A pasted key brings a line end or spaces along; they are no part of it.
        {R"({"api_key":"sk-pasted-0123\n","gemini_api_key":"\tgm-pasted-4567 "})",
         [](const Config& c) { return c.api_key == "sk-pasted-0123" && c.gemini_api_key == "gm-pasted-4567"; }},
        {R"({"api_key":" sk-a b \r\n"})", [](const Config& c) { return c.api_key == "sk-a b"; }},
        {R"({"api_key":" \t\r\n ","gemini_api_key":"\n"})",
         [](const Config& c) { return !c.api_key && !c.gemini_api_key; }},
        {R"({"model_path":false})", [](const Config& c) { return !c.model_path.has_value(); }},
        {R"({"unknown":"x","HOTKEY":"y"})", [](const Config& c) { return c.hotkey == "ctrl+shift+d"; }},
        {R"({"hotkey":"a","hotkey":"b"})", [](const Config& c) { return c.hotkey == "b"; }},
        {R"({"language":"de","wake_words":"","tts_voice":"M2","tts_language":"fr","research_tool":"claude"})",
         [](const Config& c) {
             return c.language == "de" && c.wake_words.empty() && c.tts_voice == "M2" && c.tts_language == "fr" &&
                    c.research_tool == "claude";
         }},
        {"{}", [](const Config& c) {
             Config d = Config::defaults();
             d._parsed = true;
             return c == d;
         }},
    };
    for (const auto& r : rows) {
        writeConfig(r.json);
        auto cfg = config::load();
        ASSERT_TRUE(cfg.has_value()) << r.json;
        EXPECT_TRUE(cfg->_parsed) << r.json;
        EXPECT_TRUE(r.check(*cfg)) << r.json;
    }
}

TEST_F(ConfigFile, EveryOptionalField) {
    writeConfig(R"({"model_path":"/m/model.onnx","api_key":"k","audio_device":"hw:1","audio_history_dir":"/h",
                    "gemini_api_key":"g","tts_command":"say \"$1\"","tts_assets_dir":"/a"})");
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->model_path, "/m/model.onnx");
    EXPECT_EQ(cfg->api_key, "k");
    EXPECT_EQ(cfg->audio_device, "hw:1");
    EXPECT_EQ(cfg->audio_history_dir, "/h");
    EXPECT_EQ(cfg->gemini_api_key, "g");
    EXPECT_EQ(cfg->tts_command, "say \"$1\"");
    EXPECT_EQ(cfg->tts_assets_dir, "/a");
}

TEST_F(ConfigFile, SourcePathIsTheFileLoadReads) {
    // A message that tells the user to change a setting by hand names this file: naming the new
    // file while the settings came from the legacy one would have the user write a file that
    // hides every legacy setting; naming the legacy one while a new file exists would change
    // nothing. Each file says which one it is, so a load that succeeds proves the choice.
    struct Row {
        const char* name;
        std::function<void()> setup;
        bool legacy_named;
    };
    auto mainFile = [&] { writeConfig(R"({"audio_device":"from-main"})"); };
    auto legacyFile = [&] { writeAt(legacyPath(), R"({"audio_device":"from-legacy"})"); };
    const Row rows[] = {
        {"neither", [] {}, false},
        {"main", mainFile, false},
        {"legacy", legacyFile, true},
        {"both", [&] { mainFile(), legacyFile(); }, false},
        {"broken main", [&] { writeConfig("{"), legacyFile(); }, false},
        {"folder as main", [&] {
             ASSERT_TRUE(fsutil::makeDirs(cfgPath()).has_value());
             legacyFile();
         }, false},
        {"file as data folder", [&] { writeAt(dataDir(), "x"), legacyFile(); }, false},
        {"dangling link as main", [&] {
             ASSERT_TRUE(fsutil::makeDirs(dataDir()).has_value());
             ASSERT_EQ(::symlink((home + "/gone.json").c_str(), cfgPath().c_str()), 0);
             legacyFile();
         }, true},
        {"legacy folder only", [&] { ASSERT_TRUE(fsutil::makeDirs(home + "/.murrelant").has_value()); }, false},
    };
    for (const Row& r : rows) {
        fsutil::removeTree(dataDir());
        fsutil::removeTree(home + "/.murrelant");
        r.setup();
        auto named = config::sourcePath();
        ASSERT_TRUE(named.has_value()) << r.name;
        EXPECT_EQ(*named, r.legacy_named ? legacyPath() : cfgPath()) << r.name;
        if (auto cfg = config::load(); cfg && cfg->audio_device) {
            EXPECT_EQ(*cfg->audio_device, r.legacy_named ? "from-legacy" : "from-main") << r.name;
        }
    }
    ::unsetenv("HOME");
    EXPECT_EQ(config::sourcePath().error(), Error::NoHomeDir);
}

TEST_F(ConfigFile, LoadFailures) {
    struct Row {
        std::string text;
        Error expect;
    };
    std::string big = R"({"hotkey":")" + std::string(70000, 'x') + R"("})";
    const Row rows[] = {
        {"{ not json", Error::SyntaxError},
        {"", Error::SyntaxError},
        {R"({"hotkey":"ctrl+d",})", Error::SyntaxError},
        {"{\"hotkey\":\"\xff\xfe\"}", Error::SyntaxError},  // not UTF-8
        {big, Error::SyntaxError},                         // only the first 65,536 bytes are read
        {R"(["mode","cloud"])", Error::InvalidJson},
        {R"("cloud")", Error::InvalidJson},
        {"null", Error::InvalidJson},
        {"42", Error::InvalidJson},
    };
    for (const auto& r : rows) {
        writeConfig(r.text);
        auto cfg = config::load();
        ASSERT_FALSE(cfg.has_value()) << r.text.substr(0, 40);
        EXPECT_EQ(cfg.error(), r.expect) << r.text.substr(0, 40);
        // The broken file is left alone.
        EXPECT_EQ(slurp(cfgPath()), r.text);
    }
    // A broken new file does not fall back to the legacy one.
    writeAt(legacyPath(), R"({"api_key":"legacy"})");
    writeConfig("{");
    EXPECT_EQ(config::load().error(), Error::SyntaxError);
    // A folder in place of the file.
    ::unlink(cfgPath().c_str());
    ASSERT_TRUE(fsutil::makeDir(cfgPath()).has_value());
    EXPECT_EQ(config::load().error(), Error::IsDir);
}

TEST_F(ConfigFile, ReadLimitIs65536Bytes) {
    // Valid JSON of exactly 65,536 bytes loads; one more byte cuts it.
    std::string head = R"({"hotkey":")";
    std::string tail = R"("})";
    std::string exact = head + std::string(65536 - head.size() - tail.size(), 'k') + tail;
    ASSERT_EQ(exact.size(), 65536u);
    writeConfig(exact);
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->hotkey.size(), 65536 - head.size() - tail.size());
    writeConfig(exact + " ");  // trailing space beyond the limit is not read: still valid
    EXPECT_TRUE(config::load().has_value());
    std::string over = head + std::string(65537 - head.size() - tail.size(), 'k') + tail;
    writeConfig(over);
    EXPECT_EQ(config::load().error(), Error::SyntaxError);
}

TEST_F(ConfigFile, PathLimitAndOpenErrors) {
    std::string longPath = "/vy-missing/" + std::string(4096 - 12, 'p');
    ASSERT_EQ(longPath.size(), 4096u);
    EXPECT_EQ(config::loadFromPath(longPath).error(), Error::NameTooLong);
    std::string under = "/vy-missing/" + std::string(4095 - 12, 'p');
    EXPECT_NE(config::loadFromPath(under).error(), Error::NameTooLong);
    EXPECT_EQ(config::loadFromPath(home + "/none.json").error(), Error::FileNotFound);
    if (::geteuid() != 0) {  // root reads anything
        writeConfig("{}");
        ::chmod(cfgPath().c_str(), 0);
        EXPECT_EQ(config::load().error(), Error::AccessDenied);
    }
}

Config hostile() {
    Config c;
    c.mode = config::TranscribeMode::cloud;
    c.api_url = "http://127.0.0.1:9/x?a=\"b\"&c=\\d";
    c.language = "";
    c.hotkey = "ctrl+\"\\";
    c.command_hotkey = std::string("nul\0byte", 8);
    c.research_hotkey = "\x01\x02\x1f\x7f";
    c.history_hotkey = "line\nfeed\rcarriage\ttab";
    c.snippets_hotkey = "\xc3\xa4\xc3\xb6\xc3\xbc \xe6\xb0\xb4 \xf0\x9f\x8e\xa4";
    c.conversation_hotkey = "}{][,:";
    c.wake_words = "hey \"yorn\", \\\\ok";
    c.voice_activation_enabled = true;
    c.research_tool = "claude";
    c.tts_voice = "M1";
    c.tts_language = "de";
    c.tts_steps = 64;
    c.model_path = "/models/\"quoted\"/model.onnx";
    c.api_key = "sk-\\\"k\ney";  // a line feed inside: only the ends of a key are trimmed
    c.audio_history_dir = "/tmp/h\x03";
    c.gemini_api_key = "g";
    c.tts_command = "espeak -w \"$OUT\"";
    c.tts_assets_dir = "/assets";
    c.audio_device = "plughw:CARD=\"USB\"";
    c.sample_rate = 48000;
    c._parsed = true;
    return c;
}

TEST_F(ConfigFile, SaveRoundTripWithHostileStrings) {
    Config c = hostile();
    ASSERT_TRUE(config::save(c).has_value());
    auto back = config::load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
    // Defaults round-trip too (no optional keys written).
    ASSERT_TRUE(config::save(Config::defaults()).has_value());
    Config d = Config::defaults();
    d._parsed = true;
    EXPECT_EQ(config::load().value(), d);
}

TEST_F(ConfigFile, ComposedTextAndKeyOrder) {
    EXPECT_EQ(config::compose(Config::defaults()),
              std::string(R"({"mode":"local","api_url":")") + config::kDefaultApiUrl +
                  R"(","language":"en","hotkey":"ctrl+shift+d","command_hotkey":"ctrl+alt+j",)"
                  R"("research_hotkey":"ctrl+alt+r","history_hotkey":"ctrl+shift+alt+h",)"
                  R"("snippets_hotkey":"ctrl+shift+alt+s","conversation_hotkey":"ctrl+shift+alt+space",)"
                  R"("wake_words":"yorn, hey","voice_activation_enabled":false,"research_tool":"codex",)"
                  R"("tts_voice":"F1","tts_language":"auto","tts_steps":4,"sample_rate":16000})");
    Config c = hostile();
    ASSERT_TRUE(config::save(c).has_value());
    std::string text = slurp(cfgPath());
    EXPECT_EQ(text, config::compose(c));
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find(R"("hotkey":"ctrl+\"\\")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("command_hotkey":"nul\u0000byte")"), std::string::npos);
    EXPECT_NE(text.find("\"research_hotkey\":\"\\u0001\\u0002\\u001f\x7f\""), std::string::npos);
    EXPECT_NE(text.find(R"("history_hotkey":"line\nfeed\rcarriage\ttab")"), std::string::npos);
    EXPECT_NE(text.find("\"snippets_hotkey\":\"\xc3\xa4\xc3\xb6\xc3\xbc \xe6\xb0\xb4 \xf0\x9f\x8e\xa4\""),
              std::string::npos);
    const char* order[] = {"\"mode\"", "\"api_url\"", "\"language\"", "\"hotkey\"", "\"command_hotkey\"",
                           "\"research_hotkey\"", "\"history_hotkey\"", "\"snippets_hotkey\"",
                           "\"conversation_hotkey\"", "\"wake_words\"", "\"voice_activation_enabled\":true",
                           "\"research_tool\"", "\"tts_voice\"", "\"tts_language\"", "\"tts_steps\":64",
                           "\"model_path\"", "\"api_key\"", "\"audio_history_dir\"", "\"gemini_api_key\"",
                           "\"tts_command\"", "\"tts_assets_dir\"", "\"audio_device\"", "\"sample_rate\":48000}"};
    size_t at = 0;
    for (const char* key : order) {
        size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " after " << at;
        at = next;
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(ConfigFile, SizeLimitLeavesTheOldFileIntact) {
    Config c = Config::defaults();
    const size_t base = config::compose(c).size();
    // A wake-word text that makes the whole file exactly 4096 bytes is saved...
    c.wake_words.append(4096 - base, 'w');
    ASSERT_EQ(config::compose(c).size(), 4096u);
    ASSERT_TRUE(config::save(c).has_value());
    const std::string saved = slurp(cfgPath());
    EXPECT_EQ(saved.size(), 4096u);
    // ...one byte more is refused, and so is text that grows only through escaping.
    Config over = c;
    over.wake_words.push_back('w');
    EXPECT_EQ(config::save(over).error(), Error::InvalidPath);
    Config escaped = Config::defaults();
    escaped.wake_words.assign((4096 - base + escaped.wake_words.size()) / 2 + 1, '"');
    ASSERT_LT(escaped.wake_words.size(), 4096u - base);
    EXPECT_EQ(config::save(escaped).error(), Error::InvalidPath);
    EXPECT_TRUE(slurp(cfgPath()) == saved);
    // Not UTF-8: the loader could not read it back, so it is refused as well.
    Config bad = Config::defaults();
    bad.hotkey = "ctrl+\xff";
    EXPECT_EQ(config::save(bad).error(), Error::InvalidUtf8);
    EXPECT_TRUE(slurp(cfgPath()) == saved);
    // No temporary file is left next to it.
    EXPECT_EQ(listDir(dataDir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, SavedFileIsPrivate) {
    ASSERT_TRUE(config::save(Config::defaults()).has_value());
    EXPECT_EQ(modeOf(cfgPath()), 0600u);
    EXPECT_EQ(modeOf(dataDir()), 0700u);
    // A file that existed before with wider rights ends up private as well.
    writeConfig(R"({"api_key":"k"})");
    ::chmod(cfgPath().c_str(), 0644);
    ASSERT_EQ(modeOf(cfgPath()), 0644u);
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    ASSERT_TRUE(config::save(*cfg).has_value());
    EXPECT_EQ(modeOf(cfgPath()), 0600u);
    EXPECT_EQ(config::load()->api_key, "k");
    EXPECT_EQ(listDir(dataDir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, SavedKeysAreRedactedFromTheLogAtOnce) {
    Config cfg = Config::defaults();
    cfg.api_key = "sk-typed-in-settings-0123";
    cfg.gemini_api_key = "gm-typed-in-settings-4567";
    ASSERT_TRUE(config::save(cfg).has_value());
    EXPECT_EQ(logging::redact("echo sk-typed-in-settings-0123 and gm-typed-in-settings-4567"),
              "echo [redacted] and [redacted]");
}

// A key saved with whitespace around it is taken without it, as it is sent, and registered so:
// the service echoes the key it received, plain, escaped in JSON ('/' as "\/") or form-encoded,
// and none of these must show. The escaped spellings are made from the key as registered, so a
// key registered with its whitespace would leave them all in the log.
TEST_F(ConfigFile, KeysLoadedWithWhitespaceAreRedactedAsTheyAreSent) {
    writeConfig(R"({"api_key":" sk-loaded/with+space=0123\n","gemini_api_key":"gm-loaded\"with-tab-4567\t"})");
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->api_key, "sk-loaded/with+space=0123");
    EXPECT_EQ(cfg->gemini_api_key, "gm-loaded\"with-tab-4567");
    const std::pair<const char*, const char*> echoes[] = {
        {"invalid api key: sk-loaded/with+space=0123; gemini gm-loaded\"with-tab-4567.",
         "invalid api key: [redacted]; gemini [redacted]."},
        {R"({"message":"unknown key sk-loaded\/with+space=0123"})", R"({"message":"unknown key [redacted]"})"},
        {"rejected key=sk-loaded%2Fwith%2Bspace%3D0123&x=1", "rejected key=[redacted]&x=1"},
        {R"({"error":"bad key gm-loaded\"with-tab-4567"})", R"({"error":"bad key [redacted]"})"},
    };
    for (const auto& [echo, shown] : echoes) EXPECT_EQ(logging::redact(echo), shown) << echo;
}

// The user and password of a service address are logged with each request otherwise. The
// password is hidden whole (also escaped, and as curl sends it, its percent escapes read), never
// in pieces: a password made of words leaves those words alone in other text (a transcript),
// and the user name alone is no secret.
TEST_F(ConfigFile, TheServiceAddressCredentialsAreSecrets) {
    writeConfig(R"({"api_url":"http://alice:hunter2-s3cret@127.0.0.1:9/transcribe"})");
    ASSERT_TRUE(config::load().has_value());
    EXPECT_EQ(logging::redact("POST http://alice:hunter2-s3cret@127.0.0.1:9/transcribe"),
              "POST http://[redacted]@127.0.0.1:9/transcribe");
    writeConfig(R"({"api_url":"https://alice:Sunshine-Kitchen2024@127.0.0.1:9"})");
    ASSERT_TRUE(config::load().has_value());
    writeConfig(R"({"api_url":"https://bob:Rain%2FDrop-77@127.0.0.1:9/"})");
    ASSERT_TRUE(config::load().has_value());
    const std::pair<std::string, std::string> lines[] = {
        {"POST https://alice:Sunshine-Kitchen2024@127.0.0.1:9/transcribe",
         "POST https://[redacted]@127.0.0.1:9/transcribe"},
        {"Sunshine Kitchen2024 menu for Friday", "Sunshine Kitchen2024 menu for Friday"},
        {"Sunshine-Kitchen2024", "[redacted]"},
        {"alice:Sunshine-Kitchen2024", "[redacted]"},
        {R"({"password":"Sunshine\u002dKitchen2024"} pw=Sunshine%2DKitchen2024)",
         R"({"password":"[redacted]"} pw=[redacted])"},
        {"Sunshine-Kitchen and Kitchen2024", "Sunshine-Kitchen and Kitchen2024"},
        {"alice and bob", "alice and bob"},
        {"sent as Rain/Drop-77, spelt Rain%2FDrop-77", "sent as [redacted], spelt [redacted]"},
        {"GET https://bob:Rain%2FDrop-77@127.0.0.1:9/", "GET https://[redacted]@127.0.0.1:9/"},
    };
    for (const auto& [line, shown] : lines) EXPECT_EQ(logging::redact(line), shown) << line;
}

// curl takes an address without a scheme, and credentials of a few letters; both are logged as
// the address is.
TEST_F(ConfigFile, CredentialsOfEveryAddressCurlTakesAreSecrets) {
    for (const char* url : {"bob:Hunter2-Secret-99@127.0.0.1:9/transcribe", "http://ab:cd@127.0.0.1:7/",
                            "https://q:w@svc.example.test?x=1", "eve:Query-Holder-42@10.0.0.1:8?next=https://x.test",
                            "mal:Frag-Holder-43@10.0.0.2#u=ftp://a", "http:/one:Single-Slash-44@10.0.0.3",
                            "http:///tri:Three-Slashes-45@10.0.0.4/v1", "  http://lead:Leading-Blanks-46@10.0.0.5"}) {
        writeConfig(strutil::cat(R"({"api_url":")", url, R"("})"));
        ASSERT_TRUE(config::load().has_value()) << url;
    }
    const std::pair<std::string, std::string> lines[] = {
        {"info: sending 6400 bytes to bob:Hunter2-Secret-99@127.0.0.1:9/transcribe",
         "info: sending 6400 bytes to [redacted]@127.0.0.1:9/transcribe"},
        {"POST http://ab:cd@127.0.0.1:7/transcribe", "POST http://[redacted]/transcribe"},
        {"POST https://q:w@svc.example.test?x=1", "POST https://[redacted]?x=1"},
        // A "://" in the query or fragment of an address without a scheme is not its scheme.
        {"POST eve:Query-Holder-42@10.0.0.1:8?next=https://x.test/transcribe",
         "POST [redacted]@10.0.0.1:8?next=https://x.test/transcribe"},
        {"POST mal:Frag-Holder-43@10.0.0.2#u=ftp://a", "POST [redacted]@10.0.0.2#u=ftp://a"},
        // curl takes one to three slashes after the scheme.
        {"POST http:/one:Single-Slash-44@10.0.0.3/transcribe", "POST http:/[redacted]@10.0.0.3/transcribe"},
        {"POST http:///tri:Three-Slashes-45@10.0.0.4/v1/transcribe", "POST http:///[redacted]@10.0.0.4/v1/transcribe"},
        {"POST   http://lead:Leading-Blanks-46@10.0.0.5/transcribe", "POST   http://[redacted]@10.0.0.5/transcribe"},
        // Short credentials alone are ordinary text.
        {"ab:cd and q:w", "ab:cd and q:w"},
    };
    for (const auto& [line, shown] : lines) EXPECT_EQ(logging::redact(line), shown) << line;
}

// A password holding a raw / ? # (or an '@' and then one of them) is hidden whole, though curl
// ends the address's user and password at that byte (and refuses the address, sends what stands
// before it, or reads a port). A colon that no port follows is the sign of a user and password;
// an address curl takes as it stands, with a port or an '@' in its path, query or fragment,
// keeps its host in the log.
TEST_F(ConfigFile, APasswordHoldingWhatEndsAnAddressIsHiddenWhole) {
    struct Case {
        const char* url;
        const char* password;  // as the user meant it; empty for none
        const char* logged;    // "info: sending 6400 bytes to <url>/transcribe"
    } cases[] = {
        {"http://alice:Sunshine#Kitchen24@10.1.0.1/v1", "Sunshine#Kitchen24", "http://[redacted]@10.1.0.1/v1"},
        {"http://carol:Rain?Drop-2024@10.1.0.2", "Rain?Drop-2024", "http://[redacted]@10.1.0.2"},
        {"http://nat:Two#Hash?Marks/And@10.1.0.18", "Two#Hash?Marks/And", "http://[redacted]@10.1.0.18"},
        {"dave:Hash#Tag-Pass-7@10.1.0.3:8080/v1", "Hash#Tag-Pass-7", "[redacted]@10.1.0.3:8080/v1"},
        {"https://erin:Sun/Shine-31@10.1.0.4/v1", "Sun/Shine-31", "https://[redacted]@10.1.0.4/v1"},
        // curl would send "p" to a host "ss".
        {"https://frank:p@ss#Word-55@10.1.0.5", "p@ss#Word-55", "https://[redacted]@10.1.0.5"},
        {"http://gina:#Starts-With-Hash@10.1.0.6", "#Starts-With-Hash", "http://[redacted]@10.1.0.6"},
        {"http://lee:65536#Past-A-Port@10.1.0.17", "65536#Past-A-Port", "http://[redacted]@10.1.0.17"},
        {"http://mo:Six#Bracket-1@[::1]:8080/v1", "Six#Bracket-1", "http://[redacted]@[::1]:8080/v1"},
        {"http:///hal:Three?Slashes-8@10.1.0.7", "Three?Slashes-8", "http:///[redacted]@10.1.0.7"},
        {"  http://ian:Lead#Blanks-9@10.1.0.8", "Lead#Blanks-9", "  http://[redacted]@10.1.0.8"},
        // A password may hold an '@' and then a /, so it runs to the address's last '@': the
        // '@' of a path, query or fragment hides the host with it.
        {"http://jo:Pass#Word-66@10.1.0.9/v1?contact=ops@example.test", "Pass#Word-66@10.1.0.9/v1?contact=ops",
         "http://[redacted]@example.test"},
        {"http://alice:Pass@word/Extra-99@10.1.0.21:9/v1", "Pass@word/Extra-99", "http://[redacted]@10.1.0.21:9/v1"},
        {"http://u:p@ss/Secretword@10.1.0.22:9/v1", "p@ss/Secretword", "http://[redacted]@10.1.0.22:9/v1"},
        // Up to five digits and then / ? or #: curl reads a host and a port, the user may have
        // meant a password. The password is hidden, the name before it kept (it may be the host).
        {"http://bob:2024#Winter-Pass@10.1.0.23:9/v1", "2024#Winter-Pass", "http://bob:[redacted]@10.1.0.23:9/v1"},
        {"http://bob:1984?Orwell-Pass@10.1.0.24:9/v1", "1984?Orwell-Pass", "http://bob:[redacted]@10.1.0.24:9/v1"},
        {"http://bob:42/Answer-Pass@10.1.0.25:9/v1", "42/Answer-Pass", "http://bob:[redacted]@10.1.0.25:9/v1"},
        {"http://ops@example.test:7#Mail-User@10.1.0.26", "7#Mail-User", "http://[redacted]@10.1.0.26"},
        // One too short to be hidden on its own is hidden with the host after it.
        {"http://bob:43/Ab@10.1.0.27/v1", "43/Ab", "http://bob:[redacted]/v1"},
        // Shorter still, it is hidden from the colon on: the name before it stays.
        {"http://localhost:9/a@b", "9/a", "http://localhost[redacted]"},
        // Without a scheme, slashes before the address.
        {"//alice:NoScheme-Pass1@10.1.0.29/v1", "NoScheme-Pass1", "//[redacted]@10.1.0.29/v1"},
        // Short credentials are hidden with their host.
        {"http://k:b#c@10.1.0.10/v1", "b#c", "http://[redacted]/v1"},
        // curl takes these as they stand: a port, an '@' in the path, query or fragment. They
        // keep their host; what follows a port up to the '@' may be a password.
        {"http://10.1.0.11:8080?q=a@b", "8080?q=a", "http://10.1.0.11:[redacted]@b"},
        {"10.1.0.12:8080?q=a@b", "8080?q=a", "10.1.0.12:[redacted]@b"},
        {"http://[::1]:8080?q=a@b", "8080?q=a", "http://[::1]:[redacted]@b"},
        {"http://10.1.0.28:8080/v1?contact=ops@example.test", "8080/v1?contact=ops",
         "http://10.1.0.28:[redacted]@example.test"},
        {"http://10.1.0.13/v1?contact=ops@example.test", "", "http://10.1.0.13/v1?contact=ops@example.test"},
        {"http://10.1.0.14/#a@b", "", "http://10.1.0.14/#a@b"},
        {"http://10.1.0.15?at=12:30&by=ops@example.test", "", "http://10.1.0.15?at=12:30&by=ops@example.test"},
        {"http://10.1.0.16:65535#at=12:30@x", "65535#at=12:30", "http://10.1.0.16:[redacted]@x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::credentialsOf(c.url).password, c.password) << c.url;
        writeConfig(strutil::cat(R"({"api_url":")", c.url, R"("})"));
        ASSERT_TRUE(config::load().has_value()) << c.url;
        EXPECT_EQ(logging::redact(strutil::cat("info: sending 6400 bytes to ", c.url, "/transcribe")),
                  strutil::cat("info: sending 6400 bytes to ", c.logged, "/transcribe"))
            << c.url;
    }
    // The password on its own, escaped, and what curl would send in its place.
    const std::pair<std::string, std::string> lines[] = {
        {"Sunshine#Kitchen24", "[redacted]"},
        {"pw=Sunshine%23Kitchen24", "pw=[redacted]"},
        {"Sunshine Kitchen24", "Sunshine Kitchen24"},
        {"user frank:p at ss", "user [redacted] at ss"},
    };
    for (const auto& [line, shown] : lines) EXPECT_EQ(logging::redact(line), shown) << line;
}

// An address that holds a password and one more '@' before its path is read with the password
// running to that '@', and the password curl sends (up to the first '@') stays hidden on its own.
TEST_F(ConfigFile, BothReadingsOfAPasswordBeforeAQueryAtAreHidden) {
    writeConfig(R"({"api_url":"https://ivy:Plain-Pass-77@10.1.0.20?contact=ops@example.test"})");
    ASSERT_TRUE(config::load().has_value());
    EXPECT_EQ(config::credentialsOf("https://ivy:Plain-Pass-77@10.1.0.20?contact=ops@example.test").password,
              "Plain-Pass-77@10.1.0.20?contact=ops");
    const std::pair<std::string, std::string> lines[] = {
        {"POST https://ivy:Plain-Pass-77@10.1.0.20?contact=ops@example.test/transcribe",
         "POST https://[redacted]@example.test/transcribe"},
        {"Basic auth for ivy:Plain-Pass-77 refused", "Basic auth for [redacted] refused"},
        {"password Plain-Pass-77", "password [redacted]"},
    };
    for (const auto& [line, shown] : lines) EXPECT_EQ(logging::redact(line), shown) << line;
}

TEST_F(ConfigFile, SaveCreatesOnlyOneLevel) {
    // HOME itself missing: the data folder is not created with parents.
    std::string gone = root + "/no-such-home";
    ::setenv("HOME", gone.c_str(), 1);
    EXPECT_EQ(config::save(Config::defaults()).error(), Error::FileNotFound);
    EXPECT_FALSE(fsutil::exists(gone));
    // A file where the data folder should be.
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(fsutil::writeFile(dataDir(), "x").has_value());
    EXPECT_EQ(config::save(Config::defaults()).error(), Error::NotDir);
}

// Keys pasted with any Unicode whitespace around them (NEL, the ideographic, em and no-break
// spaces, the line separator) are loaded without it, as they are sent, and are secrets as such:
// a service that echoes the key, in a URL's quoting too, does not show it.
TEST_F(ConfigFile, KeysPastedWithUnicodeSpacesAroundThemLoadTrimmed) {
    writeConfig(R"({"api_key":"\u0085\u3000sk-nel-ideographic/0123\u2003\u0085",)"
                R"("gemini_api_key":"\u2028gm-line-separator+4567\u00a0\u3000\n"})");
    auto cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->api_key, "sk-nel-ideographic/0123");
    EXPECT_EQ(cfg->gemini_api_key, "gm-line-separator+4567");
    EXPECT_EQ(logging::redact("key=sk-nel-ideographic%2F0123&g=gm-line-separator%2B4567"), "key=[redacted]&g=[redacted]");
    // Nothing but spaces is no key.
    writeConfig(R"({"api_key":"\u0085\u3000\u2028","gemini_api_key":"\u1680\u205f"})");
    cfg = config::load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->api_key.has_value());
    EXPECT_FALSE(cfg->gemini_api_key.has_value());
}

}  // namespace
