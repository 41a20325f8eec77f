// Device sources: connect sequences, pollers, watchdog, gain, the running ring, disconnect and
// shutdown of the remote receiver, PlutoSDR, B210, RTL-SDR, IC-R8600 and FX3 HF receiver.
#include "engine/control/device_sources.h"

#include "demod/audio_output.h"
#include "engine/control/network_control_util.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "sources/devices/b210_config.h"
#include "sources/devices/b210_connection.h"
#include "sources/devices/krelby_config.h"
#include "sources/devices/pluto_sdr_client.h"
#include "sources/devices/pluto_sdr_config.h"
#include "sources/devices/r8600_config.h"
#include "sources/devices/rtl_sdr_config.h"
#include "sources/devices/rtl_sdr_connection.h"
#include "sources/devices/rtl_sdr_library.h"
#include "sources/devices/uhd_library.h"
#include "sources/remote/hollowquest_client.h"
#include "sources/remote/hollowquest_protocol.h"
#include "sources/remote/remote_audio_sink.h"
#include "sources/usb/krelby_connection.h"
#include "sources/usb/r8600_connection.h"
#include "sources/usb/usb_transport.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

namespace bm {

// ---------------------------------------------------------------------------------------------
// Remote receiver value conversions

namespace remote_values {

using namespace hlwq;

std::uint8_t demodCode(DemodMode mode) {
    switch (mode) {
        case DemodMode::off:
        case DemodMode::am: return HLWQ_DEMOD_AM;
        case DemodMode::usb: return HLWQ_DEMOD_USB;
        case DemodMode::lsb: return HLWQ_DEMOD_LSB;
        case DemodMode::cw: return HLWQ_DEMOD_CWL;
        case DemodMode::nfm: return HLWQ_DEMOD_FM;
        case DemodMode::wfm: return HLWQ_DEMOD_WFM;
        case DemodMode::sam: return HLWQ_DEMOD_SAM;
    }
    return HLWQ_DEMOD_AM;
}

std::uint8_t audioLevel(double volume, bool muted) {
    if (muted) return 0;
    return static_cast<std::uint8_t>(std::clamp(volume, 0.0, 1.0) * 99.0);
}

std::int16_t squelchThreshold(bool on, double level) {
    if (!on) return -160;
    return static_cast<std::int16_t>(std::clamp(level, 0.0, 100.0) * 1.6 - 160.0);
}

std::int16_t passbandEdge(double hz) {
    if (!std::isfinite(hz)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::trunc(hz), -32768.0, 32767.0));
}

std::int8_t rfGain(std::int64_t gainIndex) { return static_cast<std::int8_t>(-10 * std::clamp<std::int64_t>(gainIndex, 0, 3)); }

}  // namespace remote_values

namespace {

using namespace std::chrono_literals;
using Phase = DeviceSourceControl::Phase;

// What differs between the kinds, as data.
struct KindRow {
    SourceType source;
    const char* name;
    std::int64_t ringCapacity;          // 0: no ring
    Clock::Duration retuneThrottle;     // zero: none
};

constexpr std::array<KindRow, 6> kKinds{{
    {SourceType::hollowquest, "Hollowquest", 0, 0ms},
    {SourceType::plutoSDR, "PlutoSDR", 16'000'000, 50ms},
    {SourceType::b210, "B210", 32'000'000, 80ms},
    {SourceType::rtlSDR, "RTL-SDR", 16'000'000, 40ms},
    {SourceType::icR8600, "IC-R8600", 32'000'000, 50ms},
    {SourceType::krelby, "Krelby", KrelbyConnection::ringCapacityComplexSamples, 0ms},
}};

int slot(SourceType s) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].source == s) return static_cast<int>(i);
    return -1;
}

template <std::size_t N>
std::size_t limitIndex(std::int64_t index, const std::array<double, N>&) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(N) - 1));
}

// A finite, non-negative frequency as whole hertz.
std::uint64_t wholeHz(double hz) { return std::isfinite(hz) && hz > 0 ? static_cast<std::uint64_t>(std::min(hz, 1.8e19)) : 0; }

std::uint32_t wholeSpan(double hz) {
    return std::isfinite(hz) && hz > 0 ? static_cast<std::uint32_t>(std::min(hz, 4294967295.0)) : 0;
}

bool remoteConnected(const HollowquestClient& c) {
    const auto s = c.status();
    return s == HollowquestClient::Status::connected || s == HollowquestClient::Status::streaming;
}

// The remote receiver's audio on an output device of this machine.
class SpeakerSink final : public RemoteAudioSink {
public:
    explicit SpeakerSink(const std::string& uid) { out_.start(AudioOutput::TARGET_RATE, uid); }
    ~SpeakerSink() override { out_.stop(); }
    std::int64_t capacity() const override { return out_.ringBuffer().capacity(); }
    std::int64_t available() const override { return out_.ringBuffer().available(); }
    void write(const float* samples, std::int64_t count) override {
        out_.ringBuffer().write(samples, static_cast<int>(count));
    }

private:
    mutable AudioOutput out_;
};

}  // namespace

// The remote receiver's client and what was last sent to it (main thread).
struct DeviceSourceControl::Remote {
    std::shared_ptr<HollowquestClient> client;
    std::shared_ptr<RemoteAudioSink> sink;
    // A client whose receive loop a sequence started, until its completion publishes it; written
    // and read only under the source's gate, so a disconnect in between still stops it.
    std::shared_ptr<HollowquestClient> started;
    std::shared_ptr<RemoteAudioSink> startedSink;
    DemodMode lastDemodMode = DemodMode::off;
    double lastLoCut = 0, lastHiCut = 0;
    double lastVolume = 0.8;
    bool lastMuted = false;
    bool lastSquelchOn = false;
    double lastSquelchLevel = 30.0;
    double lastSpan = 0;
};

// The PlutoSDR's gain setting waiting for its turn on the source's executor.
struct PlutoGainSetting {
    std::string mode;
    int gain = 0;
};
struct PendingPlutoGain {
    std::mutex lock;
    std::optional<PlutoGainSetting> next;
};

struct DeviceSourceControl::Dev {
    explicit Dev(const KindRow& k) : kind(k), sequences(std::string("bm-") + k.name) {}

    const KindRow& kind;
    std::shared_ptr<SourceLifetime> lifetime = std::make_shared<SourceLifetime>();
    SourceLifetime::Ticket ticket = 0;
    Phase phase = Phase::idle;
    RetuneTracker retune;
    Clock::TimePoint lastFreqSend{};
    // Watchdog: the sample count last seen and when it last grew.
    StallWatch watch;

    std::shared_ptr<PlutoSDRClient> pluto;
    std::shared_ptr<PendingPlutoGain> plutoGain = std::make_shared<PendingPlutoGain>();
    std::shared_ptr<B210Connection> b210;
    std::shared_ptr<RTLSDRConnection> rtl;
    std::shared_ptr<R8600Connection> r8600;
    std::shared_ptr<KrelbyConnection> krelby;
    Remote remote;
    // The device sequences of this source, one at a time; the remote receiver's client sends
    // every command through it too, so no two threads ever write to its connection at once.
    SerialQueue sequences;

    IQRingBuffer* ring() const {
        if (pluto) return &pluto->ringBuffer();
        if (b210) return &b210->ringBuffer();
        if (rtl) return &rtl->ringBuffer();
        if (r8600) return &r8600->ringBuffer;
        if (krelby) return &krelby->ringBuffer;
        return nullptr;
    }
    // The device's receive side runs.
    bool delivering() const {
        if (pluto) return pluto->isConnected() && pluto->isStreaming();
        if (b210) return b210->isConnected() && b210->isRunning();
        if (rtl) return rtl->isConnected() && rtl->isRunning();
        if (r8600) return r8600->isConnected() && r8600->isStreaming();
        if (krelby) return krelby->isStreaming();
        if (remote.client) return remote.client->running();
        return false;
    }
    bool receiveEnded() const {
        if (pluto) return pluto->streamEnded() || !pluto->isStreaming();
        if (b210) return b210->streamEnded() || !b210->isRunning();
        if (rtl) return rtl->streamEnded() || !rtl->isRunning();
        if (r8600) return r8600->streamFailed() || !r8600->isStreaming();
        if (krelby) return !krelby->isStreaming() || krelby->stats().deviceLost;
        return false;
    }
    std::int64_t samples() const {
        const IQRingBuffer* r = ring();
        return r ? r->samplesReceived() : 0;
    }
};

DeviceSourceControl::DeviceSourceControl(DisplayEngine& engine, ControlFrame& frame) : engine_(engine), frame_(frame) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) devs_[i] = std::make_unique<Dev>(kKinds[i]);
    devices.remoteAudio = [](const std::string& uid) -> std::unique_ptr<RemoteAudioSink> {
        return std::make_unique<SpeakerSink>(uid);
    };
}

DeviceSourceControl::~DeviceSourceControl() { shutdown(); }

bool DeviceSourceControl::handles(SourceType source) { return slot(source) >= 0; }

DeviceSourceControl::Dev& DeviceSourceControl::dev(SourceType source) { return *devs_[slot(source)]; }
const DeviceSourceControl::Dev& DeviceSourceControl::dev(SourceType source) const { return *devs_[slot(source)]; }

DeviceSourceControl::Phase DeviceSourceControl::phase(SourceType source) const {
    return handles(source) ? dev(source).phase : Phase::idle;
}
const RetuneTracker& DeviceSourceControl::retune(SourceType source) const { return dev(source).retune; }
HollowquestClient* DeviceSourceControl::remoteClient() const { return dev(SourceType::hollowquest).remote.client.get(); }

const Clock& DeviceSourceControl::clock() const { return devices.clock ? *devices.clock : frame_.clock(); }

bool DeviceSourceControl::forwarding() const { return engine_.serviceControl_ && engine_.serviceControl_->forwarding(); }

std::shared_ptr<UsbTransport> DeviceSourceControl::usb() { return devices.usb ? devices.usb() : defaultUsbTransport(); }

IQRingBuffer* DeviceSourceControl::runningRing(SourceType source) const {
    if (!handles(source)) return nullptr;
    const Dev& d = dev(source);
    if (d.phase != Phase::streaming || !d.delivering()) return nullptr;
    return d.ring();
}

// ---------------------------------------------------------------------------------------------
// Connect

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

// The completions a sequence posts, bound to its generation.
struct Reporter {
    ControlFrame& frame;
    std::shared_ptr<SourceLifetime> lifetime;
    SourceLifetime::Ticket ticket;
    AppState* state;
    SourceType kind;
    std::function<void(Phase)> setPhase;  // runs only while the engine exists

    bool stale() const { return !lifetime->current(ticket); }
    void post(std::function<void()> fn, std::function<void()> engineFn = {}) const {
        frame.postIfCurrent(lifetime, ticket, std::move(fn), std::move(engineFn));
    }
    void fail(std::string text) const {
        post([s = state, k = kind, text = std::move(text)] { s->connectFailed(k, text); },
             [set = setPhase] { set(Phase::failed); });
    }
};

}  // namespace

void DeviceSourceControl::connectPluto(Dev& d, AppState& appState) {
    if (!d.pluto) {
        d.pluto = std::make_shared<PlutoSDRClient>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity);
        frame_.stats().setProvider(SourceType::plutoSDR, [this]() -> std::optional<SourceStatsSnapshot> {
            Dev& p = dev(SourceType::plutoSDR);
            if (!p.pluto) return std::nullopt;
            return SourceStatsPoller::fromRing(p.pluto->ringBuffer());
        });
    }
    BM_BEGIN_SEQUENCE(d, appState);
    const std::string ip = appState.plutoIP.get();
    const std::uint16_t port = appState.plutoPort.get();
    const double rate = PlutoSDRConfig::sampleRates[limitIndex(appState.plutoSampleRateIndex.get(), PlutoSDRConfig::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int gain = static_cast<int>(appState.plutoGain.get());
    const std::string mode = appState.plutoGainMode.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::plutoSDR).phase = p; }};
    d.sequences.post([this, rep, client = d.pluto, ip, port, rate, f, gain, mode] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (rep.stale()) return;
        const auto address = netcontrol::resolveHost(ip, "PlutoSDR");
        if (!address) return rep.fail(connection_texts::cannotResolve(ip));
        if (rep.stale()) return;
        if (!client->connect(*address, port)) return rep.fail(connection_texts::connectFailed(ip, port));
        if (rep.stale()) return rep.lifetime->underGate([&] { client->disconnect(); });
        const auto r = static_cast<std::uint32_t>(rate);
        client->setSampleRate(r);
        const std::uint32_t a = client->actualSampleRate() != 0 ? client->actualSampleRate() : r;
        client->setRFBandwidth(static_cast<std::uint32_t>(a * 0.8));
        client->setFrequency(wholeHz(f));
        client->setGainMode(mode);
        if (mode == "manual") client->setGain(gain);
        client->setRFPort();
        client->powerDownTX();
        if (a != r) logf("[PlutoSDR] Requested {} Hz, AD9361 actual: {} Hz", r, a);
        AppState* state = rep.state;
        rep.post(
            [state, client, a] {
                state->plutoDeviceName = client->deviceName();
                state->sampleRate = static_cast<double>(a);
                state->span = static_cast<double>(a);
            },
            [this, f] { dev(SourceType::plutoSDR).retune.published(f); });
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return client->startStreaming(a); })) {
            client->disconnect();
            if (!rep.stale()) rep.fail(std::string(connection_texts::streamStartFailed));
            return;
        }
        rep.post([state] { state->connectSucceeded(SourceType::plutoSDR); },
                 [this, state, client] {
                     dev(SourceType::plutoSDR).phase = Phase::streaming;
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&client->ringBuffer(), *state);
                 });
    });
}

void DeviceSourceControl::connectB210(Dev& d, AppState& appState) {
    UHDLibrary& uhd = devices.uhd ? *devices.uhd : UHDLibrary::shared();
    if (!uhd.isAvailable) {
        AppState* state = &appState;
        frame_.mainQueue().post([state] { state->beginConnect(SourceType::b210, false); });
        return;
    }
    if (!d.b210) {
        d.b210 = std::make_shared<B210Connection>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity, uhd);
        frame_.stats().setProvider(SourceType::b210, [this]() -> std::optional<SourceStatsSnapshot> {
            Dev& b = dev(SourceType::b210);
            if (!b.b210) return std::nullopt;
            return SourceStatsPoller::fromDeviceCounters(*b.b210);
        });
    }
    BM_BEGIN_SEQUENCE(d, appState);
    const std::string args = appState.b210DeviceArgs.get();
    const double rate = B210Config::sampleRates[limitIndex(appState.b210SampleRateIndex.get(), B210Config::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const double gain = appState.b210Gain.get();
    const std::string clockSource = appState.b210ClockSource.get();
    const bool pps = appState.b210StartOnPPS.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::b210).phase = p; }};
    d.sequences.post([this, rep, conn = d.b210, args, rate, f, gain, clockSource, pps] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (rep.stale()) return;
        conn->startOnPPS = pps;
        if (!conn->connect(args, clockSource)) return rep.fail(std::string(connection_texts::b210ConnectFailed));
        if (rep.stale()) return conn->disconnect();
        conn->setSampleRate(rate);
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
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return conn->startStreaming(); })) {
            conn->disconnect();
            if (!rep.stale()) rep.fail(std::string(connection_texts::streamStartFailed));
            return;
        }
        rep.post(
            [state, aligned = conn->ppsAligned()] {
                state->connectSucceeded(SourceType::b210);
                state->b210PPSAligned = aligned;
            },
            [this, state, conn] {
                dev(SourceType::b210).phase = Phase::streaming;
                if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&conn->ringBuffer(), *state);
            });
    });
}

void DeviceSourceControl::connectRTLSDR(Dev& d, AppState& appState) {
    RTLSDRLibrary& lib = devices.rtlsdr ? *devices.rtlsdr : RTLSDRLibrary::shared();
    if (!lib.isAvailable) {
        AppState* state = &appState;
        frame_.mainQueue().post([state] { state->beginConnect(SourceType::rtlSDR, false); });
        return;
    }
    if (!d.rtl) {
        d.rtl = std::make_shared<RTLSDRConnection>(devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity, lib);
        frame_.stats().setProvider(SourceType::rtlSDR, [this]() -> std::optional<SourceStatsSnapshot> {
            Dev& r = dev(SourceType::rtlSDR);
            if (!r.rtl) return std::nullopt;
            return SourceStatsPoller::fromDeviceCounters(*r.rtl);
        });
    }
    BM_BEGIN_SEQUENCE(d, appState);
    const int index = static_cast<int>(std::max<std::int64_t>(appState.rtlsdrDeviceIndex.get(), 0));
    const double rate = RTLSDRConfig::sampleRates[limitIndex(appState.rtlsdrSampleRateIndex.get(), RTLSDRConfig::sampleRates)];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int gain = static_cast<int>(appState.rtlsdrGainTenths.get());
    const bool manual = appState.rtlsdrManualGain.get();
    const bool agc = appState.rtlsdrAgc.get();
    const bool bias = appState.rtlsdrBiasTee.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::rtlSDR).phase = p; }};
    d.sequences.post([this, rep, conn = d.rtl, index, rate, f, gain, manual, agc, bias] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (rep.stale()) return;
        if (!conn->connect(index)) return rep.fail(std::string(connection_texts::rtlsdrOpenFailed));
        if (rep.stale()) return conn->disconnect();
        conn->configure(rate, f, gain, manual, agc, bias);
        const double a = conn->actualSampleRate() > 0 ? conn->actualSampleRate() : rate;
        AppState* state = rep.state;
        std::vector<std::int64_t> steps(conn->gainStepsTenths().begin(), conn->gainStepsTenths().end());
        rep.post(
            [state, name = conn->deviceName(), serial = conn->deviceSerial(), steps, a] {
                state->rtlsdrDeviceName = name;
                state->rtlsdrSerial = serial;
                state->rtlsdrGainStepsTenths = AppState::IntArray(steps.begin(), steps.end());
                state->sampleRate = a;
                state->span = a;
            },
            [this, f] { dev(SourceType::rtlSDR).retune.published(f); });
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return conn->startStreaming(); })) {
            conn->disconnect();
            if (!rep.stale()) rep.fail(std::string(connection_texts::streamStartFailed));
            return;
        }
        rep.post([state] { state->connectSucceeded(SourceType::rtlSDR); },
                 [this, state, conn] {
                     dev(SourceType::rtlSDR).phase = Phase::streaming;
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&conn->ringBuffer(), *state);
                 });
    });
}

void DeviceSourceControl::connectR8600(Dev& d, AppState& appState) {
    if (!d.r8600) {
        d.r8600 = std::make_shared<R8600Connection>(usb(), devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity,
                                                    devices.r8600Firmware);
        frame_.stats().setProvider(SourceType::icR8600, [this]() -> std::optional<SourceStatsSnapshot> {
            Dev& r = dev(SourceType::icR8600);
            if (!r.r8600) return std::nullopt;
            return SourceStatsPoller::fromDeviceCounters(*r.r8600);
        });
    }
    BM_BEGIN_SEQUENCE(d, appState);
    const std::size_t index = limitIndex(appState.r8600SampleRateIndex.get(), R8600Config::sampleRates);
    const double rate = R8600Config::sampleRates[index];
    const double f = appState.limitCenterFrequencyForConnect(kind);
    const int rfGain = static_cast<int>(appState.r8600RFGain.get());
    const bool preamp = appState.r8600Preamp.get();
    const auto& steps = R8600Config::attenDBSteps;
    const int atten = static_cast<int>(
        steps[static_cast<std::size_t>(std::clamp<std::int64_t>(appState.r8600AttenIndex.get(), 0, static_cast<std::int64_t>(steps.size()) - 1))]);
    const int antenna = static_cast<int>(appState.r8600Antenna.get());
    const bool ipPlus = appState.r8600IPPlus.get();
    const bool hfBPF = appState.r8600HFBPF.get();
    const bool dc = appState.r8600DCRemoval.get();
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::icR8600).phase = p; }};
    d.sequences.post([this, rep, conn = d.r8600, index, rate, f, rfGain, preamp, atten, antenna, ipPlus, hfBPF, dc] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (rep.stale()) return;
        if (!conn->connect()) return rep.fail(std::string(connection_texts::r8600OpenFailed));
        if (rep.stale()) return conn->disconnect();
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
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return conn->startStreaming(); })) {
            conn->disconnect();
            if (!rep.stale()) rep.fail(std::string(connection_texts::streamStartFailed));
            return;
        }
        rep.post([state] { state->connectSucceeded(SourceType::icR8600); },
                 [this, state, conn] {
                     dev(SourceType::icR8600).phase = Phase::streaming;
                     if (state->demodMode.get() != DemodMode::off) engine_.startDemod(&conn->ringBuffer, *state);
                 });
    });
}

void DeviceSourceControl::connectKrelby(Dev& d, AppState& appState) {
    const std::size_t index = limitIndex(appState.krelbySampleRateIndex.get(), KrelbyConfig::sampleRates);
    const double rate = KrelbyConfig::sampleRates[index];
    const double f = appState.limitCenterFrequencyForConnect(SourceType::krelby);
    // A stored connection (from a failed connect) is stopped before it is replaced.
    if (d.krelby) d.lifetime->underGate([&] { d.krelby->stopStreaming(); });
    d.krelby = std::make_shared<KrelbyConnection>(usb(), rate, f, devices.krelbyRadio,
                                                  devices.ringCapacity > 0 ? devices.ringCapacity : d.kind.ringCapacity);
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
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::krelby).phase = p; }};
    d.sequences.post([this, rep, conn = d.krelby, rate, f] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] { return conn->startStreaming(); })) {
            if (!rep.stale()) rep.fail(std::string(connection_texts::krelbyStartFailed));
            return;
        }
        AppState* state = rep.state;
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
        std::string password;
        double center;
        std::int64_t gainIndex;
        std::uint8_t audioCompression, videoCompression;
        std::chrono::milliseconds keepalive;
    };
    const In in{appState.hollowquestIP.get(),          appState.hollowquestPort.get(),
                appState.hollowquestPassword.get(),    appState.centerFrequency.get(),
                appState.hollowquestGainIndex.get(),   appState.hollowquestAudioCompression.get(),
                appState.hollowquestVideoCompression.get(), devices.remoteKeepalive};
    Reporter rep{frame_, lifetime, ticket, state, kind, [this](Phase p) { dev(SourceType::hollowquest).phase = p; }};
    auto makeSink = devices.remoteAudio;
    d.sequences.post([this, rep, in, makeSink] {
        RunningFlag running(rep.lifetime->sequenceRunning);
        if (rep.stale()) return;
        AppState* state = rep.state;
        auto client = std::make_shared<HollowquestClient>();
        client->setKeepaliveInterval(in.keepalive);
        std::shared_ptr<RemoteAudioSink> sink;
        logf("DisplayEngine: Connecting to Hollowquest at {}:{}...", in.host, in.port);
        const auto address = netcontrol::resolveHost(in.host, "Hollowquest");
        if (!address) return rep.fail(connection_texts::cannotResolve(in.host));
        if (rep.stale()) return;
        if (!client->connect(*address, in.port)) return rep.fail(connection_texts::connectFailed(in.host, in.port));
        if (rep.stale()) return client->disconnect();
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
        const double chosen = span >= client->rxSpanMin() && span <= client->rxSpanMax() ? span : client->rxSpanMax();
        client->setSpectrumSettings(wholeSpan(chosen), 2048, 0, -160, 1, 20);
        rep.post([state, chosen] { state->span = chosen; });
        client->setAFGain(remote_values::audioLevel(state->demodVolume.get(), state->demodMuted.get()));
        client->setSquelchThreshold(remote_values::squelchThreshold(state->demodSquelchOn.get(), state->demodSquelchLevel.get()));
        const DemodMode mode = state->demodMode.get();
        if (mode != DemodMode::off) {
            client->setDemodMode(remote_values::demodCode(mode));
            client->setDemodFilter(remote_values::passbandEdge(state->demodLoCut.get()),
                                   remote_values::passbandEdge(state->demodHiCut.get()), 0);
        }
        if (rep.stale()) return client->disconnect();
        if (makeSink) sink = makeSink(state->audioOutputDeviceUID.get());
        client->setAudioSink(sink.get());
        Remote& shared = dev(SourceType::hollowquest).remote;
        if (!rep.lifetime->startIfCurrent(rep.ticket, [&] {
                if (!client->startRX()) return false;
                shared.started = client;
                shared.startedSink = sink;
                return true;
            })) {
            client->disconnect();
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
                h.lifetime->underGate([&] {
                    r.client = std::move(r.started);
                    r.sink = std::move(r.startedSink);
                });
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

// ---------------------------------------------------------------------------------------------
// Disconnect and shutdown

void DeviceSourceControl::stopDevice(Dev& d) {
    // Cancelling first makes every later step of a running sequence a no-op; the gate makes
    // sure a stream it was starting is either not started or stopped here.
    d.lifetime->cancel();
    // A USB device's sequence ends within its current step: let it, so the device is never
    // closed under a configuration call. (The network clients serialise their own exchanges.)
    const SourceType k = d.kind.source;
    if (d.lifetime->sequenceRunning.load() && k != SourceType::plutoSDR && k != SourceType::hollowquest)
        d.sequences.sync();
    d.lifetime->underGate([&] {
        if (d.pluto) d.pluto->disconnect();
        if (d.b210) d.b210->disconnect();
        if (d.rtl) d.rtl->disconnect();
        if (d.r8600) d.r8600->disconnect();
        if (d.krelby) d.krelby->stopStreaming();
        if (d.remote.started) {
            d.remote.started->disconnect();
            d.remote.started.reset();
            d.remote.startedSink.reset();
        }
    });
    if (d.remote.client) {
        // Behind any command still queued for it, on the same executor.
        auto client = std::move(d.remote.client);
        d.sequences.post([client] { client->disconnect(); });
        d.sequences.sync();
    }
    d.remote.sink.reset();
    d.pluto.reset();
    d.b210.reset();
    d.rtl.reset();
    d.r8600.reset();
    d.krelby.reset();
    if (d.kind.source == SourceType::krelby) frame_.stats().setKrelbyProvider({});
    else frame_.stats().setProvider(d.kind.source, {});
    d.retune.reset();
    d.remote.lastDemodMode = DemodMode::off;
    d.remote.lastSpan = 0;
    d.watch.reset();
    d.phase = Phase::idle;
}

void DeviceSourceControl::disconnect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    Dev& d = dev(source);
    logf("DisplayEngine: ═══ disconnect {} ═══", d.kind.name);
    // Everything that reads the ring ends while samples still arrive; both decoders stop, so
    // the per-frame control starts them again on the next ring.
    engine_.stopRecording(appState);
    engine_.stopDemod(appState);
    engine_.stopADSB(appState);
    engine_.stopAIS(appState);
    // The ring goes with the device object: a forwarder must not keep reading it.
    if (d.ring() && forwarding()) engine_.stopForward(appState);
    stopDevice(d);
    engine_.clearDisplayTextures();
    AppState* state = &appState;
    frame_.mainQueue().post([state, source] { state->resetAfterDisconnect(source); });
}

void DeviceSourceControl::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    for (auto& p : devs_) {
        if (!p) continue;
        Dev& d = *p;
        d.lifetime->cancel();
        d.sequences.sync();  // a cancelled sequence ends at its next step
        stopDevice(d);
    }
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void DeviceSourceControl::deviceLost(Dev& d, AppState& appState, const char* why) {
    logf("DisplayEngine: {} device lost — {}", d.kind.name, why);
    d.phase = Phase::lost;
    engine_.stopSourceReaders(appState);
    AppState* state = &appState;
    const SourceType kind = d.kind.source;
    frame_.mainQueue().post([state, kind] {
        state->sourceLost(kind, TesmerConnectionState::error(std::string(connection_texts::deviceLost)));
    });
}

void DeviceSourceControl::watchdog(AppState& appState) {
    const auto now = clock().now();
    for (auto& p : devs_) {
        Dev& d = *p;
        if (d.phase != Phase::streaming) continue;
        // The remote receiver has no ring: its receive loop ends by itself when the server goes
        // (closed connection, keep-alive time-out) and says why in its own log line.
        if (d.remote.client) {
            if (!d.remote.client->running()) deviceLost(d, appState, "receive stopped");
            continue;
        }
        if (!d.ring()) continue;
        if (d.receiveEnded()) {
            deviceLost(d, appState, "receive stopped");
            continue;
        }
        if (d.watch.stalled(d.samples(), now, stallTimeout)) deviceLost(d, appState, "no samples");
    }
}

// ---------------------------------------------------------------------------------------------
// Pollers

void DeviceSourceControl::tick(AppState& appState) {
    if (!appState.isRunning.get() || appState.isPaused.get()) return;
    const SourceType source = appState.source.get();
    if (!handles(source)) return;
    Dev& d = dev(source);
    // The device objects are the sequence's alone until its completion says it streams.
    if (d.phase != Phase::streaming || !d.delivering()) return;
    if (source == SourceType::hollowquest) return pollRemote(d, appState);
    pollFrequency(d, appState);
}

void DeviceSourceControl::pollFrequency(Dev& d, AppState& appState) {
    const double requested = appState.centerFrequency.get();
    if (requested == d.retune.lastSentFrequency || d.retune.pending) return;
    const auto now = clock().now();
    if (d.kind.retuneThrottle > Clock::Duration::zero() && now - d.lastFreqSend < d.kind.retuneThrottle) return;
    // Limited to the device's range as the connect does, and the limit shown in AppState.
    const double f = appState.limitCenterFrequencyForConnect(d.kind.source);
    if (!d.retune.take(f)) return;
    d.lastFreqSend = now;
    auto done = [this, lifetime = d.lifetime, ticket = d.ticket, source = d.kind.source] {
        frame_.postIfCurrent(lifetime, ticket, {}, [this, source] { dev(source).retune.pending = false; });
    };
    if (d.pluto && d.pluto->isConnected()) {
        frame_.workQueue().post([client = d.pluto, f, done] {
            client->setFrequency(wholeHz(f));
            done();
        });
        return;
    }
    if (d.b210 && d.b210->isConnected()) {
        frame_.workQueue().post([conn = d.b210, f, done] {
            conn->setFrequency(f);
            done();
        });
        return;
    }
    // These only queue the change for their own threads.
    if (d.rtl && d.rtl->isConnected()) d.rtl->setFrequency(f);
    if (d.r8600 && d.r8600->isStreaming()) d.r8600->setFrequency(f);
    if (d.krelby && d.krelby->isStreaming()) d.krelby->setCenterFrequency(f);
    d.retune.pending = false;
}

void DeviceSourceControl::pollRemote(Dev& d, AppState& appState) {
    Remote& r = d.remote;
    const auto client = r.client;
    if (!client) return;
    SerialQueue& q = d.sequences;

    if (auto spectrum = client->getLatestSpectrum()) {
        const auto pixels = DisplayEngine::decimateToPixels(*spectrum, engine_.spectrumWidth, 1.0);
        engine_.writeWaterfallRowDirect(engine_.processedForWaterfall(pixels, appState));
        engine_.updateSpectrum(pixels, &appState);
    }

    // Frequency: one command in flight; the newest value goes next.
    const double f = appState.centerFrequency.get();
    if (d.retune.take(f)) {
        if (remoteConnected(*client)) {
            q.post([client, f, this, lifetime = d.lifetime, ticket = d.ticket] {
                client->setFrequency(wholeHz(f));
                frame_.postIfCurrent(lifetime, ticket, {}, [this] { dev(SourceType::hollowquest).retune.pending = false; });
            });
        } else {
            d.retune.pending = false;
        }
    }

    // Span, limited to the server's range.
    const double s = appState.span.get();
    if (s != r.lastSpan && remoteConnected(*client)) {
        const double c = std::max<double>(client->rxSpanMin(), std::min<double>(s, client->rxSpanMax()));
        AppState* state = &appState;
        if (c != s) frame_.mainQueue().post([state, c] { state->span = c; });
        r.lastSpan = c;
        q.post([client, c] { client->setSpectrumSettings(wholeSpan(c), 2048, 0, -160, 1, 20); });
    }

    // Demodulator settings: each change once, in this order.
    if (client->running()) {
        const DemodMode mode = appState.demodMode.get();
        if (mode != r.lastDemodMode) {
            r.lastDemodMode = mode;
            r.lastLoCut = appState.demodLoCut.get();
            r.lastHiCut = appState.demodHiCut.get();
            r.lastVolume = appState.demodVolume.get();
            r.lastMuted = appState.demodMuted.get();
            q.post([client, code = remote_values::demodCode(mode), lo = remote_values::passbandEdge(r.lastLoCut),
                    hi = remote_values::passbandEdge(r.lastHiCut), level = remote_values::audioLevel(r.lastVolume, r.lastMuted)] {
                client->setDemodMode(code);
                client->setDemodFilter(lo, hi, 0);
                client->setAFGain(level);
            });
        }
        const double lo = appState.demodLoCut.get(), hi = appState.demodHiCut.get();
        if (std::abs(lo - r.lastLoCut) > 0.5 || std::abs(hi - r.lastHiCut) > 0.5) {
            r.lastLoCut = lo;
            r.lastHiCut = hi;
            q.post([client, l = remote_values::passbandEdge(lo), h = remote_values::passbandEdge(hi)] {
                client->setDemodFilter(l, h, 0);
            });
        }
        const double vol = appState.demodVolume.get();
        const bool muted = appState.demodMuted.get();
        if (vol != r.lastVolume || muted != r.lastMuted) {
            r.lastVolume = vol;
            r.lastMuted = muted;
            q.post([client, level = remote_values::audioLevel(vol, muted)] { client->setAFGain(level); });
        }
        const bool sqOn = appState.demodSquelchOn.get();
        const double sqLevel = appState.demodSquelchLevel.get();
        if (sqOn != r.lastSquelchOn || sqLevel != r.lastSquelchLevel) {
            r.lastSquelchOn = sqOn;
            r.lastSquelchLevel = sqLevel;
            q.post([client, db = remote_values::squelchThreshold(sqOn, sqLevel)] { client->setSquelchThreshold(db); });
        }
        AppState* state = &appState;
        frame_.mainQueue().post([state, db = client->sMeterDB()] { state->hollowquestSMeterDB = db; });
    }
}

// ---------------------------------------------------------------------------------------------
// Gain

void DeviceSourceControl::updateGain(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    Dev& d = dev(source);
    if (d.phase != Phase::streaming) return;  // the next connect sends the setting of that time
    if (d.pluto && d.pluto->isConnected()) {
        // Gain mode and gain are one setting: a manual mode goes with its gain (the gain write
        // sets manual first), any other mode alone. Off the frame loop, in the order of the
        // changes; changes made while one is in flight merge into the newest.
        {
            std::lock_guard lock(d.plutoGain->lock);
            d.plutoGain->next = PlutoGainSetting{appState.plutoGainMode.get(), static_cast<int>(appState.plutoGain.get())};
        }
        d.sequences.post([client = d.pluto, pending = d.plutoGain] {
            std::optional<PlutoGainSetting> s;
            {
                std::lock_guard lock(pending->lock);
                s.swap(pending->next);
            }
            if (!s) return;
            if (s->mode == "manual")
                client->setGain(s->gain);
            else
                client->setGainMode(s->mode);
        });
    } else if (d.remote.client) {
        // Behind the other commands on the source's executor; the reply is not awaited.
        d.sequences.post([client = d.remote.client, db = remote_values::rfGain(appState.hollowquestGainIndex.get())] {
            client->setRFGain(db);
        });
    } else if (d.b210 && d.b210->isConnected()) {
        frame_.workQueue().post([conn = d.b210, db = appState.b210Gain.get()] { conn->setGain(db); });
    } else if (d.rtl && d.rtl->isConnected()) {
        d.rtl->setManualGainMode(appState.rtlsdrManualGain.get());
        d.rtl->setGainTenths(static_cast<int>(appState.rtlsdrGainTenths.get()));
    } else if (d.r8600 && d.r8600->isConnected()) {
        d.r8600->setRFGain(static_cast<int>(appState.r8600RFGain.get()));
    }
}

// ---------------------------------------------------------------------------------------------
// Device searches and live settings of the USB receivers

void DeviceSourceControl::postDeviceWork(SourceType source, std::function<void()> work) {
    if (!handles(source)) return;
    dev(source).sequences.post(std::move(work));
}

RTLSDRLibrary& DeviceSourceControl::rtlsdrLibrary() const { return devices.rtlsdr ? *devices.rtlsdr : RTLSDRLibrary::shared(); }
UHDLibrary& DeviceSourceControl::uhdLibrary() const { return devices.uhd ? *devices.uhd : UHDLibrary::shared(); }

bool DeviceSourceControl::setLive(UsbLiveSetting setting, int value) {
    using S = UsbLiveSetting;
    switch (setting) {
        case S::rtlsdrManualGain:
        case S::rtlsdrGainTenths:
        case S::rtlsdrAgc:
        case S::rtlsdrBiasTee: {
            // Pending values under the connection's lock; its receive thread applies them.
            const auto& conn = dev(SourceType::rtlSDR).rtl;
            if (!conn) return false;
            if (setting == S::rtlsdrManualGain) conn->setManualGainMode(value != 0);
            else if (setting == S::rtlsdrGainTenths) conn->setGainTenths(value);
            else if (setting == S::rtlsdrAgc) conn->setAGC(value != 0);
            else conn->setBiasTee(value != 0);
            return true;
        }
        default: break;
    }
    // Queued on the connection's own I/O queue.
    const auto& conn = dev(SourceType::icR8600).r8600;
    if (!conn) return false;
    switch (setting) {
        case S::r8600RFGain: conn->setRFGain(value); break;
        case S::r8600AttenDB: conn->setAttenDB(value); break;
        case S::r8600Antenna: conn->setAntenna(value); break;
        case S::r8600IPPlus: conn->setIPPlus(value != 0); break;
        case S::r8600HFBPF: conn->setHFBPF(value != 0); break;
        case S::r8600DCRemoval: conn->setDCRemoval(value != 0); break;
        default: break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The engine's facade

DeviceSourceControl& DisplayEngine::deviceSources() {
    if (!deviceSources_) deviceSources_ = std::make_shared<DeviceSourceControl>(*this, controlFrame());
    return *deviceSources_;
}

void DisplayEngine::connectHollowquest(AppState& a) { deviceSources().connect(SourceType::hollowquest, a); }
void DisplayEngine::disconnectHollowquest(AppState& a) { deviceSources().disconnect(SourceType::hollowquest, a); }
void DisplayEngine::connectPluto(AppState& a) { deviceSources().connect(SourceType::plutoSDR, a); }
void DisplayEngine::disconnectPluto(AppState& a) { deviceSources().disconnect(SourceType::plutoSDR, a); }
void DisplayEngine::connectB210(AppState& a) { deviceSources().connect(SourceType::b210, a); }
void DisplayEngine::disconnectB210(AppState& a) { deviceSources().disconnect(SourceType::b210, a); }
void DisplayEngine::connectRTLSDR(AppState& a) { deviceSources().connect(SourceType::rtlSDR, a); }
void DisplayEngine::disconnectRTLSDR(AppState& a) { deviceSources().disconnect(SourceType::rtlSDR, a); }
void DisplayEngine::connectR8600(AppState& a) { deviceSources().connect(SourceType::icR8600, a); }
void DisplayEngine::disconnectR8600(AppState& a) { deviceSources().disconnect(SourceType::icR8600, a); }
void DisplayEngine::connectKrelby(AppState& a) { deviceSources().connect(SourceType::krelby, a); }
void DisplayEngine::disconnectKrelby(AppState& a) { deviceSources().disconnect(SourceType::krelby, a); }

void DisplayEngine::deviceSourcesTick(AppState& a) { deviceSources().tick(a); }
void DisplayEngine::deviceWatchdog(AppState& a) {
    if (deviceSources_) deviceSources_->watchdog(a);
}

}  // namespace bm
