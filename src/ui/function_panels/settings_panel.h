#pragma once
// The SET panel: the rigctld server (switch, port, tune mode, clients), the web server (switch,
// port, clients, the address to open), whether the services are open to the network, whether
// recordings carry the observer position, the screenshot metadata band and the audio output
// device. Switches and the device choice call the engine at once; everything else is a setting.

#include "ui/function_panels/function_rows.h"

#include <functional>
#include <string>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
struct AudioDeviceInfo;

class ServicesEngine {
public:
    virtual ~ServicesEngine() = default;
    virtual void startRigctld(AppState& a) = 0;
    virtual void stopRigctld() = 0;
    virtual void startWebServer(AppState& a) = 0;
    virtual void stopWebServer() = 0;
    virtual void applyAudioDevice(const std::string& uid) = 0;
    virtual std::vector<AudioDeviceInfo> listOutputDevices() = 0;
};
std::unique_ptr<ServicesEngine> servicesEngineFor(DisplayEngine* engine);

// One IPv4 interface address as the system lists it.
struct InterfaceAddress {
    std::string name;
    std::string address;  // numeric host text; empty when the entry has none
    bool loopback = false;
};
// The system's IPv4 interface addresses (empty when they cannot be listed).
std::vector<InterfaceAddress> listInterfaceAddresses();

class SETPanelModel {
public:
    using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;
    SETPanelModel(AppState& a, ServicesEngine& engine, InterfaceLister interfaces = listInterfaceAddresses)
        : a_(a), e_(engine), interfaces_(std::move(interfaces)) {}
    std::vector<FRow> rows();

    void toggleRigctld();
    void toggleWebServer();
    void commitRigctldPort(const std::string& text);
    void commitWebPort(const std::string& text);
    void toggleTuneMode();
    void toggleMetadata();
    void toggleOpenToNetwork();
    void toggleRecordPosition();
    void cycleDevice();

    // The address a browser elsewhere reaches: the first usable address of a wired or wireless
    // interface, else the last other usable one, else "localhost" (loopback, link-local and
    // 0.0.0.0 never count).
    static std::string reachableAddress(const std::vector<InterfaceAddress>& interfaces);
    // The web server's address line: on this computer only, or on the network.
    std::string addressHint() const;

private:
    AppState& a_;
    ServicesEngine& e_;
    InterfaceLister interfaces_;
};

class SETPanel : public FunctionPanelView {
public:
    SETPanel(AppState& a, DisplayEngine* engine);
    SETPanelModel& model() { return model_; }

private:
    std::unique_ptr<ServicesEngine> engine_;
    SETPanelModel model_;
};

}  // namespace bm
