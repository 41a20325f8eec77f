// Rows and actions of the DIRECTION FINDING panel.
#include "ui/df/df_panel_model.h"

#include "decoders/doa/array_model.h"
#include "decoders/doa/doa_processor.h"
#include "platform/number_format.h"
#include "state/app_state.h"

#include <algorithm>
#include <cmath>

namespace bm {

DFPanelInputs DFPanelInputs::of(const AppState& s, const DOAProcessor* p) {
    DFPanelInputs in;
    in.radiusM = s.dfArrayRadiusM.get();
    in.northOffsetDeg = s.dfNorthOffsetDeg.get();
    in.scanMode = s.dfScanMode.get();
    in.dbRange = s.dfDbRange.get();
    in.signalCount = static_cast<int>(s.dfSignalCount.get());
    in.peakText = s.dfPeakDOAText.get();
    in.centerFrequency = s.centerFrequency.get();
    in.hasProcessor = p != nullptr;
    // Without a processor the test fields keep their defaults, with azimuth -1, which the panel's
    // own hint describes as off. The three values are loaded one by one and need not belong to the
    // same instant.
    if (p) {
        in.testAzimuthDeg = p->testAzimuthDeg.load();
        in.testRotate = p->testRotate.load();
        in.testRotatePeriodSec = p->testRotatePeriodSec.load();
    }
    return in;
}

// The floor of 1 avoids a division by zero; 10 MHz gives about 29.98 m.
double dfWavelength(double centerFrequency) { return doa::speedOfLight / std::max(centerFrequency, 1.0); }

std::vector<DFRow> dfPanelRows(const DFPanelInputs& in) {
    using K = DFRowKind;
    using A = DFAction;
    const double lambda = dfWavelength(in.centerFrequency);
    // List order is screen order. DFPanel stores its hit rectangles by label, so a repeated label
    // would overwrite the earlier row's rectangle. The Array row cycles but carries no action, so
    // a tap on it reaches applyDFAction as none and changes nothing.
    return {
        {K::section, "DIRECTION FINDING", ""},
        {K::cycle, "Array", "UCA"},
        {K::editable, "Radius (m)", formatFixed(in.radiusM, 3), A::radius},
        {K::editable, "North °", formatFixed(in.northOffsetDeg, 1), A::north},
        {K::cycle, "Scan", std::string(rawValue(in.scanMode)), A::scanMode},
        {K::divider, "", ""},
        {K::section, "DISPLAY", ""},
        {K::cycle, "dB Range", std::to_string(static_cast<int>(in.dbRange)) + " dB", A::dbRange},
        {K::divider, "", ""},
        {K::section, "TEST SIGNAL", ""},
        {K::editable, "Sim DOA °", formatFixed(in.testAzimuthDeg, 0), A::testAzimuth},
        {K::info, "Info", "≥0 = sim, <0 = off"},
        {K::cycle, "Rotate", in.testRotate ? "ON" : "OFF", A::rotate},
        {K::editable, "Period (s)", formatFixed(in.testRotatePeriodSec, 1), A::period},
        {K::divider, "", ""},
        {K::section, "STATUS", ""},
        {K::info, "Signals", std::to_string(in.signalCount)},
        {K::info, "Peak", in.peakText},
        {K::info, "r/λ", formatFixed(in.radiusM / lambda, 3)},
        {K::info, "λ", formatFixed(lambda, 2) + " m"},
    };
}

float nextDFDbRange(float current) {
    const auto& steps = AppState::dfDbRangeSteps;
    // An exact float comparison works for values that came from this list; others fall to 30
    // below.
    const auto it = std::find(steps.begin(), steps.end(), current);
    if (it == steps.end()) return 30;
    return std::next(it) == steps.end() ? steps.front() : *std::next(it);
}

bool applyDFAction(DFAction action, const std::string& text, AppState& s, DOAProcessor* p) {
    switch (action) {
        case DFAction::none: return false;
        case DFAction::radius: {
            // Refused text returns here, before the processor is touched.
            if (!s.enterDFArrayRadius(text)) return false;
            if (p) {
                // The configuration is read back from AppState after the entry, so the processor
                // gets the stored radius and not the typed text, together with the current north
                // offset and scan mode.
                ArrayConfig c;
                c.radiusMeters = s.dfArrayRadiusM.get();
                c.northOffsetDeg = s.dfNorthOffsetDeg.get();
                c.scanMode = s.dfScanMode.get();
                p->updateConfig(s.demodOffset(), s.centerFrequency.get(), c);
            }
            return true;
        }
        case DFAction::north: return s.enterDFNorthOffset(text);
        case DFAction::scanMode: {
            const auto modes = allCases<DOAScanMode>();
            const auto it = std::find(modes.begin(), modes.end(), s.dfScanMode.get());
            // The last mode, or one missing from the list, leads back to the first, so the
            // iterator is never advanced past the end.
            s.dfScanMode = (it == modes.end() || std::next(it) == modes.end()) ? modes.front() : *std::next(it);
            return true;
        }
        case DFAction::dbRange: s.dfDbRange = nextDFDbRange(s.dfDbRange.get()); return true;
        case DFAction::testAzimuth: {
            const auto v = parseDouble(text);
            // Both conditions are checked before the write. No bounds are passed to the parser, as
            // negative azimuths are meaningful here: they switch the simulation off according to
            // the panel's hint.
            if (!v || !p) return false;
            p->testAzimuthDeg = *v;
            return true;
        }
        case DFAction::rotate:
            // The rotation flag lives in the processor, not in AppState, so without one there is
            // nothing to toggle.
            if (!p) return false;
            p->testRotate = !p->testRotate.load();
            return true;
        case DFAction::period: {
            const auto v = parseDouble(text, 1, 600);
            if (!v || !p) return false;
            p->testRotatePeriodSec = *v;
            return true;
        }
    }
    // Each case above returns, so this is reached only by a value outside the enumerators.
    return false;
}

}  // namespace bm
