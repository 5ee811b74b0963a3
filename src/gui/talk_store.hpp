// What the Talk tab needs of the conversation store, behind a seam of plain function pointers:
// the default implementation is the conversation store (conversation_history).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace gui {

// One row of the conversation list.
struct TalkSummary {
    std::string id;
    std::string title;      // at most 72 bytes
    std::string last_text;  // at most 220 bytes
    std::string language;
    int64_t updated_ms = 0;
    size_t message_count = 0;
};

// One stored message.
struct TalkMessage {
    std::string role;
    std::string text;
    std::string language;
    int64_t ts_ms = 0;
};

struct TalkStore {
    // The `max` most recently updated conversations, newest first.
    Result<std::vector<TalkSummary>> (*list)(size_t max);
    // The messages of one conversation in file order.
    Result<std::vector<TalkMessage>> (*loadMessages)(std::string_view id);
    // A new empty conversation, made active; returns its id.
    Result<std::string> (*create)();
    // Deletes a conversation (and the active marker when it named it).
    Result<void> (*remove)(std::string_view id);
    Result<void> (*setActive)(std::string_view id);
};

// The conversation store.
const TalkStore& fileTalkStore();

namespace talk_files {
bool validId(std::string_view id);
// The id the active marker names while its conversation file exists; empty for none.
Result<std::string> activeId();
// Messages of one file; a missing file is an empty conversation.
Result<std::vector<TalkMessage>> loadMessagesPath(const std::string& path);
}  // namespace talk_files

}  // namespace gui
