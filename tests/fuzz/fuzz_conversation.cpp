// A conversation file and the active marker. The input's first line (line feed included) is the
// marker, the rest the conversation file it names (or "1" when it names none). Any bytes read
// cleanly; a message appended after whatever the file holds reads back as the last message,
// never fused with a damaged last line; every message read composes into a line that reads
// back as itself.
#include <unistd.h>

#include "conversation_history.hpp"
#include "fuzz_target.hpp"
#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace ch = conversation_history;

void fuzzOne(std::string_view data) {
    const std::string top = fuzz::workDir() + "/.velmoranyorn";
    fsutil::removeTree(top);
    size_t nl = data.find('\n');
    std::string_view marker = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
    std::string_view body = data.substr(marker.size());
    std::string_view named = strutil::trim(marker);
    std::string id = ch::validId(named) ? std::string(named) : "1";
    fuzz::put(top + "/active-conversation", marker);
    fuzz::put(top + "/conversations/" + id + ".jsonl", body);

    auto active = ch::activeConversationId();
    if (active && *active && **active != id) fuzz::broken("the marker names another conversation");
    (void)ch::promptHistory(ch::kPromptCount);
    (void)ch::listConversations(ch::kListCount);

    auto before = ch::loadMessages(id);
    if (!before) return;
    for (const auto& m : *before) {
        auto again = ch::parseMessages(ch::composeLine(m.ts_ms, m.role, m.language, m.text));
        if (again.size() != 1) fuzz::broken("a composed message does not read back as one message");
        const auto& a = again[0];
        if (a.role != m.role || a.text != m.text || a.language != m.language || a.ts_ms != m.ts_ms)
            fuzz::broken("a message does not read back as itself");
    }
    if (body.size() > ch::kMaxFileBytes / 2) return;
    if (!ch::appendMessage(id, "user", "fuzz appended", "en")) return;
    auto after = ch::loadMessages(id);
    if (!after) fuzz::broken("a conversation does not load after an append");
    if (after->size() != before->size() + 1 || after->back().text != "fuzz appended")
        fuzz::broken("an appended message does not read back as the last message");
}
