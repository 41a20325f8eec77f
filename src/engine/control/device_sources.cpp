// Device sources: the devices' objects, the running ring, disconnect and shutdown, the watchdog,
// pollers, gain and live settings of the remote receiver, PlutoSDR, B210, RTL-SDR, IC-R8600 and
// FX3 HF receiver. The connects are in device_connect.cpp.
#include "engine/control/device_sources.h"
#include "engine/control/device_source_slots.h"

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

// An unselected mode is sent as AM, the same code as AM itself. The return after the switch
// repeats it for a value outside the enumerators, so a code is returned on each path.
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

// The volume is clamped to 0..1 and scaled to 0..99, and the cast drops the fraction: 0.8 gives
// 79.2 and is sent as 79. Muting sends 0 whatever the volume is, so the volume itself stays
// untouched in the caller's state.
std::uint8_t audioLevel(double volume, bool muted) {
    if (muted) return 0;
    return static_cast<std::uint8_t>(std::clamp(volume, 0.0, 1.0) * 99.0);
}

// Maps a level of 0..100 linearly onto -160..0: 50 gives 80 - 160 = -80, and 100 gives 0. Squelch
// off sends the lowest threshold, the same value as level 0.
std::int16_t squelchThreshold(bool on, double level) {
    if (!on) return -160;
    return static_cast<std::int16_t>(std::clamp(level, 0.0, 100.0) * 1.6 - 160.0);
}

// Fractions are cut towards zero, so -2800.7 becomes -2800. The clamp must come before the cast,
// because converting a double outside the 16-bit range is undefined: 40000 is sent as 32767. NaN
// and infinities would pass through the clamp or the cast badly and are sent as 0.
std::int16_t passbandEdge(double hz) {
    if (!std::isfinite(hz)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::trunc(hz), -32768.0, 32767.0));
}

// Each step of the index takes 10 off: 0, 1, 2 and 3 give 0, -10, -20 and -30. An index outside
// that range is held at the nearest end, so the product always fits the 8-bit field.
std::int8_t rfGain(std::int64_t gainIndex) { return static_cast<std::int8_t>(-10 * std::clamp<std::int64_t>(gainIndex, 0, 3)); }

}  // namespace remote_values

namespace {

using Phase = DeviceSourceControl::Phase;

// The remote receiver's audio on an output device of this machine.
class SpeakerSink final : public RemoteAudioSink {
public:
    // The output runs exactly as long as this object lives: started here and stopped in the
    // destructor. Whoever drops the last reference to the sink therefore ends the playback, which
    // is why the client writing to it has to be disconnected first.
    explicit SpeakerSink(const std::string& uid) { out_.start(AudioOutput::TARGET_RATE, uid); }
    ~SpeakerSink() override { out_.stop(); }
    std::int64_t capacity() const override { return out_.ringBuffer().capacity(); }
    std::int64_t available() const override { return out_.ringBuffer().available(); }
    void write(const float* samples, std::int64_t count) override {
        // The output's buffer takes an int count, so a block must stay within int range. The rate
        // lock is updated after each block with the same count.
        out_.ringBuffer().write(samples, static_cast<int>(count));
        out_.updateRateLock(static_cast<int>(count));
    }
    double rateCorrection() const override { return out_.rateCorrection(); }

private:
    // Mutable so that the const queries of the sink interface can go through the output's ring
    // buffer accessor.
    mutable AudioOutput out_;
};

}  // namespace

// The slots are filled in the order of kKinds, so the index from slot() addresses the same kind in
// devs_. A kind added to the table needs the array size in the header raised with it. The default
// audio factory is set here and can be replaced through the public `devices` before a connect.
DeviceSourceControl::DeviceSourceControl(DisplayEngine& engine, ControlFrame& frame) : engine_(engine), frame_(frame) {
    for (std::size_t i = 0; i < devcontrol::kKinds.size(); ++i) devs_[i] = std::make_unique<Dev>(devcontrol::kKinds[i]);
    devices.remoteAudio = [](const std::string& uid) -> std::unique_ptr<RemoteAudioSink> {
        return std::make_unique<SpeakerSink>(uid);
    };
}

DeviceSourceControl::~DeviceSourceControl() { shutdown(); }

bool DeviceSourceControl::handles(SourceType source) { return devcontrol::slot(source) >= 0; }

// The source must be one that handles() accepts: slot() gives -1 for any other, which would index
// before the array. Callers that take a source from outside check it first.
DeviceSourceControl::Dev& DeviceSourceControl::dev(SourceType source) { return *devs_[devcontrol::slot(source)]; }
const DeviceSourceControl::Dev& DeviceSourceControl::dev(SourceType source) const { return *devs_[devcontrol::slot(source)]; }

// Unlike retune(), this may be asked about any source; one without a slot here reads as idle.
DeviceSourceControl::Phase DeviceSourceControl::phase(SourceType source) const {
    return handles(source) ? dev(source).phase : Phase::idle;
}
const RetuneTracker& DeviceSourceControl::retune(SourceType source) const { return dev(source).retune; }
HollowquestClient* DeviceSourceControl::remoteClient() const { return dev(SourceType::hollowquest).remote.client.get(); }

const Clock& DeviceSourceControl::clock() const { return devices.clock ? *devices.clock : frame_.clock(); }

std::shared_ptr<UsbTransport> DeviceSourceControl::usb() { return devices.usb ? devices.usb() : defaultUsbTransport(); }

// Both conditions are needed: the phase says that the connect has completed, and delivering() that
// the receive side still runs now, which can end before the watchdog changes the phase. The
// pointer belongs to the connection object and is valid only until stopDevice() releases it.
IQRingBuffer* DeviceSourceControl::runningRing(SourceType source) const {
    if (!handles(source)) return nullptr;
    const Dev& d = dev(source);
    if (d.phase != Phase::streaming || !d.delivering()) return nullptr;
    return d.ring();
}

// ---------------------------------------------------------------------------------------------
// Disconnect and shutdown

void DeviceSourceControl::stopDevice(Dev& d) {
    // Cancelling first makes every later step of a running sequence a no-op; the gate makes
    // sure a stream it was starting is either not started or stopped here.
    d.lifetime->cancel();
    // A USB device's sequence ends within its current step: let it, so the device is never
    // closed under a configuration call. (The network clients serialise their own exchanges.)
    const SourceType k = d.kind.source;
    // sync() waits for the queue to run dry of the work posted before it, so this blocks the
    // caller for the rest of the current step. It stands before the gate rather than inside it,
    // since a sequence may itself need the gate to finish its step.
    if (d.lifetime->sequenceRunning.load() && k != SourceType::plutoSDR && k != SourceType::hollowquest)
        d.sequences.sync();
    d.lifetime->underGate([&] {
        if (d.pluto) d.pluto->disconnect();
        if (d.b210) d.b210->disconnect();
        if (d.rtl) d.rtl->disconnect();
        if (d.r8600) d.r8600->disconnect();
        if (d.krelby) d.krelby->stopStreaming();
        // A client whose sequence started its receive loop but whose completion has not published
        // it is known only through these fields, so it has to be stopped here. The sink goes after
        // the disconnect, because the loop may write to it until then.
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
    // These drop only this object's references. Work already queued holds its own shared pointer,
    // so a connection lives on until that work has run, although it is disconnected by now.
    d.pluto.reset();
    d.b210.reset();
    d.rtl.reset();
    d.r8600.reset();
    d.krelby.reset();
    if (d.kind.source == SourceType::krelby) frame_.stats().setKrelbyProvider({});
    else frame_.stats().setProvider(d.kind.source, {});
    // What was last sent is forgotten, so the next connect starts afresh. With the mode back at
    // off, the first poll that finds another mode sends mode, filter and volume together, and a
    // span of 0 makes any real span count as changed.
    d.retune.reset();
    d.remote.lastDemodMode = DemodMode::off;
    d.remote.lastSpan = 0;
    d.watch.reset();
    d.phase = Phase::idle;
}

// The engine runs the teardown through the callback, at the point in its own sequence where the
// ring may go. Calling stopDevice() directly would skip what the engine does around it.
void DeviceSourceControl::disconnect(SourceType source, AppState& appState) {
    if (!handles(source)) return;
    Dev& d = dev(source);
    logf("DisplayEngine: ═══ disconnect {} ═══", d.kind.name);
    // The recording's file is finalised before the device lets its ring go.
    engine_.takeSourceDown(source, appState, [&] { stopDevice(d); });
}

// Its client is disconnected behind any command queued for it, so the sink it writes to goes
// only once nothing can write to it.
void DeviceSourceControl::stopRemoteAudio() {
    Dev& d = dev(SourceType::hollowquest);
    Remote& r = d.remote;
    // Without a sink there is nothing to silence, and a repeated call ends here. The client
    // pointer is copied, not moved, so the client stays in place until stopDevice() disconnects
    // and releases it.
    if (!r.sink) return;
    if (r.client) {
        d.sequences.post([client = r.client] { client->disconnect(); });
        d.sequences.sync();
    }
    r.sink.reset();
}

void DeviceSourceControl::shutdown() {
    // The flag is set before the work starts, so the destructor's call after an explicit shutdown
    // returns at once.
    if (shutDown_) return;
    shutDown_ = true;
    for (auto& p : devs_) {
        if (!p) continue;
        Dev& d = *p;
        d.lifetime->cancel();
        // stopDevice() does not wait for the sequences of the PlutoSDR and the remote receiver, so
        // the wait is done here for all kinds. Cancelling comes first, or it would last for the
        // whole connect instead of one step.
        d.sequences.sync();  // a cancelled sequence ends at its next step
        stopDevice(d);
    }
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void DeviceSourceControl::deviceLost(Dev& d, AppState& appState, const char* why) {
    logf("DisplayEngine: {} device lost — {}", d.kind.name, why);
    // Leaving the streaming phase first keeps the watchdog from reporting the same loss again on
    // the next frame. The connection objects stay in their slot; they are released by
    // stopDevice(), not here.
    d.phase = Phase::lost;
    engine_.stopSourceReaders(appState);
    // The task captures the AppState pointer and the kind, not the Dev. The AppState must outlive
    // the tasks on the main queue.
    AppState* state = &appState;
    const SourceType kind = d.kind.source;
    frame_.mainQueue().post([state, kind] {
        state->sourceLost(kind, TesmerConnectionState::error(std::string(connection_texts::deviceLost)));
    });
}

// Goes through every device, not just the selected source, and does not look at the running or
// paused state. One time is read for the whole pass, so all devices are judged against the same
// moment.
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
        // Checked before the stall test, so a receive side that has ended is reported at once
        // instead of after the time-out, and with its own reason.
        if (d.receiveEnded()) {
            deviceLost(d, appState, "receive stopped");
            continue;
        }
        // Catches a device that still claims to run while its sample count stands still for
        // stallTimeout.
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

// Sends at most one retune at a time. A change that arrives too early is not queued: the function
// just returns, and a later tick reads whatever frequency is set by then, so intermediate values
// of a fast tuning drag are skipped.
void DeviceSourceControl::pollFrequency(Dev& d, AppState& appState) {
    const double requested = appState.centerFrequency.get();
    if (requested == d.retune.lastSentFrequency || d.retune.pending) return;
    const auto now = clock().now();
    // With the PlutoSDR's 50 ms, a change 20 ms after the last send waits for a tick at least 30
    // ms later. A throttle of zero skips the test.
    if (d.kind.retuneThrottle > Clock::Duration::zero() && now - d.lastFreqSend < d.kind.retuneThrottle) return;
    // Limited to the device's range as the connect does, and the limit shown in AppState.
    const double f = appState.limitCenterFrequencyForConnect(d.kind.source);
    // The time of the last send is noted only when the tracker accepts the value, so a refused one
    // does not start a new throttle period.
    if (!d.retune.take(f)) return;
    d.lastFreqSend = now;
    // Captures the lifetime and ticket of the present connect, so that a completion arriving after
    // a reconnect can be told from one of the new connection. Clearing `pending` is what lets the
    // next retune through.
    auto done = [this, lifetime = d.lifetime, ticket = d.ticket, source = d.kind.source] {
        frame_.postIfCurrent(lifetime, ticket, {}, [this, source] { dev(source).retune.pending = false; });
    };
    if (d.pluto && d.pluto->isConnected()) {
        // The call may block, so it runs on the work queue with its own reference to the client.
        // `done` is called after it, which keeps a second retune from overtaking this one.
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
    // Nothing reports back for the calls above, so the flag is cleared here; left set, it would
    // block every further retune.
    d.retune.pending = false;
}

void DeviceSourceControl::pollRemote(Dev& d, AppState& appState) {
    Remote& r = d.remote;
    // A local shared pointer, copied into each queued command, so the client outlives the commands
    // even if the slot is cleared meanwhile.
    const auto client = r.client;
    if (!client) return;
    SerialQueue& q = d.sequences;

    // The server delivers finished spectra, so they bypass the ring: each is reduced to the
    // display width once, and the same pixels feed both the waterfall row and the spectrum trace.
    if (auto spectrum = client->getLatestSpectrum()) {
        const auto pixels = DisplayEngine::decimateToPixels(*spectrum, engine_.spectrumWidth, 1.0);
        engine_.writeWaterfallRowDirect(engine_.processedForWaterfall(pixels, appState));
        engine_.updateSpectrum(pixels, &appState);
    }

    // Frequency: one command in flight; the newest value goes next.
    const double f = appState.centerFrequency.get();
    if (d.retune.take(f)) {
        if (devcontrol::remoteConnected(*client)) {
            q.post([client, f, this, lifetime = d.lifetime, ticket = d.ticket] {
                client->setFrequency(wholeHz(f));
                frame_.postIfCurrent(lifetime, ticket, {}, [this] { dev(SourceType::hollowquest).retune.pending = false; });
            });
        } else {
            // No command was queued, so no completion would ever clear the flag.
            d.retune.pending = false;
        }
    }

    // Span, limited to the server's range.
    const double s = appState.span.get();
    if (s != r.lastSpan && devcontrol::remoteConnected(*client)) {
        // The lower limit is applied last and wins if the two limits contradict each other. With
        // an upper limit of 30 MHz, a span of 50 MHz becomes 30 MHz.
        const double c = std::max<double>(client->rxSpanMin(), std::min<double>(s, client->rxSpanMax()));
        AppState* state = &appState;
        if (c != s) frame_.mainQueue().post([state, c] { state->span = c; });
        // The limited value is remembered, not the requested one. Once the posted write has put it
        // into AppState, the two compare equal and the command is not repeated.
        r.lastSpan = c;
        q.post([client, c] { client->setSpectrumSettings(devcontrol::wholeSpan(c), 2048, 0, -160, 1, 20); });
    }

    // Demodulator settings: each change once, in this order.
    if (client->running()) {
        const DemodMode mode = appState.demodMode.get();
        // A mode change sends filter and volume along with it and records them as sent, so the
        // comparisons below do not normally send them a second time in this tick. One task carries
        // the three commands, which keeps them together and in order.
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
        // Differences of up to 0.5 Hz are ignored, but the stored edges stay as they were, so
        // small steps add up: two steps of 0.3 Hz make 0.6 and are sent.
        if (std::abs(lo - r.lastLoCut) > 0.5 || std::abs(hi - r.lastHiCut) > 0.5) {
            r.lastLoCut = lo;
            r.lastHiCut = hi;
            q.post([client, l = remote_values::passbandEdge(lo), h = remote_values::passbandEdge(hi)] {
                client->setDemodFilter(l, h, 0);
            });
        }
        const double vol = appState.demodVolume.get();
        const bool muted = appState.demodMuted.get();
        // Mute and volume travel as one level, so a change of either sends it; unmuting restores
        // the current volume.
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
        // The meter is read now and posted as a value, because AppState is written from the main
        // queue.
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
            // Overwrites a setting that has not been picked up yet. Three quick changes queue
            // three tasks: the first to run after them takes the newest setting, and the others
            // find nothing and return.
            d.plutoGain->next = devcontrol::PlutoGainSetting{appState.plutoGainMode.get(), static_cast<int>(appState.plutoGain.get())};
        }
        d.sequences.post([client = d.pluto, pending = d.plutoGain] {
            std::optional<devcontrol::PlutoGainSetting> s;
            {
                // The lock covers only the swap, not the device call after it, so a slow exchange
                // with the device never holds up the frame loop in the block above.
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
        // The gain is read from AppState here, not on the work queue, so the task carries a plain
        // value and its own reference to the connection.
        frame_.workQueue().post([conn = d.b210, db = appState.b210Gain.get()] { conn->setGain(db); });
    } else if (d.rtl && d.rtl->isConnected()) {
        // Both values are sent on every change, the mode before the gain.
        d.rtl->setManualGainMode(appState.rtlsdrManualGain.get());
        d.rtl->setGainTenths(static_cast<int>(appState.rtlsdrGainTenths.get()));
    } else if (d.r8600 && d.r8600->isConnected()) {
        d.r8600->setRFGain(static_cast<int>(appState.r8600RFGain.get()));
    }
}

// ---------------------------------------------------------------------------------------------
// Device searches and live settings of the USB receivers

void DeviceSourceControl::postDeviceWork(SourceType source, std::function<void()> work) {
    // Work for a source without a slot is dropped without being run, so a caller must not wait for
    // it.
    if (!handles(source)) return;
    dev(source).sequences.post(std::move(work));
}

RTLSDRLibrary& DeviceSourceControl::rtlsdrLibrary() const { return devices.rtlsdr ? *devices.rtlsdr : RTLSDRLibrary::shared(); }
UHDLibrary& DeviceSourceControl::uhdLibrary() const { return devices.uhd ? *devices.uhd : UHDLibrary::shared(); }

// The RTL-SDR settings are dealt with in the first switch; everything else falls through to the
// IC-R8600. On/off settings take any non-zero value as on. True means that the connection exists,
// not that the device has already applied the value.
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
    // Created on first use and kept, so later calls reach the same devices and phases.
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
    // Tests the pointer instead of calling deviceSources(), so that watching does not create the
    // control when no device source has been used.
    if (deviceSources_) deviceSources_->watchdog(a);
}

}  // namespace bm
