#pragma once
// The DEMODULATOR panel's rules: mode buttons (through AppState::switchDemodMode), passband,
// pitch and AGC steppers, the noise-blanker cycle, decay buttons, and the colours of the squelch
// readout and the remote receiver's S-meter. Writes AppState only; the engine forwards the
// changes on its next frame.

#include "state/app_state.h"
#include "ui/frontpanel/front_panel_model.h"

#include <array>
#include <string>

namespace bm {

class DemodModel {
public:
    // The mode grid, row by row.
    static constexpr std::array<DemodMode, 8> modeGrid{DemodMode::am,  DemodMode::usb, DemodMode::lsb, DemodMode::cw,
                                                       DemodMode::nfm, DemodMode::wfm, DemodMode::sam, DemodMode::off};
    struct Decay {
        const char* label;
        int ms;
    };
    static constexpr std::array<Decay, 4> decays{{{"FAST", 50}, {"MED", 200}, {"SLOW", 1000}, {"LONG", 3000}}};

    explicit DemodModel(AppState& appState) : a_(appState) {}

    // What shows below the mode grid.
    bool showsSettings() const { return a_.demodMode.get() != DemodMode::off; }
    bool showsPitch() const { return a_.demodMode.get() == DemodMode::cw; }
    bool showsSMeter() const;

    void chooseMode(DemodMode m) { a_.switchDemodMode(m); }

    // The value steppers of the rows (value, step, range, format).
    FrontPanelModel::FilterStepper loStepper() const;
    FrontPanelModel::FilterStepper hiStepper() const;
    FrontPanelModel::FilterStepper pitchStepper() const;
    FrontPanelModel::FilterStepper thresholdStepper() const;
    FrontPanelModel::FilterStepper slopeStepper() const;
    // One step up (+1) or down (-1) of a stepper, written when the clamped value changed.
    void stepLo(int direction);
    void stepHi(int direction);
    void stepPitch(int direction);
    void stepThreshold(int direction);
    void stepSlope(int direction);

    // "NB", "NB1", "NB2", then "NB" again.
    void nextBlanker();
    void chooseDecay(int ms) { a_.demodAGCDecay = ms; }

    // Squelch readout "%.0f": green above level × 1.6 − 160 (compared in single precision).
    std::string squelchText() const;
    bool squelchOpen() const;
    // S-meter "%.0f dB": green above −80, yellow above −100, else gray.
    std::string sMeterText() const;
    ThemeColor sMeterColor() const;

    // The sliders' grids.
    static double snap(double v, double lo, double hi, double step);

private:
    static int stepped(const FrontPanelModel::FilterStepper& s, int direction, double& into);
    AppState& a_;
};

}  // namespace bm
