#include "conversation_history.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fsutil.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"

namespace conversation_history {
namespace {

constexpr size_t kPathMax = 4096;
constexpr std::string_view kMarkerName = "/active-conversation";
constexpr std::string_view kDirName = "/conversations";
constexpr std::string_view kExt = ".jsonl";

// Conversations hold what the user said, as the audio history's transcripts do, so they get
// the same private modes.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

Result<std::string> checked(std::string path) {
    if (path.size() >= kPathMax) return fail(Error::NameTooLong);
    return path;
}

std::string_view trimLine(std::string_view s) {
    size_t b = 0, e = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The marker's id as written (trimmed), when it is a valid id; the conversation file is not
// looked at. A missing marker is nullopt; one that checkActiveMarker refuses is its error.
Result<std::optional<std::string>> readMarker() {
    auto path = activePath();
    if (!path) return fail(path.error());
    // A pipe would block the read; a link to nothing would read as no marker.
    if (auto rc = checkActiveMarker(); !rc) return fail(rc.error());
    auto bytes = fsutil::readFile(*path, kMaxMarkerBytes);
    if (!bytes) {
        if (bytes.error() == Error::FileNotFound) return std::optional<std::string>{};
        return fail(bytes.error());
    }
    std::string_view id = strutil::trim(*bytes);
    if (!validId(id)) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(id));
}

Result<void> ensureConversationsDir() {
    auto top = velmoranyornDir();
    if (!top) return fail(top.error());
    if (auto rc = fsutil::ensureFolder(*top, kDirMode); !rc) return rc;
    auto dir = conversationsDir();
    if (!dir) return fail(dir.error());
    return fsutil::makeDir(*dir, kDirMode);
}

// Writes all of data; `written` counts what reached the file, also on failure.
Result<void> writeLine(int fd, std::string_view data, size_t& written) {
    written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::fromErrno(errno));
        }
        written += static_cast<size_t>(n);
    }
    return {};
}

// Whether a non-empty file's last byte is not a line feed: a line cut short by a crash or a
// full disk, which the next line must not be glued to.
bool endsMidLine(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Appends the lines to the conversation's file (created when missing), all or nothing: what
// a failed write (a full disk) got into the file is cut off again, unless another writer has
// appended since. With `fresh` (a conversation made for these lines) a file left empty is removed.
Result<void> appendLines(std::string_view id, std::string_view lines, bool fresh) {
    if (auto rc = ensureConversationsDir(); !rc) return rc;
    auto path = conversationPath(id);
    if (!path) return fail(path.error());
    // O_APPEND: a listen daemon and a settings window may append to the same file, and each
    // line must land at the true end rather than over the other's.
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return fail(errors::fromErrno(errno));
    std::string data;
    if (endsMidLine(fd)) data.push_back('\n');
    data += lines;
    struct stat st;
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    size_t written = 0;
    auto rc = writeLine(fd, data, written);
    if (!rc && before >= 0 && ::fstat(fd, &st) == 0) {
        if (written > 0 && st.st_size == before + static_cast<off_t>(written)) {
            (void)::ftruncate(fd, before);
            st.st_size = before;
        }
        if (fresh && st.st_size == 0) ::unlink(path->c_str());
    }
    ::close(fd);
    return rc;
}

// Length of the valid UTF-8 sequence at p[0..n), 0 when the bytes there are not one.
size_t utf8Len(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    size_t len;
    uint32_t min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (n < len) return 0;
    uint32_t cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The line with every byte that is not part of valid UTF-8 replaced by U+FFFD; nullopt when
// the line was valid already. The JSON reader refuses invalid UTF-8, and a line written from
// such text must still load rather than vanish.
std::optional<std::string> repairUtf8(std::string_view line) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < line.size();) {
        size_t len = utf8Len(p + i, line.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            changed = true;
            ++i;
        } else {
            out.append(line.data() + i, len);
            i += len;
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

std::optional<json::Value> parseLine(std::string_view line) {
    auto v = json::parse(line);
    if (v) return v;
    auto repaired = repairUtf8(line);
    if (!repaired) return std::nullopt;
    return json::parse(*repaired);
}

bool isRegularEntry(const std::string& dir, const struct dirent* ent) {
    if (ent->d_type == DT_REG) return true;
    if (ent->d_type != DT_UNKNOWN) return false;
    // Some file systems do not report types in the listing.
    struct stat st;
    std::string path = strutil::cat(dir, "/", ent->d_name);
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- Paths --------------------------------------------------------------------------------

Result<std::string> velmoranyornDir() {
    try {
        auto home = fsutil::homeDir();
        if (!home) return fail(home.error());
        return checked(*home + "/.velmoranyorn");
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> activePath() {
    auto dir = velmoranyornDir();
    if (!dir) return dir;
    try {
        return checked(strutil::cat(*dir, kMarkerName));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> conversationsDir() {
    auto dir = velmoranyornDir();
    if (!dir) return dir;
    try {
        return checked(strutil::cat(*dir, kDirName));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::string> conversationPath(std::string_view id) {
    if (!validId(id)) return fail(Error::InvalidConversationId);
    auto dir = conversationsDir();
    if (!dir) return dir;
    try {
        return checked(strutil::cat(*dir, "/", id, kExt));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

bool validId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLen) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// ---- Active conversation ------------------------------------------------------------------

Result<std::optional<std::string>> activeConversationId() {
    try {
        auto id = readMarker();
        if (!id || !*id) return id;
        auto path = conversationPath(**id);
        if (!path || !fsutil::exists(*path)) return std::optional<std::string>{};
        return id;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> setActiveConversation(std::string_view id) {
    if (!validId(id)) return fail(Error::InvalidConversationId);
    try {
        auto top = velmoranyornDir();
        if (!top) return fail(top.error());
        if (auto rc = fsutil::ensureFolder(*top, kDirMode); !rc) return rc;
        auto path = activePath();
        if (!path) return fail(path.error());
        // Replaced whole, so a crash never leaves an empty marker behind.
        return fsutil::writeFileAtomic(*path, strutil::cat(id, "\n"), kFileMode);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- Writing ------------------------------------------------------------------------------

Result<std::string> createConversation() {
    try {
        if (auto rc = ensureConversationsDir(); !rc) return fail(rc.error());
        int64_t ns = fsutil::wallNs();
        std::string id = strutil::cat(ns < 0 ? 0 : ns);
        auto path = conversationPath(id);
        if (!path) return fail(path.error());
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd < 0) return fail(errors::fromErrno(errno));
        ::close(fd);
        if (auto rc = setActiveConversation(id); !rc) {
            // Not left behind as an empty conversation nobody asked for.
            ::unlink(path->c_str());
            return fail(rc.error());
        }
        return id;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> appendMessage(std::string_view id, std::string_view role, std::string_view text,
                           std::string_view language) {
    if (!validId(id)) return fail(Error::InvalidConversationId);
    if (text.size() > kMaxTextBytes) return {};
    try {
        return appendLines(id, composeLine(fsutil::wallMs(), role, language, text), false);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> checkActiveMarker() {
    auto path = activePath();
    if (!path) return fail(path.error());
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(errors::fromErrno(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        // The marker is replaced through its link (fsutil::writeFileAtomic), so the link must
        // be one that save would follow, and it must lead somewhere.
        auto target = fsutil::replaceTarget(*path);
        if (!target) return fail(target.error());
        if (::stat(target->c_str(), &st) != 0) return fail(errors::fromErrno(errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
    if (!S_ISREG(st.st_mode)) return fail(Error::InvalidPath);
    return {};
}

Result<std::string> appendTurn(std::string_view user_text, std::string_view assistant_text,
                               std::string_view language) {
    try {
        auto active = activeConversationId();
        if (!active) return fail(active.error());
        const bool fresh = !*active;
        std::string id;
        if (fresh) {
            int64_t ns = fsutil::wallNs();
            id = strutil::cat(ns < 0 ? 0 : ns);
        } else {
            id = std::move(**active);
        }
        std::string_view user = strutil::trim(user_text);
        std::string_view answer = strutil::trim(assistant_text);
        if (user.empty()) user = kSpokenPlaceholder;
        // Both sides in one append: a turn is stored whole or not at all, so that a retry after
        // a failure does not store the user's side twice.
        const int64_t now = fsutil::wallMs();
        std::string lines;
        if (user.size() <= kMaxTextBytes) lines += composeLine(now, "user", language, user);
        if (!answer.empty() && answer.size() <= kMaxTextBytes)
            lines += composeLine(now, "assistant", language, answer);
        if (auto rc = appendLines(id, lines, fresh); !rc) return fail(rc.error());
        // An existing conversation is active already: its marker is not written again (a full
        // disk would fail that write after the turn was stored).
        if (fresh) {
            if (auto rc = setActiveConversation(id); !rc) {
                auto marker = activePath();
                logging::warn("conversation ", id, " saved, but not made active: ",
                              marker ? *marker : std::string(kMarkerName.substr(1)), ": ", rc.error());
            }
        }
        return id;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> deleteConversation(std::string_view id) {
    if (!validId(id)) return fail(Error::InvalidConversationId);
    try {
        auto path = conversationPath(id);
        if (!path) return fail(path.error());
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(errors::fromErrno(errno));
        auto marker = readMarker();
        if (marker && *marker && **marker == id) {
            if (auto mp = activePath()) ::unlink(mp->c_str());
        }
        return {};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---- Reading ------------------------------------------------------------------------------

std::vector<Message> parseMessages(std::string_view bytes) {
    std::vector<Message> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t end = nl == std::string_view::npos ? bytes.size() : nl;
        std::string_view line = trimLine(bytes.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        auto v = parseLine(line);
        if (!v || !v->is_object()) continue;
        const std::string* role = json::getString(*v, "role");
        const std::string* text = json::getString(*v, "text");
        if (!role || !text) continue;
        const std::string* lang = json::getString(*v, "language");
        Message m;
        m.role = *role;
        m.text = *text;
        if (lang) m.language = *lang;
        m.ts_ms = json::getInt(*v, "ts").value_or(0);
        out.push_back(std::move(m));
    }
    return out;
}

Result<std::vector<Message>> loadMessagesPath(const std::string& path) {
    try {
        // A conversation grows at its end, so a long one goes on with its newest messages.
        auto bytes = fsutil::readNewest(path, kMaxFileBytes);
        if (!bytes) {
            if (bytes.error() == Error::FileNotFound) return std::vector<Message>{};
            return fail(bytes.error());
        }
        return parseMessages(*bytes);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::vector<Message>> loadMessages(std::string_view id) {
    auto path = conversationPath(id);
    if (!path) return fail(path.error());
    return loadMessagesPath(*path);
}

Result<std::vector<PromptMessage>> promptHistory(size_t maximum) {
    try {
        auto active = activeConversationId();
        if (!active) return fail(active.error());
        std::vector<PromptMessage> out;
        if (!*active) return out;
        auto messages = loadMessages(**active);
        if (!messages) return fail(messages.error());
        size_t first = messages->size() > maximum ? messages->size() - maximum : 0;
        out.reserve(messages->size() - first);
        for (size_t i = first; i < messages->size(); ++i) {
            auto& m = (*messages)[i];
            out.push_back({std::move(m.role), std::move(m.text)});
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

std::string clipped(std::string_view text, size_t max) {
    std::string_view t = strutil::trim(text);
    return std::string(t.substr(0, std::min(t.size(), max)));
}

int64_t idSortValue(std::string_view id) {
    std::string_view s = id;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') return 0;
    // Accumulate as a negative number so that INT64_MIN is reachable.
    int64_t acc = 0;
    for (char c : s) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return 0;
        int d = c - '0';
        if (acc < (INT64_MIN + d) / 10) return 0;
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    if (acc == INT64_MIN) return 0;
    return -acc;
}

ConversationSummary summarize(std::string_view id, const std::vector<Message>& messages) {
    ConversationSummary s;
    std::string_view title = kNewTitle;
    for (const auto& m : messages) {
        if (m.role == "user" && title == kNewTitle) title = m.text;
    }
    s.id = std::string(id);
    s.title = clipped(title, kTitleMax);
    s.message_count = messages.size();
    if (messages.empty()) {
        s.updated_ms = idSortValue(id);
    } else {
        const Message& last = messages.back();
        s.last_text = clipped(last.text, kLastTextMax);
        s.language = last.language;
        s.updated_ms = last.ts_ms;
    }
    return s;
}

Result<std::vector<ConversationSummary>> listConversations(size_t maximum) {
    auto dir = conversationsDir();
    if (!dir) return fail(dir.error());
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        if (errno == ENOENT) return std::vector<ConversationSummary>{};
        return fail(errors::fromErrno(errno));
    }
    std::vector<ConversationSummary> out;
    try {
        for (;;) {
            errno = 0;
            struct dirent* ent = ::readdir(d);
            if (!ent) {
                if (errno != 0) {
                    int e = errno;
                    ::closedir(d);
                    return fail(errors::fromErrno(e));
                }
                break;
            }
            std::string_view name = ent->d_name;
            if (!strutil::endsWith(name, kExt)) continue;
            std::string_view id = name.substr(0, name.size() - kExt.size());
            if (!validId(id) || !isRegularEntry(*dir, ent)) continue;
            auto path = conversationPath(id);
            if (!path) continue;
            auto messages = loadMessagesPath(*path);
            if (!messages) continue;
            out.push_back(summarize(id, *messages));
        }
    } catch (const std::bad_alloc&) {
        ::closedir(d);
        return fail(Error::OutOfMemory);
    }
    ::closedir(d);
    // Stable, so conversations updated at the same moment keep the listing's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ConversationSummary& a, const ConversationSummary& b) {
                         return a.updated_ms > b.updated_ms;
                     });
    if (out.size() > maximum) out.erase(out.begin() + static_cast<std::ptrdiff_t>(maximum), out.end());
    return out;
}

// ---- Line format --------------------------------------------------------------------------

void writeJsonString(std::string& out, std::string_view text) { json::appendEscaped(out, text); }

std::string composeLine(int64_t ts_ms, std::string_view role, std::string_view language, std::string_view text) {
    std::string line;
    line.reserve(48 + role.size() + language.size() + text.size() + text.size() / 8);
    line += "{\"ts\":";
    line += strutil::cat(ts_ms);
    line += ",\"role\":\"";
    writeJsonString(line, role);
    line += "\",\"language\":\"";
    writeJsonString(line, language);
    line += "\",\"text\":\"";
    writeJsonString(line, text);
    line += "\"}\n";
    return line;
}

}  // namespace conversation_history
