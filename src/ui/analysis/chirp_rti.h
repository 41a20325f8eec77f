#pragma once
// The chirp sounder's range-time picture: one column per range profile (newest at the left,
// delay upwards) in a 500 × 4096 RGBA image with a UTC time per column, its axes and legend,
// and the GPU copy that takes one column per profile.

#include "engine/colormap.h"
#include "ui/signal_pages/rgba_texture.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bm {

class AppState;

class ChirpRTIBitmap {
public:
    static constexpr int width = 500, height = 4096;
    // Seconds: wall clock (column times) and a steady clock (log pacing); tests fix them.
    using Clock = std::function<double()>;
    static constexpr double noTime = -std::numeric_limits<double>::infinity();
    // The "RTI: bins=…" line: every tenth column, and no more often than this.
    static constexpr double logInterval = 1.0;

    explicit ChirpRTIBitmap(Clock wallClock = {}, Clock steadyClock = {});

    // One profile (dB per delay bin over one period) as the new column 0. False, with the
    // "RTI: guard failed" line, for no bins or a PRF that is not a finite number above 0.
    bool addColumn(std::span<const float> profile, const ColormapTable& lut, float dbMin, float dbMax, float rangeStartMs,
                   float rangeStopMs, float prf);
    void clear();

    // The bin window of a profile: [startBin, stopBin) with at least one bin.
    struct Window {
        long startBin, stopBin;
        double maxRangeMs, msPerBin;
    };
    static Window window(std::size_t count, float rangeStartMs, float rangeStopMs, float prf);
    // The profile bins that row y (0 = top) of column 0 shows: [lo, end).
    static std::pair<long, long> rowBins(const Window& w, std::size_t count, int y);

    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    const std::uint8_t* pixel(int x, int y) const { return pixels_.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4; }
    // Column c (0 = newest) as height × 4 bytes, top to bottom.
    std::vector<std::uint8_t> column(int c) const;
    const std::array<double, width>& timestamps() const { return timestamps_; }
    std::int64_t version() const { return version_; }
    std::int64_t clears() const { return clears_; }

private:
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0);
    std::array<double, width> timestamps_;
    std::int64_t version_ = 0;
    std::int64_t clears_ = 0;
    Clock wall_, steady_;
    double lastLog_ = -std::numeric_limits<double>::infinity();
};

// The GPU copy: a ring of columns, so each profile uploads one column; the painter draws it in
// two parts starting at head() (the newest column).
class ChirpRTITexture {
public:
    // Uploads the columns added since the last sync (all of them after a clear). False without GL.
    bool sync(const ChirpRTIBitmap& bitmap);
    int head() const { return head_; }
    // Changes whenever the texels do (for ImGuiDraw::addImage, which then draws the picture
    // again only when a profile came in).
    std::uint64_t version() const { return uploads_; }
    // For ImGui's AddImage (null before the first sync or without GL).
    void* imguiId() const { return texture_ && texture_->valid() ? texture_->imguiId() : nullptr; }
    // The picture as the screen shows it (column 0 newest), read back from the GPU (tests).
    std::vector<std::uint8_t> readScreenOrder() const;

private:
    std::unique_ptr<signal_pages::RgbaTexture> texture_;  // made at the first sync, with the GL context
    std::int64_t syncedVersion_ = 0;
    std::int64_t clears_ = 0;
    bool uploaded_ = false;
    int head_ = 0;
    std::uint64_t uploads_ = 0;
};

namespace ChirpRTI {

inline constexpr double leftMargin = 58, rightMargin = 50, topMargin = 12, bottomMargin = 22, legendWidth = 12;
inline constexpr double kmPerMs = 149.896;

struct AxisLabel {
    double y;
    std::string text;  // two lines
};
// The delay grid of a window start … stop ms over a plot of height plotH (from y = topMargin):
// about eight steps of 1-2-5, fewer where labels would come closer than `pitch` (their two 9-pt
// lines and a gap) or leave the canvas.
inline constexpr double delayLabelPitch = 22, timeLabelWidth = 52, legendLabelHeight = 7;
std::vector<AxisLabel> delayAxis(double startMs, double stopMs, double plotH, double pitch = delayLabelPitch);
// The 1-2-5 step of about eight labels over a window spanMs wide.
double delayStep(double spanMs);
// The UTC time labels at columns 50, 100, … 450 that already hold a profile; every 100 (150 …)
// columns where a plot plotW wide leaves less than labelWidth between them (all of them for a
// plotW of 0).
struct TimeLabel {
    int column;
    std::string text;
};
std::vector<TimeLabel> timeAxis(const std::array<double, ChirpRTIBitmap::width>& timestamps, double plotW = 0,
                                double labelWidth = timeLabelWidth);
// Which of the legend's five labels (0 top … 4 bottom) a strip plotH high has room for.
std::vector<int> legendShown(double plotH, double labelHeight = legendLabelHeight);
std::string utcClock(double epochSeconds);
// The legend's five labels, top to bottom: ref, ref − range/4, … ref − range.
std::array<std::string, 5> legendLabels(float dbRef, float dbRange);
// The legend's colour strip, top to bottom: row i of `rows` shows entry
// (1 − i / (max(rows, 2) − 1)) × 255; rows of one entry are joined into one band.
struct LegendBand {
    int row0, row1;  // [row0, row1)
    int entry;
};
std::vector<LegendBand> legendBands(int rows);
// A new PRF: the window is cut to one period, a start beyond it goes back to 0.
void followPRF(AppState& appState);

}  // namespace ChirpRTI

}  // namespace bm
