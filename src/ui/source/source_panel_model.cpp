/*
 * Decides what the source settings show and what each row does, without drawing anything. rows()
 * builds a new list from AppState on each call: the list of sources, then one sub-panel for the
 * selected source. Row actions come back into the model, which checks the connection state, writes
 * settings to AppState and asks SourceEngine to start, stop or adjust; the next rows() call shows
 * the outcome. The lookups at the top map a source to its state, address and rate. Some sources
 * share these fields, so a change made for one also shows in the other.
 */
#include "ui/source/source_panel_model.h"
#include "platform/number_format.h"

#include "engine/display_engine.h"
#include "files/wav_file_player.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "sources/network/ascp_protocol.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/source/device_subpanels.h"
#include "ui/source/usb_subpanels.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

namespace bm {

// --- the kinds table ----------------------------------------------------------------------------
namespace {

// Each row gives the source, its button pattern, the word on the idle button and whether it has a
// status dot. As connectAction reads the patterns, A and B close the panel on start, C leaves it
// open, V closes it on start and on stop, C and V also clear isRunning on stop, and F plays a
// file. testSignal has no row, so sourceKindSpec gives null for it.
constexpr std::array<SourceKindSpec, 15> kKinds{{
    {SourceType::tesmer, ConnectPattern::A, "CONNECT", true},
    {SourceType::tesmer4CH, ConnectPattern::C, "CONNECT", false},
    {SourceType::tesmer4CHInterleaved, ConnectPattern::C, "CONNECT", false},
    {SourceType::pavlix, ConnectPattern::A, "CONNECT", true},
    {SourceType::pavlix2CH, ConnectPattern::C, "CONNECT", false},
    {SourceType::wenhart, ConnectPattern::A, "CONNECT", true},
    {SourceType::trummock, ConnectPattern::A, "CONNECT", true},
    {SourceType::wavFile, ConnectPattern::F, "PLAY", true},
    {SourceType::hollowquest, ConnectPattern::B, "CONNECT", true},
    {SourceType::plutoSDR, ConnectPattern::A, "CONNECT", true},
    {SourceType::b210, ConnectPattern::A, "CONNECT", false},
    {SourceType::rtlSDR, ConnectPattern::B, "CONNECT", false},
    {SourceType::icR8600, ConnectPattern::B, "CONNECT", false},
    {SourceType::krelby, ConnectPattern::B, "CONNECT", false},
    {SourceType::vrtReceiver, ConnectPattern::V, "LISTEN", true},
}};

using K = TesmerConnectionState::Kind;

// Wenhart and Trummock share one state, so connecting either shows in both. The test signal and
// the file have no connection state and give null; the file's state is kept apart in
// wavPlaybackState. Callers must test for null unless the source is one of those in kNet.
const Published<TesmerConnectionState>* connState(const AppState& a, SourceType s) {
    switch (s) {
        case SourceType::tesmer: return &a.tesmerConnectionState;
        case SourceType::tesmer4CH: return &a.tesmer4CHConnectionState;
        case SourceType::tesmer4CHInterleaved: return &a.tesmer4CHIConnectionState;
        case SourceType::pavlix: return &a.pavlixConnectionState;
        case SourceType::pavlix2CH: return &a.pavlix2CHConnectionState;
        case SourceType::wenhart:
        case SourceType::trummock: return &a.wenhartConnectionState;
        case SourceType::hollowquest: return &a.hollowquestConnectionState;
        case SourceType::plutoSDR: return &a.plutoConnectionState;
        case SourceType::b210: return &a.b210ConnectionState;
        case SourceType::rtlSDR: return &a.rtlsdrConnectionState;
        case SourceType::icR8600: return &a.r8600ConnectionState;
        case SourceType::krelby: return &a.krelbyConnectionState;
        case SourceType::vrtReceiver: return &a.vrtConnectionState;
        case SourceType::testSignal:
        case SourceType::wavFile: return nullptr;
    }
    return nullptr;
}

K kindOf(const AppState& a, SourceType s) {
    const auto* p = connState(a, s);
    return p ? p->get().kind() : K::disconnected;
}

// The network receivers' settings, per sub-panel.
struct NetSpec {
    SourceType source;
    const char* title;
    // Picks the discovery and its results: true uses tesmerFind and tesmerDiscoveredDevices, false
    // uses kolvaneFind and discoveredDevices.
    bool tesmerFamily;
    // A view of a table in ASCPProtocol, not a copy; the stored rate index is a position in it.
    std::span<const double> rates;
    // When true, rateAction ignores taps while connecting as well as while streaming.
    bool rateRefusedWhileConnecting;
    const char* fixedRowLabel;  // "Packet"/"Mode" fixed text of the multi-channel kinds
    const char* fixedRowValue;
};

// Being listed here is what sends a source to networkRows, which relies on it also having an entry
// in kKinds and a non-null connState. A source added here needs both, and addressOf, rateIndex and
// deviceName fall back to the Tesmer fields unless they are given a case for it.
const std::array<NetSpec, 7> kNet{{
    {SourceType::tesmer, "TESMER", true, ASCPProtocol::sampleRates, true, nullptr, nullptr},
    {SourceType::tesmer4CH, "TESMER 4CH", true, ASCPProtocol::tesmer4CHSampleRates, false, "Packet", "VRT2048 (4 streams)"},
    {SourceType::tesmer4CHInterleaved, "TESMER 4CH INTERLEAVED", true, ASCPProtocol::tesmerInterleavedSampleRates, false,
     "Packet", "VRT Interleaved (1 stream, 4 ch)"},
    {SourceType::pavlix, "PAVLIX", false, ASCPProtocol::pavlixSampleRates, true, nullptr, nullptr},
    {SourceType::pavlix2CH, "PAVLIX 2CH", false, ASCPProtocol::pavlix2CHSampleRates, false, "Mode", "Dual Channel (X2)"},
    {SourceType::wenhart, "WENHART", false, ASCPProtocol::wenhartSampleRates, true, nullptr, nullptr},
    {SourceType::trummock, "WENHART", false, ASCPProtocol::trummockSampleRates, true, nullptr, nullptr},
}};

const NetSpec* netSpec(SourceType s) {
    for (const auto& n : kNet)
        if (n.source == s) return &n;
    return nullptr;
}

// A shared index may not fit the table in use, since 1-channel and 4-channel Tesmer read it
// against different rate tables. It therefore goes through clampIndex or nextIndex before it is
// used.
Published<AppState::Int>& rateIndex(AppState& a, SourceType s) {
    switch (s) {
        case SourceType::tesmer4CHInterleaved: return a.tesmer4CHISampleRateIndex;
        case SourceType::pavlix: return a.pavlixSampleRateIndex;
        case SourceType::pavlix2CH: return a.pavlix2CHSampleRateIndex;
        case SourceType::wenhart:
        case SourceType::trummock: return a.wenhartSampleRateIndex;
        default: return a.tesmerSampleRateIndex;  // 1-channel and 4-channel share it
    }
}

struct AddressFields {
    Published<std::string>* ip;
    Published<AppState::UInt16>* port;
};
// Hands out pointers to the live AppState values, so a write through them changes the setting
// itself. The three Tesmer kinds share one address, as do the two Pavlix kinds and the Wenhart and
// Trummock pair.
AddressFields addressOf(AppState& a, SourceType s) {
    switch (s) {
        case SourceType::pavlix:
        case SourceType::pavlix2CH: return {&a.pavlixIP, &a.pavlixPort};
        case SourceType::wenhart:
        case SourceType::trummock: return {&a.wenhartIP, &a.wenhartPort};
        default: return {&a.tesmerIP, &a.tesmerPort};
    }
}

const std::string& deviceName(const AppState& a, SourceType s) {
    switch (s) {
        case SourceType::tesmer4CH: return a.tesmer4CHDeviceName.get();
        case SourceType::tesmer4CHInterleaved: return a.tesmer4CHIDeviceName.get();
        case SourceType::pavlix: return a.pavlixDeviceName.get();
        case SourceType::pavlix2CH: return a.pavlix2CHDeviceName.get();
        case SourceType::wenhart:
        case SourceType::trummock: return a.wenhartDeviceName.get();
        default: return a.tesmerDeviceName.get();
    }
}

constexpr std::array<int, 4> kGainSteps = {0, -10, -20, -30};

// The index is clamped, so a stored value outside the table still gives a text: 2 gives "-20 dB",
// 7 gives "-30 dB" and -1 gives "0 dB".
std::string gainText(long long index) { return fmt::format("{} dB", kGainSteps[SrcText::clampIndex(index, 4)]); }

}  // namespace

SrcRow srcRow(SrcRowKind kind, std::string label, std::string value) {
    SrcRow r;
    r.kind = kind;
    r.label = std::move(label);
    r.value = std::move(value);
    if (kind == SrcRowKind::deviceRow) r.reveal = RevealRole::choice;
    return r;
}

const SourceKindSpec* sourceKindSpec(SourceType s) {
    for (const auto& k : kKinds)
        if (k.source == s) return &k;
    return nullptr;
}

// --- facade adapter -----------------------------------------------------------------------------
bool FacadeSourceEngine::available(SourceType s) const { return e_.hasSourceCalls(s); }
void FacadeSourceEngine::start(SourceType s, AppState& a) { e_.startSource(s, a); }
void FacadeSourceEngine::stop(SourceType s, AppState& a) { e_.stopSource(s, a); }
void FacadeSourceEngine::leave(SourceType s, AppState& a) { e_.leaveSource(s, a); }
void FacadeSourceEngine::updateGain(AppState& a) { e_.updateRFGain(a); }
void FacadeSourceEngine::updateAntenna(AppState& a) { e_.updateWenhartAntenna(a); }
// The engine sends the PlutoSDR's gain mode and gain together, so the radio ends in the last state.
void FacadeSourceEngine::updateGainMode(AppState& a) { e_.updateRFGain(a); }
bool FacadeSourceEngine::openFile(const std::string& path, AppState& a) { return e_.openWAVFile(path, a); }
// There may be no player yet, and then the call does nothing; setLooping still keeps the choice in
// wavIsLooping.
void FacadeSourceEngine::setPlayerLooping(bool on) {
    if (auto* p = e_.wavFilePlayer()) p->setLooping(on);
}

void NetworkSourceDiscovery::tesmer(double timeout, std::function<void(std::vector<TesmerDiscoveredDevice>)> done) {
    TesmerDiscovery::discoverAsync(timeout, std::move(done));
}
void NetworkSourceDiscovery::kolvane(double timeout, std::optional<std::string> filter,
                                     std::function<void(std::vector<DiscoveredDevice>)> done) {
    KolvaneDiscovery::discoverAsync(timeout, std::move(filter), std::move(done));
}

// --- helpers ------------------------------------------------------------------------------------
namespace SrcText {

// A count of 0 returns 0, which is no valid position, so a table must be known to have entries
// before the result indexes it. Otherwise the result lies in 0 to count - 1: for count 4, -5 gives
// 0 and 9 gives 3.
int clampIndex(long long index, std::size_t count) {
    if (count == 0 || index < 0) return 0;
    return static_cast<int>(std::min<long long>(index, static_cast<long long>(count) - 1));
}

// Clamping before the step brings a bad stored index back into the cycle. With count 4, 1 gives 2,
// 3 wraps to 0, -5 gives 1 and 99 gives 0.
int nextIndex(long long index, std::size_t count) {
    if (count == 0) return 0;
    return (clampIndex(index, count) + 1) % static_cast<int>(count);
}

std::string wavSampleRate(double rate) {
    // NaN, infinite and huge rates get the no-value text. The cast to long long below is defined
    // only for values that fit, up to about 9.22e18.
    if (!std::isfinite(rate) || std::fabs(rate) >= 9.2e18) return Format::kNoValue;
    if (rate >= 1'000'000) {
        const double m = rate / 1'000'000;
        // Whole megasamples lose their decimals: 20,000,000 gives m = 20 and "20 MS/s", while
        // 2,400,000 gives m = 2.4, which differs from its truncated 2 and goes on to formatFixed.
        if (static_cast<double>(static_cast<long long>(m)) == m) return fmt::format("{} MS/s", static_cast<long long>(m));
        return fmt::format("{} MS/s", formatFixed(m, 3));
    }
    if (rate >= 1000) return fmt::format("{} kS/s", formatFixed(rate / 1000, 3));
    return fmt::format("{} S/s", formatFixed(rate, 0));
}

std::string wavDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return Format::kNoTime;
    return Format::wavTime(seconds);
}

std::string cleanPeerText(std::string_view text, std::size_t maxChars) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= maxChars) break;
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// An unset host or port in the result means that the stored one is kept. "radio:5000" sets both,
// "radio" or "radio:" only the host, ":5000" only the port, and blank text neither, without an
// error. The last colon is the separator.
AddressResult parseAddress(std::string_view text) {
    AddressResult r;
    if (trim(text).empty()) return r;
    const auto colon = text.rfind(':');
    const std::string host(trim(colon == std::string::npos ? text : text.substr(0, colon)));
    if (colon != std::string::npos) {
        // The port part as typed: a space before or after its digits keeps the stored port.
        const std::string_view portText = text.substr(colon + 1);
        if (!portText.empty()) {
            const auto v = parseInt(portText, 1, 65535);
            if (!v) {
                // A bad port returns before the host is looked at, so "radio:70000" changes
                // nothing.
                r.error = "Port must be 1-65535";
                return r;
            }
            r.port = static_cast<std::uint16_t>(*v);
        }
    }
    if (!host.empty()) {
        if (!isValidHost(host)) {
            r.error = std::string(kNotAHostText);
            // The port may already be parsed by now; dropping it keeps a refused address from
            // being half applied.
            r.port.reset();
            return r;
        }
        r.host = host;
    }
    return r;
}

}  // namespace SrcText

// --- the panel ----------------------------------------------------------------------------------
SourcePanelModel::SourcePanelModel(AppState& a, SourceEngine& engine, SourceDiscovery& discovery)
    : a_(a), engine_(engine), discovery_(discovery), alive_(std::make_shared<bool>(true)),
      usb_(std::make_unique<UsbSubPanels>(*this, a, engine)) {}

// Discovery callbacks may still be waiting when the model goes. They hold a weak_ptr to this flag
// and return if it has expired or reads false, before they touch a member.
SourcePanelModel::~SourcePanelModel() { *alive_ = false; }

void SourcePanelModel::closePanel() { a_.activePanel = std::nullopt; }

void SourcePanelModel::selectSource(SourceType s) {
    // Every kind's leave call is made whatever its state; one that never connected stays so.
    a_.selectSource(s, [this](SourceType old) {
        if (old != SourceType::testSignal) engine_.leave(old, a_);
    });
}

// buttonColor picks its colour from this word, so a new word here needs a colour there. A failed
// connection and a disconnected one both give the idle word, and the same button then tries again.
std::string SourcePanelModel::buttonLabel(SourceType s) const {
    const auto* kind = sourceKindSpec(s);
    if (!kind) return {};
    if (kind->pattern == ConnectPattern::F)
        return a_.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing ? "STOP" : "PLAY";
    switch (kindOf(a_, s)) {
        case K::connected:
        case K::streaming: return "STOP";
        case K::connecting: return "...";
        default: return kind->idleWord;
    }
}

ThemeColor SourcePanelModel::buttonColor(SourceType s) const {
    const std::string w = buttonLabel(s);
    if (w == "STOP") return SrcColor::stopRed;
    if (w == "...") return StandardColor::yellow;
    return AppTheme::traceGold;
}

// No value means no dot at all, which differs from the grey dot of a disconnected source.
std::optional<ThemeColor> SourcePanelModel::statusColor(SourceType s) const {
    const auto* kind = sourceKindSpec(s);
    if (!kind || !kind->hasDot) return std::nullopt;
    if (s == SourceType::wavFile) {
        switch (a_.wavPlaybackState.get().kind()) {
            case WAVPlaybackState::Kind::idle: return StandardColor::gray;
            case WAVPlaybackState::Kind::playing: return StandardColor::green;
            case WAVPlaybackState::Kind::stopped: return StandardColor::orange;
            case WAVPlaybackState::Kind::error: return StandardColor::red;
        }
    }
    switch (kindOf(a_, s)) {
        case K::disconnected: return StandardColor::gray;
        case K::connecting: return StandardColor::yellow;
        case K::connected: return StandardColor::orange;
        case K::streaming: return StandardColor::green;
        case K::error: return StandardColor::red;
    }
    return StandardColor::gray;
}

// The single action behind the connection button; the stored state decides its direction.
// Streaming, connected or connecting leads to a stop, disconnected or failed to a start. The
// method sets no connection state itself: the engine is handed AppState, and the next rows() reads
// the state from there.
void SourcePanelModel::connectAction(SourceType s) {
    const auto* kind = sourceKindSpec(s);
    if (!kind || !engine_.available(s)) return;
    if (kind->pattern == ConnectPattern::F) {
        // PLAY plays whatever file is open, also after a failed open or start left its error
        // showing (the file stays open then), as RUN does.
        if (a_.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing) {
            engine_.stop(s, a_);
        } else if (!a_.wavFilePath.get().empty()) {
            engine_.start(s, a_);
            closePanel();
        }
        return;
    }
    const K k = kindOf(a_, s);
    const bool multi = kind->pattern == ConnectPattern::C || kind->pattern == ConnectPattern::V;
    if (k == K::streaming || k == K::connected || k == K::connecting) {
        // STOP also cancels an attempt still connecting; a connected multi-channel source is
        // stopped rather than connected a second time.
        engine_.stop(s, a_);
        if (multi) a_.isRunning = false;
    } else {
        engine_.start(s, a_);
        if (kind->pattern == ConnectPattern::A || kind->pattern == ConnectPattern::B) closePanel();
    }
    if (kind->pattern == ConnectPattern::V) closePanel();
}

// --- discovery ----------------------------------------------------------------------------------
void SourcePanelModel::tesmerFind() {
    // One search at a time: a second tap is ignored until the callback has cleared the flag. A
    // SourceDiscovery must therefore call done even when it finds nothing, or FIND would stay on
    // "...".
    if (tesmerIsDiscovering) return;
    tesmerIsDiscovering = true;
    tesmerDiscoveredDevices.clear();
    tesmerShowDiscoveryList = false;
    std::weak_ptr<bool> alive = alive_;
    discovery_.tesmer(2.0, [this, alive](std::vector<TesmerDiscoveredDevice> found) {
        const auto a = alive.lock();
        if (!a || !*a) return;
        tesmerDiscoveredDevices = std::move(found);
        tesmerIsDiscovering = false;
        tesmerShowDiscoveryList = true;
    });
}

void SourcePanelModel::kolvaneFind(const std::string& filter) {
    // This flag and the result list are shared by the network panels outside the Tesmer family, so
    // a search started in one shows as busy in the others.
    if (isDiscovering) return;
    isDiscovering = true;
    discoveredDevices.clear();
    showDiscoveryList = false;
    std::weak_ptr<bool> alive = alive_;
    discovery_.kolvane(3.0, filter, [this, alive](std::vector<DiscoveredDevice> found) {
        const auto a = alive.lock();
        if (!a || !*a) return;
        discoveredDevices = std::move(found);
        isDiscovering = false;
        showDiscoveryList = true;
    });
}

// A pick copies only an address and port that would pass the address commit.
void SourcePanelModel::pickTesmer(const TesmerDiscoveredDevice& d) {
    // Address and port are copied together or not at all: a device that reports port 0 changes
    // neither. The list closes in both cases.
    if (isValidHost(d.psIP) && d.controlPort != 0) {
        a_.tesmerIP = d.psIP;
        a_.tesmerPort = d.controlPort;
    }
    tesmerShowDiscoveryList = false;
}
void SourcePanelModel::pickPavlix(const DiscoveredDevice& d) {
    if (isValidHost(d.ip) && d.port != 0) {
        a_.pavlixIP = d.ip;
        a_.pavlixPort = d.port;
    }
    showDiscoveryList = false;
}
void SourcePanelModel::pickWenhart(const DiscoveredDevice& d) {
    if (isValidHost(d.ip) && d.port != 0) {
        a_.wenhartIP = d.ip;
        a_.wenhartPort = d.port;
    }
    showDiscoveryList = false;
}

// --- settings actions ---------------------------------------------------------------------------
void SourcePanelModel::addressCommit(SourceType s, const std::string& text) {
    // While streaming, the commit is dropped and addressError stays as it was. Otherwise each
    // commit replaces it, so a good address also clears the message of an earlier bad one.
    if (kindOf(a_, s) == K::streaming) return;
    const auto r = SrcText::parseAddress(text);
    addressError = r.error;
    if (!r.error.empty()) return;
    auto f = addressOf(a_, s);
    if (r.host) *f.ip = *r.host;
    if (r.port) *f.port = *r.port;
}

void SourcePanelModel::rateAction(SourceType s) {
    const auto* n = netSpec(s);
    if (!n) return;
    const K k = kindOf(a_, s);
    if (k == K::streaming || (k == K::connecting && n->rateRefusedWhileConnecting)) return;
    auto& idx = rateIndex(a_, s);
    idx = SrcText::nextIndex(idx.get(), n->rates.size());
    // From 250 million samples a second upwards the mode has to be vrt2048, so stepping onto such
    // a rate switches it too. Stepping back down does not restore the earlier mode.
    if (s == SourceType::tesmer && ASCPProtocol::sampleRates[SrcText::clampIndex(idx.get(), 13)] >= 2.5e8)
        a_.tesmerPacketMode = TesmerPacketMode::vrt2048;
}

void SourcePanelModel::packetAction() {
    const K k = kindOf(a_, SourceType::tesmer);
    if (k == K::streaming || k == K::connecting) return;
    // The same limit as in rateAction: at such a rate the tap sets vrt2048 instead of moving on,
    // so the Packet row cannot leave it. Keep the two tests alike.
    if (ASCPProtocol::sampleRates[SrcText::clampIndex(a_.tesmerSampleRateIndex.get(), 13)] >= 2.5e8) {
        a_.tesmerPacketMode = TesmerPacketMode::vrt2048;
        return;
    }
    const auto& all = tesmerPacketModeAllCases;
    const auto it = std::find(all.begin(), all.end(), a_.tesmerPacketMode.get());
    // A stored mode that is not in the list counts as position 0, so the tap moves to position 1;
    // from the last position the remainder wraps to 0.
    const std::size_t p = it == all.end() ? 0 : static_cast<std::size_t>(it - all.begin());
    a_.tesmerPacketMode = all[(p + 1) % all.size()];
}

void SourcePanelModel::gainAction(SourceType s) {
    if (s == SourceType::pavlix) {
        a_.pavlixGainIndex = SrcText::nextIndex(a_.pavlixGainIndex.get(), 4);
        // The index is stored in either case, but the engine is told only while streaming;
        // otherwise the new gain just waits in AppState.
        if (kindOf(a_, s) == K::streaming) engine_.updateGain(a_);
    } else {
        a_.wenhartGainIndex = SrcText::nextIndex(a_.wenhartGainIndex.get(), 4);
        if (kindOf(a_, s) == K::streaming) engine_.updateGain(a_);
    }
}

void SourcePanelModel::antennaAction() {
    const auto p = a_.wenhartAntennaPort.get();
    // Steps from 1 to 2 to 0 and back to 1, where 0 is shown as Auto; a value outside those three
    // goes to 1.
    a_.wenhartAntennaPort = p == 1 ? 2 : (p == 2 ? 0 : 1);
    if (kindOf(a_, a_.source.get()) == K::streaming) engine_.updateAntenna(a_);
}

// --- the file -----------------------------------------------------------------------------------
void SourcePanelModel::openFile(const std::string& path) {
    // An unsupported extension leaves the open file and its state untouched, with just a log line.
    // For a supported one the engine's result is ignored here, because fileRows shows a failure by
    // reading wavPlaybackState.
    if (!isIQFileSupported(path)) {
        logLine("WAVFilePlayer: Unsupported file type: ." + iqFileExtension(path));
        return;
    }
    engine_.openFile(path, a_);
}

void SourcePanelModel::setLooping(bool on) {
    a_.wavIsLooping = on;
    engine_.setPlayerLooping(on);
}

void SourcePanelModel::setSwapIQ(bool on) { a_.wavSwapIQ = on; }

// --- rows ---------------------------------------------------------------------------------------
std::vector<SrcRow> SourcePanelModel::rows() {
    // The actions put into these rows capture this, so they must not be called after the model is
    // gone.
    std::vector<SrcRow> out;
    out.push_back(srcRow(SrcRowKind::section, "SOURCE"));
    const SourceType cur = a_.source.get();
    for (const auto& t : kSourceTypeTable) {
        SrcRow r = srcRow(SrcRowKind::source, std::string(t.displayName));
        r.selected = t.value == cur;
        if (r.selected) r.dot = statusColor(t.value);
        const SourceType s = t.value;
        r.action = [this, s] { selectSource(s); };
        r.reveal = RevealRole::subPanel;
        out.push_back(std::move(r));
    }
    if (cur == SourceType::testSignal) return out;
    out.push_back(srcRow(SrcRowKind::divider));
    // The tests run in order and the first match wins; a source that none of them claims gets a
    // plain panel with a title and a button or note.
    if (netSpec(cur))
        networkRows(out, cur);
    else if (cur == SourceType::wavFile)
        fileRows(out);
    else if (DeviceSubPanels::handles(cur))
        DeviceSubPanels::rows(*this, a_, engine_, cur, out);
    else if (UsbSubPanels::handles(cur))
        usb_->rows(out, cur);
    else
        unavailableRows(out, cur);
    return out;
}

void SourcePanelModel::connectionButton(std::vector<SrcRow>& out, SourceType s) {
    if (!engine_.available(s)) {
        out.push_back(srcRow(SrcRowKind::note, "Connecting this source is not available yet"));
        out.back().color = StandardColor::yellow;
        return;
    }
    SrcRow b = srcRow(SrcRowKind::button, buttonLabel(s));
    b.color = buttonColor(s);
    b.fullWidth = s == SourceType::vrtReceiver;  // the listener's button spans the panel
    b.action = [this, s] { connectAction(s); };
    b.reveal = RevealRole::action;
    out.push_back(std::move(b));
}

void SourcePanelModel::networkRows(std::vector<SrcRow>& out, SourceType s) {
    // Dereferenced without a test, as are connState and sourceKindSpec below: rows() comes here
    // only for sources in kNet.
    const NetSpec& n = *netSpec(s);
    const auto& st = connState(a_, s)->get();
    const bool streaming = st.kind() == K::streaming;
    const bool multi = sourceKindSpec(s)->pattern == ConnectPattern::C;
    out.push_back(srcRow(SrcRowKind::section, n.title));

    auto f = addressOf(a_, s);
    SrcRow addr = srcRow(SrcRowKind::editable, "Address", fmt::format("{}:{}", f.ip->get(), f.port->get()));
    addr.commit = [this, s](const std::string& t) { addressCommit(s, t); };
    out.push_back(std::move(addr));
    if (!addressError.empty()) {
        out.push_back(srcRow(SrcRowKind::note, addressError));
        out.back().color = StandardColor::red;
    }
    if (!streaming) {
        const bool busy = n.tesmerFamily ? tesmerIsDiscovering : isDiscovering;
        SrcRow find = srcRow(SrcRowKind::find, busy ? "..." : "FIND");
        find.color = busy ? StandardColor::yellow : AppTheme::traceGold;
        if (n.tesmerFamily) {
            find.action = [this] { tesmerFind(); };
        } else {
            const std::string filter = s == SourceType::trummock ? "Trummock" : (s == SourceType::wenhart ? "Wenhart" : "Pavlix");
            find.action = [this, filter] { kolvaneFind(filter); };
        }
        out.push_back(std::move(find));
    }
    // The discovery list: every text a peer sent is cleaned and cut before it is drawn.
    if (n.tesmerFamily && tesmerShowDiscoveryList) {
        for (const auto& d : tesmerDiscoveredDevices) {
            SrcRow r = srcRow(SrcRowKind::deviceRow, SrcText::cleanPeerText(d.serial),
                           fmt::format("{}:{}", SrcText::cleanPeerText(d.psIP), d.controlPort));
            // sfpLink is only compared, never drawn, so it needs no cleaning; a value other than
            // "up" shows the down arrow.
            r.detail = fmt::format("v{}  {}  {}ch", SrcText::cleanPeerText(d.plVersion, 24),
                                   d.sfpLink == "up" ? "SFP \u2713" : "SFP \u2193", d.channels);
            r.color = StandardColor::green;
            // The device is captured by value, since a new search clears the vector it came from.
            r.action = [this, d] { pickTesmer(d); };
            out.push_back(std::move(r));
        }
        if (tesmerDiscoveredDevices.empty() && !tesmerIsDiscovering) {
            out.push_back(srcRow(SrcRowKind::emptyText, "No Tesmer devices found"));
            out.back().color = StandardColor::gray;
        }
    } else if (!n.tesmerFamily && showDiscoveryList) {
        for (const auto& d : discoveredDevices) {
            SrcRow r = srcRow(SrcRowKind::deviceRow, SrcText::cleanPeerText(d.name),
                           fmt::format("{}:{}", SrcText::cleanPeerText(d.ip), d.port));
            r.detail = SrcText::cleanPeerText(d.serial, 24);
            r.color = StandardColor::green;
            if (s == SourceType::wenhart || s == SourceType::trummock)
                r.action = [this, d] { pickWenhart(d); };
            else
                r.action = [this, d] { pickPavlix(d); };
            out.push_back(std::move(r));
        }
        if (discoveredDevices.empty() && !isDiscovering) {
            out.push_back(srcRow(SrcRowKind::emptyText, "No devices found"));
            out.back().color = StandardColor::gray;
        }
    }
    const std::string& name = deviceName(a_, s);
    if (streaming && !name.empty()) out.push_back(srcRow(SrcRowKind::info, "Device", SrcText::cleanPeerText(name)));

    // The index is clamped for display as well, so one too large for this table shows the last
    // rate, and the next tap wraps to the first.
    SrcRow rate = srcRow(SrcRowKind::cycle, "Rate",
                      ASCPProtocol::formatSampleRate(n.rates[SrcText::clampIndex(rateIndex(a_, s).get(), n.rates.size())]));
    rate.action = [this, s] { rateAction(s); };
    out.push_back(std::move(rate));
    if (s == SourceType::tesmer) {
        SrcRow p = srcRow(SrcRowKind::cycle, "Packet", std::string(displayName(a_.tesmerPacketMode.get())));
        p.action = [this] { packetAction(); };
        out.push_back(std::move(p));
    }
    if (n.fixedRowLabel) out.push_back(srcRow(SrcRowKind::info, n.fixedRowLabel, n.fixedRowValue));
    if (s == SourceType::wenhart || s == SourceType::trummock) {
        const auto port = a_.wenhartAntennaPort.get();
        SrcRow ant = srcRow(SrcRowKind::cycle, "Antenna", port == 0 ? "Auto" : fmt::format("Port {}", port));
        ant.action = [this] { antennaAction(); };
        out.push_back(std::move(ant));
    }
    if (s == SourceType::pavlix || s == SourceType::wenhart || s == SourceType::trummock) {
        const auto gi = s == SourceType::pavlix ? a_.pavlixGainIndex.get() : a_.wenhartGainIndex.get();
        SrcRow g = srcRow(SrcRowKind::cycle, "RF Gain", gainText(gi));
        g.action = [this, s] { gainAction(s); };
        out.push_back(std::move(g));
    }
    connectionButton(out, s);
    // The error goes directly under the button because the panel's host scrolls the two into view
    // together.
    if (st.isError()) {
        out.push_back(srcRow(SrcRowKind::errorLine, st.message()));
        out.back().color = StandardColor::red;
    }
    if (!streaming) return;
    if (multi) {
        long long received = 0, dropped = 0;
        if (s == SourceType::tesmer4CH) {
            // The 4-channel kind counts per stream, so its values are added up: drops of 0, 3, 0
            // and 2 show as 5. The other two kinds keep one number each.
            for (auto v : a_.tesmer4CHPacketsReceived.get()) received += v;
            for (auto v : a_.tesmer4CHPacketsDropped.get()) dropped += v;
        } else if (s == SourceType::tesmer4CHInterleaved) {
            received = a_.tesmer4CHIPacketsReceived.get();
            dropped = a_.tesmer4CHIPacketsDropped.get();
        } else {
            received = a_.pavlix2CHPacketsReceived.get();
            dropped = a_.pavlix2CHPacketsDropped.get();
        }
        out.push_back(srcRow(SrcRowKind::info, "Packets", std::to_string(received)));
        if (dropped > 0) {
            out.push_back(srcRow(SrcRowKind::countLine, "Drops", std::to_string(dropped)));
            out.back().color = StandardColor::red;
        }
        return;
    }
    out.push_back(srcRow(SrcRowKind::divider));
    long long dropped = 0, skipped = 0;
    if (s == SourceType::tesmer) {
        dropped = a_.tesmerPacketsDropped.get();
        skipped = a_.tesmerGapsSkipped.get();
    } else if (s == SourceType::pavlix) {
        dropped = a_.pavlixPacketsDropped.get();
        skipped = a_.pavlixGapsSkipped.get();
    } else {
        dropped = a_.wenhartPacketsDropped.get();
        skipped = a_.wenhartGapsSkipped.get();
    }
    if (dropped >= 1) out.push_back(srcRow(SrcRowKind::info, "Drops", std::to_string(dropped)));
    if (skipped >= 1) {
        out.push_back(srcRow(SrcRowKind::countLine, "Skips", std::to_string(skipped)));
        out.back().color = StandardColor::yellow;
    }
    if (s == SourceType::tesmer) {
        const float adc = a_.tesmerADCPeakDbFS.get();
        // A reading at or below -100 dBFS, or one that is not finite, gets no row.
        if (std::isfinite(adc) && adc > -100) {
            out.push_back(srcRow(SrcRowKind::countLine, "ADC", fmt::format("{} dBFS", formatFixed(adc, 1))));
            // Both limits are exclusive: -0.5 is red, -1 and -3 are yellow, -6 and -20 are green.
            out.back().color = adc > -1 ? StandardColor::red : (adc > -6 ? StandardColor::yellow : StandardColor::green);
        }
    }
}

void SourcePanelModel::fileRows(std::vector<SrcRow>& out) {
    out.push_back(srcRow(SrcRowKind::section, "IQ FILE (WAV / SigMF)"));
    const auto& st = a_.wavPlaybackState.get();
    const bool playing = st.kind() == WAVPlaybackState::Kind::playing;
    if (!playing) {
        // SourcePanel looks for this exact label to draw the browser below it and to name its
        // rectangle. The button is left out while playing, and the panel then closes the browser
        // too.
        SrcRow open = srcRow(SrcRowKind::button, "OPEN FILE");
        open.color = AppTheme::traceGold;
        open.action = [this] { browserRequested = true; };
        out.push_back(std::move(open));
    }
    const std::string& path = a_.wavFilePath.get();
    // Without an open file there are no playback rows and no PLAY button, but the error row
    // further down is still reached, so a first file that fails to open can say why.
    if (!path.empty()) {
        out.push_back(srcRow(SrcRowKind::info, "File", path));
        const double rate = a_.wavSampleRate.get();
        out.push_back(srcRow(SrcRowKind::info, "Rate", SrcText::wavSampleRate(rate)));
        const double dur = a_.wavDuration.get();
        out.push_back(srcRow(SrcRowKind::info, "Duration", SrcText::wavDuration(dur)));
        out.push_back(srcRow(SrcRowKind::info, "CF", Format::freq(a_.wavCenterFrequency.get())));
        const auto total = a_.wavTotalFrames.get();
        if (total >= 1) {
            const auto frame = a_.wavCurrentFrame.get();
            // A rate that is not finite or is below 1 becomes 1, which avoids dividing by zero. At
            // 48,000 frames a second, frame 480,000 gives 10 seconds.
            const double r = std::isfinite(rate) ? std::max(rate, 1.0) : 1.0;
            const double secs = static_cast<double>(frame) / r;
            out.push_back(srcRow(SrcRowKind::info, "Position", SrcText::wavDuration(secs) + " / " + SrcText::wavDuration(dur)));
            SrcRow bar = srcRow(SrcRowKind::positionBar);
            // total is at least 1 here, so the division is defined, and the clamp holds the bar at
            // full should the frame counter pass the total. Frame 25 of 100 gives 0.25.
            bar.fraction = std::clamp(static_cast<double>(frame) / static_cast<double>(total), 0.0, 1.0);
            out.push_back(std::move(bar));
        }
        SrcRow loop = srcRow(SrcRowKind::toggle, "Loop");
        loop.on = a_.wavIsLooping.get();
        loop.setOn = [this](bool on) { setLooping(on); };
        out.push_back(std::move(loop));
        SrcRow swap = srcRow(SrcRowKind::toggle, "Swap I/Q");
        swap.on = a_.wavSwapIQ.get();
        swap.setOn = [this](bool on) { setSwapIQ(on); };
        out.push_back(std::move(swap));
        connectionButton(out, SourceType::wavFile);
    }
    if (st.kind() == WAVPlaybackState::Kind::error) {
        out.push_back(srcRow(SrcRowKind::errorLine, st.message()));
        out.back().color = StandardColor::red;
    }
}

void SourcePanelModel::unavailableRows(std::vector<SrcRow>& out, SourceType s) {
    std::string title;
    for (const auto& t : kSourceTypeTable)
        if (t.value == s) title = std::string(t.displayName);
    // The lambda takes unsigned char because std::toupper is undefined for most negative values,
    // which a plain char may hold.
    std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out.push_back(srcRow(SrcRowKind::section, title));
    connectionButton(out, s);
    // connState may be null here, unlike in networkRows, so the pointer is tested before the error
    // is read.
    if (const auto* st = connState(a_, s); st && st->get().isError()) {
        out.push_back(srcRow(SrcRowKind::errorLine, st->get().message()));
        out.back().color = StandardColor::red;
    }
}

}  // namespace bm
