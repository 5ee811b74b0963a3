// Test driver for the clipboard and paste operations: runs one of them from the command line so
// that process tests can drive it against a real X server. Built with the project
// (tests/tools/CMakeLists.txt). Prints "ok" or "error <Name>" (or "absent") on the first line
// of standard output, then any text result as raw bytes. Texts to write come on standard input.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/xconn.hpp"
#include "app/paste.hpp"
#include "clipboard.hpp"
#include "transcribe_paste.hpp"

namespace {

std::string readStdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int report(const Result<void>& r) {
    if (r) std::fputs("ok\n", stdout);
    else std::printf("error %s\n", std::string(errors::name(r.error())).c_str());
    return 0;
}

int reportText(const Result<std::string>& r) {
    if (!r) return report(fail(r.error()));
    std::fputs("ok\n", stdout);
    std::fwrite(r->data(), 1, r->size(), stdout);
    return 0;
}

int reportWindow(const std::optional<std::string>& w) {
    if (!w) {
        std::fputs("absent\n", stdout);
        return 0;
    }
    std::fputs("ok\n", stdout);
    std::fwrite(w->data(), 1, w->size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    xconn::install();
    // The holder of a paste's words is started as this very program.
    if (const int held = clipboard::holderIfAsked(argc, argv); held >= 0) return held;
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    std::optional<std::string_view> id;
    if (argc > 2) id = argv[2];
    if (cmd == "set-text") return report(clipboard::setText(readStdin()));
    if (cmd == "get-text") return reportText(clipboard::getText());
    if (cmd == "paste") return report(clipboard::paste());
    if (cmd == "active-window") return reportWindow(app::getActiveWindow());
    if (cmd == "transcribe-active-window") return reportWindow(transcribe::getActiveWindow());
    if (cmd == "return-window") return reportWindow(app::returnWindow(nullptr, std::string(argv[2])));
    if (cmd == "restore-window") {
        app::restoreWindow(id);
        return report({});
    }
    if (cmd == "send-paste-key") return report(app::sendPasteKey(argv[2]));
    if (cmd == "type") return report(app::typeTextDirect(readStdin()));
    if (cmd == "paste-text") return report(app::pasteText(readStdin(), id));
    if (cmd == "transcribe-paste") return report(transcribe::pasteText(readStdin(), id));
    return 2;
}
