// Local search: the query's lower-case and folded forms, the search keys kept per library
// entry, the scoring rule, the ranked insertion with duplicate suppression and the bounded
// per-frame step that builds keys and scores items.
#include <algorithm>
#include <new>

#include "platform/strutil.hpp"
#include "player_tab.hpp"

namespace player_tab {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool isAlnumAscii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowerAlloc(std::string_view s) {
    std::string out(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = lowerAscii(s[i]);
    return out;
}

// Counts first so that the key is allocated at its exact size.
std::string foldAlnumAlloc(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += isAlnumAscii(c);
    std::string out;
    out.reserve(n);
    for (char c : s)
        if (isAlnumAscii(c)) out.push_back(lowerAscii(c));
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

int32_t positionBonus(int32_t base, size_t pos) { return base - static_cast<int32_t>(pos < 120 ? pos : 120); }

bool isTokenSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Two rows of the same song: equal stems ignoring case and known durations within 2 s.
bool sameSearchDisplayTrack(const State& s, size_t a, size_t b) {
    double da = libraryDurationAt(s, a), db = libraryDurationAt(s, b);
    if (!(da > 0) || !(db > 0)) return false;
    double diff = da > db ? da - db : db - da;
    if (!(diff < 2.0)) return false;
    return equalsIgnoreCase(normalizeTrackName(s.library[a]), normalizeTrackName(s.library[b]));
}

// FNV-1a of the track stem in ASCII lower case.
uint64_t stemKey(std::string_view path) {
    uint64_t h = 1469598103934665603ull;
    for (char c : normalizeTrackName(path)) {
        h ^= static_cast<unsigned char>(lowerAscii(c));
        h *= 1099511628211ull;
    }
    return h;
}

void rebuildStemIndex(State& s) {
    s.result_stems.clear();
    s.result_stems.reserve(s.search_results.size());
    for (auto& r : s.search_results)
        if (r.idx < s.library.size()) s.result_stems.add(stemKey(s.library[r.idx]), r.idx);
    s.result_stems.rows = s.search_results.size();
}

// A listed row is the same song as library entry idx.
bool listedDuplicate(const State& s, size_t idx, uint64_t key) {
    // A row without a known duration is never anyone's duplicate. Otherwise only listed rows
    // with the same stem can be: the same outcome as a pass over the whole list.
    if (idx >= s.library.size() || !(libraryDurationAt(s, idx) > 0)) return false;
    return s.result_stems.any(key, [&](size_t listed) {
        return listed < s.library.size() && sameSearchDisplayTrack(s, listed, idx);
    });
}

// Room for a result row per library entry in the list and in the stem table, written ahead,
// and for every entry's keys: no step of a scan grows a table, copies the keys into a larger
// list or writes memory the process never used. Only the rebuild after the library grew (a
// load, a scan, a drop) allocates.
void reserveSearchTables(State& s) {
    size_t n = s.library.size();
    if (n == 0) return;  // an empty player keeps no tables
    try {
        // Grown as push_back would grow it, so that adding files one at a time does not move
        // every key each time.
        if (s.search_index.capacity() < n) s.search_index.reserve(std::max(n, 2 * s.search_index.capacity()));
        if (s.result_stems.reserved() < n) s.result_stems.reserve(n);
        if (s.search_results.reserved() < n) s.search_results.reserve(n);
    } catch (const std::bad_alloc&) {
        // The steps grow them as they go.
    }
}

void advanceSearchIndex(State& s) {
    size_t built = 0;
    while (s.search_index.size() < s.library.size() && built < kSearchStepItems) {
        try {
            s.search_index.push_back(buildSearchIndexEntry(s.library[s.search_index.size()]));
        } catch (const std::bad_alloc&) {
            return;  // tried again next step
        }
        ++built;
    }
}

}  // namespace

SearchIndexEntry buildSearchIndexEntry(std::string_view path) {
    auto stem = normalizeTrackName(path);
    SearchIndexEntry e;
    e.name_lower = lowerAlloc(stem);
    e.path_lower = lowerAlloc(path);
    e.name_fold = foldAlnumAlloc(stem);
    e.path_fold = foldAlnumAlloc(path);
    return e;
}

void queueSearchRebuild(State& s) {
    auto q = strutil::trim(s.query.view());
    size_t n = q.size() < 255 ? q.size() : 255;
    s.query_lower.clear();
    for (size_t i = 0; i < n; ++i) s.query_lower.data[i] = lowerAscii(q[i]);
    s.query_lower.len = n;
    s.query_fold.clear();
    for (char c : q) {
        if (s.query_fold.len >= 255) break;
        if (isAlnumAscii(c)) s.query_fold.data[s.query_fold.len++] = lowerAscii(c);
    }
    clearSearchResults(s);
    reserveSearchTables(s);
    s.search_scan_index = 0;
    s.search_pending = true;
    s.selected_library_row = 0;
    s.library_scroll = 0;
}

int32_t searchScore(std::string_view ql, std::string_view qf, const SearchIndexEntry& e) {
    if (ql.empty()) return 1;
    int32_t score = 0;
    bool fold = !qf.empty();
    if (fold && e.name_fold == qf) score += 900;
    if (fold && e.path_fold == qf) score += 700;
    if (e.name_lower.starts_with(ql)) score += 520;
    if (e.path_lower.starts_with(ql)) score += 280;
    if (fold && e.name_fold.starts_with(qf)) score += 420;
    if (auto p = std::string_view(e.name_lower).find(ql); p != std::string_view::npos) score += positionBonus(360, p);
    if (fold) {
        if (auto p = std::string_view(e.name_fold).find(qf); p != std::string_view::npos) score += positionBonus(340, p);
        if (auto p = std::string_view(e.path_fold).find(qf); p != std::string_view::npos) score += positionBonus(200, p);
    }
    size_t tokens = 0, hits = 0;
    size_t i = 0;
    while (i < ql.size()) {
        while (i < ql.size() && isTokenSeparator(ql[i])) ++i;
        size_t start = i;
        while (i < ql.size() && !isTokenSeparator(ql[i])) ++i;
        if (i == start) break;
        auto tok = ql.substr(start, i - start);
        ++tokens;
        if (contains(e.name_lower, tok)) {
            score += 80;
            hits += 2;
        } else if (contains(e.path_lower, tok)) {
            score += 35;
            hits += 1;
        }
    }
    if (tokens > 0 && hits == 2 * tokens) score += 180;
    // The query's side of the two bonuses is tested first: it is the same for every item.
    if (contains(qf, "lofi") && (contains(e.name_fold, "lofi") || contains(e.path_fold, "lofi"))) score += 220;
    if (contains(ql, "lo") && contains(ql, "fi") && (contains(e.name_lower, "lo-fi") || contains(e.path_lower, "lo-fi")))
        score += 80;
    return score;
}

void ResultStems::clear() {
    used = 0;
    rows = 0;
    if (++epoch == 0) {
        // Every head of the wrapped epoch must read as empty again.
        for (auto& h : heads) h = Head{};
        epoch = 1;
    }
}

void ResultStems::relink(size_t size) {
    heads.assign(size, Head{});
    epoch = 1;
    for (size_t e = 0; e < used; ++e) {
        Head& h = heads[entries[e].key & (size - 1)];
        if (h.epoch != epoch) h = Head{epoch, kNone};
        entries[e].next = h.first;
        h.first = static_cast<uint32_t>(e);
    }
}

void ResultStems::reserve(size_t n) {
    size_t size = heads.empty() ? 1024 : heads.size();
    while (size < n) size *= 2;
    // resize writes the new entries: their pages exist before the first row is added.
    if (entries.size() < size) entries.resize(size);
    if (size != heads.size()) relink(size);
}

void ResultStems::add(uint64_t key, size_t idx) {
    if (used >= heads.size() || used >= entries.size()) reserve(heads.empty() ? 1024 : heads.size() * 2);
    Head& h = heads[key & (heads.size() - 1)];
    if (h.epoch != epoch) h = Head{epoch, kNone};
    entries[used] = Entry{key, static_cast<uint32_t>(idx), h.first};
    h.first = static_cast<uint32_t>(used);
    ++used;
}

const SearchResult& ResultList::operator[](size_t row) const {
    if (!starts_valid_) {
        starts_.resize(runs_.size());
        size_t n = 0;
        for (size_t k = 0; k < runs_.size(); ++k) {
            starts_[k] = n;
            n += runs_[k].size;
        }
        starts_valid_ = true;
    }
    size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) - starts_.begin()) - 1;
    return rowOf(runs_[k], row - starts_[k]);
}

void ResultList::addSlab() {
    // Value-initialised: the slab's pages are written here, not by the row that first lands there.
    slabs_.reserve(slabs_.size() + 1);
    slabs_.push_back(std::make_unique<SearchResult[]>(kSlabChunks * kChunkRows));
}

uint32_t ResultList::takeChunk() {
    if (chunks_taken_ == slabs_.size() * kSlabChunks) addSlab();
    return static_cast<uint32_t>(chunks_taken_++);
}

void ResultList::reserve(size_t n) {
    size_t chunks = (n + kChunkRows - 1) / kChunkRows + kSpareChunks;
    while (slabs_.size() * kSlabChunks < chunks) addSlab();
}

void ResultList::insert(SearchResult r) {
    // The first run whose score is not above the new one.
    auto it = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& run) { return run.score > r.score; });
    bool new_run = it == runs_.end() || it->score != r.score;
    if (new_run) {
        it = runs_.insert(it, Run{r.score, 0, {}});
    }
    Run& run = *it;
    try {
        if (run.size % kChunkRows == 0) {
            // The chunk list has room before a chunk is taken, so that a failure loses none.
            if (run.chunks.size() == run.chunks.capacity()) run.chunks.reserve(std::max<size_t>(4, 2 * run.chunks.size()));
            run.chunks.push_back(takeChunk());
        }
    } catch (...) {
        if (new_run) runs_.erase(it);
        throw;
    }
    rowOf(run, run.size) = r;
    ++run.size;
    ++size_;
    starts_valid_ = false;
}

void ResultList::clear() {
    // The chunks go back to the pool with the runs.
    runs_.clear();
    size_ = 0;
    chunks_taken_ = 0;
    starts_valid_ = false;
}

void ResultList::resize(size_t n) {
    while (size_ > n) {
        size_t drop = std::min(size_ - n, runs_.back().size);
        if (drop == runs_.back().size) {
            runs_.pop_back();
        } else {
            Run& run = runs_.back();
            run.size -= drop;
            run.chunks.resize((run.size + kChunkRows - 1) / kChunkRows);
        }
        size_ -= drop;
    }
    starts_valid_ = false;
}

void clearSearchResults(State& s) {
    s.search_results.clear();
    s.result_stems.clear();
}

namespace {

uint64_t stemKeyOf(const State& s, size_t idx) { return idx < s.library.size() ? stemKey(s.library[idx]) : 0; }

// insertSearchResult with the row's stem key already computed (stemKeyOf).
Result<void> insertKeyed(State& s, SearchResult r, uint64_t key) {
    try {
        if (s.result_stems.rows != s.search_results.size()) rebuildStemIndex(s);
        if (listedDuplicate(s, r.idx, key)) return {};
        // Stem first: a row listed without its stem would escape the duplicate check.
        if (r.idx < s.library.size()) s.result_stems.add(key, r.idx);
        s.search_results.insert(r);
        ++s.result_stems.rows;
    } catch (const std::bad_alloc&) {
        s.result_stems.rows = ~size_t{0};  // rebuilt from the list by the next insertion
        return fail(Error::OutOfMemory);
    }
    return {};
}

// Items scored together before their rows are placed: the chain heads of the stem table, spread
// over a table as long as the library, are loaded for the whole group at once instead of one
// memory wait per row.
constexpr size_t kScoreGroup = 16;

}  // namespace

Result<void> insertSearchResult(State& s, SearchResult r) { return insertKeyed(s, r, stemKeyOf(s, r.idx)); }

Result<void> advanceSearch(State& s) {
    advanceSearchIndex(s);
    if (!s.search_pending) return {};
    auto ql = s.query_lower.view();
    auto qf = s.query_fold.view();
    struct Scored {
        SearchResult row;
        uint64_t key;
    };
    std::array<Scored, kScoreGroup> group;
    size_t n = 0;
    while (n < kSearchStepItems && s.search_scan_index < s.library.size()) {
        size_t count = 0;
        for (; count < kScoreGroup && n < kSearchStepItems && s.search_scan_index < s.library.size(); ++n) {
            size_t idx = s.search_scan_index++;
            if (idx >= s.search_index.size()) continue;
            int32_t score = searchScore(ql, qf, s.search_index[idx]);
            if (score <= 0) continue;
            uint64_t key = stemKeyOf(s, idx);
            s.result_stems.prefetch(key);
            group[count++] = {{idx, score}, key};
        }
        for (size_t i = 0; i < count; ++i) {
            if (auto rc = insertKeyed(s, group[i].row, group[i].key); !rc) {
                s.search_scan_index = group[i].row.idx + 1;  // the scan stopped at this row
                s.search_pending = false;
                setStatus(s, "search update failed");
                return rc;
            }
        }
    }
    if (s.search_scan_index >= s.library.size()) {
        s.search_pending = false;
        if (s.search_results.empty()) {
            s.selected_library_row = 0;
            s.library_scroll = 0;
        } else {
            if (s.selected_library_row >= s.search_results.size()) s.selected_library_row = 0;
            if (s.library_scroll >= s.search_results.size()) s.library_scroll = 0;
        }
    }
    return {};
}

void setQuickQuery(State& s, std::string_view text) {
    s.query.set(text, 255);
    queueSearchRebuild(s);
    setStatusIfFits(s, strutil::cat("filter: ", text));
}

std::optional<size_t> resultPosForLibraryIndex(const State& s, size_t idx) {
    size_t row = 0;
    for (const auto& r : s.search_results) {
        if (r.idx == idx) return row;
        ++row;
    }
    return std::nullopt;
}

}  // namespace player_tab
