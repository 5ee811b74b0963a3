// The conversation files as the Talk tab reads and changes them: one JSON Lines file per
// conversation under $HOME/.velmoranyorn/conversations (one message a line; damaged lines are
// skipped) and the active marker $HOME/.velmoranyorn/active-conversation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "gui/talk_store.hpp"
#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/strutil.hpp"

namespace gui {
namespace {

constexpr size_t kMaxFileBytes = 2097152;
constexpr size_t kMaxPath = 4096;

Result<std::string> conversationsDir() {
    auto d = fsutil::dataDir();
    if (!d) return fail(d.error());
    return strutil::cat(*d, "/conversations");
}

Result<std::string> activePath() {
    auto d = fsutil::dataDir();
    if (!d) return fail(d.error());
    return strutil::cat(*d, "/active-conversation");
}

Result<std::string> conversationPath(std::string_view id) {
    if (!talk_files::validId(id)) return fail(Error::InvalidConversationId);
    auto d = conversationsDir();
    if (!d) return fail(d.error());
    std::string p = strutil::cat(*d, "/", id, ".jsonl");
    if (p.size() >= kMaxPath) return fail(Error::NameTooLong);
    return p;
}

// One directory level with mode 0755; an existing one is fine.
Result<void> makeDirLevel(const std::string& path) {
    if (path.size() >= kMaxPath) return fail(Error::NameTooLong);
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return fail(errors::fromErrno(errno));
}

// The marker's id (first 128 bytes, trimmed) when it is a valid id; empty otherwise.
Result<std::string> markerId() {
    auto p = activePath();
    if (!p) return fail(p.error());
    auto text = fsutil::readFile(*p, 128);
    if (!text) {
        if (text.error() == Error::FileNotFound) return std::string();
        return fail(text.error());
    }
    std::string_view id = strutil::trim(*text);
    if (!talk_files::validId(id)) return std::string();
    return std::string(id);
}

std::string clipped(std::string_view s, size_t max) {
    s = strutil::trim(s);
    return std::string(s.substr(0, std::min(s.size(), max)));
}

// The id as a signed decimal (an optional sign, '_' allowed between digits), 0 when it does
// not parse or overflows.
int64_t idValue(std::string_view id) {
    size_t i = 0;
    bool neg = false;
    if (i < id.size() && (id[i] == '+' || id[i] == '-')) neg = id[i++] == '-';
    if (i >= id.size()) return 0;
    __int128 v = 0;
    bool digit_before = false;
    for (; i < id.size(); ++i) {
        char c = id[i];
        if (c == '_') {
            if (!digit_before || i + 1 >= id.size() || id[i + 1] == '_') return 0;
            continue;
        }
        if (c < '0' || c > '9') return 0;
        digit_before = true;
        v = v * 10 + (c - '0');
        if (v > static_cast<__int128>(INT64_MAX) + 1) return 0;
    }
    if (neg) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return 0;
    return static_cast<int64_t>(v);
}

Result<TalkSummary> summarize(std::string_view id) {
    auto path = conversationPath(id);
    if (!path) return fail(path.error());
    auto msgs = talk_files::loadMessagesPath(*path);
    if (!msgs) return fail(msgs.error());
    TalkSummary s;
    std::string_view title = "New conversation";
    for (const auto& m : *msgs)
        if (m.role == "user" && title == "New conversation") title = m.text;
    s.id = std::string(id);
    s.title = clipped(title, 72);
    if (!msgs->empty()) {
        const TalkMessage& last = msgs->back();
        s.last_text = clipped(last.text, 220);
        s.language = last.language;
        s.updated_ms = last.ts_ms;
    } else {
        s.updated_ms = idValue(id);
    }
    s.message_count = msgs->size();
    return s;
}

Result<std::vector<TalkSummary>> listImpl(size_t max) {
    auto dir = conversationsDir();
    if (!dir) return fail(dir.error());
    if (dir->size() >= kMaxPath) return fail(Error::NameTooLong);
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        if (errno == ENOENT) return std::vector<TalkSummary>{};
        return fail(errors::fromErrno(errno));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<TalkSummary> out;
    int dfd = ::dirfd(d);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail(errors::fromErrno(errno));
            break;
        }
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        std::string_view name(e->d_name);
        if (!strutil::endsWith(name, ".jsonl")) continue;
        std::string_view id = name.substr(0, name.size() - 6);
        if (!talk_files::validId(id)) continue;
        auto s = summarize(id);
        if (s) out.push_back(std::move(*s));
    }
    // Exchange sort, largest updated_ms first.
    for (size_t i = 0; i < out.size(); ++i)
        for (size_t j = i + 1; j < out.size(); ++j)
            if (out[j].updated_ms > out[i].updated_ms) std::swap(out[i], out[j]);
    if (out.size() > max) out.resize(max);
    return out;
}

Result<std::vector<TalkSummary>> list(size_t max) {
    try {
        return listImpl(max);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::vector<TalkMessage>> loadMessages(std::string_view id) {
    try {
        auto path = conversationPath(id);
        if (!path) return fail(path.error());
        return talk_files::loadMessagesPath(*path);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> setActive(std::string_view id) {
    try {
        if (!talk_files::validId(id)) return fail(Error::InvalidConversationId);
        auto d = fsutil::dataDir();
        if (!d) return fail(d.error());
        if (auto r = makeDirLevel(*d); !r) return r;
        auto p = activePath();
        if (!p) return fail(p.error());
        return fsutil::writeFile(*p, strutil::cat(id, "\n"), 0666);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> create() {
    try {
        auto dir = conversationsDir();
        if (!dir) return fail(dir.error());
        if (auto r = makeDirLevel(*dir); !r) return fail(r.error());
        int64_t ns = fsutil::wallNs();
        std::string id = std::to_string(ns < 0 ? 0 : ns);
        auto path = conversationPath(id);
        if (!path) return fail(path.error());
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail(errors::fromErrno(errno));
        ::close(fd);
        if (auto r = setActive(id); !r) return fail(r.error());
        return id;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> remove(std::string_view id) {
    try {
        auto path = conversationPath(id);
        if (!path) return fail(path.error());
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(errors::fromErrno(errno));
        auto marker = markerId();
        if (marker && *marker == id) {
            if (auto p = activePath()) ::unlink(p->c_str());
        }
        return {};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace

namespace talk_files {

bool validId(std::string_view id) {
    if (id.empty() || id.size() > 96) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

Result<std::string> activeId() {
    auto id = markerId();
    if (!id) return fail(id.error());
    if (id->empty()) return std::string();
    auto path = conversationPath(*id);
    if (!path || !fsutil::exists(*path)) return std::string();
    return id;
}

Result<std::vector<TalkMessage>> loadMessagesPath(const std::string& path) {
    auto data = fsutil::readFile(path, kMaxFileBytes);
    if (!data) {
        if (data.error() == Error::FileNotFound) return std::vector<TalkMessage>{};
        return fail(data.error());
    }
    std::vector<TalkMessage> out;
    std::string_view all(*data);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const std::string* role = json::getString(*v, "role");
        const std::string* text = json::getString(*v, "text");
        if (!role || !text) continue;
        TalkMessage m;
        m.role = *role;
        m.text = *text;
        if (const std::string* lang = json::getString(*v, "language")) m.language = *lang;
        m.ts_ms = json::getInt(*v, "ts").value_or(0);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace talk_files

const TalkStore& fileTalkStore() {
    static const TalkStore store{list, loadMessages, create, remove, setActive};
    return store;
}

}  // namespace gui
