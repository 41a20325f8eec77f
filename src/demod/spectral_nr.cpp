// Spectral noise reduction: framing and overlap-add, OSMS noise tracking, MMSE gain.
#include "demod/spectral_nr.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bm {
namespace {

constexpr double kEps = 1e-300;  // floor against division by zero
constexpr double kHuge = 1e30;   // "no minimum yet"
// Lower bound for the variance ratio and the divisors in updateNoiseEstimate.
constexpr double kFloor = 1e-10;

// n & (n − 1) clears the lowest set bit, so 8 gives 0 but 12 gives 8. Zero would pass as well,
// hence the first test.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// Computes e^(−x)·I0(x) for x ≥ 0 from two polynomial fits that meet at 3.75. The upper one never
// forms e^x, so large arguments cannot overflow.
double scaledBesselI0(double x) {
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        const double i0 = 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
        return std::exp(-x) * i0;
    }
    const double t = 3.75 / x;
    const double p = 0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 + t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377)))))));
    return p / std::sqrt(x);
}

// Same scheme for e^(−x)·I1(x), which is 0 at x = 0.
double scaledBesselI1(double x) {
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        const double i1 = x * (0.5 + t * (0.87890594 + t * (0.51498869 + t * (0.15084934 + t * (0.02658733 + t * (0.00301532 + t * 0.00032411))))));
        return std::exp(-x) * i1;
    }
    const double t = 3.75 / x;
    const double p = 0.39894228 + t * (-0.03988024 + t * (-0.00362018 + t * (0.00163801 + t * (-0.01031555 + t * (0.02282967 + t * (-0.02895312 + t * (0.01787654 + t * -0.00420059)))))));
    return p / std::sqrt(x);
}

// Derives the sizes, tables and time constants once. A refused configuration returns before
// anything is allocated and leaves isConfigured_ false, which turns process into a pass-through.
SpectralNR::SpectralNR(int fftSize, int sampleRate) {
    if (!isPowerOfTwo(fftSize) || fftSize < 8 || fftSize > 65536 || sampleRate <= 0) {
        logf("SpectralNR: refused FFT size {} at {} Hz (needs a power of two 8…65536 and a positive rate)",
             fftSize, sampleRate);
        isConfigured_ = false;
        return;
    }
    frameLen = fftSize;
    hopLen = fftSize / 2;
    numBins = fftSize / 2 + 1;
    audioRate = sampleRate;
    const auto N = static_cast<std::size_t>(frameLen);
    const auto K = static_cast<std::size_t>(numBins);

    int bits = 0;
    while ((1 << bits) < frameLen) ++bits;
    // Swap partners for the FFT: with three bits, index 1 (001) maps to 4 (100).
    reversalTable.resize(N);
    for (int i = 0; i < frameLen; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        reversalTable[static_cast<std::size_t>(i)] = r;
    }
    // Half a turn of factors is enough; shorter stages of the FFT step through the same table.
    twiddleRe.resize(N / 2);
    twiddleIm.resize(N / 2);
    for (std::size_t i = 0; i < N / 2; ++i) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(N);
        twiddleRe[i] = std::cos(a);
        twiddleIm[i] = std::sin(a);
    }
    scrRe.assign(N, 0.0);
    scrIm.assign(N, 0.0);
    iscrRe.assign(N, 0.0);
    iscrIm.assign(N, 0.0);
    timeFrame.assign(N, 0.0);
    reconFrame.assign(N, 0.0);
    // A multiple of hopLen, with ample room for the one frame and a hop that process can have
    // waiting.
    ringLen = 8 * frameLen;
    inputRing.assign(static_cast<std::size_t>(ringLen), 0.0);
    outputRing.assign(static_cast<std::size_t>(ringLen), 0.0);
    // Applied before the FFT and again after it, so the product is a Hann window, whose copies
    // half a frame apart add up to 1. With N = 8, samples 2 and 6 weigh 0.5 each. Dividing by N
    // rather than N − 1 is what makes this exact.
    sqrtHann.resize(N);
    for (std::size_t i = 0; i < N; ++i)
        sqrtHann[i] = std::sqrt(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(N))));
    binRe.assign(K, 0.0);
    binIm.assign(K, 0.0);
    signalPower.assign(K, 0.0);
    varianceRatio.assign(K, 0.0);

    // At 48000 Hz with 1024 points there are 93.75 frames per second, so a sub-window lasts 187 /
    // 8 = 23 frames and the fade-in 93. Both are kept at 1 or more for low rates.
    const double framesPerSecond = static_cast<double>(audioRate) / hopLen;
    const int twoF = static_cast<int>(2.0 * framesPerSecond);
    subWinLen = twoF > 7 ? twoF / 8 : 1;
    totalWinLen = numSubWin * subWinLen;
    rampLength = std::max(static_cast<int>(framesPerSecond), 1);

    clearEstimates();
    logLine(fmt::format("SpectralNR: {}-pt FFT, {} Hz, OSMS {} frames (~{:.1f}s)", frameLen, audioRate, totalWinLen,
                        static_cast<double>(totalWinLen) * hopLen / audioRate));
}

// Needs numBins and the allocated rings, so the constructor calls it last. Gains start at 1 and
// the minima at kHuge, so that the first real value replaces them.
void SpectralNR::clearEstimates() {
    const auto K = static_cast<std::size_t>(numBins);
    noisePsd.assign(K, 1e-6);
    smoothedPower.assign(K, 1e-6);
    globalMin.assign(K, 1e-6);
    powerMean.assign(K, 1e-6);
    powerMeanSq.assign(K, 1e-12);
    binSmoothOpt.assign(K, 0.96);
    binSmoothEff.assign(K, 0.96);
    trackMin.assign(K, kHuge);
    trackMinSub.assign(K, kHuge);
    localMinFlag.assign(K, 0);
    gainMask.assign(K, 1.0);
    smoothedGain.assign(K, 1.0);
    prevGain.assign(K, 1.0);
    prevPostSNR.assign(K, 1.0);
    minHistory.assign(static_cast<std::size_t>(numSubWin), std::vector<double>(K, kHuge));
    globalSmooth = 1;
    subWinCounter = 1;
    historyIdx = 0;
    framesProcessed = 0;
    std::fill(inputRing.begin(), inputRing.end(), 0.0);
    std::fill(outputRing.begin(), outputRing.end(), 0.0);
    inWr = inRd = pending = 0;
    // The write position starts one latency ahead of the read position, so the first samples out
    // are zeros until a frame has been added.
    outWr = latency();
    outRd = 0;
}

// Without a valid configuration there are no rings or bins to clear. The tables and sizes stay as
// they are.
void SpectralNR::reset() {
    if (frameLen == 0) return;
    clearEstimates();
}

// Works in place: each hop of input is stored, then overwritten by the same number of delayed
// output samples.
void SpectralNR::process(float* samples, std::size_t count) {
    if (!isConfigured_ || frameLen == 0) return;
    // One hop at a time keeps the input ring from overrunning whatever the block length; with
    // a latency of frameLen − 1 the result does not depend on how the audio is cut into blocks.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min(count - done, static_cast<std::size_t>(hopLen));
        for (std::size_t i = 0; i < chunk; ++i) {
            inputRing[static_cast<std::size_t>(inWr)] = static_cast<double>(samples[done + i]);
            if (++inWr >= ringLen) inWr = 0;
        }
        // pending is below frameLen between chunks and a chunk adds at most one hop, so at most
        // one frame runs per chunk.
        pending += static_cast<int>(chunk);
        while (pending >= frameLen) runFrame();
        for (std::size_t i = 0; i < chunk; ++i) {
            // runFrame adds into this ring, so a slot must be zeroed once read, or its old value
            // would be mixed in on the next lap.
            double& o = outputRing[static_cast<std::size_t>(outRd)];
            samples[done + i] = static_cast<float>(std::clamp(o, -1.0, 1.0));
            o = 0.0;
            if (++outRd >= ringLen) outRd = 0;
        }
        done += chunk;
    }
}

// The order matters: the gain uses the noise estimate that this frame's power has just updated.
// Reading a whole frame but advancing by one hop gives the half-frame overlap.
void SpectralNR::runFrame() {
    const auto N = static_cast<std::size_t>(frameLen);
    const auto K = static_cast<std::size_t>(numBins);
    for (std::size_t i = 0; i < N; ++i)
        timeFrame[i] = sqrtHann[i] * inputRing[(static_cast<std::size_t>(inRd) + i) % static_cast<std::size_t>(ringLen)];
    inRd = (inRd + hopLen) % ringLen;
    pending -= hopLen;

    forwardFFT(timeFrame);
    for (std::size_t k = 0; k < K; ++k) signalPower[k] = binRe[k] * binRe[k] + binIm[k] * binIm[k];
    updateNoiseEstimate();
    computeSpectralGain();
    // Slows the gain from frame to frame so that single bins do not flicker. The unsmoothed value
    // stays in prevGain for the next estimate.
    for (std::size_t k = 0; k < K; ++k) smoothedGain[k] = 0.92 * smoothedGain[k] + 0.08 * gainMask[k];

    ++framesProcessed;
    // Fades from the untouched signal to full reduction while the noise estimate settles. With a
    // ramp of 93, frame 31 has r = 1/3, so a smoothed gain of 0.1 is applied as 0.7.
    const double r = framesProcessed < rampLength ? static_cast<double>(framesProcessed) / rampLength : 1.0;
    for (std::size_t k = 0; k < K; ++k) {
        // One real factor for both parts changes the level of a bin but not its phase.
        const double g = (1.0 - r) + r * smoothedGain[k];
        binRe[k] *= g;
        binIm[k] *= g;
    }
    inverseFFT();
    for (std::size_t i = 0; i < N; ++i)
        outputRing[(static_cast<std::size_t>(outWr) + i) % static_cast<std::size_t>(ringLen)] += sqrtHann[i] * reconFrame[i];
    outWr = (outWr + hopLen) % ringLen;
}

// In-place radix-2 transform of frameLen points. The inverse only flips the sign of the twiddle
// angle; division by N is left to inverseFFT.
void SpectralNR::fft(std::vector<double>& re, std::vector<double>& im, bool inverse) const {
    const auto N = static_cast<std::size_t>(frameLen);
    for (std::size_t i = 0; i < N; ++i) {
        const auto j = static_cast<std::size_t>(reversalTable[i]);
        // Swapping only when j > i exchanges each pair once; doing it from both sides would undo
        // it.
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const double sign = inverse ? -1.0 : 1.0;
    for (std::size_t len = 2; len <= N; len <<= 1) {
        const std::size_t half = len / 2;
        // Stride into the full-length table: with N = 8 and len = 4 it is 2, so entries 0 and 2
        // are used.
        const std::size_t step = N / len;
        for (std::size_t start = 0; start < N; start += len) {
            for (std::size_t k = 0; k < half; ++k) {
                const double wr = twiddleRe[k * step];
                const double wi = sign * twiddleIm[k * step];
                const std::size_t a = start + k, b = a + half;
                // Both products are taken before re[b] and im[b] are overwritten.
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

void SpectralNR::forwardFFT(const std::vector<double>& frame) {
    std::copy(frame.begin(), frame.end(), scrRe.begin());
    std::fill(scrIm.begin(), scrIm.end(), 0.0);
    fft(scrRe, scrIm, false);
    // The input is real, so the upper half of the spectrum mirrors this one and need not be kept.
    for (std::size_t k = 0; k < static_cast<std::size_t>(numBins); ++k) {
        binRe[k] = scrRe[k];
        binIm[k] = scrIm[k];
    }
}

void SpectralNR::inverseFFT() {
    const auto N = static_cast<std::size_t>(frameLen);
    const std::size_t half = N / 2;
    for (std::size_t k = 0; k <= half; ++k) {
        iscrRe[k] = binRe[k];
        iscrIm[k] = binIm[k];
    }
    // Rebuilds the upper half as complex conjugates so that the result is real. Bins 0 and N / 2
    // have no partner and are left out.
    for (std::size_t k = 1; k < half; ++k) {
        iscrRe[N - k] = binRe[k];
        iscrIm[N - k] = -binIm[k];
    }
    fft(iscrRe, iscrIm, true);
    const double scale = 1.0 / static_cast<double>(N);
    for (std::size_t i = 0; i < N; ++i) reconFrame[i] = iscrRe[i] * scale;
}

// Tracks the noise in each bin as the minimum of its smoothed power over the last numSubWin
// sub-windows, since speech pauses let the power fall back to the noise. Smoothing adapts per bin,
// and a correction from the variance offsets the low bias of a minimum.
void SpectralNR::updateNoiseEstimate() {
    const auto K = static_cast<std::size_t>(numBins);
    const double D = totalWinLen, U = subWinLen;
    std::vector<double>& P = signalPower;
    std::vector<double>& S = smoothedPower;

    // Depends on the time a hop lasts, so the speed is the same at other rates: 512 samples at
    // 48000 Hz give about 0.79.
    const double ac = std::exp(-static_cast<double>(hopLen) / (audioRate * 0.04485877203291406));
    // S and noisePsd still hold the last frame's values here, while P is the current frame.
    double sumS = 0, sumN = 0, sumP = 0;
    for (std::size_t k = 0; k < K; ++k) {
        sumS += S[k];
        sumN += noisePsd[k];
        sumP += P[k];
    }
    sumN = std::max(sumN, kEps);
    sumP = std::max(sumP, kEps);
    // The lower limit of the smoothing drops below 0.3 only at high signal levels: a ratio of 16
    // gives 0.5, cut to 0.3, while 10000 gives 0.1.
    const double alphaMin = std::min(std::pow(sumS / sumN, -0.25), 0.3);
    for (std::size_t k = 0; k < K; ++k) {
        // Power at the noise level gives the heaviest smoothing, 1; three times the noise gives 1
        // / (2² + 1) = 0.2, so the estimate follows speech quickly.
        const double d = S[k] / std::max(noisePsd[k], kEps) - 1.0;
        binSmoothOpt[k] = std::max(1.0 / (d * d + 1.0), alphaMin);
    }
    // Smooths less when the smoothed total has drifted away from the current power, but the target
    // never goes under 0.7.
    const double x = sumS / sumP - 1.0;
    globalSmooth = (1.0 - ac) * std::max(1.0 / (x * x + 1.0), 0.7) + ac * globalSmooth;
    for (std::size_t k = 0; k < K; ++k) {
        // No factor exceeds its start value, so a stays at or below 0.96 and new power always gets
        // some weight.
        const double a = globalSmooth * 0.96 * binSmoothOpt[k];
        binSmoothEff[k] = a;
        S[k] = a * S[k] + (1.0 - a) * P[k];
    }
    double Q = 0;
    for (std::size_t k = 0; k < K; ++k) {
        const double beta = std::min(binSmoothEff[k] * binSmoothEff[k], 0.8);
        powerMean[k] = beta * powerMean[k] + (1.0 - beta) * S[k];
        powerMeanSq[k] = beta * powerMeanSq[k] + (1.0 - beta) * S[k] * S[k];
        const double n2 = std::max(noisePsd[k], kEps);
        // Running variance of the smoothed power, relative to twice the squared noise level.
        varianceRatio[k] = (powerMeanSq[k] - powerMean[k] * powerMean[k]) / (2.0 * n2 * n2);
        Q += std::min(varianceRatio[k], 0.5);
    }
    // Each term of Q is capped at 0.5, which limits this factor to about 2.74.
    const double Bc = 1.0 + 2.46 * std::sqrt(Q / static_cast<double>(K));
    for (std::size_t k = 0; k < K; ++k) {
        const double v = varianceRatio[k];
        const double Qeq = v < 0.5 ? 1.0 / std::max(v, kFloor) : 2.0;
        const double QD = std::max((Qeq - 2.0 * D) / std::max(1.0 - D, kFloor), kFloor);
        const double QU = std::max((Qeq - 2.0 * U) / std::max(1.0 - U, kFloor), kFloor);
        const double cand = Bc * (1.0 + 2.0 * (D - 1.0) / QD) * S[k];
        // Within a sub-window the candidate minimum can only fall; both versions are taken from
        // the same frame.
        if (cand < trackMin[k]) {
            trackMin[k] = cand;
            trackMinSub[k] = Bc * (1.0 + 2.0 * (U - 1.0) / QU) * S[k];
            localMinFlag[k] = 0;
        }
    }
    const int c = subWinCounter;
    if (c >= subWinLen) {
        // A finished sub-window overwrites the oldest row, so minima older than the history drop
        // out and the estimate can rise again.
        auto& row = minHistory[static_cast<std::size_t>(historyIdx)];
        for (std::size_t k = 0; k < K; ++k) {
            row[k] = trackMin[k];
            double g = kHuge;
            for (const auto& h : minHistory) g = std::min(g, h[k]);
            globalMin[k] = g;
            // Lets the noise level rise without waiting for the whole history to expire. Against a
            // minimum of 1, a flagged sub-window minimum of 3 is written to all rows, while 9 is
            // refused as too large a jump.
            if (localMinFlag[k] != 0 && globalMin[k] < trackMinSub[k] && trackMinSub[k] < 8.0 * globalMin[k]) {
                globalMin[k] = trackMinSub[k];
                for (auto& h : minHistory) h[k] = trackMinSub[k];
            }
            localMinFlag[k] = 0;
            trackMin[k] = trackMinSub[k] = kHuge;
        }
        historyIdx = (historyIdx + 1) % numSubWin;
        subWinCounter = 1;
    } else {
        // A lower minimum takes effect at once, in mid-window; only increases wait for the end of
        // a sub-window.
        if (c > 1) {
            for (std::size_t k = 0; k < K; ++k) {
                if (trackMinSub[k] < globalMin[k]) {
                    localMinFlag[k] = 1;
                    noisePsd[k] = globalMin[k] = trackMinSub[k];
                }
            }
        }
        subWinCounter = c + 1;
    }
    for (std::size_t k = 0; k < K; ++k) noisePsd[k] = globalMin[k];
}

// Gives each bin an MMSE amplitude gain from its SNR, weighted by how likely it is to hold a
// signal. prevGain and prevPostSNR link successive frames, so this must run once per frame.
void SpectralNR::computeSpectralGain() {
    const auto K = static_cast<std::size_t>(numBins);
    for (std::size_t k = 0; k < K; ++k) {
        const double n2 = std::max(noisePsd[k], kEps);
        const double gamma = std::min(signalPower[k] / n2, 10'000.0);
        // Mixes 98 % of the last frame's cleaned SNR with 2 % of the current excess over the
        // noise. Right after a reset, with gamma = 1, this is 0.98, and v becomes 0.98 / 1.98 ≈
        // 0.49. The lower limit keeps the gain from collapsing in silent bins.
        const double xi = std::max(0.98 * prevGain[k] * prevGain[k] * prevPostSNR[k] + (1.0 - 0.98) * std::max(gamma - 1.0, 0.0), 0.0001);
        const double v = gamma * xi / (1.0 + xi);
        // e^(−v/2) is folded into the Bessel terms so the gain stays finite (≈ ξ/(1+ξ)) at
        // high SNR, where e^(v/2) alone would overflow.
        const double x = v / 2.0;
        // The constant is √π / 2.
        const double G = 0.886226925452758 * std::sqrt(v) / std::max(gamma, kEps) *
                         ((1.0 + v) * scaledBesselI0(x) + v * scaledBesselI1(x));
        // The exponent is capped at 700 because a double overflows a little above 709.
        const double lambda = 4.0 * std::exp(std::min(v, 700.0)) / (signalPower[k] * G * G / n2 / 0.8 + 1.0);
        double gain = std::min(G * lambda / (lambda + 1.0), 1.5);
        // std::min returns its first argument when the comparison fails, so a NaN gets this far.
        // It must stop here, as smoothedGain and prevGain would carry it into later frames.
        if (std::isnan(gain)) gain = 0.01;
        gainMask[k] = gain;
        prevGain[k] = gain;
        prevPostSNR[k] = gamma;
    }
}

}  // namespace bm
