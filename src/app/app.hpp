// The executable's modes: command-line choice, dispatch, and the mode bodies that belong to the
// application core and the listen daemon.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "platform/errors.hpp"

namespace app {

enum class Mode : uint8_t {
    gui = 0,
    transcribe = 1,
    cloud = 2,
    command = 3,
    conversation = 4,
    research = 5,
    history = 6,
    listen = 7,
    player = 8,
    player_reindex = 9,
    test_file = 10,
    test_local_file = 11,
    retranscribe_history = 12,
    selftest = 13,
    help = 14,
    snippets = 15,
    version = 16,
    say = 17,
    tts_wav = 18,
    conversation_e2e = 19,
};

inline constexpr std::string_view kVersion = "0.1.0";

// The process argument list (argv[0] included), recorded by the start code.
const std::vector<std::string>& args();
void setArgs(int argc, char** argv);

// The mode named by the first argument after the program name (gui when none or unknown).
Mode parseArgs();
Mode modeFromArg(std::string_view arg);
// The 24-line usage text (1281 bytes).
std::string_view usageText();
void printUsage();
void printVersion();

// Load configuration, run the mode, return its result (the start code sets the exit status).
Result<void> main();

// Mode bodies of the application core and the listen daemon.
Result<void> doResearch(config::Config& cfg);
Result<void> doHistory(config::Config& cfg);
Result<void> runListen(config::Config& cfg);
Result<void> doSnippets();
Result<void> runTestFile(config::Config& cfg);
Result<void> runLocalTestFile(config::Config& cfg);
Result<void> runRetranscribeHistory(config::Config& cfg);
void runSelfTest(config::Config& cfg);
Result<void> runSay(config::Config& cfg);
Result<void> runTtsWav(config::Config& cfg);
Result<void> runConversationE2E(config::Config& cfg);

}  // namespace app
