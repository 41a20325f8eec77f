#pragma once
// GL textures of RGBA bytes for the image-like views (the audio and 2CH waterfalls, the aux
// panel's): the CPU bytes are the truth. A waterfall texture takes only its new rows and is drawn
// from a moving top row. Made and used on the main thread with
// the window's GL context current; ImGui draws them through their texture ids.

#include <cstdint>
#include <vector>

namespace bm::signal_pages {

class RgbaTexture {
public:
    enum class Filter { nearest, linear };
    RgbaTexture(int width, int height, Filter filter);
    ~RgbaTexture();
    RgbaTexture(const RgbaTexture&) = delete;
    RgbaTexture& operator=(const RgbaTexture&) = delete;

    // False when no texture could be made (no GL context): the view then shows no picture.
    bool valid() const { return id_ != 0; }
    // `bytes` must hold width × height × 4 values; anything else is not uploaded.
    void upload(const std::vector<std::uint8_t>& bytes);
    // One row of width × 4 bytes into texture row `row`.
    void uploadRow(int row, const std::uint8_t* bytes);
    // One column of height × 4 bytes (top to bottom) into texture column `column`.
    void uploadColumn(int column, const std::uint8_t* bytes);
    // The picture read back, rows top to bottom (tests); empty without a texture.
    std::vector<std::uint8_t> readBack() const;
    // For ImGui's AddImage.
    void* imguiId() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id_)); }
    // Counts the uploads: drawn through ImGuiDraw::addImage with it, the picture is drawn again
    // only when its texels changed.
    std::uint64_t version() const { return version_; }

private:
    int width_, height_;
    unsigned id_ = 0;
    std::uint64_t version_ = 0;
};

class WaterfallBitmap;

// A WaterfallBitmap on the GPU: the texture rows form a ring whose head holds the newest row, so
// each added row costs one row upload, not a copy of the picture.
class WaterfallTexture {
public:
    WaterfallTexture(int width, int height) : texture_(width, height, RgbaTexture::Filter::nearest), width_(width), height_(height) {}
    bool valid() const { return texture_.valid(); }
    // Brings the texture up to the bitmap's rows (all of them after a gap of a whole picture).
    void sync(const WaterfallBitmap& bitmap);
    // Draws the picture, newest row at the top, stretched over the rectangle (screen points).
    void draw(void* drawList, float x0, float y0, float x1, float y1) const;
    // The same picture kept between frames at its size on the screen and moved down by a copy
    // as rows come in (ImGuiDraw::addScrollingImage): for a large picture, a row then costs its
    // own pixels, not the whole picture's. Opaque: rows not yet filled show `under` (RGBA
    // bytes, as ImU32), and what was drawn there before is hidden.
    void drawKept(void* drawList, float x0, float y0, float x1, float y1, std::uint32_t under) const;

private:
    RgbaTexture texture_;
    int width_;
    int height_;
    std::uint64_t owner_ = nextOwner();  // tells a kept picture of an earlier texture of the same name apart
    static std::uint64_t nextOwner();
    int head_ = 0;
    std::int64_t synced_ = -1;
};

}  // namespace bm::signal_pages
