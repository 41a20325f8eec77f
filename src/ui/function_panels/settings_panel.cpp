/*
 * Shows the settings for rig control, the web server, network access, screenshots, recording
 * metadata and audio output as rows, and carries out the changes made in them. A toggle writes
 * AppState first and then, where a service is concerned, tells it through the ServicesEngine
 * interface, so a start call receives the new state. The model talks to that interface rather than
 * to DisplayEngine, and an adapter here joins the two. A separate pair of functions lists the
 * machine's IPv4 addresses and picks the one to show in the web server hint.
 */
#include "ui/function_panels/settings_panel.h"

#include "demod/audio_output.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <fmt/format.h>

namespace bm {

namespace {

// Forwards to the display engine, which it does not own and which must outlive it. With a null
// engine the start, stop and audio calls do nothing, so the panel still works and its settings
// still change. The device list comes from a static call and needs no engine.
class FacadeServicesEngine : public ServicesEngine {
public:
    explicit FacadeServicesEngine(DisplayEngine* e) : e_(e) {}
    void startRigctld(AppState& a) override {
        if (e_) e_->serviceControl().startRigctld(a);
    }
    void stopRigctld() override {
        if (e_) e_->serviceControl().stopRigctld();
    }
    void startWebServer(AppState& a) override {
        if (e_) e_->serviceControl().startWebServer(a);
    }
    void stopWebServer() override {
        if (e_) e_->serviceControl().stopWebServer();
    }
    void applyAudioDevice(const std::string& uid) override {
        if (e_) e_->applyAudioDevice(uid);
    }
    std::vector<AudioDeviceInfo> listOutputDevices() override {
        std::vector<AudioDeviceInfo> out;
        for (const auto& d : AudioOutput::listOutputDevices()) out.push_back({d.name, d.uid});
        return out;
    }

private:
    DisplayEngine* e_;
};

constexpr ThemeColor kIQTuneBlue{0.27, 0.53, 1.0};
constexpr ThemeColor kStandardBlue{0.039, 0.518, 1.0};

// Recognises network cards by the usual name prefixes: "en" covers en0 and enp3s0, "eth" covers
// eth0, and "wl" covers wlan0 and wlp2s0. Names such as docker0 or tun0 do not match.
bool wiredOrWireless(const std::string& name) {
    return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

FRow caption(std::string text, ThemeColor color = AppTheme::labelMuted) { return Rows::text(std::move(text), color, 9); }

}  // namespace

std::unique_ptr<ServicesEngine> servicesEngineFor(DisplayEngine* engine) { return std::make_unique<FacadeServicesEngine>(engine); }

std::vector<InterfaceAddress> listInterfaceAddresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and reachableAddress then falls back to "localhost".
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read. Keeping IPv4 entries alone is also what makes the sockaddr_in length in the
        // next call right.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST] = {};
        // NI_NUMERICHOST asks for the address as digits, so no name lookup can delay the panel.
        if (getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back({it->ifa_name ? it->ifa_name : "", host, (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    // The name and address were copied into strings above, so the result stays valid after the
    // list is freed. The loop skips entries with continue and does not return, so this call is
    // reached.
    freeifaddrs(list);
    return out;
}

// Remembers the latest usable address and stops at the first one on a wired or wireless card. With
// docker0 listed before wlan0, docker0 is taken first and then replaced by wlan0; with tun0 alone,
// tun0 is used. When nothing is usable the answer stays "localhost".
std::string SETPanelModel::reachableAddress(const std::vector<InterfaceAddress>& interfaces) {
    std::string address = "localhost";
    for (const auto& i : interfaces) {
        // Loopback is tested by flag and by address, and unset and link-local addresses are passed
        // over too, since another device could not normally open a page through them.
        if (i.loopback || i.address.empty() || i.address == "0.0.0.0" || i.address.starts_with("169.254.") ||
            i.address.starts_with("127."))
            continue;
        address = i.address;
        if (wiredOrWireless(i.name)) break;
    }
    return address;
}

std::string SETPanelModel::addressHint() const {
    const std::string port = std::to_string(a_.webServerPort.get());
    // While the services are closed to the network this returns early, and the interfaces are not
    // listed at all. When open, a missing interfaces_ function counts as an empty list.
    if (!a_.servicesOpenToNetwork.get()) return "Open http://localhost:" + port + " on this computer";
    return "Open http://" + reachableAddress(interfaces_ ? interfaces_() : std::vector<InterfaceAddress>{}) + ":" + port +
           " on iPad";
}

void SETPanelModel::toggleRigctld() {
    // The flag is changed before the call so that the service starts with a state that already
    // says it is enabled. toggleWebServer keeps the same order.
    a_.rigctldEnabled = !a_.rigctldEnabled.get();
    if (a_.rigctldEnabled.get())
        e_.startRigctld(a_);
    else
        e_.stopRigctld();
}

void SETPanelModel::toggleWebServer() {
    a_.webServerEnabled = !a_.webServerEnabled.get();
    if (a_.webServerEnabled.get())
        e_.startWebServer(a_);
    else
        e_.stopWebServer();
}

void SETPanelModel::commitRigctldPort(const std::string& text) { a_.enterRigctldPort(text); }
void SETPanelModel::commitWebPort(const std::string& text) { a_.enterWebServerPort(text); }
void SETPanelModel::toggleTuneMode() { a_.setRigctldIQTune(!a_.rigctldIQTune.get()); }
void SETPanelModel::toggleMetadata() { a_.screenshotMetadata = !a_.screenshotMetadata.get(); }
void SETPanelModel::toggleRecordPosition() { a_.recordObserverPosition = !a_.recordObserverPosition.get(); }

// The start calls are made without a stop before them, so an implementation of ServicesEngine has
// to accept a start while its server is running. A server that is switched off is left off.
void SETPanelModel::toggleOpenToNetwork() {
    a_.servicesOpenToNetwork = !a_.servicesOpenToNetwork.get();
    // The running servers listen again on the new address; the decoder feeds take it at their next start.
    if (a_.rigctldEnabled.get()) e_.startRigctld(a_);
    if (a_.webServerEnabled.get()) e_.startWebServer(a_);
}

// Steps through the devices plus one extra place at the end for "System Default". With two devices
// the order is first, second, default, and then the first again.
void SETPanelModel::cycleDevice() {
    const auto devices = e_.listOutputDevices();
    // With no devices found the current choice is kept, not reset to the default.
    if (devices.empty()) return;
    long index = -1;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].uid == a_.audioOutputDeviceUID.get()) {
            index = static_cast<long>(i);
            break;
        }
    // A stored device that is not in the list, perhaps because it was unplugged, leaves index at
    // -1, and (-1 + 1) % 3 = 0 selects the first device. From the last of two devices, (1 + 1) % 3
    // = 2 lies past the list and means the default.
    const auto next = static_cast<std::size_t>((index + 1) % static_cast<long>(devices.size() + 1));
    if (next < devices.size()) {
        a_.audioOutputDeviceUID = devices[next].uid;
        a_.audioOutputDeviceName = devices[next].name;
    } else {
        a_.audioOutputDeviceUID = std::string();
        a_.audioOutputDeviceName = std::string("System Default");
    }
    // Applied once both the id and the name are stored, so the engine call and the row describe
    // the same device.
    e_.applyAudioDevice(a_.audioOutputDeviceUID.get());
}

std::vector<FRow> SETPanelModel::rows() {
    std::vector<FRow> out;
    const bool rig = a_.rigctldEnabled.get(), web = a_.webServerEnabled.get(), open = a_.servicesOpenToNetwork.get();
    out.push_back(Rows::section("SETTINGS"));
    out.push_back(Rows::section("RIG CONTROL (HAMLIB)"));
    out.push_back(Rows::switchRow("rigctld Server", {Rows::onOffSwitch(rig, [this] { toggleRigctld(); })}));
    // The part after "##" keeps this label different from the web server's port row; the two
    // client rows are told apart the same way.
    out.push_back(Rows::editable("Port##rigctld", std::to_string(a_.rigctldPort.get()), "",
                                 [this](const std::string& t) { commitRigctldPort(t); }));
    // The tune mode and client count appear while the server is enabled; the port stays visible so
    // it can be set beforehand.
    if (rig) {
        const bool iq = a_.rigctldIQTune.get();
        FButton mode;
        mode.label = iq ? "IQ TUNE" : "SDR TUNE";
        mode.color = iq ? kIQTuneBlue : AppTheme::traceGold;
        mode.fill = iq ? withOpacity(kStandardBlue, 0.15) : withOpacity(StandardColor::white, 0.05);
        mode.outline = iq ? withOpacity(kStandardBlue, 0.5) : withOpacity(StandardColor::white, 0.15);
        mode.width = 90;
        mode.fontSize = 11;
        mode.action = [this] { toggleTuneMode(); };
        out.push_back(Rows::switchRow("Tune Mode", {mode}));
        if (iq) out.push_back(caption("Doppler via NCO \u00B7 SDR parks at clean freq", withOpacity(kIQTuneBlue, 0.7)));
        out.push_back(Rows::info("Clients##rigctld", std::to_string(a_.rigctldClients.get())));
        out.push_back(caption("WSJT-X / GPredict compatible"));
    }
    out.push_back(Rows::divider());
    out.push_back(Rows::section("WEB SERVER"));
    out.push_back(Rows::switchRow("Remote Control", {Rows::onOffSwitch(web, [this] { toggleWebServer(); })}));
    out.push_back(Rows::editable("Port##web", std::to_string(a_.webServerPort.get()), "",
                                 [this](const std::string& t) { commitWebPort(t); }));
    if (web) {
        out.push_back(Rows::info("Clients##web", std::to_string(a_.webServerClients.get())));
        // The hint is worked out again for each list built while the web server is on, so a
        // changed port or network address shows up by itself.
        out.push_back(caption(addressHint()));
    }
    out.push_back(Rows::divider());
    out.push_back(Rows::section("NETWORK"));
    out.push_back(Rows::switchRow("Open to Network", {Rows::onOffSwitch(open, [this] { toggleOpenToNetwork(); })}));
    out.push_back(open ? caption("Services are OPEN to the network: any machine that can reach this one may connect",
                                 StandardColor::orange)
                       : caption("Services listen on this computer only (127.0.0.1)"));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("SCREENSHOT"));
    out.push_back(Rows::switchRow("Metadata Overlay", {Rows::onOffSwitch(a_.screenshotMetadata.get(), [this] { toggleMetadata(); })}));
    out.push_back(caption("Adds frequency, date, settings to saved screenshots"));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("RECORDINGS"));
    out.push_back(Rows::switchRow("Observer Position",
                                  {Rows::onOffSwitch(a_.recordObserverPosition.get(), [this] { toggleRecordPosition(); })}));
    out.push_back(caption("Writes your latitude, longitude and altitude into SigMF and BIQ metadata"));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("AUDIO OUTPUT"));
    // Shows the stored name, so drawing the row does not list the audio devices; that happens when
    // the row is pressed.
    out.push_back(Rows::cycle("Device", a_.audioOutputDeviceName.get(), [this] { cycleDevice(); }));
    out.push_back(caption("Null sink for WSJT-X / virtual audio routing (pactl load-module module-null-sink)"));
    return out;
}

// model_ takes a reference to *engine_, and members are initialised in the order they are
// declared, so engine_ must stay declared before model_. servicesEngineFor returns an object even
// for a null engine, which makes the dereference valid.
SETPanel::SETPanel(AppState& a, DisplayEngine* engine)
    : FunctionPanelView([this] { return model_.rows(); }), engine_(servicesEngineFor(engine)), model_(a, *engine_) {}

}  // namespace bm
