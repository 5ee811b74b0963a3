// Window icon candidates, tried in order until one decodes; the image is applied at its own
// size and freed right after.
#include "app_icon.hpp"

#include <string>

#include "platform/fsutil.hpp"
#include "toolkit/toolkit.hpp"

extern "C" {
// Declared without a bound, so the length has to come from the separate size symbol. C linkage
// keeps both names unmangled.
extern const unsigned char vy_icon_data[];
extern const unsigned long long vy_icon_size;
}

namespace app_icon {

namespace {

// False means "try the next candidate", whether the load failed, the image is not valid or the
// window refused it.
bool apply(const Result<toolkit::Image>& img) {
    if (!img || !img->valid()) return false;
    return toolkit::setWindowIcon(*img);
}

bool tryEmbedded(std::span<const unsigned char> png) {
    if (png.empty()) return false;
    return apply(toolkit::loadImage(png));
}

bool tryLiteral(const char* name) { return apply(toolkit::loadImageFile(name)); }

// Running out of memory while building the path counts as a candidate that did not load.
bool tryOwned(std::string_view dir, std::string_view suffix) {
    std::string path;
    try {
        path.reserve(dir.size() + suffix.size());
        path.append(dir).append(suffix);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return apply(toolkit::loadImageFile(path));
}

// The path without its last component, trailing slashes ignored; "/" for a file in the root;
// empty when there is no directory part.
std::string_view parentDir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/opt/vy/bin/app" gives "/opt/vy/bin" and a bare "app" gives nothing. A slash at index 0
    // needs its own case, as the substring before it would be empty.
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::span<const unsigned char> embeddedPng() { return {vy_icon_data, static_cast<size_t>(vy_icon_size)}; }

void applyWindowIconFrom(std::span<const unsigned char> embedded, std::string_view exe_path) {
    if (!toolkit::windowReady()) return;
    if (tryEmbedded(embedded)) return;
    if (tryLiteral("flatlogo.png") || tryLiteral("fulllogo.png")) return;
    std::string_view dir = parentDir(exe_path);
    // With an empty directory the suffixes below would become absolute paths such as
    // "/flatlogo.png".
    if (dir.empty()) return;
    const std::string id = std::string(kAppId) + ".png";
    const std::string old_id = std::string(kEarlierAppId) + ".png";
    // The order is the preference: the current name comes before the earlier one and 512x512
    // before 256x256. For a program in /opt/vy/bin, "/../share" leads to /opt/vy/share.
    const std::string suffixes[] = {
        "/flatlogo.png",
        "/fulllogo.png",
        "/../flatlogo.png",
        "/../../flatlogo.png",
        "/../Resources/AppIcon.png",
        "/../../" + id,
        "/../../" + old_id,
        "/../share/icons/hicolor/512x512/apps/" + id,
        "/../share/icons/hicolor/256x256/apps/" + id,
        "/../share/icons/hicolor/512x512/apps/" + old_id,
        "/../share/icons/hicolor/256x256/apps/" + old_id,
    };
    for (const auto& s : suffixes)
        if (tryOwned(dir, s)) return;
}

void applyWindowIcon() {
    if (!toolkit::windowReady()) return;
    if (tryEmbedded(embeddedPng())) return;
    auto exe = fsutil::selfExe();
    // The empty span keeps the built-in image, which has just failed, from being decoded again. If
    // the executable's path is unknown, only the working directory's files are tried.
    applyWindowIconFrom({}, exe ? std::string_view(*exe) : std::string_view{});
}

}  // namespace app_icon
