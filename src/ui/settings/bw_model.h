#pragma once
// The BANDWIDTH panel's rules: FFT size, window and overlap cycles, the resolution bandwidth
// text, and the tuning step of each demodulator group (stepped through the choices or typed).

#include "state/processing_enums.h"

#include <array>
#include <string>
#include <string_view>

namespace bm {

class AppState;

class BwModel {
public:
    static constexpr std::array<int, 14> fftSizes{256,   512,    1024,   2048,   4096,   8192,    16384,
                                                  32768, 65536,  131072, 262144, 524288, 1048576, 2097152};

    explicit BwModel(AppState& appState) : a_(appState) {}

    // The remote-receiver source chooses its own FFT: the rows then read "Server".
    bool serverOwnsFFT() const;

    // Cycle rows.
    std::string fftSizeText() const;
    std::string windowText() const;
    std::string rbwText() const;
    std::string overlapText() const;
    void nextFFTSize();
    void nextWindow();
    void nextOverlap();
    static int nextFFTSize(long long size);
    static int nextOverlap(long long percent);

    // TUNE STEP rows.
    // "▸ SSB" for the current mode's group, "   AM" for the others.
    std::string stepLabel(TuneStepGroup g) const;
    double step(TuneStepGroup g) const;
    std::string stepText(TuneStepGroup g) const { return formatStep(step(g)); }
    // direction < 0 steps down, else up; nothing past either end of the choices.
    void stepTune(TuneStepGroup g, int direction);
    // A typed step ("6.25 kHz", "5k", "25"); false (nothing written) when refused.
    bool commitStep(TuneStepGroup g, std::string_view text);

    // "5 kHz", "6.25 kHz", "25 Hz", "0.1 Hz".
    static std::string formatStep(double hz);

private:
    void setStep(TuneStepGroup g, double hz);
    AppState& a_;
};

}  // namespace bm
