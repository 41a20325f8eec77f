// The SET panel's model: server switches call the engine, ports are refused while their server
// runs, the tune mode and its Doppler reset, the audio device cycle, the address a browser uses,
// and the network switch that says when the services are open.
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/function_panels/settings_panel.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

class FakeServices : public ServicesEngine {
public:
    // In call order, so a comparison with the whole list also catches calls that should not have
    // happened.
    std::vector<std::string> calls;
    std::vector<AudioDeviceInfo> devices;
    bool failStarts = false;
    void startRigctld(AppState& a) override {
        calls.push_back("startRigctld");
        // Acts like a start that failed. The model has to raise the switch before calling the
        // engine, or it would overwrite this.
        if (failStarts) a.rigctldEnabled = false;
    }
    void stopRigctld() override { calls.push_back("stopRigctld"); }
    void startWebServer(AppState&) override { calls.push_back("startWeb"); }
    void stopWebServer() override { calls.push_back("stopWeb"); }
    void applyAudioDevice(const std::string& uid) override { calls.push_back("apply:" + uid); }
    std::vector<AudioDeviceInfo> listOutputDevices() override { return devices; }
};

class SETPanelTest : public UIStateTest {
protected:
    // Declared before the model, which is built from it; members are initialised in this order.
    FakeServices e;
    std::vector<InterfaceAddress> ifaces{{"lo", "127.0.0.1", true}, {"eth0", "192.168.1.9", false}};
    // The function returns the list as it stands when asked, so a test may change ifaces after the
    // model is built.
    SETPanelModel m{a, e, [this] { return ifaces; }};
    bool has(const std::string& label) { return findRow(m.rows(), label) != nullptr; }
    std::string value(const std::string& label) {
        const auto rows = m.rows();
        const FRow* r = findRow(rows, label);
        return r ? r->value : "<absent>";
    }
};

TEST_F(SETPanelTest, ServerSwitchesCallTheEngineAndShowTheirRows) {
    // Both servers have a Clients row; the part after ## tells the two apart.
    for (const char* hidden : {"Tune Mode", "Clients##rigctld", "WSJT-X / GPredict compatible", "Clients##web"})
        EXPECT_FALSE(has(hidden)) << hidden;
    m.toggleRigctld();
    m.toggleWebServer();
    EXPECT_EQ(e.calls, (std::vector<std::string>{"startRigctld", "startWeb"}));
    EXPECT_TRUE(has("Tune Mode"));
    EXPECT_TRUE(has("Clients##rigctld"));
    EXPECT_TRUE(has("Clients##web"));
    EXPECT_FALSE(has("Doppler via NCO \u00B7 SDR parks at clean freq"));
    // Ports are fixed while their server runs.
    m.commitRigctldPort("5000");
    EXPECT_EQ(a.rigctldPort.get(), 4532);
    m.toggleRigctld();
    m.toggleWebServer();
    EXPECT_EQ(e.calls.back(), "stopWeb");
    // Accepted ports run from 1 to 65535, with a plus sign or leading zeros allowed. The second
    // entry stores 5001, and the refused ones after it must leave that in place.
    for (const auto& [t, p] : std::vector<std::pair<std::string, int>>{{"+5000", 5000}, {"05001", 5001}, {"-5000", 5001}, {"0", 5001},
                                                                        {"65536", 5001}, {"5,000", 5001}, {"", 5001}}) {
        m.commitRigctldPort(t);
        EXPECT_EQ(a.rigctldPort.get(), p) << t;
    }
    m.commitWebPort("8081");
    EXPECT_EQ(value("Port##web"), "8081");
    // A failed start leaves the switch off.
    e.failStarts = true;
    m.toggleRigctld();
    EXPECT_FALSE(a.rigctldEnabled.get());
    EXPECT_EQ(findRow(m.rows(), "rigctld Server")->buttons[0].label, "OFF");
}

TEST_F(SETPanelTest, TuneModeSwitchForgetsTheRigctldDoppler) {
    // Set directly instead of through the switch, so the call list stays empty for the last check.
    a.rigctldEnabled = true;
    m.toggleTuneMode();
    EXPECT_TRUE(a.rigctldIQTune.get());
    EXPECT_TRUE(has("Doppler via NCO \u00B7 SDR parks at clean freq"));
    EXPECT_EQ(findButton(m.rows(), "IQ TUNE")->width, 90);
    // Nonzero values as if rigctld had set a Doppler shift, so that the reset of all four fields
    // is visible.
    a.dopplerSource = DopplerSource::rigctld;
    a.dopplerEnabled = true;
    a.dopplerOffsetHz = 1200.0;
    a.dopplerBaseFrequency = 145.8e6;
    m.toggleTuneMode();
    EXPECT_EQ(a.dopplerSource.get(), DopplerSource::off);
    EXPECT_FALSE(a.dopplerEnabled.get());
    EXPECT_EQ(a.dopplerOffsetHz.get(), 0.0);
    EXPECT_EQ(a.dopplerBaseFrequency.get(), 0.0);
    EXPECT_TRUE(e.calls.empty()) << "the tune mode calls no engine operation";
}

TEST_F(SETPanelTest, AudioDeviceCycle) {
    m.cycleDevice();
    EXPECT_TRUE(e.calls.empty()) << "no device: nothing written or called";
    e.devices = {{"Speakers", "spk"}, {"Headset", "hs"}};
    // The cycle starts at the system default, passes through the devices in list order and returns
    // to the default.
    for (const char* name : {"Speakers", "Headset", "System Default"}) {
        m.cycleDevice();
        EXPECT_EQ(value("Device"), name);
    }
    EXPECT_EQ(e.calls, (std::vector<std::string>{"apply:spk", "apply:hs", "apply:"}));
    EXPECT_EQ(a.audioOutputDeviceUID.get(), "");
    // A stored device that is no longer listed has no place in the cycle, so the next step takes
    // the first device.
    a.audioOutputDeviceUID = std::string("unplugged");
    m.cycleDevice();
    EXPECT_EQ(a.audioOutputDeviceUID.get(), "spk");
}

TEST(SETPanelAddress, ReachableAddress) {
    using I = InterfaceAddress;
    struct Case {
        std::vector<I> list;
        std::string address;
    };
    const std::vector<Case> cases{
        {{{"lo", "127.0.0.1", true}}, "localhost"},
        {{}, "localhost"},
        {{{"wlan0", "10.0.0.5", false}, {"eth0", "192.168.1.2", false}}, "10.0.0.5"},
        {{{"eth0", "169.254.3.4", false}, {"tun0", "10.8.0.2", false}}, "10.8.0.2"},
        {{{"tun0", "10.8.0.2", false}, {"docker0", "172.17.0.1", false}}, "172.17.0.1"},
        {{{"eth0", "", false}, {"eth1", "0.0.0.0", false}}, "localhost"},
    };
    for (const Case& c : cases) EXPECT_EQ(SETPanelModel::reachableAddress(c.list), c.address);
}

TEST_F(SETPanelTest, NetworkSwitchSaysWhereServicesListen) {
    a.webServerEnabled = true;
    a.webServerPort = 8080;
    // The closed state shows localhost although eth0 has an address, since other machines could
    // not connect.
    EXPECT_TRUE(has("Open http://localhost:8080 on this computer"));
    EXPECT_TRUE(has("Services listen on this computer only (127.0.0.1)"));
    m.toggleOpenToNetwork();
    EXPECT_TRUE(a.servicesOpenToNetwork.get());
    // One start call and no stop: the model relies on startWebServer to apply the new setting to a
    // running server.
    EXPECT_EQ(e.calls, std::vector<std::string>{"startWeb"}) << "the running web server listens again";
    EXPECT_TRUE(has("Open http://192.168.1.9:8080 on iPad"));
    const FRow* warning = findRow(m.rows(), "Services are OPEN to the network: any machine that can reach this one may connect");
    ASSERT_NE(warning, nullptr);
    // The two switches start from opposite values, so one toggle turns this one on and the next
    // one off.
    m.toggleRecordPosition();
    EXPECT_TRUE(a.recordObserverPosition.get());
    m.toggleMetadata();
    EXPECT_FALSE(a.screenshotMetadata.get());
}

}  // namespace
}  // namespace bm
