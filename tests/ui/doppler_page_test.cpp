// The DOPPLER page's model: source buttons, FIXED and RAMP steps and fields, START/STOP, the
// RIGCTLD rows and the status strip, with counted engine calls and a clock the test sets.
#include "state/doppler_ramp.h"
#include "ui/doppler/doppler_model.h"
#include "ui/doppler/doppler_page.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/window/layout.h"
#include "values/enum_traits.h"

#include "ui_fixture.h"

#include <imgui.h>

namespace bm {
namespace {

// Drives the model without an engine or a real clock. The three callbacks only count: phase
// resets, server starts and rig resets, in that order. The counters and the time are declared
// before the model, so they are initialised by the time it is built, and the clock callback reads
// the time at each call, so a test moves time by changing `now`.
class DopplerTest : public UIStateTest {
protected:
    int resets = 0, starts = 0, rigResets = 0;
    double now = 1'700'000'000.25;
    DopplerModel m{a, {[this] { ++resets; }, [this] { ++starts; }, [this] { ++rigResets; }}, [this] { return now; }};
};

const ThemeColor kMuted = AppTheme::labelMuted;

TEST_F(DopplerTest, StartsDisabled) {
    EXPECT_EQ(m.offsetReadout(), "+0.000 Hz");
    EXPECT_FALSE(m.enabled());
    EXPECT_EQ(m.sourceNote(), "Doppler correction disabled");
    EXPECT_EQ(m.offsetStepLabel(), "10");
    EXPECT_EQ(m.rateStepLabel(), "1.0");
    EXPECT_EQ(m.sourceButtonText(DopplerSource::off), (DopplerText{"OFF", StandardColor::green}));
    EXPECT_EQ(m.sourceButtonText(DopplerSource::fixed), (DopplerText{"FIXED", kMuted}));
    // FILE is fainter than the other unselected buttons, 0.3 opacity against full, because it
    // can't be chosen.
    EXPECT_EQ(m.sourceButtonText(DopplerSource::file), (DopplerText{"FILE", withOpacity(kMuted, 0.3)}));
    EXPECT_EQ(m.statusTexts(), (std::vector<DopplerText>{{"OFF", kMuted}, {"Source: OFF", withOpacity(kMuted, 0.6)}}));
    // The quarter second is exact in a double even at this size, so the three decimals can be
    // compared as text.
    EXPECT_EQ(m.clockText(), "UTC 1700000000.250");
}

TEST_F(DopplerTest, SourceButtons) {
    // Leftovers of an earlier ramp, set so that the zeros checked below come from choosing the
    // source and not from the defaults.
    a.dopplerOffsetHz = 55.0;
    a.dopplerRateHzPerSec = 2.0;
    a.dopplerRamping = true;
    m.chooseSource(DopplerSource::fixed);
    EXPECT_TRUE(m.enabled());
    EXPECT_FALSE(a.dopplerRamping.get());
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(a.dopplerRateHzPerSec.get(), 0.0);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(m.sourceButtonText(DopplerSource::fixed).color, StandardColor::green);
    EXPECT_FALSE(m.sourceNote());

    // FILE changes nothing at all.
    a.dopplerOffsetHz = 12.0;
    m.chooseSource(DopplerSource::file);
    EXPECT_EQ(a.dopplerSource.get(), DopplerSource::fixed);
    EXPECT_EQ(a.dopplerOffsetHz.get(), 12.0);
    EXPECT_EQ(resets, 1);

    // The selected one again zeroes and resets.
    m.chooseSource(DopplerSource::fixed);
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(resets, 2);

    // RIGCTLD: base to the kilohertz, IQ tune, server started once.
    a.centerFrequency = 145825500.0;
    m.chooseSource(DopplerSource::rigctld);
    EXPECT_EQ(a.dopplerBaseFrequency.get(), 145826000.0);
    EXPECT_TRUE(a.rigctldIQTune.get());
    EXPECT_TRUE(a.rigctldEnabled.get());
    EXPECT_EQ(starts, 1);
    m.chooseSource(DopplerSource::rigctld);
    EXPECT_EQ(starts, 1) << "a running server is not restarted";
    m.chooseSource(DopplerSource::ramp);
    EXPECT_EQ(a.dopplerBaseFrequency.get(), 0.0);
    // Set by hand after RAMP has cleared it, so that going from RAMP to FIXED can show that the
    // base is kept.
    a.dopplerBaseFrequency = 5.0;
    m.chooseSource(DopplerSource::fixed);
    EXPECT_EQ(a.dopplerBaseFrequency.get(), 5.0) << "only leaving RIGCTLD clears the base";
    m.chooseSource(DopplerSource::off);
    EXPECT_FALSE(m.enabled());
    EXPECT_EQ(m.sourceNote(), "Doppler correction disabled");
    // Written straight to the state, because chooseSource ignores FILE and would never bring up
    // this note.
    a.dopplerSource = DopplerSource::file;
    EXPECT_EQ(m.sourceNote(), "Doppler file import \u2014 coming soon");
}

TEST_F(DopplerTest, FixedOffsetSteps) {
    m.chooseSource(DopplerSource::fixed);
    m.offsetDown();
    EXPECT_EQ(m.offsetReadout(), "-10.000 Hz");
    EXPECT_EQ(m.offsetFieldText(), "-10.0");
    // From the initial 10 the steps run 1, 0.1, 1k, 100 and back to 10. Seven presses go once
    // round and stop at 0.1, the step the five presses below add.
    const char* labels[] = {"1", "0.1", "1k", "100", "10", "1", "0.1"};
    for (const char* l : labels) {
        m.nextOffsetStep();
        EXPECT_EQ(m.offsetStepLabel(), l);
    }
    a.dopplerOffsetHz = 0.0;
    for (int i = 0; i < 5; ++i) m.offsetUp();
    EXPECT_EQ(m.offsetFieldText(), "+0.5");
    EXPECT_EQ(m.offsetReadout(), "+0.500 Hz");
    EXPECT_EQ(resets, 1) << "steps reset no phase";
    EXPECT_EQ(a.dopplerSource.get(), DopplerSource::fixed);

    // Zeroing does reset the phase, unlike stepping, and it leaves the correction switched on.
    m.zero();
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(resets, 2);
    EXPECT_TRUE(m.enabled());

    // Nine whole digits and three decimals must both survive, with no switch to an exponent or to
    // kHz.
    a.dopplerOffsetHz = -123456789.123;
    EXPECT_EQ(m.offsetReadout(), "-123456789.123 Hz");
}

TEST_F(DopplerTest, TypedOffsetAndRate) {
    struct Case {
        const char* text;
        bool accepted;
        double value;
    };
    // Only a whole, finite decimal number is taken. A space on either side, a unit, a decimal
    // comma, hex, and a value too large for a double such as 1e999 are refused, while an exponent
    // and a leading plus are fine.
    const Case cases[] = {{"1e3", true, 1000},  {"-12.34", true, -12.34}, {"+7", true, 7},     {"25", true, 25},
                          {"abc", false, 0},    {" 5", false, 0},         {"5 Hz", false, 0},  {"5 ", false, 0},
                          {"", false, 0},       {"inf", false, 0},        {"-inf", false, 0},  {"nan", false, 0},
                          {"0x10", false, 0},   {"1e999", false, 0},      {"1,5", false, 0}};
    for (const auto& c : cases) {
        // Both fields get a known value before each case, so a refused text can be seen to leave 3
        // and 4 in place.
        a.dopplerOffsetHz = 3.0;
        a.dopplerRateHzPerSec = 4.0;
        EXPECT_EQ(m.commitOffset(c.text), c.accepted) << c.text;
        EXPECT_EQ(a.dopplerOffsetHz.get(), c.accepted ? c.value : 3.0) << c.text;
        EXPECT_EQ(m.commitRate(c.text), c.accepted) << c.text;
        EXPECT_EQ(a.dopplerRateHzPerSec.get(), c.accepted ? c.value : 4.0) << c.text;
    }
    a.dopplerOffsetHz = 1000.0;
    EXPECT_EQ(m.offsetFieldText(), "+1000.0");
    a.dopplerRateHzPerSec = -1.25;
    EXPECT_EQ(m.rateFieldText(), "-1.25");
    // None of the typed entries, taken or refused, resets the phase.
    EXPECT_EQ(resets, 0);
}

TEST_F(DopplerTest, RampStartStopAndZero) {
    m.chooseSource(DopplerSource::ramp);
    const ThemeColor faint = withOpacity(kMuted, 0.6);
    // Choosing RAMP does not start it, so the strip has three texts. Once it runs, a Rate text
    // goes in at index 2, ahead of the source.
    EXPECT_EQ(m.statusTexts(), (std::vector<DopplerText>{{"ACTIVE", StandardColor::green},
                                                         {"Offset: +0.0 Hz", kMuted},
                                                         {"Source: RAMP", faint}}));
    EXPECT_EQ(m.startStopText(), "START");
    m.rateUp();
    EXPECT_EQ(m.rateFieldText(), "+1.00");
    // The step goes from 1.0 to 0.1, so one press down takes the rate from 1.00 to 0.90.
    m.nextRateStep();
    m.rateDown();
    EXPECT_EQ(m.rateFieldText(), "+0.90");
    // Four presses from 0.1 go through all four steps and end on 0.1 again.
    const char* labels[] = {"0.01", "10", "1.0", "0.1"};
    for (const char* l : labels) {
        m.nextRateStep();
        EXPECT_EQ(m.rateStepLabel(), l);
    }

    a.dopplerRateHzPerSec = 10.0;
    // Choosing RAMP may already have counted a reset, so the start is measured against this
    // number.
    const int before = resets;
    m.startStop();
    EXPECT_TRUE(a.dopplerRamping.get());
    EXPECT_TRUE(a.dopplerEnabled.get());
    EXPECT_EQ(m.rampStartTime(), now);
    EXPECT_EQ(resets, before + 1);
    EXPECT_EQ(m.startStopText(), "STOP");
    EXPECT_EQ(m.elapsedText(), "0s");
    EXPECT_EQ(m.statusTexts()[2], (DopplerText{"Rate: +10.00 Hz/s", kMuted}));

    // The engine's frame pass advances the offset: about 3 s at 10 Hz/s.
    DopplerRamp ramp;
    // 181 calls make 180 steps of 1/60 s, since the first call has no earlier time to measure
    // from: 3 s × 10 Hz/s = 30 Hz. These times start at 100 and have nothing to do with `now`,
    // which only feeds the elapsed text.
    for (int frame = 0; frame <= 180; ++frame) ramp.step(a, 100.0 + frame / 60.0);
    // 3.4 s is shown as "3s", in whole seconds. The offset does not follow this clock, so it stays
    // at 30.
    now += 3.4;
    EXPECT_NEAR(a.dopplerOffsetHz.get(), 30.0, 1e-6);
    EXPECT_EQ(m.elapsedText(), "3s");

    m.startStop();  // STOP: the offset stays, the correction stays on
    EXPECT_FALSE(a.dopplerRamping.get());
    EXPECT_TRUE(a.dopplerEnabled.get());
    EXPECT_FALSE(m.elapsedText());
    EXPECT_EQ(m.statusTexts().size(), 3u) << "no Rate: while stopped";
    EXPECT_NEAR(a.dopplerOffsetHz.get(), 30.0, 1e-6);

    // A new start takes the current time as its beginning, so the earlier 3 s are not carried
    // over.
    m.startStop();
    EXPECT_EQ(m.elapsedText(), "0s");
    // Zero ends the ramp and clears the offset but keeps the rate, so the next START runs at 10
    // Hz/s again.
    m.rampZero();
    EXPECT_FALSE(a.dopplerRamping.get());
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(a.dopplerRateHzPerSec.get(), 10.0);
    EXPECT_EQ(m.startStopText(), "START");

    // A source button ends a running ramp.
    m.startStop();
    m.chooseSource(DopplerSource::fixed);
    EXPECT_FALSE(a.dopplerRamping.get());
}

TEST_F(DopplerTest, RigctldRows) {
    const ThemeColor half = withOpacity(kMuted, 0.5);
    // Any base that is not above zero, NaN included, means that no frequency has come in yet.
    const std::pair<double, DopplerText> bases[] = {{145825000.0, {"145.825 MHz", DopplerModel::orange}},
                                                    {0.0, {"awaiting first command", half}},
                                                    {-5.0, {"awaiting first command", half}},
                                                    {std::nan(""), {"awaiting first command", half}}};
    for (const auto& [b, text] : bases) {
        a.dopplerBaseFrequency = b;
        EXPECT_EQ(m.baseText(), text);
    }
    // The colour follows the stored value, not the printed one: 0.1 and 0.11 both read "+0.1 Hz",
    // but only the second is beyond the 0.1 Hz limit and turns blue.
    const std::pair<double, DopplerText> offsets[] = {{0.0, {"+0.0 Hz", kMuted}},
                                                      {0.1, {"+0.1 Hz", kMuted}},
                                                      {-0.1, {"-0.1 Hz", kMuted}},
                                                      {0.11, {"+0.1 Hz", DopplerModel::blue}},
                                                      {-2345.67, {"-2345.7 Hz", DopplerModel::blue}}};
    for (const auto& [o, text] : offsets) {
        a.dopplerOffsetHz = o;
        EXPECT_EQ(m.rigOffsetText(), text) << o;
    }
    // The reach is 0.4 of the sample rate to either side: 0.4 × 2 MHz = 800 kHz. With no sample
    // rate there is nothing to work out, and a dash is shown.
    a.sampleRate = 2e6;
    EXPECT_EQ(m.retuneText(), "\u00B1800 kHz");
    a.sampleRate = 0.0;
    EXPECT_EQ(m.retuneText(), "\u2014");

    struct Server {
        bool enabled;
        std::int64_t clients;
        DopplerText text;
    };
    // A disabled server reads OFF even with clients still counted, so the flag is checked before
    // the count. One client takes the singular.
    const Server servers[] = {{false, 0, {"OFF", StandardColor::red}},
                              {false, 2, {"OFF", StandardColor::red}},
                              {true, 0, {"listening on :4532", StandardColor::yellow}},
                              {true, 1, {"1 client on :4532", StandardColor::green}},
                              {true, 3, {"3 clients on :4532", StandardColor::green}}};
    for (const auto& s : servers) {
        a.rigctldEnabled = s.enabled;
        a.rigctldClients = s.clients;
        EXPECT_EQ(m.serverText(), s.text);
    }
    EXPECT_EQ(m.modeTexts(), (std::vector<DopplerText>{{"Classic (legacy set_freq)", kMuted}}));
    a.satProtoArmed = true;
    a.satProtoBirdName = "";
    EXPECT_EQ(m.modeTexts(), (std::vector<DopplerText>{
                                 {"SAT_PROTO v1", StandardColor::green}, {"\u2022", kMuted}, {"", DopplerModel::orange}}));

    EXPECT_TRUE(m.resetOnConnect());
    m.toggleResetOnConnect();
    EXPECT_FALSE(a.rigctldResetOnConnect.get());
    // Goes through the third callback, which has its own counter, separate from the phase resets.
    m.reset();
    EXPECT_EQ(rigResets, 1);
}

// The comparisons are strict, so rectangles that only share an edge do not overlap: one ending at
// x = 10 is clear of one starting at 10.
bool intersect(const UIRect& a, const UIRect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

// The small tolerance absorbs rounding in the layout sums, so a control flush with the page's edge
// still counts as inside.
bool inside(const UIRect& r, const UIRect& page) {
    return r.x >= page.x - 1e-9 && r.y >= page.y - 1e-9 && r.right() <= page.right() + 1e-9 && r.bottom() <= page.bottom() + 1e-9;
}

// The page drawn by a real ImGui context with the program's fonts, as on screen.
class DopplerPageDrawTest : public UIStateTest {
protected:
    // There is no renderer here, so the font atlas has to be built by hand: ImGui needs it ready
    // before the first NewFrame, and asking for its pixels builds it. The display is larger than
    // any page the tests draw, and with no ini file nothing is read from or left on disk.
    void SetUp() override {
        ImGui::CreateContext();
        Fonts::load(1.0f);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(4000, 2400);
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // Runs one ImGui frame with the page in a window that covers the display. Input is set before
    // NewFrame because ImGui takes it in there. The default mouse position lies off every control.
    // EndFrame is enough, since the tests read the page's recorded rectangles and texts and never
    // its pixels.
    void frame(const UIRect& pageRect, ImVec2 mouse = {-1, -1}, bool down = false, const char* typed = nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        if (typed) io.AddInputCharactersUTF8(typed);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##window", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        page.draw(pageRect, 1.0 / 60);
        ImGui::End();
        ImGui::PopStyleVar();
        ImGui::EndFrame();
    }
    // Types `text` into the field `key` (a click into it first).
    void typeInto(const UIRect& pageRect, const std::string& key, const char* text) {
        // The rectangles come from the last drawn frame, so the page must have been drawn in the
        // right mode first; `at` throws for a field that is not on it.
        const UIRect r = page.hitRects().at(key);
        const ImVec2 at{static_cast<float>(r.x + r.w / 2), static_cast<float>(r.y + r.h / 2)};
        // Press and release take a frame each, since ImGui sees a click as a change between
        // frames. The text follows only when the field has the focus, and the last frame runs
        // without input.
        frame(pageRect, at, true);
        frame(pageRect, at, false);
        frame(pageRect, {-1, -1}, false, text);
        frame(pageRect);
    }

    double now = 1'700'000'000.25;
    DopplerPage page{a, DopplerEngineCalls{}, [this] { return now; }};
};

// Every control and text of each mode inside the page and clear of every other, at every page
// height from the smallest window's (1229 x 640, a 207-pt page) up and at widths from its up:
// the rows flow into columns beside the readout where the page is too low to stack them.
TEST_F(DopplerPageDrawTest, EveryControlAndTextOnThePageAndClearOfTheOthersAtEverySize) {
    // The longest texts each row shows: a refused typed offset and rate, a running ramp, a bird.
    a.dopplerRateHzPerSec = -1000.25;
    a.rigctldEnabled = true;
    a.rigctldClients = 3;
    a.rigctldPort = 65535;
    a.satProtoArmed = true;
    a.satProtoBirdName = "ISS (ZARYA)";
    // Gives a long retune text: 0.4 × 61.44 MHz = 24576 kHz.
    a.sampleRate = 61.44e6;
    LayoutInputs in;
    in.displayMode = DisplayMode::doppler;
    const UIRect tall = computeLayout(1400, 900, in).page;
    std::map<DopplerSource, bool> columnsSeen;
    int checked = 0;
    for (DopplerSource mode : allCases<DopplerSource>()) {
        // Set directly: chooseSource would ignore FILE, and for the other modes it would clear the
        // offset and rate prepared above.
        a.dopplerSource = mode;
        frame(tall);
        // "x" is not a number, so the refusal message takes up its room on the page during the
        // sweep.
        if (mode == DopplerSource::fixed) typeInto(tall, "fixed:field", "x");
        if (mode == DopplerSource::ramp) {
            typeInto(tall, "ramp:field", "x");
            page.model().startRamp();
        }
        a.dopplerOffsetHz = -123456789.123;
        for (double w : {1229.0, 1280.0, 1366.0, 1400.0, 1920.0}) {
            // Each height is tried because a clash may appear at a single one, around the switch
            // between stacked rows and columns. That makes 701 heights × 5 widths = 3505 pages for
            // each mode.
            for (double h = 640; h <= 1340; h += 1) {
                const UIRect p = computeLayout(w, h, in).page;
                // Must come before the rectangles are read, as they describe the latest frame
                // only.
                frame(p);
                SCOPED_TRACE(::testing::Message() << rawValue(mode) << " on a " << p.w << " x " << p.h << " page");
                std::vector<std::pair<std::string, UIRect>> all(page.hitRects().begin(), page.hitRects().end());
                for (const auto& t : page.texts()) all.push_back({"text '" + t.text + "'", t.rect});
                // An empty page would pass the checks below without testing anything, so a button
                // that every mode has must be there.
                ASSERT_GE(page.hitRects().count("source:OFF"), 1u);
                for (std::size_t i = 0; i < all.size(); ++i) {
                    ASSERT_TRUE(inside(all[i].second, p)) << all[i].first << " off the page";
                    // Starts at i + 1, so each pair is compared once and no rectangle is compared
                    // with itself.
                    for (std::size_t j = i + 1; j < all.size(); ++j)
                        ASSERT_FALSE(intersect(all[i].second, all[j].second)) << all[i].first << " over " << all[j].first;
                }
                // The last control of each mode. If it is present, the rows were not cut short to
                // make them fit.
                const char* last = mode == DopplerSource::fixed ? "fixed:zero"
                                   : mode == DopplerSource::ramp  ? "ramp:zero"
                                   : mode == DopplerSource::rigctld ? "rigctld:reset"
                                                                    : "source:FILE";
                ASSERT_EQ(page.hitRects().count(last), 1u) << last;
                // Remembers whether the mode used columns at any size. The check after the sweep
                // needs this for every mode; otherwise only the stacked layout would have been
                // tested.
                columnsSeen[mode] = columnsSeen[mode] || dopplerLayout(p, mode).columns;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10000);
    for (DopplerSource mode : allCases<DopplerSource>()) EXPECT_TRUE(columnsSeen[mode]) << rawValue(mode);
    // The texts the sweep meant to draw were drawn.
    a.dopplerSource = DopplerSource::ramp;
    // Back to the ramp after the other modes: the refusal message is still there, and the clock
    // has not moved since the start, so the elapsed text is "0s".
    frame(tall);
    const auto drawn = [&](const std::string& t) {
        return std::any_of(page.texts().begin(), page.texts().end(), [&](const auto& x) { return x.text == t; });
    };
    EXPECT_TRUE(drawn("not a number: rate kept"));
    EXPECT_TRUE(drawn("0s"));
}

// At 1400 x 900 every mode stacks under the readout as it always has: the source buttons under
// the clock, the mode's rows under them, the RIGCTLD buttons above the strip.
TEST_F(DopplerPageDrawTest, ATallPageStacksAsBefore) {
    LayoutInputs in;
    in.displayMode = DisplayMode::doppler;
    const UIRect p = computeLayout(1400, 900, in).page;
    for (DopplerSource mode : allCases<DopplerSource>()) {
        SCOPED_TRACE(rawValue(mode));
        EXPECT_FALSE(dopplerLayout(p, mode).columns);
    }
    a.dopplerSource = DopplerSource::rigctld;
    frame(p);
    const auto& r = page.hitRects();
    EXPECT_EQ(r.at("source:OFF").x, p.x + 16);
    EXPECT_EQ(r.at("source:OFF").y, p.y + 138);
    // 138 to the source buttons, 38 and 22 more to the first row, then five rows of 32: 358 below
    // the page's top.
    EXPECT_EQ(r.at("rigctld:chip").y, p.y + 138 + 38 + 22 + 5 * 32);
    EXPECT_EQ(r.at("rigctld:chip").right(), p.right() - 16);
    EXPECT_EQ(r.at("rigctld:reset").bottom(), p.y + 138 + 38 + 22 + 5 * 32 + 25 + 16 + 29);
    // The buttons may touch the strip but not run into it.
    EXPECT_LE(r.at("rigctld:reset").bottom(), r.at("strip").y);
    a.dopplerSource = DopplerSource::fixed;
    frame(p);
    EXPECT_EQ(page.hitRects().at("fixed:zero").y, p.y + 138 + 38 + 8 + 22 + 14 - 10);
}

}  // namespace
}  // namespace bm
