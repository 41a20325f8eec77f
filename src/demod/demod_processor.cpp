/*
 * Runs one demodulator on a worker thread, from the I/Q ring to the audio device and web rings.
 * Each block passes through Doppler correction, demodulation, squelch, noise reduction and
 * resampling, with side paths for the display taps and the chirp sounder. While the worker runs,
 * most setters only post a request that it takes between blocks, so the demodulator is
 * reconfigured only where no block is in progress; while it is stopped they act directly. Starting
 * sets the block size before the buffers and the audio rate that depend on it, and stopping joins
 * the worker before releasing what it uses.
 */
#include "demod/demod_processor.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace bm {
namespace {
constexpr int kAuxFrame = 512;
// The input of the transform is real, so the lower half of the bins holds the whole spectrum. The
// same figure is the audio kept from one frame to the next, so frames overlap by at most half.
constexpr int kAuxBins = 256;
}  // namespace

DemodProcessor::DemodProcessor() : auxIQBuf_(1024, 0.0f) {}

// Queued slope analyses hold the shared state, not this object. Clearing the flag under the lock
// tells them that there is nobody left to report to.
DemodProcessor::~DemodProcessor() {
    stop();
    std::lock_guard lock(measureShared_->lock);
    measureShared_->alive = false;
}

// The number of level-meter steps that span one block, rounded and at least 1. The negated
// comparison also catches a NaN rate.
int DemodProcessor::levelStepsFor(int blockSize, double inputRate) {
    if (!(inputRate > 0)) return 1;
    return std::max(1, static_cast<int>(std::lround(blockSize / inputRate / kLevelStepSeconds)));
}

// Doubles from 4096 until the block covers 1/2000 s, capped at 65536, then halves while it lasts
// over 10 ms, down to 512. Examples: 20 MS/s wants 10000 and gets 16384; 2 MS/s keeps 4096 (about
// 2 ms); 48 kS/s falls through 2048 and 1024 to 512 (10.7 ms).
int DemodProcessor::blockSizeFor(double inputRate) {
    int block = 4096;
    const double want = std::min(std::floor(inputRate / 2000.0), 65536.0);
    while (block < want) block *= 2;
    while (static_cast<double>(block) / inputRate > 0.01 && block > 512) block /= 2;
    return block;
}

// Returns false if already running, on invalid input or when the demodulator refuses its settings,
// and throws when no thread can be had. The throw comes before any member changes. The settings
// passed here replace those stored while stopped.
bool DemodProcessor::start(std::shared_ptr<IQRingBuffer> ringBuffer, double inputRate, double demodOffset,
                           const Settings& settings, const std::string& audioDeviceUID) {
    if (running_.load(std::memory_order_acquire)) return false;
    if (!ringBuffer || !std::isfinite(inputRate) || inputRate <= 0 || !std::isfinite(demodOffset)) {
        logLine("DemodProcessor: Refused start without a ring or with an invalid input rate or offset");
        return false;
    }
    // The thread first: a start refused for want of one configures and says nothing (its caller
    // says why, once, however often it tries again).
    std::optional<ThreadReservation> worker = ThreadReservation::make();
    if (!worker) throw ThreadsRefused();
    ringBuffer_ = std::move(ringBuffer);
    inputSampleRate_ = inputRate;
    demodOffset_.store(demodOffset, std::memory_order_relaxed);
    settings_ = settings;
    // Read before configure overwrites it; reapplyAfterConfigure compares the two rates to decide
    // whether the chirp sounder needs rebuilding.
    const double previousDemodRate = demodulator_.demodRate();
    if (!demodulator_.configure(inputRate, demodOffset, settings.deviation, settings.bandwidth, settings.loCut,
                                settings.hiCut, settings.demodType, settings.cwPitch) ||
        !(demodulator_.outputSampleRate() > 0) || !std::isfinite(demodulator_.outputSampleRate())) {
        logLine("DemodProcessor: Refused start: the demodulator rejected its settings");
        // Lets go of the ring, so a refused start does not keep it alive.
        ringBuffer_.reset();
        return false;
    }
    reapplyAfterConfigure(previousDemodRate);
    channelRate_.store(demodulator_.demodRate(), std::memory_order_relaxed);
    const double r = demodulator_.outputSampleRate();
    blockSize_ = blockSizeFor(inputRate);
    // The smallest block is 512, so the warning below appears only for input rates under 25600
    // S/s.
    const double blockSec = blockSize_ / inputRate;
    levelStepsPerBlock_ = levelStepsFor(blockSize_, inputRate);
    if (blockSec > 0.02)
        logLine(fmt::format("DemodProcessor: WARNING input rate {:.0f} Hz gives {:.0f} ms blocks — audio may stutter",
                            inputRate, blockSec * 1000.0));
    const int d = std::max(static_cast<int>(std::floor(inputRate / r)), 1);
    logf("DemodProcessor: blockSize={} (dec={}x, ~{} audio out/block, {:.1f}ms/block)", blockSize_, d, blockSize_ / d,
         blockSec * 1000.0);

    // The channel filter can hand on up to maxOutputBurst samples more than one block.
    // applyAudioRate and processBlock use the same sum, so change all three together.
    const int b = blockSize_ + FastFIR::maxOutputBurst;
    iqBuffer_.assign(2 * static_cast<std::size_t>(blockSize_), 0.0f);
    audioBuffer_.assign(static_cast<std::size_t>(b), 0.0f);
    auxAudioAccum_.clear();
    auxAudioAccum_.reserve(1024);
    auxFrameCounter_ = 0;
    applyAudioRate(r);
    // A reducer switched on before this start begins from a clean history.
    if (noiseReduction_.enabled())
        noiseReduction_.lms().configure(AudioNoiseReduction::kLmsTaps, AudioNoiseReduction::kLmsDelay,
                                        noiseReduction_.lms().level());
    audioOutput_.start(r, audioDeviceUID);

    // The cursor only once nothing can fail: a start refused on the way leaves none behind.
    ringBuffer_->enableDemodReader();
    // Must be set before the thread runs, since its loop ends as soon as it finds the flag false.
    running_.store(true, std::memory_order_release);
    thread_ = std::move(*worker).run([this] { threadMain(); });
    logf("DemodProcessor: Started — offset {} Hz, rate {} Hz", static_cast<long long>(std::floor(demodOffset)),
         static_cast<long long>(std::floor(inputRate)));
    return true;
}

// Refits everything that depends on the demodulated audio rate. It needs blockSize_, and it runs
// from start or on the worker between blocks, so no block is using the resampler it replaces.
void DemodProcessor::applyAudioRate(double r) {
    demodOutputRate_.store(r, std::memory_order_relaxed);
    squelch_.configure(r);
    const int b = blockSize_ + FastFIR::maxOutputBurst;
    // The most samples one block can become: a target rate four times the audio rate needs 4 × b.
    // The factor never drops below 1, and 256 samples are added as margin.
    const auto maxOut = static_cast<std::size_t>(std::floor(std::max(AudioOutput::TARGET_RATE / r, 1.0) * b)) + 256;
    resampler_ = std::make_unique<FractResampler>(b);
    if (resampleBuf_.size() < maxOut) resampleBuf_.assign(maxOut, 0.0f);
    logf("FractResampler: maxInput={} maxOutput={} demodRate={} ratio={:.4f}", b, maxOut, static_cast<long long>(r),
         r / AudioOutput::TARGET_RATE);
    // The web ring receives the audio before resampling, so it must be told this rate and not the
    // device's.
    if (webAudioBuffer_) webAudioBuffer_->setSampleRate(r);
}

// Can be called repeatedly; it does nothing without a running flag or a thread to join. The worker
// uses the audio output, the ring and the buffers, so it is joined before they go. Do not call
// this on the worker, for example from a chirp profile callback, because it would wait for itself.
void DemodProcessor::stop() {
    if (!running_.load(std::memory_order_acquire) && !thread_.joinable()) return;
    running_.store(false, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    audioOutput_.stop();
    if (ringBuffer_) ringBuffer_->disableDemodReader();
    ringBuffer_.reset();
    iqBuffer_.clear();
    iqBuffer_.shrink_to_fit();
    audioBuffer_.clear();
    audioBuffer_.shrink_to_fit();
    logLine("DemodProcessor: Stopped");
}

void DemodProcessor::updateSettings(const Settings& settings) {
    // Configuring can change rates and rebuild the resampler, so while the worker runs it is left
    // to applyPending.
    if (running_.load(std::memory_order_acquire))
        pendingSettings_.post(settings);
    else
        settings_ = settings;
}

void DemodProcessor::updateOffset(double offsetHz) {
    if (!std::isfinite(offsetHz)) return;  // never reaches the oscillator
    // Stored as well as passed on, so a later reconfiguration in applyPending starts from the
    // latest offset and not from the one given to start.
    demodOffset_.store(offsetHz, std::memory_order_relaxed);
    demodulator_.updateOffset(offsetHz);
}

void DemodProcessor::updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay) {
    const AGCSettings a{agcOn, useHang, threshold, manualGain, slope, decay};
    if (running_.load(std::memory_order_acquire)) {
        pendingAGC_.post(a);
    } else {
        // Remembered so that reapplyAfterConfigure can set it again; while running, applyPending
        // records it on the worker instead.
        agcSettings_ = a;
        demodulator_.updateAGC(agcOn, useHang, threshold, manualGain, slope, decay);
    }
}

void DemodProcessor::updateNoiseBlanker(NBMode mode, float threshold, double sampleRate) {
    if (running_.load(std::memory_order_acquire))
        pendingBlanker_.post(BlankerSettings{mode, threshold, sampleRate});
    else
        demodulator_.setupNoiseBlanker(mode, threshold, sampleRate);
}

void DemodProcessor::setDoppler(bool enabled, double freqHz, double rateHzPerSec) {
    if (!std::isfinite(freqHz) || !std::isfinite(rateHzPerSec)) {
        dopplerEnabled_.store(false, std::memory_order_release);
        return;
    }
    // The figures are stored before the flag is released, and processBlock reads the flag first,
    // so a block that sees the correction newly enabled also sees its figures. A value that is not
    // finite switches the correction off and leaves the old figures in place.
    dopplerFreqHz_.store(freqHz, std::memory_order_relaxed);
    dopplerRateHz_.store(rateHzPerSec, std::memory_order_relaxed);
    dopplerEnabled_.store(enabled, std::memory_order_release);
}

// True means the request was accepted. The sounder can still refuse it later, for instance if the
// channel rate gives less than one sample per period.
bool DemodProcessor::startChirp(double bwHz, double prf) {
    if (!std::isfinite(bwHz) || !std::isfinite(prf) || prf <= 0) return false;
    const ChirpSettings c{true, bwHz, prf};
    if (running_.load(std::memory_order_acquire))
        pendingChirp_.post(c);
    else
        applyChirp(c);
    return true;
}

void DemodProcessor::stopChirp() {
    // Done at once on the caller's thread, so that no new period is taken in while the request
    // waits; the worker then also removes the tap.
    chirp_.resetChirpState();
    if (running_.load(std::memory_order_acquire))
        pendingChirp_.post(ChirpSettings{false, 0, 0});
    else
        applyChirp(ChirpSettings{false, 0, 0});
}

// Posted because building the replica reads the period length and rate that configureChirp writes
// on the worker. While running, the replica is therefore built on the worker too.
void DemodProcessor::setChirpPhaseOffsetMs(double ms) {
    if (!std::isfinite(ms)) return;
    if (running_.load(std::memory_order_acquire))
        pendingChirpOffset_.post(ms);
    else
        chirp_.setChirpPhaseOffsetMs(ms);
}

// The AGC figures are set again after each successful configure. The sounder is rebuilt only if
// the channel rate changed, since its period length and tap size depend on that rate; otherwise it
// keeps its unfinished period and its profile count.
void DemodProcessor::reapplyAfterConfigure(double previousDemodRate) {
    if (agcSettings_) {
        const AGCSettings& a = *agcSettings_;
        demodulator_.updateAGC(a.agcOn, a.useHang, a.threshold, a.manualGain, a.slope, a.decay);
    }
    if (chirpSettings_.on && demodulator_.demodRate() != previousDemodRate) applyChirp(chirpSettings_);
}

void DemodProcessor::applyChirp(const ChirpSettings& c) {
    // Kept even when there is no channel rate yet, so that a later configure can apply it through
    // reapplyAfterConfigure.
    chirpSettings_ = c;
    if (!c.on) {
        chirp_.resetChirpState();
        demodulator_.disableChirpTap();
        return;
    }
    const double rate = demodulator_.demodRate();
    if (!(rate > 0)) return;
    chirpRate_ = rate;
    demodulator_.enableChirpTap(chirpTapCapacity(rate, c.prf));
    chirp_.resetChirpState();
    // Enabled last and only on success, when the tap, the buffers and the replica match the
    // current rate.
    if (chirp_.configureChirp(c.bwHz, c.prf, rate)) chirp_.setChirpEnabled(true);
}

// Room for three sweep periods within fixed bounds: 48000 S/s at prf 1 gives 144000, while prf 10
// needs only 14400 and gets the floor of 65536. Values that are not finite are caught first,
// because converting NaN to an integer is undefined.
std::size_t DemodProcessor::chirpTapCapacity(double rate, double prf) {
    constexpr double kFloor = 65536, kCeiling = 1 << 28;  // a ceiling keeps an absurd PRF from asking for gigabytes
    if (!(rate > 0) || !(prf > 0) || !std::isfinite(rate) || !std::isfinite(prf)) return static_cast<std::size_t>(kFloor);
    const double perPeriod = std::floor(rate / prf);
    return static_cast<std::size_t>(std::clamp(3 * perPeriod, kFloor, kCeiling));
}

// The order matters: settings come first because they fix the channel rate, then the chirp that is
// sized by it, then the offset for that chirp, and last the measurement, which needs chirpRate_.
void DemodProcessor::applyPending() {
    if (auto s = pendingSettings_.take()) {
        settings_ = *s;
        const double before = demodulator_.outputSampleRate();
        const double beforeDemodRate = demodulator_.demodRate();
        if (demodulator_.configure(inputSampleRate_, demodOffset_.load(std::memory_order_relaxed), s->deviation,
                                   s->bandwidth, s->loCut, s->hiCut, s->demodType, s->cwPitch)) {
            reapplyAfterConfigure(beforeDemodRate);
            channelRate_.store(demodulator_.demodRate(), std::memory_order_relaxed);
            const double r = demodulator_.outputSampleRate();
            // The resampler and the squelch are rebuilt only when the audio rate really changed.
            if (r != before) applyAudioRate(r);
        } else {
            logLine("DemodProcessor: The demodulator refused the new settings; audio stays silent until valid ones");
        }
    }
    if (auto a = pendingAGC_.take()) {
        agcSettings_ = *a;
        demodulator_.updateAGC(a->agcOn, a->useHang, a->threshold, a->manualGain, a->slope, a->decay);
    }
    if (auto nb = pendingBlanker_.take()) demodulator_.setupNoiseBlanker(nb->mode, nb->threshold, nb->sampleRate);
    if (auto c = pendingChirp_.take()) applyChirp(*c);
    if (auto ms = pendingChirpOffset_.take()) chirp_.setChirpPhaseOffsetMs(*ms);
    if (measureRequested_.exchange(false, std::memory_order_acq_rel)) beginChirpMeasure();
}

void DemodProcessor::threadMain() {
    setCurrentThreadName("DemodProcessor");
    requestRealtimePriority("DemodProcessor", 5);
    // A quarter of a block's duration, at least 50 µs: 4096 samples at 2 MS/s last 2048 µs, so the
    // thread sleeps 512 µs.
    const auto idle = std::chrono::microseconds(
        std::max(static_cast<long long>(std::floor(blockSize_ / inputSampleRate_ * 250000.0)), 50LL));
    while (running_.load(std::memory_order_acquire)) {
        applyPending();
        bool any = false;
        // Works through a backlog without sleeping. Requests are taken after each block, so they
        // need not wait for the backlog to end, and a stop takes effect after the current block.
        while (running_.load(std::memory_order_acquire) &&
               ringBuffer_->readDemod(blockSize_, iqBuffer_.data()) == blockSize_) {
            any = true;
            processBlock(iqBuffer_.data());
            applyPending();
        }
        if (!any) std::this_thread::sleep_for(idle);
    }
}

// Also accepts a buffer other than iqBuffer_ and copies it first, because the Doppler correction
// works in place. The size checks restore the buffers that stop released.
void DemodProcessor::processBlock(const float* input) {
    const auto n = static_cast<std::size_t>(blockSize_);
    if (iqBuffer_.size() < 2 * n) iqBuffer_.assign(2 * n, 0.0f);
    if (audioBuffer_.size() < n + FastFIR::maxOutputBurst) audioBuffer_.assign(n + FastFIR::maxOutputBurst, 0.0f);
    if (input != iqBuffer_.data()) std::copy(input, input + 2 * n, iqBuffer_.data());
    float* iq = iqBuffer_.data();
    float* audio = audioBuffer_.data();

    if (dopplerEnabled_.load(std::memory_order_acquire)) {
        const double f = dopplerFreqHz_.load(std::memory_order_relaxed), rate = dopplerRateHz_.load(std::memory_order_relaxed);
        if (f != 0 || rate != 0) dopplerNCO_.apply(iq, static_cast<int64_t>(n), inputSampleRate_, f, rate);
    }

    // May be 0 when the channel filter has not gathered enough input; the meter, the taps and the
    // chirp path below still run.
    const std::size_t m = demodulator_.process(iq, n, audio);
    const bool aux = auxEnabled_.load(std::memory_order_relaxed);
    // Every block, whether or not the channel filter handed on audio this time, so the meter
    // and the carrier squelch follow the input at the block rate.
    for (int i = 0; i < levelStepsPerBlock_; ++i) squelch_.measure(demodulator_.preAGCLevel());
    if (m >= 1) {
        const double r = demodulator_.outputSampleRate();
        squelch_.process(audio, m, demodulator_.demodType() == FMDemodulator::DemodType::fm);
        noiseReduction_.process(audio, m, r);

        if (resampler_ && !resampleBuf_.empty()) {
            if (resampleBuf_.size() >= m) {
                // Audio rate over device rate, nudged by the rate lock: a quarter of the target
                // gives 0.25, and a correction of 0.001 makes it 0.25025. The lower bound keeps
                // the ratio positive whatever the correction.
                const double ratio = std::max(r / AudioOutput::TARGET_RATE * (1.0 + audioOutput_.rateCorrection()), 0.01);
                const auto k = resampler_->resample(audio, static_cast<int64_t>(m), resampleBuf_.data(),
                                                    static_cast<int64_t>(resampleBuf_.size()), ratio);
                if (k >= 1) {
                    audioOutput_.ringBuffer().write(resampleBuf_.data(), static_cast<int>(k));
                    audioOutput_.updateRateLock(static_cast<int>(k));
                }
            }
        } else {
            audioOutput_.ringBuffer().write(audio, static_cast<int>(m));
        }
        if (webAudioBuffer_) webAudioBuffer_->write(audio, static_cast<int>(m));
        if (aux) auxAudioAccum_.insert(auxAudioAccum_.end(), audio, audio + m);
    }
    // The display taps are refreshed at every second block.
    if (aux && ++auxFrameCounter_ >= 2) {
        auxFrameCounter_ = 0;
        updateTaps();
    }
    if (chirp_.chirpEnabled()) {
        // One drain serves both the sounder and a running slope capture, so both see the same
        // samples.
        const auto tap = demodulator_.chirpTapDrain();
        if (tap.size() >= 2) chirp_.feedChirpIQ(tap.data(), tap.size() / 2);
        if (measureActive_) feedChirpMeasure(tap);
    }
    blocksProcessed_.fetch_add(1, std::memory_order_relaxed);
}

// True means the capture was requested. Requests made before the next block boundary merge into
// one, and one made during a capture starts it afresh.
bool DemodProcessor::startChirpMeasure() {
    // The receive path is configured (and its rate known) once the sounder is enabled.
    if (!chirp_.chirpEnabled() || !(channelRate() > 0)) return false;
    // The capture belongs to the demodulation thread: it starts at the next block boundary.
    if (running_.load(std::memory_order_acquire))
        measureRequested_.store(true, std::memory_order_release);
    else
        beginChirpMeasure();
    return true;
}

void DemodProcessor::setChirpMeasureCallback(std::function<void(double)> callback) {
    std::lock_guard lock(measureShared_->lock);
    measureShared_->callback = std::move(callback);
}

void DemodProcessor::beginChirpMeasure() {
    if (!(chirpRate_ > 0)) return;
    // Three segments of floor(rate) samples, the segment length analyseChirpSlope uses: 48000 S/s
    // needs 144000 complex samples, or 288000 floats. Reserving them here avoids reallocation
    // while blocks are processed.
    measureSamplesNeeded_ = 3 * static_cast<std::size_t>(std::floor(chirpRate_));
    measureBuf_.clear();
    measureBuf_.reserve(2 * measureSamplesNeeded_);
    measureActive_ = true;
    logf("ChirpMeasure: Starting capture ({} complex samples at {} Hz)", measureSamplesNeeded_, formatDescription(chirpRate_));
}

void DemodProcessor::feedChirpMeasure(const std::vector<float>& tap) {
    const std::size_t want = 2 * measureSamplesNeeded_;
    std::size_t take = std::min(want - measureBuf_.size(), tap.size());
    take -= take % 2;
    measureBuf_.insert(measureBuf_.end(), tap.begin(), tap.begin() + static_cast<std::ptrdiff_t>(take));
    if (measureBuf_.size() < want) return;
    measureActive_ = false;
    // The analysis takes a copy and runs on the work queue, so it does not hold up the audio and a
    // new capture can begin meanwhile. It reports on the main queue, and alive is tested again
    // there because the processor may have gone during the analysis.
    WorkQueue::shared().post([shared = measureShared_, capture = measureBuf_, rate = chirpRate_] {
        {
            std::lock_guard lock(shared->lock);
            if (!shared->alive) return;
        }
        const double slope = analyseChirpSlope(capture, rate);
        MainQueue::shared().post([shared, slope] {
            if (slope != 0)
                logLine(fmt::format("ChirpMeasure: Measured slope = {:.6f} kHz/s", slope));
            else
                logLine("ChirpMeasure: No slope found in the capture");
            std::function<void(double)> callback;
            {
                std::lock_guard lock(shared->lock);
                if (!shared->alive) return;
                // Copied under the lock and called outside it, so the callback may install another
                // one.
                callback = shared->callback;
            }
            if (callback) callback(slope);
        });
    });
}

// Splits the capture into segments of about one second, follows the strongest frequency through
// each in 512-point frames, 128 samples apart, and fits a straight line to it by least squares.
// Returns the mean slope in kHz/s, or 0 if no segment gave one.
double DemodProcessor::analyseChirpSlope(const std::vector<float>& iq, double rate) {
    constexpr int kFrame = 512, kHop = 128;
    const auto r = static_cast<std::int64_t>(std::floor(rate));
    const auto total = static_cast<std::int64_t>(iq.size() / 2);
    std::vector<double> slopes;
    std::vector<float> window(kFrame);
    for (int n = 0; n < kFrame; ++n)
        window[static_cast<std::size_t>(n)] = static_cast<float>(0.8165 * (1 - std::cos(2 * std::numbers::pi * n / kFrame)));
    std::vector<double> power(kFrame);
    // The test for r ≥ 1 also ends the loop: with r = 0 the segments would never reach the end of
    // the capture.
    for (std::int64_t s = 0; r >= 1 && (s + 1) * r <= total; ++s) {
        if (r < 1792) continue;
        auto buf = makeComplexBuffer(kFrame);
        FFTWPlan plan(kFrame, buf.get(), buf.get(), FFTW_FORWARD, FFTW_ESTIMATE);
        if (!plan) continue;
        double st = 0, sf = 0, stt = 0, stf = 0;
        std::int64_t points = 0;
        // The last frame still ends inside its own segment, so no fit mixes samples from two
        // segments.
        const std::int64_t frames = (r - kFrame) / kHop;
        for (std::int64_t f = 0; f <= frames; ++f) {
            const float* x = iq.data() + 2 * (s * r + kHop * f);
            for (int n = 0; n < kFrame; ++n) {
                buf[n][0] = x[2 * n] * window[static_cast<std::size_t>(n)];
                buf[n][1] = x[2 * n + 1] * window[static_cast<std::size_t>(n)];
            }
            plan.execute();
            int peak = 0;
            for (int m = 0; m < kFrame; ++m) {
                power[static_cast<std::size_t>(m)] = static_cast<double>(buf[m][0]) * buf[m][0] + static_cast<double>(buf[m][1]) * buf[m][1];
                if (power[static_cast<std::size_t>(m)] > power[static_cast<std::size_t>(peak)]) peak = m;
            }
            const double y1 = power[static_cast<std::size_t>(peak)];
            // A frame of silence has no strongest frequency and adds no point to the fit.
            if (!(y1 > 0)) continue;
            const double y0 = peak == 0 ? y1 : power[static_cast<std::size_t>(peak - 1)];
            const double y2 = peak == 0 ? power[1] : peak == kFrame - 1 ? y1 : power[static_cast<std::size_t>(peak + 1)];
            const double d = y0 - 2 * y1 + y2;
            // Refines the peak between bins with a parabola through it and its neighbours. Powers
            // 2, 4, 3 give d = −3 and an offset of 0.17 bin towards the larger neighbour.
            double b = peak + (d != 0 ? 0.5 * (y0 - y2) / d : 0.0);
            // Bins above 256 stand for negative frequencies: at 51200 S/s, where a bin is 100 Hz,
            // bin 500 becomes −12, or −1200 Hz.
            if (b > kFrame / 2) b -= kFrame;
            // Time counts from the start of the segment; a constant shift would alter only the
            // intercept, which is not used.
            const double t = static_cast<double>(kHop * f) / rate, fr = rate * b / kFrame;
            st += t;
            sf += fr;
            stt += t * t;
            stf += t * fr;
            ++points;
        }
        // At least 21 points need 512 + 20 × 128 = 3072 samples per segment, so lower rates yield
        // no slope.
        if (points < 21) continue;
        const auto n = static_cast<double>(points);
        const double det = n * stt - st * st;
        if (std::fabs(det) <= 1e-20) continue;
        // The least-squares slope in Hz/s, divided by 1000 for kHz/s. The check above avoids
        // dividing by a vanishing determinant.
        slopes.push_back((n * stf - st * sf) / det / 1000.0);
    }
    if (slopes.empty()) return 0;
    double sum = 0;
    std::string list;
    for (double v : slopes) {
        sum += v;
        list += (list.empty() ? "" : ", ") + fmt::format("{:.3f}", v);
    }
    const double mean = sum / static_cast<double>(slopes.size());
    logLine(fmt::format("ChirpMeasure: {} measurements, slopes: {}, avg={:.6f} kHz/s", slopes.size(), list, mean));
    return mean;
}

void DemodProcessor::updateTaps() {
    // 512 pairs exactly fill the 1024 floats that the constructor gave auxIQBuf_.
    const std::size_t c = demodulator_.copyLastFilteredIQ(auxIQBuf_.data(), 512);
    if (c >= 1) {
        std::vector<std::array<float, 2>> points(c);
        for (std::size_t i = 0; i < c; ++i) points[i] = {auxIQBuf_[2 * i], auxIQBuf_[2 * i + 1]};
        std::lock_guard lock(auxIQLock_);
        // The points are built before the lock is taken, so a reader waits only for the move.
        auxIQPoints_ = std::move(points);
    }
    // Too little audio for a frame: the samples stay and add up until a later call.
    if (auxAudioAccum_.size() < kAuxFrame) return;
    std::vector<float> frame(auxAudioAccum_.end() - kAuxFrame, auxAudioAccum_.end());
    {
        std::lock_guard lock(auxAudioScopeLock_);
        auxAudioScopeResult_ = frame;
    }
    auxAudioAccum_.erase(auxAudioAccum_.begin(), auxAudioAccum_.end() - kAuxBins);

    // Made on first use and then kept. The plan is tied to this buffer, so the two must be
    // replaced together.
    if (!auxFFTBuf_) {
        auxFFTBuf_ = makeComplexBuffer(kAuxFrame);
        auxAudioFFTPlan_ = FFTWPlan(kAuxFrame, auxFFTBuf_.get(), auxFFTBuf_.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    }
    if (!auxAudioFFTPlan_) return;
    for (int i = 0; i < kAuxFrame; ++i) {
        const double w = 0.8165 * (1 - std::cos(2 * std::numbers::pi * i / kAuxFrame));
        auxFFTBuf_[i][0] = static_cast<float>(frame[static_cast<std::size_t>(i)] * w);
        auxFFTBuf_[i][1] = 0;
    }
    auxAudioFFTPlan_.execute();
    std::vector<float> spectrum(kAuxBins);
    for (int k = 0; k < kAuxBins; ++k) {
        const double a = std::hypot(auxFFTBuf_[k][0], auxFFTBuf_[k][1]) / 128.0;
        // The floor meets the formula without a step, since 20·log10(1e-10) is −200, and silence
        // does not give minus infinity.
        spectrum[static_cast<std::size_t>(k)] = a > 1e-10 ? static_cast<float>(20 * std::log10(a)) : -200.0f;
    }
    spectrum[0] = spectrum[1];  // hides the DC term
    std::lock_guard lock(auxAudioFFTLock_);
    auxAudioFFTResult_ = std::move(spectrum);
}

// The three getters return copies made under the lock of their own result, so a caller can use
// them while the worker publishes new ones.
std::vector<std::array<float, 2>> DemodProcessor::getIQScatterPoints() const {
    std::lock_guard lock(auxIQLock_);
    return auxIQPoints_;
}
std::vector<float> DemodProcessor::getAudioFFTSpectrum() const {
    std::lock_guard lock(auxAudioFFTLock_);
    return auxAudioFFTResult_;
}
std::vector<float> DemodProcessor::getAudioScopeBuffer() const {
    std::lock_guard lock(auxAudioScopeLock_);
    return auxAudioScopeResult_;
}

}  // namespace bm
