#pragma once
// Control of the device sources: the remote receiver, the PlutoSDR, the B210, the RTL-SDR, the
// IC-R8600 and the FX3 HF receiver. Connects run their blocking device sequence off the main
// thread and report through main-queue completions; the pollers keep the tuning in step with
// AppState; a watchdog notices a device that stops delivering; disconnects leave nothing running
// on the source's ring. The engine owns one and calls it through its facade. Main thread except
// where a comment says otherwise.

#include "engine/control/source_control_frame.h"
#include "engine/control/usb_receivers.h"
#include "sources/usb/fx3_radio.h"
#include "state/processing_enums.h"
#include "state/settings_enums.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;
class HollowquestClient;
class IQRingBuffer;
class RemoteAudioSink;
class RTLSDRLibrary;
class UHDLibrary;
class UsbTransport;

// The remote receiver's conversions of AppState values into its command fields.
namespace remote_values {
std::uint8_t demodCode(DemodMode mode);
std::uint8_t audioLevel(double volume, bool muted);
std::int16_t squelchThreshold(bool on, double level);
std::int16_t passbandEdge(double hz);
std::int8_t rfGain(std::int64_t gainIndex);
}  // namespace remote_values

class DeviceSourceControl {
public:
    // Where the devices come from; tests put in the stub libraries and the fake USB bus.
    struct Devices {
        std::function<std::shared_ptr<UsbTransport>()> usb;  // empty: the system's libusb
        RTLSDRLibrary* rtlsdr = nullptr;                     // null: the program's librtlsdr
        UHDLibrary* uhd = nullptr;                           // null: the program's libuhd
        std::int64_t ringCapacity = 0;                       // 0: each kind's own
        // Plays the remote receiver's audio on the named output; empty: audio is only counted.
        std::function<std::unique_ptr<RemoteAudioSink>(const std::string& deviceUID)> remoteAudio;
        // Firmware images a test supplies; the program leaves them empty and looks only in
        // installedFirmwareDirectory().
        std::optional<std::filesystem::path> r8600Firmware;
        FX3RadioConfig krelbyRadio;
        std::chrono::milliseconds remoteKeepalive{5000};
        const Clock* clock = nullptr;  // null: the frame's clock
    };

    // Where the engine's state of a connect stands.
    enum class Phase { idle, connecting, streaming, failed, lost };

    // A streaming device whose samples stop for this long is reported lost.
    static constexpr std::chrono::milliseconds defaultStallTimeout = kSourceStallTimeout;

    DeviceSourceControl(DisplayEngine& engine, ControlFrame& frame);
    ~DeviceSourceControl();
    DeviceSourceControl(const DeviceSourceControl&) = delete;
    DeviceSourceControl& operator=(const DeviceSourceControl&) = delete;

    static bool handles(SourceType source);

    // A connect while connecting or streaming does nothing; after a lost device it takes the
    // source down first.
    void connect(SourceType source, AppState& appState);
    void disconnect(SourceType source, AppState& appState);
    // The selected source's spectrum (remote receiver) and pollers, while running and not paused.
    void tick(AppState& appState);
    // Every frame: a streaming device whose receive side ended or went quiet becomes "Device lost".
    void watchdog(AppState& appState);
    void updateGain(SourceType source, AppState& appState);
    // The remote receiver's audio, a reader of its stream: stopped with the other readers
    // (DisplayEngine::stopSourceReaders), so a lost server leaves no audio playing.
    void stopRemoteAudio();
    // The source's ring while it streams; null otherwise (and for the remote receiver).
    IQRingBuffer* runningRing(SourceType source) const;
    // Stops every device without writing AppState, waiting for sequences still running. Once
    // done it does nothing (and logs nothing) until the next connect.
    void shutdown();

    // Runs `work` on the source's device queue, behind (never beside) a connect sequence of it.
    void postDeviceWork(SourceType source, std::function<void()> work);
    // The bus and libraries the connects use (the stand-ins of `devices` when set).
    std::shared_ptr<UsbTransport> usbTransport() { return usb(); }
    RTLSDRLibrary& rtlsdrLibrary() const;
    UHDLibrary& uhdLibrary() const;
    // A live setting for the open RTL-SDR or IC-R8600 connection; returns at once. False when
    // that connection does not exist.
    bool setLive(UsbLiveSetting setting, int value);

    Phase phase(SourceType source) const;
    const RetuneTracker& retune(SourceType source) const;
    HollowquestClient* remoteClient() const;

    Devices devices;
    std::chrono::milliseconds stallTimeout = defaultStallTimeout;

private:
    struct Dev;
    struct Remote;
    Dev& dev(SourceType source);
    const Dev& dev(SourceType source) const;
    void stopDevice(Dev& d);
    void deviceLost(Dev& d, AppState& appState, const char* why);
    std::shared_ptr<UsbTransport> usb();
    const Clock& clock() const;

    void connectRemote(Dev& d, AppState& appState);
    void connectPluto(Dev& d, AppState& appState);
    void connectB210(Dev& d, AppState& appState);
    void connectRTLSDR(Dev& d, AppState& appState);
    void connectR8600(Dev& d, AppState& appState);
    void connectKrelby(Dev& d, AppState& appState);

    void pollRemote(Dev& d, AppState& appState);
    void pollFrequency(Dev& d, AppState& appState);

    DisplayEngine& engine_;
    ControlFrame& frame_;
    std::unique_ptr<Dev> devs_[6];
    bool shutDown_ = false;
};

}  // namespace bm
