// Test-only driver of the stores' writes, for the kill -9 loops of the process tests: repeats one
// kind of save forever (to be killed at a random moment), saves once, or checks what is on disk
// with the stores' own readers. Runs in the HOME it is given.
//
//   store_writer <kind>          save again and again, alternating between two contents
//   store_writer <kind> once     one save
//   store_writer <kind> check    exit 0 when the store's files read back whole (see below)
//
// kinds: config (config.json), player (player_playlist.m3u of about 1.6 MB), snippets (an
// append to snippets.jsonl), conversation (a conversation turn: two appended lines and the
// active-conversation marker).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config.hpp"
#include "conversation_history.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "player_tab.hpp"
#include "snippets.hpp"

namespace {

int failWith(const std::string& why) {
    std::fprintf(stderr, "check failed: %s\n", why.c_str());
    return 1;
}

config::Config configOf(int which) {
    config::Config cfg;
    cfg.api_key = std::string(which ? "key-B-" : "key-A-") + std::string(2000, which ? 'b' : 'a');
    cfg.language = which ? "de" : "en";
    return cfg;
}

player_tab::State playerOf(int which) {
    player_tab::State s;
    player_tab::Playlist queue;
    queue.name = "Queue";
    for (int i = 0; i < 20000; ++i)
        queue.items.push_back(std::string("/media/music/") + (which ? "beta" : "alpha") + "/album-" +
                              std::to_string(i / 12) + "/track-" + std::to_string(i) + ".flac");
    s.playlists.push_back(std::move(queue));
    return s;
}

Result<void> saveOnce(std::string_view kind, long n) {
    const int which = static_cast<int>(n % 2);
    if (kind == "config") return config::save(configOf(which));
    if (kind == "player") {
        auto s = playerOf(which);
        return player_tab::saveState(s);
    }
    if (kind == "snippets") return snippets::append(snippets::Source::clipboard, "snippet " + std::to_string(n));
    if (kind == "conversation") {
        auto id = conversation_history::appendTurn("question " + std::to_string(n), "answer " + std::to_string(n), "en");
        if (!id) return fail(id.error());
        return {};
    }
    return fail(Error::InvalidArgument);
}

// Every line of an append-only store parses, except lines cut short by a kill: the kernel copies
// a write that crosses a page boundary page by page and a fatal signal can stop it in between,
// so the last line may end early. The next append starts on a new line, so a cut line stays one
// bad line of its own that readers skip; it must be the start of a line ('{') and nothing else
// may be lost or glued together.
int checkLines(const std::string& path, bool (*ok)(std::string_view)) {
    auto text = fsutil::readFile(path);
    if (!text) return text.error() == Error::FileNotFound ? 0 : failWith("unreadable " + path);
    size_t pos = 0;
    while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        std::string_view line(text->data() + pos, nl - pos);
        if (!ok(line) && (line.empty() || line.front() != '{' || line.find('{', 1) != std::string_view::npos))
            return failWith("bad line in " + path + ": " + std::string(line.substr(0, 80)));
        pos = nl + 1;
    }
    return 0;
}

int check(std::string_view kind) {
    auto data = fsutil::dataDir();
    if (!data) return failWith("no HOME");
    if (kind == "config") {
        auto cfg = config::load();
        if (!cfg) return failWith(std::string("config does not load: ") + std::string(errors::name(cfg.error())));
        auto text = fsutil::readFile(*data + "/config.json");
        if (!text) return 0;  // never saved yet
        if (!cfg->api_key || (*cfg->api_key != *configOf(0).api_key && *cfg->api_key != *configOf(1).api_key))
            return failWith("config holds neither content");
        return 0;
    }
    if (kind == "player") {
        auto path = player_tab::playlistPath();
        auto text = fsutil::readFile(*path);
        if (!text) return text.error() == Error::FileNotFound ? 0 : failWith("state unreadable");
        if (*text != player_tab::composeStateFile(playerOf(0)) && *text != player_tab::composeStateFile(playerOf(1)))
            return failWith("state file holds neither content (" + std::to_string(text->size()) + " bytes)");
        player_tab::State s;
        if (!player_tab::loadState(s) || s.playlists.empty() || s.playlists[0].items.size() != 20000)
            return failWith("state file does not load");
        return 0;
    }
    if (kind == "snippets") {
        auto path = snippets::snippetsPath();
        return checkLines(*path, [](std::string_view l) { return static_cast<bool>(snippets::parseLine(l)); });
    }
    if (kind == "conversation") {
        auto list = conversation_history::listConversations(100);
        if (!list) return failWith("conversations do not list");
        for (const auto& c : *list) {
            auto path = conversation_history::conversationPath(c.id);
            int rc = checkLines(*path, [](std::string_view l) {
                auto v = json::parse(l);
                return v && v->is_object() && json::getString(*v, "role") && json::getString(*v, "text");
            });
            if (rc != 0) return rc;
        }
        auto active = conversation_history::activeConversationId();
        if (!active) return failWith("marker unreadable");
        return 0;
    }
    return failWith("unknown kind");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string_view kind = argv[1];
    std::string_view what = argc > 2 ? argv[2] : "";
    if (what == "check") return check(kind);
    if (what == "once") {
        auto r = saveOnce(kind, 0);
        if (!r) std::fprintf(stderr, "save failed: %s\n", std::string(errors::name(r.error())).c_str());
        return r ? 0 : 1;
    }
    for (long n = 0;; ++n) {
        if (auto r = saveOnce(kind, n); !r) {
            std::fprintf(stderr, "save failed: %s\n", std::string(errors::name(r.error())).c_str());
            return 1;
        }
    }
}
