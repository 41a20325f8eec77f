// The direction finder's thread: four-channel read, mixing, decimation, covariance, Bartlett
// spectrum, peaks, and the built-in test source.
#include "decoders/doa/doa_processor.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <system_error>

namespace bm {

namespace {
constexpr double kTwoPi = 2 * std::numbers::pi;

// A peak that moves by more than this is a change worth a log line; less is the jitter of
// successive estimates.
constexpr float kLogAzimuthStepDeg = 2;

float azimuthDistance(float a, float b) {
    const float d = std::fmod(std::abs(a - b), 360.0f);
    return std::min(d, 360.0f - d);
}
}  // namespace

DOAProcessor::DOAProcessor() {
    clock = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
}

DOAProcessor::~DOAProcessor() { stop(); }

bool DOAProcessor::start(std::vector<std::shared_ptr<IQRingBuffer>> ringBuffers, double inputRate, double demodOffset,
                         double centerFreq, const ArrayConfig& config) {
    if (ringBuffers.size() < static_cast<size_t>(channelCount)) {
        logf("DOAProcessor: Need 4 ring buffers, got {}", ringBuffers.size());
        return false;
    }
    if (running()) return true;
    // A source without a known rate (not yet connected) gives no ladder and no test tone.
    if (!(inputRate > 0) || !std::isfinite(inputRate)) {
        logf("DOAProcessor: Invalid input rate {}", formatDescription(inputRate));
        return false;
    }
    for (int ch = 0; ch < channelCount; ++ch)
        if (!ringBuffers[ch]) {
            logf("DOAProcessor: Need 4 ring buffers, got {}", ch);
            return false;
        }
    // The thread first: a start refused for want of one sets nothing up and says nothing (its
    // caller does, once, however often it tries again).
    std::optional<ThreadReservation> worker = ThreadReservation::make();
    if (!worker) throw ThreadsRefused();
    ringBuffers.resize(channelCount);
    ringBuffers_ = std::move(ringBuffers);
    std::vector<const IQRingBuffer*> channels;
    for (const auto& ring : ringBuffers_) channels.push_back(ring.get());
    aligner_ = ChannelAligner(std::move(channels));
    inputSampleRate_ = inputRate;
    {
        std::lock_guard lock(configLock_);
        config_ = {demodOffset, centerFreq, config};
    }
    ncoPhases_ = {};
    steerDirty_ = true;
    steeringBuilt_ = false;
    testRotateLastTime_ = 0;
    loggedAzimuths_.reset();
    haveBlock_ = {};
    aligned_ = false;
    jumped_ = false;
    realignCount_ = 0;

    ladderPlan_ = doa::DOALadder::plan(inputRate);
    decimatedRate_ = inputRate / totalDecimation();
    logf("DOAProcessor: {} Hz → {} stages [{}] → {} Hz", formatDescription(inputRate), ladderPlan_.size(),
         doa::DOALadder::describe(ladderPlan_), formatDescription(decimatedRate_));
    for (int ch = 0; ch < channelCount; ++ch) {
        ladders_[ch].configure(inputRate, blockSize);
        iqBuffers_[ch].assign(2 * blockSize, 0.0f);
        mixBuffers_[ch].assign(2 * blockSize, 0.0f);
        testBuffers_[ch].assign(2 * blockSize, 0.0f);
    }

    // Read before the cursors start: every ring already holds this position.
    startPosition_ = std::numeric_limits<int64_t>::max();
    for (auto& ring : ringBuffers_) startPosition_ = std::min(startPosition_, ring->writePosition());
    for (auto& ring : ringBuffers_) ring->enableDOAReader();
    running_ = true;
    thread_ = std::move(*worker).run([this] { loop(); });
    logf("DOAProcessor: Started — rate={} Hz, offset={} Hz, decim={}×, output={} Hz", formatDescription(inputRate),
         formatDescription(demodOffset), totalDecimation(), formatDescription(decimatedRate_));
    return true;
}

void DOAProcessor::stop() {
    if (!running()) return;
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (auto& ring : ringBuffers_) ring->disableDOAReader();
    ringBuffers_.clear();
    aligner_ = ChannelAligner();
    for (int ch = 0; ch < channelCount; ++ch) {
        iqBuffers_[ch] = {};
        mixBuffers_[ch] = {};
        testBuffers_[ch] = {};
    }
    logLine("DOAProcessor: Stopped");
}

void DOAProcessor::updateConfig(double demodOffset, double centerFreq, const ArrayConfig& config) {
    std::lock_guard lock(configLock_);
    if (config.radiusMeters != config_.arrayConfig.radiusMeters) steerDirty_ = true;
    config_ = {demodOffset, centerFreq, config};
}

DOAResult DOAProcessor::getResult() const {
    std::lock_guard lock(resultLock_);
    return result_;
}

void DOAProcessor::loop() {
    setCurrentThreadName("DOAProcessor");
    logLine("DOAProcessor: Thread started");
    const int64_t len = 2 * int64_t{blockSize};
    while (running()) {
        if (!aligned_ && !alignChannels()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // A block is taken only when every channel has one: a channel that had its block
        // keeps it while the others are waited for, so no channel runs ahead of the others.
        bool all = true;
        int jumped = -1;
        for (int ch = 0; ch < channelCount && jumped < 0; ++ch) {
            if (!haveBlock_[ch]) {
                int64_t start = 0;
                if (ringBuffers_[ch]->readDOA(blockSize, iqBuffers_[ch].data(), &start) == blockSize) {
                    if (start != nextStart_[ch]) jumped = ch;
                    haveBlock_[ch] = true;
                    nextStart_[ch] = start + len;
                }
            }
            all = all && haveBlock_[ch];
        }
        if (jumped < 0 && all) {
            jumped = channelOutOfStep();
            if (jumped == ChannelAligner::notRecordedYet) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;  // the blocks are kept
            }
        }
        if (jumped >= 0) {
            // One ring moved on its own: the others would stay apart from it for good.
            const int64_t n = ++realignCount_;
            if (n <= 3 || n % 100 == 0)
                logf("DOAProcessor: Channel {} skipped ahead (reader behind or stream restarted) — realigning all "
                     "channels (#{})",
                     jumped, n);
            haveBlock_ = {};
            aligned_ = false;
            jumped_ = true;
            continue;
        }
        if (!all) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        haveBlock_ = {};
        processBlock();
    }
    logLine("DOAProcessor: Thread ended");
}

// Rings of separate receivers lose packets on their own: the four blocks must start and end at
// the same moment, or a loss inside a block would mix two moments on one channel.
int DOAProcessor::channelOutOfStep() const {
    const int64_t len = 2 * int64_t{blockSize};
    std::array<int64_t, channelCount> starts{};
    for (int ch = 0; ch < channelCount; ++ch) starts[ch] = nextStart_[ch] - len;
    return aligner_.outOfStep(starts, len);
}

bool DOAProcessor::alignChannels() {
    const int64_t len = 2 * int64_t{blockSize};
    std::optional<std::vector<int64_t>> target;
    if (!aligner_.timed() && !jumped_) {
        // One writer fills all four in lockstep: from where they stood at start, so no block is
        // missed. Known once every ring has a block (timestamps, if any, come with it).
        const int64_t w = aligner_.commonEnd();
        if (w < startPosition_) {
            jumped_ = true;  // reset since the start
        } else {
            if (w < startPosition_ + len) return false;
            target = std::vector<int64_t>(channelCount, startPosition_);
        }
    }
    // Otherwise the newest moment every ring holds starts the next blocks.
    if (!target) target = aligner_.commonStarts(len, ChannelAligner::Anchor::packetStart);
    if (!target) return false;
    for (int ch = 0; ch < channelCount; ++ch) {
        ringBuffers_[ch]->seekDOAReader((*target)[ch]);
        nextStart_[ch] = (*target)[ch];
    }
    aligned_ = true;
    return true;
}

void DOAProcessor::mix(int ch, const Config& cfg, float* out) {
    const float* in = iqBuffers_[ch].data();
    const double omega = -kTwoPi * cfg.demodOffset / inputSampleRate_;
    const double phi = ncoPhases_[ch];
    for (int n = 0; n < blockSize; ++n) {
        const double a = phi + omega * n;
        const double c = std::cos(a), s = std::sin(a);
        const double i = in[2 * n], q = in[2 * n + 1];
        out[2 * n] = static_cast<float>(i * c - q * s);
        out[2 * n + 1] = static_cast<float>(i * s + q * c);
    }
    ncoPhases_[ch] = std::fmod(phi + blockSize * omega, kTwoPi);
}

void DOAProcessor::synthesizeTest(const Config& cfg, int n) {
    (void)cfg;
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    const double az = testAzimuthDeg.load(std::memory_order_relaxed);
    for (int k = 0; k < channelCount; ++k) {
        const double phase = doa::elementPhase(k, az * std::numbers::pi / 180, doa::testRadiusWavelengths,
                                               DOAScanMode::azimuthOnly);
        float* out = testBuffers_[k].data();
        for (int s = 0; s < n; ++s) {
            const double psi = phase + kTwoPi * 1000.0 * s / decimatedRate_;
            const float noise = u(noise_);
            out[2 * s] = static_cast<float>(10000 * std::cos(psi)) + noise;
            out[2 * s + 1] = static_cast<float>(10000 * std::sin(psi)) + noise;
        }
    }
}

void DOAProcessor::processBlock() {
    Config cfg;
    {
        std::lock_guard lock(configLock_);
        cfg = config_;
    }
    const int n = blockSize / totalDecimation();
    if (n <= 0) return;

    std::array<const float*, channelCount> decimated{};
    const bool mixing = std::abs(cfg.demodOffset) >= 0.1;
    for (int ch = 0; ch < channelCount; ++ch) {
        const float* in = iqBuffers_[ch].data();
        if (mixing) {
            mix(ch, cfg, mixBuffers_[ch].data());
            in = mixBuffers_[ch].data();
        }
        decimated[ch] = ladders_[ch].run(in, blockSize).data();
    }

    bool test = testAzimuthDeg.load(std::memory_order_relaxed) >= 0;
    if (test) {
        const double period = testRotatePeriodSec.load(std::memory_order_relaxed);
        if (testRotate.load(std::memory_order_relaxed) && period > 0.01) {
            const double t = clock();
            if (testRotateLastTime_ > 0) {
                double az = testAzimuthDeg.load(std::memory_order_relaxed);
                double next = std::fmod(az + (t - testRotateLastTime_) * 360 / period, 360.0);
                if (next < 0) next += 360;
                // A value the panel wrote meanwhile wins over the step.
                testAzimuthDeg.compare_exchange_strong(az, next, std::memory_order_relaxed);
                steerDirty_ = true;
            }
            testRotateLastTime_ = t;
        } else {
            testRotateLastTime_ = 0;
        }
        synthesizeTest(cfg, n);
        for (int ch = 0; ch < channelCount; ++ch) decimated[ch] = testBuffers_[ch].data();
    }

    estimator_.accumulate(decimated, n);
    if (estimator_.snapshots() < snapshotCount) return;

    const double radius = cfg.arrayConfig.radiusMeters;
    const bool rebuild = steerDirty_.exchange(false) || !steeringBuilt_ || test || lastSteerTest_ ||
                         cfg.centerFrequency != lastSteerFreq_ || radius != lastSteerRadius_ ||
                         cfg.arrayConfig.northOffsetDeg != lastSteerNorth_ || cfg.arrayConfig.scanMode != lastSteerMode_;
    if (rebuild) {
        const double rw = test ? doa::testRadiusWavelengths : doa::radiusInWavelengths(radius, cfg.centerFrequency);
        steering_ = doa::buildSteering(rw, cfg.arrayConfig.northOffsetDeg, cfg.arrayConfig.scanMode);
        steeringBuilt_ = true;
        lastSteerFreq_ = cfg.centerFrequency;
        lastSteerRadius_ = radius;
        lastSteerNorth_ = cfg.arrayConfig.northOffsetDeg;
        lastSteerMode_ = cfg.arrayConfig.scanMode;
        lastSteerTest_ = test;
    }
    publish(estimator_.estimate(steering_), cfg);
}

void DOAProcessor::publish(std::vector<float> spectrum, const Config& cfg) {
    float maxV = -200, minV = 200;
    for (float v : spectrum) {
        maxV = std::max(maxV, v);
        minV = std::min(minV, v);
    }
    std::vector<DOAPeak> peaks = doa::findPeaks(spectrum, cfg.arrayConfig.scanMode);

    int version;
    {
        std::lock_guard lock(resultLock_);
        version = result_.version;
    }
    // Hundreds of estimates a second: the line is for a change in what was found (a peak come,
    // gone or moved), not for each estimate.
    std::vector<float> azimuths;
    for (const DOAPeak& p : peaks) azimuths.push_back(p.azimuth);
    std::sort(azimuths.begin(), azimuths.end());
    const auto moved = [&] {
        if (!loggedAzimuths_ || loggedAzimuths_->size() != azimuths.size()) return true;
        for (std::size_t i = 0; i < azimuths.size(); ++i)
            if (azimuthDistance(azimuths[i], (*loggedAzimuths_)[i]) > kLogAzimuthStepDeg) return true;
        return false;
    };
    if (moved()) {
        loggedAzimuths_ = azimuths;
        std::string list;
        for (const DOAPeak& p : peaks)
            list += fmt::format("{}{:.0f}°={:.0f}dB", list.empty() ? "" : ", ", p.azimuth, p.power);
        if (peaks.empty()) list = "none";
        logf("DOA beamformer: max={:.0f} min={:.0f} peaks=[{}] N={:.1f} NE={:.1f} E={:.1f} SE={:.1f} S={:.1f} W={:.1f}",
             maxV, minV, list, spectrum[0], spectrum[45], spectrum[90], spectrum[135], spectrum[180], spectrum[270]);
    }
    DOAResult r;
    r.signalCount = static_cast<int>(peaks.size());
    r.peaks = std::move(peaks);
    r.azSpectrum = std::move(spectrum);
    r.noiseFloor = minV;
    r.version = version + 1;
    std::lock_guard lock(resultLock_);
    result_ = std::move(r);
}

}  // namespace bm
