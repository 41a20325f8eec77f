#pragma once
// The DOPPLER page's rules: the source buttons, the FIXED offset and RAMP rate steppers and
// fields, START/STOP, the ZERO and RESET actions, and every text and colour the page shows
// (readout, RIGCTLD rows, status strip). The step indices and the ramp's start time are the
// page's own state: a page built anew starts with the initial ones.
//
// Typed offsets and rates must read wholly as finite numbers (no inf, nan or hex): a rejected
// text changes nothing. The ramp itself is stepped by the engine's frame pass.

#include "engine/theme.h"
#include "state/processing_enums.h"
#include "ui/panels/ui_types.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

class AppState;

// The engine calls the page makes.
struct DopplerEngineCalls {
    std::function<void()> resetPhase;      // Doppler oscillator phase to 0, ramp timed from now
    std::function<void()> startRigctld;    // start (or restart) the rigctld server
    std::function<void()> resetForRigctld; // the server's tracking state, then base/offset/rate 0
};

// A text in its colour.
struct DopplerText {
    std::string text;
    ThemeColor color;
    bool operator==(const DopplerText&) const = default;
};

// Where the page puts its parts. On a page tall enough everything stacks under the readout;
// on a lower one the readout keeps the left and the rest flows into columns at its right, each
// row whole, so nothing runs under the strip at the foot.
enum class DopplerBlock {
    sources,                                  // the source buttons
    note,                                     // OFF / FILE: what the mode does
    fixed,                                    // FIXED OFFSET: title, stepper row, refusal line
    ramp,                                     // LINEAR RAMP: title, stepper row, refusal, START/ZERO
    rigBase, rigOffset, rigRetune, rigServer, rigMode,  // RIGCTLD: title with Base, then a row each
    rigChip, rigButtons,                      // Reset on connect; ZERO and RESET
};
struct DopplerPlaced {
    DopplerBlock block;
    UIRect rect;
};
struct DopplerLayout {
    UIRect readout;  // title, offset, "Hz offset", clock
    std::vector<DopplerPlaced> blocks;
    UIRect strip;
    bool columns = false;
};
namespace DopplerGeometry {
inline constexpr double readoutHeight = 138, readoutColumnWidth = 340;
inline constexpr double stripHeight = 11 + 16 + 2, stripMargin = 8, columnTop = 12;
// The height a block takes (its gap to the next included) and the width its widest row needs.
double blockHeight(DopplerBlock b);
double blockWidth(DopplerBlock b);
std::vector<DopplerBlock> blocksFor(DopplerSource mode);
}  // namespace DopplerGeometry
DopplerLayout dopplerLayout(const UIRect& page, DopplerSource mode);

class DopplerModel {
public:
    static constexpr std::array<double, 5> offsetSteps{1000, 100, 10, 1, 0.1};
    static constexpr std::array<const char*, 5> offsetStepLabels{"1k", "100", "10", "1", "0.1"};
    static constexpr std::array<double, 4> rateSteps{10, 1, 0.1, 0.01};
    static constexpr std::array<const char*, 4> rateStepLabels{"10", "1.0", "0.1", "0.01"};
    // The page's own colours given as sRGB.
    static constexpr ThemeColor orange{1.0, 0.6, 0.25}, blue{0.27, 0.53, 1.0}, lightRed{1.0, 0.45, 0.45},
        zeroColor{1.0, 0.5, 0.3};

    // `now`: seconds since 1970-01-01 UTC (the clock line and the ramp's elapsed time).
    DopplerModel(AppState& appState, DopplerEngineCalls engine, std::function<double()> now);

    // ---- source buttons -----------------------------------------------------------------
    // FILE does nothing; every other button ends a ramp, zeroes offset and rate, resets the
    // phase, and switches the source (RIGCTLD: base from the centre, IQ tune, server on).
    void chooseSource(DopplerSource s);
    DopplerText sourceButtonText(DopplerSource s) const;
    bool sourceSelected(DopplerSource s) const;

    // ---- FIXED --------------------------------------------------------------------------
    void offsetDown();
    void offsetUp();
    void nextOffsetStep() { offsetStepIndex_ = (offsetStepIndex_ + 1) % static_cast<int>(offsetSteps.size()); }
    std::string offsetStepLabel() const { return offsetStepLabels[static_cast<std::size_t>(offsetStepIndex_)]; }
    std::string offsetFieldText() const;  // "%+.1f"
    bool commitOffset(std::string_view text);
    void zero();  // offset 0 and phase reset (FIXED and RIGCTLD)

    // ---- RAMP ---------------------------------------------------------------------------
    void rateDown();
    void rateUp();
    void nextRateStep() { rateStepIndex_ = (rateStepIndex_ + 1) % static_cast<int>(rateSteps.size()); }
    std::string rateStepLabel() const { return rateStepLabels[static_cast<std::size_t>(rateStepIndex_)]; }
    std::string rateFieldText() const;  // "%+.2f"
    bool commitRate(std::string_view text);
    void startRamp();
    void startStop();
    void rampZero();
    bool ramping() const;
    std::string startStopText() const { return ramping() ? "STOP" : "START"; }
    // "12s" while ramping with a start time, else none.
    std::optional<std::string> elapsedText() const;

    // ---- RIGCTLD ------------------------------------------------------------------------
    DopplerText baseText() const;
    DopplerText rigOffsetText() const;
    std::string retuneText() const;
    DopplerText serverText() const;
    // "SAT_PROTO v1", "•", the bird; or "Classic (legacy set_freq)".
    std::vector<DopplerText> modeTexts() const;
    bool resetOnConnect() const;
    void toggleResetOnConnect();
    void reset();

    // ---- readout and status strip -----------------------------------------------------------
    bool enabled() const;
    std::string offsetReadout() const;  // "%+.3f Hz"
    std::string clockText() const;      // "UTC %.3f"
    // "Doppler correction disabled" / "Doppler file import — coming soon" / none.
    std::optional<std::string> sourceNote() const;
    // Strip texts after the dot: "ACTIVE"/"OFF", "Offset: …", "Rate: …", "Source: …".
    std::vector<DopplerText> statusTexts() const;

    int offsetStepIndex() const { return offsetStepIndex_; }
    int rateStepIndex() const { return rateStepIndex_; }
    std::optional<double> rampStartTime() const { return rampStartTime_; }

private:
    void resetPhase() const;
    AppState& a_;
    DopplerEngineCalls engine_;
    std::function<double()> now_;
    std::optional<double> rampStartTime_;
    int offsetStepIndex_ = 2;
    int rateStepIndex_ = 1;
};

}  // namespace bm
