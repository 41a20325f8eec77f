// The DOPPLER page's model: source buttons, FIXED and RAMP steps and fields, START/STOP, the
// RIGCTLD rows and the status strip, with counted engine calls and a clock the test sets.
#include "state/doppler_ramp.h"
#include "ui/doppler/doppler_model.h"
#include "ui/panels/formatters.h"

#include "ui_fixture.h"

namespace bm {
namespace {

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
    EXPECT_EQ(m.sourceButtonText(DopplerSource::file), (DopplerText{"FILE", withOpacity(kMuted, 0.3)}));
    EXPECT_EQ(m.statusTexts(), (std::vector<DopplerText>{{"OFF", kMuted}, {"Source: OFF", withOpacity(kMuted, 0.6)}}));
    EXPECT_EQ(m.clockText(), "UTC 1700000000.250");
}

TEST_F(DopplerTest, SourceButtons) {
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
    a.dopplerBaseFrequency = 5.0;
    m.chooseSource(DopplerSource::fixed);
    EXPECT_EQ(a.dopplerBaseFrequency.get(), 5.0) << "only leaving RIGCTLD clears the base";
    m.chooseSource(DopplerSource::off);
    EXPECT_FALSE(m.enabled());
    EXPECT_EQ(m.sourceNote(), "Doppler correction disabled");
    a.dopplerSource = DopplerSource::file;
    EXPECT_EQ(m.sourceNote(), "Doppler file import \u2014 coming soon");
}

TEST_F(DopplerTest, FixedOffsetSteps) {
    m.chooseSource(DopplerSource::fixed);
    m.offsetDown();
    EXPECT_EQ(m.offsetReadout(), "-10.000 Hz");
    EXPECT_EQ(m.offsetFieldText(), "-10.0");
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

    m.zero();
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(resets, 2);
    EXPECT_TRUE(m.enabled());

    a.dopplerOffsetHz = -123456789.123;
    EXPECT_EQ(m.offsetReadout(), "-123456789.123 Hz");
}

TEST_F(DopplerTest, TypedOffsetAndRate) {
    struct Case {
        const char* text;
        bool accepted;
        double value;
    };
    const Case cases[] = {{"1e3", true, 1000},  {"-12.34", true, -12.34}, {"+7", true, 7},     {"25", true, 25},
                          {"abc", false, 0},    {" 5", false, 0},         {"5 Hz", false, 0},  {"5 ", false, 0},
                          {"", false, 0},       {"inf", false, 0},        {"-inf", false, 0},  {"nan", false, 0},
                          {"0x10", false, 0},   {"1e999", false, 0},      {"1,5", false, 0}};
    for (const auto& c : cases) {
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
    EXPECT_EQ(resets, 0);
}

TEST_F(DopplerTest, RampStartStopAndZero) {
    m.chooseSource(DopplerSource::ramp);
    const ThemeColor faint = withOpacity(kMuted, 0.6);
    EXPECT_EQ(m.statusTexts(), (std::vector<DopplerText>{{"ACTIVE", StandardColor::green},
                                                         {"Offset: +0.0 Hz", kMuted},
                                                         {"Source: RAMP", faint}}));
    EXPECT_EQ(m.startStopText(), "START");
    m.rateUp();
    EXPECT_EQ(m.rateFieldText(), "+1.00");
    m.nextRateStep();
    m.rateDown();
    EXPECT_EQ(m.rateFieldText(), "+0.90");
    const char* labels[] = {"0.01", "10", "1.0", "0.1"};
    for (const char* l : labels) {
        m.nextRateStep();
        EXPECT_EQ(m.rateStepLabel(), l);
    }

    a.dopplerRateHzPerSec = 10.0;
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
    for (int frame = 0; frame <= 180; ++frame) ramp.step(a, 100.0 + frame / 60.0);
    now += 3.4;
    EXPECT_NEAR(a.dopplerOffsetHz.get(), 30.0, 1e-6);
    EXPECT_EQ(m.elapsedText(), "3s");

    m.startStop();  // STOP: the offset stays, the correction stays on
    EXPECT_FALSE(a.dopplerRamping.get());
    EXPECT_TRUE(a.dopplerEnabled.get());
    EXPECT_FALSE(m.elapsedText());
    EXPECT_EQ(m.statusTexts().size(), 3u) << "no Rate: while stopped";
    EXPECT_NEAR(a.dopplerOffsetHz.get(), 30.0, 1e-6);

    m.startStop();
    EXPECT_EQ(m.elapsedText(), "0s");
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
    const std::pair<double, DopplerText> bases[] = {{145825000.0, {"145.825 MHz", DopplerModel::orange}},
                                                    {0.0, {"awaiting first command", half}},
                                                    {-5.0, {"awaiting first command", half}},
                                                    {std::nan(""), {"awaiting first command", half}}};
    for (const auto& [b, text] : bases) {
        a.dopplerBaseFrequency = b;
        EXPECT_EQ(m.baseText(), text);
    }
    const std::pair<double, DopplerText> offsets[] = {{0.0, {"+0.0 Hz", kMuted}},
                                                      {0.1, {"+0.1 Hz", kMuted}},
                                                      {-0.1, {"-0.1 Hz", kMuted}},
                                                      {0.11, {"+0.1 Hz", DopplerModel::blue}},
                                                      {-2345.67, {"-2345.7 Hz", DopplerModel::blue}}};
    for (const auto& [o, text] : offsets) {
        a.dopplerOffsetHz = o;
        EXPECT_EQ(m.rigOffsetText(), text) << o;
    }
    a.sampleRate = 2e6;
    EXPECT_EQ(m.retuneText(), "\u00B1800 kHz");
    a.sampleRate = 0.0;
    EXPECT_EQ(m.retuneText(), "\u2014");

    struct Server {
        bool enabled;
        std::int64_t clients;
        DopplerText text;
    };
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
    m.reset();
    EXPECT_EQ(rigResets, 1);
}

}  // namespace
}  // namespace bm
