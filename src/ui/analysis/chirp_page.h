#pragma once
// The CHIRP page: the chirp sounder's controls (START/STOP, BW, PRF, MEASURE and USE), its
// range-time display and the read-outs and level controls under it. START/STOP only flips
// chirpActive; the engine's tick starts and stops the sounder. The page's own state (step
// size, held arrows, a pending CENTER, the picture) lives in the page object.

#include "platform/dispatch.h"
#include "state/published.h"
#include "ui/analysis/chirp_rti.h"
#include "ui/panels/repeat_button.h"
#include "ui/panels/ui_types.h"
#include "ui/window/slot_views.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
struct ChirpProfile;

namespace ChirpPage {

inline constexpr std::array<double, 6> bwSteps{0.1, 0.01, 0.001, 0.0001, 0.00001, 0.000001};
inline constexpr std::array<const char*, 6> bwStepLabels{"0.1", "0.01", "0.001", "0.0001", "0.00001", "0.000001"};

std::string bwText(double bw);  // "%.6f"
// A typed BW (kHz): a whole finite number that is not 0; otherwise why not.
struct Parsed {
    std::optional<double> value;
    std::string refusal;
};
Parsed parseBW(std::string_view text);
// A typed PRF (Hz): a whole finite number above 0 and not above the sounder's rate (a period
// of at least one sample).
Parsed parsePRF(std::string_view text, double maxPRF);
std::string prfText(double prf);
std::string slopeText(double bw, double prf);  // "Slope: %.6f kHz/s"

struct Button {
    std::string text;
    ThemeColor textColor, fill;
};
Button startButton(bool active);
Button measureButton(bool measuring);
std::string measuredSlopeText(double slope);  // "%.6f kHz/s"
bool useShown(double measuredSlope);
bool useEnabled(double prf);

// The read-out line under the picture and the PEAK line.
struct Readout {
    std::string peak, level, snr;
    ThemeColor snrColor;
};
Readout readout(double peakDelayMs, double peakLevel, double peakSNR);
ThemeColor snrColor(double snr);
std::string peakLine(double peakDelayMs, double peakSNR);

// The offset limit of a PRF: ±1000 / max(PRF, 0.1) ms.
double clampOffset(double offsetMs, double prf);
// AUTO: reference 5 dB over the peak and a 50 dB range, when more than 10 bins lie above −190 dB.
struct Levels {
    float ref, range;
};
std::optional<Levels> autoLevels(const std::vector<float>& profile, double peakLevel);
// CENTER: the wait (three periods, s) and the offset that brings the peak to 5 ms.
double centerWaitSeconds(double prf);
std::optional<double> centerOffset(double peakDelayMs, double prf);

// Where the page puts the range-time canvas and its plot (image) rectangle, and the read-out
// and the rows of numbers (under the canvas, or at the right of a low page).
UIRect canvasRect(const UIRect& page);
UIRect rowsRect(const UIRect& page);
UIRect plotRect(const UIRect& page);
// The line under the controls: across the canvas's width, clear of a column of rows beside it.
UIRect separatorRect(const UIRect& page);
// The delay (ms) of a point at height y of the plot for the window start … stop.
double delayAt(const UIRect& plot, double y, double startMs, double stopMs);

}  // namespace ChirpPage

class ChirpRTIWaterfall : public SlotView {
public:
    // `queue` runs the delayed steps (the end of a CENTER wait, the re-installation after START).
    ChirpRTIWaterfall(AppState& appState, DisplayEngine* engine, MainQueue& queue = MainQueue::shared(),
                      ChirpRTIBitmap::Clock wallClock = {});
    ~ChirpRTIWaterfall() override;
    void draw(const UIRect& rect, double dt) override;

    // The page's actions (the painter's buttons and fields call these).
    void toggleStart();
    void cycleStep();
    int stepIndex() const { return bwStepIndex_; }
    void stepBW(int direction);
    // Typed texts: the refusal, or "" when stored.
    std::string editBW(std::string_view text);
    std::string commitPRF(std::string_view text);
    void measure();
    void use();
    void stepDbRef(int direction);
    void stepDbRange(int direction);
    void stepPhase(int direction);
    void zeroPhase();
    void center();
    bool centerPending() const { return *centerPending_; }
    void autoLevels();
    enum class Field { rangeLow, rangeHigh, dbRef, dbRange, phase };
    std::string commitField(Field field, std::string_view text);
    // Per-frame work: the callback's first installation, the offset clamp and the PRF window
    // rule after a change.
    void frame();
    const std::string& measureNote() const { return measureNote_; }
    // Installs the profile hand-off on the demodulator (nothing without one).
    void connectChirpCallback();

    const ChirpRTIBitmap& bitmap() const;
    ChirpRTITexture& texture() { return texture_; }

private:
    struct Sink;
    AppState& a_;
    DisplayEngine* engine_;
    MainQueue& queue_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::shared_ptr<Sink> sink_;
    ChirpRTITexture texture_;
    int bwStepIndex_ = 0;
    RepeatClock downArrow_{0}, upArrow_{0};
    std::shared_ptr<bool> centerPending_ = std::make_shared<bool>(false);
    bool shown_ = false;
    std::string measureNote_;
    bool offsetChanged_ = false, prfChanged_ = false;
    Subscription offsetWatch_, prfWatch_, activeWatch_;
    // Field texts while typed, and the last refusal of each.
    struct Entry {
        std::string text;
        bool editing = false;
        std::string refusal;
    };
    std::array<Entry, 7> entries_;
};

}  // namespace bm
