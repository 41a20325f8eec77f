#pragma once
// The SRC panel's sub-panels of the four USB receivers: USRP B210, RTL-SDR, IC-R8600 and the FX3
// HF receiver. Their rows, settings actions, live settings and FIND searches with the found
// devices. Owned by SourcePanelModel, so a search result lives as long as the panel; the engine
// side is reached through UsbReceivers (the engine's facade, or a fake in the tests).

#include "engine/control/usb_receivers.h"
#include "engine/theme.h"
#include "sources/devices/b210_connection.h"
#include "sources/devices/rtl_sdr_connection.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/r8600_connection.h"
#include "state/settings_enums.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
class SourceEngine;
class SourcePanelModel;
struct SrcRow;

// What the USB sub-panels ask of the engine. The searches block off the main thread and call
// `done` on the main thread; setLive never blocks.
class UsbReceivers {
public:
    virtual ~UsbReceivers() = default;
    virtual UsbLibraryStatus library(SourceType source) = 0;
    virtual void findB210(std::function<void(std::vector<B210DiscoveredDevice>)> done) = 0;
    virtual void findRTLSDR(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done) = 0;
    virtual void findR8600(std::function<void(std::vector<R8600DiscoveredDevice>)> done) = 0;
    virtual void checkKrelby(std::function<void(FX3DeviceState)> done) = 0;
    // False when the device has no open connection.
    virtual bool setLive(UsbLiveSetting setting, int value) = 0;
};

class FacadeUsbReceivers final : public UsbReceivers {
public:
    explicit FacadeUsbReceivers(DisplayEngine& e) : e_(e) {}
    UsbLibraryStatus library(SourceType source) override;
    void findB210(std::function<void(std::vector<B210DiscoveredDevice>)> done) override;
    void findRTLSDR(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done) override;
    void findR8600(std::function<void(std::vector<R8600DiscoveredDevice>)> done) override;
    void checkKrelby(std::function<void(FX3DeviceState)> done) override;
    bool setLive(UsbLiveSetting setting, int value) override;

private:
    DisplayEngine& e_;
};

namespace UsbText {
// "1 MS/s", "1.920 MS/s", "625 kS/s" (kilo truncated); "--" when not finite or beyond the
// 64-bit range.
std::string formatB210Rate(double rate);
// A whole decimal number with optional sign, blanks (spaces, tabs) trimmed at both ends; none
// for anything else or a value beyond 64 bits.
std::optional<long long> parseInteger(std::string_view text);
// The level colour of an ADC peak in dBFS.
ThemeColor adcColor(double dbfs);
}  // namespace UsbText

class UsbSubPanels {
public:
    UsbSubPanels(SourcePanelModel& panel, AppState& a, SourceEngine& engine);
    ~UsbSubPanels();
    UsbSubPanels(const UsbSubPanels&) = delete;
    UsbSubPanels& operator=(const UsbSubPanels&) = delete;

    static bool handles(SourceType s);
    void rows(std::vector<SrcRow>& out, SourceType s);

    // --- device finders ------------------------------------------------------------------------
    void findB210Devices();
    void findRTLSDRDevices();
    void findR8600Devices();
    void checkKrelbyDevice();
    void pickB210Device(const B210DiscoveredDevice& d);
    void pickRTLSDRDevice(const RTLSDRDiscoveredDevice& d);

    // --- B210 ----------------------------------------------------------------------------------
    void commitB210DeviceArgs(const std::string& text);
    void cycleB210SampleRate();
    void cycleB210Gain();
    void toggleB210ClockSource();
    void toggleB210StartOnPPS();
    std::string b210PPSStartValue() const;

    // --- RTL-SDR -------------------------------------------------------------------------------
    void commitRTLSDRDeviceIndex(const std::string& text);
    void cycleRTLSDRSampleRate();
    void toggleRTLSDRGainMode();
    void cycleRTLSDRGain();
    void setRTLSDRAgc(bool on);
    void setRTLSDRBiasTee(bool on);

    // --- IC-R8600 ------------------------------------------------------------------------------
    void cycleR8600SampleRate();
    void commitR8600RFGain(const std::string& text);
    void setR8600Preamp(bool on);
    void cycleR8600Attenuator();
    void cycleR8600Antenna();
    void setR8600IPPlus(bool on);
    void setR8600HFBPF(bool on);
    void setR8600DCRemoval(bool on);

    // --- HF receiver ---------------------------------------------------------------------------
    void cycleKrelbySampleRate();

    // View-local search state (lives as long as the panel).
    std::vector<B210DiscoveredDevice> b210DiscoveredDevices;
    bool b210IsDiscovering = false;
    std::vector<RTLSDRDiscoveredDevice> rtlsdrDiscoveredDevices;
    bool rtlsdrIsDiscovering = false;
    std::vector<R8600DiscoveredDevice> r8600DiscoveredDevices;
    bool r8600IsDiscovering = false;
    std::string krelbyDeviceStatus;
    bool krelbyIsDiscovering = false;

private:
    void b210Rows(std::vector<SrcRow>& out);
    void rtlsdrRows(std::vector<SrcRow>& out);
    void r8600Rows(std::vector<SrcRow>& out);
    void krelbyRows(std::vector<SrcRow>& out);
    void findRow(std::vector<SrcRow>& out, bool busy, std::function<void()> action);
    void errorRow(std::vector<SrcRow>& out, SourceType s);
    bool streaming(SourceType s) const;
    bool connecting(SourceType s) const;
    // A live setting while the device streams (no call otherwise).
    void live(SourceType s, UsbLiveSetting setting, int value);

    SourcePanelModel& panel_;
    AppState& a_;
    SourceEngine& engine_;
    // Completions of a search that outlives the panel see this go false and leave the lists alone.
    std::shared_ptr<bool> alive_;
};

}  // namespace bm
