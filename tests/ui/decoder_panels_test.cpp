// The ADSB and AIS panels' models: the rows each state shows, the entries they accept, the
// list rows drawn from decoder table entries, and the line shown while no IQ source feeds a
// decoder that is switched on or while its start is refused.
#include "decoders/adsb/adsb_aircraft.h"
#include "decoders/ais/ais_vessel.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/function_panels/decoder_panels.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace bm {
namespace {

using namespace std::chrono_literals;

// Leaves out flexible items, so positions in this list can differ from positions in the row: the
// colour checks below index line1 and line2 themselves, where flexible items count.
std::vector<std::string> texts(const std::vector<TextItem>& items) {
    std::vector<std::string> out;
    for (const auto& t : items)
        if (!t.flexible) out.push_back(t.text);
    return out;
}

class ADSBPanelTest : public UIStateTest {
protected:
    // The model asks for this through its lambda instead of keeping a value, so a test can change
    // it after the model is built and the next rows() sees it.
    bool running = true;
    ADSBPanelModel m{a, [this] { return running; }};
    bool has(const std::string& label) { return findRow(m.rows(), label) != nullptr; }
    std::string value(const std::string& label) {
        // Held in a local because findRow returns a pointer into it. A row that isn't there gives
        // "<absent>", which fails a comparison without a null dereference.
        const auto rows = m.rows();
        const FRow* r = findRow(rows, label);
        return r ? r->value : "<absent>";
    }
};

TEST_F(ADSBPanelTest, RowsOfEachModeAndState) {
    for (const char* always : {"ADS-B DECODER", "Decoder", "Mode", "IQ Filter", "Position", "BEAST FEED", "Server", "Port"})
        EXPECT_TRUE(has(always)) << always;
    for (const char* off : {"Status", "Total", "Clients", "AIRCRAFT", "Listening..."}) EXPECT_FALSE(has(off)) << off;
    m.toggleDecoder();
    EXPECT_TRUE(a.adsbActive.get());
    EXPECT_EQ(value("Status"), "0 aircraft \u2022 0 msg/s");
    EXPECT_EQ(value("Total"), "0 messages");
    EXPECT_EQ(value("Clients"), "0 connected");
    EXPECT_TRUE(has("Listening..."));
    EXPECT_FALSE(has("AIRCRAFT"));
    EXPECT_FALSE(has("CRC scan"));
    m.chooseMode(ADSBDecoderMode::crc);
    a.adsbCrcScanMsgs = 42;
    EXPECT_EQ(value("CRC scan"), "42 raw matches");
    m.chooseMode(ADSBDecoderMode::both);
    a.adsbPreambleOnlyMsgs = 30;
    a.adsbBothMsgs = 10;
    a.adsbCrcOnlyMsgs = 5;
    EXPECT_EQ(value("Preamble only"), "30");
    EXPECT_EQ(value("CRC bonus"), "+12.5%");
    EXPECT_FALSE(has("CRC scan"));
    m.toggleServer();
    // The server starts switched on, which is why Clients was listed above; one toggle takes the
    // row away while the decoder stays on.
    EXPECT_FALSE(has("Clients"));
    // Segment buttons show the stored choice.
    const auto rows = m.rows();
    EXPECT_EQ(findButton(rows, "BOTH")->color, StandardColor::green);
    EXPECT_EQ(findButton(rows, "PRE")->color, AppTheme::labelMuted);
    m.setFilter(true);
    EXPECT_TRUE(a.adsbFilterEnabled.get());
}

TEST_F(ADSBPanelTest, SwitchedOnWithoutAnIQSourceSaysSo) {
    m.toggleDecoder();
    running = false;
    EXPECT_FALSE(has("Listening..."));
    EXPECT_TRUE(has(kNoIQSourceText));
    running = true;
    EXPECT_TRUE(has("Listening..."));
}

TEST(ADSBPanelTexts, CrcBonus) {
    // The share is CRC-only messages over those the preamble found: 5 / (30 + 10) = 12.5%. With
    // both of those at zero there is nothing to divide by, and the result is +0.0% even for 99
    // CRC-only messages.
    EXPECT_EQ(ADSBPanelModel::crcBonus(30, 10, 5), "+12.5%");
    EXPECT_EQ(ADSBPanelModel::crcBonus(0, 0, 99), "+0.0%");
    EXPECT_EQ(ADSBPanelModel::crcBonus(1, 0, 0), "+0.0%");
}

TEST_F(ADSBPanelTest, PositionAndPortEntries) {
    m.commitPosition("51.5, -0.12");
    EXPECT_EQ(value("Position"), "51.5000, -0.1200");
    // Exactly two finite numbers are needed. Decimal commas split "51,5, -0,12" into four parts,
    // and nan and inf are turned down although they can be read as floating-point values. A
    // rejected entry changes neither coordinate, so the values of the good entry above stay.
    for (const char* bad : {"51.5", "1, 2, 3", "51,5, -0,12", "abc, 1", "1, abc", "nan, 1", "1, inf"}) {
        m.commitPosition(bad);
        EXPECT_EQ(a.adsbObserverLat.get(), 51.5) << bad;
        EXPECT_EQ(a.adsbObserverLon.get(), -0.12) << bad;
    }
    // The order matters, since a rejected entry leaves the port from the row before: 1023, 65536
    // and -30005 all keep 65535. The range is 1024 to 65535, and a leading plus or zero is
    // accepted.
    const std::vector<std::pair<std::string, std::int64_t>> ports{{"30005", 30005}, {"1024", 1024}, {"65535", 65535}, {"1023", 65535},
                                                                   {"65536", 65535}, {"-30005", 65535}, {"+30006", 30006}, {"030007", 30007}};
    for (const auto& [t, p] : ports) {
        m.commitPort(t);
        EXPECT_EQ(a.adsbBeastPort.get(), p) << t;
    }
}

TEST(ADSBPanelTexts, AircraftRows) {
    const auto now = std::chrono::system_clock::now();
    ADSBAircraft ac;
    ac.icao = 0xABC123;
    ac.callsign = "BAW12  ";
    ac.altitude = 1200;
    ac.speed = 250;
    ac.heading = 359.9;
    ac.verticalRate = -1344;
    // A fifth of a degree of latitude on the same meridian is 0.2 × 60 = 12 nautical miles, the
    // distance expected in the first line.
    ac.latitude = ADSBAircraft::observerLat + 0.2;
    ac.longitude = ADSBAircraft::observerLon;
    ac.lastSeen = now - 30s;
    FRow r = ADSBPanelModel::aircraftRow(ac, now);
    EXPECT_EQ(texts(r.line1), (std::vector<std::string>{"BAW12", "12 nm", "1200 ft"}));
    // The heading is cut and not rounded (359.9 gives 359, not 360), and the vertical rate becomes
    // an arrow for its sign followed by its magnitude.
    EXPECT_EQ(texts(r.line2), (std::vector<std::string>{"250 kt", "359\u00B0", "\u21931344", "ABC123"}));
    EXPECT_EQ(r.line1[0].color, StandardColor::white) << "30 s is not stale";
    EXPECT_EQ(r.line2[2].color, StandardColor::orange);
    ac.verticalRate = 640;
    // `now` is passed in, so the age is exact: 30 s still counts as fresh and 30.1 s doesn't.
    ac.lastSeen = now - 30100ms;
    r = ADSBPanelModel::aircraftRow(ac, now);
    EXPECT_EQ(texts(r.line2)[2], "\u2191640");
    EXPECT_EQ(r.line1[0].color, withOpacity(AppTheme::labelMuted, 0.4)) << "stale after 30 s";
    // With no callsign the ICAO address takes its place, padded to six hex digits, and so appears
    // on both lines. A vertical rate of zero shows no arrow.
    ADSBAircraft bare;
    bare.icao = 0x00000F;
    bare.verticalRate = 0;
    bare.lastSeen = now;
    r = ADSBPanelModel::aircraftRow(bare, now);
    EXPECT_EQ(texts(r.line1), std::vector<std::string>{"00000F"});
    EXPECT_EQ(texts(r.line2), std::vector<std::string>{"00000F"});
}

class AISPanelTest : public UIStateTest {
protected:
    bool running = true;
    AISPanelModel m{a, [this] { return running; }};
    bool has(const std::string& label) { return findRow(m.rows(), label) != nullptr; }
};

TEST(AISPanelTexts, AdvisoryRule) {
    struct Case {
        double rate, cf;
        std::optional<std::string> text;
        ThemeColor color;
    };
    const std::string tune = "Tune to 162.000 MHz. The two AIS channels sit at \u00B125 kHz either side of it (161.975 / 162.025).";
    // The tuning hint starts at 30 kHz off 162 MHz: 29999 Hz below is accepted, 30000 Hz above
    // isn't. Under 96 kS/s the rate message appears instead, in S/s where rounding would mislead:
    // 95500 would round to 96 kS/s, the very limit it misses, while 95499 rounds to 95 and keeps
    // the short form.
    const std::vector<Case> cases{
        {96000, 162e6, std::nullopt, {}},
        {96000, 162e6 - 29999, std::nullopt, {}},
        {96000, 162e6 + 30000, tune, StandardColor::orange},
        {2400000, 100e6, tune, StandardColor::orange},
        {48000, 162e6, "Sample rate 48 kS/s is too low \u2014 AIS needs \u2265 96 kS/s to span both channels.", StandardColor::red},
        // Just short of the limit the rate never reads as the limit it fails.
        {95999, 162e6, "Sample rate 95999 S/s is too low \u2014 AIS needs \u2265 96000 S/s to span both channels.", StandardColor::red},
        {95500, 162e6, "Sample rate 95500 S/s is too low \u2014 AIS needs \u2265 96000 S/s to span both channels.", StandardColor::red},
        {95999.96, 162e6, "Sample rate 95999.96 S/s is too low \u2014 AIS needs \u2265 96000 S/s to span both channels.", StandardColor::red},
        {95499, 162e6, "Sample rate 95 kS/s is too low \u2014 AIS needs \u2265 96 kS/s to span both channels.", StandardColor::red},
    };
    for (const Case& c : cases) {
        const auto adv = AISPanelModel::advisory(c.rate, c.cf);
        ASSERT_EQ(adv.has_value(), c.text.has_value()) << c.cf;
        if (!adv) continue;
        EXPECT_EQ(adv->text, *c.text);
        EXPECT_EQ(adv->color, c.color);
    }
    EXPECT_EQ(AISPanelModel::fmtRate(2048000), "2.048 MS/s");
    EXPECT_EQ(AISPanelModel::fmtRate(96000), "96 kS/s");
}

TEST_F(AISPanelTest, VesselAreaTextsAndRows) {
    EXPECT_TRUE(has("AIS is off"));
    m.toggleDecoder();
    EXPECT_TRUE(has("Listening\u2026"));
    running = false;
    EXPECT_TRUE(has(kNoIQSourceText));
    EXPECT_FALSE(has("Listening\u2026"));

    const auto now = std::chrono::system_clock::now();
    // At 61 s the row is dimmed to 0.45; at 60 s, further down, it has full opacity, so the limit
    // itself isn't yet stale.
    auto v = std::make_shared<AISVessel>(235009000u, now - 61s);
    v->lastChannel = 'B';
    v->latitude = 50.5;
    AppState::AISVesselList list{v};
    a.aisVessels = list;
    FRow r = AISPanelModel::vesselRow(*v, now);
    EXPECT_EQ(texts(r.line1), (std::vector<std::string>{"235009000", "B"}));
    EXPECT_EQ(texts(r.line2), std::vector<std::string>{"235009000"}) << "a latitude alone shows no position";
    EXPECT_EQ(r.line1[2].color, StandardColor::orange);
    EXPECT_EQ(r.opacity, 0.45);
    v->lastChannel = 'A';
    v->longitude = -1.25;
    v->speedOverGround = 12.34;
    v->courseOverGround = 181.6;
    v->lastSeen = now - 60s;
    r = AISPanelModel::vesselRow(*v, now);
    // The course is rounded, 181.6 to 182, unlike the aircraft heading. The position appears now
    // that both coordinates are set.
    EXPECT_EQ(texts(r.line2), (std::vector<std::string>{"235009000", "50.5000, -1.2500", "12.3 kn", "182\u00B0"}));
    EXPECT_EQ(r.line1[2].color, StandardColor::cyan);
    EXPECT_EQ(r.opacity, 1.0);
    // `running` is still false here: a vessel in the list is shown even without an IQ source. Its
    // row is found by "vessel:" and its number.
    EXPECT_TRUE(has("vessel:235009000"));
}

TEST_F(AISPanelTest, PortAndShareHint) {
    // Spaces around the number are dropped. 0, 70000 and abc are refused and leave the 10111 from
    // the first entry, which the hint below then names.
    const std::vector<std::pair<std::string, std::int64_t>> ports{{" 10111 ", 10111}, {"0", 10111}, {"70000", 10111}, {"abc", 10111}};
    for (const auto& [t, p] : ports) {
        m.commitPort(t);
        EXPECT_EQ(a.aisServerPort.get(), p) << t;
    }
    EXPECT_TRUE(has("Point OpenCPN / MarineTraffic at this host on port 10111. Server changes take effect next time AIS is switched on."));
    m.toggleServer();
    EXPECT_FALSE(a.aisServerEnabled.get());
}

// A decoder switched on whose start was refused (no thread, no memory): in both panels the list
// gives the reason in red, and that it is tried again, in place of listening or of the missing
// source (the refused decoder has no processor, which reads as no source otherwise); switched
// off, or once it starts, the reason is not shown.
class DecoderRefusalTest : public UIStateTest {
protected:
    bool running = false;
    std::string refusal = "no thread could be made (the system's thread limit is reached)";
};

TEST_F(DecoderRefusalTest, ARefusedStartShowsItsReasonInTheListWhileSwitchedOn) {
    ADSBPanelModel adsb{a, [this] { return running; }, [this] { return refusal; }};
    AISPanelModel ais{a, [this] { return running; }, [this] { return refusal; }};
    struct Case {
        const char* name;
        std::function<std::vector<FRow>()> rows;
        std::function<void(bool)> switchTo;
        std::string listening;
    };
    const Case cases[] = {
        {"ADS-B", [&] { return adsb.rows(); }, [&](bool on) { a.adsbActive = on; }, "Listening..."},
        {"AIS", [&] { return ais.rows(); }, [&](bool on) { a.aisActive = on; }, "Listening\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ends with `running` true, so it is set back: with no source and a
        // refusal at once, the reason has to win over the no-source line.
        running = false;
        c.switchTo(true);
        const auto rows = c.rows();
        const FRow* reason = findRow(rows, refusal);
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->color, StandardColor::red);
        EXPECT_NE(findRow(rows, kRefusedStartHint), nullptr);
        EXPECT_EQ(findRow(rows, kNoIQSourceText), nullptr);
        EXPECT_EQ(findRow(rows, c.listening), nullptr);

        c.switchTo(false);
        EXPECT_EQ(findRow(c.rows(), refusal), nullptr) << "shown while switched off";
        c.switchTo(true);
        // Copied before clearing, since the search needs the old text afterwards, and put back at
        // the end for the next case.
        const std::string kept = refusal;
        refusal.clear();
        running = true;
        EXPECT_EQ(findRow(c.rows(), kept), nullptr) << "shown once started";
        EXPECT_NE(findRow(c.rows(), c.listening), nullptr);
        refusal = kept;
        c.switchTo(false);
    }
}

}  // namespace
}  // namespace bm
