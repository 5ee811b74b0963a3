// Test-only driver of the conversation loop: the real microphone, recording overlay, audio
// history, cloud request, store and reply window, with the speak operation replaced by a
// stand-in, so process tests can follow each turn without a speech engine.
//
// Environment:
//   VY_SPOKEN      file that gets one JSON line when speaking starts ({"event":"start",
//                  "text":..,"lang":..,"main_thread":..}) and one when it ends ({"event":"end"})
//   VY_SPEAK_GATE  speaking ends only once this file exists (at most 60 s)
//   VY_SPEAK_FAIL  speaking fails with NoTtsBackend when set
//   VY_NO_THREAD   the speaking thread cannot be started when set
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/startup.hpp"
#include "config.hpp"
#include "conversation.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace {

void note(const std::string& line) {
    const char* path = std::getenv("VY_SPOKEN");
    if (path && *path) (void)fsutil::appendFile(path, line + "\n");
}

Result<void> speakStandIn(const config::Config&, std::string_view text, std::string_view lang) {
    std::string line = "{\"event\":\"start\",\"text\":";
    json::appendString(line, text);
    line += ",\"lang\":";
    json::appendString(line, lang);
    line += ::gettid() == ::getpid() ? ",\"main_thread\":true}" : ",\"main_thread\":false}";
    note(line);
    if (const char* gate = std::getenv("VY_SPEAK_GATE")) {
        for (int i = 0; i < 6000 && !fsutil::exists(gate); ++i) fsutil::sleepMs(10);
    }
    note("{\"event\":\"end\"}");
    if (std::getenv("VY_SPEAK_FAIL")) return fail(Error::NoTtsBackend);
    return {};
}

Result<threads::Thread> noThread(std::function<void()>) { return fail(Error::SystemResources); }

}  // namespace

int main() {
    app::raiseStackLimit();
    app::installSigpipeHandler();
    auto cfg = config::load();
    if (!cfg) {
        logging::warn("config load failed: ", cfg.error(), ", using defaults");
        cfg = config::Config::defaults();
    }
    conversation::Hooks hooks{&speakStandIn, std::getenv("VY_NO_THREAD") ? &noThread : &threads::start};
    auto rc = conversation::run(*cfg, hooks);
    if (!rc) {
        logging::error(rc.error());
        return 1;
    }
    return 0;
}
