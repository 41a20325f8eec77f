// The AMPLITUDE, BANDWIDTH, DISPLAY and DEMODULATOR panel models: steps, limits, cycles, texts
// and refused input, against a real AppState and an engine without a GPU.
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "ui/panels/formatters.h"
#include "ui/settings/ampt_model.h"
#include "ui/settings/bw_model.h"
#include "ui/settings/demod_model.h"
#include "ui/settings/disp_model.h"

#include "ui_fixture.h"

#include <cmath>
#include <limits>

namespace bm {
namespace {

// An engine whose display spectrum holds `columns` (set up as after the first frame).
struct SpectrumEngine {
    // The null first argument stands in for the GPU, and the callback returns 0.0 on each call, so
    // nothing a test reads from this engine depends on real time.
    DisplayEngine engine{nullptr, [] { return 0.0; }};
    // The width is read from the vector before the move, because a moved-from vector no longer has
    // a dependable size. The memory trace gets the same length, filled with -200, so an uncaptured
    // trace can be told from a captured one.
    explicit SpectrumEngine(std::vector<float> columns) {
        engine.isSetUp = true;
        engine.spectrumWidth = static_cast<int>(columns.size());
        engine.spectrumBuffer = std::move(columns);
        engine.memoryTraceBuffer.assign(engine.spectrumBuffer.size(), -200.0f);
    }
};

// ---- AMPLITUDE ------------------------------------------------------------------------------

using AmptTest = UIStateTest;

// The reference is shown as a whole number, so 12.6 reads "13", while the scale keeps a decimal
// where it has one: 0.5 reads "0.5" but 10 reads "10". Neither text needs an engine, hence the
// null pointer.
TEST_F(AmptTest, RowTexts) {
    const std::tuple<float, float, const char*, const char*> cases[] = {
        {0, 10, "0", "10"}, {12.6f, 10, "13", "10"}, {-30, 0.5f, "-30", "0.5"}, {0, 0.1f, "0", "0.1"}, {0, 20, "0", "20"}};
    for (auto [ref, scale, refText, scaleText] : cases) {
        a.spectrumRefLevel = ref;
        a.spectrumScalePerDiv = scale;
        AmptModel m(a, nullptr);
        EXPECT_EQ(m.refLevelText(), refText);
        EXPECT_EQ(m.scaleText(), scaleText);
    }
}

// The scale moves to the neighbouring table entry, and at 0.1 and 20 it stays put. A value that is
// not in the table, such as 7.3, does not move in either direction, yet 10.005 is close enough to
// count as 10 and steps up to 15.
TEST_F(AmptTest, ScaleStepperWalksTheTableAndStopsAtItsEnds) {
    struct Case {
        float start;
        int direction;
        float expected;
    };
    const Case cases[] = {{0.5f, -1, 0.1f}, {0.1f, -1, 0.1f}, {20, +1, 20}, {10, +1, 15}, {10, -1, 9},
                          {1, -1, 0.5f},    {15, +1, 20},     {7.3f, +1, 7.3f}, {7.3f, -1, 7.3f}, {10.005f, +1, 15}};
    for (const auto& c : cases) {
        a.spectrumScalePerDiv = c.start;
        // At 20 per division a typed reference cannot go below -50 (see TypedReferenceLevel), so
        // the row from 15 to 20 also shows that the stepper does not pull -150 up into that range.
        a.spectrumRefLevel = -150;
        AmptModel m(a, nullptr);
        c.direction < 0 ? m.scaleDown() : m.scaleUp();
        EXPECT_EQ(a.spectrumScalePerDiv.get(), c.expected) << c.start << " " << c.direction;
        EXPECT_EQ(a.spectrumRefLevel.get(), -150.0f) << "the stepper never moves the reference";
    }
}

// Accepted numbers are clamped rather than refused: 45 becomes 30, and -300 becomes a floor that
// depends on the scale. Both floors here lie ten divisions above -250: -250 + 10 × 10 = -150 and
// -250 + 10 × 20 = -50. The whole text must be a finite number, so spaces, units, a line break,
// hex and infinities are refused, as is 1e40, which does not fit a float.
TEST_F(AmptTest, TypedReferenceLevel) {
    struct Case {
        const char* text;
        float scale;
        float expected;
        bool accepted;
    };
    const Case cases[] = {
        {"45", 10, 30, true},       {"-300", 10, -150, true}, {"12.6", 10, 12.6f, true}, {"1e1", 10, 10, true},
        {"-300", 20, -50, true},    {"+7", 10, 7, true},      {" 5", 10, -20, false},    {"5 dB", 10, -20, false},
        {"", 10, -20, false},       {"abc", 10, -20, false},  {"inf", 10, -20, false},   {"-inf", 10, -20, false},
        {"nan", 10, -20, false},    {"0x10", 10, -20, false}, {"5\n", 10, -20, false},   {"1e40", 10, -20, false},
    };
    for (const auto& c : cases) {
        a.spectrumScalePerDiv = c.scale;
        // Each row starts from -20 again, so a refused text must leave exactly that value and
        // cannot pass on the result of the row before.
        a.spectrumRefLevel = -20;
        AmptModel m(a, nullptr);
        EXPECT_EQ(m.commitRefLevel(c.text), c.accepted) << c.text;
        EXPECT_FLOAT_EQ(a.spectrumRefLevel.get(), c.expected) << c.text;
    }
}

TEST_F(AmptTest, AutoLevelAndAutoScaleFitTheDisplayedSpectrum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> columns;
        float scaleBefore;
        // AUTO LEVEL's reference; AUTO SCALE's scale and reference (NaN: nothing written).
        float level, scale, ref;
    };
    // With a spread of 240 even the largest scale, 20, cannot hold both ends, and the bottom wins:
    // -150 rounds down to -160, and -160 + 200 = 40, so the peak at 90 lies above the grid. A flat
    // spectrum takes the smallest scale: -50 + 10 × 0.1 = -49. In the second row 0 + 10 × 15 = 150
    // is capped at 100.
    const Case cases[] = {
        {"max -37.2", {-37.2f, -80, -100}, 10, -30, 7, -35},
        {"max above 100", {120, 0}, 10, 100, 15, 100},
        {"grid -120 … -20", {-20, -60, -118}, 10, -20, 10, -20},
        {"grid -100 … -60", {-60, -80, -100}, 10, -60, 4, -60},
        {"flat", {-50, -50, -50}, 10, -50, 0.1f, -49},
        {"spread over 200", {90, -150}, 10, 90, 20, 40},
        {"one column above the floor", {-200, -200, -50, -200}, 10, -50, 0.1f, -49},
        {"NaN columns skipped", {nan, -37.2f, nan, -80}, 10, -30, 5, -30},
        {"all at -195", {-195, -195}, 10, nan, nan, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpectrumEngine e(c.columns);
        a.spectrumScalePerDiv = c.scaleBefore;
        // 7 is not a multiple of 10 and is no row's expected result, so finding it afterwards
        // proves that nothing was written.
        a.spectrumRefLevel = 7;
        AmptModel m(a, &e.engine);
        m.autoLevel();
        // NaN compares unequal to everything, itself included, so the rows that expect no write
        // need their own branch instead of a comparison with the expected value.
        if (std::isnan(c.level)) EXPECT_EQ(a.spectrumRefLevel.get(), 7.0f);
        else EXPECT_FLOAT_EQ(a.spectrumRefLevel.get(), c.level);
        EXPECT_EQ(a.spectrumScalePerDiv.get(), c.scaleBefore) << "AUTO LEVEL keeps the scale";

        // The reference goes back to 7 so that AUTO SCALE is judged on its own write. The scale
        // needs no reset, since the check above has just shown it unchanged.
        a.spectrumRefLevel = 7;
        m.autoScale();
        if (std::isnan(c.scale)) {
            EXPECT_EQ(a.spectrumScalePerDiv.get(), c.scaleBefore);
            EXPECT_EQ(a.spectrumRefLevel.get(), 7.0f);
        } else {
            EXPECT_FLOAT_EQ(a.spectrumScalePerDiv.get(), c.scale);
            // The reference is a multiple of a float scale such as 0.1, which has no exact binary
            // form, so this check allows more rounding error than the one for the scale.
            EXPECT_NEAR(a.spectrumRefLevel.get(), c.ref, 1e-3);
        }
    }
}

TEST_F(AmptTest, AutoLevelJustBelowZeroShowsZeroNotMinusZero) {
    // ceil(-0.32) is -0: the level the panel shows must still read "0".
    SpectrumEngine e({-3.2f, -80});
    a.spectrumScalePerDiv = 10;
    AmptModel m(a, &e.engine);
    m.autoLevel();
    // This comparison holds for -0 as well, because -0 and 0 compare equal. Only the text check
    // after it can tell the two apart.
    EXPECT_EQ(a.spectrumRefLevel.get(), 0.0f);
    EXPECT_EQ(m.refLevelText(), "0");
}

// Three conditions are tried in turn: an engine that is not set up, no engine at all, and a set-up
// engine of zero width. In none of them may the reference or the scale be written.
TEST_F(AmptTest, AutomaticSettingsNeedASetUpEngine) {
    SpectrumEngine e({-40, -90});
    e.engine.isSetUp = false;
    a.spectrumRefLevel = 3;
    AmptModel(a, &e.engine).autoLevel();
    AmptModel(a, nullptr).autoScale();
    e.engine.isSetUp = true;
    // The buffer still holds two columns and the engine is set up again, so the zero width alone
    // must stop the scaling.
    e.engine.spectrumWidth = 0;
    AmptModel(a, &e.engine).autoScale();
    EXPECT_EQ(a.spectrumRefLevel.get(), 3.0f);
    EXPECT_EQ(a.spectrumScalePerDiv.get(), 10.0f);
}

// ---- BANDWIDTH ------------------------------------------------------------------------------

using BwTest = UIStateTest;

// Listed values move to the next one and wrap at the end: 2097152 goes to 256, and an overlap of
// 90 to 0. Unlisted values fall back to a fixed entry, 4096 for the size and 0 for the overlap.
// The size 0 shows that this is not a search for the next larger power of two, which would not
// give 4096.
TEST_F(BwTest, CycleRows) {
    BwModel m(a);
    const std::pair<long long, int> sizes[] = {{2097152, 256}, {3000, 4096}, {4096, 8192}, {256, 512}, {0, 4096}};
    for (auto [from, to] : sizes) EXPECT_EQ(BwModel::nextFFTSize(from), to) << from;
    const std::pair<long long, int> overlaps[] = {{0, 10}, {50, 60}, {90, 0}, {25, 0}, {95, 0}, {-10, 0}, {100, 0}};
    for (auto [from, to] : overlaps) EXPECT_EQ(BwModel::nextOverlap(from), to) << from;

    a.fftSize = 3000;
    // The division by 1024 drops the remainder: 3000 / 1024 is 2.93 and reads "2K".
    EXPECT_EQ(m.fftSizeText(), "2K");
    m.nextFFTSize();
    EXPECT_EQ(a.fftSize.get(), 4096);
    a.windowType = WindowType::gaussian;
    m.nextWindow();
    EXPECT_EQ(m.windowText(), "Rectangular");
    m.nextWindow();
    EXPECT_EQ(m.windowText(), "Hann");
    a.fftOverlap = 50;
    EXPECT_EQ(m.overlapText(), "50%");
    m.nextOverlap();
    EXPECT_EQ(a.fftOverlap.get(), 60);
}

TEST_F(BwTest, Texts) {
    BwModel m(a);
    const std::pair<long long, const char*> sizes[] = {{512, "512"}, {4096, "4K"}, {524288, "512K"}, {2097152, "2M"}};
    for (auto [n, text] : sizes) {
        a.fftSize = n;
        EXPECT_EQ(m.fftSizeText(), text);
    }
    const std::tuple<double, long long, const char*> rbws[] = {
        {24e6, 4096, "5.9 kHz"}, {3e6, 4096, "732.4 Hz"}, {2e6, 2048, "976.6 Hz"}, {2048000, 2048, "1.0 kHz"}};
    for (auto [rate, n, text] : rbws) {
        a.sampleRate = rate;
        a.fftSize = n;
        EXPECT_EQ(m.rbwText(), text);
    }
    // Trailing zeros are dropped and kHz is the largest unit, so 1e7 reads "10000 kHz". The unit
    // is chosen before rounding: 999.999 is below 1000, stays in Hz and then rounds to "1000 Hz".
    const std::pair<double, const char*> steps[] = {{5000, "5 kHz"},  {6250, "6.25 kHz"}, {25000.0 / 3, "8.333 kHz"},
                                                    {12500, "12.5 kHz"}, {100000, "100 kHz"}, {25, "25 Hz"},
                                                    {0.1, "0.1 Hz"},    {1e7, "10000 kHz"},  {999.999, "1000 Hz"},
                                                    {10, "10 Hz"},      {1000, "1 kHz"}};
    for (auto [hz, text] : steps) EXPECT_EQ(BwModel::formatStep(hz), text) << hz;

    a.source = SourceType::hollowquest;
    EXPECT_TRUE(m.serverOwnsFFT());
    a.source = SourceType::testSignal;
    EXPECT_FALSE(m.serverOwnsFFT());
}

// USB and LSB share one group, so the marker follows the group rather than the mode. Going through
// all the groups for each mode also proves that the other labels carry the plain indent and no
// second marker.
TEST_F(BwTest, TheCurrentModesGroupIsMarked) {
    BwModel m(a);
    const std::pair<DemodMode, TuneStepGroup> cases[] = {{DemodMode::usb, TuneStepGroup::ssb},
                                                         {DemodMode::lsb, TuneStepGroup::ssb},
                                                         {DemodMode::off, TuneStepGroup::off},
                                                         {DemodMode::wfm, TuneStepGroup::wfm}};
    for (auto [mode, group] : cases) {
        a.demodMode = mode;
        for (TuneStepGroup g : allCases<TuneStepGroup>()) {
            const std::string raw(rawValue(g));
            EXPECT_EQ(m.stepLabel(g), (g == group ? "\u25B8 " : "   ") + raw);
        }
    }
}

// A value between two choices goes to the nearest one in the chosen direction: 7000 steps down to
// 6250 and up to 25000 / 3. A choice that is practically the current value is not a step, so
// 10.001 does not go down to 10, and 6250.0005 goes up past 6250. Where no further choice exists
// the value stays as it is, without snapping to the end of the list.
TEST_F(BwTest, SteppingThroughTheChoices) {
    struct Case {
        double start;
        int direction;
        double expected;
    };
    const Case cases[] = {{10, -1, 10},        {10.001, -1, 10.001}, {25, -1, 10},          {7000, -1, 6250},
                          {7000, +1, 25000.0 / 3}, {200000, +1, 200000}, {199999.9995, +1, 199999.9995},
                          {25, +1, 50},        {0.1, +1, 10},        {5e6, -1, 200000},     {6250.0005, +1, 25000.0 / 3}};
    BwModel m(a);
    for (const auto& c : cases) {
        // The steps are one map held as a single state value, so a change to one group means
        // copying the map, editing the copy and writing the whole map back.
        auto steps = a.tuneSteps.get();
        steps[TuneStepGroup::nfm] = c.start;
        a.tuneSteps = steps;
        m.stepTune(TuneStepGroup::nfm, c.direction);
        EXPECT_EQ(m.step(TuneStepGroup::nfm), c.expected) << c.start << " " << c.direction;
    }
}

// Only digits and points of the text count, and a "k" anywhere multiplies by 1000. That is why
// "-5" gives 5, "1e3" gives 13 and "1,5" gives 15. The result is clamped to 0.1 and 1e7: "20000 k"
// would be 2e7. Zero, a text without digits and one with two points are refused.
TEST_F(BwTest, TypedSteps) {
    const std::pair<const char*, double> taken[] = {
        {"5k", 5000},   {"5 kHz", 5000}, {"5KHZ", 5000},    {"k5", 5000},     {"0.01", 0.1}, {"20000 k", 1e7},
        {"-5", 5},      {"1e3", 13},     {"6.25 kHz", 6250}, {"25 Hz", 25},   {"1,5", 15}};
    BwModel m(a);
    for (auto [text, hz] : taken) {
        EXPECT_TRUE(m.commitStep(TuneStepGroup::am, text)) << text;
        EXPECT_DOUBLE_EQ(m.step(TuneStepGroup::am), hz) << text;
    }
    for (const char* text : {"0", "", "abc", "1.2.3", ".", "k"}) {
        auto steps = a.tuneSteps.get();
        // 2500 differs from the last accepted value, 15, so the check shows that a refused text
        // leaves the present step alone.
        steps[TuneStepGroup::am] = 2500;
        a.tuneSteps = steps;
        EXPECT_FALSE(m.commitStep(TuneStepGroup::am, text)) << text;
        EXPECT_EQ(m.step(TuneStepGroup::am), 2500) << text;
    }
    // A prefilled text reads back as its own value.
    for (double hz : {6250.0, 25.0, 5000.0, 100000.0, 0.1}) {
        // This round trip needs a text that shows the step exactly. A step of 25000 / 3 reads
        // "8.333 kHz" and has lost its further digits.
        EXPECT_TRUE(m.commitStep(TuneStepGroup::cw, BwModel::formatStep(hz)));
        EXPECT_DOUBLE_EQ(m.step(TuneStepGroup::cw), hz);
    }
}

TEST_F(BwTest, AGroupWithoutAnEntryStepsFromItsDefault) {
    // The empty map makes both the text and the first step rely on the group's default of 100 kHz.
    // Stepping then writes an entry for that group alone; reading or stepping must not fill in the
    // others.
    a.tuneSteps = AppState::TuneSteps{};
    BwModel m(a);
    EXPECT_EQ(m.stepText(TuneStepGroup::wfm), "100 kHz");
    m.stepTune(TuneStepGroup::wfm, +1);
    EXPECT_EQ(a.tuneSteps.get().at(TuneStepGroup::wfm), 200000);
    EXPECT_EQ(a.tuneSteps.get().count(TuneStepGroup::ssb), 0u);
}

// ---- DISPLAY --------------------------------------------------------------------------------

using DispTest = UIStateTest;

TEST_F(DispTest, CyclesWrapAndTheColormapUploadsAtOnce) {
    SpectrumEngine e({-50});
    DispModel m(a, &e.engine);
    a.colormap = ColormapType::outdoorAlert;
    m.nextColormap();
    EXPECT_EQ(a.colormap.get(), ColormapType::pyMarrowlite);
    const ColormapEntry want = (*colormapColors(ColormapType::pyMarrowlite))[217];
    // No frame is drawn between the cycle and this check, so the trace colour can only match if
    // the model passed the new table to the engine itself. The alpha is set to 1.
    EXPECT_EQ(e.engine.colormapTraceColor, (std::array<float, 4>{want.r, want.g, want.b, 1}));
    m.nextColormap();
    EXPECT_EQ(a.colormap.get(), ColormapType::plasma);

    a.persistenceLevel = PersistenceLevel::crt;
    m.nextPersistence();
    EXPECT_EQ(a.persistenceLevel.get(), PersistenceLevel::off);
    a.waterfallSpeed = WaterfallSpeed::max;
    m.nextWaterfallSpeed();
    EXPECT_EQ(a.waterfallSpeed.get(), WaterfallSpeed::slow);
    a.wfFlickerMode = WFFlickerMode::avg;
    m.nextFlicker();
    EXPECT_EQ(a.wfFlickerMode.get(), WFFlickerMode::off);

    a.cursorReadoutMode = CursorReadoutMode::off;
    // From OFF the cursor goes through BOX and LINE back to OFF, and its colour row is offered in
    // LINE alone.
    const std::pair<CursorReadoutMode, bool> cursor[] = {
        {CursorReadoutMode::box, false}, {CursorReadoutMode::line, true}, {CursorReadoutMode::off, false}};
    for (auto [mode, colourRow] : cursor) {
        m.nextCursor();
        EXPECT_EQ(a.cursorReadoutMode.get(), mode);
        EXPECT_EQ(m.showsCursorColour(), colourRow);
    }
    a.spectrumTraceColormap = true;
    EXPECT_EQ(m.traceRowOpacity(), 0.4);
    a.spectrumTraceColormap = false;
    EXPECT_EQ(m.traceRowOpacity(), 1.0);
}

// Each row of the trace kind clears the engine's "initialized" flags when switched on, including
// those of other overlays, so that these start afresh. Switching off must leave the flags as they
// are, or the overlays still showing would lose what they have gathered.
TEST_F(DispTest, ATraceComingOnRestartsEveryOverlay) {
    SpectrumEngine e({-50, -60});
    DispModel m(a, &e.engine);
    const auto allFlags = [&](bool v) {
        e.engine.peakHoldInitialized = e.engine.minHoldInitialized = e.engine.averageInitialized = v;
        e.engine.peakDecayInitialized = e.engine.minDecayInitialized = e.engine.slowAvgInitialized = v;
    };
    for (const auto& row : DispModel::traceRows()) {
        if (row.kind != DispModel::SwitchKind::trace) continue;
        SCOPED_TRACE(row.label);
        allFlags(true);
        m.setSwitch(row, true);
        // A row holds a pointer to its switch in AppState, so the same loop can check the switch
        // of whichever row it is on.
        EXPECT_TRUE((a.*row.isOn).get());
        EXPECT_FALSE(e.engine.peakHoldInitialized || e.engine.averageInitialized || e.engine.slowAvgInitialized ||
                     e.engine.minDecayInitialized);
        allFlags(true);
        m.setSwitch(row, false);
        EXPECT_FALSE((a.*row.isOn).get());
        EXPECT_TRUE(e.engine.averageInitialized) << "switching off resets nothing";
    }
    // TRACE writes its switch without a reset.
    allFlags(true);
    m.setSwitch(DispModel::traceRows()[0], false);
    EXPECT_FALSE(a.showTrace.get());
    EXPECT_TRUE(e.engine.peakHoldInitialized);
}

TEST_F(DispTest, MemoryCapturesEachTimeItComesOn) {
    SpectrumEngine e({-50, -60, -70});
    DispModel m(a, &e.engine);
    // The row is picked by its position, and the label check stops the test at once if the order
    // of the rows changes.
    const auto& memory = DispModel::traceRows()[7];
    ASSERT_EQ(std::string(memory.label), "MEMORY");
    m.setSwitch(memory, true);
    EXPECT_TRUE(e.engine.memoryTraceInitialized);
    EXPECT_EQ(e.engine.memoryTraceBuffer, e.engine.spectrumBuffer);
    m.setSwitch(memory, false);
    // The live spectrum changes while MEMORY is off, which shows that the memory trace is a copy
    // and that only the next switch-on replaces it.
    e.engine.spectrumBuffer = {-1, -2, -3};
    EXPECT_EQ(e.engine.memoryTraceBuffer, (std::vector<float>{-50, -60, -70})) << "off keeps the captured trace";
    m.setSwitch(memory, true);
    EXPECT_EQ(e.engine.memoryTraceBuffer, (std::vector<float>{-1, -2, -3}));
}

// Trace math needs a captured memory trace and a grid around zero: reference 25 with ten divisions
// of 5 runs from 25 down to -25. The old reference and scale are saved on the way in and put back
// on the way out, which overrides changes made in between.
TEST_F(DispTest, TraceMinusMemory) {
    SpectrumEngine e({-50, -60});
    DispModel m(a, &e.engine);
    a.spectrumRefLevel = -10;
    a.spectrumScalePerDiv = 10;
    // No memory yet: captured, and MEMORY comes on.
    m.setTraceMath(true);
    EXPECT_TRUE(e.engine.memoryTraceInitialized);
    EXPECT_TRUE(a.showMemoryTrace.get());
    EXPECT_EQ(a.spectrumRefLevel.get(), 25.0f);
    EXPECT_EQ(a.spectrumScalePerDiv.get(), 5.0f);
    EXPECT_TRUE(a.showTraceMath.get());
    a.spectrumRefLevel = 0;  // changed meanwhile
    m.setTraceMath(false);
    EXPECT_EQ(a.spectrumRefLevel.get(), -10.0f);
    EXPECT_EQ(a.spectrumScalePerDiv.get(), 10.0f);
    EXPECT_FALSE(a.showTraceMath.get());

    // A captured trace with MEMORY off: MEMORY stays off and nothing is captured again.
    a.showMemoryTrace = false;
    e.engine.spectrumBuffer = {-1, -1};
    m.setTraceMath(true);
    EXPECT_FALSE(a.showMemoryTrace.get());
    EXPECT_EQ(e.engine.memoryTraceBuffer, (std::vector<float>{-50, -60}));

    // On from an earlier run (no saved levels): off restores nothing.
    a.traceMathSavedRef.reset();
    a.traceMathSavedScale.reset();
    a.spectrumRefLevel = -33;
    m.setTraceMath(false);
    EXPECT_EQ(a.spectrumRefLevel.get(), -33.0f);

    // Engine not set up: no capture, MEMORY still on.
    SpectrumEngine idle({-50});
    idle.engine.isSetUp = false;
    a.showMemoryTrace = false;
    DispModel(a, &idle.engine).setTraceMath(true);
    EXPECT_FALSE(idle.engine.memoryTraceInitialized);
    EXPECT_TRUE(a.showMemoryTrace.get());
}

// The picker's fourth component is dropped, so an opacity of 0.3 has no effect on the stored
// colour. A NaN in one component refuses the whole colour, and the other two are not stored
// either.
TEST_F(DispTest, PickedColoursDropTheirOpacity) {
    DispModel m(a, nullptr);
    const auto& peak = DispModel::traceRows()[1];
    m.pickColour(peak, {0.25f, 0.5f, 0.75f, 0.3f});
    EXPECT_EQ(a.peakHoldColor.get(), (RGBColor{0.25, 0.5, 0.75}));
    m.pickColour(peak, {std::nanf(""), 0.5f, 0.5f, 1});
    EXPECT_EQ(a.peakHoldColor.get(), (RGBColor{0.25, 0.5, 0.75}));
    m.pickColour(DispModel::frequencyRows()[1], {1, 0, 0, 1});
    EXPECT_EQ(a.demodFreqColor.get(), (RGBColor{1, 0, 0}));
}

// ---- DEMODULATOR ----------------------------------------------------------------------------

using DemodTest = UIStateTest;

// The settings show in every listed mode but OFF, and the pitch in CW alone. The S-meter needs two
// things at once: the hollowquest source and its connection in the streaming state.
TEST_F(DemodTest, SectionsFollowTheModeAndSource) {
    DemodModel m(a);
    const std::tuple<DemodMode, bool, bool> cases[] = {
        {DemodMode::off, false, false}, {DemodMode::usb, true, false}, {DemodMode::cw, true, true}, {DemodMode::wfm, true, false}};
    for (auto [mode, settings, pitch] : cases) {
        m.chooseMode(mode);
        EXPECT_EQ(m.showsSettings(), settings);
        EXPECT_EQ(m.showsPitch(), pitch);
    }
    EXPECT_FALSE(m.showsSMeter());
    a.source = SourceType::hollowquest;
    EXPECT_FALSE(m.showsSMeter());
    a.hollowquestConnectionState = TesmerConnectionState::streaming();
    EXPECT_TRUE(m.showsSMeter());
    // The hollowquest connection still counts as streaming here, so the change of source alone
    // must hide the meter.
    a.source = SourceType::tesmer;
    EXPECT_FALSE(m.showsSMeter());
}

// A passband belongs to its mode: USB starts at 300 to 2700, one step of 50 on each side makes it
// 350 to 2650, and this returns after a visit to LSB. The demodulator frequency moves to the
// centre only when coming from OFF; between two active modes it stays where the user put it.
TEST_F(DemodTest, ModesRememberTheirPassband) {
    DemodModel m(a);
    a.centerFrequency = 7.1e6;
    a.demodFrequency = 7.05e6;
    m.chooseMode(DemodMode::usb);
    EXPECT_EQ(a.demodFrequency.get(), 7.1e6) << "from OFF the demodulator moves to the centre";
    EXPECT_EQ(a.demodLoCut.get(), 300);
    m.stepLo(+1);
    m.stepHi(-1);
    a.demodFrequency = 7.12e6;
    m.chooseMode(DemodMode::lsb);
    EXPECT_EQ(a.demodFrequency.get(), 7.12e6);
    EXPECT_EQ(a.demodLoCut.get(), -2700);
    m.chooseMode(DemodMode::usb);
    EXPECT_EQ(a.demodLoCut.get(), 350);
    EXPECT_EQ(a.demodHiCut.get(), 2650);
    m.chooseMode(DemodMode::usb);  // the selected one again: nothing visible changes
    EXPECT_EQ(a.demodLoCut.get(), 350);
}

// Step and limits depend on the mode: LO moves by 1000 in NFM, 5000 in WFM and 50 in CW and USB.
// In NFM it stays between -15000 and -5000, so the first row cannot move up. Pitch runs from 400
// to 1000, the threshold from -160 to 0 and the slope from 0 to 10. Frequencies read in kHz from
// 1000 on and use U+2212 as their minus, while the threshold has a plain hyphen.
TEST_F(DemodTest, SteppersKeepTheirRanges) {
    struct Case {
        DemodMode mode;
        const char* which;
        double start;
        int direction;
        double expected;
        const char* text;  // the stepper's text after the step
    };
    const Case cases[] = {
        {DemodMode::nfm, "lo", -5000, +1, -5000, "\u22125.0 kHz"},
        {DemodMode::nfm, "lo", -5000, -1, -6000, "\u22126.0 kHz"},
        {DemodMode::nfm, "lo", -15000, -1, -15000, "\u221215.0 kHz"},
        {DemodMode::wfm, "lo", -50000, -1, -55000, "\u221255.0 kHz"},
        {DemodMode::wfm, "hi", 200000, +1, 200000, "200.0 kHz"},
        {DemodMode::cw, "lo", -250, -1, -300, "\u2212300 Hz"},
        {DemodMode::cw, "hi", 250, +1, 300, "300 Hz"},
        {DemodMode::usb, "lo", 2650, +1, 2700, "2.7 kHz"},  // may pass HI: the panel allows it
        {DemodMode::usb, "lo", 20000, +1, 20000, "20.0 kHz"},
        {DemodMode::cw, "pitch", 950, +1, 1000, "1.0 kHz"},
        {DemodMode::cw, "pitch", 1000, +1, 1000, "1.0 kHz"},
        {DemodMode::cw, "pitch", 400, -1, 400, "400 Hz"},
        {DemodMode::cw, "pitch", 750, -1, 700, "700 Hz"},
        {DemodMode::am, "thresh", -160, -1, -160, "-160"},
        {DemodMode::am, "thresh", -100, +1, -95, "-95"},
        {DemodMode::am, "thresh", 0, +1, 0, "0"},
        {DemodMode::am, "slope", 10, +1, 10, "10"},
        {DemodMode::am, "slope", 0, -1, 0, "0"},
        {DemodMode::am, "slope", 3, +1, 4, "4"},
    };
    DemodModel m(a);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.which) + " " + std::to_string(c.start));
        // The mode must be set before the start value, because entering a mode loads its passband
        // and would overwrite a cut written earlier.
        a.switchDemodMode(c.mode);
        const std::string w = c.which;
        if (w == "lo") {
            a.demodLoCut = c.start;
            m.stepLo(c.direction);
            EXPECT_EQ(a.demodLoCut.get(), c.expected);
            EXPECT_EQ(m.loStepper().text(), c.text);
        } else if (w == "hi") {
            a.demodHiCut = c.start;
            m.stepHi(c.direction);
            EXPECT_EQ(a.demodHiCut.get(), c.expected);
            EXPECT_EQ(m.hiStepper().text(), c.text);
        } else if (w == "pitch") {
            a.cwPitch = c.start;
            m.stepPitch(c.direction);
            EXPECT_EQ(a.cwPitch.get(), c.expected);
            EXPECT_EQ(m.pitchStepper().text(), c.text);
        } else if (w == "thresh") {
            a.demodAGCThreshold = static_cast<AppState::Int>(c.start);
            m.stepThreshold(c.direction);
            EXPECT_EQ(a.demodAGCThreshold.get(), c.expected);
            EXPECT_EQ(m.thresholdStepper().text(), c.text);
        } else {
            a.demodAGCSlope = static_cast<AppState::Int>(c.start);
            m.stepSlope(c.direction);
            EXPECT_EQ(a.demodAGCSlope.get(), c.expected);
            EXPECT_EQ(m.slopeStepper().text(), c.text);
        }
    }
    // Default passbands read with the minus sign U+2212 and no plus.
    a.switchDemodMode(DemodMode::off);
    // Without a saved filter, entering AM loads the default passband of -5000 to 5000, whatever
    // earlier rows did in this mode.
    a.clearSavedFilter(DemodMode::am);
    a.switchDemodMode(DemodMode::am);
    EXPECT_EQ(m.loStepper().text(), "\u22125.0 kHz");
    EXPECT_EQ(m.hiStepper().text(), "5.0 kHz");
}

TEST_F(DemodTest, BlankerDecayAndLevels) {
    DemodModel m(a);
    // The off state is labelled plain "NB", so the third tap is the one that returns to off and
    // the fourth starts the cycle again.
    const char* labels[] = {"NB1", "NB2", "NB", "NB1"};
    a.demodNBMode = NBMode::off;
    for (const char* l : labels) {
        m.nextBlanker();
        EXPECT_EQ(label(a.demodNBMode.get()), l);
    }
    m.chooseDecay(1000);
    EXPECT_EQ(a.demodAGCDecay.get(), 1000);

    a.demodSquelchLevel = 30;  // threshold -112 dB
    // The signal must be above the threshold to open the squelch; a signal equal to it leaves it
    // closed.
    const std::tuple<float, const char*, bool> squelch[] = {{-111, "-111", true}, {-113, "-113", false}, {-112, "-112", false}};
    for (auto [db, text, open] : squelch) {
        a.demodSquelchSignalDB = db;
        EXPECT_EQ(m.squelchText(), text);
        EXPECT_EQ(m.squelchOpen(), open) << db;
    }
    // The colour is chosen from the unrounded level and the text from the rounded one. So -79.6
    // reads "-80 dB" but is already green, and -99.9 reads "-100 dB" but is still yellow. The
    // limits themselves belong to the lower colour.
    const std::tuple<float, const char*, ThemeColor> meter[] = {{-80, "-80 dB", StandardColor::yellow},
                                                               {-79.6f, "-80 dB", StandardColor::green},
                                                               {-100, "-100 dB", StandardColor::gray},
                                                               {-99.9f, "-100 dB", StandardColor::yellow}};
    for (auto [db, text, colour] : meter) {
        a.hollowquestSMeterDB = db;
        EXPECT_EQ(m.sMeterText(), text);
        EXPECT_EQ(m.sMeterColor(), colour) << db;
    }
    // The value goes to the nearest step and stays within the limits: 47 / 5 = 9.4 gives 45, 48 /
    // 5 = 9.6 gives 50, and 101 ends at 100. The small tolerance is there because 0.01 has no
    // exact binary form.
    const std::tuple<double, double, double, double, double> snaps[] = {
        {0.234, 0, 1, 0.01, 0.23}, {47, 0, 100, 5, 45}, {48, 0, 100, 5, 50}, {-3, 0, 100, 1, 0}, {101, 0, 100, 1, 100}};
    for (auto [v, lo, hi, step, want] : snaps) EXPECT_NEAR(DemodModel::snap(v, lo, hi, step), want, 1e-12) << v;
}

}  // namespace
}  // namespace bm
