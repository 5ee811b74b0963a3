// Images (PNG and JPEG through stb_image, always decoded to RGBA8), textures and the window
// icon.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
// stb_image refuses a wider or taller image, so the largest RGBA result is 16384 * 16384 * 4 =
// 1073741824 bytes, which still fits an int.
#define STBI_MAX_DIMENSIONS 16384
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <GL/gl.h>

#include <climits>
#include <cstring>

#include "platform/fsutil.hpp"
#include "toolkit/internal.hpp"

namespace toolkit {

namespace {
constexpr size_t kMaxImageFile = 64u * 1024 * 1024;
}

Result<Image> loadImage(std::span<const unsigned char> data) {
    // stb_image takes the length as an int, so a longer span would be cut by the cast below.
    if (data.empty() || data.size() > static_cast<size_t>(INT_MAX)) return fail(Error::InvalidArgument);
    int w = 0, h = 0, comp = 0;
    // The last argument forces four channels whatever the file holds; comp only receives the
    // file's own count.
    unsigned char* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp, 4);
    if (!px) return fail(Error::InvalidArgument);
    Image img;
    try {
        // A 3 x 2 image copies 24 bytes. The copy can throw, and px must be freed on that path
        // too.
        img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
    } catch (const std::bad_alloc&) {
        stbi_image_free(px);
        return fail(Error::OutOfMemory);
    }
    stbi_image_free(px);
    img.width = w;
    img.height = h;
    return img;
}

Result<Image> loadImageFile(const std::string& path) {
    auto bytes = fsutil::readFile(path, kMaxImageFile);
    if (!bytes) return fail(bytes.error());
    return loadImage({reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()});
}

bool setWindowIcon(const Image& img) {
    auto& s = detail::st();
    // setIconReal gets a bare pointer and the two sizes, so the buffer has to match them exactly.
    if (!s.open || !img.valid() || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) return false;
    s.icon = {img.width, img.height};
    if (!s.recording) detail::setIconReal(img.width, img.height, img.rgba.data());
    return true;
}

Texture::Texture() = default;
Texture::Texture(Texture&&) noexcept = default;
Texture& Texture::operator=(Texture&& o) noexcept {
    if (this != &o) {
        // Takes the old texture, which is deleted when this local goes out of scope. Without the
        // self check, assigning a texture to itself would delete it.
        Texture dying(std::move(*this));
        data = std::move(o.data);
    }
    return *this;
}
Texture::~Texture() {
    auto& s = detail::st();
    // GL ids belong to one window's context: after a reopen the same number may name another
    // texture, so an older generation is left alone.
    if (data && data->id && data->gl_generation == s.generation && s.open && !s.recording)
        detail::deleteTexture(data->id);
}
Texture::operator bool() const {
    // The id is not tested, so a texture loaded while recording, whose id stays 0, counts as
    // usable.
    return data && detail::st().open && data->gl_generation == detail::st().generation;
}
int Texture::width() const { return data ? data->width : 0; }
int Texture::height() const { return data ? data->height : 0; }

Result<Texture> loadTexture(const Image& img) {
    auto& s = detail::st();
    if (!s.open) return fail(Error::WindowFailed);
    if (!img.valid() || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
        return fail(Error::InvalidArgument);
    Texture t;
    t.data = std::make_unique<TextureData>();
    t.data->width = img.width;
    t.data->height = img.height;
    t.data->gl_generation = s.generation;
    if (!s.recording) t.data->id = detail::uploadTexture(img.rgba.data(), img.width, img.height, true);
    return t;
}

void drawTexture(const Texture& t, Rect src, Rect dst, Color tint) {
    auto& s = detail::st();
    // Passing this test also means that t.data is not null below.
    if (!t || !s.open) return;
    if (s.recording) {
        testing::Cmd cmd{};
        cmd.prim = testing::Prim::Texture;
        cmd.color = tint;
        cmd.rect = dst;
        cmd.a = {src.x, src.y};
        cmd.b = {src.width, src.height};
        detail::record(cmd);
        return;
    }
    // Source pixels become 0..1 coordinates: with a 64 wide texture, src.x 16 and width 32 give u
    // from 0.25 to 0.75.
    float iw = 1.0f / static_cast<float>(t.data->width), ih = 1.0f / static_cast<float>(t.data->height);
    detail::pushQuad(t.data->id, dst.x, dst.y, dst.x + dst.width, dst.y + dst.height, src.x * iw, src.y * ih,
                     (src.x + src.width) * iw, (src.y + src.height) * ih, tint);
}

}  // namespace toolkit
