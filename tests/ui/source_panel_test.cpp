// The SRC panel's model: the list and switching rule, the connection buttons and actions of
// every kind, discovery, the settings actions of the network sub-panels and the IQ file rows.
#include "sources/network/ascp_protocol.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/source/file_browser.h"
#include "ui/source/source_panel_model.h"
#include "source_rows.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace bm {
namespace {

using CS = TesmerConnectionState;

// One engine call as the tests record it. The defaulted comparison lets whole lists be compared,
// which checks the order and number of calls along with their kind and source.
struct Call {
    std::string what;
    SourceType source;
    bool operator==(const Call&) const = default;
};

// Stands in for the engine and just writes down what the panel asks for. It changes no connection
// state, so a CONNECT does not lead to streaming here: the tests set each state themselves.
class FakeEngine : public SourceEngine {
public:
    std::vector<Call> calls;
    std::vector<std::string> opened;
    std::optional<bool> looping;
    // Five kinds can be connected here. The others let the tests see what the panel shows and does
    // for a source the engine has no calls for.
    bool available(SourceType s) const override {
        return s == SourceType::tesmer || s == SourceType::pavlix || s == SourceType::wavFile ||
               s == SourceType::vrtReceiver || s == SourceType::tesmer4CH;
    }
    void start(SourceType s, AppState&) override { calls.push_back({"start", s}); }
    void stop(SourceType s, AppState&) override { calls.push_back({"stop", s}); }
    void leave(SourceType s, AppState&) override { calls.push_back({"leave", s}); }
    // Gain and antenna calls carry no source of their own, so the one selected at the time of the
    // call is recorded.
    void updateGain(AppState& a) override { calls.push_back({"gain", a.source.get()}); }
    void updateAntenna(AppState& a) override { calls.push_back({"antenna", a.source.get()}); }
    bool openFile(const std::string& p, AppState&) override {
        opened.push_back(p);
        return true;
    }
    // Kept as an optional, so that a call with false can be told apart from no call at all.
    void setPlayerLooping(bool on) override { looping = on; }
};

// Holds on to the completion of a search instead of running it. The test thereby decides when the
// replies arrive, and can look at the panel while the search is still running or let it end after
// the panel is gone.
class FakeDiscovery : public SourceDiscovery {
public:
    int tesmerRuns = 0, kolvaneRuns = 0;
    std::optional<std::string> lastFilter;
    std::function<void(std::vector<TesmerDiscoveredDevice>)> tesmerDone;
    std::function<void(std::vector<DiscoveredDevice>)> kolvaneDone;
    void tesmer(double, std::function<void(std::vector<TesmerDiscoveredDevice>)> done) override {
        ++tesmerRuns;
        tesmerDone = std::move(done);
    }
    void kolvane(double, std::optional<std::string> filter, std::function<void(std::vector<DiscoveredDevice>)> done) override {
        ++kolvaneRuns;
        lastFilter = filter;
        kolvaneDone = std::move(done);
    }
};

class SourcePanelTest : public UIStateTest, protected SourceRowSteps {
protected:
    FakeEngine e;
    FakeDiscovery disc;
    // Built last because it is given the state, the engine and the discovery, and so also
    // destroyed before the engine and discovery members. It is held by pointer so that a test can
    // destroy it early.
    std::unique_ptr<SourcePanelModel> m = std::make_unique<SourcePanelModel>(a, e, disc);
    SourcePanelModel& rowModel() override { return *m; }

    std::vector<SrcRow> rows() { return m->rows(); }
    // The labels of the rows after the list, in order ("kind:label").
    std::vector<std::string> subPanel() {
        std::vector<std::string> out;
        for (const auto& r : rows()) {
            // Leaves out the source list and its heading, which are the same for each kind, so
            // that a test states just the rows that belong to the selected source.
            if (r.kind == SrcRowKind::source || (r.kind == SrcRowKind::section && r.label == "SOURCE")) continue;
            out.push_back(std::string(kindName(r.kind)) + ":" + r.label);
        }
        return out;
    }
};

// --- list and switching -----------------------------------------------------------------------

TEST_F(SourcePanelTest, ListShowsEverySourceInOrderWithOneSelectedAndNoSubPanelForTheTestSignal) {
    const auto r = rows();
    ASSERT_EQ(r[0].label, "SOURCE");
    std::vector<std::string> names;
    for (const auto& x : r)
        if (x.kind == SrcRowKind::source) names.push_back(x.label);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[1], "Tesmer 1CH");
    EXPECT_EQ(names[8], "IQ File (WAV/SigMF/.wv)");
    EXPECT_EQ(names[15], "VRT Receiver");
    EXPECT_TRUE(r[1].selected);
    EXPECT_FALSE(r[1].dot);  // the test signal has no dot
    EXPECT_EQ(r.size(), 17u);
}

// A switch sends "leave" for the old source and starts nothing for the new one. It does so even
// for a kind the engine cannot connect, such as wenhart here, but not for the test signal, which
// has nothing to stop.
TEST_F(SourcePanelTest, SwitchingStopsTheOldSourceAndClearsRunning) {
    struct Case {
        SourceType from, to;
        std::vector<Call> calls;
        bool running;
    };
    const std::vector<Case> cases = {
        {SourceType::testSignal, SourceType::tesmer, {}, false},
        {SourceType::tesmer, SourceType::testSignal, {{"leave", SourceType::tesmer}}, false},
        {SourceType::wenhart, SourceType::trummock, {{"leave", SourceType::wenhart}}, false},
        {SourceType::wavFile, SourceType::pavlix, {{"leave", SourceType::wavFile}}, false},
        {SourceType::pavlix2CH, SourceType::tesmer, {{"leave", SourceType::pavlix2CH}}, false},
        {SourceType::tesmer, SourceType::tesmer, {}, true},  // the selected row: nothing at all
    };
    for (const auto& c : cases) {
        a.source = c.from;
        // Set before each case, so that a false afterwards is the work of the switch. Tapping the
        // selected row must leave it true, or a tap without a change would halt a running source.
        a.isRunning = true;
        e.calls.clear();
        m->selectSource(c.to);
        EXPECT_EQ(a.source.get(), c.to);
        EXPECT_EQ(e.calls, c.calls) << static_cast<int>(c.from);
        EXPECT_EQ(a.isRunning.get(), c.running);
    }
}

// The demodulator starts 200 kHz above the centre in its own tuning mode. After the switch both
// are gone: tuning is by centre, and the demodulator sits on 14 MHz.
TEST_F(SourcePanelTest, SwitchingToTheRemoteReceiverCentresTheDemodulator) {
    a.tuningMode = TuningMode::demod;
    a.centerFrequency = 14e6;
    a.demodFrequency = 14.2e6;
    m->selectSource(SourceType::hollowquest);
    EXPECT_EQ(a.tuningMode.get(), TuningMode::center);
    EXPECT_EQ(a.demodFrequency.get(), 14e6);
}

// The dot belongs to the selected row alone and takes its colour from that source's state. The
// 4-channel source shows none even while streaming.
TEST_F(SourcePanelTest, StatusDotFollowsTheSelectedSourcesState) {
    struct Case {
        SourceType s;
        CS state;
        std::optional<ThemeColor> dot;
    };
    const std::vector<Case> cases = {
        {SourceType::tesmer, CS::disconnected(), StandardColor::gray},
        {SourceType::tesmer, CS::connecting(), StandardColor::yellow},
        {SourceType::tesmer, CS::connected(), StandardColor::orange},
        {SourceType::tesmer, CS::streaming(), StandardColor::green},
        {SourceType::tesmer, CS::error("x"), StandardColor::red},
        {SourceType::tesmer4CH, CS::streaming(), std::nullopt},
    };
    for (const auto& c : cases) {
        a.source = c.s;
        // Both states get the same value, so the missing dot of the 4-channel row is due to its
        // kind and not to a state left unset.
        a.tesmerConnectionState = c.state;
        a.tesmer4CHConnectionState = c.state;
        for (const auto& r : rows()) {
            if (r.kind != SrcRowKind::source) continue;
            if (r.selected)
                EXPECT_EQ(r.dot, c.dot) << c.state.description();
            else
                EXPECT_FALSE(r.dot);
        }
    }
    a.source = SourceType::wavFile;
    // The file source goes by its playback state instead of a connection state, and stopped counts
    // like connected: orange.
    a.wavPlaybackState = WAVPlaybackState::stopped();
    EXPECT_EQ(m->statusColor(SourceType::wavFile), StandardColor::orange);
}

// --- connection buttons and actions -----------------------------------------------------------

TEST_F(SourcePanelTest, ConnectActionsFollowTheirPatternsFromOneTable) {
    struct Case {
        SourceType s;
        CS state;
        std::string word;
        ThemeColor color;
        std::vector<Call> calls;
        bool closes;
        bool clearsRunning;
    };
    const ThemeColor gold = AppTheme::traceGold, red = SrcColor::stopRed, yellow = StandardColor::yellow;
    const std::vector<Case> cases = {
        {SourceType::tesmer, CS::disconnected(), "CONNECT", gold, {{"start", SourceType::tesmer}}, true, false},
        {SourceType::tesmer, CS::error("Connection refused"), "CONNECT", gold, {{"start", SourceType::tesmer}}, true, false},
        {SourceType::tesmer, CS::streaming(), "STOP", red, {{"stop", SourceType::tesmer}}, false, false},
        {SourceType::tesmer, CS::connected(), "STOP", red, {{"stop", SourceType::tesmer}}, false, false},
        // STOP while connecting cancels the attempt.
        {SourceType::tesmer, CS::connecting(), "...", yellow, {{"stop", SourceType::tesmer}}, false, false},
        {SourceType::pavlix, CS::disconnected(), "CONNECT", gold, {{"start", SourceType::pavlix}}, true, false},
        // Multi-channel: the panel stays open, a stop clears isRunning, connected never connects again.
        {SourceType::tesmer4CH, CS::disconnected(), "CONNECT", gold, {{"start", SourceType::tesmer4CH}}, false, false},
        {SourceType::tesmer4CH, CS::streaming(), "STOP", red, {{"stop", SourceType::tesmer4CH}}, false, true},
        {SourceType::tesmer4CH, CS::connected(), "STOP", red, {{"stop", SourceType::tesmer4CH}}, false, true},
        // The VITA-49 listener closes at once after every tap.
        {SourceType::vrtReceiver, CS::disconnected(), "LISTEN", gold, {{"start", SourceType::vrtReceiver}}, true, false},
        {SourceType::vrtReceiver, CS::streaming(), "STOP", red, {{"stop", SourceType::vrtReceiver}}, true, true},
    };
    for (const auto& c : cases) {
        // The state is written to all four sources of the table, so each case finds it in
        // whichever field its source reads.
        a.source = c.s;
        a.tesmerConnectionState = c.state;
        a.pavlixConnectionState = c.state;
        a.tesmer4CHConnectionState = c.state;
        a.vrtConnectionState = c.state;
        // The panel starts open and isRunning true, so closing and clearing both show as a change.
        // STOP on a single-channel source makes neither: the panel stays open and isRunning stays
        // true.
        a.activePanel = SettingsPanel::src;
        a.isRunning = true;
        e.calls.clear();
        EXPECT_EQ(m->buttonLabel(c.s), c.word);
        EXPECT_EQ(m->buttonColor(c.s), c.color);
        m->connectAction(c.s);
        const std::string what = std::to_string(static_cast<int>(c.s)) + " " + c.state.description();
        EXPECT_EQ(e.calls, c.calls) << what;
        EXPECT_EQ(!a.activePanel.get().has_value(), c.closes) << what;
        EXPECT_EQ(!a.isRunning.get(), c.clearsRunning) << what;
    }
}

// The note takes the place of the button. The action is called anyway, because it must refuse by
// itself and not rely on the button being absent.
TEST_F(SourcePanelTest, KindsWithoutEngineCallsSayNotAvailableInsteadOfAButton) {
    for (SourceType s : {SourceType::wenhart, SourceType::pavlix2CH, SourceType::trummock, SourceType::tesmer4CHInterleaved}) {
        a.source = s;
        const auto sp = subPanel();
        EXPECT_EQ(std::count(sp.begin(), sp.end(), "note:Connecting this source is not available yet"), 1);
        // rfind with position 0 can match at the start alone, so this counts the rows of kind
        // button, whatever their label.
        EXPECT_EQ(std::count_if(sp.begin(), sp.end(), [](const std::string& x) { return x.rfind("button:", 0) == 0; }), 0);
        e.calls.clear();
        m->connectAction(s);
        EXPECT_TRUE(e.calls.empty());
    }
}

// The engine offers connect and disconnect for every source but the built-in test signal: the
// panel, the front panel's RUN/STOP and the web start reach them through this table.
TEST(FacadeSourceEngineTable, EverySourceButTheTestSignalIsConnectable) {
    // The fifteen kinds below and the test signal make up the sixteen rows of the source list.
    // Nothing is started: the table is asked, and no call is made.
    DisplayEngine engine(nullptr);
    FacadeSourceEngine calls(engine);
    for (SourceType s : {SourceType::tesmer, SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved,
                         SourceType::pavlix, SourceType::pavlix2CH, SourceType::wenhart, SourceType::trummock,
                         SourceType::wavFile, SourceType::vrtReceiver, SourceType::hollowquest, SourceType::plutoSDR,
                         SourceType::b210, SourceType::rtlSDR, SourceType::icR8600, SourceType::krelby})
        EXPECT_TRUE(calls.available(s)) << rawValue(s);
    EXPECT_FALSE(calls.available(SourceType::testSignal));
}

// --- the network sub-panels -------------------------------------------------------------------

TEST_F(SourcePanelTest, TesmerRowsPerState) {
    a.source = SourceType::tesmer;
    a.tesmerConnectionState = CS::disconnected();
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"divider:", "section:TESMER", "editable:Address", "find:FIND",
                                                    "cycle:Rate", "cycle:Packet", "button:CONNECT"}));
    a.tesmerConnectionState = CS::error("Start stream failed");
    EXPECT_EQ(subPanel().back(), "error:Start stream failed");
    a.tesmerConnectionState = CS::streaming();
    // The device name comes over the network. A control character in it is shown as a question
    // mark, so that it cannot disturb the row.
    a.tesmerDeviceName = "Tesmer\x01SDR";
    a.tesmerGapsSkipped = 1;
    a.tesmerADCPeakDbFS = -1.0f;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"divider:", "section:TESMER", "editable:Address", "info:Device",
                                                    "cycle:Rate", "cycle:Packet", "button:STOP", "divider:", "count:Skips",
                                                    "count:ADC"}));
    EXPECT_EQ(value("Device"), "Tesmer?SDR");
    EXPECT_EQ(value("ADC"), "-1.0 dBFS");
    EXPECT_EQ(find("ADC")->color, StandardColor::yellow);
    // The colour warns as the peak nears full scale at 0 dBFS: green at -6, yellow at -1 and red
    // at -0.5. At -100 there is no reading worth showing and the row is left out.
    a.tesmerADCPeakDbFS = -6.0f;
    EXPECT_EQ(find("ADC")->color, StandardColor::green);
    a.tesmerADCPeakDbFS = -0.5f;
    EXPECT_EQ(find("ADC")->color, StandardColor::red);
    a.tesmerADCPeakDbFS = -100.0f;
    EXPECT_EQ(find("ADC"), nullptr);
    EXPECT_EQ(value("Address"), "192.168.1.100:50000");
}

// Follows one sequence, so each step rests on the one before. The rate wraps from its last index,
// 12, to 0. At 250 MS/s the packet form is forced to vrt2048 and its row does nothing; at index 1
// it can be changed again.
TEST_F(SourcePanelTest, RateAndPacketStepsWithTheirLocks) {
    a.source = SourceType::tesmer;
    a.tesmerSampleRateIndex = 12;
    // Starts in the other packet form, so that the change forced by the 250 MS/s rate can be seen.
    a.tesmerPacketMode = TesmerPacketMode::sv256;
    tap("Rate");
    EXPECT_EQ(a.tesmerSampleRateIndex.get(), 0);
    EXPECT_EQ(value("Rate"), "250 MS/s");
    EXPECT_EQ(a.tesmerPacketMode.get(), TesmerPacketMode::vrt2048);
    tap("Packet");
    EXPECT_EQ(a.tesmerPacketMode.get(), TesmerPacketMode::vrt2048);
    tap("Rate");
    tap("Packet");
    EXPECT_EQ(a.tesmerPacketMode.get(), TesmerPacketMode::sv256);
    // The single-channel source locks both rows from connecting on, so the taps leave index 1 and
    // sv256 in place.
    for (CS s : {CS::connecting(), CS::streaming()}) {
        a.tesmerConnectionState = s;
        tap("Rate");
        tap("Packet");
        EXPECT_EQ(a.tesmerSampleRateIndex.get(), 1);
        EXPECT_EQ(a.tesmerPacketMode.get(), TesmerPacketMode::sv256);
    }
    // The 4-channel rate is taken while connecting, not while streaming.
    a.source = SourceType::tesmer4CH;
    a.tesmer4CHConnectionState = CS::connecting();
    tap("Rate");
    // The 4-channel panel steps the same stored index as the single-channel one, so it goes on
    // from 1 to 2.
    EXPECT_EQ(a.tesmerSampleRateIndex.get(), 2);
}

// A stored index may lie outside its table. It is held to the nearest end for showing, and a tap
// steps from the entry shown, not from the stored number: 99 shows the last rate and goes to 0, -5
// shows the first and goes to 1.
TEST_F(SourcePanelTest, StoredIndicesOutsideTheirTablesAreClampedForShowingAndStepping) {
    struct Case {
        SourceType s;
        // Points at the setting the source is expected to use. This also shows which ones share a
        // setting: wenhart with trummock, and the single-channel tesmer with the 4-channel one.
        Published<AppState::Int>* index;
        long long stored;
        std::string shown;
        long long afterTap;
    };
    const std::vector<Case> cases = {
        {SourceType::tesmer, &a.tesmerSampleRateIndex, 99, "100.0 kS/s", 0},
        {SourceType::tesmer, &a.tesmerSampleRateIndex, -5, "250 MS/s", 1},
        {SourceType::tesmer4CH, &a.tesmerSampleRateIndex, 12, "100.0 kS/s", 0},
        {SourceType::pavlix, &a.pavlixSampleRateIndex, 40, "62.5 kS/s", 0},
        {SourceType::pavlix2CH, &a.pavlix2CHSampleRateIndex, 3, "303.0 kS/s", 4},
        {SourceType::wenhart, &a.wenhartSampleRateIndex, 7, "48.0 kS/s", 0},
        {SourceType::trummock, &a.wenhartSampleRateIndex, 7, "48.0 kS/s", 0},
        {SourceType::trummock, &a.wenhartSampleRateIndex, 0, "2.048 MS/s", 1},
    };
    for (const auto& c : cases) {
        a.source = c.s;
        *c.index = c.stored;
        EXPECT_EQ(value("Rate"), c.shown) << c.stored;
        tap("Rate");
        EXPECT_EQ(c.index->get(), c.afterTap) << c.stored;
    }
    a.source = SourceType::pavlix;
    // The same rule for the gain: 9 is shown as the last step, -30 dB, and a tap wraps to 0. An
    // index of -3 is shown as the first step, 0 dB.
    a.pavlixGainIndex = 9;
    EXPECT_EQ(value("RF Gain"), "-30 dB");
    tap("RF Gain");
    EXPECT_EQ(a.pavlixGainIndex.get(), 0);
    a.pavlixGainIndex = -3;
    EXPECT_EQ(value("RF Gain"), "0 dB");
}

TEST_F(SourcePanelTest, DamagedSettingsFileLoadsIntoIndicesThePanelCanShow) {
    {
        // The stream lives in its own block, so the file is flushed and closed before the store
        // below reads it.
        std::ofstream f(dir_.path() + "/damaged.json");
        f << R"({"tesmerSampleRateIndex": 4000, "pavlixGainIndex": -7, "pavlixSampleRateIndex": 3,
                "wenhartAntennaPort": 9, "tesmerIP": 12, "tesmerPort": 99999, "source": "Pavlix"})";
    }
    DefaultsStore store(dir_.path() + "/damaged.json");
    // A second state and panel, built from the damaged file. The fixture's own state has been
    // loaded already and would not show what loading does.
    AppState b(store);
    SourcePanelModel mb(b, e, disc);
    // Rows of the source list are passed over, so a source name cannot be taken for a setting. A
    // missing row gives a text of its own, which makes the failure readable and avoids a null
    // pointer.
    const auto valueIn = [&](const std::string& label) {
        for (const auto& r : mb.rows())
            if (r.label == label && r.kind != SrcRowKind::source) return r.value;
        return std::string("<absent>");
    };
    // The good values are taken, the damaged ones fall back, and every row shows a table entry.
    ASSERT_EQ(b.source.get(), SourceType::pavlix);
    EXPECT_EQ(valueIn("Rate"), "606.1 kS/s");
    EXPECT_EQ(valueIn("RF Gain"), "0 dB");
    b.source = SourceType::tesmer;
    // Index 4000 gives the default rate, not the last one: a clamp to the end of the table would
    // show 100.0 kS/s.
    EXPECT_EQ(valueIn("Rate"), "5 MS/s");
    // The address was stored as a number and the port is above 65535. Both fall back to their
    // defaults, while the good values in the same file are kept.
    EXPECT_EQ(valueIn("Address"), "192.168.1.100:50000");
    b.source = SourceType::wenhart;
    EXPECT_EQ(valueIn("Antenna"), "Port 1");
}

// A tap changes the setting in any state, but reaches the engine just while the source streams.
// The calls pile up through the test, so the count of one after the antenna taps proves that none
// of those was sent.
TEST_F(SourcePanelTest, GainAndAntennaSendOnlyWhileStreaming) {
    a.source = SourceType::pavlix;
    tap("RF Gain");
    EXPECT_EQ(value("RF Gain"), "-10 dB");
    EXPECT_TRUE(e.calls.empty());
    a.pavlixConnectionState = CS::streaming();
    tap("RF Gain");
    EXPECT_EQ(e.calls, (std::vector<Call>{{"gain", SourceType::pavlix}}));
    a.source = SourceType::wenhart;
    EXPECT_EQ(value("Antenna"), "Port 1");
    // The antenna cycles through three entries and returns to the first, so the last tap lands
    // where the row began.
    for (const char* next : {"Port 2", "Auto", "Port 1"}) {
        tap("Antenna");
        EXPECT_EQ(value("Antenna"), next);
    }
    EXPECT_EQ(e.calls.size(), 1u) << "the antenna of a receiver not streaming is kept for its connect";
    a.wenhartConnectionState = CS::streaming();
    tap("Antenna");
    EXPECT_EQ(e.calls.back(), (Call{"antenna", SourceType::wenhart}));
}

// The one address parser of the program, by itself: host and port split at the last colon.
TEST(SrcText, ParseAddress) {
    // An empty host or port means "keep what is set", which differs from a refusal: a refusal
    // gives an error text and no part of the entry. An empty or blank entry is neither, and
    // changes nothing.
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        bool refused;
    };
    // A host passes as a full dotted quad or as a name. Numbers that are neither are refused,
    // because a resolver may still accept them: 127.1 and 2130706433 both mean 127.0.0.1. The
    // entry would then lead somewhere other than its text suggests.
    const std::vector<Case> cases{
        {"10.0.0.5", "10.0.0.5", std::nullopt, false},
        {"10.0.0.5:50100", "10.0.0.5", 50100, false},
        {"10.0.0.5:abc", std::nullopt, std::nullopt, true},  // a port that does not read refuses the whole entry
        {":50001", std::nullopt, 50001, false},               // port only: the address stays
        {"10.0.0.5:70000", std::nullopt, std::nullopt, true},
        {"10.0.0.5:0", std::nullopt, std::nullopt, true},
        {"10.0.0.5:+80", "10.0.0.5", 80, false},  // as every typed port reads
        {"radio.local:1234", "radio.local", 1234, false},
        {"300.1.1.1", std::nullopt, std::nullopt, true},
        {"010.0.0.1", std::nullopt, std::nullopt, true},  // a resolver would read 010 as octal 8
        {"1.2.3", std::nullopt, std::nullopt, true},
        // The resolver's numeric forms of 127.0.0.1: neither a dotted quad nor a name.
        {"127.1:80", std::nullopt, std::nullopt, true},
        {"0x7f.0.0.1:80", std::nullopt, std::nullopt, true},
        {"2130706433", std::nullopt, std::nullopt, true},
        {"0177.0.0.1", std::nullopt, std::nullopt, true},
        {"", std::nullopt, std::nullopt, false},
        {" \t", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto r = SrcText::parseAddress(c.text);
        EXPECT_EQ(r.host, c.host) << c.text;
        EXPECT_EQ(r.port, c.port) << c.text;
        EXPECT_EQ(!r.error.empty(), c.refused) << c.text;
    }
}

// What a commit does to the stored address: a part that is present replaces its setting, an empty
// part keeps it, and an entry refused for either part changes neither.
TEST_F(SourcePanelTest, AddressCommitSplitsAtTheLastColonAndValidates) {
    struct Case {
        std::string text;
        std::string ip;
        int port;
        bool refused;
    };
    // Spaces around the host are trimmed, but one in the port refuses the entry. "1234" without a
    // colon is read as a host and refused, not taken as a port. "a:1:2" splits at the last colon,
    // which leaves "a:1", no valid host. 65536 is one above the highest port.
    const std::vector<Case> cases = {
        {"10.0.0.7:60000", "10.0.0.7", 60000, false},
        {"  rx-1.lan :1234", "rx-1.lan", 1234, false},
        {"rx-1.lan: 1234", "192.168.1.100", 50000, true},  // a space in the port part keeps the port
        {"rx-1.lan:1234 ", "192.168.1.100", 50000, true},
        {"10.0.0.8", "10.0.0.8", 50000, false},
        {":1234", "192.168.1.100", 1234, false},  // empty host keeps the host
        {"10.0.0.9:", "10.0.0.9", 50000, false},
        {"", "192.168.1.100", 50000, false},
        {"10.0.0.7:0", "192.168.1.100", 50000, true},
        {"10.0.0.7:65536", "192.168.1.100", 50000, true},
        {"10.0.0.7:12ab", "192.168.1.100", 50000, true},
        {"300.1.1.1:5000", "192.168.1.100", 50000, true},
        {"1234", "192.168.1.100", 50000, true},
        {"bad host:5000", "192.168.1.100", 50000, true},
        {"a:1:2", "192.168.1.100", 50000, true},
        {"-x.lan", "192.168.1.100", 50000, true},
    };
    a.source = SourceType::tesmer;
    for (const auto& c : cases) {
        // Both are set back before each case, as accepted entries would otherwise change what the
        // next one starts from.
        a.tesmerIP = "192.168.1.100";
        a.tesmerPort = 50000;
        find("Address")->commit(c.text);
        EXPECT_EQ(a.tesmerIP.get(), c.ip) << c.text;
        EXPECT_EQ(a.tesmerPort.get(), c.port) << c.text;
        // The model is the same for all cases, so a good entry after a refused one also proves
        // that the old error is cleared, together with its note in the panel.
        EXPECT_EQ(!m->addressError.empty(), c.refused) << c.text;
        const auto sp = subPanel();
        EXPECT_EQ(std::any_of(sp.begin(), sp.end(), [](const std::string& x) { return x.rfind("note:", 0) == 0; }), c.refused);
    }
    a.tesmerConnectionState = CS::streaming();
    // While streaming the address is locked: even a valid entry is dropped and the value set by
    // the last case stays.
    find("Address")->commit("10.1.1.1:7");
    EXPECT_EQ(a.tesmerIP.get(), "192.168.1.100");
    // The 2-channel sub-panel edits the Pavlix address.
    a.source = SourceType::pavlix2CH;
    find("Address")->commit("10.2.2.2:6000");
    EXPECT_EQ(a.pavlixIP.get(), "10.2.2.2");
    EXPECT_EQ(a.pavlixPort.get(), 6000);
}

// --- discovery ----------------------------------------------------------------------------------

TEST_F(SourcePanelTest, TesmerDiscoveryRunsOnceShowsCleanedRepliesAndPicks) {
    a.source = SourceType::tesmer;
    tap("FIND");
    // The button's label is "..." during a search, so this is a tap on the same row. The run count
    // of 1 shows that it did not start a second search.
    tap("...");  // a second tap while searching starts nothing
    EXPECT_EQ(disc.tesmerRuns, 1);
    EXPECT_EQ(find("...")->color, StandardColor::yellow);
    TesmerDiscoveredDevice d;
    // A reply with an escape character and far too much text, as the serial is whatever the
    // network sends.
    d.serial = std::string("SN\x1b[31m") + std::string(200, 'A');
    d.psIP = "10.9.8.7";
    d.controlPort = 50001;
    d.plVersion = "1.2";
    d.sfpLink = "UP";
    d.channels = 4;
    disc.tesmerDone({d});
    // The escape character becomes a question mark and the label is cut to 40 characters: 7 for
    // "SN?[31m" and 33 of the 200 letters.
    const auto* r = find("SN?[31m" + std::string(33, 'A'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "10.9.8.7:50001");
    EXPECT_EQ(r->detail, "v1.2  SFP \u2193  4ch");
    // The action is copied out of the row before it runs, because running it hides the list the
    // row belongs to.
    auto pick = r->action;
    pick();
    EXPECT_EQ(a.tesmerIP.get(), "10.9.8.7");
    EXPECT_EQ(a.tesmerPort.get(), 50001);
    EXPECT_FALSE(m->tesmerShowDiscoveryList);
    // Nothing found: the list says so; the list is shared with the 4-channel sub-panel.
    tap("FIND");
    // An empty reply still has to be shown, or a finished search would look like one that never
    // ran.
    disc.tesmerDone({});
    a.source = SourceType::tesmer4CH;
    EXPECT_NE(find("No Tesmer devices found"), nullptr);
}

// The search is narrowed to the model of the selected source, and a picked device goes into that
// source's address. Wenhart and trummock share one address field.
TEST_F(SourcePanelTest, KolvaneDiscoveryFiltersByModelAndRefusesUnusableAddresses) {
    struct Case {
        SourceType s;
        std::string filter;
        Published<std::string>* ip;
    };
    for (const auto& c : std::vector<Case>{{SourceType::pavlix, "Pavlix", &a.pavlixIP},
                                           {SourceType::trummock, "Trummock", &a.wenhartIP},
                                           {SourceType::wenhart, "Wenhart", &a.wenhartIP}}) {
        a.source = c.s;
        tap("FIND");
        EXPECT_EQ(disc.lastFilter, c.filter);
        // A reply whose address is no address, with a line break in its name. It is still listed,
        // with the break as a question mark, but picking it must leave the stored address alone.
        DiscoveredDevice bad{"1", "Evil\n", "", "not an ip", 80};
        DiscoveredDevice good{"2", c.filter, "S1", "10.0.0.5", 50000};
        disc.kolvaneDone({bad, good});
        const std::string before = c.ip->get();
        const auto* r = find("Evil?");
        ASSERT_TRUE(r);
        auto pickBad = r->action;
        pickBad();
        EXPECT_EQ(c.ip->get(), before);
        // A second search replaces the first list, so the tap below finds the one good device by
        // its model name.
        tap("FIND");
        disc.kolvaneDone({good});
        tap(c.filter);
        EXPECT_EQ(c.ip->get(), "10.0.0.5");
    }
}

// A search can outlast the panel that started it. Its completion must therefore find out that the
// panel is gone before it uses it; holding a bare pointer to the model would read freed memory
// here.
TEST_F(SourcePanelTest, ACompletionAfterThePanelClosedChangesNothing) {
    a.source = SourceType::tesmer;
    tap("FIND");
    auto done = disc.tesmerDone;
    m.reset();
    done({TesmerDiscoveredDevice{}});  // must not touch the destroyed panel
    SUCCEED();
}

// --- the IQ file --------------------------------------------------------------------------------

TEST_F(SourcePanelTest, FileRowsPerPlaybackState) {
    a.source = SourceType::wavFile;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"divider:", "section:IQ FILE (WAV / SigMF)", "button:OPEN FILE"}));
    // 125 seconds at 48000 frames a second. The position is the frame over the rate: 3,120,000 /
    // 48,000 = 65 s, shown as 1:05.
    a.wavFileOpened("rec.wav", 48000, 125.7, 48000 * 125, 0);
    a.wavCurrentFrame = 3'120'000;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"divider:", "section:IQ FILE (WAV / SigMF)", "button:OPEN FILE",
                                                    "info:File", "info:Rate", "info:Duration", "info:CF", "info:Position",
                                                    "bar:", "toggle:Loop", "toggle:Swap I/Q", "button:PLAY"}));
    EXPECT_EQ(value("Rate"), "48.000 kS/s");
    EXPECT_EQ(value("Position"), "1:05 / 2:05");
    a.wavPlaybackState = WAVPlaybackState::playing();
    const auto sp = subPanel();
    // While a file plays, OPEN FILE is taken away and the last button turns from PLAY to STOP, so
    // another file cannot be opened in the middle of playback.
    EXPECT_EQ(std::count(sp.begin(), sp.end(), "button:OPEN FILE"), 0);
    EXPECT_EQ(sp.back(), "button:STOP");
    // A frame count beyond the end must not push the bar past its frame: twice the total gives
    // 2.0, which is held at 1.0.
    a.wavCurrentFrame = a.wavTotalFrames.get() * 2;
    for (const auto& r : rows())
        if (r.kind == SrcRowKind::positionBar) {
            EXPECT_EQ(r.fraction, 1.0);
        }
    a.wavFileClosed();  // the engine closes the open file before it tries the next
    a.wavFileOpenFailed(IQFileKind::sigmf);
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"divider:", "section:IQ FILE (WAV / SigMF)", "button:OPEN FILE",
                                                    "error:Failed to open SigMF file"}));
}

TEST_F(SourcePanelTest, FileOpenUsesTheSharedCaseInsensitiveExtensionTable) {
    // The ending is compared without regard to case, so mixed forms pass. In the refused paths
    // below, "/r.wav/noext" has its dot in the folder name, which must not count as an ending.
    // Refused paths do not reach the engine at all.
    for (const char* ok : {"/r/a.wav", "/r/Capture.WAV", "/r/x.SIGMF-META", "/r/x.sigmf-data", "/r/y.wv", "/r/z.BiQ"}) m->openFile(ok);
    for (const char* bad : {"/r/notes.txt", "/r/noext", "/r.wav/noext"}) m->openFile(bad);
    EXPECT_EQ(e.opened.size(), 6u);
    EXPECT_EQ(iqFileKindFor("/r/x.SIGMF-META"), IQFileKind::sigmf);
}

// PLAY plays whatever file is open: after a failed open or start the file stays open under the
// error line, and PLAY plays it as RUN does.
TEST_F(SourcePanelTest, PlayPlaysTheOpenFileInEveryStateButPlayingAndLoopReachesThePlayer) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> set;
        std::vector<Call> calls;
        bool closes;
    };
    const auto open = [](AppState& s) { s.wavFileOpened("rec.wav", 2e6, 1, 2'000'000, 0); };
    const Call start{"start", SourceType::wavFile}, stop{"stop", SourceType::wavFile};
    const std::vector<Case> cases = {
        {"no file", [](AppState&) {}, {}, false},
        {"the first open failed", [](AppState& s) { s.wavFileOpenFailed(IQFileKind::wav); }, {}, false},
        {"stopped", open, {start}, true},
        {"a failed open over the open file",
         [&](AppState& s) {
             open(s);
             s.wavFileOpenFailed(IQFileKind::biq);
         },
         {start}, true},
        {"a failed start",
         [&](AppState& s) {
             open(s);
             s.wavPlaybackState = WAVPlaybackState::error("Playback start failed");
         },
         {start}, true},
        {"playing",
         [&](AppState& s) {
             open(s);
             s.wavPlaybackState = WAVPlaybackState::playing();
         },
         {stop}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the file of the case before, as "no file" and the failed first open depend on
        // there being none.
        a.wavFileClosed();
        a.source = SourceType::wavFile;
        c.set(a);
        a.activePanel = SettingsPanel::src;
        e.calls.clear();
        // The button is drawn exactly while a file is open; its tap is what the row runs.
        const auto sp = subPanel();
        // Looks for the button under the label the model gives at this moment, PLAY or STOP, so
        // the drawn row and the label cannot drift apart.
        const bool drawn = std::count(sp.begin(), sp.end(), "button:" + m->buttonLabel(SourceType::wavFile)) == 1;
        EXPECT_EQ(drawn, !a.wavFilePath.get().empty());
        // Called even when no button is drawn: without an open file the action itself has to do
        // nothing.
        m->connectAction(SourceType::wavFile);
        EXPECT_EQ(e.calls, c.calls);
        EXPECT_EQ(!a.activePanel.get().has_value(), c.closes);
    }
    // The loop setting has to arrive in two places: the player, which is told at once, and the
    // state, which the panel shows.
    m->setLooping(false);
    EXPECT_EQ(e.looping, false);
    EXPECT_FALSE(a.wavIsLooping.get());
}

// The unit is chosen before rounding, so 999.6 stays in S/s and reads 1000 S/s, and 999999 stays
// in kS/s. Megahertz rates drop trailing zeros, kilohertz rates keep three decimals.
TEST(SourcePanelText, FormattersAreGuarded) {
    struct Case {
        double rate;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{2e6, "2 MS/s"}, {2.048e6, "2.048 MS/s"}, {999999, "999.999 kS/s"},
                                           {48000, "48.000 kS/s"}, {999.6, "1000 S/s"}, {0, "0 S/s"},
                                           {std::numeric_limits<double>::infinity(), "--"},
                                           {std::nan(""), "--"}, {1e300, "--"}})
        EXPECT_EQ(SrcText::wavSampleRate(c.rate), c.text) << c.rate;
    // 3725.9 s is 62 minutes and 5.9 s: the fraction is dropped and minutes run past 60 without
    // hours. Negative, NaN and huge values get dashes, because converting a double that does not
    // fit to an integer is undefined in C++.
    EXPECT_EQ(SrcText::wavDuration(3725.9), "62:05");
    EXPECT_EQ(SrcText::wavDuration(-1), "--:--");
    EXPECT_EQ(SrcText::wavDuration(1e300), "--:--");
    EXPECT_EQ(SrcText::wavDuration(std::nan("")), "--:--");
}

TEST(SourcePanelBrowser, ListsFoldersAndRecordingsWithSizeAndDuration) {
    bmtest::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir.path() + "/sub");
    fs::create_directory(dir.path() + "/.hidden");
    // Each file gets four bytes. The stream is a temporary that closes at the end of its
    // statement, so the sizes are on disk before the browser reads the folder.
    for (const char* n : {"b.WAV", "a.biq", "notes.txt", "c.sigmf-meta"}) std::ofstream(dir.path() + "/" + n) << "xxxx";
    int probed = 0;
    // The probe is passed in, which lets the test count its calls: three recordings, with neither
    // the folder nor the text file probed. A recording without a duration is listed all the same.
    FileBrowserModel b(dir.path(), [&](const fs::path& p) -> std::optional<double> {
        ++probed;
        if (p.filename() == "a.biq") return 61.0;
        return std::nullopt;
    });
    std::vector<std::string> names;
    for (const auto& e : b.entries()) names.push_back(e.name);
    // Folders come before files and names are in order. The hidden folder and the file that is no
    // recording are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.biq", "b.WAV", "c.sigmf-meta"}));
    EXPECT_EQ(probed, 3);
    EXPECT_EQ(b.entries()[1].duration, 61.0);
    EXPECT_EQ(b.entries()[1].bytes, 4u);
    EXPECT_EQ(FileBrowserModel::sizeText(1500), "1.5 kB");
    // A typed name has three outcomes. A folder is entered and gives no path, a recording gives
    // its path to open, and a name that does not exist gives no path but sets the error text.
    EXPECT_FALSE(b.typed("sub"));
    EXPECT_EQ(b.folder().filename(), "sub");
    EXPECT_TRUE(b.up());
    EXPECT_EQ(b.typed(dir.path() + "/b.WAV"), fs::path(dir.path() + "/b.WAV"));
    EXPECT_FALSE(b.typed("missing"));
    EXPECT_FALSE(b.error().empty());
    // A folder that cannot be entered must not empty the list, so the four entries from before are
    // still there.
    EXPECT_FALSE(b.enter(dir.path() + "/nope"));
    EXPECT_EQ(b.entries().size(), 4u);  // the folder shown stays
}

// The ending is right but the content is not a readable recording. The answer has to be no
// duration: a duration of zero would count as a value and fail here, and so would an exception.
TEST(SourcePanelBrowser, ProbeOfADamagedRecordingGivesNoDuration) {
    bmtest::TempDir dir;
    const std::string p = dir.path() + "/bad.wav";
    std::ofstream(p) << "RIFF\x10\0\0\0WAVEjunk";
    EXPECT_FALSE(probeRecordingDuration(p));
}

}  // namespace
}  // namespace bm
