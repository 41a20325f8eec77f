// AppState members of the receiver sources: ADC peak levels, the reset after a disconnect,
// and the address and rate entries of the source panel.

#include "platform/log.h"
#include "platform/number_format.h"
#include "state/app_state.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <string>

namespace bm {

float AppState::adcPeakDbFS(std::int64_t peak) {
    if (peak < 1) return -100.0f;
    return 20.0f * std::log10(static_cast<float>(peak) / 32768.0f);
}

void AppState::resetAfterDisconnect(SourceType kind) {
    sourceStopped(kind);
    const auto disconnected = TesmerConnectionState::disconnected();
    switch (kind) {
    case SourceType::testSignal:
    case SourceType::wavFile: break;
    case SourceType::tesmer:
        tesmerConnectionState = disconnected;
        tesmerPacketsReceived = 0;
        tesmerPacketsDropped = 0;
        tesmerOverflows = 0;
        tesmerGapsSkipped = 0;
        tesmerDeviceName = std::string();
        tesmerADCPeakDbFS = -100.0f;  // a disconnected source has no peak
        break;
    case SourceType::tesmer4CH:
        tesmer4CHConnectionState = disconnected;
        tesmer4CHDeviceName = std::string();
        tesmer4CHPacketsReceived = Int64x4{};
        tesmer4CHPacketsDropped = Int64x4{};
        tesmer4CHSpectra = Spectra4{};
        break;
    case SourceType::tesmer4CHInterleaved:
        tesmer4CHIConnectionState = disconnected;
        tesmer4CHIDeviceName = std::string();
        tesmer4CHIPacketsReceived = 0;
        tesmer4CHIPacketsDropped = 0;
        tesmer4CHSpectra = Spectra4{};
        break;
    case SourceType::pavlix:
        pavlixConnectionState = disconnected;
        pavlixPacketsReceived = 0;
        pavlixPacketsDropped = 0;
        pavlixOverflows = 0;
        pavlixGapsSkipped = 0;
        pavlixDeviceName = std::string();
        break;
    case SourceType::pavlix2CH:
        pavlix2CHConnectionState = disconnected;
        pavlix2CHDeviceName = std::string();
        pavlix2CHPacketsReceived = 0;
        pavlix2CHPacketsDropped = 0;
        pavlix2CHBaselinePhase = 0.0f;
        pavlix2CHBaselineMag = 0.0f;
        break;
    case SourceType::wenhart:
    case SourceType::trummock:
        wenhartConnectionState = disconnected;
        wenhartPacketsReceived = 0;
        wenhartPacketsDropped = 0;
        wenhartOverflows = 0;
        wenhartGapsSkipped = 0;
        wenhartDeviceName = std::string();
        break;
    case SourceType::hollowquest:
        hollowquestConnectionState = disconnected;
        hollowquestDeviceName = std::string();
        hollowquestAudioPackets = 0;
        hollowquestSpectrumPackets = 0;
        hollowquestSMeterDB = -200.0f;
        break;
    case SourceType::plutoSDR:
        plutoConnectionState = disconnected;
        plutoDeviceName = std::string();
        plutoSamplesReceived = 0;
        plutoPacketsDropped = 0;
        plutoOverflows = 0;
        plutoGapsSkipped = 0;
        plutoADCPeakDbFS = -100.0f;
        break;
    case SourceType::b210:
        b210ConnectionState = disconnected;
        b210DeviceName = std::string();
        b210Serial = std::string();
        b210SamplesReceived = 0;
        b210Overflows = 0;
        b210ADCPeakDbFS = -100.0f;
        b210PPSAligned = false;
        break;
    case SourceType::rtlSDR:
        rtlsdrConnectionState = disconnected;
        rtlsdrDeviceName = std::string();
        rtlsdrSerial = std::string();
        rtlsdrSamplesReceived = 0;
        rtlsdrShortReads = 0;
        rtlsdrADCPeakDbFS = -100.0f;
        break;
    case SourceType::icR8600:
        r8600ConnectionState = disconnected;
        r8600DeviceName = std::string();
        r8600SamplesReceived = 0;
        r8600Overflows = 0;
        r8600ADCPeakDbFS = -100.0f;
        break;
    case SourceType::krelby:
        krelbyConnectionState = disconnected;
        krelbySamplesReceived = 0;
        krelbyOverflows = 0;
        krelbyUSBErrors = 0;
        krelbyMaxBacklog = 0;
        krelbyInputRateMSps = 0.0;
        break;
    case SourceType::vrtReceiver:
        vrtConnectionState = disconnected;
        vrtPacketsReceived = 0;
        vrtPacketsDropped = 0;
        vrtOverflows = 0;
        vrtADCPeakDbFS = -100.0f;
        vrtContextFrequency = std::nullopt;
        vrtContextSampleRate = std::nullopt;
        vrtContextGain = std::nullopt;
        break;
    }
}

namespace {

bool isIPv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

bool AppState::applyAddressEntry(std::string_view text, Published<std::string>& address, Published<UInt16>& port,
                                 bool ipv4Only) {
    const std::string entry = trimmed(text);
    if (entry.empty()) return false;
    std::string host = entry;
    std::optional<UInt16> newPort;
    if (const auto colon = entry.rfind(':'); colon != std::string::npos) {
        host = trimmed(std::string_view(entry).substr(0, colon));
        const std::string portText = trimmed(std::string_view(entry).substr(colon + 1));
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // A port that does not read leaves the port as it was; the address is still taken.
        if (ec != std::errc() || end != portText.data() + portText.size() || value < 1 || value > 65535)
            logf("AppState: ⚠️ \"{}\" is not a port 1 … 65535; port unchanged", portText);
        else
            newPort = static_cast<UInt16>(value);
    }
    if (!host.empty()) {
        const bool ok = ipv4Only ? isIPv4(host) : host.find_first_of(" \t:/") == std::string::npos;
        if (!ok) {
            logf("AppState: ⚠️ \"{}\" is not {}; address unchanged", host, ipv4Only ? "an IPv4 address" : "a host name");
            return false;
        }
        address = host;
    }
    if (newPort) port = *newPort;
    return true;
}

std::optional<double> AppState::parseRateEntry(std::string_view text) {
    std::string t = trimmed(text);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double scale = 1;
    if (!t.empty() && t.back() == 'm') {
        scale = 1e6;
        t.pop_back();
    } else if (!t.empty() && t.back() == 'k') {
        scale = 1e3;
        t.pop_back();
    }
    // Strict decimal only (no hex, inf or nan), and a rate the listener and its texts can hold.
    const auto v = parseDouble(t);
    if (!v) return std::nullopt;
    const double rate = *v * scale;
    if (!(rate >= vrtManualRateMin && rate <= vrtManualRateMax)) return std::nullopt;
    return rate;
}

}  // namespace bm
