// The reply window of a conversation turn: what the user said and the answer being spoken,
// redrawn every frame in the overlay window until speaking ends or the user dismisses it.
#include "conversation.hpp"
#include "overlay.hpp"
#include "platform/stopsig.hpp"
#include "toolkit/toolkit.hpp"

namespace conversation {
namespace {

constexpr toolkit::Color kLight{240, 240, 240, 255};
constexpr toolkit::Color kGrey{160, 160, 170, 255};
constexpr toolkit::Color kAccent{77, 179, 255, 255};
constexpr toolkit::Color kDivider{58, 58, 74, 255};
constexpr unsigned kBytesPerLine = 72;
constexpr unsigned kUserLines = 3;
constexpr unsigned kAnswerLines = 7;

bool dismissed() {
    return toolkit::keyPressed(toolkit::Key::Escape) || toolkit::keyPressed(toolkit::Key::Enter) ||
           toolkit::keyPressed(toolkit::Key::KpEnter);
}

}  // namespace

bool initConversation() {
    if (!overlay::initOverlayWindowSize(kReplyWidth, kReplyHeight, kReplyTitle)) return false;
    overlay::loadFont();
    return true;
}

void drawConversationFrame(std::string_view user_text, std::string_view answer) {
    toolkit::beginFrame();
    toolkit::clear(overlay::overlayClearColor());
    toolkit::Rect panel{2, 2, kReplyWidth - 4, kReplyHeight - 4};
    toolkit::rect(panel, overlay::overlayPanelColor());
    toolkit::rectOutline(panel, 2, kLight);
    toolkit::circle({26, 28}, 6, kAccent);
    overlay::drawTextEx("You", 40, 20, 15, kGrey);
    overlay::drawWrappedText(user_text, 24, 44, kBytesPerLine, kUserLines, 16, kLight);
    toolkit::line({24, 124}, {736, 124}, 1, kDivider);
    overlay::drawTextEx("Assistant", 24, 134, 15, kAccent);
    overlay::drawWrappedText(answer, 24, 160, kBytesPerLine, kAnswerLines, 18, kLight);
    overlay::drawTextEx(kReplyFooter, 24, 334, 13, kGrey);
    toolkit::endFrame();
}

void runConversation(std::string_view user_text, std::string_view answer, const std::atomic<bool>& done) {
    for (;;) {
        // A stop signal closes the window; it also ends the speaking (tts::speak).
        if (toolkit::shouldClose() || stopsig::pending()) return;
        if (done.load(std::memory_order_acquire)) return;
        if (dismissed()) return;
        drawConversationFrame(user_text, answer);
    }
}

}  // namespace conversation
