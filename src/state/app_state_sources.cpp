// AppState members of the receiver sources: ADC peak levels, the reset after a disconnect,
// and the rate entry of the source panel.

#include "platform/number_format.h"
#include "platform/text.h"
#include "state/app_state.h"

#include <cmath>
#include <string>

namespace bm {

// Gives the level relative to 32768, which reads 0 dB: 16384 gives about -6.0 and 1 about -90.3.
// Anything below 1 returns -100 without reaching the logarithm, so "no peak" lies under every
// level a counted peak can give.
float AppState::adcPeakDbFS(std::int64_t peak) {
    if (peak < 1) return -100.0f;
    return 20.0f * std::log10(static_cast<float>(peak) / 32768.0f);
}

// Puts the fields of one source back to idle values, so that counts, names and levels of the ended
// connection do not linger. The switch has no default: a new SourceType needs its own case here,
// or its fields keep their last values.
void AppState::resetAfterDisconnect(SourceType kind) {
    sourceStopped(kind);
    const auto disconnected = TesmerConnectionState::disconnected();
    switch (kind) {
    // These two kinds have no fields to reset here; the sourceStopped() call above still runs for
    // them.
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
        // The same spectra field as in the tesmer4CH case, so a reset of either kind empties it
        // for both.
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
    // Both kinds keep their state in the wenhart fields, so a reset of either clears the same set.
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
        // Empty rather than zero, so that "nothing received" stays distinct from a received value.
        vrtContextFrequency = std::nullopt;
        vrtContextSampleRate = std::nullopt;
        vrtContextGain = std::nullopt;
        break;
    }
}

// Accepts a number with an optional k or m suffix in either letter case: " 2.4M" becomes "2.4m",
// loses the suffix and gives 2.4 * 1e6 = 2400000. Returns nullopt when the number does not parse
// or the scaled rate is out of range.
std::optional<double> AppState::parseRateEntry(std::string_view text) {
    std::string t(trim(text, " \t"));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which non-ASCII text can produce where char is signed.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double scale = 1;
    // The empty test comes first because back() on an empty string is undefined. At most one
    // suffix is removed.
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
    // Both limits are inclusive and apply after scaling. The negated form also refuses a NaN,
    // which fails every comparison.
    if (!(rate >= vrtManualRateMin && rate <= vrtManualRateMax)) return std::nullopt;
    return rate;
}

}  // namespace bm
