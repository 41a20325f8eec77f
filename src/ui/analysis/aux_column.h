#pragma once
// The auxiliary analysis column: audio scope, IQ scatter, audio waterfall and the small level
// chart, four small live views of the demodulator's taps stacked in one column. Its models
// start empty with each column object.

#include "engine/colormap.h"
#include "ui/signal_pages/rgba_texture.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "state/published.h"
#include "ui/panels/ui_types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;

// The audio waterfall's picture: 256 × 200 RGBA, row 0 the newest spectrum, each column the
// loudest of its bins.
class AudioWaterfallBitmap : public signal_pages::WaterfallBitmap {
public:
    static constexpr int width = 256, height = 200;
    AudioWaterfallBitmap() : WaterfallBitmap(width, height) {}
};

// The small level chart's history: the last 512 accepted readings.
class ContinuumState {
public:
    static constexpr std::size_t maxSamples = 512;
    static constexpr float rangeMin = -130, rangeMax = -33;
    std::vector<float> samples;
    std::int64_t version = 0;
    void addSample(float value);
};

namespace AuxViews {

struct Pt {
    double x, y;
};
inline constexpr const char* noData = "NO DATA";
// Audio scope: the trace in a w × h canvas (empty: "NO DATA").
std::vector<Pt> scopeTrace(const std::vector<float>& samples, double w, double h);
// IQ scatter: each drawn point with its colormap index (empty: "NO DATA").
struct Dot {
    double x, y;
    int colorIndex;
};
std::vector<Dot> scatter(const std::vector<std::array<float, 2>>& points, double w, double h);
// The audio waterfall's top-frequency label: "24.0k", "999".
std::string maxFreqLabel(double hz);
// The level chart's trace in a w × h canvas (empty: "NO DATA").
std::vector<Pt> levelTrace(const ContinuumState& state, double w, double h);
// The four quarters of the column (scope, IQ, waterfall, level chart), 1-pt dividers between.
std::array<UIRect, 4> quarters(const UIRect& column);

}  // namespace AuxViews

class AuxPanel {
public:
    static constexpr double width = 250;  // AppTheme.auxPanelWidth
    AuxPanel(AppState& appState, DisplayEngine* engine);
    void draw(const UIRect& rect);
    const AudioWaterfallBitmap& waterfall() const { return waterfall_; }
    const ContinuumState& levels() const { return levels_; }

private:
    AppState& a_;
    AudioWaterfallBitmap waterfall_;
    ContinuumState levels_;
    std::unique_ptr<signal_pages::WaterfallTexture> texture_;  // made at the first draw, with the GL context
    Subscription spectrumWatch_, levelWatch_;
};

}  // namespace bm
