#pragma once
// The CONTINUUM page: a strip chart of the engine's band power against time with its BW, AVG
// and CLEAR controls and a vertical drag that moves the reference level. The history belongs
// to the page object, so it starts afresh each time the page is shown.

#include "engine/colormap.h"
#include "state/published.h"
#include "ui/analysis/continuum_picture.h"
#include "ui/panels/ui_types.h"
#include "ui/window/slot_views.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;

class FullContinuumState {
public:
    // Wall-clock seconds since the epoch (tests fix it).
    using WallClock = std::function<double()>;
    static constexpr std::size_t maxSamples = 4096;

    explicit FullContinuumState(WallClock clock = {});
    // Appends one value (dB) with the current time, drops the oldest beyond maxSamples and
    // widens the extremes.
    void addSample(float value);
    // Empties the history; the extremes stay.
    void clear();

    std::vector<float> samples;
    std::vector<double> timestamps;
    std::int64_t version = 0;
    std::int64_t added = 0;  // samples ever added: samples[i] is the (added − size + i)th
    float historyMin = 300;
    float historyMax = -300;

private:
    WallClock clock_;
};

namespace ContinuumPage {

// A new power value: accepted above -199 dB (NaN never), then AppState's extremes follow the
// history's. True when accepted.
bool intake(FullContinuumState& state, AppState& appState);

struct Point {
    double x, y;
};
struct TimeLabel {
    double x;  // the sample's column, where its tick stands
    std::string text;
    double textX = x;  // where the text is centred: held inside the chart at its ends
};
// The chart in canvas coordinates (origin at the chart's top left).
struct Chart {
    bool waiting = false;  // only "CONTINUUM — Waiting for data"
    bool drawn = false;    // grid, trace, read-out and time axis
    double plotHeight = 0;  // h; the plot spans y = 4 … h + 4
    std::vector<double> gridY;
    std::vector<Point> trace;  // also the top edge of the fill down to y = h + 4
    std::string readout;       // "%.1f dB" of the newest sample
    std::vector<TimeLabel> timeLabels;
};
inline constexpr const char* waitingText = "CONTINUUM — Waiting for data";
// Grid line i (0 … 10, top to bottom) of a plot `plotHeight` high: on a whole point, so that
// every line is one row of pixels at full strength (a line between rows would be two at half).
double gridLineY(double plotHeight, int i);
// Local time as "HH:mm:ss".
std::string clockText(double epochSeconds);
// A time label's width (8 characters of 8-pt mono) and the least distance between two labels'
// centres (that width and a gap).
inline constexpr double timeLabelWidth = 40, timeLabelPitch = 48;
Chart chart(const FullContinuumState& state, double width, double height, float refLevel, float scalePerDiv);

// The reference level a drag sets: `start` plus the vertical translation (down raises) in dB
// per point of a chart at least 100 points high, limited to scale × divisions − 250 … 100.
float dragRefLevel(float start, double translationY, float scalePerDiv, std::int64_t numDivisions, double viewHeight);

// The control bar's texts.
struct AvgLabel {
    std::string value;
    ThemeColor color;
};
AvgLabel avgLabel(std::int64_t averaging);
std::string powerText(float powerDB);

inline constexpr double barHeight = 26;

}  // namespace ContinuumPage

class FullContinuumView : public SlotView {
public:
    FullContinuumView(AppState& appState, DisplayEngine* engine, FullContinuumState::WallClock clock = {});
    void draw(const UIRect& rect, double dt) override;
    const FullContinuumState& state() const { return state_; }

private:
    AppState& a_;
    FullContinuumState state_;
    Subscription versionWatch_;
    std::optional<float> dragStartRefLevel_;
    double viewHeight_ = 400;
    ContinuumPicture picture_;
    ContinuumTexture texture_;
};

}  // namespace bm
