// Device sources: the connect of each kind, its objects and statistics made on the main thread
// and its blocking device sequence on the source's serial queue, reporting through main-queue
// completions.
#include "engine/control/device_source_slots.h"
#include "engine/control/device_sources.h"

#include "engine/control/connect_sequence.h"
#include "engine/control/network_control_util.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "sources/devices/b210_config.h"
#include "sources/devices/krelby_config.h"
#include "sources/devices/pluto_sdr_config.h"
#include "sources/devices/r8600_config.h"
#include "sources/devices/rtl_sdr_config.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace bm {

namespace {

using Phase = DeviceSourceControl::Phase;

}  // namespace

// A source that is connecting or streaming turns the call away with a log line. Idle and failed
// ones go straight on, and a lost one is taken down first, so a retry after a failure needs no
// disconnect. Each kind's method returns once its sequence is queued, so the outcome shows up
// later as a change of phase and state, not as a result here.
void DeviceSourceControl::connect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    shutDown_ = false;
    Dev& d = dev(source);
    if (d.phase == Phase::connecting || d.phase == Phase::streaming) {
        logf("DisplayEngine: {} connect ignored — already {}", d.kind.name,
             d.phase == Phase::connecting ? "connecting" : "streaming");
        return;
    }
    // A device lost while streaming still holds its objects: take the source down first.
    if (d.phase == Phase::lost) disconnect(source, appState);
    // A queue without its thread: the start fails with its reason before anything changes.
    if (!d.sequences.ready()) throw ThreadsRefused();
    switch (source) {
        case SourceType::hollowquest: connectRemote(d, appState); break;
        case SourceType::plutoSDR: connectPluto(d, appState); break;
        case SourceType::b210: connectB210(d, appState); break;
        case SourceType::rtlSDR: connectRTLSDR(d, appState); break;
        case SourceType::icR8600: connectR8600(d, appState); break;
        case SourceType::krelby: connectKrelby(d, appState); break;
        default: break;
    }
}

// The start of every connect once its objects exist: a new generation, `connecting` posted.
#define BM_BEGIN_SEQUENCE(d, appState)                                                                   \
    (d).ticket = (d).lifetime->begin();                                                                  \
    (d).phase = Phase::connecting;                                                                       \
    (d).retune.reset();                                                                                  \
    AppState* state = &(appState);                                                                       \
    const SourceType kind = (d).kind.source;                                                             \
    frame_.postIfCurrent((d).lifetime, (d).ticket, [state, kind] { state->beginConnect(kind); });        \
    auto lifetime = (d).lifetime;                                                                        \
    const auto ticket = (d).ticket

namespace {

// The kind's name in log lines, as its start's other lines have it.
const char* kindName(SourceType kind) { return devcontrol::kKinds[static_cast<std::size_t>(devcontrol::slot(kind))].name; }

// The completions a sequence posts, bound to its generation.
struct Reporter {
    // A sequence runs after the connect method has returned, so its lambda holds a copy of the
    // Reporter. The lifetime is shared for that reason, while `frame` and `state` are plain
    // references that have to outlive the sequence.
    ControlFrame& frame;
    std::shared_ptr<SourceLifetime> lifetime;
    SourceLifetime::Ticket ticket;
    AppState* state;
    SourceType kind;
    // Captures the engine's control object, so it belongs in the engine half of a completion and
    // must not be called straight from the sequence thread.
    std::function<void(Phase)> setPhase;  // runs only while the engine exists
    // Ends what the sequence opened on the device when its start fails; empty: nothing to end.
    std::function<void()> close;

    // True once the source has moved on to another generation. The device calls block, so a
    // sequence asks this between them: before anything is open it can simply return, afterwards it
    // has to close what it opened.
    bool stale() const { return !lifetime->current(ticket); }
    // `fn` may touch AppState only, as it captures no engine object. Whatever uses `this`, a Dev
    // or the phase goes in `engineFn`. Both are tied to the ticket, so a late report from an old
    // connect cannot overwrite the state of a newer one.
    void post(std::function<void()> fn, std::function<void()> engineFn = {}) const {
        frame.postIfCurrent(lifetime, ticket, std::move(fn), std::move(engineFn));
    }
    // State and phase change in the same completion. Phase `failed` is not one that connect()
    // turns away, so the user can try again, and the kind's object stays in its Dev for that next
    // attempt.
    void fail(std::string text) const {
        post([s = state, k = kind, text = std::move(text)] { s->connectFailed(k, text); },
             [set = setPhase] { set(Phase::failed); });
    }
    // Starts the stream through the gate; when the device refuses, `close` ends it and the
    // connect fails with "Stream start failed" (unless cancelled). Sequence thread.
    bool startStream(const std::function<bool()>& start) const {
        // False has two causes, a superseded ticket or a `start` that returned false. Both need
        // the device closed, but only the second is an error to show, hence the stale check after
        // `close`.
        if (lifetime->startIfCurrent(ticket, start)) return true;
        if (close) close();
        if (!stale()) fail(std::string(connection_texts::streamStartFailed));
        return false;
    }
    // Runs a connect's sequence on the source's queue. A step that throws (no thread for the
    // stream, no memory) ends the connect refused with its reason, what it opened closed: it is
    // never left connecting.
    void runOn(SerialQueue& queue, std::function<void()> sequence) const {
        // The failure callback takes the Reporter by value, because the local one in the connect
        // method is gone by the time a step can throw.
        postConnectSequence(
            queue, lifetime, ticket, kindName(kind), close, [rep = *this](const std::string& reason) { rep.fail(reason); },
            std::move(sequence));
    }
    // The connect succeeded: the source streams, and demodulation starts on `ring` when a mode is
    // on. `owner` keeps the ring alive until then; `also` writes what else the kind reports.
    void streaming(DisplayEngine& engine, std::shared_ptr<void> owner, IQRingBuffer* ring, std::function<void()> also = {}) const {
        // `ring` is a bare pointer into the connection, so `owner` travels with it in the
        // completion. The demodulator mode is read when the completion runs, not when the connect
        // began, so a mode switched on or off while connecting is honoured.
        post(
            [s = state, k = kind, also] {
                s->connectSucceeded(k);
                if (also) also();
            },
            [set = setPhase, engine = &engine, s = state, owner, ring] {
                set(Phase::streaming);
                if (s->demodMode.get() != DemodMode::off) engine->startDemod(ring, *s);
            });
    }
};

// A kind whose library is not installed creates nothing: its connect says so at once.
bool libraryMissing(ControlFrame& frame, bool available, SourceType kind, AppState& appState) {
    // Runs before a generation exists, so the message goes to the main queue without a ticket. The
    // phase is left as it was, and a later connect is therefore not ignored as already connecting.
    if (available) return false;
    AppState* state = &appState;
    frame.mainQueue().post([state, kind] { state->beginConnect(kind, false); });
    return true;
}

// Statistics from a device's own counters while `connection` gives its object.
template <class Connection>
SourceStatsPoller::Provider deviceCounters(std::function<const Connection*()> connection) {
    // The object is looked up at each poll instead of being captured, so the provider follows a
    // replaced connection and gives no statistics while there is none.
    return [connection]() -> std::optional<SourceStatsSnapshot> {
        const Connection* c = connection();
        if (!c) return std::nullopt;
        return SourceStatsPoller::fromDeviceCounters(*c);
    };
}

}  // namespace

// The client is made on the first connect and reused by later ones. Settings are copied out of
// AppState here, then the sequence resolves the host, connects, sets up the radio, publishes what
// the device really runs at and starts the stream. The other device kinds follow the same outline.
void DeviceSourceControl::connectPluto(Dev& d, AppState& appState) {
    if (!d.pluto) {
        // A positive capacity in `devices` overrides the kind's own: with 0 there the kind's
        // default is used, with 4096 the ring gets 4096.
        d.pluto = std::make_shared<PlutoSDRClient>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity);
        // This kind's statistics are taken from the ring buffer, not from counters of the client.
        frame_.stats().setProvider(SourceType::plutoSDR, [this]() -> std::optional<SourceStatsSnapshot> {
            Dev& p = dev(SourceType::plutoSDR);
            if (!p.pluto) return std::nullopt;
            return SourceStatsPoller::fromRing(p.pluto->ringBuffer());
        });
    }
    // Has to come before the sequence begins. Thrown later, it would leave the phase at
    // `connecting` with nothing queued to end it, and connect() would ignore further tries.
    if (!d.pluto->threadsReady()) throw ThreadsRefused();
    // Besides starting the generation, the macro declares `state`, `kind`, `lifetime` and
    // `ticket`, which the lines below use. It can appear once per scope and must stand above them.
    BM_BEGIN_SEQUENCE(d, appState);
    // From here to the gain mode, settings are read into plain values which the sequence captures.
    // A change made in the user interface while the connect runs does not alter the values this
    // sequence sends.
    const std::string ip = appState.plutoIP.get();
    const std::uint16_t port = appState.plutoPort.get();
    const double rate = PlutoSDRConfig::sampleRates[devcontrol::limitIndex(appState.plutoSampleRateIndex.get(), PlutoSDRConfig::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int gain = static_cast<int>(appState.plutoGain.get());
    const std::string mode = appState.plutoGainMode.get();
    // The second callback is `close`. It holds its own reference to the client, so the device can
    // still be ended if the Dev has let go of it by then.
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::plutoSDR).phase = p; },
                 [client = d.pluto] { client->disconnect(); }};
    rep.runOn(d.sequences, [this, rep, client = d.pluto, ip, port, rate, f, gain, mode] {
        // The queue is serial, so this sequence may have waited behind an earlier one and been
        // superseded before its first step.
        if (rep.stale()) return;
        const auto address = netcontrol::resolveHost(ip, "PlutoSDR");
        if (!address) return rep.fail(connection_texts::hostFailure(ip));
        if (rep.stale()) return;
        if (!client->connect(*address, port)) return rep.fail(connection_texts::connectFailed(ip, port));
        // The link is open now, so a cancelled connect must close it and cannot just return as it
        // did above. The ticket is stale, so there is nothing to report.
        if (rep.stale()) return rep.lifetime->underGate([&] { client->disconnect(); });
        const auto r = static_cast<std::uint32_t>(rate);
        client->setSampleRate(r);
        // An actual rate of 0 counts as not known and the requested rate stands in. `a` then
        // drives the bandwidth, the published span and the stream start, so the rate must be set
        // before all of these.
        const std::uint32_t a = client->actualSampleRate() != 0 ? client->actualSampleRate() : r;
        // The filter is set to 80 % of the real rate: 2,500,000 Hz gives 2,000,000 Hz. Using `r`
        // here would give a width that does not fit when the chip settles on another rate.
        client->setRFBandwidth(static_cast<std::uint32_t>(a * 0.8));
        client->setFrequency(wholeHz(f));
        client->setGainMode(mode);
        // In the other gain modes the stored gain is not sent.
        if (mode == "manual") client->setGain(gain);
        client->setRFPort();
        client->powerDownTX();
        if (a != r) logf("[PlutoSDR] Requested {} Hz, AD9361 actual: {} Hz", r, a);
        AppState* state = rep.state;
        // Name and rates are posted ahead of the stream start, so the display's rate and span are
        // on their way before samples flow. The engine half records `f`, the frequency this
        // sequence sent, for the retune logic that was reset at the start.
        rep.post(
            [state, client, a] {
                state->plutoDeviceName = client->deviceName();
                state->sampleRate = static_cast<double>(a);
                state->span = static_cast<double>(a);
            },
            [this, f] { dev(SourceType::plutoSDR).retune.published(f); });
        if (!rep.startStream([&] { return client->startStreaming(a); })) return;
        rep.streaming(engine_, client, &client->ringBuffer());
    });
}

// Differs from the Pluto connect in needing an installed library: that is checked first, so
// without it no connection, statistics provider or generation is made.
void DeviceSourceControl::connectB210(Dev& d, AppState& appState) {
    // A library given in `devices` takes precedence over the shared one.
    UHDLibrary& uhd = devices.uhd ? *devices.uhd : UHDLibrary::shared();
    if (libraryMissing(frame_, uhd.isAvailable, SourceType::b210, appState)) return;
    if (!d.b210) {
        d.b210 = std::make_shared<B210Connection>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity, uhd);
        frame_.stats().setProvider(SourceType::b210, deviceCounters<B210Connection>([this] { return dev(SourceType::b210).b210.get(); }));
    }
    BM_BEGIN_SEQUENCE(d, appState);
    const std::string args = appState.b210DeviceArgs.get();
    const double rate = B210Config::sampleRates[devcontrol::limitIndex(appState.b210SampleRateIndex.get(), B210Config::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const double gain = appState.b210Gain.get();
    const std::string clockSource = appState.b210ClockSource.get();
    const bool pps = appState.b210StartOnPPS.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::b210).phase = p; },
                 [conn = d.b210] { conn->disconnect(); }};
    rep.runOn(d.sequences, [this, rep, conn = d.b210, args, rate, f, gain, clockSource, pps] {
        if (rep.stale()) return;
        // Set before the connection is opened and well before the stream starts, which is when the
        // choice has to be in place.
        conn->startOnPPS = pps;
        if (!conn->connect(args, clockSource)) return rep.fail(std::string(connection_texts::b210ConnectFailed));
        if (rep.stale()) return conn->disconnect();
        conn->setSampleRate(rate);
        // A rate of 0 or less means the device gave none, and the requested one is published
        // instead.
        const double a = conn->actualSampleRate() > 0 ? conn->actualSampleRate() : rate;
        conn->setFrequency(f);
        conn->setGain(gain);
        AppState* state = rep.state;
        rep.post(
            [state, name = conn->deviceName(), serial = conn->deviceSerial(), a] {
                state->b210DeviceName = name;
                state->b210Serial = serial;
                state->sampleRate = a;
                state->span = a;
            },
            [this, f] { dev(SourceType::b210).retune.published(f); });
        if (!rep.startStream([&] { return conn->startStreaming(); })) return;
        // The alignment is read after startStream() has returned true and captured by value, so
        // the completion does not need to ask the device from the main thread.
        rep.streaming(engine_, conn, &conn->ringBuffer(), [state, aligned = conn->ppsAligned()] { state->b210PPSAligned = aligned; });
    });
}

void DeviceSourceControl::connectRTLSDR(Dev& d, AppState& appState) {
    RTLSDRLibrary& lib = devices.rtlsdr ? *devices.rtlsdr : RTLSDRLibrary::shared();
    if (libraryMissing(frame_, lib.isAvailable, SourceType::rtlSDR, appState)) return;
    if (!d.rtl) {
        d.rtl = std::make_shared<RTLSDRConnection>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity, lib);
        frame_.stats().setProvider(SourceType::rtlSDR, deviceCounters<RTLSDRConnection>([this] { return dev(SourceType::rtlSDR).rtl.get(); }));
    }
    BM_BEGIN_SEQUENCE(d, appState);
    // A negative stored index becomes 0, so -1 opens the first device. There is no upper limit
    // here: an index without a device makes connect() fail and is reported as such.
    const int index = static_cast<int>(std::max<std::int64_t>(appState.rtlsdrDeviceIndex.get(), 0));
    const double rate = RTLSDRConfig::sampleRates[devcontrol::limitIndex(appState.rtlsdrSampleRateIndex.get(), RTLSDRConfig::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int gain = static_cast<int>(appState.rtlsdrGainTenths.get());
    const bool manual = appState.rtlsdrManualGain.get();
    const bool agc = appState.rtlsdrAgc.get();
    const bool bias = appState.rtlsdrBiasTee.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::rtlSDR).phase = p; },
                 [conn = d.rtl] { conn->disconnect(); }};
    rep.runOn(d.sequences, [this, rep, conn = d.rtl, index, rate, f, gain, manual, agc, bias] {
        if (rep.stale()) return;
        if (!conn->connect(index)) return rep.fail(std::string(connection_texts::rtlsdrOpenFailed));
        if (rep.stale()) return conn->disconnect();
        // The rate, frequency and gain settings go down in one call, so the actual rate and the
        // gain steps are read after it.
        conn->configure(rate, f, gain, manual, agc, bias);
        const double a = conn->actualSampleRate() > 0 ? conn->actualSampleRate() : rate;
        AppState* state = rep.state;
        // Copied on the sequence thread so that the completion works on its own list and leaves
        // the connection alone.
        std::vector<std::int64_t> steps(conn->gainStepsTenths().begin(), conn->gainStepsTenths().end());
        rep.post(
            [state, name = conn->deviceName(), serial = conn->deviceSerial(), steps, a] {
                state->rtlsdrDeviceName = name;
                state->rtlsdrSerial = serial;
                state->rtlsdrGainStepsTenths = AppState::IntArray(steps.begin(), steps.end());
                state->takeRTLSDRGainStep();  // the row shows the step the dongle was set to
                state->sampleRate = a;
                state->span = a;
            },
            [this, f] { dev(SourceType::rtlSDR).retune.published(f); });
        if (!rep.startStream([&] { return conn->startStreaming(); })) return;
        rep.streaming(engine_, conn, &conn->ringBuffer());
    });
}

void DeviceSourceControl::connectR8600(Dev& d, AppState& appState) {
    if (!d.r8600) {
        d.r8600 = std::make_shared<R8600Connection>(usb(), devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity,
                                                    devices.r8600Firmware);
        frame_.stats().setProvider(SourceType::icR8600,
                                   deviceCounters<R8600Connection>([this] { return dev(SourceType::icR8600).r8600.get(); }));
    }
    // Checked before the generation begins, so a refusal leaves the phase unchanged while the
    // connection made above stays for the next try.
    if (!d.r8600->threadsReady()) throw ThreadsRefused();
    BM_BEGIN_SEQUENCE(d, appState);
    const std::size_t index = devcontrol::limitIndex(appState.r8600SampleRateIndex.get(), R8600Config::sampleRates);
    const double rate = R8600Config::sampleRates[index];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int rfGain = static_cast<int>(appState.r8600RFGain.get());
    const bool preamp = appState.r8600Preamp.get();
    const auto& steps = R8600Config::attenDBSteps;
    // The clamp is done in signed 64-bit before the cast, since a negative index cast first would
    // become a huge subscript. With four steps, -1 selects entry 0 and 9 selects entry 3.
    const int atten = static_cast<int>(
        steps[static_cast<std::size_t>(std::clamp<std::int64_t>(appState.r8600AttenIndex.get(), 0, static_cast<std::int64_t>(steps.size()) - 1))]);
    const int antenna = static_cast<int>(appState.r8600Antenna.get());
    const bool ipPlus = appState.r8600IPPlus.get();
    const bool hfBPF = appState.r8600HFBPF.get();
    const bool dc = appState.r8600DCRemoval.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::icR8600).phase = p; },
                 [conn = d.r8600] { conn->disconnect(); }};
    rep.runOn(d.sequences, [this, rep, conn = d.r8600, index, rate, f, rfGain, preamp, atten, antenna, ipPlus, hfBPF, dc] {
        if (rep.stale()) return;
        if (!conn->connect()) return rep.fail(std::string(connection_texts::r8600OpenFailed));
        if (rep.stale()) return conn->disconnect();
        // The device takes the index into the rate table, not the rate itself. `rate` serves as
        // the fallback when no actual rate is given, so both must come from the same index.
        conn->configure(static_cast<int>(index), f, rfGain, preamp, atten, antenna, ipPlus, hfBPF, dc);
        const double a = conn->actualSampleRate() > 0 ? conn->actualSampleRate() : rate;
        AppState* state = rep.state;
        rep.post(
            [state, name = conn->deviceName(), a] {
                state->r8600DeviceName = name;
                state->sampleRate = a;
                state->span = a;
            },
            [this, f] { dev(SourceType::icR8600).retune.published(f); });
        if (!rep.startStream([&] { return conn->startStreaming(); })) return;
        rep.streaming(engine_, conn, &conn->ringBuffer);
    });
}

// Rate and frequency are constructor arguments here, so each connect builds a new connection
// instead of reusing the old one. They are therefore read before the generation begins, and the
// source is named outright because `kind` is not declared yet.
void DeviceSourceControl::connectKrelby(Dev& d, AppState& appState) {
    const std::size_t index = devcontrol::limitIndex(appState.krelbySampleRateIndex.get(), KrelbyConfig::sampleRates);
    const double rate = KrelbyConfig::sampleRates[index];
    const double f = appState.limitCenterFrequencyForConnect(SourceType::krelby);
    // A stored connection (from a failed connect) is stopped before it is replaced.
    if (d.krelby) d.lifetime->underGate([&] { d.krelby->stopStreaming(); });
    auto made = std::make_shared<KrelbyConnection>(usb(), rate, f, devices.krelbyRadio,
                                                   devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity);
    // The new object is tested before it takes the old one's place. If its threads are refused,
    // the Dev keeps its previous connection, already stopped, and the phase does not change.
    if (!made->threadsReady()) throw ThreadsRefused();
    d.krelby = std::move(made);
    // The figures come from two places: sample and overflow counts from the ring, USB errors,
    // backlog and input rate from the driver.
    frame_.stats().setKrelbyProvider([this]() -> std::optional<SourceStatsPoller::KrelbyDriverStats> {
        Dev& k = dev(SourceType::krelby);
        if (!k.krelby) return std::nullopt;
        const FX3Radio::Stats s = k.krelby->stats();
        SourceStatsPoller::KrelbyDriverStats out;
        out.counters.samplesReceived = k.krelby->ringBuffer.samplesReceived();
        out.counters.overflowCount = k.krelby->ringBuffer.overflowCount();
        out.counters.usbErrors = s.usbErrors;
        out.counters.maxBacklog = s.maxDSPBacklog;
        out.totalInputBytes = s.totalInputBytes;
        out.inputRateMSps = s.inputRateMSps;
        return out;
    });
    BM_BEGIN_SEQUENCE(d, appState);
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::krelby).phase = p; },
                 [conn = d.krelby] { conn->stopStreaming(); }};
    rep.runOn(d.sequences, [this, rep, conn = d.krelby, rate, f] {
        // There is no separate open step, so the gate's own check of the ticket replaces the stale
        // checks of the other kinds. A false result is reported only if the connect is still
        // wanted.
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return conn->startStreaming(); })) {
            if (!rep.stale()) rep.fail(std::string(connection_texts::krelbyStartFailed));
            return;
        }
        AppState* state = rep.state;
        // No actual rate is read back, so the requested one is published, and success goes into
        // the same completion. The lambda below holds `conn`, which keeps the ring alive until
        // demodulation is started on it.
        rep.post(
            [state, rate] {
                state->sampleRate = rate;
                state->span = rate;
                state->connectSucceeded(SourceType::krelby);
            },
            [this, state, conn, f] {
                Dev& k = dev(SourceType::krelby);
                k.retune.published(f);
                k.phase = Phase::streaming;
                if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&conn->ringBuffer, *state);
            });
    });
}

// Nothing is made on the main thread but the statistics provider. The client lives in the
// sequence, is parked in `remote.started` once it receives, and moves to `remote.client` in the
// last completion. Until then the provider finds no client and gives no figures.
void DeviceSourceControl::connectRemote(Dev& d, AppState& appState) {
    frame_.stats().setProvider(SourceType::hollowquest, [this]() -> std::optional<SourceStatsSnapshot> {
        const auto& c = dev(SourceType::hollowquest).remote.client;
        if (!c) return std::nullopt;
        SourceStatsSnapshot out;
        out.audioPackets = c->audioPacketsReceived();
        out.spectrumPackets = c->spectrumPacketsReceived();
        return out;
    });
    BM_BEGIN_SEQUENCE(d, appState);
    struct In {
        std::string host;
        std::uint16_t port;
        SecretBuffer password;
        double center;
        std::int64_t gainIndex;
        std::uint8_t audioCompression, videoCompression;
        std::chrono::milliseconds keepalive;
    };
    const In in{appState.hollowquestIP.get(),          appState.hollowquestPort.get(),
                appState.hollowquestPassword.get(),    appState.centerFrequency.get(),
                appState.hollowquestGainIndex.get(),   appState.hollowquestAudioCompression.get(),
                appState.hollowquestVideoCompression.get(), devices.remoteKeepalive};
    // No `close` is given, so from a successful connect() on, each early return below has to
    // disconnect the client itself.
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::hollowquest).phase = p; }};
    auto makeSink = devices.remoteAudio;
    // The client is the sequence's own until it streams: a step that throws ends it with it.
    rep.runOn(d.sequences, [this, rep, in, makeSink] {
        if (rep.stale()) return;
        AppState* state = rep.state;
        auto client = std::make_shared<HollowquestClient>();
        client->setKeepaliveInterval(in.keepalive);
        std::shared_ptr<RemoteAudioSink> sink;
        logf("DisplayEngine: Connecting to Hollowquest at {}:{}...", in.host, in.port);
        const auto address = netcontrol::resolveHost(in.host, "Hollowquest");
        if (!address) return rep.fail(connection_texts::hostFailure(in.host));
        if (rep.stale()) return;
        if (!client->connect(*address, in.port)) return rep.fail(connection_texts::connectFailed(in.host, in.port));
        if (rep.stale()) return client->disconnect();
        // An open connection does not prove that the right kind of server is behind it, so the
        // connect goes on only after the device has answered.
        if (!client->queryDeviceInfo()) {
            logLine("DisplayEngine: Hollowquest handshake failed — no device response");
            client->disconnect();
            return rep.fail(connection_texts::noResponseFrom(in.host, in.port));
        }
        // A rejected password would leave a session the server does not serve: end with an error.
        if (!in.password.empty() && client->tryPassword(in.password) == HollowquestClient::PasswordResult::rejected) {
            logLine("DisplayEngine: Hollowquest password rejected");
            client->disconnect();
            return rep.fail(std::string(connection_texts::remotePasswordRejected));
        }
        client->setFrequency(wholeHz(in.center));
        client->setRFGain(remote_values::rfGain(in.gainIndex));
        client->setAudioCompression(in.audioCompression);
        client->setVideoCompression(in.videoCompression);
        const double span = state->span.get();
        // A span inside the device's limits, ends included, is kept. Any other becomes the
        // maximum, even one that is too small: with limits of 50,000 and 2,000,000, a span of
        // 10,000 turns into 2,000,000.
        const double chosen = span >= client->rxSpanMin() && span <= client->rxSpanMax() ? span : client->rxSpanMax();
        client->setSpectrumSettings(devcontrol::wholeSpan(chosen), 2048, 0, -160, 1, 20);
        // The span is written back so that the display shows what was asked of the server.
        rep.post([state, chosen] { state->span = chosen; });
        client->setAFGain(remote_values::audioLevel(state->demodVolume.get(), state->demodMuted.get()));
        client->setSquelchThreshold(remote_values::squelchThreshold(state->demodSquelchOn.get(), state->demodSquelchLevel.get()));
        const DemodMode mode = state->demodMode.get();
        // The mode and passband go to the server, and no local startDemod() follows as it does for
        // the other kinds. With the mode off neither is sent.
        if (mode != DemodMode::off) {
            client->setDemodMode(remote_values::demodCode(mode));
            client->setDemodFilter(remote_values::passbandEdge(state->demodLoCut.get()),
                                   remote_values::passbandEdge(state->demodHiCut.get()), 0);
        }
        // Last check before the audio sink is made, so a cancelled connect does not create one.
        if (rep.stale()) return client->disconnect();
        if (makeSink) sink = makeSink(state->audioOutputDeviceUID.get());
        // The client gets a bare pointer, null when no factory is set. The owning pointer is
        // therefore kept next to the client from here on, first in `startedSink` and then in
        // `sink`.
        client->setAudioSink(sink.get());
        Remote& shared = dev(SourceType::hollowquest).remote;
        // Client and sink are stored under the gate together with the start, so a receiving client
        // can be reached through the Dev even before its completion has run.
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] {
                if (!client->startRX()) return false;
                shared.started = client;
                shared.startedSink = sink;
                return true;
            })) {
            client->disconnect();
            // Thrown so that runOn() reports the thread reason instead of the general start
            // failure. The client is disconnected first because no `close` would do it.
            if (client->rxThreadRefused()) throw ThreadsRefused();
            if (!rep.stale()) rep.fail(std::string(connection_texts::rxStartFailed));
            return;
        }
        logLine("DisplayEngine: Hollowquest connected and streaming ✓");
        // The client and its mirrors are published together, on the main thread.
        rep.post(
            [state, name = client->deviceName()] {
                state->connectSucceeded(SourceType::hollowquest);
                state->hollowquestDeviceName = name;
            },
            [this, state, center = in.center] {
                Dev& h = dev(SourceType::hollowquest);
                Remote& r = h.remote;
                // The slots were filled on the sequence thread under this gate, so they are
                // emptied under it too. Moving leaves `started` and `startedSink` null for the
                // next connect.
                h.lifetime->underGate([&] {
                    r.client = std::move(r.started);
                    r.sink = std::move(r.startedSink);
                });
                // Takes the centre this sequence sent, not the one in AppState, which may have
                // changed since.
                h.retune.published(center);
                r.lastSpan = state->span.get();
                r.lastDemodMode = state->demodMode.get();
                r.lastLoCut = state->demodLoCut.get();
                r.lastHiCut = state->demodHiCut.get();
                r.lastVolume = state->demodVolume.get();
                r.lastMuted = state->demodMuted.get();
                r.lastSquelchOn = state->demodSquelchOn.get();
                r.lastSquelchLevel = state->demodSquelchLevel.get();
                h.phase = Phase::streaming;
            });
    });
}

#undef BM_BEGIN_SEQUENCE

}  // namespace bm
