#pragma once
// The 2CH view of the 2-channel receiver: each channel's spectrum over its waterfall (refreshed
// at 20 Hz from the engine's spectra), and the baseline strip with |V|, φ, frequency and rate.

#include "engine/colormap.h"
#include "ui/panels/ui_types.h"
#include "ui/signal_pages/scene.h"
#include "ui/signal_pages/waterfall_bitmap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bm {
class AppState;
class DisplayEngine;
}  // namespace bm

namespace bm::signal_pages {

// The level scale of both spectrum and waterfall: top = reference, bottom = top − 10 × dB/div.
// A dB/div that is not a positive finite number would collapse or invert the scale; it counts
// as the smallest usable step instead.
struct LevelScale {
    float top, bottom;
};
LevelScale twoChannelScale(float refLevel, float scalePerDiv);
inline constexpr float kMinScalePerDiv = 0.1f;

// Green above 0.9, yellow above 0.7, else red.
ThemeColor qualityColor(float magnitude);

struct BaselineStrip {
    std::vector<TextItem> left;  // "BASELINE 0×1:", "|V|=…", "φ=…"
    TextItem right;              // "10.000 MHz  1 MS/s"
};
BaselineStrip baselineStrip(float mag, float phaseDeg, double centerFrequency, std::int64_t rateIndex);

// One channel: its spectrum in the top 35 % (grid, fill, line) and its label.
struct ChannelScene {
    Scene scene;
    UIRect waterfall;  // where the picture goes
};
ChannelScene channelScene(const std::vector<float>& spectrum, const std::string& label, LevelScale scale, double w,
                          double h, ThemeColor trace);

// One channel view's state: its 256 × 200 picture and the 0.05 s refresh.
class ChannelView {
public:
    static constexpr double tickInterval = 0.05;
    explicit ChannelView(int channel) : channel_(channel) {}
    // Advances the refresh clock; on a tick adds one row when the engine's version moved.
    // True when a row was added.
    bool advance(double dt, const DisplayEngine& engine, const AppState& a);
    // The row of the current spectrum (nothing when it is empty).
    void feedWaterfall(const DisplayEngine& engine, const AppState& a);

    int channel() const { return channel_; }
    const WaterfallBitmap& bitmap() const { return bitmap_; }
    std::int64_t lastVersion() const { return lastVersion_; }

private:
    int channel_;
    double sinceTick_ = 0;
    std::int64_t lastVersion_ = 0;
    WaterfallBitmap bitmap_{256, 200};
};

struct TwoChannelLayout {
    UIRect channel0, channel1, strip;
};
TwoChannelLayout twoChannelLayout(const UIRect& page, double stripHeight);

}  // namespace bm::signal_pages
