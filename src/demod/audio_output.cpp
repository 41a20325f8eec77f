#include "demod/audio_output.h"

#include "platform/log.h"
#include "platform/number_format.h"

#include <SDL.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace bm {

AudioOutput::AudioOutput(const Clock& clock) : aveFillLevel_(ringBuffer_.targetFill()), clock_(clock) {
    sdlAudioInit_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!sdlAudioInit_) logf("AudioOutput: Audio unavailable: {}", SDL_GetError());
}

AudioOutput::~AudioOutput() {
    stop();  // closing the device ends its callbacks before the ring goes
    if (sdlAudioInit_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::vector<AudioOutput::AudioDevice> AudioOutput::listOutputDevices() {
    std::vector<AudioDevice> out;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return out;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
        // SDL lists output devices only; a device format of 0 channels means "unknown" (e.g. a
        // driver's single default device), not a device without outputs.
        const char* name = SDL_GetAudioDeviceName(i, 0);
        const std::string s = name ? name : "Unknown";
        out.push_back(AudioDevice{static_cast<std::uint32_t>(i), s, name ? s : std::string()});
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return out;
}

void AudioOutput::requestServerBuffer() {
    // SDL's pulseaudio driver asks the server to hold just one device buffer and refills it from
    // its own thread. A wake-up of that thread later than the buffer lasts (a busy machine, or a
    // virtual one waking an idle core) runs the server dry: it plays silence, and everything after
    // it comes that much later, so the ring fills and the rate lock shifts the pitch for minutes.
    // libpulse takes the buffer of the process's streams from the environment.
    setenv("PULSE_LATENCY_MSEC", std::to_string(serverBufferMs).c_str(), /*overwrite=*/0);
}

void AudioOutput::renderCallback(void* user, std::uint8_t* stream, int len) {
    auto* self = static_cast<AudioOutput*>(user);
    if (!self->callbackThreadScheduled_.exchange(true, std::memory_order_relaxed)) {
        // SDL's thread refills the device from the ring and SDL leaves it at normal priority
        // (it asks only through a desktop service): on a busy machine it then misses the sound
        // server's deadline, the server plays silence and falls behind. Like the demodulator
        // and the sources it takes real-time scheduling where allowed, once, silently.
        sched_param param{};
        param.sched_priority = std::clamp(8, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    auto* out = reinterpret_cast<float*>(stream);
    const int count = len / static_cast<int>(sizeof(float));
    self->ringBuffer_.read(out, count);
    const float gain = self->muted_.load(std::memory_order_relaxed) ? 0.0f : self->volume_.load(std::memory_order_relaxed);
    if (gain != 1.0f)
        for (int i = 0; i < count; ++i) out[i] *= gain;
}

bool AudioOutput::open(const std::string& name) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(TARGET_RATE);
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    // 43 ms: a sound server's stream buffers about one callback's worth, refilled by SDL's thread
    // at normal priority; with 10 ms a busy machine ran it dry now and then (gaps the ring never
    // saw). The ring's target still sets the latency.
    want.samples = 2048;
    want.callback = &AudioOutput::renderCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts to the device's own format behind the callback.
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
    if (dev == 0) {
        logf("AudioOutput: Failed to start engine: {}", SDL_GetError());
        return false;
    }
    callbackThreadScheduled_.store(false, std::memory_order_relaxed);
    device_.store(dev, std::memory_order_release);
    deviceName_ = name;
    SDL_PauseAudioDevice(dev, 0);
    return true;
}

void AudioOutput::close() {
    const auto dev = device_.exchange(0, std::memory_order_acq_rel);
    if (dev != 0) SDL_CloseAudioDevice(dev);  // waits for a callback in progress
    deviceName_.clear();
}

std::string AudioOutput::currentDeviceName() const {
    std::lock_guard lock(deviceLock_);
    return deviceName_;
}

void AudioOutput::start(double sampleRate, const std::string& deviceUID) {
    stop();
    std::lock_guard lock(deviceLock_);
    if (!sdlAudioInit_) {
        sdlAudioInit_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        if (!sdlAudioInit_) {
            logf("AudioOutput: Failed to start engine: {}", SDL_GetError());
            return;
        }
    }
    if (!deviceUID.empty()) {
        const auto devices = listOutputDevices();
        const auto it = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.uid == deviceUID; });
        if (it != devices.end())
            pendingDevice_ = it->name;
        else
            logf("AudioOutput: Device not found: {}, using the default output", deviceUID);
    }
    const std::string name = pendingDevice_.value_or(std::string());
    pendingDevice_.reset();

    // The ring starts playing at its target fill, so the lock starts there too.
    rateCorrection_ = 0;
    aveFillLevel_ = ringBuffer_.targetFill();
    rateUpdateCount_ = -240000;
    lockCentred_ = false;
    // The ring's counters run on across stops: the first report covers this playback only.
    reportRestart_.store(true, std::memory_order_release);
    lastUnderrunEvents_ = ringBuffer_.underrunEvents();
    lastFullStarves_ = ringBuffer_.fullStarveEvents();
    lastStarvedSamples_ = ringBuffer_.starvedSamples();
    lastOverflowEvents_ = ringBuffer_.overflowEvents();
    lastDroppedSamples_ = ringBuffer_.droppedSamples();
    ringBuffer_.resetMinAvailable();
    settleFillSum_ = 0;
    settleFillCount_ = 0;

    if (!open(name)) {
        // Listed a moment ago but gone now (or refused): the default output still plays.
        if (name.empty()) return;
        logf("AudioOutput: Device '{}' could not be opened, using the default output", name);
        if (!open(std::string())) return;
    }
    logf("AudioOutput: Started at 48000 Hz mono (demod rate {} Hz), vol={}", static_cast<long long>(sampleRate),
         formatDescription(volume()));
}

void AudioOutput::stop() {
    {
        std::lock_guard lock(deviceLock_);
        close();
    }
    ringBuffer_.reset();
}

bool AudioOutput::setOutputDevice(const std::string& uid) {
    const auto devices = listOutputDevices();
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.uid == uid; });
    if (it == devices.end()) {
        logf("AudioOutput: Device not found: {}", uid);
        return false;
    }
    std::lock_guard lock(deviceLock_);
    if (device_.load(std::memory_order_acquire) == 0) {
        pendingDevice_ = it->name;
        logf("AudioOutput: Will use device '{}' on next start", it->name);
        return true;
    }
    // Switch by reopening; the ring and the rate lock carry on.
    const std::string previous = deviceName_;
    close();
    if (open(it->name)) {
        logf("AudioOutput: Switched to '{}'", it->name);
        return true;
    }
    logf("AudioOutput: Failed to set device: {}", it->name);
    if (!open(previous) && !previous.empty()) open(std::string());
    return false;
}

bool AudioOutput::fallBackIfLost() {
    const auto dev = device_.load(std::memory_order_acquire);
    // Never paused by us, so a stopped device is one SDL has marked disconnected.
    if (dev == 0 || SDL_GetAudioDeviceStatus(dev) != SDL_AUDIO_STOPPED) return false;
    const std::string lost = deviceName_.empty() ? std::string("default") : deviceName_;
    close();
    logf("AudioOutput: Device '{}' disappeared, falling back to the default output", lost);
    return open(std::string());
}

bool AudioOutput::checkDevice() {
    std::lock_guard lock(deviceLock_);
    return fallBackIfLost();
}

void AudioOutput::updateRateLock(int samplesWritten) {
    deviceCheckCount_ += samplesWritten;
    if (deviceCheckCount_ >= 48000) {
        // Once a second of audio: a lost device is replaced by the default. Never waits for
        // the control thread; if it holds the lock, the next second looks again.
        deviceCheckCount_ = 0;
        if (std::unique_lock lock(deviceLock_, std::try_to_lock); lock.owns_lock()) fallBackIfLost();
    }
    // While the ring fills to its target nothing plays; that rising fill says nothing about
    // the two clocks and would only pull the average (and the pitch) off at the start.
    if (ringBuffer_.startupSilence()) return;
    const double fill = std::max(ringBuffer_.writePosition() - ringBuffer_.readPosition(), int64_t{0});
    aveFillLevel_ = 0.999 * aveFillLevel_ + 0.001 * fill;
    // The report keeps the clock's seconds, not the samples': a source that catches up writes a
    // second of audio in a fraction of one, and one that stalled writes none for seconds. The
    // lock's first update waits five seconds more.
    const Clock::TimePoint now = clock_.now();
    if (reportRestart_.exchange(false, std::memory_order_acquire) || !reportSince_) reportSince_ = now;
    if (now - *reportSince_ >= std::chrono::seconds(1)) {
        reportRingEvents(now - *reportSince_);
        reportSince_ = now;
    }
    rateUpdateCount_ += samplesWritten;
    if (!lockCentred_) {
        settleFillSum_ += fill;
        ++settleFillCount_;
    }
    if (rateUpdateCount_ < 48000) return;
    if (!lockCentred_) {
        // The device reads a buffer at a time on the sound server's ticks, so the mean fill
        // settles up to half a buffer off the target depending on how the start fell between
        // them. Pulling that over would shift the pitch for minutes (0.02 % for a 20 ms offset)
        // to gain nothing; a fill further off is the lock's to correct.
        lockCentred_ = true;
        const double settled = settleFillSum_ / static_cast<double>(settleFillCount_);
        const double target = ringBuffer_.targetFill();
        lockCentre_ = std::abs(settled - target) <= ringBuffer_.startReadSize() / 2.0 ? settled : target;
        aveFillLevel_ = settled;
    }
    rateCorrection_ = std::clamp((aveFillLevel_ - lockCentre_) * 2.38e-7, -maxRateCorrection, maxRateCorrection);
    rateUpdateCount_ = 0;
}

namespace {

// The time a report covers, as its line says it: a second, or what it was when the producer
// came later than that.
std::string coveredTime(Clock::Duration covered) {
    const double seconds = std::chrono::duration<double>(covered).count();
    return seconds < 1.05 ? std::string("the last second") : fmt::format("the last {:.1f} s", seconds);
}

}  // namespace

void AudioOutput::reportRingEvents(Clock::Duration covered) {
    const int64_t u = ringBuffer_.underrunEvents(), f = ringBuffer_.fullStarveEvents(), s = ringBuffer_.starvedSamples();
    const int64_t minAvail = ringBuffer_.minAvailable();
    const int64_t du = u - lastUnderrunEvents_, df = f - lastFullStarves_, ds = s - lastStarvedSamples_;
    lastUnderrunEvents_ = u;
    lastFullStarves_ = f;
    lastStarvedSamples_ = s;
    ringBuffer_.resetMinAvailable();
    if (du >= 1) {
        const double lowMs = minAvail == std::numeric_limits<int64_t>::max() ? 0.0 : minAvail / 48000.0 * 1000.0;
        logLine(fmt::format("⚠️ AUDIO UNDERRUN: {} events ({} full), {} samples lost ({:.1f} ms) in {}, ring low {:.0f} ms",
                            du, df, ds, ds / 48000.0 * 1000.0, coveredTime(covered), lowMs));
    }
    const int64_t o = ringBuffer_.overflowEvents(), d = ringBuffer_.droppedSamples();
    const int64_t dov = o - lastOverflowEvents_, dd = d - lastDroppedSamples_;
    lastOverflowEvents_ = o;
    lastDroppedSamples_ = d;
    if (dov >= 1)
        logLine(fmt::format("⚠️ AUDIO OVERFLOW: {} events, {} samples dropped ({:.1f} ms) in {}", dov, dd,
                            dd / 48000.0 * 1000.0, coveredTime(covered)));
}

}  // namespace bm
