// Set-up and block processing of the all-mode demodulator.
#include "demod/fm_demodulator.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace bm {
namespace {

// Turns blocks of raw I/Q into audio. `configure` derives the rates and the settings of the later
// stages from the input rate and the channel figures; `process` then sends a block through
// blanker, shifter, ladder, passband filter, AGC, detector and audio halving. `configured_` gates
// `process`, so a refused set-up yields no output. `fastFIRBuf_` carries the filtered channel and
// is rewritten in place by the AGC, so what it holds depends on when it is read. Separate mutexes
// let other threads change the blanker or the chirp tap between steps of a block.
long long truncated(double v) { return static_cast<long long>(v); }

}  // namespace

FMDemodulator::DemodType FMDemodulator::typeFor(DemodMode mode) {
    switch (mode) {
        case DemodMode::am: return DemodType::am;
        case DemodMode::usb: return DemodType::usb;
        case DemodMode::lsb: return DemodType::lsb;
        case DemodMode::cw: return DemodType::cw;
        case DemodMode::sam: return DemodType::sam;
        case DemodMode::off:
        case DemodMode::nfm:
        case DemodMode::wfm: return DemodType::fm;
    }
    // Reached for a value that matches no case above, which then counts as FM.
    return DemodType::fm;
}

std::string_view FMDemodulator::label(DemodType type) {
    switch (type) {
        case DemodType::fm: return "FM";
        case DemodType::am: return "AM";
        case DemodType::usb: return "USB";
        case DemodType::lsb: return "LSB";
        case DemodType::cw: return "CW";
        case DemodType::sam: return "SAM";
    }
    return "FM";
}

// Provisional DC-blocker coefficient; `configure` replaces the whole blocker with one computed for
// the demodulation rate.
FMDemodulator::FMDemodulator() { am_.dc.alpha = 0.99f; }

// Halves the block until it fits the time limit. At 62,500 S/s the limit is 312.5 samples, so 1024
// → 512 → 256, unless `FastFIR::minOutputBlock` stops it earlier.
int FMDemodulator::filterOutputBlockFor(double demodRate) {
    int block = static_cast<int>(FastFIR::maxOutputBurst);
    while (block > FastFIR::minOutputBlock && block > kMaxFilterBlockSeconds * demodRate) block /= 2;
    return block;
}

bool FMDemodulator::configure(double inputRate, double demodOffset, double deviation, double bandwidth,
                              double loCut, double hiCut, DemodType type, double cwPitch) {
    // NaN compares false with everything, so the `<= 0` tests below would let it through without
    // this check.
    const bool finite = std::isfinite(inputRate) && std::isfinite(demodOffset) && std::isfinite(deviation) &&
                        std::isfinite(bandwidth) && std::isfinite(loCut) && std::isfinite(hiCut) &&
                        std::isfinite(cwPitch);
    if (!finite || inputRate <= 0 || deviation <= 0) {
        logf("Demodulator[{}]: refused input rate {} Hz, deviation {} Hz, bandwidth {} Hz", label(type), inputRate,
             deviation, bandwidth);
        // Also disables a demodulator that an earlier call had set up; its old rates and filters
        // stay in place but `process` returns 0.
        configured_ = false;
        return false;
    }
    inputSampleRate_ = inputRate;
    demodOffset_.store(demodOffset, std::memory_order_relaxed);
    maxDeviation_ = deviation;
    maxBandwidth_ = bandwidth;
    loCut_ = loCut;
    hiCut_ = hiCut;
    demodType_ = type;
    cwOffset_ = cwPitch;

    // Must come first: the demodulation rate follows from the decimation chosen here, and the
    // filter, AGC, detectors and audio stages are all sized from that rate. 2,000,000 S/s
    // decimated by 32 gives 62,500.
    ladder_.configure(inputRate, bandwidth);
    demodRate_ = inputRate / ladder_.totalDecimation();
    const int audioStages = AudioHalving::stagesFor(demodRate_);
    audioHalving_.configure(audioStages);
    // Each stage halves the rate, so two stages turn 250,000 S/s into 250,000 / 4 = 62,500.
    outputSampleRate_ = demodRate_ / static_cast<double>(1 << audioStages);

    shifter_.reset();
    fm_.reset();
    fm_.configure(maxDeviation_, demodRate_);
    const float dcAlpha = DcBlocker::alphaFor(demodRate_);
    am_.dc = DcBlocker{0.0f, dcAlpha};
    sam_.configure(demodRate_);
    sam_.dc = DcBlocker{0.0f, dcAlpha};

    fastFIR_.setOutputBlock(filterOutputBlockFor(demodRate_));
    // For CW, `process` leaves the carrier at the pitch instead of at zero, so the filter is given
    // the same offset.
    const double filterOffset = type == DemodType::cw ? cwOffset_ : 0.0;
    // An edge stepped past the other leaves no band to pass: silence, not the old filter.
    emptyPassband_ = !(loCut < hiCut);
    if (!emptyPassband_)
        fastFIR_.setupParameters(static_cast<float>(loCut), static_cast<float>(hiCut), static_cast<float>(filterOffset),
                                 static_cast<float>(demodRate_));
    agc_.setParameters(true, false, -100, 30, 0, 200, static_cast<float>(demodRate_));
    // Decided by deviation alone, whatever the type; `detect` consults this flag and `rdsEnabled_`
    // in its FM branch only.
    deemphasisEnabled_ = deviation >= kWideFMDeviation;
    if (deemphasisEnabled_) deemphasis_.configure(demodRate_);
    // The 57 kHz subcarrier needs the whole multiplex, so only wide FM at ≥ 114 kHz carries RDS.
    rdsEnabled_ = deviation >= kWideFMDeviation && demodRate_ >= 114'000.0;
    if (rdsEnabled_) rds_.configure(demodRate_);

    // Rates are cut toward zero for the log, so 62,500.7 prints as 62500; the stored values keep
    // their fractions.
    std::string line = fmt::format("Demodulator[{}]: {} Hz → {} stages [{}] → {} Hz", label(type), truncated(inputRate),
                                   ladder_.stages().size(), ladder_.describe(), truncated(demodRate_));
    if (audioStages >= 1)
        line += fmt::format(" → {}x audio decim → {} Hz audio", audioStages, truncated(outputSampleRate_));
    line += fmt::format(", passband {}…{} Hz", truncated(loCut), truncated(hiCut));
    if (emptyPassband_) line += " (empty: silence)";
    if (deemphasisEnabled_) line += ", 75µs de-emphasis";
    if (type == DemodType::cw) line += fmt::format(", CW offset {} Hz", truncated(cwOffset_));
    logLine(line);
    configured_ = true;
    return true;
}

void FMDemodulator::updateAGC(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay) {
    // The request carries the demodulation rate of this moment, so one made before `configure`
    // holds the earlier rate.
    agc_.requestParameters(AGCParameters{agcOn, useHang, threshold, manualGain, slope, decay, static_cast<float>(demodRate_)});
}

void FMDemodulator::setupNoiseBlanker(NBMode mode, float threshold, double sampleRate) {
    // `process` holds this lock while it blanks and shifts, so a new set-up waits for that step
    // and takes effect between blocks. The blanker sees undecimated samples, so `sampleRate` has
    // to be the input rate.
    std::lock_guard lock(blankerLock_);
    blanker_.setup(mode, threshold, sampleRate);
}

void FMDemodulator::enableChirpTap(std::size_t capacity) {
    // Reserved before locking so that the allocation does not hold up the demodulation thread. The
    // new buffer is empty, so samples not yet drained are dropped.
    std::vector<float> buf;
    buf.reserve(2 * capacity);
    std::lock_guard lock(chirpLock_);
    chirpTapBuf_ = std::move(buf);
    chirpTapMaxSamples_ = capacity;
    chirpTapEnabled_ = true;
}

void FMDemodulator::disableChirpTap() {
    // Declared ahead of the lock because locals are destroyed in reverse order.
    std::vector<float> old;
    std::lock_guard lock(chirpLock_);
    chirpTapEnabled_ = false;
    old.swap(chirpTapBuf_);  // freed after the lock is released
    chirpTapMaxSamples_ = 0;
}

std::vector<float> FMDemodulator::chirpTapDrain() {
    std::lock_guard lock(chirpLock_);
    if (!chirpTapEnabled_ || chirpTapBuf_.empty()) return {};
    // Copied rather than moved out, so the tap buffer keeps its capacity for the blocks that
    // follow.
    std::vector<float> out(chirpTapBuf_.begin(), chirpTapBuf_.end());
    chirpTapBuf_.clear();
    return out;
}

// Copies from the oldest sample of the block. With 256 filtered samples and room for 100, it
// writes 200 floats and returns 100.
std::size_t FMDemodulator::copyLastFilteredIQ(float* into, std::size_t maxComplexSamples) const {
    const std::size_t m = std::min(maxComplexSamples, lastFIROutCount_);
    std::copy_n(fastFIRBuf_.data(), 2 * m, into);
    return m;
}

std::size_t FMDemodulator::process(const float* iq, std::size_t n, float* into) {
    if (n < 1 || !configured_) return 0;

    // Noise blanking on the raw input, then the shift to zero frequency.
    float* work = ladder_.prepare(n);
    // Read once, so a concurrent `updateOffset` cannot change the shift within a block.
    const double offset = demodOffset_.load(std::memory_order_relaxed);
    // With an offset of 10,000 Hz and a pitch of 700 Hz the shift is 9,300 Hz; the carrier lands
    // at +700 Hz and is heard as a 700 Hz tone.
    const double shift = demodType_ == DemodType::cw ? offset - cwOffset_ : offset;
    {
        std::lock_guard lock(blankerLock_);
        if (blanker_.mode() == NBMode::off) {
            shifter_.process(iq, work, n, shift, inputSampleRate_);
        } else {
            // The input is const and the blanker works in place, hence the copy; with the blanker
            // off, the shifter writes straight into `work` and saves it.
            std::copy(iq, iq + 2 * n, work);
            blanker_.process(work, n);
            shifter_.process(work, work, n, shift, inputSampleRate_);
        }
    }

    const auto decimated = ladder_.run(n);
    const std::size_t m = decimated.size() / 2;

    // Two floats per complex sample, with a full burst of headroom because the filter may also
    // release input held from earlier calls. For m = 2000 and a burst of 1024 that is 6048 floats.
    // The buffer grows but does not shrink.
    const std::size_t need = std::max<std::size_t>(2 * (m + maxAudioBurst()), 4096);
    if (fastFIRBuf_.size() < need) fastFIRBuf_.assign(need, 0.0f);
    const std::size_t k = m < 1 ? 0 : static_cast<std::size_t>(fastFIR_.processData(static_cast<std::int64_t>(m), decimated.data(), fastFIRBuf_.data()));
    // The level and the filtered count keep the values of the last block that gave output.
    if (k == 0) return 0;
    // The filter still runs, so output blocks keep their timing; zeroing here makes the level, the
    // tap and `copyLastFilteredIQ` see silence too.
    if (emptyPassband_) std::fill_n(fastFIRBuf_.data(), 2 * k, 0.0f);

    double sumSq = 0;
    for (std::size_t i = 0; i < 2 * k; ++i) sumSq += static_cast<double>(fastFIRBuf_[i]) * fastFIRBuf_[i];
    preAGCLevel_ = static_cast<float>(std::sqrt(sumSq / static_cast<double>(2 * k)));
    lastFIROutCount_ = k;

    {
        std::lock_guard lock(chirpLock_);
        if (chirpTapEnabled_) {
            chirpTapBuf_.insert(chirpTapBuf_.end(), fastFIRBuf_.begin(), fastFIRBuf_.begin() + static_cast<std::ptrdiff_t>(2 * k));
            // Capacity counts complex samples, the buffer floats. With capacity 1000, 1900 floats
            // held and 512 added, the oldest 412 go. The excess is even, so I/Q pairs stay
            // aligned.
            const std::size_t limit = 2 * chirpTapMaxSamples_;
            if (chirpTapBuf_.size() > limit)
                chirpTapBuf_.erase(chirpTapBuf_.begin(), chirpTapBuf_.begin() + static_cast<std::ptrdiff_t>(chirpTapBuf_.size() - limit));
        }
    }
    if (emptyPassband_) {
        // Nothing of the old band may leak out of the AGC's delay line or the detectors.
        std::fill_n(into, k, 0.0f);
        // The zeros still pass through the halving stages, so the sample count matches that of
        // normal audio.
        return audioHalving_.process(into, k);
    }
    agc_.processData(static_cast<std::int64_t>(k), fastFIRBuf_.data(), fastFIRBuf_.data());

    detect(fastFIRBuf_.data(), into, k);
    // Halving works in place, so `into` must first hold all k samples at the demodulation rate,
    // not just the count returned.
    return audioHalving_.process(into, k);
}

void FMDemodulator::detect(const float* iq, float* out, std::size_t k) {
    switch (demodType_) {
        case DemodType::fm:
            fm_.process(iq, out, k);
            // Has to precede de-emphasis, which would attenuate the 57 kHz subcarrier.
            if (rdsEnabled_) rds_.process(out, k);
            if (deemphasisEnabled_) deemphasis_.process(out, k);
            break;
        case DemodType::am: am_.process(iq, out, k); break;
        case DemodType::usb:
        case DemodType::lsb:
        case DemodType::cw:
            // The passband has already selected the sideband or the CW tone, so the real part is
            // the audio and the three modes need no separate code.
            for (std::size_t i = 0; i < k; ++i) out[i] = iq[2 * i];
            break;
        case DemodType::sam: sam_.process(iq, out, k); break;
    }
}

}  // namespace bm
