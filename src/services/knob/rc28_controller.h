#pragma once
// The RC-28 USB tuning knob: knob turns become frequency steps that grow with the speed of
// turning, the three buttons switch mute, tuning mode and demodulator mode, and four LEDs show
// the state (one blinks while connected). Everything runs on the main thread: the device is
// polled from main-queue tasks (reports every 10 ms, attach and removal once a second), and
// changes to AppState are main-queue tasks too.

#include "platform/dispatch.h"
#include "services/knob/hid_backend.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bm {

class AppState;

enum class AccelPreset { fine, icom, steep, fast, turbo };
const char* rawValue(AccelPreset p);
std::optional<AccelPreset> accelPresetFromRaw(const std::string& raw);
double baseStep(AccelPreset p);
double maxStep(AccelPreset p);

class RC28Controller {
public:
    static constexpr std::uint16_t vendorID = 0x0C26;
    static constexpr std::uint16_t productID = 0x001E;

    explicit RC28Controller(std::unique_ptr<HidBackend> backend, MainQueue& queue = MainQueue::shared());
    ~RC28Controller();
    RC28Controller(const RC28Controller&) = delete;
    RC28Controller& operator=(const RC28Controller&) = delete;

    // Begins watching for the knob; does nothing if already started.
    void start(AppState& appState);
    // LEDs off, device released, watching ends.
    void stop();
    bool started() const { return started_; }
    bool connected() const { return device_ != nullptr; }

    // The signed frequency step of one report (n encoder steps, direction 1 up / 2 down).
    double stepFor(AccelPreset curve, int steps) const;
    // The LED byte for the current state (a set bit turns that LED off).
    std::uint8_t ledByte() const;

    // Internal, public for tests: one input report of `length` bytes.
    void handleReport(const std::uint8_t* report, std::size_t length);

    AccelPreset centerCurve = AccelPreset::icom;
    AccelPreset demodCurve = AccelPreset::fine;
    double warpThreshold = 35.0;
    double warpExponent = 1.6;

    static constexpr std::chrono::milliseconds pollInterval{10};
    static constexpr std::chrono::milliseconds scanInterval{1000};
    static constexpr std::chrono::milliseconds heartbeatInterval{500};

private:
    void poll(std::uint64_t generation);
    void scan();
    void handleMatched(const std::string& path);
    void handleRemoved();
    void refreshLEDs();
    void sendLEDs(std::uint8_t bits);
    void startHeartbeat();
    void stopHeartbeat();
    void heartbeat(std::uint64_t generation);

    std::unique_ptr<HidBackend> backend_;
    MainQueue& queue_;
    AppState* appState_ = nullptr;
    bool started_ = false;
    std::uint64_t generation_ = 0;           // polls of an earlier start end themselves
    std::uint64_t heartbeatGeneration_ = 0;  // ticks of an earlier heartbeat end themselves
    bool heartbeatOn_ = false;
    std::unique_ptr<HidDevice> device_;
    std::string devicePath_;
    std::string failedPath_;
    std::array<std::uint8_t, 64> reportBuffer_{};
    Clock::TimePoint nextScan_{};
    std::uint8_t lastButtonByte_ = 7;
    bool ledLinkOn_ = false;
    std::uint8_t lastSentBitmap_ = 0xFF;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bm
