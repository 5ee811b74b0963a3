// Mode bodies whose subsystems are not built yet. Each returns NotAvailable until its module
// replaces the definition here.
#include "api_client.hpp"
#include "app/app.hpp"
#include "command.hpp"
#include "gui.hpp"
#include "player.hpp"
#include "player_tab.hpp"
#include "platform/log.hpp"
#include "supertonic.hpp"
#include "transcribe.hpp"
#include "tts.hpp"

namespace transcribe {
Result<void> run(config::Config&) { return fail(Error::NotAvailable); }
}
namespace command {
Result<void> run(config::Config&) { return fail(Error::NotAvailable); }
}
namespace gui {
void runInternal(config::Config&) { logging::error(Error::NotAvailable); }
}
namespace player {
void run() { logging::error(Error::NotAvailable); }
}
namespace player_tab {
Result<void> reindexHeadless(State&) { return fail(Error::NotAvailable); }
void deinit(State&) {}
}
namespace api_client {
Result<void> transcribeCloud(config::Config&) { return fail(Error::NotAvailable); }
void startBackgroundRecovery(const config::Config&) {}
}
namespace tts {
Result<void> speak(const config::Config&, std::string_view, std::string_view) { return fail(Error::NotAvailable); }
}
namespace supertonic {
Result<void> generateToFile(const config::Config&, std::string_view, std::string_view, const std::string&) {
    return fail(Error::NotAvailable);
}
void maybeUnloadIdle() {}
}
namespace app {
Result<void> doResearch(config::Config&) { return fail(Error::NotAvailable); }
Result<void> doHistory(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runListen(config::Config&) { return fail(Error::NotAvailable); }
void doSnippets() { logging::error(Error::NotAvailable); }
Result<void> runTestFile(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runLocalTestFile(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runRetranscribeHistory(config::Config&) { return fail(Error::NotAvailable); }
void runSelfTest(config::Config&) { logging::error(Error::NotAvailable); }
Result<void> runSay(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runTtsWav(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runConversationE2E(config::Config&) { return fail(Error::NotAvailable); }
}  // namespace app
