/*
 * Turns the reports of a USB tuning knob into changes of the app state and shows that state on the
 * knob's LEDs, all through tasks on one MainQueue. After start(), a poll that re-posts itself
 * drains waiting reports and rescans at intervals, so the knob may come and go. Opening a device
 * starts a second chain, the heartbeat, which flips one LED bit and refreshes the rest; losing it
 * ends that chain. Queued tasks are not withdrawn: a generation number makes old ones do nothing,
 * and a weak reference to alive_ covers a destroyed controller.
 */
#include "services/knob/rc28_controller.h"

#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {
struct PresetRow {
    AccelPreset preset;
    const char* raw;
    double base;
    double max;
};
// row() uses the enum value as an index, so the rows must stay in the order of AccelPreset.
constexpr PresetRow kPresets[] = {{AccelPreset::fine, "FINE", 1, 1000},
                                  {AccelPreset::icom, "ICOM", 10, 10000},
                                  {AccelPreset::steep, "STEEP", 50, 50000},
                                  {AccelPreset::fast, "FAST", 200, 200000},
                                  {AccelPreset::turbo, "TURBO", 1000, 1000000}};
const PresetRow& row(AccelPreset p) { return kPresets[static_cast<int>(p)]; }

// The order in which the mode button steps; after the last entry it wraps to the first.
constexpr DemodMode kModeOrder[] = {DemodMode::off, DemodMode::am,  DemodMode::usb, DemodMode::lsb,
                                    DemodMode::cw,  DemodMode::nfm, DemodMode::wfm, DemodMode::sam};
}  // namespace

const char* rawValue(AccelPreset p) { return row(p).raw; }
double baseStep(AccelPreset p) { return row(p).base; }
double maxStep(AccelPreset p) { return row(p).max; }
std::optional<AccelPreset> accelPresetFromRaw(const std::string& raw) {
    for (const auto& r : kPresets)
        if (raw == r.raw) return r.preset;
    return std::nullopt;
}

RC28Controller::RC28Controller(std::unique_ptr<HidBackend> backend, MainQueue& queue)
    : backend_(std::move(backend)), queue_(queue) {}

RC28Controller::~RC28Controller() { stop(); }

void RC28Controller::start(AppState& appState) {
    if (started_) return;
    appState_ = &appState;
    std::string error;
    // A failure leaves started_ false, so start() may be called again.
    if (!backend_ || !backend_->init(error)) {
        logf("RC28Controller: HID access could not start ({})", error.empty() ? "no HID layer" : error);
        return;
    }
    started_ = true;
    // A poll still queued from before a stop() carries the older number and ends itself, so a
    // restart never leaves two poll chains running.
    ++generation_;
    nextScan_ = queue_.clock().now();
    logLine("RC28Controller: started — auto-discovery active for VID 0x0C26 / PID 0x001E");
    scan();
    const auto gen = generation_;
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(pollInterval, [this, alive, gen] {
        if (alive.lock()) poll(gen);
    });
}

void RC28Controller::stop() {
    if (!started_) return;
    // The heartbeat goes first, so that no later beat overwrites the final LED state. That state
    // is sent directly, past the check for repeats in refreshLEDs().
    stopHeartbeat();
    if (device_) {
        sendLEDs(0x0F);
        device_.reset();
        devicePath_.clear();
    }
    started_ = false;
    ++generation_;
}

void RC28Controller::poll(std::uint64_t generation) {
    if (!started_ || generation != generation_) return;
    // Everything the kernel has queued since the last poll, at most a burst's worth.
    for (int i = 0; device_ && i < 64; ++i) {
        const int n = device_->readReport(reportBuffer_.data(), reportBuffer_.size());
        if (n == 0) break;
        if (n < 0) {
            handleRemoved();
            break;
        }
        // Shorter reports are dropped because the button byte is at index 5.
        if (n >= 6) handleReport(reportBuffer_.data(), static_cast<std::size_t>(n));
    }
    if (queue_.clock().now() >= nextScan_) scan();
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(pollInterval, [this, alive, generation] {
        if (alive.lock()) poll(generation);
    });
}

// Serves one knob at a time. With a device open it only checks that its path is still listed,
// which catches a removal that reads did not report; otherwise it tries the first path found.
void RC28Controller::scan() {
    nextScan_ = queue_.clock().now() + scanInterval;
    const auto paths = backend_->enumerate(vendorID, productID);
    if (device_) {
        if (std::find(paths.begin(), paths.end(), devicePath_) == paths.end()) handleRemoved();
        return;
    }
    if (!paths.empty()) handleMatched(paths.front());
}

void RC28Controller::handleMatched(const std::string& path) {
    std::string error;
    auto device = backend_->open(path, error);
    if (!device) {
        // Tried again at every scan; logged once per plug-in.
        if (failedPath_ != path)
            logf("RC28Controller: cannot open {} ({}) — is the udev rule installed, or another program holding it?",
                 path, error);
        failedPath_ = path;
        return;
    }
    failedPath_.clear();
    device_ = std::move(device);
    devicePath_ = path;
    std::string product = device_->product(), serial = device_->serial();
    if (product.empty()) product = "RC-28";
    if (serial.empty()) serial = "?";
    logLine("RC28Controller: connected — " + product + ", serial " + serial);
    // 7 means no button is down, so the first press after connecting counts as a new one.
    lastButtonByte_ = 7;
    // ledByte() uses only the low four bits and can't yield 0xFF, so the refresh below is sure to
    // write.
    lastSentBitmap_ = 0xFF;
    refreshLEDs();
    startHeartbeat();
}

void RC28Controller::handleRemoved() {
    stopHeartbeat();
    device_.reset();
    devicePath_.clear();
    logLine("RC28Controller: disconnected");
}

// Up to warpThreshold the step grows in proportion: 3 detents on the ICOM row give 3 * 10 = 30 Hz.
// Beyond it a power of the excess multiplies that, and the cap rises to 100 times the row's
// maximum, 1 MHz for ICOM. Counts below 1 are treated as 1.
double RC28Controller::stepFor(AccelPreset curve, int steps) const {
    const double t = std::max(1, steps);
    if (t <= warpThreshold) return std::min(t * baseStep(curve), maxStep(curve));
    return std::min(t * baseStep(curve) * std::pow(t - warpThreshold, warpExponent), 100 * maxStep(curve));
}

void RC28Controller::handleReport(const std::uint8_t* report, std::size_t length) {
    if (length < 6) return;
    const std::uint8_t steps = report[1], direction = report[3], buttons = report[5];
    AppState* s = appState_;
    // A pressed button clears its bit: 6 is 110, 5 is 101 and 3 is 011. Acting only on a change
    // from 7 makes a held button work once, and going from one button to another without a full
    // release does nothing.
    if (buttons != 7 && lastButtonByte_ == 7 && s) {
        bool acted = true;
        if (buttons == 6) {
            s->demodMuted = !s->demodMuted.get();
        } else if (buttons == 5) {
            s->tuningMode = s->tuningMode.get() == TuningMode::demod ? TuningMode::center : TuningMode::demod;
        } else if (buttons == 3) {
            const auto* it = std::find(std::begin(kModeOrder), std::end(kModeOrder), s->demodMode.get());
            const auto next = (it == std::end(kModeOrder) || it + 1 == std::end(kModeOrder)) ? kModeOrder[0] : *(it + 1);
            s->switchDemodMode(next);
        } else {
            acted = false;  // two buttons at once
        }
        if (acted) refreshLEDs();
    }
    lastButtonByte_ = buttons;

    // Checked after the buttons, since a report may carry a press without any rotation. Direction
    // 1 tunes up and 2 down; other values are ignored.
    if (steps == 0 || (direction != 1 && direction != 2) || !s) return;
    const AccelPreset curve = s->tuningMode.get() == TuningMode::demod ? demodCurve : centerCurve;
    double step = stepFor(curve, steps);
    if (direction == 2) step = -step;
    std::weak_ptr<bool> alive = alive_;
    // The frequency is read when the task runs, not here, so several queued steps add up instead
    // of overwriting each other.
    queue_.post([s, step, alive] {
        if (!alive.lock()) return;
        // Neither goes below 0 Hz. The state holds the demodulator to the band and the centre
        // to what the source allows (0 Hz at the least).
        if (s->tuningMode.get() == TuningMode::demod) {
            s->demodFrequency = std::max(0.0, s->demodFrequency.get() + step);
        } else {
            s->centerFrequency = s->centerFrequency.get() + step;
            // Read back rather than computed, so the demodulator follows the centre as the state
            // limited it.
            s->demodFrequency = s->centerFrequency.get();
        }
    });
}

// Bit 0 is set while muted, but the other three are cleared while their condition holds. Muted,
// tuning the demodulator, with a mode on and the link bit on, 1110 becomes 1111, 1101, 1001 and
// finally 0001.
std::uint8_t RC28Controller::ledByte() const {
    std::uint8_t bits = 0b1110;
    if (!appState_) return 0x0F;
    if (appState_->demodMuted.get()) bits |= 0x01;
    if (appState_->tuningMode.get() == TuningMode::demod) bits &= ~0x02;
    if (appState_->demodMode.get() != DemodMode::off) bits &= ~0x04;
    if (ledLinkOn_) bits &= ~0x08;
    return bits;
}

void RC28Controller::refreshLEDs() {
    if (!device_ || !appState_) return;
    const std::uint8_t bits = ledByte();
    // Avoids repeat writes. As the heartbeat flips bit 3, each beat differs from the last, and
    // state changed elsewhere reaches the LEDs by then.
    if (bits == lastSentBitmap_) return;
    lastSentBitmap_ = bits;
    sendLEDs(bits);
}

void RC28Controller::sendLEDs(std::uint8_t bits) {
    // Report ID 0, then the two bytes of the LED report.
    const std::uint8_t report[3] = {0x00, 0x01, bits};
    device_->writeReport(report, sizeof report);
}

void RC28Controller::startHeartbeat() {
    // Ends any earlier chain, so two never flip the link bit against each other.
    stopHeartbeat();
    heartbeatOn_ = true;
    const auto gen = ++heartbeatGeneration_;
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(heartbeatInterval, [this, alive, gen] {
        if (alive.lock()) heartbeat(gen);
    });
}

void RC28Controller::heartbeat(std::uint64_t generation) {
    if (!heartbeatOn_ || generation != heartbeatGeneration_) return;
    ledLinkOn_ = !ledLinkOn_;
    refreshLEDs();
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(heartbeatInterval, [this, alive, generation] {
        if (alive.lock()) heartbeat(generation);
    });
}

void RC28Controller::stopHeartbeat() {
    heartbeatOn_ = false;
    ++heartbeatGeneration_;
    ledLinkOn_ = false;
    // Forgets what was sent, so the next refresh writes even if the bits are the same.
    lastSentBitmap_ = 0xFF;
}

}  // namespace bm
