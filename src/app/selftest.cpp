// The self-test: six checks of what dictation needs (configuration, focused-window tool,
// clipboard, microphone, cloud transcription, clipboard side of pasting), each logged, then a
// summary. It never presses a key and never records; the outcome is only in the log.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api_client.hpp"
#include "app/app.hpp"
#include "app/paste.hpp"
#include "audio.hpp"
#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "http_util.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "transcript_guard.hpp"

namespace app {
namespace {

constexpr std::string_view kClipboardText = "velmoranyorn-selftest-42";
constexpr std::string_view kPasteText = "VELMORANYORN_PASTE_TEST";
constexpr size_t kTestSamples = 16000;
constexpr size_t kClickEvery = 160;
constexpr uint32_t kClickBits = 0x3A585138;  // about 0.000825

struct Counts {
    uint32_t pass = 0;
    uint32_t fail = 0;
};

void checkConfig(const config::Config& cfg, Counts& c) {
    logging::info("[1] Config");
    logging::info("  api_url: ", cfg.api_url);
    logging::info("  mode: ", cfg.mode == config::TranscribeMode::cloud ? "cloud" : "local");
    if (cfg.api_key && !cfg.api_key->empty()) {
        // The key itself is never shown, only its length; a key that no request would send
        // fails here already.
        if (std::string fault = http_util::keyFault(strutil::trimKey(*cfg.api_key)); !fault.empty()) {
            logging::info("  api_key: set, but it holds ", fault, " - FAIL");
            ++c.fail;
            return;
        }
        logging::info("  api_key: set (", cfg.api_key->size(), " chars) OK");
        ++c.pass;
    } else {
        logging::info("  api_key: MISSING - FAIL");
        ++c.fail;
    }
}

void checkWindow(Counts& c) {
    logging::info("[2] xdotool");
    if (auto id = getActiveWindow()) {
        logging::info("  active window: ", strutil::trimRight(*id), " OK");
        ++c.pass;
    } else {
        logging::info("  FAIL: cannot get active window");
        ++c.fail;
    }
}

void checkClipboard(Counts& c) {
    logging::info("[3] Clipboard");
    if (auto w = clipboard::setText(kClipboardText); !w) {
        logging::error("  FAIL: write: ", w.error());
        ++c.fail;
        return;
    }
    fsutil::sleepMs(50);
    auto got = clipboard::getText();
    if (!got) {
        logging::error("  FAIL: read: ", got.error());
        ++c.fail;
        return;
    }
    if (*got == kClipboardText) {
        logging::info("  write+read: OK");
        ++c.pass;
    } else {
        logging::error("  FAIL: clipboard mismatch got ", got->size(), " bytes");
        ++c.fail;
    }
}

void checkMicrophone(const config::Config& cfg, Counts& c) {
    logging::info("[4] Audio capture");
    auto cap = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (cap) {
        logging::info("  device init: OK");
        cap->deinit();
        ++c.pass;
    } else {
        logging::error("  FAIL: ", cap.error());
        ++c.fail;
    }
}

// False when the self-test must end at once (the test audio could not be allocated).
bool checkCloud(const config::Config& cfg, Counts& c) {
    logging::info("[5] API transcribe");
    if (!cfg.api_key || cfg.api_key->empty()) {
        logging::info("  SKIP: no api_key");
        return true;
    }
    std::string audio;
    try {
        // One second of near silence with a faint click every 10 ms, the same on every run.
        audio.assign(kTestSamples * 4, '\0');
        for (size_t i = 0; i < kTestSamples; i += kClickEvery) {
            uint32_t bits = kClickBits;
            unsigned char le[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
            std::memcpy(audio.data() + i * 4, le, 4);
        }
    } catch (const std::bad_alloc&) {
        logging::info("  FAIL: alloc");
        ++c.fail;
        return false;
    }
    logging::info("  posting ", audio.size(), " bytes to ", cfg.api_url, "/transcribe...");
    auto text = api_client::cloudTranscribeUsable(cfg, *cfg.api_key, audio, transcript_guard::isUsable);
    if (text) {
        logging::info("  response: \"", logging::preview(*text, 60), "\" OK");
        ++c.pass;
    } else {
        logging::error("  FAIL: ", text.error());
        ++c.fail;
    }
    return true;
}

// False when the self-test must end at once.
bool checkPaste(Counts& c) {
    logging::info("[6] Paste mechanism");
    if (auto w = clipboard::setText(kPasteText); !w) {
        logging::error("  FAIL: clipboard set: ", w.error());
        ++c.fail;
        return false;
    }
    fsutil::sleepMs(50);
    auto got = clipboard::getText();
    if (!got) {
        logging::info("  FAIL: can't read clipboard after set");
        ++c.fail;
        return false;
    }
    if (*got == kPasteText) {
        logging::info("  clipboard set+verify: OK");
        logging::info("  (skipping ctrl+v - would paste into terminal)");
        ++c.pass;
    } else {
        logging::info("  FAIL: clipboard content mismatch after set");
        ++c.fail;
    }
    return true;
}

void printResults(uint32_t pass, uint32_t failed) {
    logging::info("=== Results: ", pass, " passed, ", failed, " failed ===");
}

}  // namespace

void runSelfTest(config::Config& cfg) {
    Counts c;
    try {
        // The banner is framed by line feeds of its own, which a log line would escape.
        logging::writeRaw("info: \n=== VelmoranYorn Self-Test ===\n\n");
        checkConfig(cfg, c);
        checkWindow(c);
        checkClipboard(c);
        checkMicrophone(cfg, c);
        if (checkCloud(cfg, c)) (void)checkPaste(c);
    } catch (const std::bad_alloc&) {
        // A log line could not be composed; the counts so far still make the summary.
        ++c.fail;
    }
    printResults(c.pass, c.fail);
}

}  // namespace app
