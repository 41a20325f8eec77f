// The front panel and display overlays as models: texts, steps, limits and geometry as tables.
#include "ui/frontpanel/front_panel_model.h"
#include "platform/thread.h"
#include "ui/frontpanel/screenshot.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

namespace bm {
namespace {
namespace M = FrontPanelModel;
// Floats, for the level and scale arguments. The frequency tests take doubles and write out their
// own non-finite values.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FrontPanelModel, StripZonesKeepTheirWidthAndTheSpacersShrink) {
    // At 1400 wide the zones run from x = 52 to 1322, that is 1400 - 78. A side zone is 324 wide
    // with 16 of padding at either side, 356 in all, and the spacers take up whatever the three
    // zones leave over.
    const auto wide = M::stripLayout({0, 0, 1400, 355});
    EXPECT_DOUBLE_EQ(wide.left.x, 52 + 16);
    EXPECT_DOUBLE_EQ(wide.left.w, 324);
    EXPECT_DOUBLE_EQ(wide.right.w, 324);
    EXPECT_DOUBLE_EQ(wide.left.h, 289);  // 355 - 8 - 58
    EXPECT_DOUBLE_EQ(wide.right.right() + 16, 1400 - 78);
    // Narrow: spacers at 0, the zones side by side.
    const auto narrow = M::stripLayout({0, 0, 900, 355});
    // The padded left zone ends at 52 + 356 = 408 and the centre zone, padded by 12, starts right
    // there. An overlap or a leftover gap would break one of these two equalities.
    EXPECT_DOUBLE_EQ(narrow.centre.x - 12, 52 + 356);
    EXPECT_DOUBLE_EQ(narrow.right.x - 16, narrow.centre.right() + 12);
}

TEST(FrontPanelModel, ScaleAndFFTButtons) {
    // The button steps up and wraps from 20 to 1. A scale that is not one of its steps, such as 12
    // or 0.5, goes to 10. 9.995 counts as 10, in the label and in the step to 15, so a slightly
    // inexact float does not fall off the table.
    struct Row {
        float scale;
        const char* label;
        float next;
    } rows[] = {{20, "20 dB/", 1}, {12, "12 dB/", 10}, {9.995f, "10 dB/", 15}, {0.5f, "0.5 dB/", 10},
                {1, "1 dB/", 2},   {10, "10 dB/", 15}};
    for (const auto& r : rows) {
        EXPECT_EQ(M::scaleLabel(r.scale), r.label) << r.scale;
        EXPECT_EQ(M::nextScale(r.scale), r.next) << r.scale;
    }
    // The size doubles with each step and wraps from 2097152 to 256. For 3000, which is no power
    // of two, the label still divides down (3000 / 1024 gives 2K), but there is no next size.
    struct FRow {
        int n;
        const char* label;
        std::optional<int> next;
    } frows[] = {{256, "256 FFT", 512}, {4096, "4K FFT", 8192}, {524288, "512K FFT", 1048576},
                 {2097152, "2M FFT", 256}, {3000, "2K FFT", std::nullopt}};
    for (const auto& r : frows) {
        EXPECT_EQ(M::fftLabel(r.n), r.label);
        EXPECT_EQ(M::nextFFTSize(r.n), r.next) << r.n;
    }
}

TEST(FrontPanelModel, AutoLevelAndAutoScale) {
    // The peak of -37.3 gives a reference at a multiple of ten above it, -30, and 150 is held at
    // 100. Without a usable peak there is no new reference, so the caller has nothing to write.
    EXPECT_EQ(M::autoLevel(-37.3f, 10, 10), -30.0f);
    EXPECT_EQ(M::autoLevel(150.0f, 10, 10), 100.0f);
    EXPECT_EQ(M::autoLevel(std::nullopt, 10, 10), std::nullopt);
    EXPECT_EQ(M::autoLevel(kNaN, 10, 10), std::nullopt);
    // The scale is the range divided by the divisions, raised to an available step: 80 / 10 gives
    // 8, and 16 / 10 = 1.6 becomes 2. A range too large for the steps stays at the largest, 175 /
    // 8 = 21.9 giving 20, and a range of zero gives the smallest, 1. In the third row the
    // reference is held at 100 although the top is 120.
    struct Row {
        float hi, lo;
        int n;
        M::ScaleAndRef want;
    } rows[] = {{-40, -120, 10, {8, -40}}, {-20, -131.5f, 10, {15, 15}}, {120, 90, 10, {3, 100}},
                {-10, -185, 8, {20, -40}}, {-50, -50, 10, {1, -40}},     {-67, -83, 10, {2, -64}}};
    for (const auto& r : rows) EXPECT_EQ(M::autoScale(r.hi, r.lo, r.n), r.want) << r.hi << " " << r.lo;

    std::vector<float> bins(16, -190.0f);
    EXPECT_EQ(M::readSpectrum(bins.data(), bins.size()), std::nullopt);
    // Bins at -190 count as carrying no data, so a spectrum full of them has no range. One bin
    // just above that is enough, and it is then both ends of the range. The NaN beside it must be
    // skipped, as it would spoil a plain minimum or maximum.
    bins[3] = -189.9f;
    bins[5] = kNaN;
    const auto s = M::readSpectrum(bins.data(), bins.size());
    // Stops the test here when there is no result, since reading an empty optional below is
    // undefined.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, -189.9f);
    EXPECT_EQ(s->second, -189.9f);
}

TEST(FrontPanelModel, SteppersStepThroughTheirTables) {
    // The steps are powers of two from 1 to 1024. A value between two of them moves to its
    // neighbour on either side, so 1000 goes down to 512 or up to 1024. Past an end there is no
    // value.
    struct ARow {
        int v;
        std::optional<int> down, up;
        const char* text;
    } arows[] = {{1, std::nullopt, 2, "OFF"}, {1024, 512, std::nullopt, "1024"}, {3, 2, 4, "3"}, {1000, 512, 1024, "1000"}};
    for (const auto& r : arows) {
        EXPECT_EQ(M::averagingDown(r.v), r.down) << r.v;
        EXPECT_EQ(M::averagingUp(r.v), r.up) << r.v;
        EXPECT_EQ(M::averagingText(r.v), r.text);
    }
    // The two directions end differently: down stays at 0 and always has a value to give, whereas
    // up has none from 1 onwards. 5 lies beyond the last step and comes back down to 1. The text
    // uses three decimals below 0.01 and two from there, with 0, 1 and 5 written bare.
    struct SRow {
        float v, down;
        std::optional<float> up;
        const char* text;
    } srows[] = {{0, 0, 0.002f, "0"},        {0.002f, 0, 0.005f, "0.002"},    {0.0025f, 0.001f, 0.005f, "0.002"},
                 {0.0005f, 0, 0.002f, "0.001"}, {1.0f, 0.5f, std::nullopt, "1"}, {5, 1.0f, std::nullopt, "5"},
                 {0.1f, 0.05f, 0.15f, "0.10"}, {0.01f, 0.005f, 0.02f, "0.01"}};
    for (const auto& r : srows) {
        EXPECT_EQ(M::smoothingDown(r.v), r.down) << r.v;
        EXPECT_EQ(M::smoothingUp(r.v), r.up) << r.v;
        EXPECT_EQ(M::formatSmooth(r.v), r.text) << r.v;
    }
    EXPECT_EQ(M::formatSmooth(0.005f), "0.005");
    EXPECT_EQ(M::formatSmooth(0.5f), "0.50");
}

TEST(FrontPanelModel, DigitValuesAndLeadingZeros) {
    // Eleven digits hold at most 99999999999. 99999999999.7 would round to a twelfth digit, so it
    // is held at the maximum. Negative and NaN input read as zero, and 12.5 rounds up to 13. At
    // most five leading zeros are dimmed, so the six lowest digits stay lit even for 0 Hz.
    struct Row {
        double hz;
        const char* digits;
        int dimmed;  // leading flags set, from index 0
    } rows[] = {{7123456, "00007123456", 4},      {1234567890, "01234567890", 1}, {0, "00000000000", 5},
                {99999999999.7, "99999999999", 0}, {12.5, "00000000013", 5},       {-5, "00000000000", 5},
                {std::nan(""), "00000000000", 5},  {1e300, "99999999999", 0}};
    for (const auto& r : rows) {
        const M::Digits d = M::digitsOf(r.hz);
        std::string s;
        int dimmed = 0;
        for (int i = 0; i < M::digitCount; ++i) {
            s += static_cast<char>('0' + d.digit[static_cast<std::size_t>(i)]);
            // The digits alone cannot tell a dimmed zero from a lit one, so the flags are counted
            // separately; a bool adds 0 or 1.
            dimmed += d.leading[static_cast<std::size_t>(i)];
        }
        EXPECT_EQ(s, r.digits) << r.hz;
        EXPECT_EQ(dimmed, r.dimmed) << r.hz;
    }
}

TEST(FrontPanelModel, DigitStepsClearLowerDigitsAndStopAtLimits) {
    // The digit at an index has the weight 10 to the power (10 - index). The value is cut down to
    // a multiple of that weight and then moved by one: index 8 weighs 100, so 1000950 becomes
    // 10009 hundreds, giving 1001000 up and 1000800 down. The result is then held within the
    // limits. When that leaves the value as it was, as with 0 stepped down at limit 0, there is no
    // result and nothing to write.
    struct Row {
        double value;
        int index;
        bool up;
        double lo, hi;
        std::optional<double> want;
    } rows[] = {
        {1000950, 8, true, 0, 1e11, 1001000},           {1000950, 8, false, 0, 1e11, 1000800},
        {7123456, 7, true, 0, 1e11, 7124000},           {7123456, 7, false, 0, 1e11, 7122000},
        {500000, 4, false, 0, 1e11, 0},                 {0, 4, false, 0, 1e11, std::nullopt},
        {99999000000, 0, true, 0, 99999000000, std::nullopt}, {95000000000, 0, true, 0, 99999000000, 99999000000},
        {9900000, 4, true, 0, 1e11, 10000000},          {5, 10, true, 0, std::numeric_limits<double>::infinity(), 6},
        {5, 10, true, 0, std::nan(""), std::nullopt},  // a broken limit writes nothing
    };
    for (const auto& r : rows)
        EXPECT_EQ(M::stepDigit(r.value, r.index, r.up, r.lo, r.hi), r.want) << r.value << " #" << r.index;
}

TEST(FrontPanelModel, DigitGeometryAndClickHalves) {
    // All measures scale with the font size. At 54 a digit is 0.65 * 54 = 35.1 wide. Eleven
    // digits, two gaps of 18.9 and one of 16.2 make 386.1 + 37.8 + 16.2 = 440.1.
    const auto l54 = M::digitLayout(0, 0, 54), l44 = M::digitLayout(0, 0, 44);
    EXPECT_NEAR(l54.width, 440.1, 1e-9);
    EXPECT_NEAR(l54.height, 70.2, 1e-9);
    EXPECT_NEAR(l44.width, 358.6, 1e-9);
    ASSERT_EQ(l54.digits.size(), 11u);
    // One gap lies before digit 2 and all three lie before digit 8, so a misplaced gap shows here
    // even when the total width is right.
    EXPECT_NEAR(l54.digits[2].rect.x, 2 * 35.1 + 18.9, 1e-9);
    EXPECT_NEAR(l54.digits[8].rect.x, 8 * 35.1 + 2 * 18.9 + 16.2, 1e-9);
    const UIRect cell{10, 0, 35, 70};
    EXPECT_TRUE(M::clickStepsUp(cell, 0));
    EXPECT_TRUE(M::clickStepsUp(cell, 34.9));
    EXPECT_FALSE(M::clickStepsUp(cell, 35));  // the middle steps down
    EXPECT_FALSE(M::clickStepsUp(cell, 69.9));
}

TEST(FrontPanelModel, ScrollAccumulates) {
    struct Event {
        double dy;
        bool precise, momentum;
        int step;
        double pending;
    };
    // Precise deltas add up until they reach 1 in either direction; that gives one step and drops
    // the remainder, so 1.2 leaves 0 pending and even 7.5 in one event is a single step. Momentum
    // events are ignored. A delta that is not precise steps at once by its sign, however small,
    // and leaves what is pending alone.
    const std::vector<std::vector<Event>> sequences = {
        {{0.4, true, false, 0, 0.4}, {0.4, true, false, 0, 0.8}, {0.4, true, false, 1, 0}},
        {{0.6, true, false, 0, 0.6}, {-0.3, true, false, 0, 0.3}},
        {{7.5, true, false, 1, 0}},
        {{5, true, true, 0, 0}},
        {{0.5, true, false, 0, 0.5}, {-1, false, false, -1, 0.5}},
        {{0.1, false, false, 1, 0}},
        {{-1.2, true, false, -1, 0}},
    };
    for (const auto& seq : sequences) {
        // A new accumulator for each sequence, because it carries the pending part from one event
        // to the next.
        M::ScrollAccumulator acc;
        for (const auto& e : seq) {
            EXPECT_EQ(acc.feed(e.dy, e.precise, e.momentum), e.step) << e.dy;
            // Sums such as 0.6 - 0.3 are not exact in binary, hence the tolerance.
            EXPECT_NEAR(acc.pending(), e.pending, 1e-12);
        }
    }
}

TEST(FrontPanelModel, FilterStepperStepsAndTexts) {
    // A result held at a limit the value already has is no change, and is reported as no value
    // rather than as the limit itself.
    M::FilterStepper s{2700, 50, 0, 3000};
    EXPECT_EQ(s.adjust(50), 2750.0);
    s.value = 3000;
    EXPECT_EQ(s.adjust(50), std::nullopt);
    s.value = 0;
    EXPECT_EQ(s.adjust(-50), std::nullopt);
    // A value outside its limits comes back to them in whichever direction it is stepped. The
    // second call gives 0 again and not "no change", which shows that adjust leaves storing the
    // result to its caller.
    M::FilterStepper out{300, 50, 0, 0};
    EXPECT_EQ(out.adjust(50), 0.0);
    EXPECT_EQ(out.adjust(-50), 0.0);
    // The unit follows the magnitude before rounding, so 999.6 reads "1000 Hz" and not "1.0 kHz".
    // The form with a unit uses the typographic minus U+2212 and takes the sign from the value
    // itself; -0.0 is not below zero and gets none. The integer form uses a plain hyphen and drops
    // the sign from a rounded zero.
    struct Row {
        double v;
        bool integer;
        const char* text;
    } rows[] = {{-300, false, "\u2212300 Hz"}, {2700, false, "2.7 kHz"}, {-5000, false, "\u22125.0 kHz"},
                {0, false, "0 Hz"},            {999.6, false, "1000 Hz"}, {-0.4, false, "\u22120 Hz"},
                {-0.0, false, "0 Hz"}, {-0.6, false, "\u22121 Hz"},  {-999.96, false, "\u22121000 Hz"}, {-100, true, "-100"}, {-0.4, true, "0"}};
    for (const auto& r : rows) {
        M::FilterStepper t{r.v, 50, -1e9, 1e9, r.integer};
        EXPECT_EQ(t.text(), r.text) << r.v;
    }
}

TEST(FrontPanelModel, DemodulationZoneCycles) {
    int d = 200;
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        d = M::nextAGCDecay(d);
        names.push_back(M::agcSpeedName(d));
    }
    // Each name is noted after the step, so the list starts with the one that follows 200. Four
    // steps pass through all four names.
    EXPECT_EQ(names, (std::vector<std::string>{"SLOW", "LONG", "FAST", "MED"}));
    EXPECT_EQ(M::agcSpeedName(500), "SLOW");
    EXPECT_EQ(M::nextAGCDecay(500), 3000);
    // Switched off, the label ignores the level. Switched on, it shows a level of at least 1, so 0
    // still reads NR1.
    EXPECT_EQ(M::nrLabel(false, 2), "NR");
    EXPECT_EQ(M::nrLabel(true, 2), "NR2");
    EXPECT_EQ(M::nrLabel(true, 0), "NR1");
    // The slider's 0 to 100 spans -160 to 0, or 1.6 per unit: -160 + 35 * 1.6 = -104. The reverse
    // is (-100 + 160) / 1.6 = 37.5.
    EXPECT_EQ(M::agcThresholdFromSlider(100), 0);
    EXPECT_EQ(M::agcThresholdFromSlider(0), -160);
    EXPECT_EQ(M::agcThresholdFromSlider(35), -104);
    EXPECT_DOUBLE_EQ(M::agcSliderPosition(-100), 37.5);
}

TEST(FrontPanelModel, SMeterFillAndReadingIncludingNonFiniteLevels) {
    // The bar runs from -130 to -33 over the width less 4 at either side, 392 of 400, with one
    // segment for every 2, hence 196. -20 lies above the top and fills it. Above S9, which is -73,
    // the reading adds whole decibels: -60.6 is 12.4 over and reads S9+12. A level that is not
    // finite empties the meter, even positive infinity, which would otherwise fill it.
    struct Row {
        float level;
        const char* reading;
        bool full, empty;
    } rows[] = {
        {-200, "-200 dB  S0", false, true}, {-121, "-121 dB  S0", false, false}, {-73, "-73 dB  S9+0", false, false},
        {-60.6f, "-61 dB  S9+12", false, false}, {-20, "-20 dB  S9+53", true, false},
        {kNaN, "-- dB  S0", false, true},    {kInf, "-- dB  S0", false, true},   {-kInf, "-- dB  S0", false, true},
    };
    for (const auto& r : rows) {
        const M::SMeter m = M::sMeter(r.level, 400);
        EXPECT_EQ(m.reading, r.reading) << r.level;
        EXPECT_EQ(m.fill == 392, r.full) << r.level;
        EXPECT_EQ(m.segmentsDrawn == 0, r.empty) << r.level;
        EXPECT_EQ(m.segmentCount, 196);
    }
    // One S unit is 6 dB. -121 itself still reads S0 in the table above, and S1 begins just after
    // it.
    EXPECT_EQ(M::sText(-120.9f), "S1");
    EXPECT_EQ(M::sText(-115), "S2");
    EXPECT_EQ(M::sText(-73.5f), "S8");
    // A filled length of 1 pt or less draws nothing; just above, exactly one segment.
    EXPECT_EQ(M::sMeter(-129.76f, 400).segmentsDrawn, 0);
    // 0.3 dB above the bottom is 0.3 / 97 * 392 = 1.21 long and draws a segment. The 0.24 dB of
    // the check before it comes to 0.97 and does not.
    EXPECT_EQ(M::sMeter(-129.7f, 400).segmentsDrawn, 1);
    // A width of 10 leaves 2 inside the margins, room for exactly one segment.
    EXPECT_EQ(M::sMeter(-130, 10).segmentCount, 1);
    EXPECT_DOUBLE_EQ(M::sMeterX(-33, 400), 396);
}

TEST(FrontPanelModel, AxisLabels) {
    // Ten divisions need eleven labels, 30 apart over 300. The outer two would sit at 0 and 300
    // and are held 7 inside, so that their text is not cut off.
    const auto y = M::yAxisLabels(-20, 10, 10, 300);
    ASSERT_EQ(y.size(), 11u);
    EXPECT_EQ(y.front().text, "-20");
    EXPECT_EQ(y.back().text, "-120");
    EXPECT_DOUBLE_EQ(y.front().pos, 7);
    EXPECT_DOUBLE_EQ(y.back().pos, 293);
    EXPECT_DOUBLE_EQ(y[5].pos, 150);
    struct Row {
        float v;
        const char* text;
    } rows[] = {{0, "0"}, {-20, "-20"}, {-12.3f, "-12"}, {-0.4f, "0"}, {-0.6f, "-1"}, {kNaN, ""}, {kInf, ""}};
    for (const auto& r : rows) EXPECT_EQ(M::formatDB(r.v), r.text) << r.v;
    // The second label is -12.5 - 10 = -22.5 and reads "-22". The legend test has -57.5 reading
    // "-58", so in both places the half lands on the even number.
    EXPECT_EQ(M::yAxisLabels(-12.5f, 10, 10, 300)[1].text, "-22");
    // With no divisions there is no spacing to compute, so the list is empty.
    EXPECT_TRUE(M::yAxisLabels(0, 10, 0, 300).empty());

    // The axis starts at 100 - 1 = 99 MHz and goes up by 0.2 MHz per label. The ends are held 28
    // inside the edges, more than on the level axis, because these texts are centred on their
    // position and are wider.
    const auto x = M::frequencyAxisLabels(100e6, 2e6, 10, 1000);
    ASSERT_EQ(x.size(), 11u);
    EXPECT_EQ(x[0].text, "99.000");
    EXPECT_EQ(x[1].text, "99.200");
    EXPECT_EQ(x[5].text, "100.000");
    EXPECT_TRUE(x[5].centre);
    EXPECT_FALSE(x[4].centre);
    EXPECT_DOUBLE_EQ(x[0].pos, 28);
    EXPECT_DOUBLE_EQ(x[10].pos, 972);
    // The decimals follow the span, so that neighbouring labels stay distinct: two for 12 MHz,
    // three for 2 MHz, four for 500 kHz.
    EXPECT_EQ(M::formatAxisFrequency(100e6, 12e6), "100.00");
    EXPECT_EQ(M::formatAxisFrequency(100e6, 500e3), "100.0000");
    // Where no two fit, the centre's label alone, not eleven piled on one another.
    const auto narrow = M::frequencyAxisLabels(100e6, 2e6, 10, 50);
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_EQ(narrow[0].text, "100.000");
    EXPECT_DOUBLE_EQ(narrow[0].pos, 25);
    EXPECT_TRUE(narrow[0].centre);
    // Crowded labels thinned to every second: 0, −20 … −100 over a 100-pt spectrum, where 0
    // (held 7 pt inside) and −10 (at 10 pt) were drawn over one another.
    const auto thin = M::yAxisLabels(0, 10, 10, 100);
    ASSERT_EQ(thin.size(), 6u);
    // With 10 pt per division the second label kept is -20, at 20 pt. The last, at 100 pt, is held
    // inside at 93.
    EXPECT_EQ(thin[1].text, "-20");
    EXPECT_DOUBLE_EQ(thin[0].pos, 7);
    EXPECT_DOUBLE_EQ(thin[1].pos, 20);
    EXPECT_DOUBLE_EQ(thin[5].pos, 93);
}

TEST(FrontPanelModel, LegendAndCursorTexts) {
    EXPECT_EQ(M::legendTexts(-20, -120), (std::array<std::string, 3>{"-20", "-70", "-120"}));
    EXPECT_EQ(M::legendTexts(-20, -95)[1], "-58");  // -57.5 to a whole number
    // As in the other formatters the unit is chosen before rounding, so 999.5 reads "1000 Hz" and
    // not "1.000 kHz".
    struct Row {
        double hz;
        const char* text;
    } rows[] = {{123456789, "123.456789 MHz"}, {999.5, "1000 Hz"}, {2.4e9, "2.400000 GHz"}, {1500, "1.500 kHz"}, {-5, "-5 Hz"}};
    for (const auto& r : rows) EXPECT_EQ(M::cursorFormatFreq(r.hz), r.text) << r.hz;
    // Levels this low stand for no reading, and an empty text leaves the level out.
    EXPECT_EQ(M::cursorLevelText(-199), "");
    EXPECT_EQ(M::cursorLevelText(-200), "");
    EXPECT_EQ(M::cursorLevelText(-42.26f), "-42.3 dB");
}

TEST(FrontPanelModel, CursorLineGeometry) {
    // Four reasons for no line: switched off, no span to divide by, a frequency outside the 9 to
    // 11 MHz on view, and NaN, which fails comparisons and so needs to be caught.
    EXPECT_FALSE(M::cursorLine(false, 10e6, 10e6, 2e6, 1000, 500, 0));
    EXPECT_FALSE(M::cursorLine(true, 10e6, 10e6, 0, 1000, 500, 0));
    EXPECT_FALSE(M::cursorLine(true, 12e6, 10e6, 2e6, 1000, 500, 0));
    EXPECT_FALSE(M::cursorLine(true, std::nan(""), 10e6, 2e6, 1000, 500, 0));
    // Both edges of the band still belong to it: x is (frequency - 9 MHz) / 2 MHz * 1000, giving 0
    // and 1000.
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 9e6, 10e6, 2e6, 1000, 500, 0)->x, 0);
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 11e6, 10e6, 2e6, 1000, 500, 0)->x, 1000);
    // The white part of the line is held between 0 and the height, so neither infinity nor a
    // negative length reaches the drawing.
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 11e6, 10e6, 2e6, 1000, 500, std::numeric_limits<double>::infinity())->whiteTo, 500);
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 11e6, 10e6, 2e6, 1000, 500, -3)->whiteTo, 0);
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 11e6, 10e6, 2e6, 1000, 500, 120)->whiteTo, 120);
    // The label sits 72 to the right of the line and changes to the left near the right edge. 10.8
    // MHz gives x = 900 and a label at 828, while 10.6 MHz gives x = 800 and a label at 872.
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 9e6 + 0.9e6 * 2, 10e6, 2e6, 1000, 500, 0)->labelCentreX, 900 - 72);  // x = W - 100
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 9e6 + 0.8e6 * 2, 10e6, 2e6, 1000, 500, 0)->labelCentreX, 800 + 72);
    EXPECT_DOUBLE_EQ(M::cursorLine(true, 9e6 + 0.5e6 * 2, 10e6, 2e6, 1000, 500, 0)->labelCentreX, 500 + 72);
    // White on white would vanish, so a bright colour is darkened, here to 0.3. A colour that is
    // already dark enough passes unchanged.
    const RGBColor white = M::strokeColorOnWhite({1, 1, 1});
    EXPECT_NEAR(white.r, 0.3, 1e-12);
    const RGBColor blue{0, 0, 0.5};
    EXPECT_EQ(M::strokeColorOnWhite(blue), blue);
}

TEST(FrontPanelModel, TypedFrequenciesGoThroughTheStrictParser) {
    // The text is in MHz and the limits are in Hz. The upper limit itself is accepted, 2.1 is
    // above it and 0.0005 is 500 Hz, below the lower one. "nan", "inf" and hex are listed because
    // strtod would accept them, and "1.5abc" because it would stop quietly at the letter.
    const M::Limits l{1000, 2e6};
    struct Row {
        const char* text;
        std::optional<double> hz;
    } rows[] = {{"1.5", 1.5e6}, {" 0.5 ", 0.5e6}, {"2", 2e6},           {"2.1", std::nullopt}, {"0.0005", std::nullopt},
                {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x1", std::nullopt},
                {"1.5abc", std::nullopt}, {"", std::nullopt},
                // A comma is the decimal mark; two marks of any kind are refused.
                {"1,5", 1.5e6}, {",5", 0.5e6}, {"1,25e0", 1.25e6}, {"1,2.5", std::nullopt}, {"1.2,5", std::nullopt},
                {"1,,5", std::nullopt}, {"1.2.5", std::nullopt}, {"1,000", 1e6}, {"0x1,5", std::nullopt},
                {"in,f", std::nullopt}, {"1,5e", std::nullopt}};
    for (const auto& r : rows) {
        const auto res = M::parseMHz(r.text, l);
        EXPECT_EQ(res.hz, r.hz) << r.text;
        // Either a frequency or an error comes back, so a caller may test either one.
        EXPECT_EQ(res.error.empty(), r.hz.has_value()) << r.text;
    }
}

TEST(FrontPanelModel, TwoDecimalMarksAreRefusedWithTheirOwnReason) {
    // Both parsers give the same reason, so the user learns what is wrong with the text instead of
    // being told about limits.
    EXPECT_EQ(M::parseMHz("1,2.5", M::Limits{0, 1e9}).error, "more than one decimal mark");
    EXPECT_EQ(M::parseTunedMHz("14,2,1", M::Limits{0, 1e9}).error, "more than one decimal mark");
    EXPECT_EQ(M::parseTunedMHz("14,2", M::Limits{0, 1e9}).hz, 14.2e6);
}

// The tuned readout follows the rule of every route that tunes, whatever the readout's own limits.
TEST(FrontPanelModel, TypedTunedFrequencyFollowsTheSharedRule) {
    const M::Limits centre{0, M::maxCenterFrequency};
    // The lowest frequency accepted here is 1 Hz, typed as 0.000001. 0.0000004 is 0.4 Hz and is
    // refused although it lies above the lower limit of 0, and so is 1e-320, a positive number far
    // too small to tune to.
    struct Row {
        const char* text;
        std::optional<double> hz;
    } rows[] = {{"14.2", 14.2e6},  {"0.000001", 1.0},        {"0", std::nullopt},      {"1e-320", std::nullopt},
                {"-1", std::nullopt}, {"0.0000004", std::nullopt}, {"99999", 99999e6}, {"100001", std::nullopt}};
    for (const auto& r : rows) {
        const auto res = M::parseTunedMHz(r.text, centre);
        EXPECT_EQ(res.hz, r.hz) << r.text;
        EXPECT_EQ(res.error.empty(), r.hz.has_value()) << r.text;
    }
    // A demodulator readout around 0 Hz: its lower limit is negative, the rule still holds.
    EXPECT_FALSE(M::parseTunedMHz("-0.1", M::Limits{-500e3, 500e3}).hz);
    EXPECT_EQ(M::parseTunedMHz("0.1", M::Limits{-500e3, 500e3}).hz, 100e3);
}

TEST(FrontPanelModel, ScreenshotNamesAndMetadata) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 14, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
    EXPECT_EQ(M::screenshotBaseName(t), "Brindlemoor_2026-12-14_09-05-07");
    struct Row {
        float scale;
        const char* text;
    } rows[] = {{10, "10 dB/div"}, {0.1f, "0.1 dB/div"}, {0.5f, "0.5 dB/div"}, {1, "1 dB/div"}, {15, "15 dB/div"}};
    for (const auto& r : rows) EXPECT_EQ(M::scaleField(r.scale), r.text);
}

class FrontPanelState : public UIStateTest {};

TEST_F(FrontPanelState, MetadataLine) {
    std::tm t{};
    // The seconds stay 0 from the initialisation, which gives the ":00" at the end of the line.
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 14, t.tm_hour = 17, t.tm_min = 30;
    a.centerFrequency = 10e6;
    a.sampleRate = 2e6;
    a.fftSize = 4096;
    a.windowType = WindowType::hann;
    a.spectrumScalePerDiv = 10;
    a.source = SourceType::testSignal;
    EXPECT_EQ(M::metadataLine(a, t), "10.000000 MHz  |  2 MS/s  |  FFT 4096 Hann  |  10 dB/div  |  Test Signal  |  2026-12-14 17:30:00");
    struct Row {
        double hz;
        const char* start;
    } rows[] = {{1000, "1.000 kHz  |"}, {999, "999 Hz  |"}, {1e6, "1.000000 MHz  |"}, {1.5e9, "1.500000 GHz  |"}};
    for (const auto& r : rows) {
        a.centerFrequency = r.hz;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(M::metadataLine(a, t).rfind(r.start, 0), 0u) << M::metadataLine(a, t);
    }
    a.spectrumScalePerDiv = 0.5f;
    // The separators are part of the search, so that "10.5 dB/div" could not pass for "0.5
    // dB/div".
    EXPECT_NE(M::metadataLine(a, t).find("  |  0.5 dB/div  |  "), std::string::npos);
}

TEST_F(FrontPanelState, TunedFrequencyAndSpanSetters) {
    a.source = SourceType::testSignal;
    a.tuningMode = TuningMode::center;
    a.centerFrequency = 10e6;
    // In centre mode the demodulator moves along with the centre.
    M::setTunedFrequency(a, 11e6);
    EXPECT_EQ(a.centerFrequency.get(), 11e6);
    EXPECT_EQ(a.demodFrequency.get(), 11e6);
    M::setTunedFrequency(a, 2e11);
    EXPECT_EQ(a.centerFrequency.get(), M::maxCenterFrequency);
    // NaN must change nothing, so the maximum set just before has to remain.
    M::setTunedFrequency(a, std::nan(""));
    EXPECT_EQ(a.centerFrequency.get(), M::maxCenterFrequency);

    // Demodulator mode: inside centre ± span/2, the centre untouched.
    a.centerFrequency = 7.1e6;
    a.span = 200e3;
    a.tuningMode = TuningMode::demod;
    // 7.1 MHz with half of the 200 kHz span on either side. The 7.5 MHz asked for next is held at
    // the upper end, 7.2 MHz.
    EXPECT_EQ(M::tunedStepLimits(a), (M::Limits{7.0e6, 7.2e6}));
    M::setTunedFrequency(a, 7.5e6);
    EXPECT_EQ(a.demodFrequency.get(), 7.2e6);
    EXPECT_EQ(a.centerFrequency.get(), 7.1e6);

    // IQ file in centre mode: ignored.
    a.tuningMode = TuningMode::center;
    a.source = SourceType::wavFile;
    M::setTunedFrequency(a, 5e6);
    EXPECT_EQ(a.centerFrequency.get(), 7.1e6);

    // Span of the test signal moves the sample rate with it.
    a.source = SourceType::testSignal;
    a.sampleRate = 2e6;
    a.span = 2e6;
    M::setSpan(a, 1e6, M::spanLimits(a, std::nullopt));
    EXPECT_EQ(a.span.get(), 1e6);
    EXPECT_EQ(a.sampleRate.get(), 1e6);
    // 500 Hz is below the lower limit and is raised to 1000 rather than refused.
    M::setSpan(a, 500, M::spanLimits(a, std::nullopt));
    EXPECT_EQ(a.span.get(), 1000);
}

TEST_F(FrontPanelState, RemoteSpanLimitsAreValidatedOnReceipt) {
    // 2e6 is also the upper limit expected when the remote pair is not usable. Checking the pair
    // matters because std::clamp with a lower bound above the upper one is undefined.
    a.sampleRate = 2e6;
    a.source = SourceType::hollowquest;
    EXPECT_EQ(M::spanLimits(a, std::pair{5000u, 2000000u}), (M::Limits{5000, 2e6}));
    EXPECT_EQ(M::spanLimits(a, std::pair{0u, 2000000u}), (M::Limits{1000, 2e6}));        // no minimum
    EXPECT_EQ(M::spanLimits(a, std::pair{3000000u, 2000000u}), (M::Limits{1000, 2e6}));  // reversed
    EXPECT_EQ(M::spanLimits(a, std::nullopt), (M::Limits{1000, 2e6}));                   // not connected
    a.source = SourceType::tesmer;
    EXPECT_EQ(M::spanLimits(a, std::pair{5000u, 10000u}), (M::Limits{1000, 2e6}));  // only the remote receiver's
}

TEST_F(FrontPanelState, TransportByConnectionState) {
    using K = TesmerConnectionState;
    // Each row gives the connection call that RUN and STOP ask for; the model only returns it.
    // After an error there is no connection left to close, so STOP asks for nothing and RUN
    // connects again. While connecting, RUN asks for nothing, as an attempt is already under way.
    struct Row {
        K state;
        M::TransportCall run, stop;
        bool active;
    } rows[] = {
        {K::disconnected(), M::TransportCall::connect, M::TransportCall::none, false},
        {K::connecting(), M::TransportCall::none, M::TransportCall::disconnect, false},  // STOP cancels the attempt
        {K::connected(), M::TransportCall::connect, M::TransportCall::disconnect, false},
        {K::streaming(), M::TransportCall::none, M::TransportCall::disconnect, true},
        {K::error("refused"), M::TransportCall::connect, M::TransportCall::none, false},
    };
    for (SourceType kind : {SourceType::tesmer, SourceType::trummock, SourceType::krelby}) {
        a.source = kind;
        a.isRunning = false;  // as the switch to the source leaves it
        for (const auto& r : rows) {
            *a.connectionStateOf(kind) = r.state;
            // Set before RUN and again before STOP, to show that each of them clears a pause by
            // itself.
            a.isPaused = true;
            EXPECT_EQ(M::isSourceActive(a), r.active) << r.state.description();
            EXPECT_EQ(M::run(a), r.run) << r.state.description();
            // Only a streaming source runs at once; a connect turns the flag on when it streams.
            EXPECT_EQ(a.isRunning.get(), r.active) << r.state.description();
            EXPECT_FALSE(a.isPaused.get());
            a.isPaused = true;
            EXPECT_EQ(M::stop(a), r.stop) << r.state.description();
            EXPECT_FALSE(a.isRunning.get());
            EXPECT_FALSE(a.isPaused.get());
        }
    }
}

TEST_F(FrontPanelState, TransportOfTheTestSignalAndTheFile) {
    a.source = SourceType::testSignal;
    // Stopping first puts the flags in a known state, so that the next checks see an inactive
    // source.
    EXPECT_EQ(M::stop(a), M::TransportCall::none);
    EXPECT_FALSE(M::isSourceActive(a));
    M::pause(a);
    EXPECT_FALSE(a.isPaused.get());  // PAUSE only while active
    EXPECT_EQ(M::run(a), M::TransportCall::none);
    EXPECT_TRUE(M::isSourceActive(a));
    M::pause(a);
    EXPECT_TRUE(a.isPaused.get());
    M::pause(a);
    EXPECT_FALSE(a.isPaused.get());

    a.source = SourceType::wavFile;
    // The test signal left this flag on. It has to be off here, or the check that an idle file
    // does not run would prove nothing.
    a.isRunning = false;
    a.wavPlaybackState = WAVPlaybackState::idle();
    EXPECT_EQ(M::run(a), M::TransportCall::none);
    EXPECT_FALSE(a.isRunning.get()) << "no file plays: nothing runs";
    a.wavPlaybackState = WAVPlaybackState::stopped();
    EXPECT_EQ(M::run(a), M::TransportCall::startPlayback);
    a.wavPlaybackState = WAVPlaybackState::playing();
    EXPECT_TRUE(M::isSourceActive(a));
    EXPECT_EQ(M::stop(a), M::TransportCall::stopPlayback);

    // The sources whose samples cannot go into a recording: those with several channels, the one
    // that delivers no IQ samples, and the generated test signal.
    for (SourceType k : {SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved, SourceType::pavlix2CH,
                         SourceType::hollowquest, SourceType::testSignal})
        EXPECT_FALSE(M::inRecordSet(k));
    for (SourceType k : {SourceType::tesmer, SourceType::trummock, SourceType::wavFile, SourceType::vrtReceiver})
        EXPECT_TRUE(M::inRecordSet(k));
}

// Why RECORD records nothing: the source's reason first (RUN would not help), then being stopped.
TEST_F(FrontPanelState, RecordRefusalSaysWhyNothingIsRecorded) {
    struct Row {
        SourceType source;
        bool running;
        const char* reason;
    } rows[] = {
        {SourceType::testSignal, true, "The test signal is not recorded: start a receiver or play a recording"},
        {SourceType::testSignal, false, "The test signal is not recorded: start a receiver or play a recording"},
        {SourceType::tesmer4CH, true, "Multi-channel sources are not recorded (Tesmer 4CH Coherent)"},
        {SourceType::pavlix2CH, false, "Multi-channel sources are not recorded (Pavlix 2CH)"},
        {SourceType::hollowquest, true, "Hollowquest delivers audio and a spectrum, no IQ samples to record"},
        {SourceType::tesmer, false, "Nothing to record while stopped: press RUN first"},
        {SourceType::wavFile, false, "Nothing to record while stopped: press RUN first"},
        {SourceType::tesmer, true, ""},
        {SourceType::vrtReceiver, true, ""},
    };
    for (const Row& r : rows) {
        a.source = r.source;
        a.isRunning = r.running;
        // The row before left this flag on, and a running recording would hide the refusal being
        // checked.
        a.isRecording = false;
        EXPECT_EQ(M::recordRefusal(a), r.reason) << displayName(r.source) << (r.running ? " running" : " stopped");
        a.isRecording = true;  // RECORD then stops the recording
        EXPECT_EQ(M::recordRefusal(a), "") << displayName(r.source);
    }
}

// Why a demodulator that is on stays silent: every source kind, running or not; the sources with
// no single IQ ring say so, every other one (the remote receiver demodulating itself) says nothing
// or, when the engine refused its start, that reason; with the mode off nothing is said.
TEST_F(FrontPanelState, DemodRefusalNamesEverySourceThatCannotFeedADemodulator) {
    // The sources that must give a reason. The loop below goes through the whole source table and
    // expects an empty text from any source not listed here, so a new source that cannot be
    // demodulated fails the test until it is added.
    const std::map<SourceType, std::string> silent{
        {SourceType::testSignal, "The test signal is not demodulated: start a receiver or play a recording"},
        {SourceType::tesmer4CH, "Multi-channel sources are not demodulated (Tesmer 4CH Coherent)"},
        {SourceType::tesmer4CHInterleaved, "Multi-channel sources are not demodulated (Tesmer 4CH Interleaved)"},
        {SourceType::pavlix2CH, "Multi-channel sources are not demodulated (Pavlix 2CH)"},
    };
    for (const SourceTypeRow& row : kSourceTypeTable) {
        const auto it = silent.find(row.value);
        const std::string reason = it == silent.end() ? "" : it->second;
        a.source = row.value;
        for (const bool running : {false, true}) {
            a.isRunning = running;
            a.demodMode = DemodMode::off;
            EXPECT_EQ(M::demodRefusal(a), "") << row.displayName;
            a.demodMode = DemodMode::am;
            EXPECT_EQ(M::demodRefusal(a), reason) << row.displayName << (running ? " running" : " stopped");
            a.demodMode = DemodMode::wfm;
            EXPECT_EQ(M::demodRefusal(a), reason) << row.displayName;
            // With both reasons present the source's own one wins, because a demodulator that did
            // start would still get no samples from it.
            EXPECT_EQ(M::demodRefusal(a, kNoThreadReason), reason.empty() ? std::string(kNoThreadReason) : reason)
                << row.displayName;
            // Back to off after the mode was on: the text must disappear, even with a reason from
            // the engine still passed in.
            a.demodMode = DemodMode::off;
            EXPECT_EQ(M::demodRefusal(a), "") << row.displayName;
            EXPECT_EQ(M::demodRefusal(a, kNoThreadReason), "") << row.displayName;
        }
    }
}

// Why IQout forwards nothing: as RECORD, the source's own reason first (RUN would not make it
// forward), then being stopped.
TEST_F(FrontPanelState, IQoutRefusalGivesTheSourcesOwnReasonBeforeBeingStopped) {
    struct Row {
        SourceType source;
        bool running;
        const char* reason;
    } rows[] = {
        {SourceType::testSignal, false, "No IQ source to forward: start a receiver or play a recording"},
        {SourceType::testSignal, true, "No IQ source to forward: start a receiver or play a recording"},
        {SourceType::tesmer4CHInterleaved, false, "Multi-channel sources are not forwarded (Tesmer 4CH Interleaved)"},
        {SourceType::hollowquest, false, "Hollowquest delivers audio and a spectrum, no IQ samples to forward"},
        {SourceType::rtlSDR, false, "Nothing to forward while stopped: press RUN first"},
        {SourceType::wavFile, false, "Nothing to forward while stopped: press RUN first"},
        {SourceType::rtlSDR, true, ""},
    };
    // The row before left forwarding on, so it is switched off before the refusal is read and on
    // again for the second check, where an active forwarding needs no reason.
    for (const Row& r : rows) {
        a.source = r.source;
        a.isRunning = r.running;
        a.forwardEnabled = false;
        EXPECT_EQ(M::iqoutRefusal(a), r.reason) << displayName(r.source) << (r.running ? " running" : " stopped");
        a.forwardEnabled = true;  // IQout then stops the forwarding
        EXPECT_EQ(M::iqoutRefusal(a), "") << displayName(r.source);
    }
}

// Why a run asked for leaves the source without samples: the error its start ended in, the file
// not opened, the receiver not connected; nothing while it delivers or its start is under way.
TEST_F(FrontPanelState, RunRefusalSaysWhyTheSourceDeliversNothing) {
    using K = TesmerConnectionState;
    // The text of an error reaches the user unchanged. A disconnected source has no text of its
    // own, so one is built from its display name. Connected without streaming counts as a start
    // under way and gives nothing.
    struct Row {
        SourceType source;
        K state;
        const char* reason;
    } rows[] = {
        {SourceType::tesmer, K::error("not enough memory for the sample ring of 256 MB"),
         "not enough memory for the sample ring of 256 MB"},
        {SourceType::trummock, K::error("No response from 10.0.0.7:50000"), "No response from 10.0.0.7:50000"},
        {SourceType::rtlSDR, K::disconnected(), "RTL-SDR (RTL2832U) is not connected: press RUN"},
        {SourceType::tesmer, K::connecting(), ""},
        {SourceType::tesmer, K::connected(), ""},
        {SourceType::vrtReceiver, K::streaming(), ""},
    };
    for (const Row& r : rows) {
        a.source = r.source;
        *a.connectionStateOf(r.source) = r.state;
        EXPECT_EQ(M::runRefusal(a), r.reason) << displayName(r.source) << " " << r.state.description();
    }
    // For a file the playback state decides, not a connection. Stopped gives no reason, since an
    // open file can be played.
    struct FileRow {
        WAVPlaybackState state;
        const char* reason;
    } files[] = {{WAVPlaybackState::idle(), "No IQ file open"},
                 {WAVPlaybackState::error("Failed to open SigMF file"), "Failed to open SigMF file"},
                 {WAVPlaybackState::stopped(), ""},
                 {WAVPlaybackState::playing(), ""}};
    a.source = SourceType::wavFile;
    for (const FileRow& f : files) {
        a.wavPlaybackState = f.state;
        EXPECT_EQ(M::runRefusal(a), f.reason);
    }
    a.source = SourceType::testSignal;
    // The test signal has neither a connection nor a file that could fail, so it gives no reason
    // even while it is not running.
    a.isRunning = false;
    EXPECT_EQ(M::runRefusal(a), "");
}

// The span digits widen the band around the centre; a centre that would put the band below 0 Hz
// rises to half the span, by the rule every tune follows, and the demodulator follows in centre
// tuning. Sources whose band may start at 0 Hz or below keep their centre.
TEST_F(FrontPanelState, AWiderSpanRaisesACentreThatWouldPutTheBandBelowZero) {
    // The lowest centre allowed is half the span: a span of 10 MHz raises 1 MHz to 5 MHz, and 2.4
    // MHz raises it to 1.2 MHz. At 100 MHz the band of 20 MHz starts at 90 MHz and nothing moves.
    // The last two rows are sources that keep their centre.
    struct Row {
        SourceType source;
        TuningMode mode;
        double centre, span, centreAfter, demodAfter;
    } rows[] = {
        {SourceType::tesmer, TuningMode::center, 1e6, 10e6, 5e6, 5e6},
        {SourceType::tesmer, TuningMode::demod, 1e6, 10e6, 5e6, 1.2e6},
        {SourceType::tesmer, TuningMode::center, 1e6, 2e6, 1e6, 1e6},      // the band reaches 0 Hz exactly
        {SourceType::rtlSDR, TuningMode::center, 1e6, 2.4e6, 1.2e6, 1.2e6},
        {SourceType::plutoSDR, TuningMode::center, 100e6, 20e6, 100e6, 100e6},
        {SourceType::b210, TuningMode::center, 1e6, 10e6, 1e6, 1e6},
        {SourceType::testSignal, TuningMode::center, 1e6, 10e6, 1e6, 1e6},
    };
    for (const Row& r : rows) {
        a.source = r.source;
        // As high as the widest span in the table, so that the upper span limit does not get in
        // the way.
        a.sampleRate = 20e6;
        a.span = 2e6;
        a.tuningMode = r.mode;
        a.centerFrequency = r.centre;
        // In demodulator mode it starts apart from the centre, so that following the centre by
        // mistake would show.
        a.demodFrequency = r.mode == TuningMode::center ? r.centre : 1.2e6;
        M::setSpan(a, r.span, M::spanLimits(a, std::nullopt));
        EXPECT_EQ(a.span.get(), r.span) << displayName(r.source);
        EXPECT_EQ(a.centerFrequency.get(), r.centreAfter) << displayName(r.source) << " at " << r.span;
        EXPECT_EQ(a.demodFrequency.get(), r.demodAfter) << displayName(r.source) << " at " << r.span;
    }
}

TEST(Screenshot, NamesAreExclusive) {
    bmtest::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Claims the name by creating the file and hands back an open descriptor that the caller
        // must close. The file stays on disk, so the same base name next gets -1 and then -2.
        auto c = Screenshot::createExclusive(dir.path(), "Brindlemoor_2026-12-14_09-05-07");
        ASSERT_GE(c.fd, 0) << c.error;
        ::close(c.fd);
        names.push_back(c.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Brindlemoor_2026-12-14_09-05-07.png", "Brindlemoor_2026-12-14_09-05-07-1.png",
                                               "Brindlemoor_2026-12-14_09-05-07-2.png"}));
    // A folder that does not exist must end in an error, not in a search for ever higher numbers.
    const auto missing = Screenshot::createExclusive(dir.path() + "/nope", "x");
    EXPECT_LT(missing.fd, 0);
    EXPECT_FALSE(missing.error.empty());
}

TEST(Screenshot, BannerAddsThirtySixRowsAndKeepsTheImage) {
    RGBAImage img{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
    const RGBAImage out = Screenshot::withBanner(img, "10.000000 MHz", nullptr);
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 2 + 36);
    // The image's 32 bytes come first and unchanged, so the banner is below the picture. Its first
    // byte is 20, the dark background, and the last byte of all is the alpha of an opaque pixel.
    EXPECT_TRUE(std::equal(img.rgba.begin(), img.rgba.end(), out.rgba.begin()));
    EXPECT_EQ(out.rgba[img.rgba.size()], 20);
    EXPECT_EQ(out.rgba.back(), 255);
}

TEST_F(FrontPanelState, ScreenshotSaveWritesAPngAndNeverReplacesOne) {
    RGBAImage img{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 128)};
    a.screenshotMetadata = false;
    const std::time_t now = 1797000000;
    // Both saves use the same time and so the same base name. Counting two files at the end shows
    // that the second did not overwrite the first.
    ASSERT_TRUE(Screenshot::save(img, a, dir_.path(), now, nullptr));
    ASSERT_TRUE(Screenshot::save(img, a, dir_.path(), now, nullptr));
    int pngs = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().extension() != ".png") continue;
        ++pngs;
        std::ifstream in(e.path(), std::ios::binary);
        char sig[8] = {};
        in.read(sig, 8);
        // A PNG begins with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
        EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    }
    EXPECT_EQ(pngs, 2);
    EXPECT_FALSE(Screenshot::save(img, a, dir_.path() + "/missing", now, nullptr));
}

TEST_F(FrontPanelState, BackgroundWriterWritesEveryPictureHandedOverBeforeItFinishes) {
    const std::time_t now = 1797000000;
    Screenshot::BackgroundWriter writer;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // reserve creates the file under its final name before any encoding, so the names are
        // settled in order on this thread and the writer only fills them.
        auto p = Screenshot::reserve(dir_.path(), now);
        ASSERT_TRUE(p);
        // Noted before the move below hands the reservation to the writer.
        names.push_back(p->file.name);
        // Large enough that encoding it takes a while.
        writer.write(std::move(*p), RGBAImage{640, 480, std::vector<std::uint8_t>(640 * 480 * 4, 90)});
    }
    // Waits for the pictures still queued; reading the files any earlier could find them empty or
    // half written.
    writer.finish();
    for (const auto& n : names) {
        // Whole: the PNG's last chunk is there, not the empty file claimed at the start.
        std::ifstream in(dir_.path() + "/" + n, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The closing chunk is 12 bytes long: a length, the type and a checksum of 4 each. Its
        // type therefore starts 8 bytes from the end, and the size check keeps the subtraction
        // below from wrapping on a short file.
        ASSERT_GT(bytes.size(), 12u) << n;
        EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND") << n;
    }
    // Usable again after finishing; its destructor finishes too.
    auto p = Screenshot::reserve(dir_.path(), now);
    ASSERT_TRUE(p);
    const std::string last = p->file.name;
    {
        // The inner scope ends the writer without a call to finish, so the file can be complete
        // afterwards only if the destructor waited.
        Screenshot::BackgroundWriter later;
        later.write(std::move(*p), RGBAImage{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 128)});
    }
    // More than the 8 bytes of the PNG signature, so something was written beyond it.
    EXPECT_GT(std::filesystem::file_size(dir_.path() + "/" + last), 8u);
}

// No thread to be had for the writer: the picture is written on the caller's thread, whole.
TEST_F(FrontPanelState, BackgroundWriterWithoutAThreadWritesOnTheCallersThread) {
    auto p = Screenshot::reserve(dir_.path(), 1797000000);
    ASSERT_TRUE(p);
    const std::string name = p->file.name;
    Screenshot::BackgroundWriter writer;
    // This switch outlasts the call, so it is turned off right after the write and before any
    // ASSERT could leave the test early and spoil later ones.
    refuseThreadsForTesting(true);
    writer.write(std::move(*p), RGBAImage{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 90)});
    refuseThreadsForTesting(false);
    // Whole before finish(): nothing was left to a thread.
    std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");
    // With nothing handed to a thread, finish must still return and not wait for one.
    writer.finish();
}

}  // namespace
}  // namespace bm
