// Cover artwork: up to 100 shipped WebP thumbnails, each converted once with dwebp into a PNG
// copy kept in /tmp, loaded one slot per drawn frame, and given to tracks by a hash of their
// path; a picture drawn from shapes stands in when no thumbnail is loaded.
//
// The PNG copies live in a shared folder under predictable names, so they are made safely: the
// conversion writes a private temporary file that is renamed into place (rename replaces a
// planted link instead of writing through it), and an existing copy is used only when it is a
// regular file of ours, never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "player_tab/panel.hpp"

namespace player_tab {
namespace {

constexpr size_t kCandidateMax = 4096;
constexpr size_t kDwebpCap = 51200;
// A thumbnail converts in milliseconds; the conversion runs inside a frame of the window, so one
// that takes seconds is stuck, and no further one is started in this run.
constexpr int64_t kDwebpLimitMs = 3000;

ArtworkSearch& search() {
    static ArtworkSearch s;
    return s;
}

// Set once a conversion did not end within its limit.
bool& conversionsStalled() {
    static bool stalled = false;
    return stalled;
}

std::optional<std::string> exeDir() {
    if (!search().use_exe_dir) return std::nullopt;
    if (search().exe_dir) return search().exe_dir;
    auto exe = fsutil::selfExe();
    if (!exe) return std::nullopt;
    auto slash = exe->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return exe->substr(0, slash);
}

// A regular file owned by us, reached without following a link.
bool ownRegularFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::string pngCopyPath(std::string_view webp) {
    while (!webp.empty() && webp.back() == '/') webp.remove_suffix(1);
    auto slash = webp.rfind('/');
    std::string_view name = slash == std::string_view::npos ? webp : webp.substr(slash + 1);
    if (name.ends_with(".webp")) name.remove_suffix(5);
    return search().tmp_dir + "/velmoranyorn-" + std::string(name) + ".png";
}

}  // namespace

void setArtworkSearch(const ArtworkSearch& s) {
    search() = s;
    conversionsStalled() = false;
}

uint64_t pathHash(std::string_view path) {
    uint64_t h = 2166136261u;
    for (unsigned char b : path) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

std::vector<std::string> artworkCandidates(size_t slot) {
    char nn[8];
    std::snprintf(nn, sizeof nn, "%02zu", slot % 100);
    std::string file = std::string("thumb-") + nn + ".webp";
    std::vector<std::string> out;
    auto add = [&](std::string p) {
        if (p.size() < kCandidateMax) out.push_back(std::move(p));
    };
    add("resources/player-art/" + file);
    add("murrelantkit/resources/player-art/" + file);
    if (auto dir = exeDir(); dir && !dir->empty()) {
        add(*dir + "/resources/player-art/" + file);
        add(*dir + "/../share/velmoranyorn/player-art/" + file);
    }
    return out;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<std::string> decodeWebpArtwork(const std::string& webp_path) {
    std::string png = pngCopyPath(webp_path);
    if (ownRegularFile(png)) return png;
    if (conversionsStalled()) return std::nullopt;
    auto tmp = fsutil::makeTempFile(search().tmp_dir, ".velmoranyorn-art-", ".png");
    if (!tmp) return std::nullopt;
    process::Options opts;
    opts.stdout_cap = kDwebpCap;
    opts.stderr_cap = kDwebpCap;
    opts.timeout_ms = kDwebpLimitMs;
    auto rc = process::run({"dwebp", webp_path, "-quiet", "-o", *tmp}, opts);
    if (!rc && rc.error() == Error::Timeout) conversionsStalled() = true;
    if (!rc || !rc->ok() || ::rename(tmp->c_str(), png.c_str()) != 0) {
        ::unlink(tmp->c_str());
        return std::nullopt;
    }
    return png;
}

std::optional<toolkit::Texture> loadArtworkTextureQuiet(const std::string& path) {
    auto img = toolkit::loadImageFile(path);
    if (!img) return std::nullopt;
    auto tex = toolkit::loadTexture(*img);
    if (!tex || !*tex) return std::nullopt;
    return std::move(*tex);
}

std::optional<toolkit::Texture> tryLoadArtworkTexture(const std::string& candidate) {
    if (!fileExists(candidate)) return std::nullopt;
    if (candidate.size() >= 5 && candidate.ends_with(".webp")) {
        auto png = decodeWebpArtwork(candidate);
        if (!png) return std::nullopt;
        return loadArtworkTextureQuiet(*png);
    }
    return loadArtworkTextureQuiet(candidate);
}

void loadArtwork(State& s) {
    if (s.artwork_loaded) return;
    size_t n = s.artwork_next_index;
    if (n >= kArtworkSlots) {
        s.artwork_loaded = true;
        return;
    }
    for (const auto& c : artworkCandidates(n)) {
        if (auto t = tryLoadArtworkTexture(c)) {
            s.artwork[n] = std::move(*t);
            break;
        }
    }
    s.artwork_next_index = n + 1;
    // A stuck converter ends the loading: the frames after it are not held again, and the
    // slots stay as they are (the generated picture stands in).
    s.artwork_loaded = n + 1 >= kArtworkSlots || conversionsStalled();
}

void drawArtwork(State& s, std::optional<std::string_view> path, Rect r) {
    const toolkit::Texture* tex = nullptr;
    if (path) {
        auto& slot = s.artwork[pathHash(*path) % kArtworkSlots];
        if (slot && *slot) tex = &*slot;
        for (size_t i = 0; !tex && i < kArtworkSlots; ++i)
            if (s.artwork[i] && *s.artwork[i]) tex = &*s.artwork[i];
    }
    int x = int(r.x), y = int(r.y), w = int(r.width), h = int(r.height);
    if (tex) {
        drawCard(x, y, w, h, pal::white);
        toolkit::drawTexture(*tex, {0, 0, float(tex->width()), float(tex->height())},
                             {r.x + 7, r.y + 7, r.width - 14, r.height - 14}, pal::white);
    } else {
        drawCard(x, y, w, h, pal::pink);
        toolkit::rect({r.x + 0.06f * r.width, r.y + 0.06f * r.height, 0.88f * r.width, 0.88f * r.height}, pal::sun);
        for (int i = 0; i < 5; ++i) {
            float ly = r.y + (0.22f + 0.105f * float(i)) * r.height;
            toolkit::line({r.x + 0.12f * r.width, ly}, {r.x + 0.88f * r.width, ly + std::sin(float(i)) * 0.12f * r.height},
                          0.035f * r.height, i % 2 == 0 ? pal::night : pal::orange);
        }
    }
    toolkit::rectOutline(r, 4, pal::line);
}

void unloadArtwork(State& s) {
    for (auto& slot : s.artwork) slot.reset();
    s.artwork_loaded = false;
    s.artwork_next_index = 0;
}

}  // namespace player_tab
