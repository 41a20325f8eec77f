// The pointer over the spectrum reads the point drawn under it. The real shaders on Mesa draw
// the trace's points; the spectrum view is hovered and Ctrl-clicked at every column of the
// pane, as the window hands the pointer (the middle of its pixel), and the cursor readout and
// the marker must give the level drawn in that column, the marker standing in that column.
// Widths, spans and zooms: as many points as pixels, more points than pixels (a pane narrower
// than 256), FFT bins folded several to a point (max) and, zoomed in, a bin spread over points.
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "engine/views/display_views.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/offscreen_gl.h"
#include "support/program.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace bm {
namespace {

constexpr int kColumnsPaneHeight = 203;  // levels 10 dB apart stand about 20 rows apart
constexpr int kColumnsPaneMaxWidth = 1600;

class SpectrumColumnsTest : public ::testing::Test {
protected:
    SpectrumColumnsTest() : store_(dir_.path() + "/settings.json"), state_(store_) {}
    void SetUp() override {
        ASSERT_EQ(bmtest::openOffscreenGL(64, 64, window_, gl_), "");
        glCreateTextures(GL_TEXTURE_2D, 1, &color_);
        glTextureStorage2D(color_, 1, GL_RGBA8, kColumnsPaneMaxWidth, kColumnsPaneHeight);
        glCreateFramebuffers(1, &fbo_);
        glNamedFramebufferTexture(fbo_, GL_COLOR_ATTACHMENT0, color_, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    }
    void TearDown() override {
        MainQueue::shared().clear();
        view_.reset();
        engine_.reset();
        if (fbo_) glDeleteFramebuffers(1, &fbo_);
        if (color_) glDeleteTextures(1, &color_);
        bmtest::closeOffscreenGL(window_, gl_);
    }

    // An engine on the GL back-end set up for a pane `columns` wide, and the spectrum view on it.
    void start(int columns) {
        MainQueue::shared().clear();
        view_.reset();
        auto gpu = std::make_unique<GLDisplayGpu>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
        gpu_ = gpu.get();
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu));
        engine_->setup(columns);
        ASSERT_TRUE(engine_->isSetUp);
        view_ = std::make_unique<SpectrumView>(*engine_, state_);
        view_->input.boundsWidth = columns;
        view_->input.boundsHeight = kColumnsPaneHeight;
        view_->drawableSizeWillChange(columns);
        state_.spectrumRefLevel = 0;
        state_.spectrumScalePerDiv = 10;
        state_.numDivisions = 10;
        state_.persistenceLevel = PersistenceLevel::off;
        state_.showTrace = true;
        state_.showFill = false;
        state_.activeMarkerIndex = 0;
        MainQueue::shared().drain();
    }

    // The live trace's draw as the engine makes it, drawn alone (its points as single pixels
    // with `points`) and read back, rows bottom to top.
    std::vector<uint8_t> drawTrace(int columns, bool points) {
        std::vector<GpuDraw> draws;
        for (GpuDraw d : engine_->spectrumDraws(state_, columns, kColumnsPaneHeight))
            if (d.pipeline == GpuPipeline::spectrum && d.vertexBuffer == GpuBuffer::spectrum) {
                if (points) d.primitive = GpuPrimitive::points;
                draws.push_back(d);
            }
        EXPECT_EQ(draws.size(), 1u);
        gpu_->renderPass({0, 0, columns, kColumnsPaneHeight}, {0, 0, 0, 1}, draws);
        std::vector<uint8_t> rgba(static_cast<size_t>(columns) * kColumnsPaneHeight * 4);
        glReadPixels(0, 0, columns, kColumnsPaneHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }
    // The highest lit row of a column (from the bottom), −1 when nothing is drawn there.
    static int topRow(const std::vector<uint8_t>& rgba, int columns, int column) {
        for (int y = kColumnsPaneHeight - 1; y >= 0; --y) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * columns + column) * 4];
            if (p[0] + p[1] + p[2] > 0) return y;
        }
        return -1;
    }
    // Whether a point is drawn in the column within a row of `row`.
    static bool drawnAt(const std::vector<uint8_t>& rgba, int columns, int column, int row) {
        for (int y = std::max(row - 1, 0); y <= std::min(row + 1, kColumnsPaneHeight - 1); ++y) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * columns + column) * 4];
            if (p[0] + p[1] + p[2] > 0) return true;
        }
        return false;
    }
    int rowOf(float db) const {
        const double t = (db - state_.spectrumDbMin()) / (state_.spectrumDbMax() - state_.spectrumDbMin());
        return static_cast<int>(std::floor(t * kColumnsPaneHeight));
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    std::unique_ptr<DisplayEngine> engine_;
    std::unique_ptr<SpectrumView> view_;
    GLDisplayGpu* gpu_ = nullptr;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    GLuint fbo_ = 0, color_ = 0;
};

TEST_F(SpectrumColumnsTest, HoverAndCtrlClickReadThePointDrawnInEveryColumn) {
    struct Case {
        const char* name;
        int columns, fftSize;
        double sampleRate, span;
    };
    // Pane widths whose points' middles keep clear of the rasteriser's 1/256-pixel grid at the
    // column edges (a point a thousandth of a pixel from an edge is drawn on either side of it).
    const Case cases[] = {
        {"1400 columns, 1.024 MS/s, FFT 4096: about three bins a point", 1400, 4096, 1.024e6, 1.024e6},
        {"1270 columns, 2 MS/s, FFT 16384 zoomed to 500 kHz", 1270, 16384, 2e6, 500e3},
        {"1000 columns zoomed to a tenth: a bin over two or three points", 1000, 4096, 1.024e6, 102.4e3},
        {"200 columns: 256 points, more than the pixels", 200, 4096, 1.024e6, 1.024e6},
        {"240 columns of 256 points, zoomed to a fifth of 10 MS/s", 240, 8192, 10e6, 2e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.columns);
        state_.centerFrequency = 100e6;
        state_.sampleRate = c.sampleRate;
        state_.span = c.span;
        MainQueue::shared().drain();
        // Neighbouring bins 40 or 50 dB apart, so a column read from its neighbour shows.
        std::vector<float> bins(static_cast<size_t>(c.fftSize));
        for (int b = 0; b < c.fftSize; ++b)
            bins[static_cast<size_t>(b)] = -90.0f + 10.0f * static_cast<float>((b * 5) % 9);
        engine_->updateSpectrum(DisplayEngine::decimateToPixels(bins, engine_->spectrumWidth, c.span / c.sampleRate),
                                nullptr);
        ASSERT_GE(engine_->spectrumWidth, c.columns);
        const std::vector<uint8_t> picture = drawTrace(c.columns, true);
        int undrawn = 0, wrongHover = 0, wrongMarkerLevel = 0, wrongMarkerColumn = 0;
        for (int col = 0; col < c.columns; ++col) {
            const int drawn = topRow(picture, c.columns, col);
            // The end points lie on the pane's edges, where a single pixel is not drawn; the
            // trace's line reaches them (EndColumnsReadTheEndPoints).
            const bool edge = col == 0 || col == c.columns - 1;
            if (drawn < 0) {
                undrawn += !edge;
                continue;
            }
            view_->input.mouseMoved({col + 0.5, kColumnsPaneHeight / 2.0});
            MainQueue::shared().drain();
            wrongHover += std::abs(rowOf(state_.cursor.db.get()) - drawn) > 1;

            view_->input.mouseDown({col + 0.5, kColumnsPaneHeight / 2.0}, 1, InteractiveView::kCommand);
            MainQueue::shared().drain();
            // The pass refreshes the marker's level from the spectrum.
            const auto draws = engine_->spectrumDraws(state_, c.columns, kColumnsPaneHeight);
            const SpectrumMarker m = state_.markers.get()[0];
            wrongMarkerLevel += std::abs(rowOf(m.dbValue) - drawn) > 1;
            const auto& overlay = draws.back();
            ASSERT_EQ(overlay.pipeline, GpuPipeline::markerOverlay);
            const double tip = (overlay.constantsAs<MarkerOverlayUniforms>().marker0.posX * 0.5 + 0.5) * c.columns;
            wrongMarkerColumn += !edge && static_cast<int>(std::floor(tip)) != col;
        }
        // A marker put anywhere (at the centre, a typed or stored frequency): its triangle stands
        // on a point drawn at the level it reads. Here near each column's left edge.
        int offPoint = 0;
        for (int col = 1; col < c.columns - 1; ++col) {
            const double f = state_.centerFrequency.get() - c.span / 2 + c.span * (col + 0.01) / c.columns;
            state_.placeMarker(f, -200.0f);
            const auto draws = engine_->spectrumDraws(state_, c.columns, kColumnsPaneHeight);
            const double tip = (draws.back().constantsAs<MarkerOverlayUniforms>().marker0.posX * 0.5 + 0.5) * c.columns;
            const int at = std::clamp(static_cast<int>(std::floor(tip)), 0, c.columns - 1);
            offPoint += !drawnAt(picture, c.columns, at, rowOf(state_.markers.get()[0].dbValue));
        }
        EXPECT_EQ(undrawn, 0);
        EXPECT_EQ(wrongHover, 0);
        EXPECT_EQ(wrongMarkerLevel, 0);
        EXPECT_EQ(wrongMarkerColumn, 0);
        EXPECT_EQ(offPoint, 0);
    }
}

// The end points stand on the pane's edges: the trace's line runs out to them and the end
// columns read them, also with the pointer on the right edge itself.
TEST_F(SpectrumColumnsTest, EndColumnsReadTheEndPoints) {
    for (const int columns : {1400, 200}) {
        SCOPED_TRACE(columns);
        start(columns);
        const int n = engine_->spectrumWidth;
        std::vector<float> trace(static_cast<size_t>(n), -80.0f);
        trace.front() = -20.0f;
        trace.back() = -30.0f;
        engine_->updateSpectrum(trace, nullptr);
        const std::vector<uint8_t> picture = drawTrace(columns, false);
        EXPECT_NEAR(topRow(picture, columns, 0), rowOf(-20.0f), 1);
        EXPECT_NEAR(topRow(picture, columns, columns - 1), rowOf(-30.0f), 1);
        const struct {
            double x;
            float db;
        } hovers[] = {{0.5, -20.0f}, {columns - 0.5, -30.0f}, {static_cast<double>(columns), -30.0f}};
        for (const auto& h : hovers) {
            view_->input.mouseMoved({h.x, 10});
            MainQueue::shared().drain();
            EXPECT_EQ(state_.cursor.db.get(), h.db) << "at " << h.x;
        }
    }
}

}  // namespace
}  // namespace bm
