#include "ui/signal_pages/rgba_texture.h"

#include <SDL.h>
#include <epoxy/gl.h>

namespace bm::signal_pages {

RgbaTexture::RgbaTexture(int width, int height, Filter filter) : width_(width), height_(height) {
    if (!SDL_GL_GetCurrentContext() || width <= 0 || height <= 0) return;
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    const GLint f = filter == Filter::nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    id_ = id;
}

RgbaTexture::~RgbaTexture() {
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
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

}  // namespace bm::signal_pages
