#pragma once
// The first stage of spectrogram recording: reads the source's ring through its record cursor,
// turns every block of fftSize complex samples into one power spectrum in dB (lowest frequency
// first), stamps it and writes it into a SpectrogramRingBuffer for a spectrogram recorder.

#include "files/spectrogram_ring_buffer.h"
#include "values/window_type.h"

#include <atomic>
#include <memory>
#include <thread>

namespace bm {

class IQRingBuffer;
class FFTProcessor;

// Seconds since 2001-01-01 00:00:00 UTC, now.
double secondsSinceReferenceDate();
// Unix seconds → seconds since 2001-01-01 00:00:00 UTC.
constexpr double referenceDateUnixSeconds = 978'307'200.0;

class SpectrogramFFTThread {
public:
    SpectrogramFFTThread();
    ~SpectrogramFFTThread();
    SpectrogramFFTThread(const SpectrogramFFTThread&) = delete;
    SpectrogramFFTThread& operator=(const SpectrogramFFTThread&) = delete;

    // When set, start waits for the next whole second of wall-clock time before the thread runs.
    bool intSecondAlign = false;
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Ignored while running. The source ring is held weakly: a source may go away meanwhile.
    // False when no thread could be made for the worker.
    bool start(const std::shared_ptr<IQRingBuffer>& ringBuffer, std::shared_ptr<SpectrogramRingBuffer> sgBuffer,
               int fftSize, double sampleRate, double centerFreq, WindowType windowType);
    // Joins the worker and disables the record cursor; does nothing while idle.
    void stop();

    // Microseconds start waits at Unix time t to reach the next whole second (0 within 1 ms past one).
    static int64_t alignmentWaitMicros(double unixTime);

    int fftSize() const { return fftSize_; }
    double sampleRate() const { return sampleRate_; }
    double centerFreq() const { return centerFreq_; }
    WindowType windowType() const { return windowType_; }

private:
    void run();

    int fftSize_ = 4096;
    double sampleRate_ = 2'000'000;
    double centerFreq_ = 0;
    WindowType windowType_ = WindowType::hann;
    std::weak_ptr<IQRingBuffer> ringBuffer_;
    std::shared_ptr<SpectrogramRingBuffer> sgBuffer_;
    std::unique_ptr<FFTProcessor> fftProcessor_;
    double startTime_ = 0;         // seconds since 2001-01-01 UTC of the first sample read
    int64_t leftoverSamples_ = 0;  // at stop, fewer than one transform (written by the worker before it ends)
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace bm
