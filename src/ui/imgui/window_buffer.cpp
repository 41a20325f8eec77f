#include "ui/imgui/window_buffer.h"

#include <epoxy/gl.h>

namespace bm::ImGuiDraw {
namespace {
// Two colours no picture is likely to put in the corner pixel twice in a row, exact in any
// colour depth.
constexpr std::array<std::array<unsigned char, 3>, 2> kProbes{{{255, 0, 255}, {0, 255, 0}}};
// Rounds of probes that may fail before the back buffer is given up.
constexpr int kProbeRounds = 3;
}  // namespace

WindowBuffer::~WindowBuffer() { releaseOffscreen(); }

void WindowBuffer::releaseOffscreen() {
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (color_) glDeleteTextures(1, &color_);
    fbo_ = color_ = 0;
}

bool WindowBuffer::makeOffscreen() {
    releaseOffscreen();
    glCreateTextures(GL_TEXTURE_2D, 1, &color_);
    glTextureStorage2D(color_, 1, GL_RGBA8, width_, height_);
    glCreateFramebuffers(1, &fbo_);
    glNamedFramebufferTexture(fbo_, GL_COLOR_ATTACHMENT0, color_, 0);
    if (glCheckNamedFramebufferStatus(fbo_, GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) return true;
    releaseOffscreen();
    return false;
}

void WindowBuffer::begin(int width, int height, bool* contentsLost) {
    *contentsLost = false;
    if (width != width_ || height != height_) {
        // A new size may come with new buffers: test again from a whole picture.
        width_ = width;
        height_ = height;
        releaseOffscreen();
        target_ = offscreenOnly_ ? Target::offscreen : Target::probing;
        probesPassed_ = 0;
        probe_ = {};
        failedRounds_ = 0;
        *contentsLost = true;
    }
    if (target_ == Target::probing) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (probesPassed_ > 0 || probe_ != std::array<unsigned char, 3>{}) {
            unsigned char px[4] = {};
            glReadBuffer(GL_BACK);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
            const bool kept = px[0] == probe_[0] && px[1] == probe_[1] && px[2] == probe_[2];
            if (kept) {
                if (++probesPassed_ == static_cast<int>(kProbes.size())) target_ = Target::backBuffer;
            } else if (++failedRounds_ == kProbeRounds) {
                target_ = Target::offscreen;
            } else {
                // The window system may renew the buffers a frame after it reported the new
                // size (Mesa's software path on X11 does), which loses a probe too: test again.
                probesPassed_ = 0;
                probe_ = {};
            }
        }
        // Probing frames are drawn whole, as is the first frame of either way.
        *contentsLost = true;
    }
    if (target_ == Target::offscreen && !fbo_ && !makeOffscreen()) {
        // No offscreen buffer: every frame whole, straight to the window.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        *contentsLost = true;
        return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target_ == Target::offscreen ? fbo_ : 0);
}

void WindowBuffer::clear(std::span<const PixelRect> rects, const std::array<float, 3>& rgb) {
    glEnable(GL_SCISSOR_TEST);
    glClearColor(rgb[0], rgb[1], rgb[2], 1.0f);
    for (const PixelRect& r : rects) {
        if (r.empty()) continue;
        glScissor(r.x0, height_ - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
}

void WindowBuffer::copyTo(unsigned framebuffer, std::span<const PixelRect> rects) const {
    const GLuint from = target_ == Target::offscreen ? fbo_ : 0;
    if (from == 0) glNamedFramebufferReadBuffer(0, GL_BACK);
    for (const PixelRect& r : rects) {
        if (r.empty()) continue;
        const int y0 = height_ - r.y1, y1 = height_ - r.y0;
        glBlitNamedFramebuffer(from, framebuffer, r.x0, y0, r.x1, y1, r.x0, y0, r.x1, y1, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
    }
}

void WindowBuffer::bind() const {
    const GLuint target = target_ == Target::offscreen ? fbo_ : 0;
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    if (target == 0) glReadBuffer(GL_BACK);
}

void WindowBuffer::present() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (target_ == Target::offscreen && fbo_) {
        const PixelRect all{0, 0, width_, height_};
        copyTo(0, std::span<const PixelRect>(&all, 1));
    } else if (target_ == Target::probing && width_ > 0 && height_ > 0) {
        probe_ = kProbes[static_cast<size_t>(probesPassed_) % kProbes.size()];
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 1, 1);
        glClearColor(probe_[0] / 255.0f, probe_[1] / 255.0f, probe_[2] / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
}

}  // namespace bm::ImGuiDraw
