/*
 * Keeps RGBA pictures in GL textures and draws a scrolling one from them without moving the rows
 * already uploaded. RgbaTexture owns one GL texture name and replaces all of it, a row or a
 * column, putting back the texture binding and pixel alignment it found. WaterfallTexture uses it
 * as a ring of rows: sync() must run before a draw call for new bitmap rows to show, and it moves
 * head_ and synced_, which draw() and drawKept() only read.
 */
#include "ui/signal_pages/rgba_texture.h"

#include "ui/imgui/plot_layer.h"
#include "ui/signal_pages/waterfall_bitmap.h"

#include <imgui.h>

#include <SDL.h>
#include <epoxy/gl.h>

namespace bm::signal_pages {

// Counts from 1, so no texture gets owner 0. The counter has no lock.
std::uint64_t WaterfallTexture::nextOwner() {
    static std::uint64_t next = 0;  // main thread
    return ++next;
}

// On an early return id_ stays 0, which valid() reports and the other methods check before
// touching GL.
RgbaTexture::RgbaTexture(int width, int height, Filter filter) : width_(width), height_(height) {
    if (!SDL_GL_GetCurrentContext() || width <= 0 || height <= 0) return;
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    const GLint f = filter == Filter::nearest ? GL_NEAREST : GL_LINEAR;
    // Only level 0 is allocated, and GL's default minifying filter needs mipmaps, so without this
    // line the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Allocates storage only; the texels are undefined until an upload.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    id_ = id;
}

RgbaTexture::~RgbaTexture() {
    // Deleting needs a current context, so the call is skipped without one.
    if (id_ != 0 && SDL_GL_GetCurrentContext()) {
        const GLuint id = id_;
        glDeleteTextures(1, &id);
    }
}

void RgbaTexture::upload(const std::vector<std::uint8_t>& bytes) {
    if (id_ == 0 || bytes.size() != static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4) return;
    GLint previous = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, id_);
    // Other code may have left another alignment: at 8, a picture 3 texels wide (12 bytes a row)
    // would be read with a 16-byte stride and come out skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    ++version_;
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

// A row outside the texture is ignored, but the length of `bytes` is not checked: the caller must
// supply width × 4.
void RgbaTexture::uploadRow(int row, const std::uint8_t* bytes) {
    if (id_ == 0 || row < 0 || row >= height_) return;
    GLint previous = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, id_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row, width_, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    ++version_;
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

void RgbaTexture::uploadColumn(int column, const std::uint8_t* bytes) {
    if (id_ == 0 || column < 0 || column >= width_) return;
    GLint previous = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, id_);
    // Each row here is a single 4-byte texel, so an alignment of 8 would take every second texel
    // and read past the column.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, column, 0, 1, height_, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    ++version_;
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

std::vector<std::uint8_t> RgbaTexture::readBack() const {
    if (id_ == 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
    GLint alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Takes the texture by name, so no binding has to be saved here.
    glGetTextureImage(id_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()), out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    return out;
}

void WaterfallTexture::sync(const WaterfallBitmap& b) {
    if (!texture_.valid() || b.version() == synced_) return;
    const std::size_t rowBytes = static_cast<std::size_t>(b.width()) * 4;
    const std::int64_t added = b.version() - synced_;
    // synced_ is -1 before the first sync. With height_ or more new rows no old row survives, and
    // a version that went back gives no usable count.
    if (synced_ < 0 || added >= height_ || added < 0) {
        // The whole picture, bitmap row 0 at texture row 0.
        texture_.upload(b.pixels());
        head_ = 0;
    } else {
        // The new rows, oldest first: bitmap row k (k < added) is the (k+1)-th newest.
        for (std::int64_t k = added - 1; k >= 0; --k) {
            // The head steps up before each write, so the newest row ends at head_. With height 4,
            // head 0 and two new rows, they go to rows 3 and 2, and the picture reads 2, 3, 0, 1
            // from the top. Adding height_ keeps the remainder from going negative.
            head_ = (head_ - 1 + height_) % height_;
            texture_.uploadRow(head_, b.pixels().data() + static_cast<std::size_t>(k) * rowBytes);
        }
    }
    synced_ = b.version();
}

void WaterfallTexture::draw(void* drawList, float x0, float y0, float x1, float y1) const {
    if (!texture_.valid() || x1 <= x0 || y1 <= y0) return;
    auto* list = static_cast<ImDrawList*>(drawList);
    // With 400 rows, head 100 and a rectangle from 0 to 800, the split is at 600: rows 100 to 399
    // fill the top 600 points, rows 0 to 99 the last 200.
    const float h = static_cast<float>(height_), split = y0 + (y1 - y0) * (h - static_cast<float>(head_)) / h;
    const float v = static_cast<float>(head_) / h;
    // Texture rows head … end at the top, rows 0 … head − 1 below them. Drawn again only when
    // rows came in.
    const auto version = static_cast<std::uint64_t>(synced_);
    ImGuiDraw::addImage(list, texture_.imguiId(), {x0, y0}, {x1, split}, {0, v}, {1, 1}, version);
    // At head 0 the first image already covers the whole rectangle.
    if (head_ > 0) ImGuiDraw::addImage(list, texture_.imguiId(), {x0, split}, {x1, y1}, {0, 0}, {1, v}, version);
}

void WaterfallTexture::drawKept(void* drawList, float x0, float y0, float x1, float y1, std::uint32_t under) const {
    if (!texture_.valid() || x1 <= x0 || y1 <= y0) return;
    ImGuiDraw::ScrollingImage image;
    image.texture = texture_.imguiId();
    image.width = width_;
    image.height = height_;
    // The ring is passed unsplit, with its top row and the bitmap version last synced.
    image.top = head_;
    image.rows = synced_;
    image.under = under;
    image.owner = owner_;
    ImGuiDraw::addScrollingImage(static_cast<ImDrawList*>(drawList), image, {x0, y0}, {x1, y1});
}

}  // namespace bm::signal_pages
