// The SRC panel's USB receiver sub-panels (B210, RTL-SDR, IC-R8600, HF receiver): their rows per
// state, the steps and refusals of their settings, the live settings, and the FIND searches.
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/source/source_panel_model.h"
#include "ui/source/usb_subpanels.h"
#include "source_rows.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace bm {
namespace {

using CS = TesmerConnectionState;

// One accepted live setting. The defaulted comparison lets a test compare a whole vector of these,
// so both the order and the number of sends are checked.
struct Live {
    UsbLiveSetting setting;
    int value;
    bool operator==(const Live&) const = default;
};

// A search here does not finish by itself: the completion is kept and the test calls it when it
// wants the answer to arrive. That makes the state between start and result visible. There is one
// slot per receiver kind, so a second search of the same kind replaces the completion of the
// first.
class FakeUsb : public UsbReceivers {
public:
    // Whether each driver library reports as installed. The value is read at every library() call,
    // so a test can flip it without building a new panel.
    bool uhd = true, rtl = true;
    // False plays a receiver that cannot take a live setting: setLive then refuses and records
    // nothing.
    bool connection = true;
    std::vector<Live> sent;
    // One counter shared by the four kinds of search, so a test that mixes kinds must count them
    // together.
    int searches = 0;
    std::function<void(std::vector<B210DiscoveredDevice>)> b210Done;
    std::function<void(std::vector<RTLSDRDiscoveredDevice>)> rtlDone;
    std::function<void(std::vector<R8600DiscoveredDevice>)> r8600Done;
    std::function<void(FX3DeviceState)> krelbyDone;

    // Sources other than these two get a default-built status.
    UsbLibraryStatus library(SourceType s) override {
        if (s == SourceType::b210) return {uhd, "4.3.0.0"};
        if (s == SourceType::rtlSDR) return {rtl, "librtlsdr 0.6"};
        return {};
    }
    void findB210(std::function<void(std::vector<B210DiscoveredDevice>)> done) override {
        ++searches;
        b210Done = std::move(done);
    }
    void findRTLSDR(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done) override {
        ++searches;
        rtlDone = std::move(done);
    }
    void findR8600(std::function<void(std::vector<R8600DiscoveredDevice>)> done) override {
        ++searches;
        r8600Done = std::move(done);
    }
    void checkKrelby(std::function<void(FX3DeviceState)> done) override {
        ++searches;
        krelbyDone = std::move(done);
    }
    // The connection is tested before recording, so `sent` holds just the settings that were
    // accepted, in the order they came.
    bool setLive(UsbLiveSetting setting, int value) override {
        if (!connection) return false;
        sent.push_back({setting, value});
        return true;
    }
};

// Engine calls are logged as text, so a test can show both that a call came and that none did.
// Only the USB side has behaviour of its own, through `usb`.
class FakeEngine : public SourceEngine {
public:
    FakeUsb usb;
    std::vector<std::string> calls;
    bool available(SourceType) const override { return true; }
    void start(SourceType, AppState&) override { calls.push_back("start"); }
    void stop(SourceType, AppState&) override { calls.push_back("stop"); }
    void leave(SourceType, AppState&) override {}
    // The gain is read from the state at the moment of the call, so the logged text also proves
    // that the new value was stored before the engine was told. std::to_string prints six
    // decimals: 25 dB is logged as "gain 25.000000".
    void updateGain(AppState& a) override { calls.push_back("gain " + std::to_string(a.b210Gain.get())); }
    bool openFile(const std::string&, AppState&) override { return false; }
    void setPlayerLooping(bool) override {}
    UsbReceivers* usbReceivers() override { return &usb; }
};

// Drops the completions it is given, so a network search started through it would have no result.
class NoDiscovery : public SourceDiscovery {
public:
    void tesmer(double, std::function<void(std::vector<TesmerDiscoveredDevice>)>) override {}
    void kolvane(double, std::optional<std::string>, std::function<void(std::vector<DiscoveredDevice>)>) override {}
};

// The base class holds the AppState, and `m` is declared after the engine and the discovery, so
// the model is destroyed before everything it was built with. It sits in a unique_ptr so that a
// test can close the panel early and open another on the same state.
class UsbSubPanelTest : public UIStateTest, protected SourceRowSteps {
protected:
    FakeEngine e;
    NoDiscovery disc;
    std::unique_ptr<SourcePanelModel> m = std::make_unique<SourcePanelModel>(a, e, disc);
    SourcePanelModel& rowModel() override { return *m; }
    // Goes through `m` on each call, so it must not be used between m.reset() and the creation of
    // the next model.
    UsbSubPanels& usb() { return m->usb(); }

    // Rows are requested anew on each call, so the result reflects the state as it is now. An
    // entry reads kind:label, as in "cycle:Rate"; a divider has no label and gives "divider:".
    std::vector<std::string> subPanel() { return subPanelOf(m->rows()); }
    // Returns copies, so a test can hold on to a row and run its action after the state has
    // changed or the panel has produced new rows.
    std::vector<SrcRow> deviceRows() {
        std::vector<SrcRow> out;
        for (auto& r : m->rows())
            if (r.kind == SrcRowKind::deviceRow) out.push_back(r);
        return out;
    }
};

// --- texts --------------------------------------------------------------------------------------

TEST(UsbText, RateTexts) {
    // From 1 MS/s up, a whole number of MS/s has no decimals and other rates have three. Below
    // that the text is in whole kS/s, cut and not rounded: 999'999 gives "999 kS/s", not "1000
    // kS/s". Infinity, NaN and absurdly large values give "--" instead of a number.
    const struct {
        double rate;
        const char* text;
    } cases[] = {
        {1'000'000, "1 MS/s"},  {1'920'000, "1.920 MS/s"}, {999'999, "999 kS/s"},   {625'000, "625 kS/s"},
        {250'000, "250 kS/s"},  {40'000'000, "40 MS/s"},   {2'048'000, "2.048 MS/s"}, {5'120'000, "5.120 MS/s"},
        {std::numeric_limits<double>::infinity(), "--"},   {std::nan(""), "--"},      {1e300, "--"},
    };
    for (const auto& c : cases) EXPECT_EQ(UsbText::formatB210Rate(c.rate), c.text) << c.rate;
}

TEST(UsbText, IntegerParsing) {
    // Blanks and tabs around the number are dropped, a newline is not. One sign is allowed, and
    // the rest must be decimal digits to the end. Both ends of the 64-bit range parse, while a
    // value one past the maximum gives no result; it is not clamped here, so a caller that clamps
    // does so on parsed numbers alone.
    const struct {
        const char* text;
        std::optional<long long> v;
    } cases[] = {
        {" 300 ", 300}, {"\t-20", -20}, {"+42", 42}, {"0", 0}, {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()}, {"12.5", std::nullopt}, {"abc", std::nullopt},
        {"1 2", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"9223372036854775808", std::nullopt}, {"0x10", std::nullopt},
        {"+-1", std::nullopt}, {"5\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UsbText::parseInteger(c.text), c.v) << "'" << c.text << "'";
}

TEST(UsbText, AdcLevelColours) {
    // Each limit belongs to the calmer colour: -6.0 is still green and -5.9 yellow, -1.0 is still
    // yellow and -0.9 red.
    const struct {
        double dbfs;
        ThemeColor c;
    } cases[] = {{-99.9, StandardColor::green}, {-6.0, StandardColor::green}, {-5.9, StandardColor::yellow},
                 {-1.0, StandardColor::yellow}, {-0.9, StandardColor::red},   {-0.5, StandardColor::red}};
    for (const auto& c : cases) EXPECT_EQ(UsbText::adcColor(c.dbfs), c.c) << c.dbfs;
}

// --- B210 ---------------------------------------------------------------------------------------

TEST_F(UsbSubPanelTest, B210WithoutItsLibraryShowsOnlyTheNote) {
    a.source = SourceType::b210;
    // The other rows, FIND and CONNECT included, are gone while the library is absent, so the
    // panel offers no control that would need it.
    e.usb.uhd = false;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:USRP B210", "note:UHD library not installed"}));
    EXPECT_EQ(find("UHD library not installed")->color, StandardColor::red);
}

TEST_F(UsbSubPanelTest, B210RowsPerState) {
    // The values below are the defaults of a fresh AppState. Empty device arguments show as
    // "(auto)".
    a.source = SourceType::b210;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:USRP B210", "info:UHD", "editable:Device", "find:FIND",
                                                    "cycle:Rate", "cycle:Gain", "cycle:Clock", "cycle:PPS Start",
                                                    "button:CONNECT"}));
    EXPECT_EQ(value("UHD"), "4.3.0.0");
    EXPECT_EQ(value("Device"), "(auto)");
    EXPECT_EQ(value("Rate"), "1.920 MS/s");
    EXPECT_EQ(value("Gain"), "50 dB");
    EXPECT_EQ(value("Clock"), "INT (TCXO)");
    EXPECT_EQ(value("PPS Start"), "OFF");

    // The message of the error state becomes a row of its own at the very end, below the connect
    // button.
    a.b210ConnectionState = CS::error("B210 connect failed");
    EXPECT_EQ(subPanel().back(), "error:B210 connect failed");

    // Streaming swaps CONNECT for STOP and adds the device's name and the statistics. The serial
    // is set but empty, and so gets no row.
    a.b210ConnectionState = CS::streaming();
    a.b210DeviceName = std::string("B210");
    a.b210Serial = std::string("");
    a.b210Overflows = 1;
    a.b210ADCPeakDbFS = -5.9f;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:USRP B210", "info:UHD", "editable:Device", "find:FIND",
                                                    "info:Name", "cycle:Rate", "cycle:Gain", "cycle:Clock",
                                                    "cycle:PPS Start", "button:STOP", "divider:", "count:Overflows",
                                                    "count:ADC"}));
    EXPECT_EQ(find("Overflows")->color, StandardColor::yellow);
    EXPECT_EQ(value("ADC"), "-5.9 dBFS");
    EXPECT_EQ(find("ADC")->color, StandardColor::yellow);
    // Zero overflows and a peak of -100 dBFS count as nothing to report: both statistics rows go,
    // and the divider remains as the last row.
    a.b210Overflows = 0;
    a.b210ADCPeakDbFS = -100.0f;
    EXPECT_EQ(subPanel().back(), "divider:");
}

TEST_F(UsbSubPanelTest, B210DeviceCommitAndRateCycleWithTheirLocks) {
    a.source = SourceType::b210;
    // The cases run in order on one state, so each starts from what the one before stored: the
    // streaming case expects "serial=1" because its own text is refused. Text is stored exactly as
    // typed, blanks included, except that "(auto)" is turned back into empty arguments. Connecting
    // does not lock this field; streaming does.
    const struct {
        CS state;
        const char* text;
        const char* stored;
    } commits[] = {
        {CS::disconnected(), "serial=ABC", "serial=ABC"}, {CS::disconnected(), "(auto)", ""},
        {CS::error("x"), " type=b200 ", " type=b200 "},   {CS::disconnected(), "", ""},
        {CS::connecting(), "serial=1", "serial=1"},       {CS::streaming(), "serial=2", "serial=1"},
    };
    for (const auto& c : commits) {
        a.b210ConnectionState = c.state;
        commit("Device", c.text);
        EXPECT_EQ(a.b210DeviceArgs.get(), c.stored) << c.text;
    }
    a.b210ConnectionState = CS::disconnected();
    EXPECT_EQ(value("Device"), "serial=1");

    // The table has twenty rates, so 19 wraps to 0. A stored 500 is taken as 19 and steps to 0,
    // and -4 is taken as 0 and steps to 1. Unlike the device field, the rate is locked while
    // connecting as well as while streaming.
    const struct {
        CS state;
        long long from, to;
    } rates[] = {
        {CS::disconnected(), 19, 0}, {CS::error("x"), 3, 4},     {CS::connected(), 0, 1},
        {CS::connecting(), 5, 5},    {CS::streaming(), 5, 5},
        // A damaged index: the shown entry is the nearest end and the step starts from there.
        {CS::disconnected(), -4, 1}, {CS::disconnected(), 500, 0},
    };
    for (const auto& c : rates) {
        a.b210ConnectionState = c.state;
        a.b210SampleRateIndex = c.from;
        tap("Rate");
        EXPECT_EQ(a.b210SampleRateIndex.get(), c.to) << c.state.description() << " " << c.from;
    }
    // Showing a value uses the same nearest end as stepping: below the table the first rate
    // appears, above it the last.
    a.b210SampleRateIndex = -4;
    EXPECT_EQ(value("Rate"), "250 kS/s");
    a.b210SampleRateIndex = 25;
    EXPECT_EQ(value("Rate"), "40 MS/s");
}

TEST_F(UsbSubPanelTest, B210GainStepsAndReachesTheBoardOnlyWhileStreaming) {
    a.source = SourceType::b210;
    // A step adds 5 dB, and a result above 76 dB starts again at 0: 71 reaches 76 exactly and is
    // kept, while 75 would be 80 and becomes 0. Fractions survive the step but are cut from the
    // text, so 52.7 becomes 57.7 and shows as "57 dB".
    const struct {
        double from, to;
        const char* shown;
    } steps[] = {{75, 0, "0 dB"}, {71, 76, "76 dB"}, {76, 0, "0 dB"}, {0, 5, "5 dB"}, {50.5, 55.5, "55 dB"}, {52.7, 57.7, "57 dB"}};
    for (const auto& c : steps) {
        a.b210Gain = c.from;
        tap("Gain");
        EXPECT_DOUBLE_EQ(a.b210Gain.get(), c.to) << c.from;
        EXPECT_EQ(value("Gain"), c.shown);
    }
    // The taps above changed the stored gain while disconnected, and none of them reached the
    // engine. Connecting, tried next, behaves the same way.
    EXPECT_TRUE(e.calls.empty());
    a.b210ConnectionState = CS::connecting();
    tap("Gain");
    EXPECT_TRUE(e.calls.empty());
    a.b210ConnectionState = CS::streaming();
    a.b210Gain = 20.0;
    tap("Gain");
    // The expected text is built with std::to_string, as in the fake, so the two agree on the
    // decimals. It carries 25 and not 20, which shows the state was updated before the call.
    EXPECT_EQ(e.calls, std::vector<std::string>{"gain " + std::to_string(25.0)});
}

TEST_F(UsbSubPanelTest, B210ClockAndPPSStart) {
    a.source = SourceType::b210;
    tap("Clock");
    EXPECT_EQ(a.b210ClockSource.get(), "external");
    EXPECT_EQ(value("Clock"), "EXT (10 MHz)");
    tap("Clock");
    EXPECT_EQ(a.b210ClockSource.get(), "internal");
    // A stored name that is neither choice is shown as internal and stepped as internal, so the
    // next tap leads to external and the setting leaves the unknown value.
    a.b210ClockSource = std::string("gpsdo");
    EXPECT_EQ(value("Clock"), "INT (TCXO)");
    tap("Clock");
    EXPECT_EQ(a.b210ClockSource.get(), "external");
    // Both settings are locked in these two states. The loop starts from "external" and off, so a
    // tap that got through would show up in either check.
    for (CS s : {CS::connecting(), CS::streaming()}) {
        a.b210ConnectionState = s;
        tap("Clock");
        tap("PPS Start");
        EXPECT_EQ(a.b210ClockSource.get(), "external");
        EXPECT_FALSE(a.b210StartOnPPS.get());
    }
    // Off is shown as OFF whatever the alignment says. When on, the alignment matters only once
    // there is a connection: connected or streaming adds LOCKED or NO PPS, while disconnected,
    // connecting and error show a plain ON.
    const struct {
        bool on;
        CS state;
        bool aligned;
        const char* text;
    } pps[] = {
        {false, CS::streaming(), true, "OFF"},         {true, CS::disconnected(), true, "ON"},
        {true, CS::connecting(), true, "ON"},          {true, CS::error("x"), false, "ON"},
        {true, CS::connected(), true, "ON (LOCKED)"},  {true, CS::streaming(), false, "ON (NO PPS)"},
    };
    for (const auto& c : pps) {
        a.b210StartOnPPS = c.on;
        a.b210ConnectionState = c.state;
        a.b210PPSAligned = c.aligned;
        EXPECT_EQ(value("PPS Start"), c.text) << c.state.description();
    }
    // With the connection gone the lock is lifted, and the same tap that was refused above now
    // takes effect.
    a.b210ConnectionState = CS::disconnected();
    a.b210StartOnPPS = false;
    tap("PPS Start");
    EXPECT_TRUE(a.b210StartOnPPS.get());
}

TEST_F(UsbSubPanelTest, B210SearchFillsEmptyArgumentsAndPicksReplaceThem) {
    a.source = SourceType::b210;
    // The search is started on the sub-panel directly. Until the test calls the stored completion
    // the panel stays busy, and the FIND row reads SEARCHING... in yellow.
    usb().findB210Devices();
    EXPECT_EQ(value("SEARCHING..."), "");
    EXPECT_EQ(find("SEARCHING...")->color, StandardColor::yellow);
    usb().findB210Devices();  // busy: no second search
    EXPECT_EQ(e.usb.searches, 1);
    // Two devices arrive while the arguments are empty, so the first one is selected. What is
    // stored is "serial=" plus its serial, not the longer argument string that came with the
    // device.
    e.usb.b210Done({{"1", "31A5F2B", "B210", "b200", "type=b200,serial=31A5F2B"},
                    {"2", "31A5F2C", "MyB210", "b200", "type=b200,serial=31A5F2C"}});
    EXPECT_EQ(a.b210DeviceArgs.get(), "serial=31A5F2B");
    // The rows keep the order of the search result. The serial stands in the label, so two boards
    // of the same type can be told apart.
    const auto rows = deviceRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "B210 [31A5F2B]");
    EXPECT_EQ(rows[1].label, "MyB210 [31A5F2C]");
    EXPECT_EQ(rows[1].value, "b200");
    EXPECT_EQ(value("FIND"), "");

    // Set arguments are kept by a search; a tap on a row replaces them, except while streaming.
    a.b210DeviceArgs = std::string("serial=OTHER");
    usb().findB210Devices();
    e.usb.b210Done({{"1", "31A5F2B", "B210", "b200", ""}});
    EXPECT_EQ(a.b210DeviceArgs.get(), "serial=OTHER");
    // A connected board that is not yet streaming still accepts a pick.
    a.b210ConnectionState = CS::connected();
    deviceRows()[0].action();
    EXPECT_EQ(a.b210DeviceArgs.get(), "serial=31A5F2B");
    a.b210ConnectionState = CS::streaming();
    a.b210DeviceArgs = std::string("serial=OTHER");
    // The row is still listed while streaming; the refusal happens when its action runs, so the
    // stored arguments stay as they were.
    deviceRows()[0].action();
    EXPECT_EQ(a.b210DeviceArgs.get(), "serial=OTHER");
    // While streaming FIND starts nothing.
    usb().findB210Devices();
    // Two searches have run in this test: the one refused while busy and the one refused while
    // streaming did not reach the receiver.
    EXPECT_EQ(e.usb.searches, 2);
}

TEST_F(UsbSubPanelTest, B210DeviceSerialThatWouldAddArgumentsIsNeverTaken) {
    a.source = SourceType::b210;
    usb().findB210Devices();
    // Device arguments are a comma-separated list of key=value pairs, so storing this serial would
    // add an addr argument next to the serial. The name holds an escape character, which must not
    // get into the label as it is.
    e.usb.b210Done({{"1", "X,addr=10.0.0.1", "B210\x1b[2J", "b200", ""}});
    EXPECT_EQ(a.b210DeviceArgs.get(), "");
    ASSERT_EQ(deviceRows().size(), 1u);
    // The device is still listed. Its escape character appears as "?", and the printable rest of
    // the name is left alone.
    EXPECT_EQ(deviceRows()[0].label, "B210?[2J [X,addr=10.0.0.1]");
    // The automatic choice after a search and the tap on a row are separate paths to the same
    // setting, so the refusal is checked on both.
    deviceRows()[0].action();
    EXPECT_EQ(a.b210DeviceArgs.get(), "");
}

TEST_F(UsbSubPanelTest, SearchCompletionAfterThePanelClosedWritesOnlySettings) {
    a.source = SourceType::b210;
    usb().findB210Devices();
    usb().findR8600Devices();
    // The completions are copied out so they can be called after the panel has gone, as a slow
    // search would do.
    auto b210Done = e.usb.b210Done;
    auto r8600Done = e.usb.r8600Done;
    // Destroys the model and its sub-panels while two searches are pending. The completions may
    // from here on use the AppState, which outlives the panel, but nothing that belonged to the
    // panel itself.
    m.reset();
    b210Done({{"1", "ABC123", "B210", "b200", ""}});
    r8600Done({{"IC-R8600 (needs firmware)", true}});
    // Results that are settings are still written: the first serial fills the empty arguments, and
    // the firmware flag is set. The device lists had no panel left to go to.
    EXPECT_EQ(a.b210DeviceArgs.get(), "serial=ABC123");
    EXPECT_TRUE(a.r8600NeedsFirmware.get());
    // A new panel starts with empty lists and no search running.
    m = std::make_unique<SourcePanelModel>(a, e, disc);
    // The late results did not leak into the new panel, and the busy mark of the old search did
    // not carry over, so FIND can be used at once.
    EXPECT_TRUE(usb().b210DiscoveredDevices.empty());
    EXPECT_FALSE(usb().b210IsDiscovering);
}

// --- RTL-SDR ------------------------------------------------------------------------------------

TEST_F(UsbSubPanelTest, RTLSDRRowsPerState) {
    a.source = SourceType::rtlSDR;
    // Without its library the panel is reduced to a note naming the package to install. Setting
    // the flag back two lines on restores the full panel in the same model.
    e.usb.rtl = false;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:RTL-SDR", "note:librtlsdr not installed (sudo apt install librtlsdr0)"}));
    e.usb.rtl = true;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:RTL-SDR", "info:Driver", "editable:Device #", "find:FIND",
                                                    "cycle:Rate", "cycle:Gain Mode", "cycle:Gain", "toggle:Digital AGC",
                                                    "toggle:Bias Tee", "button:CONNECT"}));
    EXPECT_EQ(value("Rate"), "2.048 MS/s");
    EXPECT_EQ(value("Gain"), "24.0 dB");
    EXPECT_EQ(value("Gain Mode"), "MANUAL");
    EXPECT_EQ(find("Bias Tee")->color, (ThemeColor{0.9, 0.5, 0.2}));
    // With automatic gain the Gain row is left out altogether, not merely locked, so the lists
    // below have no "cycle:Gain".
    a.rtlsdrManualGain = false;
    EXPECT_EQ(value("Gain Mode"), "AUTO");
    EXPECT_FALSE(find("Gain"));
    a.rtlsdrConnectionState = CS::streaming();
    a.rtlsdrDeviceName = std::string("Generic RTL2832U OEM");
    // A serial that is not empty gets a row of its own, after the name.
    a.rtlsdrSerial = std::string("00000001");
    // A single short read is enough to show the counter, and it shows in yellow.
    a.rtlsdrShortReads = 1;
    a.rtlsdrADCPeakDbFS = -3.0f;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:RTL-SDR", "info:Driver", "editable:Device #", "find:FIND",
                                                    "info:Name", "info:Serial", "cycle:Rate", "cycle:Gain Mode",
                                                    "toggle:Digital AGC", "toggle:Bias Tee", "button:STOP", "divider:",
                                                    "count:Short reads", "count:ADC"}));
    EXPECT_EQ(find("Short reads")->color, StandardColor::yellow);
    // The short reads and the peak are still set from the streaming part, yet the error message is
    // the last row.
    a.rtlsdrConnectionState = CS::error("RTL-SDR open failed");
    EXPECT_EQ(subPanel().back(), "error:RTL-SDR open failed");
}

TEST_F(UsbSubPanelTest, RTLSDRDeviceIndexAndRateWithTheirLocks) {
    a.source = SourceType::rtlSDR;
    // The cases build on each other: the value 5 stored while connecting is what the unreadable
    // texts and the streaming case must leave in place. A negative number is raised to 0, whereas
    // text that is no integer, such as "1.5" or an empty one, changes nothing.
    const struct {
        CS state;
        const char* text;
        long long stored;
    } commits[] = {
        {CS::disconnected(), " 2\t", 2}, {CS::disconnected(), "+3", 3}, {CS::disconnected(), "-4", 0},
        {CS::connecting(), "5", 5},      {CS::disconnected(), "one", 5}, {CS::disconnected(), "", 5},
        {CS::disconnected(), "1.5", 5},  {CS::streaming(), "1", 5},     {CS::error("x"), "1", 1},
    };
    for (const auto& c : commits) {
        a.rtlsdrConnectionState = c.state;
        commit("Device #", c.text);
        EXPECT_EQ(a.rtlsdrDeviceIndex.get(), c.stored) << "'" << c.text << "'";
    }
    a.rtlsdrConnectionState = CS::disconnected();
    EXPECT_EQ(value("Device #"), "1");

    // There are five rates, so 4 wraps to 0. A damaged 9 is taken as 4 and also goes to 0; -2 is
    // taken as 0 and goes to 1. Connecting and streaming lock the setting.
    const struct {
        CS state;
        long long from, to;
    } rates[] = {{CS::disconnected(), 4, 0}, {CS::error("x"), 9, 0}, {CS::disconnected(), -2, 1},
                 {CS::connecting(), 1, 1},   {CS::streaming(), 1, 1}};
    for (const auto& c : rates) {
        a.rtlsdrConnectionState = c.state;
        a.rtlsdrSampleRateIndex = c.from;
        tap("Rate");
        EXPECT_EQ(a.rtlsdrSampleRateIndex.get(), c.to) << c.from;
    }
    a.rtlsdrSampleRateIndex = 9;
    EXPECT_EQ(value("Rate"), "2.048 MS/s");
    a.rtlsdrSampleRateIndex = -9;
    EXPECT_EQ(value("Rate"), "250 kS/s");
}

TEST_F(UsbSubPanelTest, RTLSDRGainCycleFollowsTheTunerSteps) {
    a.source = SourceType::rtlSDR;
    // Gains are in tenths of a dB. With no list from the tuner, a tap adds 10 up to 500: 490 gives
    // 500, while 495 would pass the limit and gives 0. With a list, the tap goes to the next
    // higher entry, so 100 and 115, which lie between 90 and 140, both give 140. The last entry
    // goes back to 0.
    const struct {
        std::vector<long long> steps;
        long long from, to;
    } cases[] = {
        {{}, 240, 250}, {{}, 490, 500}, {{}, 495, 0}, {{}, 500, 0},
        {{0, 90, 140}, 100, 140}, {{0, 90, 140}, 115, 140}, {{0, 90, 140}, 140, 0}, {{0, 90, 140}, 0, 90},
    };
    for (const auto& c : cases) {
        a.rtlsdrGainStepsTenths = AppState::IntArray(c.steps.begin(), c.steps.end());
        a.rtlsdrGainTenths = c.from;
        tap("Gain");
        EXPECT_EQ(a.rtlsdrGainTenths.get(), c.to) << c.from << " over " << c.steps.size() << " steps";
    }
    EXPECT_TRUE(e.usb.sent.empty());  // nothing reaches a dongle that does not stream
}

TEST_F(UsbSubPanelTest, RTLSDRLiveSettingsReachAStreamingDongle) {
    a.source = SourceType::rtlSDR;
    // A known list and a gain on one of its entries fix the values sent later: 90 as stored, then
    // 140 after one step.
    a.rtlsdrGainStepsTenths = AppState::IntArray{0, 90, 140};
    a.rtlsdrGainTenths = 90;
    // Not streaming: stored only.
    a.rtlsdrConnectionState = CS::connecting();
    // These two taps change the stored state to automatic gain and AGC on. The same controls used
    // later while streaming therefore go the other way, to manual and to AGC off.
    tap("Gain Mode");
    toggle("Digital AGC");
    EXPECT_TRUE(e.usb.sent.empty());
    EXPECT_FALSE(a.rtlsdrManualGain.get());
    EXPECT_TRUE(a.rtlsdrAgc.get());

    a.rtlsdrConnectionState = CS::streaming();
    using S = UsbLiveSetting;
    tap("Gain Mode");  // to manual: the mode, then the stored gain
    tap("Gain");
    toggle("Digital AGC");
    toggle("Bias Tee");
    tap("Gain Mode");  // to auto: the mode only
    // Each tap gives one entry except the change to manual, which gives two: the dongle gets the
    // mode and then the stored gain of 90. The step sends 140, AGC goes off and the bias tee on,
    // and the return to automatic sends no gain.
    EXPECT_EQ(e.usb.sent, (std::vector<Live>{{S::rtlsdrManualGain, 1}, {S::rtlsdrGainTenths, 90}, {S::rtlsdrGainTenths, 140},
                                             {S::rtlsdrAgc, 0}, {S::rtlsdrBiasTee, 1}, {S::rtlsdrManualGain, 0}}));
    // Streaming without a connection: the settings still change.
    e.usb.connection = false;
    // The fake refuses the setting, but the stored value still goes from on to off: the setting
    // does not depend on the receiver having taken it.
    toggle("Bias Tee");
    EXPECT_FALSE(a.rtlsdrBiasTee.get());
}

TEST_F(UsbSubPanelTest, RTLSDRSearchListsAndPicks) {
    a.source = SourceType::rtlSDR;
    // A value that neither device below has, so the 1 found later can only have come from the
    // pick.
    a.rtlsdrDeviceIndex = 7;
    tap("FIND");
    EXPECT_TRUE(find("SEARCHING..."));
    // The first device brings a product name and a serial, the second neither. Its label falls
    // back to the general device name and its serial shows as a dash.
    e.usb.rtlDone({{"a", 0, "Generic RTL2832U OEM", "Realtek", "RTL2838UHIDIR", "00000001"},
                   {"b", 1, "Generic RTL2832U", "", "", ""}});
    const auto rows = deviceRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "#0 RTL2838UHIDIR");
    EXPECT_EQ(rows[0].value, "SN 00000001");
    EXPECT_EQ(rows[1].label, "#1 Generic RTL2832U");
    EXPECT_EQ(rows[1].value, "\u2014");
    rows[1].action();
    EXPECT_EQ(a.rtlsdrDeviceIndex.get(), 1);
    EXPECT_EQ(deviceRows().size(), 2u);  // the list stays
    EXPECT_EQ(a.rtlsdrConnectionState.get(), CS::disconnected());  // a pick connects nothing
    // While streaming the listed rows remain, but picking device 0 leaves the index at 1.
    a.rtlsdrConnectionState = CS::streaming();
    deviceRows()[0].action();
    EXPECT_EQ(a.rtlsdrDeviceIndex.get(), 1);
}

// --- IC-R8600 -----------------------------------------------------------------------------------

TEST_F(UsbSubPanelTest, R8600RowsPerState) {
    a.source = SourceType::icR8600;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:IC-R8600", "find:FIND",
                                                    "note:Radio's [I/Q OUT] USB port must be connected", "cycle:Rate",
                                                    "editable:RF Gain", "toggle:Preamp", "cycle:Attenuator",
                                                    "cycle:Antenna (HF only)", "toggle:IP+", "toggle:HF BPF",
                                                    "toggle:DC Removal", "button:CONNECT",
                                                    "note:First connect after power-up loads FX2 firmware (~1 s)."}));
    EXPECT_EQ(value("Rate"), "1.920 MS/s");
    // The range is shown apart from the value: the row holds "255" and its detail "/255".
    EXPECT_EQ(value("RF Gain"), "255");
    EXPECT_EQ(find("RF Gain")->detail, "/255");
    EXPECT_EQ(value("Attenuator"), "OFF");
    EXPECT_EQ(value("Antenna (HF only)"), "ANT1");
    // The error row follows even the closing firmware note, so a reader who expects the note last
    // must look one row up.
    a.r8600ConnectionState = CS::error("Open failed (radio in I/Q mode?)");
    auto sp = subPanel();
    EXPECT_EQ(sp[sp.size() - 2], "note:First connect after power-up loads FX2 firmware (~1 s).");
    EXPECT_EQ(sp.back(), "error:Open failed (radio in I/Q mode?)");

    tap("FIND");
    EXPECT_FALSE(find("Radio's [I/Q OUT] USB port must be connected"));  // hidden while searching
    // The search result also drives a setting: a device that reports the need for firmware sets
    // the flag, and the empty result of the next search clears it again.
    e.usb.r8600Done({{"IC-R8600 (needs firmware)", true}});
    EXPECT_TRUE(a.r8600NeedsFirmware.get());
    EXPECT_EQ(value("IC-R8600 (needs firmware)"), "needs firmware");
    EXPECT_EQ(find("IC-R8600 (needs firmware)")->color, StandardColor::yellow);
    tap("FIND");
    e.usb.r8600Done({});
    EXPECT_FALSE(a.r8600NeedsFirmware.get());
    EXPECT_TRUE(find("Radio's [I/Q OUT] USB port must be connected"));

    // Once streaming, the firmware note is dropped because the first connect is over, and the
    // device name and statistics appear.
    a.r8600ConnectionState = CS::streaming();
    a.r8600DeviceName = std::string("IC-R8600");
    a.r8600Overflows = 17;
    a.r8600ADCPeakDbFS = -12.3f;
    sp = subPanel();
    EXPECT_EQ(std::count(sp.begin(), sp.end(), "info:Device"), 1);
    EXPECT_EQ(std::count(sp.begin(), sp.end(), "note:First connect after power-up loads FX2 firmware (~1 s)."), 0);
    EXPECT_EQ(std::vector<std::string>(sp.end() - 4, sp.end()),
              (std::vector<std::string>{"button:STOP", "divider:", "count:Overflows", "count:ADC"}));
    EXPECT_EQ(value("ADC"), "-12.3 dBFS");
    EXPECT_EQ(find("ADC")->color, StandardColor::green);
    tap("FIND");  // streaming: no search
    // The two searches are those tapped earlier in this test; the tap while streaming added none.
    EXPECT_EQ(e.usb.searches, 2);
}

TEST_F(UsbSubPanelTest, R8600RFGainCommit) {
    a.source = SourceType::icR8600;
    // Numbers are clamped to 0 … 255, so " 300 " stores 255 and "-20" stores 0. Text that does not
    // parse keeps the last value, here the 42 from "+42". A number too long for 64 bits counts as
    // unparsable and is not clamped: it leaves 42, not 255.
    const struct {
        const char* text;
        long long stored;
    } cases[] = {{" 300 ", 255}, {"-20", 0}, {"+42", 42}, {"12.5", 42}, {"abc", 42},
                 {"1 2", 42},    {"-", 42},  {"", 42},    {"99999999999999999999", 42}, {"100", 100}};
    for (const auto& c : cases) {
        commit("RF Gain", c.text);
        EXPECT_EQ(a.r8600RFGain.get(), c.stored) << "'" << c.text << "'";
    }
    EXPECT_TRUE(e.usb.sent.empty());
    a.r8600ConnectionState = CS::streaming();
    commit("RF Gain", "100");
    // Refused text sends nothing either, so the valid commit before it is the only entry.
    commit("RF Gain", "x");
    EXPECT_EQ(e.usb.sent, (std::vector<Live>{{UsbLiveSetting::r8600RFGain, 100}}));
}

TEST_F(UsbSubPanelTest, R8600CyclesTogglesAndWhatReachesTheRadio) {
    a.source = SourceType::icR8600;
    using S = UsbLiveSetting;
    // Rate: refused while connecting or streaming, the last entry followed by the first.
    a.r8600SampleRateIndex = 5;
    // Index 5 is the last of six rates.
    tap("Rate");
    EXPECT_EQ(a.r8600SampleRateIndex.get(), 0);
    EXPECT_EQ(value("Rate"), "240 kS/s");
    for (CS s : {CS::connecting(), CS::streaming()}) {
        a.r8600ConnectionState = s;
        tap("Rate");
        EXPECT_EQ(a.r8600SampleRateIndex.get(), 0);
    }
    a.r8600ConnectionState = CS::disconnected();
    // Both start on their last entry, so one tap each takes them round to OFF and ANT1.
    a.r8600AttenIndex = 3;
    a.r8600Antenna = 2;
    tap("Attenuator");
    tap("Antenna (HF only)");
    toggle("IP+");
    EXPECT_EQ(value("Attenuator"), "OFF");
    EXPECT_EQ(value("Antenna (HF only)"), "ANT1");
    EXPECT_TRUE(a.r8600IPPlus.get());
    // The three settings just changed were stored but not sent, because the radio is not
    // streaming.
    EXPECT_TRUE(e.usb.sent.empty());

    // The same starting indices as before, now while streaming, so the difference lies only in
    // what is sent.
    a.r8600ConnectionState = CS::streaming();
    a.r8600AttenIndex = 3;
    a.r8600Antenna = 2;
    tap("Attenuator");  // -30 dB → OFF: 0 dB, not the index
    tap("Attenuator");  // → -10 dB
    EXPECT_EQ(value("Attenuator"), "-10 dB");
    tap("Antenna (HF only)");
    toggle("Preamp");  // stored only, also while streaming
    toggle("IP+");
    toggle("HF BPF");
    toggle("DC Removal");
    EXPECT_FALSE(a.r8600Preamp.get());
    // Attenuation is sent as a positive amount in dB, 10 for "-10 dB", and the antenna as its
    // index. IP+ was switched on earlier, so this toggle sends 0; HF BPF and DC Removal were on by
    // default and also send 0. The preamp has no entry although its stored value changed.
    EXPECT_EQ(e.usb.sent, (std::vector<Live>{{S::r8600AttenDB, 0}, {S::r8600AttenDB, 10}, {S::r8600Antenna, 0},
                                             {S::r8600IPPlus, 0}, {S::r8600HFBPF, 0}, {S::r8600DCRemoval, 0}}));
}

// --- HF receiver --------------------------------------------------------------------------------

TEST_F(UsbSubPanelTest, KrelbyRowsStatusAndRate) {
    a.source = SourceType::krelby;
    EXPECT_EQ(subPanel(), (std::vector<std::string>{"section:Krelby", "find:FIND", "cycle:Rate", "button:CONNECT",
                                                    "note:First connect after power-up loads FX3 firmware (~2 s)."}));
    EXPECT_EQ(value("Rate"), "2.500 MS/s");
    // Each answer must replace the previous one, as the three checks run on one panel. Not finding
    // the receiver is a warning in yellow, not an error.
    const struct {
        FX3DeviceState st;
        const char* text;
        ThemeColor c;
    } checks[] = {
        {FX3DeviceState::bootloader, "Krelby found \u2014 firmware loads on connect", StandardColor::green},
        {FX3DeviceState::running, "Krelby ready (firmware loaded)", StandardColor::green},
        {FX3DeviceState::absent, "not found \u2014 check USB 3 connection", StandardColor::yellow},
    };
    for (const auto& c : checks) {
        tap("FIND");
        EXPECT_TRUE(find("SEARCHING..."));
        e.usb.krelbyDone(c.st);
        const auto r = find(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->color, c.c);
        EXPECT_EQ(subPanel()[2], std::string("note:") + c.text);  // between FIND and Rate
    }
    // Seven rates, so 6 wraps to 0. Being connected does not lock the setting, while connecting
    // and streaming do.
    const struct {
        CS state;
        long long from, to;
    } rates[] = {{CS::disconnected(), 6, 0}, {CS::disconnected(), 4, 5}, {CS::error("x"), 0, 1},
                 {CS::connected(), 1, 2},    {CS::connecting(), 2, 2},   {CS::streaming(), 2, 2}};
    for (const auto& c : rates) {
        a.krelbyConnectionState = c.state;
        a.krelbySampleRateIndex = c.from;
        tap("Rate");
        EXPECT_EQ(a.krelbySampleRateIndex.get(), c.to) << c.from;
    }
    a.krelbyConnectionState = CS::error("Start failed (Krelby plugged in?)");
    const auto sp = subPanel();
    EXPECT_EQ(std::vector<std::string>(sp.end() - 2, sp.end()),
              (std::vector<std::string>{"note:First connect after power-up loads FX3 firmware (~2 s).",
                                        "error:Start failed (Krelby plugged in?)"}));
}

TEST_F(UsbSubPanelTest, KrelbyStatisticsWhileStreaming) {
    a.source = SourceType::krelby;
    a.krelbyConnectionState = CS::streaming();
    // The backlog row is there from the start, even at zero, whereas the error counters appear
    // only once they count something.
    auto sp = subPanel();
    EXPECT_EQ(std::vector<std::string>(sp.end() - 3, sp.end()),
              (std::vector<std::string>{"button:STOP", "divider:", "count:DSP Backlog"}));
    EXPECT_EQ(value("DSP Backlog"), "0/16 peak");
    // Exactly 79.0 is still yellow; anything above it is green.
    const struct {
        double rate;
        const char* text;
        ThemeColor c;
    } rates[] = {{79.0, "79.00 MS/s", StandardColor::yellow}, {79.01, "79.01 MS/s", StandardColor::green},
                 {80.0, "80.00 MS/s", StandardColor::green}};
    for (const auto& c : rates) {
        a.krelbyInputRateMSps = c.rate;
        EXPECT_EQ(value("ADC Rate"), c.text);
        EXPECT_EQ(find("ADC Rate")->color, c.c);
    }
    // Against the 16 shown in the row, yellow starts at 8, which is half, and red at 12, which is
    // three quarters.
    const struct {
        long long backlog;
        ThemeColor c;
    } backlogs[] = {{7, StandardColor::green}, {8, StandardColor::yellow}, {11, StandardColor::yellow}, {12, StandardColor::red}};
    for (const auto& c : backlogs) {
        a.krelbyMaxBacklog = c.backlog;
        EXPECT_EQ(find("DSP Backlog")->color, c.c) << c.backlog;
    }
    // One of each is enough to bring up both counters, after the rows already shown.
    a.krelbyOverflows = 1;
    a.krelbyUSBErrors = 1;
    sp = subPanel();
    EXPECT_EQ(std::vector<std::string>(sp.end() - 2, sp.end()),
              (std::vector<std::string>{"count:Overflows", "count:USB Errors"}));
}

// --- a damaged settings file --------------------------------------------------------------------

TEST_F(UsbSubPanelTest, DamagedSettingsFileLoadsIntoValuesTheSubPanelsCanShow) {
    {
        // The inner block closes the stream, which writes the file out before the store below
        // opens it.
        std::ofstream f(dir_.path() + "/damaged.json");
        // Mixes the kinds of damage: indices out of range on both sides, a number where text
        // belongs, text where a number belongs, a list where text belongs, and extreme magnitudes.
        // The source is valid, so the panel for it can be opened.
        f << R"({"b210SampleRateIndex": -7, "b210Gain": 1e308, "b210ClockSource": 5, "b210DeviceArgs": ["x"],
                "rtlsdrSampleRateIndex": 4000, "rtlsdrDeviceIndex": -3, "rtlsdrGainTenths": "loud",
                "r8600SampleRateIndex": -1, "r8600RFGain": 999, "r8600AttenIndex": 12, "r8600Antenna": -5,
                "krelbySampleRateIndex": 1e12, "source": "USRP B210"})";
    }
    DefaultsStore store(dir_.path() + "/damaged.json");
    AppState b(store);
    // A second model on the damaged state. The fixture's own helpers read `m`, which works on the
    // untouched state, so this test needs a lookup of its own.
    SourcePanelModel mb(b, e, disc);
    // Rows of the source chooser are skipped so that their labels cannot be taken for a setting.
    // "<absent>" tells a missing row from one whose value is empty.
    const auto valueIn = [&](const std::string& label) {
        for (const auto& r : mb.rows())
            if (r.label == label && r.kind != SrcRowKind::source) return r.value;
        return std::string("<absent>");
    };
    ASSERT_EQ(b.source.get(), SourceType::b210);
    // Loading is not the same as stepping from a bad index: -7 set at run time would show the
    // first rate, 250 kS/s, but from the file it becomes the default 1.920 MS/s. The impossible
    // gain and the values of the wrong type also end as defaults.
    EXPECT_EQ(valueIn("Rate"), "1.920 MS/s");
    EXPECT_EQ(valueIn("Gain"), "50 dB");
    EXPECT_EQ(valueIn("Clock"), "INT (TCXO)");
    EXPECT_EQ(valueIn("Device"), "(auto)");
    b.source = SourceType::rtlSDR;
    EXPECT_EQ(valueIn("Rate"), "2.048 MS/s");
    // The -3 from the file comes out as 0, the same lower limit a typed "-4" meets.
    EXPECT_EQ(valueIn("Device #"), "0");
    EXPECT_EQ(valueIn("Gain"), "24.0 dB");
    b.source = SourceType::icR8600;
    // Here the nearest end is taken instead of the default: -1 shows the first rate, 240 kS/s, and
    // not 1.920 MS/s. Likewise the gain of 999 becomes 255, attenuator index 12 the last entry,
    // and antenna -5 the first.
    EXPECT_EQ(valueIn("Rate"), "240 kS/s");
    EXPECT_EQ(valueIn("RF Gain"), "255");
    EXPECT_EQ(valueIn("Attenuator"), "-30 dB");
    EXPECT_EQ(valueIn("Antenna (HF only)"), "ANT1");
    b.source = SourceType::krelby;
    EXPECT_EQ(valueIn("Rate"), "625 kS/s");
}

}  // namespace
}  // namespace bm
