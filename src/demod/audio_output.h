#pragma once
// One mono 48 kHz audio output stream on SDL2 audio. Its render callback drains the
// AudioRingBuffer (never locking, allocating or logging beyond the one prefill line) and applies
// volume and mute. The producer feeds a slow rate lock that keeps the ring half full despite the
// drift between the source's clock and the device's, and reports underruns and overflows in the
// log at most once a second of the clock, each line naming the time it covers. Devices are listed and chosen by name
// (SDL has no persistent id, so the name is the uid). Control operations come from one control
// thread; the ring has one producer. A device that goes away (unplugged, or its server gone) is
// noticed within a second by the producer's rate-lock tick, or by checkDevice, and the stream
// carries on on the default device.

#include "demod/audio_ring_buffer.h"
#include "platform/dispatch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AudioOutput {
public:
    static constexpr double TARGET_RATE = 48000.0;
    // Largest |rateCorrection|. Device clocks stray from 48 kHz by far less than 0.1 %; a
    // consumer further off (a disk sink under load, a stalled sound server) is left to the
    // ring's overflow and underrun handling instead of being followed by an audible pitch shift.
    static constexpr double maxRateCorrection = 1e-3;

    struct AudioDevice {
        std::uint32_t id = 0;  // index in SDL's list at the time of listing
        std::string name;
        std::string uid;
    };

    // `clock` times the loss reports.
    explicit AudioOutput(const Clock& clock = Clock::real());
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // (Re)starts the stream at 48 kHz mono; `sampleRate` is only reported. Empty uid: the device
    // chosen earlier with setOutputDevice, else the system default. Failures are logged and
    // leave the output stopped.
    void start(double sampleRate, const std::string& deviceUID);
    // Stops the stream and empties the ring (re-arming the prefill).
    void stop();
    bool setOutputDevice(const std::string& uid);
    // Any thread: when the open device has gone away, reopens the default device and logs it.
    // Returns true when it had to fall back. The producer's rate lock calls it once a second.
    bool checkDevice();

    static std::vector<AudioDevice> listOutputDevices();

    // The sound server's share of the latency, in ms: what it holds of our audio beyond the ring.
    static constexpr int serverBufferMs = 100;
    // Asks a PulseAudio (or PipeWire) server to hold serverBufferMs of every stream of this
    // process, unless the user chose a value. Changes the environment: call before any thread.
    static void requestServerBuffer();

    // Producer thread only. The correction follows the ring's mean fill, within ±maxRateCorrection.
    // Once a second or more of the clock has passed since playback began or since the last
    // report, it logs the ring's underruns and overflows of that time ("in the last second", or
    // the time it was when the producer came later, after a stalled source).
    void updateRateLock(int samplesWritten);
    double rateCorrection() const { return rateCorrection_; }

    void setVolume(float v) { volume_.store(v, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }
    void setMuted(bool m) { muted_.store(m, std::memory_order_relaxed); }
    bool muted() const { return muted_.load(std::memory_order_relaxed); }
    bool isPlaying() const { return device_.load(std::memory_order_acquire) != 0; }
    // Name of the open device; empty for the default device (or when stopped).
    std::string currentDeviceName() const;

    AudioRingBuffer& ringBuffer() { return ringBuffer_; }

private:
    static void renderCallback(void* self, std::uint8_t* stream, int len);
    bool open(const std::string& name);  // deviceLock_ held
    void close();                        // deviceLock_ held
    bool fallBackIfLost();               // deviceLock_ held
    void reportRingEvents(Clock::Duration covered);  // producer thread

    AudioRingBuffer ringBuffer_{9600};
    // Guards opening and closing the device: the control thread and the producer's fallback.
    mutable std::mutex deviceLock_;
    std::atomic<std::uint32_t> device_{0};  // SDL_AudioDeviceID, 0 when stopped
    std::atomic<bool> callbackThreadScheduled_{false};
    std::string deviceName_;                // empty: default device
    bool sdlAudioInit_ = false;
    double rateCorrection_ = 0;
    double aveFillLevel_ = 0;
    int64_t rateUpdateCount_ = 0;
    const Clock& clock_;
    // Producer thread: when the time the next report covers began; none until playback begins.
    std::optional<Clock::TimePoint> reportSince_;
    std::atomic<bool> reportRestart_{false};  // set by start: the producer begins a new report time
    // The fill the lock holds: the target, or where playback settled if that is within half a
    // device buffer of it (decided at the first correction from the mean fill until then).
    double lockCentre_ = 0;
    bool lockCentred_ = false;
    double settleFillSum_ = 0;
    int64_t settleFillCount_ = 0;
    int64_t deviceCheckCount_ = 0;
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> muted_{false};
    int64_t lastUnderrunEvents_ = 0;
    int64_t lastFullStarves_ = 0;
    int64_t lastStarvedSamples_ = 0;
    int64_t lastOverflowEvents_ = 0;
    int64_t lastDroppedSamples_ = 0;
    std::optional<std::string> pendingDevice_;
};

}  // namespace bm
