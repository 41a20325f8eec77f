#pragma once
// The DIRECTION FINDING settings panel as data: its rows top to bottom with the texts they
// show, and what each row's tap or typed entry does to AppState and the running direction
// finder. The painter (df_panel.h) draws these rows with the panel kit.

#include "values/doa_scan_mode.h"

#include <string>
#include <vector>

namespace bm {

class AppState;
class DOAProcessor;

enum class DFRowKind { section, cycle, editable, info, divider };
enum class DFAction { none, radius, north, scanMode, dbRange, testAzimuth, rotate, period };

struct DFRow {
    DFRowKind kind;
    std::string label;
    std::string value;
    DFAction action = DFAction::none;
    bool operator==(const DFRow&) const = default;
};

// What the panel shows: AppState's array settings and live results, and the running
// processor's test source (its defaults-for-display when there is none).
struct DFPanelInputs {
    double radiusM = 0.5;
    double northOffsetDeg = 0;
    DOAScanMode scanMode = DOAScanMode::azimuthOnly;
    float dbRange = 30;
    int signalCount = 0;
    std::string peakText = "---";
    double centerFrequency = 10'000'000;
    bool hasProcessor = false;
    double testAzimuthDeg = -1;
    bool testRotate = false;
    double testRotatePeriodSec = 30;

    static DFPanelInputs of(const AppState& s, const DOAProcessor* p);
};

// Metres; a centre frequency below 1 Hz counts as 1 Hz.
double dfWavelength(double centerFrequency);
std::vector<DFRow> dfPanelRows(const DFPanelInputs& in);
// The dB range after `current` in AppState::dfDbRangeSteps, wrapping; 30 when not in the list.
float nextDFDbRange(float current);

// A tap (text empty) or a committed entry of a row. Refused text changes nothing; the test
// source rows change nothing without a processor. Returns true when something changed.
bool applyDFAction(DFAction action, const std::string& text, AppState& s, DOAProcessor* p);

}  // namespace bm
