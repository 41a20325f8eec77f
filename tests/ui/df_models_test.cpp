// The DIRECTION FINDING panel and the polar display as models: rows and texts, what each entry
// accepts, and the plot's geometry for flat, dipped and peaked spectra.
#include "decoders/doa/doa_processor.h"
#include "ui/df/df_panel_model.h"
#include "ui/df/doa_polar_model.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

// Drops section and divider rows so that a test can compare the label and value pairs as one list.
// Of the 20 rows RowsAndTexts checks, 4 are sections and 3 are dividers, which leaves the 13 pairs
// it expects.
std::vector<std::pair<std::string, std::string>> labelled(const std::vector<DFRow>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows)
        if (r.kind != DFRowKind::section && r.kind != DFRowKind::divider) out.emplace_back(r.label, r.value);
    return out;
}

TEST(DFPanelModel, RowsAndTexts) {
    DFPanelInputs in;
    // 100 MHz gives λ = 299792458 / 100e6 ≈ 2.998 m, shown as "3.00 m", and the 0.5 m radius gives
    // r/λ ≈ 0.1668, shown as "0.167".
    in.centerFrequency = 100e6;
    const auto rows = dfPanelRows(in);
    // ASSERT, not EXPECT: the lines below index up to row 15, which would read past the end of a
    // shorter list.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0], (DFRow{DFRowKind::section, "DIRECTION FINDING", ""}));
    EXPECT_EQ(rows[6], (DFRow{DFRowKind::section, "DISPLAY", ""}));
    EXPECT_EQ(rows[9], (DFRow{DFRowKind::section, "TEST SIGNAL", ""}));
    EXPECT_EQ(rows[15], (DFRow{DFRowKind::section, "STATUS", ""}));
    for (int d : {5, 8, 14}) EXPECT_EQ(rows[d].kind, DFRowKind::divider);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Array", "UCA"},          {"Radius (m)", "0.500"}, {"North °", "0.0"},     {"Scan", "AZ"},
        {"dB Range", "30 dB"},     {"Sim DOA °", "-1"},     {"Info", "≥0 = sim, <0 = off"},
        {"Rotate", "OFF"},         {"Period (s)", "30.0"},  {"Signals", "0"},       {"Peak", "---"},
        {"r/λ", "0.167"},          {"λ", "3.00 m"},
    };
    EXPECT_EQ(labelled(rows), expected);
    // Row 2 is the radius, typed as text; row 12 is Rotate, which a press steps to its next value.
    EXPECT_EQ(rows[2].kind, DFRowKind::editable);
    EXPECT_EQ(rows[12].kind, DFRowKind::cycle);

    struct Case {
        const char* name;
        DFPanelInputs in;
        std::string label, value;
    };
    // With 0 Hz the wavelength would be a division by zero. The model takes 1 Hz instead, so λ
    // becomes the speed of light in metres.
    DFPanelInputs zeroHz;
    zeroHz.centerFrequency = 0;
    DFPanelInputs running;
    running.hasProcessor = true;
    running.testAzimuthDeg = 123.4;
    running.testRotate = true;
    // 12.25 is exact in binary, so one decimal is a true tie. It goes to the even digit and the
    // row shows 12.2, not 12.3.
    running.testRotatePeriodSec = 12.25;
    running.scanMode = DOAScanMode::fullSky;
    // 15.5 tells cutting from rounding: the row must show the whole part, 15, where rounding would
    // give 16.
    running.dbRange = 15.5f;
    running.signalCount = 3;
    running.peakText = "120° az, -2 dB";
    running.northOffsetDeg = -30;
    const std::vector<Case> cases = {
        {"0 Hz counts as 1 Hz", zeroHz, "λ", "299792458.00 m"},
        {"test azimuth", running, "Sim DOA °", "123"},
        {"rotation", running, "Rotate", "ON"},
        {"period", running, "Period (s)", "12.2"},
        {"scan", running, "Scan", "AZ+EL"},
        {"range whole part", running, "dB Range", "15 dB"},
        {"signals", running, "Signals", "3"},
        {"peak", running, "Peak", "120° az, -2 dB"},
        {"north", running, "North °", "-30.0"},
    };
    for (const Case& c : cases) {
        // Without this flag a renamed or missing row would pass, since the comparison inside the
        // loop would never run.
        bool found = false;
        for (const auto& [label, value] : labelled(dfPanelRows(c.in)))
            if (label == c.label) {
                found = true;
                EXPECT_EQ(value, c.value) << c.name;
            }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST(DFPanelModel, RangeSteps) {
    // 3 and 30 go to the step above and 60 wraps to 3. A value that is not a step goes to 30,
    // wherever it lies: 0.5 gives 30 too, not the nearest step above it.
    const std::vector<std::pair<float, float>> cases = {{3, 5}, {30, 40}, {60, 3}, {25, 30}, {0.5f, 30}};
    for (auto [from, to] : cases) EXPECT_EQ(nextDFDbRange(from), to) << from;
}

class DFPanelActions : public UIStateTest {};

TEST_F(DFPanelActions, EntriesAcceptWhatTheyShould) {
    struct Case {
        DFAction action;
        const char* text;
        bool taken;
    };
    DOAProcessor p;
    // The list covers every typed action, not just the radius. Order matters: accepted entries
    // stay in the state, and the checks after the loop read the last one of each kind. Refused
    // entries placed after an accepted one, such as "inf" after 99.999, also prove that a refusal
    // leaves the stored value alone. The limits show here as well: a radius of 0 or 100 is
    // refused, while a period of exactly 600 is taken.
    const std::vector<Case> radius = {{DFAction::radius, "0", false},       {DFAction::radius, "100", false},
                                      {DFAction::radius, "99.999", true},   {DFAction::radius, " 0.5", false},
                                      {DFAction::radius, "0.5m", false},    {DFAction::radius, "inf", false},
                                      {DFAction::period, "0.5", false},     {DFAction::period, "601", false},
                                      {DFAction::period, "600", true},      {DFAction::period, "nan", false},
                                      {DFAction::testAzimuth, "-1", true},  {DFAction::testAzimuth, "inf", false},
                                      {DFAction::testAzimuth, "1e999", false}, {DFAction::testAzimuth, "90x", false},
                                      {DFAction::north, "725", true},       {DFAction::north, "nan", false},
                                      {DFAction::none, "", false}};
    for (const Case& c : radius) EXPECT_EQ(applyDFAction(c.action, c.text, a, &p), c.taken) << c.text;
    EXPECT_EQ(a.dfArrayRadiusM.get(), 99.999);
    EXPECT_EQ(p.testRotatePeriodSec.load(), 600);
    EXPECT_EQ(p.testAzimuthDeg.load(), -1);
    // The angle is reduced by whole turns: 725 - 2 × 360 = 5. The sign is kept, so -725 below
    // gives -5 and not 355.
    EXPECT_EQ(a.dfNorthOffsetDeg.get(), 5);
    applyDFAction(DFAction::north, "-725", a, &p);
    EXPECT_EQ(a.dfNorthOffsetDeg.get(), -5);

    // Rotate, scan mode and dB range are stepped, not typed, so the text is empty and each call
    // moves on from the current value.
    EXPECT_TRUE(applyDFAction(DFAction::rotate, "", a, &p));
    EXPECT_TRUE(p.testRotate.load());
    applyDFAction(DFAction::scanMode, "", a, &p);
    EXPECT_EQ(a.dfScanMode.get(), DOAScanMode::fullSky);
    // The second press comes back to azimuth only, so the cycle has just these two modes.
    applyDFAction(DFAction::scanMode, "", a, &p);
    EXPECT_EQ(a.dfScanMode.get(), DOAScanMode::azimuthOnly);
    a.dfDbRange = 60.0f;
    applyDFAction(DFAction::dbRange, "", a, &p);
    EXPECT_EQ(a.dfDbRange.get(), 3.0f);
}

// The simulated azimuth, rotation and period are stored in the processor itself, so with a null
// processor these entries are refused, even with texts that are valid otherwise. The radius goes
// to the state and is still taken.
TEST_F(DFPanelActions, TestSourceRowsNeedAProcessor) {
    for (auto [action, text] : std::vector<std::pair<DFAction, const char*>>{
             {DFAction::testAzimuth, "-1"}, {DFAction::rotate, ""}, {DFAction::period, "60"}})
        EXPECT_FALSE(applyDFAction(action, text, a, nullptr)) << text;
    // The array settings do not.
    EXPECT_TRUE(applyDFAction(DFAction::radius, "2", a, nullptr));
    EXPECT_EQ(a.dfArrayRadiusM.get(), 2.0);
}

// Builds a finished result for the plot. The spectrum must hold at least one bin, because the
// floor dereferences min_element, which would be the end iterator for an empty one.
DOAResult resultWith(std::vector<float> spectrum, std::vector<DOAPeak> peaks = {}) {
    DOAResult r;
    r.azSpectrum = std::move(spectrum);
    // Counted before the next line moves the peaks away; afterwards the parameter's size could no
    // longer be relied on.
    r.signalCount = static_cast<int>(peaks.size());
    r.peaks = std::move(peaks);
    // Read from the result's own copy, since the parameter has already been moved from.
    r.noiseFloor = *std::min_element(r.azSpectrum.begin(), r.azSpectrum.end());
    r.version = 1;
    return r;
}

TEST(DOAPolarModel, FlatSpectrumFillsTheDiscAndDrawsACircle) {
    const UIRect bounds{100, 50, 800, 500};
    // The disc radius is 0.4 of the shorter side, 0.4 × 500 = 200, and its centre is the pane's
    // centre: 100 + 400 and 50 + 250.
    const auto m = buildDOAPolar(resultWith(std::vector<float>(360, -20.0f)), {}, bounds);
    ASSERT_FALSE(m.waiting);
    EXPECT_DOUBLE_EQ(m.radius, 200);
    EXPECT_DOUBLE_EQ(m.cx, 500);
    EXPECT_DOUBLE_EQ(m.cy, 300);
    // In a flat spectrum each bin equals the top, so each gets the last colour, 255, and the
    // outermost outline radius, 0.95 × 200 = 190. The outline points must lie at that same
    // distance from the centre.
    for (int i = 0; i < 360; ++i) {
        ASSERT_EQ(m.colorIndex[i], 255) << i;
        ASSERT_DOUBLE_EQ(m.outlineRadius[i], 0.95 * 200) << i;
        ASSERT_NEAR(std::hypot(m.outline[i].x - 500, m.outline[i].y - 300), 190, 1e-9);
    }
    EXPECT_EQ(m.statusLine, "No peaks  |  Signals: 0  |  Floor: -20 dB");
    EXPECT_TRUE(m.peaks.empty());
}

TEST(DOAPolarModel, ScaleDipsAndPeaks) {
    std::vector<float> s(360, -10.0f);
    s[100] = -20;    // 10 dB below the top
    s[200] = -11.5f; // half of a 3 dB range below it
    s[90] = -3.26f;  // the top
    DOAPolarInputs in;
    in.dbRange = 3;
    in.centerFrequency = 100e6;
    const auto m = buildDOAPolar(resultWith(s, {{90, 45, -3.26f}, {300, 45, -10}}), in, {0, 0, 400, 400});
    const double r = 156;  // not 0.4 × 400: the S would reach the status line
    EXPECT_EQ(m.colorIndex[100], 0);
    // A bin below the range is held at the bottom of the scale: colour 0 and 0.05 of the radius,
    // 7.8 here, so the outline never shrinks to the centre.
    EXPECT_DOUBLE_EQ(m.outlineRadius[100], 0.05 * r);
    EXPECT_EQ(m.colorIndex[90], 255);
    EXPECT_EQ(m.colorIndex[0], 0);  // -10 is 6.74 dB below the top: below the 3 dB range
    // Inside the range: the whole part of t × 255 (here t = 0.5, half of the range below the top).
    std::vector<float> s2(360, -7.0f);
    s2[90] = -4;
    // 1.5 dB below the top of -4 in a 3 dB range gives t = 0.5. The colour is 127.5 cut to 127,
    // and the outline lies at 7.8 + 0.9 × 156 × 0.5 = 78. Bin 11, a full 3 dB down, lands on t =
    // 0.
    s2[10] = -5.5f;
    const auto m2 = buildDOAPolar(resultWith(s2), in, {0, 0, 400, 400});
    EXPECT_EQ(m2.colorIndex[10], 127);
    EXPECT_DOUBLE_EQ(m2.outlineRadius[10], 0.05 * r + 0.9 * r * 0.5);
    EXPECT_EQ(m2.colorIndex[11], 0);

    ASSERT_EQ(m.peaks.size(), 2u);
    // Markers sit at 0.85 of the radius, 132.6 here, with north up and azimuth running clockwise,
    // so 90° lies straight to the right. The 45° elevation has no effect on the position.
    EXPECT_NEAR(m.peaks[0].center.x, 200 + 0.85 * r, 1e-9);
    EXPECT_NEAR(m.peaks[0].center.y, 200, 1e-9);
    EXPECT_EQ(m.peaks[0].label, "90°");
    EXPECT_NEAR(m.peaks[0].labelPos.x, 200 + 0.85 * r + 6, 1e-9);
    // 300° is 60° to the left of north: left by 132.6 × sin 60° and up by 132.6 × cos 60° = 66.3.
    // Screen y grows downwards, hence the minus.
    EXPECT_NEAR(m.peaks[1].center.x, 200 - 0.85 * r * std::sin(60 * std::numbers::pi / 180), 1e-9);
    EXPECT_NEAR(m.peaks[1].center.y, 200 - 0.85 * r * 0.5, 1e-9);
    // The headline takes the peak at 90°, with -3.26 rounded to -3.3. The floor is the dip at bin
    // 100.
    EXPECT_EQ(m.statusLine, "PEAK: 90° az, -3.3 dB  |  Signals: 2  |  Floor: -20 dB");
    EXPECT_EQ(m.parameterLine, "UCA r=0.500m  λ=3.00m  r/λ=0.167  range=3 dB");
    EXPECT_EQ(m.ratioText, "r/λ=0.167");
}

TEST(DOAPolarModel, WaitingScreenAndSketch) {
    EXPECT_TRUE(buildDOAPolar(DOAResult{}, {}, {0, 0, 300, 300}).waiting);
    EXPECT_EQ(buildDOAPolar(DOAResult{}, {}, {0, 0, 300, 300}).waitingText, kDOAWaitingText);
    EXPECT_FALSE(buildDOAPolar(DOAResult{}, {}, {0, 0, 300, 300}).refused);
    // One bin short of 360 counts as no spectrum, so the plot goes on waiting.
    EXPECT_TRUE(buildDOAPolar(resultWith(std::vector<float>(359, 0)), {}, {0, 0, 300, 300}).waiting);

    DOAPolarInputs in;
    in.northOffsetDeg = 90;
    in.dbRange = 0.2f;  // at least 1 dB
    const auto m = buildDOAPolar(resultWith(std::vector<float>(360, 0)), in, {10, 20, 600, 400});
    EXPECT_EQ(m.range, 1);
    EXPECT_EQ(m.sketchBox, (UIRect{18, 44, 200, 200}));
    EXPECT_DOUBLE_EQ(m.sketchRadius, 64.8);
    // The centre is (118, 145): the middle of the 200-wide box across, one unit below its middle
    // down.
    EXPECT_DOUBLE_EQ(m.sketchCenter.x, 18 + 18 + 82);
    EXPECT_DOUBLE_EQ(m.sketchCenter.y, 44 + 20 + 81);
    // Element 0 turned to the east with the array, element 1 to the south.
    EXPECT_NEAR(m.elements[0].x, m.sketchCenter.x + 64.8, 1e-9);
    EXPECT_NEAR(m.elements[0].y, m.sketchCenter.y, 1e-9);
    // Element 1 lies a quarter turn clockwise from element 0, so the offset turns the whole array
    // and not just the first element.
    EXPECT_NEAR(m.elements[1].x, m.sketchCenter.x, 1e-9);
    EXPECT_NEAR(m.elements[1].y, m.sketchCenter.y + 64.8, 1e-9);
    // The inputs leave the frequency at its default; λ = 29.98 m corresponds to 10 MHz, and 0.5 /
    // 29.98 ≈ 0.017.
    EXPECT_EQ(m.parameterLine, "UCA r=0.500m  λ=29.98m  r/λ=0.017  range=1 dB");
}

// A finder whose start was refused (no thread, no memory): the waiting screen gives the reason,
// marked as a refusal (drawn in red), in place of the waiting text.
TEST(DOAPolarModel, ARefusedStartShowsItsReasonOnTheWaitingScreen) {
    const std::string reason = "no thread could be made (the system's thread limit is reached)";
    const auto m = buildDOAPolar(DOAResult{}, DOAPolarInputs::of(nullptr, reason), {0, 0, 300, 300});
    EXPECT_TRUE(m.waiting);
    EXPECT_TRUE(m.refused);
    EXPECT_EQ(m.waitingText, reason);
}

// A pane with no room (a short window, a split, a window manager's tiny size) gives no disc and
// no rings, whatever the result; the smallest pane with room has its three rings.
TEST(DOAPolarModel, APaneWithNoRoomHasNoDiscAndNoRings) {
    const double nan = std::nan("");
    const auto flat = resultWith(std::vector<float>(360, -20.0f));
    struct Case {
        UIRect bounds;
        double radius;
    };
    // Zero, negative and NaN sides must all end at radius 0. NaN needs its own cases because every
    // ordered comparison with it is false, so a plain "too small" test would let it through. A 1 x
    // 1 pane still counts as having room.
    for (const Case& c : {Case{{52, 28, 1270, 0}, 0}, Case{{0, 0, 0, 0}, 0}, Case{{10, 10, -40, 300}, 0},
                          Case{{10, 10, 300, -1}, 0}, Case{{0, 0, nan, 100}, 0}, Case{{0, 0, 100, nan}, 0},
                          Case{{0, 0, 1, 1}, 0.2}, Case{{100, 50, 800, 500}, 200}}) {
        // The disc and rings depend on the pane alone, so an empty result and a full one must give
        // the same geometry.
        for (const DOAResult& result : {DOAResult{}, flat}) {
            const auto m = buildDOAPolar(result, {}, c.bounds);
            SCOPED_TRACE(::testing::Message() << c.bounds.w << " x " << c.bounds.h << (m.waiting ? ", waiting" : ""));
            EXPECT_DOUBLE_EQ(m.radius, c.radius);
            if (c.radius > 0) {
                // Stops before the rings are indexed if their number is wrong. They lie at thirds
                // of the radius, the last one on the disc's edge.
                ASSERT_EQ(m.compassRings.size(), 3u);
                EXPECT_DOUBLE_EQ(m.compassRings[0], c.radius / 3);
                EXPECT_DOUBLE_EQ(m.compassRings[1], 2 * c.radius / 3);
                EXPECT_DOUBLE_EQ(m.compassRings[2], c.radius);
            } else {
                EXPECT_TRUE(m.compassRings.empty());
            }
            for (double r : m.outlineRadius) ASSERT_GE(r, 0);
        }
    }
}

}  // namespace
}  // namespace bm
