/*
 * Turns short texts into JSON lines at the end of a file and reads them back newest first. Writing
 * runs from append, which trims and checks the size, to appendToPath, which inspects the file's
 * tail with readTail, skips a repeat of the newest text and otherwise writes what composeLine
 * builds. Reading runs from loadAll through loadFromPath to parseLines, which hands single lines
 * to parseLine and its LineReader. The two halves meet in the escapes: LineReader::string must
 * undo whatever writeJsonString emits, so a change to one needs its match in the other. The
 * duplicate check relies on this too, as it compares decoded text with new text.
 */
#include "snippets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <new>

#include "platform/fsutil.hpp"
#include "platform/strutil.hpp"

namespace snippets {

// These names are written into the file, so they are part of its format. Renaming one here makes
// lines already stored under the old name read back as clipboard, the default of sourceFromName.
std::string_view sourceName(Source s) {
    switch (s) {
        case Source::transcribe: return "transcribe";
        case Source::command: return "command";
        case Source::research: return "research";
        case Source::clipboard: return "clipboard";
        case Source::paste: return "paste";
    }
    // Reached only when s holds a value outside the enumerators, for instance after a cast; the
    // result then agrees with what sourceFromName gives for an unknown name.
    return "clipboard";
}

Source sourceFromName(std::string_view name) {
    if (name == "transcribe") return Source::transcribe;
    if (name == "command") return Source::command;
    if (name == "research") return Source::research;
    if (name == "paste") return Source::paste;
    return Source::clipboard;
}

Result<std::string> snippetsDir() { return fsutil::dataDir(); }

// Only builds the string and does not create the file; the parent folder is ensured later, in
// appendToPath.
Result<std::string> snippetsPath() {
    auto dir = fsutil::dataDir();
    if (!dir) return fail(dir.error());
    return *dir + "/snippets.jsonl";
}

// ---------------------------------------------------------------- writing

namespace {

// Length of the well-formed UTF-8 sequence starting at p (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8SeqLen(const unsigned char* p, size_t n) {
    // True when byte i exists and lies in the given range. The bounds test comes first, so a
    // sequence cut off by the end of the text counts as malformed instead of being read past n.
    // The narrower ranges below apply to the second byte only.
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    // Needs n to be at least 1; writeJsonString calls it only while i < n.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // The raised lower bound shuts out overlong forms: E0 80 80 would decode to 0, which has a
    // one-byte form. The bound on F0 does the same for four bytes.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // Capping the second byte at 9F keeps out U+D800 to U+DFFF, so a surrogate encoded as three
    // raw bytes is treated as three stray bytes and still round-trips.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Walks the text once, and each turn of the loop consumes at least one byte. Quotes, backslashes
// and control characters get JSON escapes, well-formed UTF-8 is copied whole, and anything else is
// escaped one byte at a time. No raw line feed can come out, which is what lets the file hold one
// object a line.
void writeJsonString(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case 0x08: out += "\\b"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case 0x0C: out += "\\f"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            ++i;
            continue;
        }
        size_t len = utf8SeqLen(p + i, n - i);
        if (len == 0) {  // a stray byte: surrogate escape (see the header)
            out += "\\udc";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            ++i;
            continue;
        }
        out.append(text.data() + i, len);
        i += len;
    }
}

std::string composeLine(int64_t ts, Source source, std::string_view text) {
    std::string line;
    // The reservation is an estimate that saves reallocations, not a limit. An escaped byte can
    // take six characters, and the string then grows by itself.
    line.reserve(128 > text.size() + 48 ? 128 : text.size() + 48);
    line += "{\"ts\":";
    // The longest int64 value, the most negative one, needs 20 characters, so to_chars cannot run
    // out of room and its error code needs no test.
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, ts);
    line.append(num, r.ptr);
    line += ",\"src\":\"";
    line += sourceName(source);
    line += "\",\"text\":\"";
    writeJsonString(line, text);
    line += "\"}\n";
    return line;
}

// ---------------------------------------------------------------- reading

namespace {

// A strict JSON reader for one line, with two allowances that make stored texts round-trip:
// a lone \udc80..\udcff escape decodes to its byte, and raw bytes >= 0x20 inside strings are
// kept as they are without a UTF-8 check. Other lone surrogate escapes decode to their
// three-byte generalised UTF-8 form, so nothing is lost either.
struct LineReader {
    const char* p;
    const char* end;
    int depth = 0;
    // Bounds the mutual recursion of value, array and object, so that a line of many opening
    // brackets fails instead of exhausting the stack. 256 open containers are accepted; the 257th
    // is refused.
    static constexpr int kMaxDepth = 256;

    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // Compares the remaining length first, so a word cut short by the end of the line is a
    // mismatch and not an overread.
    bool lit(std::string_view w) {
        if (static_cast<size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
        p += w.size();
        return true;
    }
    // Reads exactly four hex digits of either case and moves p only when all four are good. On
    // failure v may hold a partial value and must not be used.
    bool hex4(uint32_t& v) {
        if (end - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p[i];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        p += 4;
        return true;
    }
    // A null out means the caller is skipping the string, so nothing is stored. Surrogate values
    // are encoded like other code points below 0x10000: 0xD800 gives ED A0 80.
    static void putUtf8(std::string* out, uint32_t cp) {
        if (!out) return;
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // At the opening quote; decodes into out when given.
    bool string(std::string* out) {
        if (p >= end || *p != '"') return false;
        ++p;
        while (p < end) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                // Copies a stretch of plain bytes in one go. The inner loop stops at a control
                // character without accepting it; the outer loop then rejects it.
                const char* run = p;
                while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
                if (out) out->append(run, static_cast<size_t>(p - run));
                continue;
            }
            ++p;
            if (p >= end) return false;
            char e = *p++;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                default: return false;
            }
            if (e != 'u') {
                if (out) out->push_back(simple);
                continue;
            }
            uint32_t cu;
            if (!hex4(cu)) return false;
            if (cu >= 0xD800 && cu <= 0xDBFF) {
                uint32_t lo;
                const char* save = p;
                if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && (p += 2, hex4(lo)) && lo >= 0xDC00 && lo <= 0xDFFF) {
                    putUtf8(out, 0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00));
                } else {
                    p = save;
                    putUtf8(out, cu);
                }
            } else if (cu >= 0xDC80 && cu <= 0xDCFF) {
                if (out) out->push_back(static_cast<char>(cu & 0xFF));
            } else {
                putUtf8(out, cu);
            }
        }
        return false;
    }
    // A number; `integer` receives its value when it is an integer within int64.
    bool number(std::optional<int64_t>* integer) {
        const char* start = p;
        if (p < end && *p == '-') ++p;
        if (p >= end) return false;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end && *p >= '0' && *p <= '9') ++p;
        } else {
            return false;
        }
        bool whole = true;
        if (p < end && *p == '.') {
            whole = false;
            ++p;
            if (p >= end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            whole = false;
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p >= end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (integer && whole) {
            int64_t v;
            // An integer too large for int64 is still valid JSON, so the method returns true and
            // leaves *integer untouched. Forms such as 5.0 or 1e3 never get here, because whole is
            // false.
            auto r = std::from_chars(start, p, v);
            if (r.ec == std::errc() && r.ptr == p) *integer = v;
        }
        return true;
    }
    bool value() {
        ws();
        if (p >= end) return false;
        switch (*p) {
            case '{': return object(nullptr);
            case '[': return array();
            case '"': return string(nullptr);
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            // An unexpected character also lands here, and number refuses it. That is what rejects
            // a trailing comma, as in [1,], where the value after the comma starts with ']'.
            default: return number(nullptr);
        }
    }
    // Called with p on the opening bracket. The empty array is handled apart, because the loop
    // demands a value first.
    bool array() {
        if (++depth > kMaxDepth) return false;
        ++p;
        ws();
        if (p < end && *p == ']') {
            ++p;
            --depth;
            return true;
        }
        for (;;) {
            if (!value()) return false;
            ws();
            if (p >= end) return false;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p != ']') return false;
            ++p;
            --depth;
            return true;
        }
    }

    // The captured members. ts and src stay unset when the key is missing or has an unusable type,
    // whereas text_kind keeps "missing" apart from "wrong type" because parseLine reports the two
    // as different errors.
    struct Fields {
        std::optional<int64_t> ts;
        std::optional<std::string> src;
        enum { absent, string, other } text_kind = absent;
        std::string text;
    };
    // An object; at the top level (fields given) the three keys we use are captured, the last
    // occurrence of a repeated key winning.
    bool object(Fields* f) {
        if (++depth > kMaxDepth) return false;
        ++p;
        ws();
        if (p < end && *p == '}') {
            ++p;
            --depth;
            return true;
        }
        std::string key;
        for (;;) {
            ws();
            key.clear();
            if (!string(f ? &key : nullptr)) return false;
            ws();
            if (p >= end || *p != ':') return false;
            ++p;
            ws();
            if (f && key == "ts") {
                // Reset before reading, so that a repeated key replaces the earlier value even
                // when the later one is unusable: "ts":5,"ts":"x" leaves ts unset.
                f->ts.reset();
                if (p < end && (*p == '-' || (*p >= '0' && *p <= '9'))) {
                    if (!number(&f->ts)) return false;
                } else if (!value()) {
                    return false;
                }
            } else if (f && key == "src") {
                f->src.reset();
                if (p < end && *p == '"') {
                    std::string s;
                    if (!string(&s)) return false;
                    f->src = std::move(s);
                } else if (!value()) {
                    return false;
                }
            } else if (f && key == "text") {
                if (p < end && *p == '"') {
                    f->text.clear();
                    if (!string(&f->text)) return false;
                    f->text_kind = Fields::string;
                } else {
                    if (!value()) return false;
                    // Any text captured by an earlier "text" key stays in f->text, but this kind
                    // makes parseLine refuse the line unless a later string value follows.
                    f->text_kind = Fields::other;
                }
            } else if (!value()) {
                return false;
            }
            ws();
            if (p >= end) return false;
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p != '}') return false;
            ++p;
            --depth;
            return true;
        }
    }
};

}  // namespace

Result<Snippet> parseLine(std::string_view line) {
    try {
        LineReader r{line.data(), line.data() + line.size()};
        r.ws();
        LineReader::Fields f;
        bool ok;
        bool is_object = r.p < r.end && *r.p == '{';
        if (is_object) {
            ok = r.object(&f);
        } else {
            ok = r.value();
        }
        if (ok) {
            // Only whitespace may follow the value. Two objects run together on one line are
            // refused as a whole; the first is not salvaged.
            r.ws();
            ok = r.p == r.end;
        }
        if (!ok || !is_object) return fail(Error::InvalidJson);
        if (f.text_kind == LineReader::Fields::absent) return fail(Error::MissingText);
        if (f.text_kind == LineReader::Fields::other) return fail(Error::InvalidText);
        Snippet s;
        // Only the text is mandatory. A missing, fractional or out-of-range timestamp becomes 0
        // and a missing source becomes clipboard, so the text is not lost over its metadata.
        s.ts = f.ts.value_or(0);
        s.source = f.src ? sourceFromName(*f.src) : Source::clipboard;
        s.text = std::move(f.text);
        return s;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

// ---------------------------------------------------------------- file access

namespace {

// Paths this long or longer are refused before any open call: readTail then reports an empty tail,
// while appendToPath and loadFromPath return NameTooLong.
constexpr size_t kPathMax = 4096;

struct Tail {
    std::optional<std::string> last_text;
    bool ends_mid_line = false;  // the file's last byte is not a line feed (a cut-off write)
};

// Never reports an error. Whatever goes wrong gives the default Tail, meaning no known last text
// and no broken line, so a failed look at the tail costs the duplicate check and does not block
// the append.
Tail readTail(const std::string& path) {
    Tail t;
    if (path.size() >= kPathMax) return t;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return t;
    }
    size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), kTailBytes);
    // Starts out as a failure so that, if the read runs out of memory, the swallowed exception
    // still leaves an error to test. Catching it here also ensures that the descriptor is closed
    // on that path.
    Result<std::string> buf = fail(Error::Unexpected);
    try {
        buf = fsutil::readAt(fd, st.st_size - static_cast<off_t>(want), want);
    } catch (const std::bad_alloc&) {
    }
    ::close(fd);
    if (!buf || buf->empty()) return t;
    std::string_view bytes = *buf;
    t.ends_mid_line = bytes.back() != '\n';
    size_t start = 0;
    if (bytes.size() >= 2) {
        // The search starts at the second-last byte to step over the final line feed. For "a\nb\n"
        // it begins at index 2, finds index 1, and the line starts at index 2 with "b". A file
        // without an earlier line feed is taken from the start of the window.
        size_t lf = bytes.rfind('\n', bytes.size() - 2);
        if (lf != std::string_view::npos) start = lf + 1;
    }
    std::string_view line = bytes.substr(start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return t;
    auto s = parseLine(line);
    // A tail line that does not parse leaves last_text unset, but ends_mid_line remains as set
    // above; appendToPath needs it exactly when the last line was cut off.
    if (s) t.last_text = std::move(s->text);
    return t;
}

// Gives 0 when the clock cannot be read, the value Snippet uses for an unknown time. On the
// negative side, -1500000 ns gives -(2499999 / 1000000) = -2 ms.
int64_t wallMsOrZero() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    // Floor division, so times before the epoch round down like the nanoseconds do.
    return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
}

}  // namespace

std::optional<std::string> lastTextOf(const std::string& path) { return readTail(path).last_text; }

// Expects text already trimmed and within the size limit, since append makes those checks and this
// does not. The tail is read before anything is created or opened for writing, so a repeated text
// leaves the disk untouched.
Result<void> appendToPath(const std::string& path, Source source, std::string_view text) {
    try {
        Tail tail = readTail(path);
        if (tail.last_text && *tail.last_text == text) return {};
        auto slash = path.rfind('/');
        // The result is ignored on purpose: if the folder is unusable, the open below fails and
        // reports the reason. The slash > 0 test leaves out paths directly under the root, which
        // have no folder to make. The modes here and at the open limit access to the owner.
        if (slash != std::string::npos && slash > 0) (void)fsutil::ensureFolder(path.substr(0, slash), 0700);
        if (path.size() >= kPathMax) return fail(Error::NameTooLong);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(errors::fromErrno(errno));
        std::string line;
        // A line cut short by an earlier failed write (full disk, crash) gets a line feed first,
        // so that it stays one bad line on its own instead of swallowing this one.
        if (tail.ends_mid_line) line.push_back('\n');
        // The repairing line feed and the new line share one buffer, so they are offered to the
        // kernel together in the first write call.
        line += composeLine(wallMsOrZero(), source, text);
        Result<void> rc;
        size_t off = 0;
        // Continues after a short write from where it stopped and retries when a signal
        // interrupts. On any other error the part already written stays in the file, and the next
        // append closes it off through ends_mid_line.
        while (off < line.size()) {
            ssize_t n = ::write(fd, line.data() + off, line.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                rc = fail(errors::fromErrno(errno));
                break;
            }
            off += static_cast<size_t>(n);
        }
        // A close failure is reported only when the writing succeeded; otherwise the earlier, more
        // telling error is kept.
        if (::close(fd) != 0 && rc) rc = fail(errors::fromErrno(errno));
        return rc;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<void> append(Source source, std::string_view text) {
    std::string_view t = strutil::trim(text);
    // The limit applies to the trimmed bytes before escaping: 16384 bytes are stored, 16385 are
    // dropped silently. The stored line itself may be longer.
    if (t.empty() || t.size() > kMaxTextBytes) return {};
    auto path = snippetsPath();
    if (!path) return fail(path.error());
    return appendToPath(*path, source, t);
}

std::vector<Snippet> parseLines(std::string_view bytes, size_t limit) {
    std::vector<Snippet> out;
    // Newest lines are last: walk backwards and stop once `limit` good lines are found.
    size_t end = bytes.size();
    while (end > 0 && out.size() < limit) {
        // Here end is the exclusive end of the unread part. With "a\nb\n" the first round finds
        // the final line feed and an empty line, the next yields "b" and the last "a". Because end
        // moves to the line feed itself, each round shortens the remainder and the loop must
        // finish.
        size_t lf = bytes.rfind('\n', end - 1);
        size_t start = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = bytes.substr(start, end - start);
        end = lf == std::string_view::npos ? 0 : lf;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        auto s = parseLine(line);
        // A bad line does not count towards the limit, so damage in the file does not reduce how
        // many good snippets are returned. The first line of a window that starts mid-line is
        // normally dropped here too.
        if (!s) continue;
        try {
            out.push_back(std::move(*s));
        } catch (const std::bad_alloc&) {
            break;  // keep what was collected
        }
    }
    return out;
}

Result<std::vector<Snippet>> loadFromPath(const std::string& path) {
    if (path.size() >= kPathMax) return fail(Error::NameTooLong);
    auto buf = fsutil::readNewest(path, kLoadWindowBytes);
    if (!buf) {
        // A store that was never written to is a normal state, so it gives an empty list, while
        // other read errors are passed on.
        if (buf.error() == Error::FileNotFound) return std::vector<Snippet>{};
        return fail(buf.error());
    }
    try {
        return parseLines(*buf, kMaxLoaded);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Result<std::vector<Snippet>> loadAll() {
    auto path = snippetsPath();
    if (!path) return fail(path.error());
    return loadFromPath(*path);
}

// Greedy single pass: q counts the query bytes matched so far, and each text byte can match at
// most one of them. "fb" matches "FooBar", but "ff" does not. An empty query matches everything.
// Bytes outside ASCII letters must be equal exactly.
bool fuzzyMatch(std::string_view text, std::string_view query) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; };
    size_t q = 0;
    for (unsigned char c : text) {
        // Tested before query[q] is read, which keeps the index in range once the whole query has
        // matched.
        if (q == query.size()) return true;
        if (lower(c) == lower(static_cast<unsigned char>(query[q]))) ++q;
    }
    return q == query.size();
}

}  // namespace snippets
