// The conversation store: one JSON Lines file per spoken conversation under
// $HOME/.velmoranyorn/conversations/<id>.jsonl (one message a line, lines only ever appended)
// and the marker $HOME/.velmoranyorn/active-conversation naming the conversation that the next
// spoken turn continues. Free functions over plain records; nothing is kept in memory between
// calls, so a listen daemon and a settings window may share the files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace conversation_history {

inline constexpr size_t kMaxIdLen = 96;
// A text longer than this is not stored (the append still reports success).
inline constexpr size_t kMaxTextBytes = 65536;
// Only the first 2 MiB of a conversation file are read.
inline constexpr size_t kMaxFileBytes = 2097152;
// Only the first 128 bytes of the active marker are read.
inline constexpr size_t kMaxMarkerBytes = 128;
inline constexpr size_t kTitleMax = 72;
inline constexpr size_t kLastTextMax = 220;
// Messages sent with a conversation request, conversations listed by the settings window.
inline constexpr size_t kPromptCount = 16;
inline constexpr size_t kListCount = 24;

inline constexpr std::string_view kNewTitle = "New conversation";
inline constexpr std::string_view kSpokenPlaceholder = "[spoken message]";

// One stored message.
struct Message {
    std::string role;
    std::string text;
    std::string language;  // may be empty
    int64_t ts_ms = 0;     // wall-clock ms; 0 when the line had no integer "ts"
    void deinit() {
        role = {};
        text = {};
        language = {};
    }
};

// One earlier message of a conversation: role is "user" or "assistant".
struct PromptMessage {
    std::string role;
    std::string content;
};

// One row of the conversation list.
struct ConversationSummary {
    std::string id;
    std::string title;      // the first user message, at most 72 bytes
    std::string last_text;  // the last message, at most 220 bytes
    std::string language;   // of the last message; may be empty
    int64_t updated_ms = 0;
    size_t message_count = 0;
    void deinit() {
        id = {};
        title = {};
        last_text = {};
        language = {};
    }
};

// ---- Paths (NoHomeDir when HOME is unset; an empty HOME is used as it is; NameTooLong for
// paths of 4096 bytes or more) ----
Result<std::string> velmoranyornDir();
Result<std::string> activePath();
Result<std::string> conversationsDir();
// InvalidConversationId before anything else; creates nothing.
Result<std::string> conversationPath(std::string_view id);

// 1 to 96 bytes, each a decimal digit, '_' or '-': an id can never leave the folder.
bool validId(std::string_view id);

// ---- The active conversation ----
// The marker's id while its conversation file exists; nullopt when there is no marker, it
// holds no valid id or names a conversation that is gone. Open and read errors other than a
// missing marker are returned.
// A marker that checkActiveMarker refuses is its error (a link to nothing is FileNotFound, not
// "no marker": a save would write through it).
Result<std::optional<std::string>> activeConversationId();
// Whether the marker can be read and replaced: missing, a file, or a link (that
// fsutil::replaceTarget follows) to a file. SymLinkLoop, SymLinkRefused, FileNotFound (a link
// to nothing), IsDir, InvalidPath (a device, pipe or socket), lstat errors. Checked before a
// spoken turn is sent, so that its reply is never fetched only to be lost.
Result<void> checkActiveMarker();
Result<void> setActiveConversation(std::string_view id);

// ---- Writing ----
// A new empty conversation named by the wall clock in nanoseconds, made active.
Result<std::string> createConversation();
// Appends one line {"ts":..,"role":..,"language":..,"text":..}. A text over 65,536 bytes is
// skipped without an error. A damaged last line (no line feed) is closed off first, so the new
// line never fuses with it.
Result<void> appendMessage(std::string_view id, std::string_view role, std::string_view text,
                           std::string_view language);
// Saves one spoken turn to the active conversation (a new one when none is active) and returns
// its id. Both lines go in one append that is stored whole or not at all (what a failed write
// got into the file is cut off again, unless another writer appended since). The marker is written only for a new conversation (an
// active one's marker is left as it is); when that write fails the turn is still saved and a
// warning names the marker. A blank user text is stored as "[spoken message]"; a blank reply
// stores no assistant line. Errors: the marker's read errors, the append's write errors.
Result<std::string> appendTurn(std::string_view user_text, std::string_view assistant_text,
                               std::string_view language);
// Removes the conversation's file (missing is fine) and the marker when it names it.
Result<void> deleteConversation(std::string_view id);

// ---- Reading ----
// Messages in file order; a missing file is an empty list; damaged lines are skipped.
Result<std::vector<Message>> loadMessagesPath(const std::string& path);
Result<std::vector<Message>> loadMessages(std::string_view id);
// The newest `maximum` messages of the active conversation, oldest first; empty when none is
// active.
Result<std::vector<PromptMessage>> promptHistory(size_t maximum);
// At most `maximum` conversations, most recently updated first. Conversations that cannot be
// read are left out.
Result<std::vector<ConversationSummary>> listConversations(size_t maximum);

inline void freeMessages(std::vector<Message>& list) { list = {}; }
inline void freePromptHistory(std::vector<PromptMessage>& list) { list = {}; }
inline void freeConversations(std::vector<ConversationSummary>& list) { list = {}; }

// ---- Pieces, exposed for the tests ----
// The shared JSON escaper (json::appendEscaped): the text as the inside of a JSON string (no
// quotes): '"' and '\' get a backslash, LF/CR/TAB become \n \r \t, other bytes below 0x20
// \u00XX in lower-case hex, the rest unchanged.
void writeJsonString(std::string& out, std::string_view text);
// The stored line for one message, line feed included.
std::string composeLine(int64_t ts_ms, std::string_view role, std::string_view language, std::string_view text);
// The messages of a file's bytes (damaged lines skipped; bytes of a line that are not valid
// UTF-8 read back as U+FFFD rather than losing the line).
std::vector<Message> parseMessages(std::string_view bytes);
// The list row of one conversation from its messages.
ConversationSummary summarize(std::string_view id, const std::vector<Message>& messages);
// Trimmed of spaces, tabs, CR and LF, then cut to at most `max` bytes (a plain byte cut).
std::string clipped(std::string_view text, size_t max);
// A signed 64-bit decimal with an optional sign and '_' between digits; 0 when it does not
// parse or is out of range (the sort key of a conversation without messages).
int64_t idSortValue(std::string_view id);

}  // namespace conversation_history
