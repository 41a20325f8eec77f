/*
 * Builds the source panel rows for four USB receivers and carries out what those rows trigger.
 * rows() picks one row builder by source type; the builder reads settings and connection states
 * from AppState, appends rows in display order and binds closures that lead back to the cycle,
 * toggle, commit and find methods. Those methods store a setting in AppState first, and the ones
 * with a live counterpart then hand it to the running device. Searches report back through
 * callbacks that check a flag shared with UsbSubPanels before touching it. Row closures hold a
 * plain this pointer, so rows must not be triggered once the UsbSubPanels object is gone.
 */
#include "ui/source/usb_subpanels.h"
#include "platform/number_format.h"
#include "platform/text.h"

#include "engine/display_engine.h"
#include "sources/devices/krelby_config.h"
#include "sources/devices/r8600_config.h"
#include "sources/devices/rtl_sdr_config.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/source/source_panel_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <cmath>

namespace bm {

namespace {

using K = TesmerConnectionState::Kind;

// The bias tee puts power on the antenna input: its switch shows that in orange.
constexpr ThemeColor kBiasTeeOn{0.9, 0.5, 0.2};

SrcRow colored(SrcRowKind k, std::string label, std::string value, const ThemeColor& c) {
    SrcRow r = srcRow(k, std::move(label), std::move(value));
    r.color = c;
    return r;
}

// The ADC peak line of a streaming device, shown above -100 dBFS.
void adcRow(std::vector<SrcRow>& out, float dbfs) {
    // The finite test is needed on its own: NaN compares false with -100 and would otherwise reach
    // the row.
    if (!std::isfinite(dbfs) || dbfs <= -100.0f) return;
    out.push_back(colored(SrcRowKind::countLine, "ADC", fmt::format("{} dBFS", formatFixed(dbfs, 1)), UsbText::adcColor(dbfs)));
}

// A count of zero or below adds no row, so these lines show up only once something has gone wrong.
void countRow(std::vector<SrcRow>& out, const char* label, long long n) {
    if (n >= 1) out.push_back(colored(SrcRowKind::countLine, label, std::to_string(n), StandardColor::yellow));
}

}  // namespace

// --- the engine side ----------------------------------------------------------------------------

UsbReceivers* FacadeSourceEngine::usbReceivers() {
    // The receivers object is made at the first call and kept in usb_, which goes on owning it.
    // Callers only borrow the pointer.
    if (!usb_) usb_ = std::make_shared<FacadeUsbReceivers>(e_);
    return usb_.get();
}

// The methods of this class forward straight to the DisplayEngine held by reference, so that
// engine must outlive this object and any search it starts through it.
UsbLibraryStatus FacadeUsbReceivers::library(SourceType source) { return e_.usbLibrary(source); }
void FacadeUsbReceivers::findB210(std::function<void(std::vector<B210DiscoveredDevice>)> done) {
    e_.findB210Devices(std::move(done));
}
void FacadeUsbReceivers::findRTLSDR(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done) {
    e_.findRTLSDRDevices(std::move(done));
}
void FacadeUsbReceivers::findR8600(std::function<void(std::vector<R8600DiscoveredDevice>)> done) {
    e_.findR8600Devices(std::move(done));
}
void FacadeUsbReceivers::checkKrelby(std::function<void(FX3DeviceState)> done) { e_.checkKrelbyDevice(std::move(done)); }
bool FacadeUsbReceivers::setLive(UsbLiveSetting setting, int value) { return e_.setUsbLive(setting, value); }

// --- texts --------------------------------------------------------------------------------------

namespace UsbText {

std::string formatB210Rate(double rate) {
    // The limit sits just below 2^63 (about 9.22e18). It has to be checked before the casts below,
    // because converting a double outside the long long range is undefined.
    if (!std::isfinite(rate) || std::fabs(rate) >= 9.2e18) return Format::kNoValue;
    if (rate >= 1'000'000) {
        const double m = rate / 1'000'000;
        // Casting to an integer and back finds whole megasample rates: 2'000'000 gives 2.0, which
        // survives the round trip and prints "2 MS/s", while 2'400'000 gives 2.4, which comes back
        // as 2 and so falls through to "2.400 MS/s".
        if (static_cast<double>(static_cast<long long>(m)) == m) return fmt::format("{} MS/s", static_cast<long long>(m));
        return fmt::format("{} MS/s", formatFixed(m, 3));
    }
    // The cast drops the fraction, so 999'999 prints "999 kS/s" and cannot round up to 1000.
    // Negative rates end up here too.
    return fmt::format("{} kS/s", static_cast<long long>(rate / 1000));
}

std::optional<long long> parseInteger(std::string_view text) { return parseInt(trim(text, " \t")); }

// Both limits are strict: exactly -1.0 is yellow and exactly -6.0 is green. NaN would fall through
// to green, but adcRow filters it out beforehand.
ThemeColor adcColor(double dbfs) {
    if (dbfs > -1.0) return StandardColor::red;
    if (dbfs > -6.0) return StandardColor::yellow;
    return StandardColor::green;
}

}  // namespace UsbText

// --- the sub-panels -----------------------------------------------------------------------------

UsbSubPanels::UsbSubPanels(SourcePanelModel& panel, AppState& a, SourceEngine& engine)
    : panel_(panel), a_(a), engine_(engine), alive_(std::make_shared<bool>(true)) {}

// A search callback may still be pending. It holds only a weak_ptr, so afterwards it finds either
// an expired pointer or this false, and returns before using this. The flag is a plain bool, which
// relies on completions running on the main thread.
UsbSubPanels::~UsbSubPanels() { *alive_ = false; }

// These are the same four types that the switch in rows() serves, so a new receiver has to be
// added in both places.
bool UsbSubPanels::handles(SourceType s) {
    return s == SourceType::b210 || s == SourceType::rtlSDR || s == SourceType::icR8600 || s == SourceType::krelby;
}

// A source without a connection state counts as not streaming. A device in the connected state
// answers false here and in connecting() alike, so guards built on these two still allow changes
// then.
bool UsbSubPanels::streaming(SourceType s) const {
    const auto* st = a_.connectionStateOf(s);
    return st && st->get().kind() == K::streaming;
}

bool UsbSubPanels::connecting(SourceType s) const {
    const auto* st = a_.connectionStateOf(s);
    return st && st->get().kind() == K::connecting;
}

// Callers have already stored the value in AppState, so leaving early loses nothing: the setting
// stays there and only the call to the device is skipped.
void UsbSubPanels::live(SourceType s, UsbLiveSetting setting, int value) {
    if (!streaming(s)) return;
    if (auto* usb = engine_.usbReceivers()) usb->setLive(setting, value);
}

// Rows are appended to whatever out already holds. A source type outside the four adds nothing.
void UsbSubPanels::rows(std::vector<SrcRow>& out, SourceType s) {
    switch (s) {
        case SourceType::b210: b210Rows(out); break;
        case SourceType::rtlSDR: rtlsdrRows(out); break;
        case SourceType::icR8600: r8600Rows(out); break;
        case SourceType::krelby: krelbyRows(out); break;
        default: break;
    }
}

// The action stays bound while a search runs; pressing the row again is harmless because the find
// methods return early when their busy flag is set.
void UsbSubPanels::findRow(std::vector<SrcRow>& out, bool busy, std::function<void()> action) {
    SrcRow find = colored(SrcRowKind::find, busy ? "SEARCHING..." : "FIND", {}, busy ? StandardColor::yellow : AppTheme::traceGold);
    find.action = std::move(action);
    out.push_back(std::move(find));
}

// Adds a row only when the state is an error. The message goes in as the label, with the value
// left empty.
void UsbSubPanels::errorRow(std::vector<SrcRow>& out, SourceType s) {
    const auto* st = a_.connectionStateOf(s);
    if (st && st->get().isError()) out.push_back(colored(SrcRowKind::errorLine, st->get().message(), {}, StandardColor::red));
}

// --- device finders -----------------------------------------------------------------------------

void UsbSubPanels::findB210Devices() {
    auto* usb = engine_.usbReceivers();
    if (b210IsDiscovering || streaming(SourceType::b210) || !usb) return;
    // The flag goes up before the search starts. Set afterwards, it could overwrite the reset made
    // by a completion that ran at once, and the row would stay on "SEARCHING...".
    b210IsDiscovering = true;
    std::weak_ptr<bool> alive = alive_;
    // Held separately from this because the callback writes settings even after the panel object
    // is gone. AppState therefore has to outlive a pending search.
    AppState* state = &a_;
    // The order inside matters: the settings are filled from found.front() before found is moved
    // away, and this is used only after the alive test. Device arguments that are already set are
    // kept; only an empty setting takes the first device, and only if deviceArgsForSerial yields a
    // result for its serial.
    usb->findB210([this, alive, state](std::vector<B210DiscoveredDevice> found) {
        // The settings take the first device even when the panel has gone.
        if (state->b210DeviceArgs.get().empty() && !found.empty())
            if (auto args = B210Connection::deviceArgsForSerial(found.front().serial)) state->b210DeviceArgs = *args;
        // Both tests count: lock() returns null once the flag object has been freed, and a false
        // flag covers a flag object that something else still keeps alive after the destructor
        // ran.
        const auto a = alive.lock();
        if (!a || !*a) return;
        b210DiscoveredDevices = std::move(found);
        b210IsDiscovering = false;
    });
}

void UsbSubPanels::findRTLSDRDevices() {
    auto* usb = engine_.usbReceivers();
    // Nothing starts while a search is pending, while the device streams or when there is no
    // receivers object. Since the busy flag is not yet set at this point, a refused call leaves
    // the row unchanged.
    if (rtlsdrIsDiscovering || streaming(SourceType::rtlSDR) || !usb) return;
    rtlsdrIsDiscovering = true;
    std::weak_ptr<bool> alive = alive_;
    // Unlike the B210 search, this one writes no setting, so a late result is simply dropped. The
    // user chooses a device through its row, which calls pickRTLSDRDevice.
    usb->findRTLSDR([this, alive](std::vector<RTLSDRDiscoveredDevice> found) {
        const auto a = alive.lock();
        if (!a || !*a) return;
        rtlsdrDiscoveredDevices = std::move(found);
        rtlsdrIsDiscovering = false;
    });
}

void UsbSubPanels::findR8600Devices() {
    auto* usb = engine_.usbReceivers();
    if (r8600IsDiscovering || streaming(SourceType::icR8600) || !usb) return;
    r8600IsDiscovering = true;
    std::weak_ptr<bool> alive = alive_;
    AppState* state = &a_;
    usb->findR8600([this, alive, state](std::vector<R8600DiscoveredDevice> found) {
        // This runs before the alive test, so the setting is updated even without a panel, and
        // before found is moved from. An empty result sets it to false, and only the first device
        // counts.
        state->r8600NeedsFirmware = !found.empty() && found.front().needsFirmware;
        const auto a = alive.lock();
        if (!a || !*a) return;
        r8600DiscoveredDevices = std::move(found);
        r8600IsDiscovering = false;
    });
}

void UsbSubPanels::checkKrelbyDevice() {
    auto* usb = engine_.usbReceivers();
    if (krelbyIsDiscovering || streaming(SourceType::krelby) || !usb) return;
    krelbyIsDiscovering = true;
    std::weak_ptr<bool> alive = alive_;
    usb->checkKrelby([this, alive](FX3DeviceState st) {
        const auto a = alive.lock();
        if (!a || !*a) return;
        switch (st) {
            case FX3DeviceState::running: krelbyDeviceStatus = "Krelby ready (firmware loaded)"; break;
            case FX3DeviceState::bootloader: krelbyDeviceStatus = "Krelby found \u2014 firmware loads on connect"; break;
            // krelbyRows recognises this case by the leading words "not found" and colours it
            // yellow. Rewording the text here means changing the test there.
            case FX3DeviceState::absent: krelbyDeviceStatus = "not found \u2014 check USB 3 connection"; break;
        }
        krelbyIsDiscovering = false;
    });
}

// A serial that would add arguments of its own to the library's argument string is not taken.
void UsbSubPanels::pickB210Device(const B210DiscoveredDevice& d) {
    if (streaming(SourceType::b210)) return;
    if (auto args = B210Connection::deviceArgsForSerial(d.serial)) a_.b210DeviceArgs = *args;
}

void UsbSubPanels::pickRTLSDRDevice(const RTLSDRDiscoveredDevice& d) {
    if (streaming(SourceType::rtlSDR)) return;
    // The setting keeps the index the search reported, not the serial, so it names a position in
    // the device list rather than one particular unit.
    a_.rtlsdrDeviceIndex = d.index;
}

// --- B210 ---------------------------------------------------------------------------------------

void UsbSubPanels::commitB210DeviceArgs(const std::string& text) {
    if (streaming(SourceType::b210)) return;
    // "(auto)" is what b210Rows displays for empty arguments. Mapping it back to an empty string
    // lets the user confirm the unchanged field without storing the placeholder; the two literals
    // must stay the same.
    a_.b210DeviceArgs = text == "(auto)" ? std::string() : text;
}

void UsbSubPanels::cycleB210SampleRate() {
    // The rate is locked while connecting as well, whereas the device arguments are locked only
    // while streaming. The setting is an index into sampleRates, not a rate.
    if (streaming(SourceType::b210) || connecting(SourceType::b210)) return;
    a_.b210SampleRateIndex = SrcText::nextIndex(a_.b210SampleRateIndex.get(), B210Config::sampleRates.size());
}

void UsbSubPanels::cycleB210Gain() {
    const double g0 = a_.b210Gain.get();
    // A gain that is not finite restarts at the minimum. Otherwise it rises by 5 dB, and a step
    // past the maximum wraps to the minimum instead of stopping at the limit: with limits of 0 and
    // 76, a gain of 75 would become 80 and so go back to 0.
    double g = std::isfinite(g0) ? g0 + 5.0 : B210Config::gainMin;
    if (g > B210Config::gainMax) g = B210Config::gainMin;
    a_.b210Gain = g;
    // updateGain receives the whole AppState instead of a value, so the new gain must be stored
    // before this call.
    if (streaming(SourceType::b210)) engine_.updateGain(a_);
}

void UsbSubPanels::toggleB210ClockSource() {
    if (streaming(SourceType::b210) || connecting(SourceType::b210)) return;
    // A stored value other than "external" counts as internal, here and in the row's display, so
    // the first press on an unknown value selects "external".
    a_.b210ClockSource = std::string(a_.b210ClockSource.get() == "external" ? "internal" : "external");
}

void UsbSubPanels::toggleB210StartOnPPS() {
    if (streaming(SourceType::b210) || connecting(SourceType::b210)) return;
    a_.b210StartOnPPS = !a_.b210StartOnPPS.get();
}

std::string UsbSubPanels::b210PPSStartValue() const {
    if (!a_.b210StartOnPPS.get()) return "OFF";
    const K k = a_.b210ConnectionState.get().kind();
    // The aligned flag is consulted only when a device is connected or streaming. In the other
    // states, such as connecting or error, an enabled setting reads plain "ON" without a claim
    // about the pulse.
    if (k == K::connected || k == K::streaming) return a_.b210PPSAligned.get() ? "ON (LOCKED)" : "ON (NO PPS)";
    return "ON";
}

void UsbSubPanels::b210Rows(std::vector<SrcRow>& out) {
    out.push_back(srcRow(SrcRowKind::section, "USRP B210"));
    auto* usb = engine_.usbReceivers();
    // A missing receivers object is replaced by a default-made status, so the lines below need no
    // null test.
    const UsbLibraryStatus lib = usb ? usb->library(SourceType::b210) : UsbLibraryStatus{};
    if (!lib.available) {
        out.push_back(colored(SrcRowKind::note, "UHD library not installed", {}, StandardColor::red));
        // A start from elsewhere (RUN, the web page) still ends in the source's error.
        errorRow(out, SourceType::b210);
        // Leaving here omits the device, search and setting rows as well as the connection button.
        return;
    }
    const bool live = streaming(SourceType::b210);
    // Text reported by the library or a device passes through cleanPeerText before display. The
    // stored device arguments are shown unchanged, because that row is editable and its text comes
    // back through commit.
    out.push_back(srcRow(SrcRowKind::info, "UHD", SrcText::cleanPeerText(lib.version)));
    const std::string& args = a_.b210DeviceArgs.get();
    SrcRow dev = srcRow(SrcRowKind::editable, "Device", args.empty() ? "(auto)" : args);
    dev.commit = [this](const std::string& t) { commitB210DeviceArgs(t); };
    out.push_back(std::move(dev));
    findRow(out, b210IsDiscovering, [this] { findB210Devices(); });
    for (const auto& d : b210DiscoveredDevices) {
        SrcRow r = colored(SrcRowKind::deviceRow, SrcText::cleanPeerText(d.name) + " [" + SrcText::cleanPeerText(d.serial) + "]",
                           SrcText::cleanPeerText(d.type), StandardColor::white);
        // The device is captured by value: a new search replaces the vector, and a reference into
        // it would dangle by the time the row is clicked.
        r.action = [this, d] { pickB210Device(d); };
        out.push_back(std::move(r));
    }
    // Name and serial are shown only while streaming, so values left in AppState from an earlier
    // connection do not appear as current.
    if (live && !a_.b210DeviceName.get().empty()) out.push_back(srcRow(SrcRowKind::info, "Name", SrcText::cleanPeerText(a_.b210DeviceName.get())));
    if (live && !a_.b210Serial.get().empty()) out.push_back(srcRow(SrcRowKind::info, "Serial", SrcText::cleanPeerText(a_.b210Serial.get())));
    const auto& rates = B210Config::sampleRates;
    // The stored index is clamped before it is used as a subscript, so a setting outside the list
    // cannot read past the array.
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate", UsbText::formatB210Rate(rates[SrcText::clampIndex(a_.b210SampleRateIndex.get(), rates.size())]));
    rate.action = [this] { cycleB210SampleRate(); };
    out.push_back(std::move(rate));
    const double g = a_.b210Gain.get();
    // The clamp to a million either way keeps the cast within range. The fraction is cut toward
    // zero, so 37.9 shows as "37 dB", although the stored gain keeps it.
    SrcRow gain = srcRow(SrcRowKind::cycle, "Gain", std::isfinite(g) ? fmt::format("{} dB", static_cast<long long>(std::trunc(std::clamp(g, -1e6, 1e6)))) : std::string(Format::kNoValue));
    gain.action = [this] { cycleB210Gain(); };
    out.push_back(std::move(gain));
    SrcRow clock = srcRow(SrcRowKind::cycle, "Clock", a_.b210ClockSource.get() == "external" ? "EXT (10 MHz)" : "INT (TCXO)");
    clock.action = [this] { toggleB210ClockSource(); };
    out.push_back(std::move(clock));
    SrcRow pps = srcRow(SrcRowKind::cycle, "PPS Start", b210PPSStartValue());
    pps.action = [this] { toggleB210StartOnPPS(); };
    out.push_back(std::move(pps));
    panel_.connectionButton(out, SourceType::b210);
    errorRow(out, SourceType::b210);
    // The error row is placed before this return because a failed start is not streaming. Only the
    // counters below need a running device.
    if (!live) return;
    out.push_back(srcRow(SrcRowKind::divider));
    countRow(out, "Overflows", a_.b210Overflows.get());
    adcRow(out, a_.b210ADCPeakDbFS.get());
}

// --- RTL-SDR ------------------------------------------------------------------------------------

void UsbSubPanels::commitRTLSDRDeviceIndex(const std::string& text) {
    if (streaming(SourceType::rtlSDR)) return;
    // Text that does not parse leaves the setting alone, and a negative number becomes 0: "-3"
    // selects device 0.
    if (const auto v = UsbText::parseInteger(text)) a_.rtlsdrDeviceIndex = std::max<long long>(*v, 0);
}

void UsbSubPanels::cycleRTLSDRSampleRate() {
    if (streaming(SourceType::rtlSDR) || connecting(SourceType::rtlSDR)) return;
    a_.rtlsdrSampleRateIndex = SrcText::nextIndex(a_.rtlsdrSampleRateIndex.get(), RTLSDRConfig::sampleRates.size());
}

void UsbSubPanels::toggleRTLSDRGainMode() {
    const bool manual = !a_.rtlsdrManualGain.get();
    a_.rtlsdrManualGain = manual;
    // The mode goes out before the gain because librtlsdr applies a tuner gain only in manual
    // mode. Switching to automatic sends no gain, and the stored one is kept for the next switch
    // back.
    live(SourceType::rtlSDR, UsbLiveSetting::rtlsdrManualGain, manual ? 1 : 0);
    if (manual) live(SourceType::rtlSDR, UsbLiveSetting::rtlsdrGainTenths, static_cast<int>(a_.rtlsdrGainTenths.get()));
}

void UsbSubPanels::cycleRTLSDRGain() {
    const auto& steps = a_.rtlsdrGainStepsTenths.get();
    const long long g = a_.rtlsdrGainTenths.get();
    long long next = 0;
    if (const auto k = AppState::nearestGainStep(steps, g)) {
        // With steps 0, 90 and 140 and a gain of 100, the nearest step is 90 at position 1, so the
        // next is 140; from 140 the remainder wraps to 0. The list must not be empty when
        // nearestGainStep gives a position, since its size is the divisor.
        next = steps[(*k + 1) % steps.size()];  // the step after the nearest one
    } else {
        // With no step to go by, the gain climbs by 10 tenths (1 dB) up to 500: 490 becomes 500,
        // and 495 or 500 go back to 0. The max lifts a negative stored value to at least 0.
        next = g + 10 <= 500 ? std::max<long long>(g + 10, 0) : 0;
    }
    a_.rtlsdrGainTenths = next;
    live(SourceType::rtlSDR, UsbLiveSetting::rtlsdrGainTenths, static_cast<int>(next));
}

void UsbSubPanels::setRTLSDRAgc(bool on) {
    a_.rtlsdrAgc = on;
    live(SourceType::rtlSDR, UsbLiveSetting::rtlsdrAgc, on ? 1 : 0);
}

void UsbSubPanels::setRTLSDRBiasTee(bool on) {
    a_.rtlsdrBiasTee = on;
    live(SourceType::rtlSDR, UsbLiveSetting::rtlsdrBiasTee, on ? 1 : 0);
}

void UsbSubPanels::rtlsdrRows(std::vector<SrcRow>& out) {
    out.push_back(srcRow(SrcRowKind::section, "RTL-SDR"));
    auto* usb = engine_.usbReceivers();
    const UsbLibraryStatus lib = usb ? usb->library(SourceType::rtlSDR) : UsbLibraryStatus{};
    if (!lib.available) {
        out.push_back(colored(SrcRowKind::note, "librtlsdr not installed (sudo apt install librtlsdr0)", {}, StandardColor::red));
        // A start from elsewhere (RUN, the web page) still ends in the source's error.
        errorRow(out, SourceType::rtlSDR);
        return;
    }
    const bool live = streaming(SourceType::rtlSDR);
    out.push_back(srcRow(SrcRowKind::info, "Driver", SrcText::cleanPeerText(lib.version)));
    SrcRow dev = srcRow(SrcRowKind::editable, "Device #", std::to_string(a_.rtlsdrDeviceIndex.get()));
    dev.commit = [this](const std::string& t) { commitRTLSDRDeviceIndex(t); };
    out.push_back(std::move(dev));
    findRow(out, rtlsdrIsDiscovering, [this] { findRTLSDRDevices(); });
    for (const auto& d : rtlsdrDiscoveredDevices) {
        // The product text is preferred, and the name fills in when the product is empty.
        const std::string& what = d.product.empty() ? d.name : d.product;
        SrcRow r = colored(SrcRowKind::deviceRow, fmt::format("#{} {}", d.index, SrcText::cleanPeerText(what)),
                           d.serial.empty() ? std::string("\u2014") : "SN " + SrcText::cleanPeerText(d.serial), StandardColor::white);
        r.action = [this, d] { pickRTLSDRDevice(d); };
        out.push_back(std::move(r));
    }
    if (live && !a_.rtlsdrDeviceName.get().empty()) out.push_back(srcRow(SrcRowKind::info, "Name", SrcText::cleanPeerText(a_.rtlsdrDeviceName.get())));
    if (live && !a_.rtlsdrSerial.get().empty()) out.push_back(srcRow(SrcRowKind::info, "Serial", SrcText::cleanPeerText(a_.rtlsdrSerial.get())));
    const auto& rates = RTLSDRConfig::sampleRates;
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate", UsbText::formatB210Rate(rates[SrcText::clampIndex(a_.rtlsdrSampleRateIndex.get(), rates.size())]));
    rate.action = [this] { cycleRTLSDRSampleRate(); };
    out.push_back(std::move(rate));
    const bool manual = a_.rtlsdrManualGain.get();
    SrcRow mode = srcRow(SrcRowKind::cycle, "Gain Mode", manual ? "MANUAL" : "AUTO");
    mode.action = [this] { toggleRTLSDRGainMode(); };
    out.push_back(std::move(mode));
    // In automatic mode the gain row is left out, so cycleRTLSDRGain can be reached from these
    // rows only when its value takes effect.
    if (manual) {
        // The setting is in tenths of a dB: 296 shows as "29.6 dB".
        SrcRow gain = srcRow(SrcRowKind::cycle, "Gain", fmt::format("{} dB", formatFixed(static_cast<double>(a_.rtlsdrGainTenths.get()) / 10.0, 1)));
        gain.action = [this] { cycleRTLSDRGain(); };
        out.push_back(std::move(gain));
    }
    SrcRow agc = srcRow(SrcRowKind::toggle, "Digital AGC");
    agc.on = a_.rtlsdrAgc.get();
    agc.setOn = [this](bool on) { setRTLSDRAgc(on); };
    out.push_back(std::move(agc));
    SrcRow bias = colored(SrcRowKind::toggle, "Bias Tee", {}, kBiasTeeOn);
    bias.on = a_.rtlsdrBiasTee.get();
    bias.setOn = [this](bool on) { setRTLSDRBiasTee(on); };
    out.push_back(std::move(bias));
    panel_.connectionButton(out, SourceType::rtlSDR);
    errorRow(out, SourceType::rtlSDR);
    if (!live) return;
    out.push_back(srcRow(SrcRowKind::divider));
    countRow(out, "Short reads", a_.rtlsdrShortReads.get());
    adcRow(out, a_.rtlsdrADCPeakDbFS.get());
}

// --- IC-R8600 -----------------------------------------------------------------------------------

void UsbSubPanels::cycleR8600SampleRate() {
    if (streaming(SourceType::icR8600) || connecting(SourceType::icR8600)) return;
    a_.r8600SampleRateIndex = SrcText::nextIndex(a_.r8600SampleRateIndex.get(), R8600Config::sampleRates.size());
}

void UsbSubPanels::commitR8600RFGain(const std::string& text) {
    const auto v = UsbText::parseInteger(text);
    if (!v) return;
    // The clamp works on long long before the narrowing to int, so a huge number ends at 255
    // instead of wrapping. "300" gives 255 and "-5" gives 0; text that is no number was turned
    // away above.
    const int gain = static_cast<int>(std::clamp<long long>(*v, 0, 255));
    a_.r8600RFGain = gain;
    live(SourceType::icR8600, UsbLiveSetting::r8600RFGain, gain);
}

// The value goes into AppState only, with no live call, unlike the other switches of this
// receiver.
void UsbSubPanels::setR8600Preamp(bool on) { a_.r8600Preamp = on; }

void UsbSubPanels::cycleR8600Attenuator() {
    const int i = SrcText::nextIndex(a_.r8600AttenIndex.get(), R8600Config::attenDBSteps.size());
    a_.r8600AttenIndex = i;
    // The device gets the attenuation in dB from the table, while the setting keeps the index.
    // nextIndex is given the table's size, and its result is used directly as the subscript.
    live(SourceType::icR8600, UsbLiveSetting::r8600AttenDB, R8600Config::attenDBSteps[static_cast<std::size_t>(i)]);
}

void UsbSubPanels::cycleR8600Antenna() {
    const int n = SrcText::nextIndex(a_.r8600Antenna.get(), 3);
    // The antenna is stored and sent counting from zero; only the row adds 1, so a stored 2 reads
    // "ANT3".
    a_.r8600Antenna = n;
    live(SourceType::icR8600, UsbLiveSetting::r8600Antenna, n);
}

void UsbSubPanels::setR8600IPPlus(bool on) {
    a_.r8600IPPlus = on;
    live(SourceType::icR8600, UsbLiveSetting::r8600IPPlus, on ? 1 : 0);
}

void UsbSubPanels::setR8600HFBPF(bool on) {
    a_.r8600HFBPF = on;
    live(SourceType::icR8600, UsbLiveSetting::r8600HFBPF, on ? 1 : 0);
}

void UsbSubPanels::setR8600DCRemoval(bool on) {
    a_.r8600DCRemoval = on;
    live(SourceType::icR8600, UsbLiveSetting::r8600DCRemoval, on ? 1 : 0);
}

void UsbSubPanels::r8600Rows(std::vector<SrcRow>& out) {
    // There is no library check here, unlike the B210 and RTL-SDR rows, so the controls are listed
    // in every state.
    const bool live = streaming(SourceType::icR8600);
    out.push_back(srcRow(SrcRowKind::section, "IC-R8600"));
    findRow(out, r8600IsDiscovering, [this] { findR8600Devices(); });
    // The cable hint stands in for the device list: it goes away during a search and once a device
    // has been found.
    if (r8600DiscoveredDevices.empty() && !r8600IsDiscovering)
        out.push_back(colored(SrcRowKind::note, "Radio's [I/Q OUT] USB port must be connected", {}, AppTheme::labelMuted));
    for (const auto& d : r8600DiscoveredDevices)
        out.push_back(colored(SrcRowKind::countLine, SrcText::cleanPeerText(d.productName), d.needsFirmware ? "needs firmware" : "ready",
                              d.needsFirmware ? StandardColor::yellow : StandardColor::green));
    if (live && !a_.r8600DeviceName.get().empty()) out.push_back(srcRow(SrcRowKind::info, "Device", SrcText::cleanPeerText(a_.r8600DeviceName.get())));
    const auto& rates = R8600Config::sampleRates;
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate", UsbText::formatB210Rate(rates[SrcText::clampIndex(a_.r8600SampleRateIndex.get(), rates.size())]));
    rate.action = [this] { cycleR8600SampleRate(); };
    out.push_back(std::move(rate));
    SrcRow gain = srcRow(SrcRowKind::editable, "RF Gain", std::to_string(a_.r8600RFGain.get()));
    gain.detail = "/255";
    gain.commit = [this](const std::string& t) { commitR8600RFGain(t); };
    out.push_back(std::move(gain));
    // The helper itself may capture by reference because it is used only within this call. The
    // setOn closure outlives the call inside the row, so it copies this and the member pointer.
    const auto toggle = [&](const char* label, bool on, void (UsbSubPanels::*set)(bool)) {
        SrcRow t = srcRow(SrcRowKind::toggle, label);
        t.on = on;
        t.setOn = [this, set](bool v) { (this->*set)(v); };
        out.push_back(std::move(t));
    };
    toggle("Preamp", a_.r8600Preamp.get(), &UsbSubPanels::setR8600Preamp);
    // The limit 4 is written out here, whereas cycleR8600Attenuator uses the size of attenDBSteps;
    // a change to that table has to keep the two equal. A step of 0 dB reads "OFF", and 10 would
    // read "-10 dB".
    const int atten = R8600Config::attenDBSteps[static_cast<std::size_t>(SrcText::clampIndex(a_.r8600AttenIndex.get(), 4))];
    SrcRow att = srcRow(SrcRowKind::cycle, "Attenuator", atten == 0 ? "OFF" : fmt::format("-{} dB", atten));
    att.action = [this] { cycleR8600Attenuator(); };
    out.push_back(std::move(att));
    SrcRow ant = srcRow(SrcRowKind::cycle, "Antenna (HF only)", fmt::format("ANT{}", SrcText::clampIndex(a_.r8600Antenna.get(), 3) + 1));
    ant.action = [this] { cycleR8600Antenna(); };
    out.push_back(std::move(ant));
    toggle("IP+", a_.r8600IPPlus.get(), &UsbSubPanels::setR8600IPPlus);
    toggle("HF BPF", a_.r8600HFBPF.get(), &UsbSubPanels::setR8600HFBPF);
    toggle("DC Removal", a_.r8600DCRemoval.get(), &UsbSubPanels::setR8600DCRemoval);
    panel_.connectionButton(out, SourceType::icR8600);
    if (!live) out.push_back(colored(SrcRowKind::note, "First connect after power-up loads FX2 firmware (~1 s).", {}, AppTheme::labelMuted));
    errorRow(out, SourceType::icR8600);
    if (!live) return;
    out.push_back(srcRow(SrcRowKind::divider));
    countRow(out, "Overflows", a_.r8600Overflows.get());
    adcRow(out, a_.r8600ADCPeakDbFS.get());
}

// --- HF receiver --------------------------------------------------------------------------------

void UsbSubPanels::cycleKrelbySampleRate() {
    if (streaming(SourceType::krelby) || connecting(SourceType::krelby)) return;
    a_.krelbySampleRateIndex = SrcText::nextIndex(a_.krelbySampleRateIndex.get(), KrelbyConfig::sampleRates.size());
}

void UsbSubPanels::krelbyRows(std::vector<SrcRow>& out) {
    const bool live = streaming(SourceType::krelby);
    out.push_back(srcRow(SrcRowKind::section, "Krelby"));
    findRow(out, krelbyIsDiscovering, [this] { checkKrelbyDevice(); });
    // The status is empty until the first check has finished, so no row appears before then. rfind
    // with position 0 tests only the start of the text, which picks yellow for an absent device
    // and green for the other two states.
    if (!krelbyDeviceStatus.empty())
        out.push_back(colored(SrcRowKind::note, krelbyDeviceStatus, {},
                              krelbyDeviceStatus.rfind("not found", 0) == 0 ? StandardColor::yellow : StandardColor::green));
    const auto& rates = KrelbyConfig::sampleRates;
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate", UsbText::formatB210Rate(rates[SrcText::clampIndex(a_.krelbySampleRateIndex.get(), rates.size())]));
    rate.action = [this] { cycleKrelbySampleRate(); };
    out.push_back(std::move(rate));
    panel_.connectionButton(out, SourceType::krelby);
    if (!live) out.push_back(colored(SrcRowKind::note, "First connect after power-up loads FX3 firmware (~2 s).", {}, AppTheme::labelMuted));
    errorRow(out, SourceType::krelby);
    if (!live) return;
    out.push_back(srcRow(SrcRowKind::divider));
    const double in = a_.krelbyInputRateMSps.get();
    // A rate that is not finite, zero or negative counts as no measurement and gives no row. The
    // green limit is strict: exactly 79.0 is still yellow.
    if (std::isfinite(in) && in > 0)
        out.push_back(colored(SrcRowKind::countLine, "ADC Rate", fmt::format("{} MS/s", formatFixed(in, 2)), in > 79.0 ? StandardColor::green : StandardColor::yellow));
    // Unlike the counters, this row is shown even at 0. Up to 7 is green, 8 to 11 yellow, and 12
    // or more red; the 16 in the text is fixed and does not limit the value.
    const long long backlog = a_.krelbyMaxBacklog.get();
    out.push_back(colored(SrcRowKind::countLine, "DSP Backlog", fmt::format("{}/16 peak", backlog),
                          backlog > 11 ? StandardColor::red : (backlog >= 8 ? StandardColor::yellow : StandardColor::green)));
    countRow(out, "Overflows", a_.krelbyOverflows.get());
    countRow(out, "USB Errors", a_.krelbyUSBErrors.get());
}

}  // namespace bm
