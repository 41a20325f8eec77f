/*
 * Holds one RGBA8 texture of fixed size that comes into being on the first upload that passes its
 * checks. Both uploads test their input before calling ensure(), which makes the storage or finds
 * it already made, so rejected data creates nothing. Reading back never creates the texture.
 */
#include "engine/gl/gl_image_texture.h"

#include <epoxy/gl.h>

namespace bm {

GLImageTexture::~GLImageTexture() {
    if (texture_ != 0) {
        const GLuint t = texture_;
        glDeleteTextures(1, &t);
    }
}

bool GLImageTexture::ensure() {
    if (texture_ != 0) return true;
    // epoxy_gl_version() gives 45 for OpenGL 4.5, the version that brought the glCreateTextures
    // and glTextureStorage2D calls into core.
    if (width_ <= 0 || height_ <= 0 || epoxy_gl_version() < 45) return false;
    GLuint t = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &t);
    if (t == 0) return false;
    glTextureStorage2D(t, 1, GL_RGBA8, width_, height_);
    glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    texture_ = t;
    return true;
}

bool GLImageTexture::uploadAll(std::span<const std::uint8_t> rgba) {
    // A 256 × 100 picture needs 102400 bytes; a longer span passes and its tail is ignored.
    if (rgba.size() < static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4 || !ensure()) return false;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(texture_, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return true;
}

bool GLImageTexture::uploadColumn(int x, std::span<const std::uint8_t> rgba) {
    // If this upload makes the texture, the other columns stay undefined until they are written.
    if (x < 0 || x >= width_ || rgba.size() < static_cast<std::size_t>(height_) * 4 || !ensure()) return false;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(texture_, 0, x, 0, 1, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return true;
}

std::vector<std::uint8_t> GLImageTexture::readBack() const {
    if (texture_ == 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(texture_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()), out.data());
    return out;
}

}  // namespace bm
