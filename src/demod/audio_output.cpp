#include "demod/audio_output.h"

#include "platform/log.h"
#include "platform/number_format.h"

#include <SDL.h>

#include <algorithm>
#include <limits>

namespace bm {

AudioOutput::AudioOutput() {
    sdlAudioInit_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!sdlAudioInit_) logf("AudioOutput: Audio unavailable: {}", SDL_GetError());
}

AudioOutput::~AudioOutput() {
    stop();
    if (sdlAudioInit_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::vector<AudioOutput::AudioDevice> AudioOutput::listOutputDevices() {
    std::vector<AudioDevice> out;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return out;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        SDL_AudioSpec deviceFormat{};
        if (SDL_GetAudioDeviceSpec(i, 0, &deviceFormat) == 0 && deviceFormat.channels == 0) continue;
        const std::string s = name ? name : "Unknown";
        out.push_back(AudioDevice{static_cast<std::uint32_t>(i), s, name ? s : std::string()});
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return out;
}

void AudioOutput::renderCallback(void* user, std::uint8_t* stream, int len) {
    auto* self = static_cast<AudioOutput*>(user);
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
    want.samples = 512;
    want.callback = &AudioOutput::renderCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts to the device's own format behind the callback.
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
    if (dev == 0) {
        logf("AudioOutput: Failed to start engine: {}", SDL_GetError());
        return false;
    }
    device_ = dev;
    deviceName_ = name;
    SDL_PauseAudioDevice(dev, 0);
    return true;
}

void AudioOutput::start(double sampleRate, const std::string& deviceUID) {
    stop();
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

    rateCorrection_ = 0;
    aveFillLevel_ = ringBuffer_.capacity() / 2;
    rateUpdateCount_ = -240000;

    if (!open(name)) return;
    logf("AudioOutput: Started at 48000 Hz mono (demod rate {} Hz), vol={}", static_cast<long long>(sampleRate),
         formatDescription(volume()));
}

void AudioOutput::stop() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);  // waits for a callback in progress
        device_ = 0;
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
    if (device_ == 0) {
        pendingDevice_ = it->name;
        logf("AudioOutput: Will use device '{}' on next start", it->name);
        return true;
    }
    // Switch by reopening; the ring and the rate lock carry on.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    const std::string previous = deviceName_;
    if (open(it->name)) {
        logf("AudioOutput: Switched to '{}'", it->name);
        return true;
    }
    logf("AudioOutput: Failed to set device: {}", it->name);
    open(previous);
    return false;
}

bool AudioOutput::checkDevice() {
    if (device_ == 0 || SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) return false;
    const std::string lost = deviceName_.empty() ? std::string("default") : deviceName_;
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    logf("AudioOutput: Device '{}' disappeared, falling back to the default output", lost);
    return open(std::string());
}

void AudioOutput::updateRateLock(int samplesWritten) {
    const double fill = std::max(ringBuffer_.writePosition() - ringBuffer_.readPosition(), int64_t{0});
    aveFillLevel_ = 0.999 * aveFillLevel_ + 0.001 * fill;
    rateUpdateCount_ += samplesWritten;
    if (rateUpdateCount_ < 48000) return;
    rateCorrection_ = (aveFillLevel_ - 0.5 * ringBuffer_.capacity()) * 2.38e-7;
    rateUpdateCount_ = 0;

    const int64_t u = ringBuffer_.underrunEvents(), f = ringBuffer_.fullStarveEvents(), s = ringBuffer_.starvedSamples();
    const int64_t minAvail = ringBuffer_.minAvailable();
    const int64_t du = u - lastUnderrunEvents_, df = f - lastFullStarves_, ds = s - lastStarvedSamples_;
    lastUnderrunEvents_ = u;
    lastFullStarves_ = f;
    lastStarvedSamples_ = s;
    ringBuffer_.resetMinAvailable();
    if (du >= 1) {
        const double lowMs = minAvail == std::numeric_limits<int64_t>::max() ? 0.0 : minAvail / 48000.0 * 1000.0;
        logLine(fmt::format("⚠️ AUDIO UNDERRUN: {} events ({} full), {} samples lost ({:.1f} ms) in the last second, ring low {:.0f} ms",
                            du, df, ds, ds / 48000.0 * 1000.0, lowMs));
    }
}

}  // namespace bm
