// AppState members behind the panel rows of the view, source, forwarding and server groups:
// the steps of the cycling buttons, the typed port and position fields, and their labels.

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/forward_modes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace bm {
namespace {

// A typed port: a decimal number from `lo` to 65535 ("+" and leading zeros allowed). The server
// and ADS-B port rows take the text as it stands, so a space before or after the digits leaves
// the port unchanged; the AIS feed and ZMQ bind port rows trim the text first.
enum class Spaces { refused, trimmed };
// The upper bound of 65535 is what lets callers cast the result to UInt16 without loss. With "
// 8080", trimmed yields 8080 and refused yields nullopt.
std::optional<std::int64_t> portIn(std::string_view text, std::int64_t lo, Spaces spaces) {
    return parseInt(spaces == Spaces::trimmed ? trim(text, " \t") : text, lo, 65535);
}

}  // namespace

// Modes 0 to 4 have a label, the same range the load rules of both light mode properties clamp to;
// others give an empty text. The views point at string literals, so they stay valid after the
// return.
std::string_view AppState::lightModeLabel(Int mode) {
    static constexpr std::array<std::string_view, 5> labels{"LIGHT-OFF", "LIGHT-STUDIO", "LIGHT-DOME", "LIGHT-FOLLOW",
                                                            "LIGHT-DRAMA"};
    return mode >= 0 && mode < static_cast<Int>(labels.size()) ? labels[static_cast<std::size_t>(mode)] : "";
}

// The order is not numeric: 2, 1, 3, 4, 5, 6, then 2 again. An unknown code such as 9 also
// restarts at 2.
AppState::UInt8 AppState::nextAudioCompression(UInt8 code) {
    static constexpr std::array<UInt8, 6> cycle{2, 1, 3, 4, 5, 6};
    const auto it = std::find(cycle.begin(), cycle.end(), code);
    // The test for "not found" must come first, as it + 1 may not be formed from the end iterator.
    if (it == cycle.end() || it + 1 == cycle.end()) return 2;
    return *(it + 1);
}

std::string_view AppState::audioCompressionLabel(UInt8 code) {
    switch (code) {
    case 1: return "Raw 64k";
    case 2: return "G711";
    case 3: return "G726-40";
    case 4: return "G726-32";
    case 5: return "G726-24";
    case 6: return "G726-16";
    default: return "?";
    }
}

AppState::UInt8 AppState::nextVideoCompression(UInt8 code) { return code == 1 ? 2 : 1; }

// Splits the codes as nextVideoCompression does: 1 is one case and every other value the second,
// so label and button agree even on an unexpected code.
std::string_view AppState::videoCompressionLabel(UInt8 code) { return code == 1 ? "8-bit" : "4-bit delta"; }

std::string AppState::wenhartAntennaLabel(Int port) { return port == 0 ? "Auto" : "Port " + std::to_string(port); }

// Cycles 1, 2, 0 (shown as "Auto") and back to 1; an unknown port also goes to 1.
AppState::Int AppState::nextWenhartAntenna(Int port) {
    switch (port) {
    case 1: return 2;
    case 2: return 0;
    default: return 1;
    }
}

// Steps by 5. A sum equal to gainMax is kept, while one beyond it wraps to gainMin instead of
// stopping at the maximum.
AppState::Int AppState::nextPlutoGain(Int gain) {
    const Int next = gain + 5;
    return next > PlutoSDRConfig::gainMax ? PlutoSDRConfig::gainMin : next;
}

double AppState::nextB210Gain(double gain) {
    const double next = gain + 5;
    return next > B210Config::gainMax ? B210Config::gainMin : next;
}

// An unknown mode becomes "manual", whereas stepping past the last entry goes to the first one in
// the table.
std::string AppState::nextPlutoGainMode(std::string_view mode) {
    const auto& modes = PlutoSDRConfig::gainModes;
    const auto it = std::find(modes.begin(), modes.end(), mode);
    if (it == modes.end()) return "manual";
    return std::string(it + 1 == modes.end() ? modes.front() : *(it + 1));
}

std::string AppState::nextB210ClockSource(std::string_view clock) {
    return clock == "external" ? "internal" : "external";
}

// "(auto)" is display text for no arguments, so it is stored as an empty string and never kept as
// a device argument.
std::string AppState::b210DeviceArgsEntry(std::string_view text) {
    if (text.empty() || text == "(auto)") return {};
    return std::string(text);
}

// The alignment flag is shown just while the device is connected or streaming; before that the row
// can state no more than that the option is on.
std::string AppState::b210PPSRowText() const {
    if (!b210StartOnPPS.get()) return "OFF";
    const auto kind = b210ConnectionState.get().kind();
    if (kind != TesmerConnectionState::Kind::connected && kind != TesmerConnectionState::Kind::streaming) return "ON";
    return b210PPSAligned.get() ? "ON (LOCKED)" : "ON (NO PPS)";
}

// Does nothing while connecting or streaming, so the mode stays fixed under a running stream.
// Otherwise one press makes one change.
void AppState::stepTesmerPacketMode() {
    const auto kind = tesmerConnectionState.get().kind();
    if (kind == TesmerConnectionState::Kind::connecting || kind == TesmerConnectionState::Kind::streaming) return;
    // True means the mode was just moved to vrt2048, and that move is the whole step.
    if (forceHighRatePacketMode()) return;
    const Int index = tesmerSampleRateIndex.get();
    const auto& rates = ASCPProtocol::sampleRates;
    // Needed because forceHighRatePacketMode also returns false when the mode is already right.
    // Without this test the cycle below would step away from vrt2048 at a high rate.
    if (index >= 0 && index < static_cast<Int>(rates.size()) && rates[static_cast<std::size_t>(index)] >= 250'000'000.0)
        return;  // already VRT2048
    const auto n = caseCount<TesmerPacketMode>();
    // Relies on the enumerators running from 0 without gaps: with three cases, 2 becomes (2 + 1) %
    // 3 = 0.
    tesmerPacketMode = static_cast<TesmerPacketMode>((static_cast<std::size_t>(tesmerPacketMode.get()) + 1) % n);
}

// The mode is locked while forwarding is on. A stored name missing from the list is treated like
// the last entry and leads to the first.
void AppState::stepForwardMode() {
    if (forwardEnabled.get()) return;
    const auto it = std::find(iqForwardModes.begin(), iqForwardModes.end(), forwardMode.get());
    const bool wrap = it == iqForwardModes.end() || it + 1 == iqForwardModes.end();
    forwardMode = std::string(wrap ? iqForwardModes.front() : *(it + 1));
}

// False means the port is unchanged, either because the server is on or because the text is no
// valid port.
bool AppState::enterRigctldPort(std::string_view text) {
    if (rigctldEnabled.get()) return false;
    const auto port = portIn(text, 1, Spaces::refused);
    if (!port) return false;
    rigctldPort = static_cast<UInt16>(*port);
    return true;
}

bool AppState::enterWebServerPort(std::string_view text) {
    if (webServerEnabled.get()) return false;
    const auto port = portIn(text, 1, Spaces::refused);
    if (!port) return false;
    webServerPort = static_cast<UInt16>(*port);
    return true;
}

bool AppState::enterForwardZMQPort(std::string_view text) {
    const auto port = portIn(text, 1, Spaces::trimmed);
    if (!port) return false;
    forwardZMQPort = *port;
    return true;
}

bool AppState::enterAdsbBeastPort(std::string_view text) {
    // The lower limit is 1024 here, unlike the other port fields, so "80" is refused.
    const auto port = portIn(text, 1024, Spaces::refused);
    if (!port) return false;
    adsbBeastPort = *port;
    return true;
}

bool AppState::enterAisServerPort(std::string_view text) {
    const auto port = portIn(text, 1, Spaces::trimmed);
    if (!port) return false;
    aisServerPort = *port;
    return true;
}

// Expects "latitude, longitude" in degrees. Both halves are checked before either is stored, so
// "95, 10" is refused and leaves the old position whole.
bool AppState::enterObserverPosition(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const auto lat = parseDouble(trim(text.substr(0, comma), " \t"), -90, 90);
    const auto lon = parseDouble(trim(text.substr(comma + 1), " \t"), -180, 180);
    if (!lat || !lon) return false;
    adsbObserverLat = *lat;
    adsbObserverLon = *lon;
    return true;
}

bool AppState::enterVRTManualRate(std::string_view text) {
    const auto rate = parseRateEntry(text);
    if (!rate) return false;
    vrtManualSampleRate = *rate;
    logLine("VRT Receiver: manual rate set to " + formatDescription(*rate) + " Hz");
    return true;
}

// Switching off also drops the Doppler base frequency. The correction itself is cleared just when
// rigctld was its source, so one set by another source keeps running.
void AppState::setRigctldIQTune(bool on) {
    rigctldIQTune = on;
    if (on) return;
    dopplerBaseFrequency = 0.0;
    if (dopplerSource.get() == DopplerSource::rigctld) {
        dopplerSource = DopplerSource::off;
        dopplerEnabled = false;
        dopplerOffsetHz = 0.0;
    }
}

}  // namespace bm
