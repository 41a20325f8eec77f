#pragma once
// An RGBA8 image on the GPU for views drawn as pictures (range-time, small waterfalls): made on
// the first upload (a current OpenGL 4.5 context is needed then), updated a row, a column or
// the whole picture at a time, sampled nearest-neighbour. Main (GL) thread only.

#include <cstdint>
#include <span>
#include <vector>

namespace bm {

class GLImageTexture {
public:
    GLImageTexture(int width, int height) : width_(width), height_(height) {}
    ~GLImageTexture();
    GLImageTexture(const GLImageTexture&) = delete;
    GLImageTexture& operator=(const GLImageTexture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The whole picture, rows top to bottom, 4 bytes a pixel. False without a GL context.
    bool uploadAll(std::span<const std::uint8_t> rgba);
    // One column x (height pixels, top to bottom, 4 bytes each).
    bool uploadColumn(int x, std::span<const std::uint8_t> rgba);
    // The texture's name (0 before the first upload or without a context).
    unsigned id() const { return texture_; }
    // Reads the picture back (tests), rows top to bottom; empty without a texture.
    std::vector<std::uint8_t> readBack() const;

private:
    bool ensure();
    int width_, height_;
    unsigned texture_ = 0;
};

}  // namespace bm
