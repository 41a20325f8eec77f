// The panel rows of the view, source, forwarding and server groups: cycling buttons, typed
// port and position fields, and their labels.
#include "state/app_state.h"
#include "state/forward_modes.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

// Presses the buttons and fills the fields of the panel rows without any user interface. The
// button steps and labels are mostly static functions, tried with a value in and a value out; the
// rows that depend on other state go through the fixture's AppState. Two rules recur: an unknown
// value steps back to a known one, and a refused entry leaves the stored value as it was. Tables
// that check a stored value run in order on one state, so a refused row repeats what the last
// accepted row left.
class PanelsTest : public test::StoreTest {
protected:
    PanelsTest() : s(store()) {}
    // Declared before s, so it exists while s is built and is destroyed after it.
    test::LogCapture log_;
    AppState s;
};

TEST(PanelLabels, LightModesAndCompressionCodes) {
    // Modes outside 0 to 4 give an empty label instead of failing, tried here on both sides of the
    // range.
    const std::vector<std::pair<AppState::Int, std::string>> lights{
        {0, "LIGHT-OFF"}, {1, "LIGHT-STUDIO"}, {2, "LIGHT-DOME"}, {3, "LIGHT-FOLLOW"}, {4, "LIGHT-DRAMA"}, {5, ""}, {-1, ""}};
    for (const auto& [mode, label] : lights) EXPECT_EQ(AppState::lightModeLabel(mode), label) << mode;
    EXPECT_EQ(AppState::nextLightMode(4), 0);

    struct Audio {
        AppState::UInt8 code, next;
        std::string label;
    };
    // The button does not count upwards: it goes 2, 1, 3, 4, 5, 6 and back to 2. Codes outside
    // that ring, 0 and 7, are labelled "?" and step to 2, so one press leads back to a known code.
    const std::vector<Audio> audio{{2, 1, "G711"},    {1, 3, "Raw 64k"}, {3, 4, "G726-40"}, {4, 5, "G726-32"},
                                   {5, 6, "G726-24"}, {6, 2, "G726-16"}, {0, 2, "?"},       {7, 2, "?"}};
    for (const Audio& a : audio) {
        // The code is a one-byte type that a stream would print as a character; the cast makes a
        // failure show the number.
        EXPECT_EQ(AppState::nextAudioCompression(a.code), a.next) << int(a.code);
        EXPECT_EQ(AppState::audioCompressionLabel(a.code), a.label) << int(a.code);
    }
    EXPECT_EQ(AppState::nextVideoCompression(1), 2);
    EXPECT_EQ(AppState::nextVideoCompression(2), 1);
    // Of the codes tried, 1 alone steps to 2; an unknown 9 goes to 1 like 2 does. The label treats
    // unknown codes the other way and shows 0 as the delta format.
    EXPECT_EQ(AppState::nextVideoCompression(9), 1);
    EXPECT_EQ(AppState::videoCompressionLabel(1), "8-bit");
    EXPECT_EQ(AppState::videoCompressionLabel(2), "4-bit delta");
    EXPECT_EQ(AppState::videoCompressionLabel(0), "4-bit delta");
}

TEST(PanelSteps, AntennaAndGainRows) {
    EXPECT_EQ(AppState::wenhartAntennaLabel(0), "Auto");
    EXPECT_EQ(AppState::wenhartAntennaLabel(2), "Port 2");
    // The ring is 1, 2, 0, where 0 is Auto. An unknown port 7 goes to 1, as Auto does.
    const std::vector<std::pair<AppState::Int, AppState::Int>> antenna{{1, 2}, {2, 0}, {0, 1}, {7, 1}};
    for (const auto& [from, to] : antenna) EXPECT_EQ(AppState::nextWenhartAntenna(from), to) << from;

    // Steps of 5, with -1 as the value after the top. 65 + 5 = 70 is accepted, while 70 + 5 = 75
    // and 73 + 5 = 78 are too high and give -1. The next step adds 5 to -1 as to any other value,
    // hence 4.
    const std::vector<std::pair<AppState::Int, AppState::Int>> pluto{{65, 70}, {70, -1}, {-1, 4}, {73, -1}};
    for (const auto& [from, to] : pluto) EXPECT_EQ(AppState::nextPlutoGain(from), to) << from;
    // Here the wrap goes to 0, and the limit lies above the last multiple of 5: 71 + 5 = 76 is
    // still accepted, but 71.5 + 5 = 76.5 is not.
    const std::vector<std::pair<double, double>> b210{{70, 75}, {75, 0}, {71, 76}, {71.5, 0}, {0, 5}};
    for (const auto& [from, to] : b210) EXPECT_EQ(AppState::nextB210Gain(from), to) << from;

    // The last pair is a mode outside the ring; it steps to manual, where the ring begins.
    const std::vector<std::pair<std::string, std::string>> modes{
        {"manual", "fast_attack"}, {"fast_attack", "slow_attack"}, {"slow_attack", "hybrid"}, {"hybrid", "manual"}, {"agc", "manual"}};
    for (const auto& [from, to] : modes) EXPECT_EQ(AppState::nextPlutoGainMode(from), to) << from;

    EXPECT_EQ(AppState::nextB210ClockSource("external"), "internal");
    EXPECT_EQ(AppState::nextB210ClockSource("internal"), "external");
    // An unknown clock source is treated like internal, so one press selects external.
    EXPECT_EQ(AppState::nextB210ClockSource("gps"), "external");
    // "(auto)" is the row's wording for no arguments. If it is entered unchanged it has to become
    // empty text, or it would be kept as real device arguments.
    EXPECT_EQ(AppState::b210DeviceArgsEntry("(auto)"), "");
    EXPECT_EQ(AppState::b210DeviceArgsEntry(""), "");
    EXPECT_EQ(AppState::b210DeviceArgsEntry("serial=31A5"), "serial=31A5");
}

TEST_F(PanelsTest, PpsRow) {
    struct Case {
        bool startOnPPS;
        TesmerConnectionState state;
        bool aligned;
        std::string text;
    };
    // Alignment counts only with the option on and the device connected or streaming. The first
    // two rows carry a true alignment that must not show: the option is off in one, and no device
    // is connected in the other.
    const std::vector<Case> cases{
        {false, TesmerConnectionState::streaming(), true, "OFF"},
        {true, TesmerConnectionState::disconnected(), true, "ON"},
        {true, TesmerConnectionState::connecting(), false, "ON"},
        {true, TesmerConnectionState::streaming(), true, "ON (LOCKED)"},
        {true, TesmerConnectionState::streaming(), false, "ON (NO PPS)"},
        {true, TesmerConnectionState::connected(), false, "ON (NO PPS)"},
    };
    for (const Case& c : cases) {
        s.b210StartOnPPS = c.startOnPPS;
        s.b210ConnectionState = c.state;
        s.b210PPSAligned = c.aligned;
        EXPECT_EQ(s.b210PPSRowText(), c.text) << c.state.description();
    }
}

TEST_F(PanelsTest, PacketRow) {
    struct Case {
        AppState::Int rateIndex;
        TesmerPacketMode from, to;
        TesmerConnectionState state;
    };
    // At rate index 7 the button steps through the modes; at index 0 it yields vrt2048 whatever
    // the mode was, in line with what a connect at that rate enforces. While connecting or
    // streaming the mode stays put, but after an error it can be changed again.
    const std::vector<Case> cases{
        {7, TesmerPacketMode::sv256, TesmerPacketMode::sv2048, TesmerConnectionState::disconnected()},
        {7, TesmerPacketMode::vrt360, TesmerPacketMode::vrt2048, TesmerConnectionState::disconnected()},
        {7, TesmerPacketMode::vrt2048, TesmerPacketMode::sv256, TesmerConnectionState::error("x")},
        {0, TesmerPacketMode::sv256, TesmerPacketMode::vrt2048, TesmerConnectionState::disconnected()},
        {0, TesmerPacketMode::vrt2048, TesmerPacketMode::vrt2048, TesmerConnectionState::disconnected()},
        {7, TesmerPacketMode::sv256, TesmerPacketMode::sv256, TesmerConnectionState::streaming()},
        {7, TesmerPacketMode::sv256, TesmerPacketMode::sv256, TesmerConnectionState::connecting()},
    };
    for (const Case& c : cases) {
        s.tesmerSampleRateIndex = c.rateIndex;
        s.tesmerPacketMode = c.from;
        s.tesmerConnectionState = c.state;
        s.stepTesmerPacketMode();
        EXPECT_EQ(s.tesmerPacketMode.get(), c.to) << c.rateIndex << " " << c.state.description();
    }
}

TEST_F(PanelsTest, ForwardModeRowAndTransportTable) {
    EXPECT_EQ(iqForwardModes.size(), 4u);
    // The first four pairs close the ring. The fifth shows that names are matched with their case:
    // the lower-case form is unknown and steps to the first mode.
    const std::vector<std::pair<std::string, std::string>> steps{
        {"VRT360-CS16LE", "VRT2048-CS16LE"}, {"VRT2048-CS16LE", "VRT180-CF32LE"}, {"VRT180-CF32LE", "VRT1024-CF32LE"},
        {"VRT1024-CF32LE", "VRT360-CS16LE"}, {"vrt360-cs16le", "VRT360-CS16LE"}};
    for (const auto& [from, to] : steps) {
        s.forwardMode = from;
        s.stepForwardMode();
        EXPECT_EQ(s.forwardMode.get(), to) << from;
    }
    // With forwarding on, the button does nothing. The mode chosen below would otherwise step to
    // VRT1024-CF32LE, so an unchanged value proves the lock.
    s.forwardEnabled = true;
    s.forwardMode = std::string("VRT180-CF32LE");
    s.stepForwardMode();
    EXPECT_EQ(s.forwardMode.get(), "VRT180-CF32LE");

    EXPECT_EQ(rawValue(ForwardTransport::udp), "UDP");
    EXPECT_EQ(fromRaw<ForwardTransport>("ZMQ"), ForwardTransport::zmq);
    // The raw names are what gets matched, case included, and an unknown one gives no value
    // instead of a default.
    EXPECT_FALSE(fromRaw<ForwardTransport>("zmq"));
    EXPECT_EQ(allCases<ForwardTransport>(), (std::array<ForwardTransport, 2>{ForwardTransport::udp, ForwardTransport::zmq}));
}

// The last member is the port after the entry, whether or not it was taken.
struct PortCase {
    std::string text;
    bool taken;
    std::int64_t stored;
};

TEST_F(PanelsTest, ServerPortFields) {
    // The rigctld and web server rows take the text as typed: spaces anywhere change nothing.
    const std::vector<PortCase> cases{{"4533", true, 4533},   {"+4534", true, 4534},   {"0", false, 4534},
                                      {"-0", false, 4534},    {"70000", false, 4534},  {"65536", false, 4534},
                                      {"-5", false, 4534},    {"abc", false, 4534},    {"", false, 4534},
                                      {"45.3", false, 4534},  {" 4535 ", false, 4534}, {" 4535", false, 4534},
                                      {"4535 ", false, 4534}, {"45 35", false, 4534},  {"4,535", false, 4534},
                                      {"04535", true, 4535},  {"65535", true, 65535}};
    // The rows end on both sides of the limit, with 65536 refused and 65535 taken. A plus sign is
    // accepted, and a leading zero does not mean octal: "04535" gives 4535.
    for (const PortCase& c : cases) {
        EXPECT_EQ(s.enterRigctldPort(c.text), c.taken) << "rigctld '" << c.text << "'";
        EXPECT_EQ(s.rigctldPort.get(), c.stored) << "rigctld '" << c.text << "'";
    }
    s.webServerPort = 4534;
    // The same table again, as the two fields must agree on what they accept.
    for (const PortCase& c : cases) {
        EXPECT_EQ(s.enterWebServerPort(c.text), c.taken) << "web '" << c.text << "'";
        EXPECT_EQ(s.webServerPort.get(), c.stored) << "web '" << c.text << "'";
    }
    s.rigctldEnabled = true;
    // 4600 is a valid port, so the refusal comes from the running server alone. The port stays at
    // 65535, from the last row of the table.
    EXPECT_FALSE(s.enterRigctldPort("4600"));  // not while it runs
    EXPECT_EQ(s.rigctldPort.get(), 65535);

    EXPECT_TRUE(s.enterWebServerPort("8081"));
    s.webServerEnabled = true;
    EXPECT_FALSE(s.enterWebServerPort("8082"));
    EXPECT_EQ(s.webServerPort.get(), 8081);

    // The ZMQ bind port trims what was typed.
    const std::vector<PortCase> bind{{"50200", true, 50200}, {" 5555 ", true, 5555}, {"0", false, 5555},
                                     {"65536", false, 5555}, {"-1", false, 5555},    {"12ab", false, 5555},
                                     {"", false, 5555},      {"   ", false, 5555},   {"65535", true, 65535},
                                     {"+1", true, 1}};
    // The whole trimmed text has to be a number, so "12ab" is refused and not read as 12, and
    // three spaces count as empty.
    for (const PortCase& c : bind) {
        EXPECT_EQ(s.enterForwardZMQPort(c.text), c.taken) << "bind '" << c.text << "'";
        EXPECT_EQ(s.forwardZMQPort.get(), c.stored) << "bind '" << c.text << "'";
    }
}

TEST_F(PanelsTest, DecoderFeedPortFields) {
    // ADS-B: 1024 … 65535, the text as typed.
    const std::vector<PortCase> adsb{{"80", false, 30005},     {"1023", false, 30005},   {"1024", true, 1024},
                                     {"65535", true, 65535},   {"65536", false, 65535},  {"-30005", false, 65535},
                                     {"+30005", true, 30005},  {"030006", true, 30006},  {" 30005", false, 30006},
                                     {"30005 ", false, 30006}, {"0", false, 30006},      {"70000", false, 30006}};
    // The first two rows are refused before anything was taken, so they still see the default
    // 30005. The lower limit falls between 1023 and 1024.
    for (const PortCase& c : adsb) {
        EXPECT_EQ(s.enterAdsbBeastPort(c.text), c.taken) << "ADS-B '" << c.text << "'";
        EXPECT_EQ(s.adsbBeastPort.get(), c.stored) << "ADS-B '" << c.text << "'";
    }
    // AIS: 1 … 65535, spaces around the number trimmed.
    const std::vector<PortCase> ais{{"80", true, 80},      {" 10111 ", true, 10111}, {"0", false, 10111},
                                    {"70000", false, 10111}, {"abc", false, 10111}};
    // Port 80 is taken here although the ADS-B field refuses it, so the two fields cannot share
    // one range check.
    for (const PortCase& c : ais) {
        EXPECT_EQ(s.enterAisServerPort(c.text), c.taken) << "AIS '" << c.text << "'";
        EXPECT_EQ(s.aisServerPort.get(), c.stored) << "AIS '" << c.text << "'";
    }
}

TEST_F(PanelsTest, ObserverPositionField) {
    struct Case {
        std::string text;
        bool taken;
        double lat, lon;
    };
    // Both numbers are stored together or not at all: "0, 181" has a valid latitude, yet the old
    // one stays. Text that is not a finite number is refused too, such as nan, or 1e999, which is
    // too large for a double.
    const std::vector<Case> cases{
        {"51.5, -0.125", true, 51.5, -0.125},  {"-33.9,151.2", true, -33.9, 151.2}, {"51.5", false, -33.9, 151.2},
        {"91, 0", false, -33.9, 151.2},        {"0, 181", false, -33.9, 151.2},    {"nan, 0", false, -33.9, 151.2},
        {"1e999, 0", false, -33.9, 151.2},     {"10, 20, 30", false, -33.9, 151.2}, {"", false, -33.9, 151.2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.enterObserverPosition(c.text), c.taken) << c.text;
        EXPECT_EQ(s.adsbObserverLat.get(), c.lat) << c.text;
        EXPECT_EQ(s.adsbObserverLon.get(), c.lon) << c.text;
    }
}

TEST_F(PanelsTest, ListenerRateFieldLogsTheRate) {
    // The suffix scales the number, 2.4 times one million, and the log line below gives the result
    // in Hz, not the text as typed.
    EXPECT_TRUE(s.enterVRTManualRate("2.4m"));
    EXPECT_EQ(s.vrtManualSampleRate.get(), 2400000.0);
    EXPECT_EQ(log_.count("VRT Receiver: manual rate set to 2400000.0 Hz"), 1) << log_.all();
    for (const char* bad : {"0", "-5", "abc"}) EXPECT_FALSE(s.enterVRTManualRate(bad)) << bad;
    EXPECT_EQ(s.vrtManualSampleRate.get(), 2400000.0);
}

TEST_F(PanelsTest, IqTuneSwitchOff) {
    // First half: the offset belongs to rigctld, so switching its tuning off clears the base
    // frequency, the source, the switch and the offset.
    s.dopplerBaseFrequency = 437812000.0;
    s.dopplerSource = DopplerSource::rigctld;
    s.dopplerEnabled = true;
    s.dopplerOffsetHz = 1200.0;
    s.setRigctldIQTune(false);
    EXPECT_EQ(s.dopplerBaseFrequency.get(), 0.0);
    EXPECT_EQ(s.dopplerSource.get(), DopplerSource::off);
    EXPECT_FALSE(s.dopplerEnabled.get());
    EXPECT_EQ(s.dopplerOffsetHz.get(), 0.0);

    // Second half: the correction belongs to a fixed source. The same call clears the base
    // frequency but must leave that source and its 50 Hz offset in place.
    s.rigctldIQTune = true;
    s.dopplerSource = DopplerSource::fixed;
    s.dopplerEnabled = true;
    s.dopplerOffsetHz = 50.0;
    s.dopplerBaseFrequency = 1000.0;
    s.setRigctldIQTune(false);
    EXPECT_EQ(s.dopplerBaseFrequency.get(), 0.0);
    EXPECT_EQ(s.dopplerSource.get(), DopplerSource::fixed);
    EXPECT_EQ(s.dopplerOffsetHz.get(), 50.0);
    EXPECT_FALSE(s.rigctldIQTune.get());
}

}  // namespace
}  // namespace bm
