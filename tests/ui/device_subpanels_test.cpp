// The PlutoSDR, VITA-49 listener and remote-receiver sub-panels of the SRC panel: rows per
// connection state, the steps and commits with their refusals, the live settings handed to the
// engine, the masked password, and what a damaged settings file shows.
#include "platform/log.h"
#include "sources/devices/pluto_sdr_config.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/source/device_subpanels.h"
#include "ui/source/source_panel_model.h"
#include "source_rows.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

namespace bm {
namespace {

using CS = TesmerConnectionState;
namespace D = DeviceSubPanels;

// Checks the SRC panel's device sub-panels by driving a SourcePanelModel against an engine that
// only records what it is asked to do. A test writes the connection state and device data straight
// into the shared AppState `a`, since nothing here connects or changes the state by itself. It
// then reads the rows by label, taps or commits them, and compares the settings in `a` with the
// entries in `e.calls`. Rows are built from the state at each read, so a change to `a` shows in
// the next lookup. The last two tests stand outside the fixture: one calls the rate formatters
// directly, the other loads its own AppState from a damaged file.
class FakeEngine : public SourceEngine {
public:
    // Entries are kept in call order and compared as a whole list, so an extra or repeated call
    // fails a test as surely as a lost one. leave, openFile and setPlayerLooping record nothing.
    std::vector<std::string> calls;
    bool available(SourceType) const override { return true; }
    void start(SourceType, AppState&) override { calls.push_back("start"); }
    void stop(SourceType, AppState&) override { calls.push_back("stop"); }
    void leave(SourceType, AppState&) override {}
    // The entry carries the source selected at the time of the call, so "gain:Hollowquest" proves
    // both the call and the source it was made for.
    void updateGain(AppState& a) override { calls.push_back("gain:" + std::string(rawValue(a.source.get()))); }
    // The mode is read from the state during the call, so "gainMode:manual" also proves that the
    // new mode was stored before the engine was told. An engine called too early would record the
    // old mode.
    void updateGainMode(AppState& a) override { calls.push_back("gainMode:" + a.plutoGainMode.get()); }
    bool openFile(const std::string&, AppState&) override { return false; }
    void setPlayerLooping(bool) override {}
};

// Drops its callbacks without calling them, so no search result can add or change rows while a
// test compares them.
class NoDiscovery : public SourceDiscovery {
public:
    void tesmer(double, std::function<void(std::vector<TesmerDiscoveredDevice>)>) override {}
    void kolvane(double, std::optional<std::string>, std::function<void(std::vector<DiscoveredDevice>)>) override {}
};

class DeviceSubPanelTest : public UIStateTest, protected SourceRowSteps {
protected:
    // The model is built on references to the engine and the discovery, so both are declared
    // before it: they are constructed first and destroyed last.
    FakeEngine e;
    NoDiscovery disc;
    SourcePanelModel m{a, e, disc};
    SourcePanelModel& rowModel() override { return m; }

    // The sub-panel's rows as "kind:label", after the source list.
    std::vector<std::string> subPanel() { return subPanelOf(m.rows()); }
};

// --- PlutoSDR -----------------------------------------------------------------------------------

TEST_F(DeviceSubPanelTest, PlutoRowsPerState) {
    a.source = SourceType::plutoSDR;
    const std::vector<std::string> idle{"section:PLUTOSDR", "editable:Address", "cycle:Rate", "cycle:Gain", "cycle:AGC",
                                        "button:CONNECT"};
    EXPECT_EQ(subPanel(), idle);
    EXPECT_EQ(value("Address"), "192.168.2.1:30431");
    EXPECT_EQ(value("Rate"), "2 MS/s");
    EXPECT_EQ(value("Gain"), "50 dB");
    EXPECT_EQ(value("AGC"), "manual");

    // The name and the counters are filled in before the stream starts, to prove that the state
    // hides their rows and not a lack of data. While connecting, only the button's text differs
    // from the idle rows.
    a.plutoDeviceName = "PlutoSDR Rev.C";
    a.plutoPacketsDropped = 1;
    a.plutoGapsSkipped = 0;
    a.plutoConnectionState = CS::connecting();
    std::vector<std::string> connecting = idle;
    connecting.back() = "button:...";
    EXPECT_EQ(subPanel(), connecting);

    // After a failure the rows are the idle ones again, CONNECT included, so the user can retry;
    // the reason comes last.
    a.plutoConnectionState = CS::error("Connection refused");
    std::vector<std::string> failed = idle;
    failed.push_back("error:Connection refused");
    EXPECT_EQ(subPanel(), failed);

    a.plutoConnectionState = CS::streaming();
    a.plutoGapsSkipped = 3;
    a.plutoADCPeakDbFS = -12.5f;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:PLUTOSDR", "editable:Address", "info:Device", "cycle:Rate",
                                                    "cycle:Gain", "cycle:AGC", "button:STOP", "divider:", "info:Drops",
                                                    "count:Skips", "count:ADC"}));
    EXPECT_EQ(value("Device"), "PlutoSDR Rev.C");
    EXPECT_EQ(value("Skips"), "3");
    EXPECT_EQ(find("Skips")->color, StandardColor::yellow);
    EXPECT_EQ(value("ADC"), "-12.5 dBFS");

    // The statistics go with the stream; a name sent by the device is drawn safely.
    a.plutoDeviceName = "Pluto\x1b[2J";
    // The escape byte becomes one "?" and the printable rest stays, so a device cannot put control
    // characters into the panel through its name.
    EXPECT_EQ(value("Device"), "Pluto?[2J");
    // Name, counters and peak are still set in the state here; the rows vanish only because the
    // stream has ended.
    a.plutoConnectionState = CS::disconnected();
    EXPECT_EQ(subPanel(), idle);
}

TEST_F(DeviceSubPanelTest, LevelColoursAtTheirEdges) {
    a.source = SourceType::plutoSDR;
    a.plutoConnectionState = CS::streaming();
    struct Case {
        float dbfs;
        std::optional<ThemeColor> color;  // none: the row is absent
    };
    // A level on an edge takes the calmer colour: -6.0 is still green and -5.9 yellow, -1.0 is
    // still yellow and -0.9 red. The value -100 stands for no reading and hides the row, as NaN
    // does, while -99.9 already shows.
    const std::vector<Case> cases{{-100.0f, std::nullopt},
                                  {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                                  {-99.9f, StandardColor::green},
                                  {-6.0f, StandardColor::green},
                                  {-5.9f, StandardColor::yellow},
                                  {-1.0f, StandardColor::yellow},
                                  {-0.9f, StandardColor::red}};
    for (const auto& c : cases) {
        a.plutoADCPeakDbFS = c.dbfs;
        const auto* r = find("ADC");
        // Presence is compared first and ends the test on a mismatch, so the colour below is only
        // read from a row that exists and a case that has one.
        ASSERT_EQ(r != nullptr, c.color.has_value()) << c.dbfs;
        if (r) {
            EXPECT_EQ(r->color, *c.color) << c.dbfs;
        }
    }
    // The same edge rule holds with other limits: -50.0 is yellow and -49.9 red, -80.0 is green
    // and -79.9 yellow.
    const std::vector<std::pair<float, ThemeColor>> sMeter{
        {-49.9f, StandardColor::red}, {-50.0f, StandardColor::yellow}, {-79.9f, StandardColor::yellow},
        {-80.0f, StandardColor::green}};
    for (const auto& [db, color] : sMeter) EXPECT_EQ(D::sMeterColor(db), color) << db;
}

TEST_F(DeviceSubPanelTest, PlutoAddressCommits) {
    a.source = SourceType::plutoSDR;
    struct Case {
        const char* text;
        CS state;
        std::string ip;
        int port;
        bool refused;
    };
    // Starting from radio0:30431 each time.
    const std::vector<Case> cases{
        {"radio:1234", CS::disconnected(), "radio", 1234, false},
        {"radio", CS::disconnected(), "radio", 30431, false},
        {" 10.0.0.7 :40000", CS::error("x"), "10.0.0.7", 40000, false},
        {"10.0.0.7: 40000", CS::disconnected(), "radio0", 30431, true},  // spaces in the port part
        {"10.0.0.7:40000 ", CS::disconnected(), "radio0", 30431, true},
        {":1234", CS::disconnected(), "radio0", 1234, false},
        {"radio:1234", CS::connecting(), "radio", 1234, false},
        {"radio:abc", CS::disconnected(), "radio0", 30431, true},
        {"radio:70000", CS::disconnected(), "radio0", 30431, true},
        {"radio:0", CS::disconnected(), "radio0", 30431, true},
        {"bad host!:80", CS::disconnected(), "radio0", 30431, true},
        {"", CS::disconnected(), "radio0", 30431, false},
        {"radio:1234", CS::streaming(), "radio0", 30431, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        a.plutoIP = std::string("radio0");
        a.plutoPort = 30431;
        a.plutoConnectionState = c.state;
        // The error text lives in the model, which serves all the cases, so it is emptied to make
        // sure that a text found after the commit comes from this entry.
        m.addressError.clear();
        commit("Address", c.text);
        EXPECT_EQ(a.plutoIP.get(), c.ip);
        EXPECT_EQ(a.plutoPort.get(), c.port);
        EXPECT_EQ(!m.addressError.empty(), c.refused);
        // A refusal says why, under the row.
        if (c.refused) {
            // The refusal text is itself the label of a row, which is why it can be looked up like
            // one.
            EXPECT_NE(find(m.addressError), nullptr);
        }
    }
}

TEST_F(DeviceSubPanelTest, PlutoRateStepsWrapAndAreLockedWhileConnectingOrStreaming) {
    a.source = SourceType::plutoSDR;
    // The position in this list is the stored index. Twelve taps from 0 pass every rate once and
    // the last one, from index 11, wraps to 0.
    const std::vector<std::string> texts{"521 kS/s", "1 MS/s", "2 MS/s",  "2.500 MS/s", "3 MS/s",  "4 MS/s",
                                         "5 MS/s",   "6 MS/s", "8 MS/s",  "10 MS/s",    "15 MS/s", "20 MS/s"};
    a.plutoSampleRateIndex = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(value("Rate"), texts[i]);
        tap("Rate");
    }
    EXPECT_EQ(a.plutoSampleRateIndex.get(), 0);

    // Values no tap writes (a hand-edited file): shown and stepped from the nearest end.
    struct Case {
        long long stored;
        const char* shown;
        long long next;
    };
    // An index out of range acts as the nearest valid one, both for the text and for the step: -7
    // counts as 0 and steps to 1, 99 counts as 11 and wraps to 0. The case of 11 itself is there
    // to show that 99 behaves just like the true last entry.
    for (const auto& c : std::vector<Case>{{-7, "521 kS/s", 1}, {11, "20 MS/s", 0}, {99, "20 MS/s", 0}}) {
        a.plutoSampleRateIndex = c.stored;
        EXPECT_EQ(value("Rate"), c.shown) << c.stored;
        tap("Rate");
        EXPECT_EQ(a.plutoSampleRateIndex.get(), c.next) << c.stored;
    }
    for (CS st : {CS::connecting(), CS::streaming()}) {
        a.plutoConnectionState = st;
        a.plutoSampleRateIndex = 4;
        tap("Rate");
        EXPECT_EQ(a.plutoSampleRateIndex.get(), 4) << st.description();
    }
    // The rate is a setting for the next connect: neither the accepted taps nor the refused ones
    // call the engine.
    EXPECT_TRUE(e.calls.empty());
}

TEST_F(DeviceSubPanelTest, PlutoGainStepsAndMakesAnAGCModeManual) {
    a.source = SourceType::plutoSDR;
    // A tap adds 5 dB, and a result above 73 wraps to -1: 68 gives 73, but 70 would give 75 and so
    // becomes -1. From -1 the steps run 4, 9 and so on, so they do not return to the values they
    // started from. The out-of-range 500 wraps as well.
    const std::vector<std::pair<long long, long long>> steps{{50, 55}, {68, 73}, {70, -1}, {73, -1}, {-1, 4}, {500, -1}};
    for (const auto& [from, to] : steps) {
        a.plutoGain = from;
        tap("Gain");
        EXPECT_EQ(a.plutoGain.get(), to) << from;
        EXPECT_EQ(value("Gain"), std::to_string(to) + " dB");
    }
    EXPECT_TRUE(e.calls.empty()) << "nothing reaches a radio that does not stream";

    // Streaming in an AGC mode: the radio gets the gain in manual mode and the row says manual.
    a.plutoConnectionState = CS::streaming();
    a.plutoGainMode = std::string("fast_attack");
    a.plutoGain = 50;
    tap("Gain");
    EXPECT_EQ(a.plutoGain.get(), 55);
    EXPECT_EQ(value("AGC"), "manual");
    // The tap changes both the gain and the mode but makes a single call, the one for the mode,
    // with no "gain:" entry beside it. An engine must therefore apply the gain too when it is told
    // of a change to manual.
    EXPECT_EQ(e.calls, std::vector<std::string>{"gainMode:manual"});

    // Connecting: only the settings change.
    e.calls.clear();
    a.plutoConnectionState = CS::connecting();
    a.plutoGainMode = std::string("hybrid");
    tap("Gain");
    EXPECT_EQ(a.plutoGainMode.get(), "manual");
    EXPECT_TRUE(e.calls.empty());
}

TEST_F(DeviceSubPanelTest, PlutoAGCCyclesTheModesAndReachesAStreamingRadio) {
    a.source = SourceType::plutoSDR;
    a.plutoGainMode = std::string("manual");
    for (const char* next : {"fast_attack", "slow_attack", "hybrid", "manual"}) {
        tap("AGC");
        EXPECT_EQ(value("AGC"), next);
    }
    // A mode outside the cycle steps to manual and not to an AGC mode, so one tap leads from an
    // unknown text to a known state.
    a.plutoGainMode = std::string("typed by hand");
    tap("AGC");
    EXPECT_EQ(a.plutoGainMode.get(), "manual");
    // The five taps so far were made while disconnected. The list being empty here also lets the
    // check below compare exactly the two streaming taps.
    EXPECT_TRUE(e.calls.empty());

    a.plutoConnectionState = CS::streaming();
    tap("AGC");
    tap("AGC");
    EXPECT_EQ(e.calls, (std::vector<std::string>{"gainMode:fast_attack", "gainMode:slow_attack"}));
}

// --- VITA-49 listener ---------------------------------------------------------------------------

TEST_F(DeviceSubPanelTest, VRTRowsPerStateAndContext) {
    a.source = SourceType::vrtReceiver;
    const std::vector<std::string> head{"section:VRT RECEIVER",
                                        "note:VITA 49.0 \u2022 CS16LE payload \u2022 UDP",
                                        "note:Data 0x1 + Context 0x4 \u2022 Auto TS mode",
                                        "note:Context \u2192 auto-sets freq, rate, gain",
                                        "editable:Port",
                                        "editable:Rate"};
    // Every state shows the same six leading rows, so only the tail after them is spelled out; the
    // order inside the tail matters too, because the whole lists are compared.
    auto with = [&](std::vector<std::string> tail) {
        auto v = head;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(subPanel(), with({"button:LISTEN"}));
    EXPECT_EQ(value("Port"), "50100");
    EXPECT_EQ(value("Rate"), "2 MS/s");
    a.vrtConnectionState = CS::error("UDP bind failed on port 50100");
    EXPECT_EQ(subPanel(), with({"button:LISTEN", "error:UDP bind failed on port 50100"}));

    a.vrtConnectionState = CS::streaming();
    const std::string note = "note:No context packets \u2014 using manual rate";
    EXPECT_EQ(subPanel(), with({note, "button:STOP"}));
    // A gain in the context does not remove the note about the manual rate. It goes once the
    // frequency and the rate have come as well.
    a.vrtContextGain = 12.25;
    EXPECT_EQ(subPanel(), with({"info:CTX Gain", note, "button:STOP"}));
    // 12.25 is exact in binary and thus a true tie between 12.2 and 12.3; the text takes the even
    // digit, as printf does.
    EXPECT_EQ(value("CTX Gain"), "12.2 dB");
    a.vrtContextFrequency = 14.074e6;
    a.vrtContextSampleRate = 48000.0;
    a.vrtPacketsDropped = 2;
    a.vrtADCPeakDbFS = -0.4f;
    EXPECT_EQ(subPanel(), with({"info:CTX Freq", "info:CTX Rate", "info:CTX Gain", "button:STOP", "info:Drops", "count:ADC"}));
    EXPECT_EQ(value("CTX Freq"), "14.074 MHz");
    EXPECT_EQ(value("CTX Rate"), "48.0 kS/s");
    // This level is written in whole decibels, where -0.4 rounds to a negative zero that
    // printf-style formatting would print with its sign. The row has to drop that sign.
    EXPECT_EQ(value("ADC"), "0 dBFS") << "never \"-0\"";
    EXPECT_EQ(find("ADC")->color, StandardColor::red);
    // A context rate the formatter cannot write shows a placeholder.
    a.vrtContextSampleRate = std::numeric_limits<double>::infinity();
    EXPECT_EQ(value("CTX Rate"), "--");
}

TEST_F(DeviceSubPanelTest, VRTRateCommits) {
    a.source = SourceType::vrtReceiver;
    std::vector<std::string> logged;
    std::mutex logLock;
    // The sink refers to this test's local variables, so it must be removed with setLogSink({})
    // before they go out of scope; a later log line would otherwise write to dead objects.
    setLogSink([&](std::string_view l) {
        std::lock_guard lock(logLock);
        logged.emplace_back(l);
    });
    struct Case {
        const char* text;
        std::optional<double> rate;  // none: refused, the stored rate stays
    };
    // The suffixes k and m scale by 1000 and 1000000 in either case, so "2.048m" gives 2048000.
    // Blanks are allowed around the entry but not inside it, and any other trailing text refuses
    // it. The limits are 1 Hz and 1 GHz: "1" and "1000m" are taken, "0.5" and "1001m" are not.
    // "inf", "nan" and "0x10" are refused although strtod would read them, and "1e400" does not
    // even fit a double.
    const std::vector<Case> cases{
        {"2.048m", 2048000},  {"2.048M", 2048000}, {"500k", 500000},     {"96K", 96000},     {"2000000", 2000000},
        {"1e6", 1000000},     {" \t2.048m ", 2048000}, {"+250k", 250000}, {"1", 1},          {"1000m", 1e9},
        {"2000000 Hz", {}},   {"2.048 m", {}},     {"2.048mhz", {}},     {"0", {}},          {"0k", {}},
        {"-5k", {}},          {"", {}},            {"abc", {}},          {"2 MS/s", {}},     {"inf", {}},
        {"infm", {}},         {"nan", {}},         {"0x10", {}},         {"1e300", {}},      {"1e400", {}},
        {"1001m", {}},        {"0.5", {}},         {"m", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted case gives this rate, so finding it after the commit proves that the entry
        // was refused.
        a.vrtManualSampleRate = 123456.0;
        logged.clear();
        commit("Rate", c.text);
        EXPECT_EQ(a.vrtManualSampleRate.get(), c.rate.value_or(123456.0));
        EXPECT_EQ(logged.size(), c.rate ? 1u : 0u) << "an ignored entry logs nothing";
        EXPECT_NE(value("Rate"), "--");
    }
    setLogSink({});
    a.vrtManualSampleRate = 123456.0;
    logged.clear();
    setLogSink([&](std::string_view l) { logged.emplace_back(l); });
    commit("Rate", "2.048m");
    setLogSink({});
    EXPECT_EQ(logged, std::vector<std::string>{"VRT Receiver: manual rate set to 2048000.0 Hz"});
}

TEST_F(DeviceSubPanelTest, VRTPortCommitsAndTheStreamingLock) {
    a.source = SourceType::vrtReceiver;
    // The port field is stricter than the rate field: blanks at either end refuse the entry, and
    // so does an exponent. One leading plus is accepted. "-0" reads as zero, which is no valid
    // port, and the range ends at 65535.
    const std::vector<std::pair<const char*, int>> cases{
        {"5000", 5000}, {"+5000", 5000}, {"65535", 65535}, {"0", 50100},     {"-0", 50100},    {"65536", 50100},
        {"-1", 50100},  {" 5000", 50100}, {"5000 ", 50100}, {"50 00", 50100}, {"", 50100},      {"5e3", 50100},
        {"+-5", 50100},
    };
    for (const auto& [text, port] : cases) {
        a.vrtListenPort = 50100;
        commit("Port", text);
        EXPECT_EQ(a.vrtListenPort.get(), port) << text;
    }
    // The row's own text stores the same port again.
    commit("Port", value("Port"));
    EXPECT_EQ(a.vrtListenPort.get(), 50100);

    // Only streaming locks these two fields. Connecting leaves them open, unlike the PlutoSDR
    // rate, which is locked then too.
    for (CS st : {CS::connecting(), CS::connected(), CS::error("x"), CS::streaming()}) {
        a.vrtConnectionState = st;
        // Both values are put back for each state, because an earlier state that took the commits
        // leaves 6000 and 1 MS/s behind, which would spoil the check that streaming keeps the old
        // ones.
        a.vrtListenPort = 50100;
        a.vrtManualSampleRate = 2e6;
        commit("Port", "6000");
        commit("Rate", "1m");
        const bool taken = st.kind() != CS::Kind::streaming;
        EXPECT_EQ(a.vrtListenPort.get(), taken ? 6000 : 50100) << st.description();
        EXPECT_EQ(a.vrtManualSampleRate.get(), taken ? 1e6 : 2e6) << st.description();
    }
}

// --- remote receiver ----------------------------------------------------------------------------

TEST_F(DeviceSubPanelTest, RemoteReceiverRowsPerState) {
    a.source = SourceType::hollowquest;
    const std::vector<std::string> idle{"section:HOLLOWQUEST", "editable:Address", "password:Password", "cycle:RF Gain",
                                        "cycle:Audio",         "cycle:Video",      "button:CONNECT"};
    EXPECT_EQ(subPanel(), idle);
    // With no address stored, only the separator between host and port remains.
    EXPECT_EQ(value("Address"), ":");
    EXPECT_EQ(value("Password"), "\u2014");
    EXPECT_FALSE(find("Password")->action) << "nothing to clear";
    EXPECT_EQ(value("RF Gain"), "0 dB");
    EXPECT_EQ(value("Audio"), "G711");
    EXPECT_EQ(value("Video"), "4-bit delta");

    a.hollowquestConnectionState = CS::error("Password rejected");
    auto failed = idle;
    failed.push_back("error:Password rejected");
    EXPECT_EQ(subPanel(), failed);

    a.hollowquestConnectionState = CS::streaming();
    a.hollowquestDeviceName = "SimReceiver";
    a.hollowquestSMeterDB = -73.25f;
    a.hollowquestAudioPackets = 12;
    a.hollowquestSpectrumPackets = 3;
    // The packet row's label has a suffix to keep it apart from the "Audio" row that picks the
    // codec; with equal labels a lookup could not tell the two rows apart.
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:HOLLOWQUEST", "editable:Address", "password:Password",
                                                    "info:Device", "cycle:RF Gain", "cycle:Audio", "cycle:Video",
                                                    "count:S-Meter", "squelch:SQ", "button:STOP", "divider:",
                                                    "info:Audio##packets", "info:Spectrum"}));
    EXPECT_EQ(value("S-Meter"), "-73.2 dB");
    EXPECT_EQ(find("S-Meter")->color, StandardColor::yellow);
    EXPECT_EQ(value("Audio##packets"), "12 pkts");
    EXPECT_EQ(value("Spectrum"), "3 pkts");

    // The squelch switch works in any state; its level text follows the slider.
    a.demodSquelchLevel = 31.0;
    EXPECT_FALSE(find("SQ")->on);
    tap("SQ");
    EXPECT_TRUE(a.demodSquelchOn.get());
    EXPECT_EQ(value("SQ"), "-110");
    // A slider position just above the top ends as exactly 100, so the stored level stays within
    // the scale.
    find("SQ")->setValue(100.4);
    EXPECT_EQ(a.demodSquelchLevel.get(), 100.0);
    EXPECT_EQ(value("SQ"), "0");
    const std::vector<std::pair<double, const char*>> levels{{30, "-112"}, {0, "-160"}, {100, "0"}};
    for (const auto& [level, text] : levels) EXPECT_EQ(D::squelchLevelText(level), text) << level;
}

TEST_F(DeviceSubPanelTest, RemoteReceiverAddressCommits) {
    a.source = SourceType::hollowquest;
    struct Case {
        const char* text;
        CS state;
        std::string ip;
        int port;
    };
    // A host is not stored when its port is bad: after "sdr.example:70000" the address is still
    // empty. While connecting, the commit is taken; while streaming, it is ignored and both values
    // stay.
    const std::vector<Case> cases{
        {"sdr.example:7000", CS::disconnected(), "sdr.example", 7000},
        {"sdr.example", CS::disconnected(), "sdr.example", 50000},
        {"sdr.example:letters", CS::disconnected(), "", 50000},
        {"sdr.example:70000", CS::disconnected(), "", 50000},
        {"sdr.example: 7000", CS::disconnected(), "", 50000},
        {":7000", CS::connecting(), "", 7000},
        {"", CS::disconnected(), "", 50000},
        {"sdr.example:7000", CS::streaming(), "", 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        a.hollowquestIP = std::string();
        a.hollowquestPort = 50000;
        a.hollowquestConnectionState = c.state;
        commit("Address", c.text);
        EXPECT_EQ(a.hollowquestIP.get(), c.ip);
        EXPECT_EQ(a.hollowquestPort.get(), c.port);
    }
    // The last case left the state at streaming, in which the next commit would be ignored.
    a.hollowquestConnectionState = CS::disconnected();
    commit("Address", "10.1.2.3:7001");
    EXPECT_EQ(value("Address"), "10.1.2.3:7001");
}

TEST_F(DeviceSubPanelTest, PasswordIsMaskedKeptOnAnEmptyEntryClearedOnlyOnPurposeAndNeverLogged) {
    a.source = SourceType::hollowquest;
    std::string logged;
    setLogSink([&](std::string_view l) { logged += std::string(l) + "\n"; });
    commit("Password", "hunter2-secret");
    EXPECT_EQ(a.hollowquestPassword.get(), "hunter2-secret");
    // The mask is four stars for a password of fourteen characters, so it does not give away the
    // length.
    EXPECT_EQ(value("Password"), "****");

    struct Case {
        const char* text;
        CS state;
        const char* stored;
    };
    const std::vector<Case> cases{
        {"", CS::disconnected(), "hunter2-secret"},             // Return on the empty field
        {"hunter2-secret", CS::disconnected(), "hunter2-secret"},
        {"other-secret", CS::streaming(), "hunter2-secret"},
        {"other-secret", CS::connecting(), "other-secret"},
        {"****", CS::error("x"), "****"},  // a typed text is the password, whatever it reads
    };
    for (const auto& c : cases) {
        // Each case starts from the same stored password, since the connecting and the error case
        // replace it.
        a.hollowquestPassword = SecretBuffer("hunter2-secret");
        a.hollowquestConnectionState = c.state;
        commit("Password", c.text);
        EXPECT_EQ(a.hollowquestPassword.get(), c.stored) << c.text << " " << c.state.description();
    }

    // CLEAR: offered while a password is stored and the source does not stream.
    a.hollowquestPassword = SecretBuffer("hunter2-secret");
    a.hollowquestConnectionState = CS::streaming();
    EXPECT_FALSE(find("Password")->action);
    a.hollowquestConnectionState = CS::disconnected();
    // The row's action is the CLEAR. It is the only way shown here to remove a password, because
    // committing an empty text keeps the old one.
    tap("Password");
    EXPECT_EQ(a.hollowquestPassword.get(), "");
    EXPECT_EQ(value("Password"), "\u2014");
    setLogSink({});
    // Both long passwords used above contain this word, so one search over everything logged
    // covers them, including the entries that were ignored.
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

TEST_F(DeviceSubPanelTest, RemoteReceiverCyclesAndLocks) {
    a.source = SourceType::hollowquest;
    for (const char* next : {"-10 dB", "-20 dB", "-30 dB", "0 dB"}) {
        tap("RF Gain");
        EXPECT_EQ(value("RF Gain"), next);
    }
    // A negative index acts as 0, so the tap moves on to 1 and not to -2.
    a.hollowquestGainIndex = -3;
    EXPECT_EQ(value("RF Gain"), "0 dB");
    tap("RF Gain");
    EXPECT_EQ(a.hollowquestGainIndex.get(), 1);

    a.hollowquestAudioCompression = 2;
    for (const char* next : {"Raw 64k", "G726-40", "G726-32", "G726-24", "G726-16", "G711"}) {
        tap("Audio");
        EXPECT_EQ(value("Audio"), next);
    }
    // The codec is stored as a code and not as a position, so an unknown one is not moved to the
    // nearest entry: it shows the placeholder, and a tap selects 2, which is G711.
    a.hollowquestAudioCompression = 9;
    EXPECT_EQ(value("Audio"), "--");
    tap("Audio");
    EXPECT_EQ(a.hollowquestAudioCompression.get(), 2);
    tap("Video");
    EXPECT_EQ(value("Video"), "8-bit");
    tap("Video");
    EXPECT_EQ(value("Video"), "4-bit delta");
    EXPECT_TRUE(e.calls.empty());

    // Connecting: RF Gain still steps (not sent); Audio and Video are refused.
    a.hollowquestConnectionState = CS::connecting();
    a.hollowquestGainIndex = 3;
    tap("RF Gain");
    tap("Audio");
    tap("Video");
    EXPECT_EQ(a.hollowquestGainIndex.get(), 0);
    EXPECT_EQ(a.hollowquestAudioCompression.get(), 2);
    EXPECT_EQ(a.hollowquestVideoCompression.get(), 2);
    EXPECT_TRUE(e.calls.empty());

    // Streaming: each RF Gain step goes to the server at once.
    a.hollowquestConnectionState = CS::streaming();
    tap("RF Gain");
    tap("Audio");
    EXPECT_EQ(a.hollowquestGainIndex.get(), 1);
    EXPECT_EQ(a.hollowquestAudioCompression.get(), 2);
    // One entry for two taps: the gain step is sent, while the Audio tap is refused and adds
    // nothing.
    EXPECT_EQ(e.calls, std::vector<std::string>{"gain:Hollowquest"});
}

// Rates the texts cannot write show a placeholder instead of "inf MS/s" or a runaway number.
TEST(DeviceSubPanelTexts, RateTextsOfUnwritableRates) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e30 is finite but far beyond any rate the texts can hold, so testing for infinity and NaN
    // alone would not be enough.
    for (double r : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1e30}) {
        EXPECT_EQ(ASCPProtocol::formatSampleRate(r), "--") << r;
        EXPECT_EQ(PlutoSDRConfig::formatSampleRate(r), "--") << r;
    }
    // There is no larger unit than MS/s, so the highest rate that the manual rate field accepts is
    // written with four digits.
    EXPECT_EQ(ASCPProtocol::formatSampleRate(1e9), "1000 MS/s");
    EXPECT_EQ(PlutoSDRConfig::formatSampleRate(521000), "521 kS/s");
}

// A settings file edited by hand or damaged: the load keeps every value usable and the panel
// shows and steps it without a crash.
TEST(DeviceSubPanelSettings, ADamagedSettingsFileLoadsUsableValues) {
    bmtest::TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    {
        // The inner scope closes the stream, which writes the text to disk before the store opens
        // the file.
        std::ofstream f(path);
        f << R"({"settingsSaved": true, "plutoSampleRateIndex": -7, "plutoGain": 500, "plutoGainMode": "\u0007weird",
                 "vrtManualSampleRate": 1e300, "vrtListenPort": 0, "hollowquestAudioCompression": 9,
                 "hollowquestVideoCompression": "x", "plutoPort": 70000})";
    }
    DefaultsStore store(path);
    AppState a(store);
    // The load replaces a bad value with the default and does not move it to the nearest limit: -7
    // becomes 2, whereas the row would have shown index 0. The same goes for the gain of 500,
    // which becomes 50 and not 73.
    EXPECT_EQ(a.plutoSampleRateIndex.get(), 2);
    EXPECT_EQ(a.plutoGain.get(), 50);
    EXPECT_EQ(a.vrtManualSampleRate.get(), 2e6);
    EXPECT_EQ(a.vrtListenPort.get(), 50100);
    EXPECT_EQ(a.hollowquestAudioCompression.get(), 2);
    EXPECT_EQ(a.hollowquestVideoCompression.get(), 2);
    EXPECT_EQ(a.plutoPort.get(), 30431);

    FakeEngine e;
    NoDiscovery disc;
    SourcePanelModel m(a, e, disc);
    a.source = SourceType::plutoSDR;
    std::map<std::string, std::string> shown;
    for (const auto& r : m.rows()) shown[r.label] = r.value;
    EXPECT_EQ(shown["Rate"], "2 MS/s");
    // The load keeps an unknown mode text as it is. Only the drawing replaces its control
    // character, and a tap on AGC would then set manual.
    EXPECT_EQ(shown["AGC"], "?weird");

    // An index past the table keeps the default too; so does a negative rate.
    {
        // Writing through the store puts raw values in the file without passing through AppState,
        // so the checks are left to the next load.
        DefaultsStore s2(path);
        s2.setInteger("plutoSampleRateIndex", 99);
        s2.setDouble("vrtManualSampleRate", -5);
        // The flush has to succeed before the file is read again. Otherwise the load would find
        // the earlier bad values, which lead to the same defaults, and the checks below would pass
        // without testing 99 and -5.
        ASSERT_TRUE(s2.flush());
    }
    DefaultsStore store2(path);
    AppState b(store2);
    EXPECT_EQ(b.plutoSampleRateIndex.get(), 2);
    EXPECT_EQ(b.vrtManualSampleRate.get(), 2e6);
}

}  // namespace
}  // namespace bm
