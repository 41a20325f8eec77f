// The USB receivers' device searches, driver libraries and live settings, for the SRC panel.
#include "engine/control/usb_receivers.h"

#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "sources/devices/b210_connection.h"
#include "sources/devices/rtl_sdr_connection.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "sources/usb/fx3_boot.h"
#include "sources/usb/r8600_connection.h"
#include "sources/usb/usb_transport.h"

namespace bm {

namespace {

// The blocking search on the source's device queue, its result on the main queue.
template <typename Result>
void search(DeviceSourceControl& control, MainQueue& main, SourceType source, std::function<Result()> work,
            std::function<void(Result)> done) {
    // The main queue is captured by reference and must outlive the queued search. The lambda is
    // mutable because `done` is moved out of it again.
    control.postDeviceWork(source, [&main, work = std::move(work), done = std::move(done)]() mutable {
        Result found = work();
        // Posted for an empty result as well, so the caller hears of a search that found nothing.
        main.post([done = std::move(done), found = std::move(found)]() mutable { done(std::move(found)); });
    });
}

}  // namespace

// The result type is spelled out because a lambda gives the compiler nothing to deduce
// std::function<Result()> from. An empty list stands for a driver library that is not available as
// well as for no device found; usbLibrary tells the two apart.
void DisplayEngine::findB210Devices(std::function<void(std::vector<B210DiscoveredDevice>)> done) {
    // Only a reference goes into the queued search, so the library object has to stay in place
    // until that has run.
    UHDLibrary& lib = deviceSources().uhdLibrary();
    search<std::vector<B210DiscoveredDevice>>(
        deviceSources(), controlFrame().mainQueue(), SourceType::b210,
        [&lib]() -> std::vector<B210DiscoveredDevice> { return lib.isAvailable ? B210Connection::findDevices(lib) : std::vector<B210DiscoveredDevice>{}; },
        std::move(done));
}

// Availability is read inside the search, on the device queue, not when the panel asks.
void DisplayEngine::findRTLSDRDevices(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done) {
    RTLSDRLibrary& lib = deviceSources().rtlsdrLibrary();
    search<std::vector<RTLSDRDiscoveredDevice>>(
        deviceSources(), controlFrame().mainQueue(), SourceType::rtlSDR,
        [&lib]() -> std::vector<RTLSDRDiscoveredDevice> { return lib.isAvailable ? RTLSDRConnection::findDevices(lib) : std::vector<RTLSDRDiscoveredDevice>{}; },
        std::move(done));
}

void DisplayEngine::findR8600Devices(std::function<void(std::vector<R8600DiscoveredDevice>)> done) {
    // The search holds its own shared pointer, which keeps the transport alive until it has run.
    // Without a transport the list is empty.
    std::shared_ptr<UsbTransport> usb = deviceSources().usbTransport();
    search<std::vector<R8600DiscoveredDevice>>(
        deviceSources(), controlFrame().mainQueue(), SourceType::icR8600,
        [usb]() -> std::vector<R8600DiscoveredDevice> { return usb ? R8600Connection::findDevices(*usb) : std::vector<R8600DiscoveredDevice>{}; },
        std::move(done));
}

// Gives one state instead of a list; a missing transport is reported as `absent`.
void DisplayEngine::checkKrelbyDevice(std::function<void(FX3DeviceState)> done) {
    std::shared_ptr<UsbTransport> usb = deviceSources().usbTransport();
    search<FX3DeviceState>(
        deviceSources(), controlFrame().mainQueue(), SourceType::krelby,
        [usb] { return usb ? fx3DeviceState(*usb) : FX3DeviceState::absent; }, std::move(done));
}

// Only the B210 and the RTL-SDR have a driver library to report. For other sources the default
// status comes back: not available, with an empty version.
UsbLibraryStatus DisplayEngine::usbLibrary(SourceType source) {
    if (source == SourceType::b210) {
        const UHDLibrary& lib = deviceSources().uhdLibrary();
        return {lib.isAvailable, lib.versionString};
    }
    if (source == SourceType::rtlSDR) {
        const RTLSDRLibrary& lib = deviceSources().rtlsdrLibrary();
        return {lib.isAvailable, lib.versionString};
    }
    return {};
}

// The value is passed on unchecked, in the units and ranges noted at UsbLiveSetting.
bool DisplayEngine::setUsbLive(UsbLiveSetting setting, int value) { return deviceSources().setLive(setting, value); }

}  // namespace bm
