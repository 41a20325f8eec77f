// AppState members of the connect sequences and the statistics refreshes of the receiver
// sources, and of the recording's start, progress and end.

#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

namespace bm {

// Keeps the published state of the receiver sources in step with what their connections and the
// recorder report. A connect runs beginConnect first, then connectSucceeded or connectFailed;
// connectLinkLost and sourceLost end a link later. These calls find their target through
// connectionStateOf, where null marks a source without a connection, and the failing paths finish
// in sourceStopped. While a source runs, publishSourceStats copies its counters into that source's
// own properties. The recording calls form a separate group that shares no state with the connect
// sequence.
Published<TesmerConnectionState>* AppState::connectionStateOf(SourceType kind) {
    return const_cast<Published<TesmerConnectionState>*>(std::as_const(*this).connectionStateOf(kind));
}

// Holds the one mapping; the non-const overload casts this result back, so a new source is added
// here alone. wenhart and trummock share one state, so a change made for one shows for the other.
// A kind without a case falls through to null, which turns the connect calls into no-ops for it.
const Published<TesmerConnectionState>* AppState::connectionStateOf(SourceType kind) const {
    switch (kind) {
    case SourceType::testSignal:
    case SourceType::wavFile: return nullptr;
    case SourceType::tesmer: return &tesmerConnectionState;
    case SourceType::tesmer4CH: return &tesmer4CHConnectionState;
    case SourceType::tesmer4CHInterleaved: return &tesmer4CHIConnectionState;
    case SourceType::pavlix: return &pavlixConnectionState;
    case SourceType::pavlix2CH: return &pavlix2CHConnectionState;
    case SourceType::wenhart:
    case SourceType::trummock: return &wenhartConnectionState;
    case SourceType::hollowquest: return &hollowquestConnectionState;
    case SourceType::plutoSDR: return &plutoConnectionState;
    case SourceType::b210: return &b210ConnectionState;
    case SourceType::rtlSDR: return &rtlsdrConnectionState;
    case SourceType::icR8600: return &r8600ConnectionState;
    case SourceType::krelby: return &krelbyConnectionState;
    case SourceType::vrtReceiver: return &vrtConnectionState;
    }
    return nullptr;
}

// True tells the caller to go on connecting. False means either that the kind has no connection
// state, with nothing changed, or that its library is missing, with the error already published.
bool AppState::beginConnect(SourceType kind, bool libraryLoaded) {
    auto* state = connectionStateOf(kind);
    if (!state) return false;
    // libraryLoaded counts for these two kinds alone and is ignored for the others. The test comes
    // before connecting is published, so a missing library goes straight to the error state.
    if (!libraryLoaded && (kind == SourceType::b210 || kind == SourceType::rtlSDR)) {
        *state = TesmerConnectionState::error(std::string(kind == SourceType::b210 ? connection_texts::uhdNotInstalled
                                                                                    : connection_texts::librtlsdrNotInstalled));
        sourceStopped(kind);
        return false;
    }
    // Done before connecting is published, so the packet mode already fits the chosen sample rate
    // when the connect begins.
    if (kind == SourceType::tesmer) forceHighRatePacketMode();
    *state = TesmerConnectionState::connecting();
    return true;
}

void AppState::connectSucceeded(SourceType kind) {
    auto* state = connectionStateOf(kind);
    if (!state) return;
    *state = TesmerConnectionState::streaming();
    isRunning = true;
}

// The error is stored before sourceStopped runs, so the stop handling already finds the reason in
// place. A kind without a state returns before either step.
void AppState::connectFailed(SourceType kind, std::string message) {
    auto* state = connectionStateOf(kind);
    if (!state) return;
    *state = TesmerConnectionState::error(std::move(message));
    sourceStopped(kind);
}

// Takes over the control client's state unchanged instead of building an error, so its kind and
// text reach the display as the client reported them.
void AppState::connectLinkLost(SourceType kind, const TesmerConnectionState& controlClientState) {
    auto* state = connectionStateOf(kind);
    if (!state) return;
    *state = controlClientState;
    sourceStopped(kind);
}

void AppState::sourceLost(SourceType kind, const TesmerConnectionState& lostState) {
    auto* state = connectionStateOf(kind);
    if (!state) return;
    *state = lostState;
    sourceStopped(kind);
}

// Falls back to the serial when the device gives no name: "" with "A123" yields "A123". If both
// are empty the result is empty.
std::string AppState::reportedDeviceName(std::string_view name, std::string_view serial) {
    return std::string(name.empty() ? serial : name);
}

// True means that this call changed the mode, not that the rate is high: at 250 MS/s with vrt2048
// already set it returns false. stepTesmerPacketMode relies on that difference.
bool AppState::forceHighRatePacketMode() {
    const Int index = tesmerSampleRateIndex.get();
    const auto& rates = ASCPProtocol::sampleRates;
    // Must come before the cast below, since a negative index would turn into a huge std::size_t.
    if (index < 0 || index >= static_cast<Int>(rates.size())) return false;
    if (rates[static_cast<std::size_t>(index)] < 250'000'000.0) return false;
    if (tesmerPacketMode.get() == TesmerPacketMode::vrt2048) return false;
    tesmerPacketMode = TesmerPacketMode::vrt2048;
    return true;
}

namespace {

// Reads a rate table with the index forced into range: with 8 entries, -1 reads entry 0 and 12
// reads entry 7. The table needs at least one entry, otherwise the upper bound of the clamp would
// be -1, below the lower one.
template <std::size_t N>
double entry(const std::array<double, N>& table, std::int64_t index) {
    const std::int64_t last = static_cast<std::int64_t>(N) - 1;
    return table[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last))];
}

}  // namespace

// Gives the rate to request at connect, or nullopt where no rate is chosen here. Most sources
// store an index into their own table, and entry() clamps it.
std::optional<double> AppState::connectSampleRate(SourceType kind) const {
    switch (kind) {
    case SourceType::testSignal:
    case SourceType::wavFile: return std::nullopt;
    case SourceType::tesmer: return entry(ASCPProtocol::sampleRates, tesmerSampleRateIndex.get());
    // Shares its index property with the tesmer source but reads another table, so an index chosen
    // for one may lie past the end of the other; the clamp then picks the last entry.
    case SourceType::tesmer4CH: return entry(ASCPProtocol::tesmer4CHSampleRates, tesmerSampleRateIndex.get());
    case SourceType::tesmer4CHInterleaved:
        return entry(ASCPProtocol::tesmerInterleavedSampleRates, tesmer4CHISampleRateIndex.get());
    case SourceType::pavlix: return entry(ASCPProtocol::pavlixSampleRates, pavlixSampleRateIndex.get());
    case SourceType::pavlix2CH: return entry(ASCPProtocol::pavlix2CHSampleRates, pavlix2CHSampleRateIndex.get());
    case SourceType::wenhart: return entry(ASCPProtocol::wenhartSampleRates, wenhartSampleRateIndex.get());
    // Shares the wenhart index as well. The load rule checks that index against the trummock
    // table, so for wenhart the clamp is what keeps it in range.
    case SourceType::trummock: return entry(ASCPProtocol::trummockSampleRates, wenhartSampleRateIndex.get());
    case SourceType::hollowquest: return std::nullopt;  // the server decides
    case SourceType::plutoSDR: return entry(PlutoSDRConfig::sampleRates, plutoSampleRateIndex.get());
    case SourceType::b210: return entry(B210Config::sampleRates, b210SampleRateIndex.get());
    case SourceType::rtlSDR: return entry(RTLSDRConfig::sampleRates, rtlsdrSampleRateIndex.get());
    case SourceType::icR8600: return entry(R8600Config::sampleRates, r8600SampleRateIndex.get());
    case SourceType::krelby: return entry(KrelbyConfig::sampleRates, krelbySampleRateIndex.get());
    // A rate typed by the user, not an index, so no table lookup applies.
    case SourceType::vrtReceiver: return vrtManualSampleRate.get();
    }
    return std::nullopt;
}

// Moves the centre into the receiver's tuning range before connecting and returns the centre in
// force afterwards. For plutoSDR and b210 just the lower limit is applied; sources without a case
// keep their centre.
double AppState::limitCenterFrequencyForConnect(SourceType kind) {
    const double f = centerFrequency.get();
    double limited = f;
    switch (kind) {
    case SourceType::plutoSDR: limited = std::max(f, PlutoSDRConfig::freqMin); break;
    case SourceType::b210: limited = std::max(f, B210Config::freqMin); break;
    case SourceType::rtlSDR: limited = std::clamp(f, RTLSDRConfig::freqMin, RTLSDRConfig::freqMax); break;
    case SourceType::icR8600: limited = std::clamp(f, R8600Config::freqMin, R8600Config::freqMax); break;
    case SourceType::krelby: limited = std::clamp(f, KrelbyConfig::freqMin, KrelbyConfig::freqMax); break;
    default: break;
    }
    // Exact comparison works because max and clamp return one of their arguments unchanged, so a
    // centre already in range causes no move. The value is read again afterwards to return what
    // the move really stored.
    if (limited != f) moveCentreForRule(limited);
    return centerFrequency.get();
}

// Each source takes from the shared snapshot the fields it has properties for. The values replace
// the old ones and are not added to them, so the snapshot must carry running totals.
void AppState::publishSourceStats(SourceType kind, const SourceStatsSnapshot& s) {
    const float peak = adcPeakDbFS(s.adcPeakRaw);
    switch (kind) {
    case SourceType::testSignal:
    case SourceType::wavFile: break;
    case SourceType::tesmer:
        tesmerPacketsReceived = s.packetsReceived;
        tesmerPacketsDropped = s.packetsDropped;
        tesmerOverflows = s.overflowCount;
        tesmerGapsSkipped = s.gapsSkipped;
        tesmerADCPeakDbFS = peak;
        break;
    case SourceType::tesmer4CH:
        // Uses the per-channel arrays of four counters, where the interleaved variant below has a
        // single count for the stream.
        tesmer4CHPacketsReceived = s.channelPacketsReceived;
        tesmer4CHPacketsDropped = s.channelPacketsDropped;
        break;
    case SourceType::tesmer4CHInterleaved:
        tesmer4CHIPacketsReceived = s.packetsReceived;
        tesmer4CHIPacketsDropped = s.packetsDropped;
        break;
    case SourceType::pavlix:
        pavlixPacketsReceived = s.packetsReceived;
        pavlixPacketsDropped = s.packetsDropped;
        pavlixOverflows = s.overflowCount;
        pavlixGapsSkipped = s.gapsSkipped;
        break;
    case SourceType::pavlix2CH:
        pavlix2CHPacketsReceived = s.packetsReceived;
        pavlix2CHPacketsDropped = s.packetsDropped;
        break;
    case SourceType::wenhart:
    case SourceType::trummock:
        wenhartPacketsReceived = s.packetsReceived;
        wenhartPacketsDropped = s.packetsDropped;
        wenhartOverflows = s.overflowCount;
        wenhartGapsSkipped = s.gapsSkipped;
        break;
    case SourceType::hollowquest:
        hollowquestAudioPackets = s.audioPackets;
        hollowquestSpectrumPackets = s.spectrumPackets;
        break;
    case SourceType::plutoSDR:
        plutoSamplesReceived = s.samplesReceived;
        plutoPacketsDropped = s.packetsDropped;
        plutoOverflows = s.overflowCount;
        plutoGapsSkipped = s.gapsSkipped;
        plutoADCPeakDbFS = peak;
        break;
    case SourceType::b210:
        b210SamplesReceived = s.samplesReceived;
        b210Overflows = s.overflowCount;
        b210ADCPeakDbFS = peak;
        break;
    case SourceType::rtlSDR:
        rtlsdrSamplesReceived = s.samplesReceived;
        // For this source the snapshot's overflow count is published as the number of short reads.
        rtlsdrShortReads = s.overflowCount;
        rtlsdrADCPeakDbFS = peak;
        break;
    case SourceType::icR8600:
        r8600SamplesReceived = s.samplesReceived;
        r8600Overflows = s.overflowCount;
        r8600ADCPeakDbFS = peak;
        break;
    case SourceType::krelby:
        krelbySamplesReceived = s.samplesReceived;
        krelbyOverflows = s.overflowCount;
        krelbyUSBErrors = s.usbErrors;
        krelbyInputRateMSps = s.inputRateMSps;
        krelbyMaxBacklog = s.maxBacklog;
        break;
    case SourceType::vrtReceiver:
        vrtPacketsReceived = s.packetsReceived;
        vrtPacketsDropped = s.packetsDropped;
        vrtOverflows = s.overflowCount;
        vrtADCPeakDbFS = peak;
        break;
    }
}

// Clears the figures and stop reason of the previous recording, so an old refusal or limit is not
// shown beside the new one. Of the path just the file name is kept: "/data/run/a.wav" becomes
// "a.wav".
void AppState::recordingStarted(std::string_view firstFilePath) {
    isRecording = true;
    recordingFilePath = std::filesystem::path(firstFilePath).filename().string();
    recordingBytesWritten = 0;
    recordingSamplesWritten = 0;
    recordingSegmentNumber = 0;
    recordingTotalBytes = 0;
    recordingLimitReached = false;
    recordingStopReason = std::string();
}

// Leaves isRecording, the file name and the counters alone, because a refused start has not begun
// a recording.
void AppState::recordingRefused(std::string_view reason) {
    recordingLimitReached = false;
    recordingStopReason = std::string(reason);
}

void AppState::recordingProgress(Int64 bytesInFile, Int64 samplesInFile, Int segment, Int64 totalBytes) {
    recordingBytesWritten = bytesInFile;
    recordingSamplesWritten = samplesInFile;
    recordingSegmentNumber = segment;
    recordingTotalBytes = totalBytes;
}

// The limit counts as reached when the recorder stopped by itself and gave no reason. So (true,
// "") sets the flag, (true, "disk full") shows the text instead, and (false, "") is an ordinary
// stop. The counters stay, so the final sizes remain readable.
void AppState::recordingEnded(bool recorderHadStopped, std::string_view reason) {
    isRecording = false;
    recordingLimitReached = recorderHadStopped && reason.empty();
    recordingStopReason = std::string(reason);
}

}  // namespace bm
