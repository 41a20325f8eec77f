#pragma once
// The front panel strip and the display overlays as pure models: texts, colours, geometry and
// the values a click, scroll or typed entry writes. The painters (front_panel.cpp,
// display_overlays.cpp) only put these on screen; the tests check them as tables.

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
struct RGBColor;

namespace FrontPanelModel {

inline constexpr double stripHeight = 355;
inline constexpr double zoneWidth = 340;  // side zones: 324-pt rows inside 8-pt paddings
inline constexpr std::array<float, 12> scaleSteps{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20};
inline constexpr std::array<int, 14> fftLengths{256,   512,   1024,   2048,   4096,   8192,   16384,
                                                32768, 65536, 131072, 262144, 524288, 1048576, 2097152};
inline constexpr std::array<int, 11> averagingTable{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
inline constexpr std::array<float, 15> smoothingTable{0,    0.001f, 0.002f, 0.005f, 0.01f, 0.02f, 0.05f, 0.1f,
                                                      0.15f, 0.2f,   0.25f,  0.3f,   0.4f,  0.5f,  1.0f};

// The three zones and the centre column's ideal width, for a strip rectangle.
struct StripLayout {
    UIRect left, centre, right;  // the zones' content rectangles (rows inside)
};
double centreColumnIdealWidth();
StripLayout stripLayout(const UIRect& strip);

// ---- display-settings zone ------------------------------------------------------------------
std::string scaleLabel(float perDiv);  // "10 dB/", "0.5 dB/"
float nextScale(float perDiv);
std::string fftLabel(int n);           // "4K FFT"
std::optional<int> nextFFTSize(int n);
// AUTO LEVEL: the new reference level, none when there is nothing to measure.
std::optional<float> autoLevel(std::optional<float> peak, float perDiv, int divisions);
// The highest and lowest displayed level above -190 dB (NaN skipped); none when no bin passes.
std::optional<std::pair<float, float>> readSpectrum(const float* bins, std::size_t n);
struct ScaleAndRef {
    float scale, ref;
    bool operator==(const ScaleAndRef&) const = default;
};
// AUTO SCALE over the levels H (high) and L (low).
ScaleAndRef autoScale(float high, float low, int divisions);

// Steppers: the new value, none when nothing is written.
std::optional<int> averagingDown(int v);
std::optional<int> averagingUp(int v);
float smoothingDown(float v);  // always writes
std::optional<float> smoothingUp(float v);
std::string averagingText(int v);  // "OFF", "2"
std::string formatSmooth(float v);

// ---- frequency digits ---------------------------------------------------------------------
inline constexpr int digitCount = 11;
inline constexpr double maxCenterFrequency = 99'999'000'000.0;
inline constexpr double minSpan = 1000;
struct Digits {
    std::array<int, digitCount> digit{};
    std::array<bool, digitCount> leading{};
};
Digits digitsOf(double hz);
double digitWeight(int index);
// One step of a digit; none when nothing is written.
std::optional<double> stepDigit(double value, int index, bool up, double clampMin, double clampMax);
struct DigitCell {
    int index;  // 0 … 10
    UIRect rect;
};
struct DigitLayout {
    std::vector<DigitCell> digits;
    UIRect comma, point;
    double width = 0, height = 0;
};
DigitLayout digitLayout(double x, double y, double fontSize);
// Which way a click at `y` inside `cell` steps: upper half up, lower half (middle included) down.
bool clickStepsUp(const UIRect& cell, double y);

// Scroll of one digit (or filter stepper): precise deltas accumulate to ±1, wheel notches step.
class ScrollAccumulator {
public:
    // +1 step up, -1 step down, 0 none.
    int feed(double deltaY, bool precise, bool momentum);
    double pending() const { return sum_; }

private:
    double sum_ = 0;
};

// ---- frequency readouts and span ----------------------------------------------------------
struct Limits {
    double lo, hi;
    bool operator==(const Limits&) const = default;
};
// Span limits a remote server reports, taken only when both are sane (lo ≥ 1 Hz, lo ≤ hi);
// otherwise the local ones (1 kHz … sample rate).
Limits spanLimits(const AppState& a, std::optional<std::pair<std::uint32_t, std::uint32_t>> remote);
Limits tunedStepLimits(const AppState& a);
double tunedFrequency(const AppState& a);
void setTunedFrequency(AppState& a, double v);
void setSpan(AppState& a, double v, const Limits& limits);
// Typed MHz text for the tuned or span readout: the hertz value, or why it is refused. A comma
// is taken as the decimal mark ("14,2" is 14.2); a text with two marks is refused.
struct EntryResult {
    std::optional<double> hz;
    std::string error;
};
EntryResult parseMHz(std::string_view text, const Limits& limits);
// The same for the tuned readout, which also follows the rule of every route that tunes
// (1 Hz … 100 GHz): "0" or "1e-320" never tunes to 0 Hz.
EntryResult parseTunedMHz(std::string_view text, const Limits& limits);

// ---- transport and function buttons -------------------------------------------------------
enum class TransportCall { none, connect, disconnect, startPlayback, stopPlayback };
bool isSourceActive(const AppState& a);
// RUN and STOP set isRunning / isPaused and return the engine call to make for the source.
TransportCall run(AppState& a);
TransportCall stop(AppState& a);
void pause(AppState& a);
// The engine's connect / disconnect for `kind`, through the source panel's table; false when
// the engine has none yet.
bool dispatch(DisplayEngine& engine, AppState& a, SourceType kind, TransportCall call);
bool inRecordSet(SourceType kind);
// Why RECORD starts no recording now (a source outside the record set, or stopped); empty when
// it starts one or stops the one running.
std::string recordRefusal(const AppState& a);
// RECORD on a running source of the record set: starts the recorder and returns why it started
// nothing (no samples yet, a folder it cannot write, a spectrogram it cannot build), else empty.
std::string startRecording(DisplayEngine& engine, AppState& a);
// The same for IQout while nothing is forwarded: the source's own reason when RUN could not make
// it forward, else being stopped; empty when it can start.
std::string iqoutRefusal(const AppState& a);
// Why a demodulator that is on stays silent: the source gives it no samples (the test signal,
// the multi-channel modes), else `startRefusal`, the engine's reason its start was refused (no
// thread to be had, tried again until it starts); empty while the mode is off.
std::string demodRefusal(const AppState& a, std::string_view startRefusal = {});
// Why the selected source is not delivering after a run was asked (RUN, the space bar): the
// error its start ended in, the IQ file not opened, or a receiver not connected; empty while it
// delivers, while its start is under way, and for the sources that need none.
std::string runRefusal(const AppState& a);

// ---- filter stepper -----------------------------------------------------------------------
struct FilterStepper {
    double value = 0, step = 50, minVal = 0, maxVal = 20000;
    bool integerFormat = false;
    // The new value when it changed.
    std::optional<double> adjust(double delta) const;
    std::string text() const;
};

// ---- demodulation zone --------------------------------------------------------------------
std::string agcSpeedName(int decayMs);
int nextAGCDecay(int decayMs);
std::string nrLabel(bool on, int mode);
double agcSliderPosition(int thresholdDB);
int agcThresholdFromSlider(double position);

// ---- S-meter ------------------------------------------------------------------------------
struct SMeter {
    double fill;        // filled length in points (0: nothing drawn)
    int segmentsDrawn;  // 0 when fill ≤ 1
    int segmentCount;
    std::string reading;  // "-73 dB  S9+0"
};
// A non-finite level is no signal: empty bar, "S0".
SMeter sMeter(float levelDB, double width);
std::string sText(float levelDB);
double sMeterX(float levelDB, double width);

// ---- axis labels, legends, cursor ---------------------------------------------------------
std::string formatDB(float value);  // "" for a non-finite level
std::string formatAxisFrequency(double hz, double span);
struct AxisLabel {
    std::string text;
    double pos;  // centre, points from the axis start
    bool centre = false;
    bool operator==(const AxisLabel&) const = default;
};
// Labels a division apart, thinned to every second (third …) where they would crowd: centres
// at least a label's height + 2 pt apart (y) or its text + 2 characters (x), all inside the axis.
inline constexpr double axisLabelHeight = 10, axisCharWidth = 6.1;  // AppTheme::axisFont, DejaVu Sans Mono
std::vector<AxisLabel> yAxisLabels(float refLevel, float perDiv, int divisions, double height,
                                   double labelHeight = axisLabelHeight);
std::vector<AxisLabel> frequencyAxisLabels(double centre, double span, int divisions, double width,
                                           double charWidth = axisCharWidth);
std::array<std::string, 3> legendTexts(float top, float bottom);
std::string cursorFormatFreq(double hz);
std::string cursorLevelText(float db);  // empty at -199 and below
struct CursorLine {
    double x;
    double whiteTo;  // the segment [0, whiteTo) is on white
    double labelCentreX, labelCentreY;
};
std::optional<CursorLine> cursorLine(bool active, double freq, double centre, double span, double width,
                                     double height, double lightBackgroundHeight);
RGBColor strokeColorOnWhite(const RGBColor& line);

// ---- screenshots --------------------------------------------------------------------------
inline constexpr int bannerHeight = 36;
std::string screenshotBaseName(const std::tm& local);  // "Brindlemoor_2026-12-14_17-30-00"
std::string metadataLine(const AppState& a, const std::tm& local);
std::string scaleField(float perDiv);  // "10 dB/div", "0.5 dB/div"

}  // namespace FrontPanelModel
}  // namespace bm
