/*
 * Turns the stored settings and live readings of three signal sources into panel rows, and carries
 * out what those rows do when used. rows() picks a builder by source, and the builder appends its
 * rows in display order. Their callbacks call the public functions further down, which write
 * AppState. The connection kind steers both halves: some readouts appear only while streaming, and
 * settings that must not change under a live connection are refused then. The callbacks hold
 * references to the state and, where used, the model and engine, so a row must not outlive them.
 */
#include "ui/source/device_subpanels.h"

#include "platform/number_format.h"
#include "sources/devices/pluto_sdr_config.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace bm::DeviceSubPanels {

namespace {

using K = TesmerConnectionState::Kind;

// A source with no connection state counts as disconnected, so the guards built on this let its
// settings be edited.
K kindOf(const AppState& a, SourceType s) {
    const auto* p = a.connectionStateOf(s);
    return p ? p->get().kind() : K::disconnected;
}

// The colour comes before the value so that notes and error lines, which have only a label, can
// leave the value out.
SrcRow colored(SrcRowKind k, std::string label, ThemeColor c, std::string value = {}) {
    SrcRow r = srcRow(k, std::move(label), std::move(value));
    r.color = c;
    return r;
}

void errorLine(const AppState& a, SourceType s, std::vector<SrcRow>& out) {
    const auto& st = a.connectionStateOf(s)->get();
    if (st.isError()) out.push_back(colored(SrcRowKind::errorLine, st.message(), StandardColor::red));
}

// The address commit shared by the PlutoSDR and the remote receiver.
void commitAddress(AppState& a, SourceType s, Published<std::string>& ip, Published<AppState::UInt16>& port,
                   const std::string& text, std::string& error) {
    // The address is fixed while streaming. Leaving before the parse also keeps the error text of
    // the previous entry as it was.
    if (kindOf(a, s) == K::streaming) return;
    const auto r = SrcText::parseAddress(text);
    // Written on success too, so a good entry wipes the message left by an earlier refusal.
    error = r.error;
    if (!r.error.empty()) return;
    // Host and port are taken separately: an entry that gives only one of them leaves the other at
    // its stored value.
    if (r.host) ip = *r.host;
    if (r.port) port = *r.port;
}

// The note under the field shows the error that the commit callback left in the model. The
// callback runs after these rows are built, so its message appears when the panel is next built.
void addressRow(SourcePanelModel& m, std::string value, std::function<void(const std::string&)> commit,
                std::vector<SrcRow>& out) {
    SrcRow addr = srcRow(SrcRowKind::editable, "Address", std::move(value));
    addr.commit = std::move(commit);
    out.push_back(std::move(addr));
    if (!m.addressError.empty()) out.push_back(colored(SrcRowKind::note, m.addressError, StandardColor::red));
}

// Audio codes in the order the Audio row steps through them.
constexpr std::array<int, 6> kAudioCycle{2, 1, 3, 4, 5, 6};
// Indexed by code − 1, not by position in kAudioCycle: code 2 is "G711" although the cycle starts
// with it.
constexpr std::array<const char*, 6> kAudioLabels{"Raw 64k", "G711", "G726-40", "G726-32", "G726-24", "G726-16"};

// --- rows ---------------------------------------------------------------------------------------

void plutoRows(SourcePanelModel& m, AppState& a, SourceEngine& e, std::vector<SrcRow>& out) {
    const SourceType s = SourceType::plutoSDR;
    const K k = kindOf(a, s);
    out.push_back(srcRow(SrcRowKind::section, "PLUTOSDR"));
    // The callback keeps references to the state and the model, because commitPlutoAddress writes
    // its refusal into the model for addressRow to show.
    addressRow(m, fmt::format("{}:{}", a.plutoIP.get(), a.plutoPort.get()),
               [&a, &m](const std::string& t) { commitPlutoAddress(a, t, m.addressError); }, out);
    if (k == K::streaming && !a.plutoDeviceName.get().empty())
        out.push_back(srcRow(SrcRowKind::info, "Device", SrcText::cleanPeerText(a.plutoDeviceName.get())));
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate", plutoRateText(a.plutoSampleRateIndex.get()));
    rate.action = [&a] { cyclePlutoSampleRate(a); };
    out.push_back(std::move(rate));
    SrcRow gain = srcRow(SrcRowKind::cycle, "Gain", fmt::format("{} dB", a.plutoGain.get()));
    gain.action = [&a, &e] { cyclePlutoGain(a, e); };
    out.push_back(std::move(gain));
    SrcRow agc = srcRow(SrcRowKind::cycle, "AGC", SrcText::cleanPeerText(a.plutoGainMode.get()));
    agc.action = [&a, &e] { cyclePlutoGainMode(a, e); };
    out.push_back(std::move(agc));
    // The button comes before the error line, so a failed connection explains itself right below
    // the control that started it.
    m.connectionButton(out, s);
    errorLine(a, s, out);
    // From here on the rows are live readings, which mean something only while the device streams.
    if (k != K::streaming) return;
    out.push_back(srcRow(SrcRowKind::divider));
    if (a.plutoPacketsDropped.get() >= 1) out.push_back(srcRow(SrcRowKind::info, "Drops", std::to_string(a.plutoPacketsDropped.get())));
    if (a.plutoGapsSkipped.get() >= 1)
        out.push_back(colored(SrcRowKind::countLine, "Skips", StandardColor::yellow, std::to_string(a.plutoGapsSkipped.get())));
    const float adc = a.plutoADCPeakDbFS.get();
    // A reading that is not finite, or is −100 dBFS or lower, gets no row at all.
    if (std::isfinite(adc) && adc > -100.0f)
        out.push_back(colored(SrcRowKind::countLine, "ADC", adcColor(adc), Format::fixed(adc, 1) + " dBFS"));
}

void vrtRows(SourcePanelModel& m, AppState& a, std::vector<SrcRow>& out) {
    const SourceType s = SourceType::vrtReceiver;
    const K k = kindOf(a, s);
    out.push_back(srcRow(SrcRowKind::section, "VRT RECEIVER"));
    for (const char* line : {"VITA 49.0 \u2022 CS16LE payload \u2022 UDP", "Data 0x1 + Context 0x4 \u2022 Auto TS mode",
                             "Context \u2192 auto-sets freq, rate, gain"})
        out.push_back(colored(SrcRowKind::note, line, StandardColor::gray));
    // The port and rate stay editable rows in every state; it is their commit functions that turn
    // an entry down while streaming.
    SrcRow port = srcRow(SrcRowKind::editable, "Port", std::to_string(a.vrtListenPort.get()));
    port.commit = [&a](const std::string& t) { commitVRTListenPort(a, t); };
    out.push_back(std::move(port));
    SrcRow rate = srcRow(SrcRowKind::editable, "Rate", ASCPProtocol::formatSampleRate(a.vrtManualSampleRate.get()));
    rate.commit = [&a](const std::string& t) { commitVRTManualSampleRate(a, t); };
    out.push_back(std::move(rate));
    if (k == K::streaming) {
        // Each of the three context values is optional and gets its row only once it is present.
        const auto& freq = a.vrtContextFrequency.get();
        const auto& ctxRate = a.vrtContextSampleRate.get();
        const auto& gain = a.vrtContextGain.get();
        if (freq) out.push_back(srcRow(SrcRowKind::info, "CTX Freq", Format::freq(*freq)));
        if (ctxRate) out.push_back(srcRow(SrcRowKind::info, "CTX Rate", ASCPProtocol::formatSampleRate(*ctxRate)));
        if (gain) out.push_back(srcRow(SrcRowKind::info, "CTX Gain", Format::fixed(*gain, 1) + " dB"));
        if (!freq && !ctxRate)
            out.push_back(colored(SrcRowKind::note, "No context packets \u2014 using manual rate", StandardColor::yellow));
    }
    m.connectionButton(out, s);
    errorLine(a, s, out);
    if (k != K::streaming) return;
    if (a.vrtPacketsDropped.get() >= 1) out.push_back(srcRow(SrcRowKind::info, "Drops", std::to_string(a.vrtPacketsDropped.get())));
    const float adc = a.vrtADCPeakDbFS.get();
    if (std::isfinite(adc) && adc > -100.0f)
        out.push_back(colored(SrcRowKind::countLine, "ADC", adcColor(adc), Format::fixed(adc, 0) + " dBFS"));
}

void hollowquestRows(SourcePanelModel& m, AppState& a, SourceEngine& e, std::vector<SrcRow>& out) {
    const SourceType s = SourceType::hollowquest;
    const K k = kindOf(a, s);
    const bool streaming = k == K::streaming;
    out.push_back(srcRow(SrcRowKind::section, "HOLLOWQUEST"));
    addressRow(m, hollowquestAddressString(a), [&a, &m](const std::string& t) { commitHollowquestAddress(a, t, m.addressError); },
               out);
    // Only whether a password is stored reaches the row: the mask is always four characters, so it
    // does not give away the length.
    const bool stored = !a.hollowquestPassword.get().empty();
    SrcRow pw = srcRow(SrcRowKind::password, "Password", stored ? "****" : "\u2014");
    pw.commitSecret = [&a](const SecretBuffer& t) { commitHollowquestPassword(a, t); };
    // Without a stored password, or while streaming, the row has no clear action.
    // clearHollowquestPassword checks the streaming state again, since it may have changed after
    // the row was built.
    if (stored && !streaming) pw.action = [&a] { clearHollowquestPassword(a); };
    out.push_back(std::move(pw));
    if (streaming && !a.hollowquestDeviceName.get().empty())
        out.push_back(srcRow(SrcRowKind::info, "Device", SrcText::cleanPeerText(a.hollowquestDeviceName.get())));
    // The index counts 10 dB steps downwards: index 0 reads 0 dB and index 2 reads −20 dB. The
    // clamp keeps a stored index outside the four steps from showing a gain that does not exist.
    const int step = -10 * SrcText::clampIndex(a.hollowquestGainIndex.get(), 4);
    SrcRow gain = srcRow(SrcRowKind::cycle, "RF Gain", fmt::format("{} dB", step));
    gain.action = [&a, &e] { cycleHollowquestRFGain(a, e); };
    out.push_back(std::move(gain));
    SrcRow audio = srcRow(SrcRowKind::cycle, "Audio", audioCompressionLabel(a.hollowquestAudioCompression.get()));
    audio.action = [&a] { cycleHollowquestAudioCompression(a); };
    out.push_back(std::move(audio));
    // Code 1 alone reads as 8-bit; any other stored value shows as the delta format, matching how
    // the toggle treats it.
    SrcRow video = srcRow(SrcRowKind::cycle, "Video", a.hollowquestVideoCompression.get() == 1 ? "8-bit" : "4-bit delta");
    video.action = [&a] { toggleHollowquestVideoCompression(a); };
    out.push_back(std::move(video));
    if (streaming) {
        const float db = a.hollowquestSMeterDB.get();
        out.push_back(colored(SrcRowKind::countLine, "S-Meter", sMeterColor(db), Format::fixed(db, 1) + " dB"));
        SrcRow sq = srcRow(SrcRowKind::squelch, "SQ", squelchLevelText(a.demodSquelchLevel.get()));
        sq.on = a.demodSquelchOn.get();
        sq.fraction = a.demodSquelchLevel.get();
        sq.action = [&a] { toggleHollowquestSquelch(a); };
        sq.setValue = [&a](double level) {
            // The finite check must come first, since a NaN would pass through both round and
            // clamp into the state. Levels are kept whole and in range: 42.6 becomes 43 and 130
            // becomes 100.
            if (std::isfinite(level)) a.demodSquelchLevel = std::clamp(std::round(level), 0.0, 100.0);
        };
        out.push_back(std::move(sq));
    }
    m.connectionButton(out, s);
    errorLine(a, s, out);
    if (!streaming) return;
    out.push_back(srcRow(SrcRowKind::divider));
    // The suffix keeps this label distinct from that of the Audio cycle row above.
    out.push_back(srcRow(SrcRowKind::info, "Audio##packets", fmt::format("{} pkts", a.hollowquestAudioPackets.get())));
    out.push_back(srcRow(SrcRowKind::info, "Spectrum", fmt::format("{} pkts", a.hollowquestSpectrumPackets.get())));
}

}  // namespace

// Must name the same sources as the switch in rows(): one accepted here without a case there would
// get an empty sub-panel.
bool handles(SourceType s) {
    return s == SourceType::plutoSDR || s == SourceType::vrtReceiver || s == SourceType::hollowquest;
}

void rows(SourcePanelModel& m, AppState& a, SourceEngine& e, SourceType s, std::vector<SrcRow>& out) {
    switch (s) {
        case SourceType::plutoSDR: plutoRows(m, a, e, out); break;
        case SourceType::vrtReceiver: vrtRows(m, a, out); break;
        case SourceType::hollowquest: hollowquestRows(m, a, e, out); break;
        default: break;
    }
}

// --- PlutoSDR -------------------------------------------------------------------------------------

void commitPlutoAddress(AppState& a, const std::string& text, std::string& error) {
    commitAddress(a, SourceType::plutoSDR, a.plutoIP, a.plutoPort, text, error);
}

void cyclePlutoSampleRate(AppState& a) {
    const K k = kindOf(a, SourceType::plutoSDR);
    // Stricter than the address commit: the rate is already locked while the connection is being
    // made, not only once it streams.
    if (k == K::streaming || k == K::connecting) return;
    a.plutoSampleRateIndex = SrcText::nextIndex(a.plutoSampleRateIndex.get(), PlutoSDRConfig::sampleRates.size());
}

void cyclePlutoGain(AppState& a, SourceEngine& e) {
    // A stored value outside the radio's range steps from the nearest end.
    const auto g0 = std::clamp<AppState::Int>(a.plutoGain.get(), PlutoSDRConfig::gainMin, PlutoSDRConfig::gainMax);
    auto g = g0 + 5;
    // Going past the maximum wraps instead of stopping at it: from 3 dB below the maximum the step
    // lands 2 dB above it, so the gain becomes the minimum.
    if (g > PlutoSDRConfig::gainMax) g = PlutoSDRConfig::gainMin;
    a.plutoGain = g;
    // The radio leaves its AGC when it gets a gain: the row must say so too.
    if (a.plutoGainMode.get() != "manual") a.plutoGainMode = std::string("manual");
    // The engine is handed the state rather than a value, so gain and mode must both be stored
    // before this call. When not streaming, the new values just stay in the state.
    if (kindOf(a, SourceType::plutoSDR) == K::streaming) e.updateGainMode(a);
}

void cyclePlutoGainMode(AppState& a, SourceEngine& e) {
    const auto& modes = PlutoSDRConfig::gainModes;
    const auto it = std::find(modes.begin(), modes.end(), a.plutoGainMode.get());
    // The last mode wraps to the first, and a stored text that matches no mode also starts over at
    // the first.
    const std::size_t next = it == modes.end() ? 0 : (static_cast<std::size_t>(it - modes.begin()) + 1) % modes.size();
    a.plutoGainMode = std::string(modes[next]);
    if (kindOf(a, SourceType::plutoSDR) == K::streaming) e.updateGainMode(a);
}

std::string plutoRateText(long long index) {
    // The clamp comes before the lookup, so a stored index outside the table still names a real
    // entry instead of reading past its end.
    return PlutoSDRConfig::formatSampleRate(
        PlutoSDRConfig::sampleRates[SrcText::clampIndex(index, PlutoSDRConfig::sampleRates.size())]);
}

// --- VITA-49 listener -----------------------------------------------------------------------------

void commitVRTListenPort(AppState& a, const std::string& text) {
    // This row has no error text: a refused entry, whether for its timing or its content, simply
    // leaves the stored port.
    if (kindOf(a, SourceType::vrtReceiver) == K::streaming) return;
    // Digits with an optional sign and nothing else; 0 is no port to listen on.
    if (const auto port = parseInt(text, 1, 65535)) a.vrtListenPort = static_cast<AppState::UInt16>(*port);
}

void commitVRTManualSampleRate(AppState& a, const std::string& text) {
    if (kindOf(a, SourceType::vrtReceiver) == K::streaming) return;
    a.enterVRTManualRate(text);
}

// --- remote receiver ------------------------------------------------------------------------------

void commitHollowquestAddress(AppState& a, const std::string& text, std::string& error) {
    commitAddress(a, SourceType::hollowquest, a.hollowquestIP, a.hollowquestPort, text, error);
}

void commitHollowquestPassword(AppState& a, const SecretBuffer& text) {
    if (kindOf(a, SourceType::hollowquest) == K::streaming) return;
    // Since an empty entry changes nothing, a password can be removed only through
    // clearHollowquestPassword.
    if (text.empty() || text == a.hollowquestPassword.get()) return;
    a.hollowquestPassword = text;
}

void clearHollowquestPassword(AppState& a) {
    if (kindOf(a, SourceType::hollowquest) == K::streaming) return;
    // An empty buffer is what hollowquestRows takes as "no password stored": the row then shows a
    // dash and loses its clear action.
    a.hollowquestPassword = SecretBuffer();
}

void cycleHollowquestRFGain(AppState& a, SourceEngine& e) {
    // Allowed in every connection state, unlike the compression settings. The count of 4 must
    // agree with the clamp in hollowquestRows, and the index is stored before the engine reads the
    // state.
    a.hollowquestGainIndex = SrcText::nextIndex(a.hollowquestGainIndex.get(), 4);
    if (kindOf(a, SourceType::hollowquest) == K::streaming) e.updateGain(a);
}

void cycleHollowquestAudioCompression(AppState& a) {
    const K k = kindOf(a, SourceType::hollowquest);
    if (k == K::streaming || k == K::connecting) return;
    const int code = a.hollowquestAudioCompression.get();
    const auto it = std::find(kAudioCycle.begin(), kAudioCycle.end(), code);
    // Steps by position in kAudioCycle, not by code: 2 goes to 1, 1 to 3, and 6 wraps to 2. A code
    // outside the list also goes to 2, the first entry.
    const std::size_t next = it == kAudioCycle.end() ? 0 : (static_cast<std::size_t>(it - kAudioCycle.begin()) + 1) % kAudioCycle.size();
    a.hollowquestAudioCompression = static_cast<AppState::UInt8>(kAudioCycle[next]);
}

void toggleHollowquestVideoCompression(AppState& a) {
    const K k = kindOf(a, SourceType::hollowquest);
    if (k == K::streaming || k == K::connecting) return;
    // Code 1 becomes 2 and anything else becomes 1, so an unexpected stored value is back in range
    // after one tap.
    a.hollowquestVideoCompression = static_cast<AppState::UInt8>(a.hollowquestVideoCompression.get() == 1 ? 2 : 1);
}

// Neither gated by the connection nor passed to the engine here; the change is only a write to the
// state.
void toggleHollowquestSquelch(AppState& a) { a.demodSquelchOn = !a.demodSquelchOn.get(); }

std::string hollowquestAddressString(const AppState& a) {
    if (a.hollowquestIP.get().empty()) return ":";
    return fmt::format("{}:{}", a.hollowquestIP.get(), a.hollowquestPort.get());
}

std::string audioCompressionLabel(int code) {
    // The check must precede the lookup: code 0 would turn into −1 and, as an unsigned index,
    // reach far outside the table.
    if (code < 1 || code > 6) return Format::kNoValue;
    return kAudioLabels[static_cast<std::size_t>(code - 1)];
}

// Level 0 gives −160, 50 gives −80 and 100 gives 0. Level 33 works out at −107.2 and shows as
// −107, cut towards zero.
std::string squelchLevelText(double level) { return Format::truncatedInteger(level * 1.6 - 160); }

ThemeColor adcColor(float dbfs) {
    // The limits are exclusive: exactly −1 dBFS is still yellow and exactly −6 dBFS is green.
    if (dbfs > -1.0f) return StandardColor::red;
    if (dbfs > -6.0f) return StandardColor::yellow;
    return StandardColor::green;
}

ThemeColor sMeterColor(float db) {
    // Tested from the strongest level down, so the order matters: −40 dB passes both tests and
    // must stop at red.
    if (db > -50.0f) return StandardColor::red;
    if (db > -80.0f) return StandardColor::yellow;
    return StandardColor::green;
}

}  // namespace bm::DeviceSubPanels
