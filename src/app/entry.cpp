// Program entry: mode choice, usage and version, configuration load and dispatch.
#include <cstring>

#include "api_client.hpp"
#include "app/app.hpp"
#include "command.hpp"
#include "conversation.hpp"
#include "error_report.hpp"
#include "gui.hpp"
#include "platform/log.hpp"
#include "platform/xconn.hpp"
#include "player.hpp"
#include "player_tab.hpp"
#include "toolkit/toolkit.hpp"
#include "transcribe.hpp"

namespace app {
namespace {

// Turns the first command-line argument into a mode, loads the configuration and runs that mode to
// its result. setArgs copies the arguments into one static vector, which args and parseArgs read,
// so it has to run before main for a flag to be seen. main answers help and version itself; for
// other modes it loads the configuration, sets up error reporting and passes the config by
// reference to dispatch. What dispatch returns is checked against lost X connections before it
// becomes the result of the run.
std::vector<std::string>& argStore() {
    static std::vector<std::string> a;
    return a;
}

// Kept by hand, apart from kModes: a new flag needs a line here to be shown and a row there to be
// recognised. app.hpp quotes the line and byte counts of this text, so an edit has to update them
// too.
constexpr std::string_view kUsage =
    "velmoranyorn - speech to text\n"
    "\n"
    "  --gui, -g         config gui (default)\n"
    "  --transcribe, -t  local transcription with overlay\n"
    "  --cloud, -c       cloud transcription with overlay\n"
    "  --command, -j     command mode (process selected text)\n"
    "  --conversation,-C spoken conversation with audio-model reply + TTS\n"
    "  --research, -r    deep research from a spoken request\n"
    "  --history         show recent saved transcript outputs\n"
    "  --snippets        open the snippets/clipboard search overlay\n"
    "  --player-reindex  headless: rescan player index roots, drop stale entries\n"
    "  --listen, -l      daemon: grab X11 hotkeys, pop overlay on press\n"
    "  --test, -T <f>    transcribe a raw f32le PCM file via cloud API\n"
    "  --test-local <f>  transcribe a raw f32le PCM file via local ONNX model\n"
    "  --conversation-e2e <text>\n"
    "                    round-trip Supertonic speech through local Parakeet\n"
    "  --retranscribe-history <base>\n"
    "                    rebuild a missing history .txt from saved audio\n"
    "  --selftest, -S    run self-test suite\n"
    "  --help, -h        this message\n"
    "\n"
    "listen mode grabs configured hotkeys globally via X11.\n"
    "set hotkey/command_hotkey/conversation_hotkey/research_hotkey/history_hotkey in ~/.velmoranyorn/config.json\n"
    "optional local wake words are controlled by voice_activation_enabled + wake_words\n";

struct ArgMode {
    std::string_view arg;
    Mode mode;
};

// Matched whole and case-sensitively: -c is cloud but -C is conversation, -t is transcribe but -T
// is test_file. No spelling occurs twice, so the order of the rows does not affect the first-match
// scan.
constexpr ArgMode kModes[] = {
    {"--gui", Mode::gui},
    {"-g", Mode::gui},
    {"--transcribe", Mode::transcribe},
    {"-t", Mode::transcribe},
    {"--cloud", Mode::cloud},
    {"-c", Mode::cloud},
    {"--command", Mode::command},
    {"-j", Mode::command},
    {"--conversation", Mode::conversation},
    {"-C", Mode::conversation},
    {"--research", Mode::research},
    {"-r", Mode::research},
    {"--history", Mode::history},
    {"--listen", Mode::listen},
    {"-l", Mode::listen},
    {"--player", Mode::player},
    {"-m", Mode::player},
    {"--player-reindex", Mode::player_reindex},
    {"--test", Mode::test_file},
    {"-T", Mode::test_file},
    {"--test-local", Mode::test_local_file},
    {"--retranscribe-history", Mode::retranscribe_history},
    {"--selftest", Mode::selftest},
    {"-S", Mode::selftest},
    {"--help", Mode::help},
    {"-h", Mode::help},
    {"--snippets", Mode::snippets},
    {"--version", Mode::version},
    {"-v", Mode::version},
    {"--say", Mode::say},
    {"--tts-wav", Mode::tts_wav},
    {"--conversation-e2e", Mode::conversation_e2e},
};

// The switch has no default label, so a compiler with switch warnings on can point out a Mode that
// was added but not handled. The return after it covers a value outside the enumerators.
Result<void> dispatch(Mode mode, config::Config& cfg) {
    switch (mode) {
        case Mode::gui:
            // Returns at once and works on its own snapshot, so the gui can change cfg without
            // touching what the recovery thread reads.
            api_client::startBackgroundRecovery(cfg);
            return gui::runInternal(cfg);
        case Mode::transcribe: return transcribe::run(cfg);
        case Mode::cloud: return api_client::transcribeCloud(cfg);
        case Mode::command: return command::run(cfg);
        case Mode::conversation: return conversation::run(cfg);
        case Mode::research: return doResearch(cfg);
        case Mode::history: return doHistory(cfg);
        case Mode::snippets: return doSnippets();
        case Mode::listen: return runListen(cfg);
        case Mode::player: player::run(); return {};
        case Mode::player_reindex: {
            player_tab::State state;
            // Held in rc so that the state is released after a failed reindex as well.
            auto rc = player_tab::reindexHeadless(state);
            player_tab::deinit(state);
            return rc;
        }
        case Mode::test_file: return runTestFile(cfg);
        case Mode::test_local_file: return runLocalTestFile(cfg);
        case Mode::retranscribe_history: return runRetranscribeHistory(cfg);
        case Mode::selftest: runSelfTest(cfg); return {};
        case Mode::say: return runSay(cfg);
        case Mode::tts_wav: return runTtsWav(cfg);
        case Mode::conversation_e2e: return runConversationE2E(cfg);
        // main returns before dispatch for these two; they are listed to keep the switch complete.
        case Mode::help:
        case Mode::version: return {};
    }
    return {};
}

}  // namespace

const std::vector<std::string>& args() { return argStore(); }

// Replaces what was stored before, so references to elements obtained earlier through args()
// become invalid.
void setArgs(int argc, char** argv) {
    auto& a = argStore();
    a.clear();
    // A std::string must not be built from a null pointer; an empty string in its place keeps the
    // later arguments at their indexes.
    for (int i = 0; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
}

// An empty, misspelt or joined argument ends up at the gui: "--listen=1" equals no row, so it does
// not start the daemon.
Mode modeFromArg(std::string_view arg) {
    for (const auto& m : kModes) {
        if (m.arg == arg) return m.mode;
    }
    return Mode::gui;
}

// Looks at index 1 alone: "--say --help" gives say, and the rest stays available through args().
Mode parseArgs() {
    const auto& a = args();
    if (a.size() < 2) return Mode::gui;
    // The argument is a C string: only the bytes before a NUL count.
    std::string_view first(a[1].c_str(), std::strlen(a[1].c_str()));
    return modeFromArg(first);
}

std::string_view usageText() { return kUsage; }

void printUsage() {
    std::string text = "info: ";
    text.append(kUsage);
    // kUsage already ends in a newline, so this one leaves a blank line after the text.
    text.push_back('\n');
    logging::writeRaw(text);
}

void printVersion() {
    std::string text = "velmoranyorn ";
    text.append(kVersion);
    text.push_back('\n');
    logging::writeRaw(text);
}

Result<void> main() {
    Mode mode = parseArgs();
    // Answered before the configuration is read, so a broken config file cannot get in the way of
    // the usage text.
    if (mode == Mode::help) {
        printUsage();
        return {};
    }
    if (mode == Mode::version) {
        printVersion();
        return {};
    }
    config::Config cfg;
    if (auto loaded = config::load()) {
        cfg = std::move(*loaded);
    } else {
        logging::warn("config load failed: ", loaded.error(), ", using defaults");
    }
    error_report::init(cfg.api_url);
    // Kept rather than returned directly, because the connection check and the cleanup have to
    // follow the mode. A lost xconn connection replaces even another error, while the toolkit's
    // count only turns a success into a failure.
    auto rc = dispatch(mode, cfg);
    // A window whose X server went away ended its mode early, through the mode's own way out
    // (unsaved text written back, children stopped): the run failed all the same.
    // A mode that failed because its server went away failed for that reason.
    if (xconn::lost() || (rc && toolkit::connectionsLost() > 0)) rc = fail(Error::X11ConnectionLost);
    // Released only now, since the mode worked on this same object by reference.
    cfg.deinit();
    return rc;
}

}  // namespace app
