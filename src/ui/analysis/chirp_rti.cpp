/*
 * Turns each range profile into a colour column of a CPU image, mirrors that image into a GPU ring
 * texture, and works out the labels and colour strip around the plot. A profile enters through
 * addColumn, which maps bins to rows, shifts the picture one column right and raises the version.
 * The texture's sync compares that version and the clear count with those of its last upload, so
 * it sends either the few new columns or the whole image. The axis helpers keep no state: they
 * turn a time window, a plot size or the column times into label positions and texts.
 */
#include "ui/analysis/chirp_rti.h"

#include "platform/log.h"
#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/imgui/label_fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace bm {
namespace {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A quotient limited to lo … hi in floating point before it becomes an integer (NaN: lo).
long limitedIndex(double q, double lo, double hi) {
    if (std::isnan(q)) return static_cast<long>(lo);
    return static_cast<long>(std::trunc(std::clamp(q, lo, hi)));
}

// Truncates rather than rounds, so 0.5 gives 127. The limits are applied while the value is still
// a float because converting an out-of-range float to an integer is undefined; NaN becomes 0.
std::uint8_t byteOf(float component) {
    const float v = std::trunc(255.0f * component);
    return static_cast<std::uint8_t>(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 255.0f));
}

}  // namespace

ChirpRTIBitmap::ChirpRTIBitmap(Clock wallClock, Clock steadyClock)
    : wall_(wallClock ? std::move(wallClock) : Clock(wallSeconds)),
      steady_(steadyClock ? std::move(steadyClock) : Clock(steadySeconds)) {
    // The marker lets timeAxis leave out columns that have not received a profile yet.
    timestamps_.fill(noTime);
}

// Converts the delay window to bins. With 400 bins at a PRF of 10 the period is 100 ms and a bin
// is 0.25 ms, so 5 … 40 ms becomes bins [20, 160). The count must be at least 1; addColumn refuses
// an empty profile before calling this.
ChirpRTIBitmap::Window ChirpRTIBitmap::window(std::size_t count, float rangeStartMs, float rangeStopMs, float prf) {
    Window w{};
    const auto n = static_cast<double>(count);
    w.maxRangeMs = 1000.0f / std::max(prf, 0.1f);
    w.msPerBin = static_cast<float>(w.maxRangeMs) / static_cast<float>(count);
    w.startBin = limitedIndex(static_cast<double>(rangeStartMs) / w.msPerBin, 0, n - 1);
    w.stopBin = limitedIndex(static_cast<double>(rangeStopMs) / w.msPerBin, 0, n);
    // An empty or reversed window still gets one bin. As the start is at most count − 1, this
    // cannot push the stop past the count.
    w.stopBin = std::max(w.stopBin, w.startBin + 1);
    return w;
}

// Delay grows upwards, so the row number is mirrored: the bottom row starts at startBin. With 8192
// bins in the window each row covers two; with 1024, four neighbouring rows repeat one bin, which
// is why the end is forced to at least lo + 1.
std::pair<long, long> ChirpRTIBitmap::rowBins(const Window& w, std::size_t count, int y) {
    const long n = w.stopBin - w.startBin;
    const float binsPerRow = static_cast<float>(std::max(n, 1L)) / static_cast<float>(height);
    const long lo = w.startBin + static_cast<long>(binsPerRow * static_cast<float>(height - 1 - y));
    const long hi = w.startBin + static_cast<long>(binsPerRow * static_cast<float>(height - y));
    return {lo, std::max(lo + 1, std::min(hi, static_cast<long>(count)))};
}

bool ChirpRTIBitmap::addColumn(std::span<const float> profile, const ColormapTable& lut, float dbMin, float dbMax,
                               float rangeStartMs, float rangeStopMs, float prf) {
    const std::size_t count = profile.size();
    // Written as a negation so that a NaN PRF is refused as well.
    if (count == 0 || !(prf > 0) || !std::isfinite(prf)) {
        logLine("RTI: guard failed bins=" + std::to_string(count) + " prf=" + formatDescription(prf));
        return false;
    }
    const Window w = window(count, rangeStartMs, rangeStopMs, prf);
    // The clock is read only when the version is a multiple of ten. If the interval has not passed
    // by then, the next chance comes ten versions later.
    if (version_ % 10 == 0) {
        const double now = steady_();
        if (now - lastLog_ >= logInterval) {
            lastLog_ = now;
            logLine("RTI: bins=" + std::to_string(count) + " start=" + std::to_string(w.startBin) +
                    " stop=" + std::to_string(w.stopBin) + " msPerBin=" + formatDescription(static_cast<float>(w.msPerBin)) +
                    " maxRange=" + formatDescription(static_cast<float>(w.maxRangeMs)) + "ms rng=" +
                    formatDescription(rangeStartMs) + "..." + formatDescription(rangeStopMs) + "ms");
        }
    }
    // Copies from the back because the ranges overlap; the oldest time drops off the end, keeping
    // each time beside its shifted column.
    std::copy_backward(timestamps_.begin(), timestamps_.end() - 1, timestamps_.end());
    timestamps_[0] = wall_();
    constexpr std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // At least 1 dB, so equal or reversed limits can neither divide by zero nor flip the colours.
    const float denom = std::max(dbMax - dbMin, 1.0f);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(y) * rowBytes;
        // Source and destination overlap, hence memmove. The row's last pixel, the oldest column,
        // is dropped.
        std::memmove(row + 4, row, rowBytes - 4);
        const auto [lo, end] = rowBins(w, count, y);
        // A row shows the strongest of its bins, so a narrow peak survives when many bins share a
        // row. This start value is also what a row of nothing but NaN shows.
        float v = -200;
        for (long i = lo; i < end && i < static_cast<long>(count); ++i) {
            const float b = profile[static_cast<std::size_t>(i)];
            if (b > v) v = b;  // NaN never wins
        }
        const float norm = (v - dbMin) / denom;
        // With limits of −100 and −50 dB, a level of −75 gives 0.5 and so entry 127. Levels
        // outside the limits take the end entries.
        const float t = std::isnan(norm) ? 255.0f : 255.0f * std::clamp(norm, 0.0f, 1.0f);
        const ColormapEntry& c = lut[static_cast<std::size_t>(std::clamp(static_cast<int>(t), 0, 255))];
        row[0] = byteOf(c.r);
        row[1] = byteOf(c.g);
        row[2] = byteOf(c.b);
        row[3] = 255;
    }
    ++version_;
    return true;
}

// The version moves by just one here, which sync alone would take for one new column; the separate
// clear count makes it upload the whole image.
void ChirpRTIBitmap::clear() {
    std::fill(pixels_.begin(), pixels_.end(), 0);
    ++version_;
    ++clears_;
}

std::vector<std::uint8_t> ChirpRTIBitmap::column(int c) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) std::memcpy(out.data() + static_cast<std::size_t>(y) * 4, pixel(c, y), 4);
    return out;
}

// An invalid texture returns before any bookkeeping changes, so the columns stay pending for a
// later call. A full upload also happens when at least a whole width of columns is outstanding or
// the version went backwards.
bool ChirpRTITexture::sync(const ChirpRTIBitmap& bitmap) {
    if (!texture_)
        texture_ = std::make_unique<signal_pages::RgbaTexture>(ChirpRTIBitmap::width, ChirpRTIBitmap::height,
                                                               signal_pages::RgbaTexture::Filter::nearest);
    if (!texture_->valid()) return false;
    const std::int64_t d = bitmap.version() - syncedVersion_;
    if (!uploaded_ || bitmap.clears() != clears_ || d != 0) ++uploads_;
    if (!uploaded_ || bitmap.clears() != clears_ || d >= ChirpRTIBitmap::width || d < 0) {
        texture_->upload(bitmap.pixels());
        head_ = 0;
        uploaded_ = true;
    } else {
        // Oldest pending column first, each one place left of the previous head, wrapping at 0.
        // From head 0 with three pending, columns 2, 1 and 0 go to 499, 498 and 497, and the head
        // ends on the newest.
        for (auto k = static_cast<int>(d) - 1; k >= 0; --k) {
            head_ = (head_ + ChirpRTIBitmap::width - 1) % ChirpRTIBitmap::width;
            texture_->uploadColumn(head_, bitmap.column(k).data());
        }
    }
    syncedVersion_ = bitmap.version();
    clears_ = bitmap.clears();
    return true;
}

// Undoes the ring: screen column c lies at texture column head + c, modulo the width.
std::vector<std::uint8_t> ChirpRTITexture::readScreenOrder() const {
    const auto tex = texture_ ? texture_->readBack() : std::vector<std::uint8_t>{};
    if (tex.empty()) return tex;
    std::vector<std::uint8_t> out(tex.size());
    constexpr int w = ChirpRTIBitmap::width;
    for (int y = 0; y < ChirpRTIBitmap::height; ++y)
        for (int c = 0; c < w; ++c)
            std::memcpy(out.data() + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(c)) * 4,
                        tex.data() + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>((head_ + c) % w)) * 4, 4);
    return out;
}

namespace ChirpRTI {

// Takes the largest listed step not above an eighth of the span: 100 ms allows 12.5, so the step
// is 10.
double delayStep(double spanMs) {
    static constexpr double steps[] = {500, 200, 100, 50, 20, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002};
    const double rough = spanMs * 0.125;
    for (double s : steps)
        if (s <= rough) return s;
    return 0.001;
}

namespace {
// The labels of one step; at most kMaxLabels, so that a typed window far wider than a period
// stays drawable.
std::vector<AxisLabel> delayLabels(double startMs, double stopMs, double step, double plotH) {
    const double span = std::max(stopMs - startMs, 0.01);
    constexpr int kMaxLabels = 200;
    std::vector<AxisLabel> out;
    // Begins at the first multiple of the step inside the window, so a start of 7 with step 5
    // labels 10, 15 and so on.
    for (double t = step * std::ceil(startMs / step); t <= stopMs && static_cast<int>(out.size()) < kMaxLabels; t += step) {
        const double km = kmPerMs * t;
        std::string text;
        if (t < 1)
            text = formatFixed(t, 2) + " ms\n" + formatFixed(km, 1) + " km";
        else if (t >= 10)
            text = formatFixed(t, 0) + " ms\n" + formatFixed(km, 0) + " km";
        else
            text = formatFixed(t, 1) + " ms\n" + formatFixed(km, 0) + " km";
        out.push_back({topMargin + plotH * (1 - (t - startMs) / span), std::move(text)});
    }
    return out;
}
}  // namespace

std::vector<AxisLabel> delayAxis(double startMs, double stopMs, double plotH, double pitch) {
    const double span = std::max(stopMs - startMs, 0.01);
    // The finest 1-2-5 step from about eight labels up whose labels all keep their room.
    const double canvasH = topMargin + std::max(plotH, 0.0) + bottomMargin;
    double step = delayStep(span);
    for (int tries = 0; tries < 64; ++tries) {
        auto labels = delayLabels(startMs, stopMs, step, plotH);
        std::vector<LabelFit::Extent> extents;
        for (const auto& l : labels) extents.push_back({l.y - pitch / 2, l.y + pitch / 2});
        // Without a plot height or a pitch there is nothing to fit, so the first step's labels are
        // returned as they are.
        if (!(plotH > 0) || !(pitch > 0) || LabelFit::allFit(extents, {0, canvasH})) return labels;
        // The small addend keeps a power of ten in its own decade when log10 comes out a hair too
        // low. The step then climbs 1, 2, 5, 10: from 20 the decade is 10 and the multiple 2,
        // giving 50.
        const double decade = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        const double m = step / decade;
        step = (m < 1.5 ? 2 : m < 3.5 ? 5 : 10) * decade;
    }
    return delayLabels(startMs, stopMs, step, plotH);
}

std::string utcClock(double epochSeconds) {
    // Catches the noTime marker too, which has no calendar time.
    if (!std::isfinite(epochSeconds)) return "";
    const auto t = static_cast<std::time_t>(std::floor(epochSeconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

namespace {
constexpr double kNoPlace = std::numeric_limits<double>::quiet_NaN();
}  // namespace

std::vector<TimeLabel> timeAxis(const std::array<double, ChirpRTIBitmap::width>& timestamps, double plotW, double labelWidth) {
    // Columns 0, 50 … 450, column 0 holding its place unlabelled: every one, or every second
    // (third …) where the plot is too narrow for the texts.
    constexpr int every = 50;
    std::vector<LabelFit::Extent> extents;
    for (int c = 0; c < ChirpRTIBitmap::width; c += every) {
        const double x = plotW * c / ChirpRTIBitmap::width;
        extents.push_back(c == 0 ? LabelFit::Extent{kNoPlace, kNoPlace} : LabelFit::Extent{x - labelWidth / 2, x + labelWidth / 2});
    }
    std::vector<int> kept;
    if (plotW > 0 && labelWidth > 0)
        kept = LabelFit::thin(extents, {-leftMargin, plotW + rightMargin});
    else
        for (int i = 1; i < static_cast<int>(extents.size()); ++i) kept.push_back(i);
    std::vector<TimeLabel> out;
    for (int i : kept) {
        // Columns are thinned by plot width before their times are looked at, so the labels keep
        // their places while the picture is still filling.
        const auto c = static_cast<std::size_t>(i * every);
        if (timestamps[c] != ChirpRTIBitmap::noTime) out.push_back({i * every, utcClock(timestamps[c])});
    }
    return out;
}

std::vector<int> legendShown(double plotH, double labelHeight) {
    // The five from the top, or every second (third …) as the legend has room; the labels stand
    // on the strip's quarter lines and may reach into the canvas's margins above and below.
    std::vector<LabelFit::Extent> extents;
    for (int k = 0; k <= 4; ++k) extents.push_back({plotH * k / 4 - labelHeight / 2, plotH * k / 4 + labelHeight / 2});
    return LabelFit::thin(extents, {-topMargin, plotH + bottomMargin}, 2);
}

std::array<std::string, 5> legendLabels(float dbRef, float dbRange) {
    std::array<std::string, 5> out;
    for (int k = 0; k < 5; ++k) out[static_cast<std::size_t>(k)] = formatFixed(dbRef - dbRange * 0.25f * static_cast<float>(k), 0);
    return out;
}

std::vector<LegendBand> legendBands(int rows) {
    std::vector<LegendBand> out;
    for (int i = 0; i < rows; ++i) {
        // For three rows the entries are 255, 127 and 0; the lower limit of 2 avoids dividing by
        // zero for a single row.
        const int idx = std::clamp(static_cast<int>((1 - static_cast<double>(i) / (std::max(rows, 2) - 1)) * 255), 0, 255);
        // Entries never rise from one row to the next, so comparing with the last band is enough
        // to join equal ones.
        if (!out.empty() && out.back().entry == idx)
            out.back().row1 = i + 1;
        else
            out.push_back({i, i + 1, idx});
    }
    return out;
}

// At a PRF of 20 the period is 50 ms, so a window of 60 … 80 becomes 0 … 50. A start exactly at
// the period is reset as well, since it would leave no width. A lower PRF does not widen the
// window again.
void followPRF(AppState& a) {
    const double prf = a.chirpPRF.get();
    if (std::isnan(prf)) return;
    const double period = 1000 / std::max(prf, 0.1);
    if (period < a.chirpRangeStopMs.get()) a.chirpRangeStopMs = period;
    if (period <= a.chirpRangeStartMs.get()) a.chirpRangeStartMs = 0.0;
}

}  // namespace ChirpRTI

}  // namespace bm
