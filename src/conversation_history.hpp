// Conversation messages as the cloud conversation request sends them.
#pragma once
#include <string>

namespace conversation_history {

// One earlier message of a conversation: role is "user" or "assistant".
struct PromptMessage {
    std::string role;
    std::string content;
};

}  // namespace conversation_history
