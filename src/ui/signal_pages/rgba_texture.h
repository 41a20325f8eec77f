#pragma once
// A GL texture of RGBA bytes for the image-like views (audio and 2CH waterfalls, XCORR sky):
// the CPU bytes are the truth, uploaded whole when they change. Made and used on the main
// thread with the window's GL context current; ImGui draws it through its texture id.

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
    // For ImGui's AddImage.
    void* imguiId() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id_)); }

private:
    int width_, height_;
    unsigned id_ = 0;
};

}  // namespace bm::signal_pages
