#pragma once
// The XCORR view of the 4-channel receivers: the cross-correlation sky as a 256 × 256 colour
// picture relative to its peak, the array and uv sketches, the baseline coherency list and the
// SPACING / RANGE / REF / RESET row. The bytes of the picture are what the GL texture shows.

#include "ui/panels/ui_types.h"
#include "ui/signal_pages/scene.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bm {
class AppState;
class DisplayEngine;
}  // namespace bm

namespace bm::signal_pages {

inline constexpr int kSkySize = 256;
inline constexpr std::size_t kSkyBytes = 256 * 256 * 4;
// The horizon circle's radius in the picture, as a share of its half side.
inline constexpr double kSkyHorizon = 115.2 / 128;

// Rebuilds `bitmap` from an image of g × g non-negative magnitudes: turbo colours over `dbRange`
// below the peak inside the horizon circle, opaque black outside. False (bitmap unchanged) when
// the image has the wrong size or no positive value.
bool buildSkyBitmap(const std::vector<float>& image, int g, float dbRange, std::vector<std::uint8_t>& bitmap);

// Click cycles and scroll steps of the settings.
float nextSpacing(float lambda);  // 0.40 … 0.65 by 0.05, wrapping; off the list: 0.40
float nextRange(float db);        // 10 … 60 by 10, wrapping; no match within 1 dB: 30
float nextRef(float db);          // 0, −10, −20, −30, wrapping; no match: 0
// The wheel over the view: Ctrl steps RANGE (5 … 60), Alt the spacing (stops at the ends, none
// off the list), otherwise REF (−60 … 30). `up`: a vertical delta above 0.
void xcorrScroll(AppState& a, bool up, bool ctrl, bool alt);

// RESET: 120 blank frames, the image, baselines and complex spectra emptied, and the main
// cursor of every channel ring of the current 4-channel source flushed. Logs what it did.
void xcorrReset(DisplayEngine& engine, AppState& a);

// The colour of a magnitude in the list: green above 0.9, amber above 0.7, else red.
ThemeColor coherencyColor(float magnitude);
// "0×1: |V|=0.95  φ=+12.3°".
std::string coherencyText(int a, int b, float magnitude, float phaseDeg);

struct XCorrInputs {
    float spacing = 0.5f, dbRange = 30, dbRef = 0;
    double centerFrequency = 10e6;
    std::vector<float> mags = std::vector<float>(6, 0.0f), phases = std::vector<float>(6, 0.0f);
};
XCorrInputs xcorrInputs(const AppState& a, const DisplayEngine& e);

enum class XCorrButton { spacing = 0, range = 1, ref = 2, reset = 3 };

// Where the parts go in a view of w × h whose baseline list reaches `listRight`: the sky square
// and the ARRAY and UV panels (side 0 where there is no room for them). The list and the control
// row keep their places from the bottom; nothing meets anything else.
struct XCorrLayout {
    UIRect square, arrayPanel, uvPanel;
};
XCorrLayout xcorrLayout(double w, double h, double listRight);

struct XCorrScene {
    Scene scene;
    UIRect square;                       // the sky's room: ring, degree labels and letters
    UIRect sky;                          // where the sky picture goes (view coordinates): its
                                         // horizon on the ring, clear of the labels round it
    UIRect arrayPanel, uvPanel;
    std::array<UIRect, 4> buttons{};     // by tag
};
XCorrScene xcorrScene(const XCorrInputs& in, double w, double h, const MeasureText& measure);

// The view's own state: the picture, its version, the 1/15 s refresh and the hit areas.
class XCorrView {
public:
    static constexpr double tickInterval = 1.0 / 15;
    // Advances the refresh clock; on a tick, rebuilds the picture when the engine's version moved.
    // True when the picture changed.
    bool advance(double dt, const DisplayEngine& engine, const AppState& a);
    // A click at a point of the view: the button it hits acts. False when none was hit.
    bool click(double x, double y, DisplayEngine* engine, AppState& a);
    void setButtons(const std::array<UIRect, 4>& b) {
        buttons_ = b;
        hasButtons_ = true;
    }

    const std::vector<std::uint8_t>& bitmap() const { return bitmap_; }
    std::int64_t lastVersion() const { return lastVersion_; }

private:
    double sinceTick_ = 0;
    std::int64_t lastVersion_ = 0;
    std::vector<std::uint8_t> bitmap_;
    std::array<UIRect, 4> buttons_{};
    bool hasButtons_ = false;
};

}  // namespace bm::signal_pages
