// The running application, headless on Mesa: frames are rendered and read back from the
// framebuffer, and the test signal's tones sit where the display coordinates put them.
#include "app/application.h"
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"
#include "ui/window/layout.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace bm {
namespace {

struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;  // rows bottom to top, as OpenGL reads them
    const uint8_t* at(int x, int yFromTop) const { return &rgba[4 * ((h - 1 - yFromTop) * w + x)]; }
};

// A view's pane in the window (pixels, origin top left), from the window's own layout.
struct Pane {
    int x = 0, y = 0, w = 0, h = 0;
};
Pane paneOf(const UIRect& r) {
    return {static_cast<int>(r.x), static_cast<int>(std::ceil(r.y)), static_cast<int>(r.w), static_cast<int>(r.h)};
}

Frame readBack(SDL_Window* window) {
    Frame f;
    SDL_GL_GetDrawableSize(window, &f.w, &f.h);
    f.rgba.resize(static_cast<size_t>(4 * f.w * f.h));
    glReadBuffer(GL_FRONT);
    glReadPixels(0, 0, f.w, f.h, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    // BM_RENDER_DUMP=path keeps a picture of the frame for a person to look at.
    if (const char* dump = std::getenv("BM_RENDER_DUMP")) {
        stbi_flip_vertically_on_write(1);
        stbi_write_png(dump, f.w, f.h, 4, f.rgba.data(), 4 * f.w);
    }
    return f;
}

// The topmost row (from the top of the spectrum pane) in a column that the trace has coloured.
int traceTop(const Frame& f, const Pane& pane, int x, int spectrumHeight) {
    for (int y = 0; y < spectrumHeight; ++y) {
        const uint8_t* p = f.at(pane.x + x, pane.y + y);
        // The trace is gold (high red, medium green); the background and graticule are dark.
        if (p[0] > 150 && p[1] > 60) return y;
    }
    return spectrumHeight;
}

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
        ASSERT_TRUE(app_.start());
        ASSERT_NE(app_.engine(), nullptr) << "no OpenGL 4.5 context";
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) app_.frame();
    }
    bmtest::TempDir dir_;
    Application app_{std::string(BM_SOURCE_DIR) + "/resources/shaders"};
};

TEST_F(RenderTest, TestSignalTonesAppearWhereTheDisplayPutsThem) {
    AppState& s = *app_.appState();
    s.persistenceLevel = PersistenceLevel::off;
    frames(30);
    const Frame f = readBack(app_.window());
    ASSERT_TRUE(app_.lastLayout()->spectrumPane);
    const Pane pane = paneOf(*app_.lastLayout()->spectrumPane);
    const int spectrumHeight = pane.h;
    // Clip x of +100 kHz on a 2 MHz span around the centre is 0.1: column 0.55 W.
    const int strong = static_cast<int>(0.55 * pane.w), weak = static_cast<int>(0.40 * pane.w);
    int strongTop = spectrumHeight, weakTop = spectrumHeight;
    for (int dx = -3; dx <= 3; ++dx) {
        strongTop = std::min(strongTop, traceTop(f, pane, strong + dx, spectrumHeight));
        weakTop = std::min(weakTop, traceTop(f, pane, weak + dx, spectrumHeight));
    }
    const int floorTop = traceTop(f, pane, pane.w / 4, spectrumHeight);
    // 0 … −100 dB over the spectrum's height: −3 dB near the top, −26 dB about a quarter down,
    // and the noise floor far below both.
    EXPECT_LT(strongTop, spectrumHeight * 10 / 100) << "strong tone at " << strongTop;
    EXPECT_GT(weakTop, spectrumHeight * 15 / 100);
    EXPECT_LT(weakTop, spectrumHeight * 40 / 100) << "weak tone at " << weakTop;
    EXPECT_GT(floorTop, spectrumHeight * 50 / 100);
}

TEST_F(RenderTest, WaterfallScrollsBetweenReadBacks) {
    frames(10);
    const Frame a = readBack(app_.window());
    frames(10);
    const Frame b = readBack(app_.window());
    // Compare the waterfall pane: rows move down as new ones arrive.
    ASSERT_TRUE(app_.lastLayout()->waterfallPane);
    const Pane pane = paneOf(*app_.lastLayout()->waterfallPane);
    size_t differing = 0;
    for (int y = pane.y + 5; y < pane.y + pane.h; y += 7)
        for (int x = pane.x; x < pane.x + pane.w; x += 5)
            if (std::abs(a.at(x, y)[0] - b.at(x, y)[0]) > 8) ++differing;
    EXPECT_GT(differing, 50u);
    EXPECT_GT(app_.engine()->waterfallRowsWritten, 40u);
}

}  // namespace
}  // namespace bm
