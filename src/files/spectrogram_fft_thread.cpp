/*
 * Runs a worker that turns blocks of samples from a ring into spectra stamped by sample count.
 * start stores the settings, fixes the time origin and enables the record reader before it
 * launches run; stop clears running_, joins the worker and then releases the reader. The other
 * fields the worker shares are set before it starts or read after it is joined, so only running_
 * is atomic.
 */
#include "files/spectrogram_fft_thread.h"

#include "dsp/fft_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/thread.h"
#include "values/enum_traits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bm {

namespace {
double unixNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

double secondsSinceReferenceDate() { return unixNow() - referenceDateUnixSeconds; }

SpectrogramFFTThread::SpectrogramFFTThread() = default;

SpectrogramFFTThread::~SpectrogramFFTThread() { stop(); }

// At 100.25 the fraction is 0.25 and the wait is 750000; at 100.0005 it is 0, since waiting there
// would cost almost a whole second.
int64_t SpectrogramFFTThread::alignmentWaitMicros(double unixTime) {
    const double frac = unixTime - std::floor(unixTime);
    if (frac <= 0.001) return 0;
    return static_cast<int64_t>((1.0 - frac) * 1'000'000.0);
}

bool SpectrogramFFTThread::start(const std::shared_ptr<IQRingBuffer>& ringBuffer,
                                 std::shared_ptr<SpectrogramRingBuffer> sgBuffer, int fftSize, double sampleRate,
                                 double centerFreq, WindowType windowType) {
    if (running_.load()) return true;
    // A worker that ended by itself leaves thread_ joinable, and assigning a new thread over a
    // joinable one terminates the program.
    if (thread_.joinable()) thread_.join();
    ringBuffer_ = ringBuffer;
    sgBuffer_ = std::move(sgBuffer);
    fftSize_ = fftSize;
    sampleRate_ = sampleRate;
    centerFreq_ = centerFreq;
    windowType_ = windowType;
    fftProcessor_ = std::make_unique<FFTProcessor>(fftSize);
    if (intSecondAlign) {
        const int64_t wait = alignmentWaitMicros(unixNow());
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    // The first sample read is the first one after this instant (the whole second when aligned);
    // every later row is timed from it by the samples that came since.
    startTime_ = secondsSinceReferenceDate();
    leftoverSamples_ = 0;
    if (ringBuffer) ringBuffer->enableRecordReader();
    // Set before the thread exists: run tests the flag at once, and setting it later could also
    // overwrite the false that run stores when it gives up.
    running_.store(true, std::memory_order_release);
    std::optional<std::thread> worker = tryStartThread([this] { run(); });
    if (!worker) {
        running_.store(false, std::memory_order_release);
        if (ringBuffer) ringBuffer->disableRecordReader();
        logLine("SpectrogramFFT: ⚠️ not started — no thread could be made");
        return false;
    }
    thread_ = std::move(*worker);
    logf("SpectrogramFFT: Started (fftSize={}, rate={} MS/s, window={})", fftSize_,
         formatDescription(sampleRate_ / 1'000'000.0), rawValue(windowType_));
    return true;
}

void SpectrogramFFTThread::run() {
    setCurrentThreadName("SpectrogramFFT");
    // This strong reference keeps the ring alive until the worker ends, even if the source lets go
    // of it meanwhile.
    std::shared_ptr<IQRingBuffer> ring = ringBuffer_.lock();
    std::shared_ptr<SpectrogramRingBuffer> out = sgBuffer_;
    FFTProcessor* fft = fftProcessor_.get();
    // The widths must match because SpectrogramRingBuffer::write drops a row of any length other
    // than nchan.
    if (!ring || !out || !fft || fftSize_ < 1 || out->nchan != fftSize_) {
        running_.store(false, std::memory_order_release);
        return;
    }
    const size_t n = static_cast<size_t>(fftSize_);
    std::vector<int16_t> raw(2 * n);
    std::vector<float> samples(2 * n);
    // Maps the 16-bit range to −1 up to just below 1: −32768 becomes −1.0 and 16384 becomes 0.5.
    constexpr float scale = 1.0f / 32768.0f;
    int64_t consumed = 0;  // samples transformed or lost since the start
    int64_t lost = 0;
    // The ring's count is a running total, so only its growth is added. At 2 MS/s, 10000 newly
    // lost samples move the next row's stamp 5 ms further on.
    auto noteLoss = [&] {
        const int64_t now = ring->recordLostSamples();
        if (now == lost) return;
        logf("SpectrogramFFT: {} samples lost ({:.3f} s); the next spectrum is stamped after the gap", now - lost,
             static_cast<double>(now - lost) / sampleRate_);
        consumed += now - lost;
        lost = now;
    };
    // A row is stamped with the end of its samples on the stream's sample clock.
    auto transform = [&] {
        for (size_t i = 0; i < 2 * n; ++i) samples[i] = static_cast<float>(raw[i]) * scale;
        const std::vector<float> row = fft->processIQ(samples.data(), fftSize_, windowType_);
        // Advanced before the stamp is formed: with 4096 points at 2 MS/s and no loss, the first
        // row is stamped 2.048 ms after startTime_.
        consumed += fftSize_;
        out->write(row, startTime_ + static_cast<double>(consumed) / sampleRate_, centerFreq_);
    };
    while (running_.load(std::memory_order_acquire)) {
        if (ring->readRecord(fftSize_, raw.data()) == 0) {
            noteLoss();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        transform();
    }
    // Stopped: the whole rows the source handed over before the stop still go out.
    int64_t pending = ring->recordBacklogComplexSamples();
    // The backlog is taken once, so this drain ends even if more samples keep arriving. With 10000
    // pending and 4096 points, two rows go out and 1808 samples are left over.
    while (pending >= fftSize_ && ring->readRecord(fftSize_, raw.data()) == fftSize_) {
        pending -= fftSize_;
        transform();
    }
    leftoverSamples_ = std::max<int64_t>(pending, 0);
}

void SpectrogramFFTThread::stop() {
    const bool wasRunning = running_.exchange(false);
    // A loop that ended by itself still has a thread to reap and a cursor to release.
    const bool hadThread = thread_.joinable();
    if (hadThread) thread_.join();
    // A call while idle ends here, so the reader is released once per run; a failed start has
    // already released it.
    if (!wasRunning && !hadThread) return;
    if (auto ring = ringBuffer_.lock()) ring->disableRecordReader();
    // Freed only after the join, since run uses the processor through a raw pointer.
    fftProcessor_.reset();
    if (leftoverSamples_ > 0)
        logf("SpectrogramFFT: Stopped; the last {} samples, short of a whole {}-point transform, are not in the "
             "spectrogram",
             leftoverSamples_, fftSize_);
    else
        logLine("SpectrogramFFT: Stopped");
}

}  // namespace bm
