// The Talk tab's access to the conversation store: thin adapters over conversation_history,
// so the window and the spoken conversation read and write the same files the same way.
#include "gui/talk_store.hpp"

#include "conversation_history.hpp"

namespace gui {
namespace {

namespace ch = conversation_history;

// Strings are moved out of the store's rows, not copied. The limit goes through unchanged, and a
// store error is passed on as it is.
Result<std::vector<TalkSummary>> list(size_t max) {
    auto rows = ch::listConversations(max);
    if (!rows) return fail(rows.error());
    std::vector<TalkSummary> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.push_back(TalkSummary{std::move(r.id), std::move(r.title), std::move(r.last_text), std::move(r.language),
                                  r.updated_ms, r.message_count});
    return out;
}

// Takes an rvalue because it empties the messages' strings into the window's own type; their order
// is kept. Loading by id and by path both end here.
std::vector<TalkMessage> adapt(std::vector<ch::Message>&& messages) {
    std::vector<TalkMessage> out;
    out.reserve(messages.size());
    for (auto& m : messages)
        out.push_back(TalkMessage{std::move(m.role), std::move(m.text), std::move(m.language), m.ts_ms});
    return out;
}

Result<std::vector<TalkMessage>> loadMessages(std::string_view id) {
    auto messages = ch::loadMessages(id);
    if (!messages) return fail(messages.error());
    return adapt(std::move(*messages));
}

Result<std::string> create() { return ch::createConversation(); }
Result<void> remove(std::string_view id) { return ch::deleteConversation(id); }
Result<void> setActive(std::string_view id) { return ch::setActiveConversation(id); }

}  // namespace

namespace talk_files {

bool validId(std::string_view id) { return ch::validId(id); }

Result<std::string> activeId() {
    auto id = ch::activeConversationId();
    if (!id) return fail(id.error());
    // Two layers are unwrapped: a failed lookup has returned above, and a lookup that found no
    // active conversation becomes an empty id.
    return id->value_or(std::string());
}

Result<std::vector<TalkMessage>> loadMessagesPath(const std::string& path) {
    auto messages = ch::loadMessagesPath(path);
    if (!messages) return fail(messages.error());
    return adapt(std::move(*messages));
}

}  // namespace talk_files

const TalkStore& fileTalkStore() {
    // The initialisers must follow the field order of TalkStore: remove and setActive share one
    // signature, so swapping them would still compile and make a selection delete the
    // conversation. The static is built on the first call.
    static const TalkStore store{list, loadMessages, create, remove, setActive};
    return store;
}

}  // namespace gui
