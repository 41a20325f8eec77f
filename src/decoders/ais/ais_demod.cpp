#include "decoders/ais/ais_demod.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace bm {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;
constexpr double gmskBT = 0.4;

// Burst acquisition: a burst begins where the one-symbol power rises 6 dB over the floor; the
// DC estimate is the power-weighted mean frequency over 16 training symbols (four whole periods
// of its 1100 level pattern) from one symbol after that; for the rest of the burst the tracker
// runs at a quarter of its rate. Whenever the power rises 6 dB over its level where the training
// was taken to begin (or over its mean since, also after the training), the training begins
// again. A burst ends when the power falls back near the old floor.
constexpr float onsetRatio = 4.0f;
constexpr float endRatio = 2.0f;
constexpr double trainingSymbols = 16;
constexpr double floorRiseSymbols = 64, floorFallSymbols = 4;
constexpr double maxBurstSymbols = 1400;  // the framer's longest frame
constexpr float inBurstRate = 0.25f;

float alphaFor(double samples) { return static_cast<float>(1.0 - std::exp(-1.0 / samples)); }

// Smallest power of two D with inputRate / (2D) below 100 kHz.
int preDecimation(double inputRate) {
    int d = 1;
    while (inputRate / (2.0 * d) >= 100000.0) d *= 2;
    return d;
}

}  // namespace

AISDemod::AISDemod(double inputRate, double offsetHz, char channel)
    : channel(channel),
      workingRate(inputRate / (2.0 * preDecimation(inputRate))),
      samplesPerSymbol(workingRate / baudRate),
      ncoStep(-twoPi * offsetHz / inputRate),
      chanFilter(inputRate / preDecimation(inputRate), 2, 7000, 12500, 80),
      dcAlpha(static_cast<float>(1.0 - std::exp(-twoPi * dcCornerHz / workingRate))),
      powerAlpha(alphaFor(samplesPerSymbol)),
      floorRise(alphaFor(floorRiseSymbols * samplesPerSymbol)),
      floorFall(alphaFor(floorFallSymbols * samplesPerSymbol)),
      trainingSkip(std::lround(samplesPerSymbol)),
      trainingLength(std::lround(trainingSymbols * samplesPerSymbol)),
      maxBurstSamples(std::lround(maxBurstSymbols * samplesPerSymbol)) {
    stepRe_ = std::cos(ncoStep);
    stepIm_ = std::sin(ncoStep);
    const int d = preDecimation(inputRate);
    if (d >= 2) preDecim.emplace(inputRate, d, 15000, inputRate / (2.0 * d) - 15000, 60);

    // Gaussian pulse of BT 0.4, about three symbols long; sigma in samples.
    const int len = std::max(static_cast<int>(std::lround(3.0 * samplesPerSymbol)) | 1, 3);
    const double sigma = samplesPerSymbol * std::sqrt(std::log(2.0)) / (twoPi * gmskBT);
    mfTaps.resize(static_cast<size_t>(len));
    double sum = 0.0;
    for (int n = 0; n < len; ++n) {
        const double z = (n - len / 2) / sigma;
        const double tap = std::exp(-0.5 * z * z);
        mfTaps[static_cast<size_t>(n)] = static_cast<float>(tap);
        sum += tap;
    }
    for (auto& tap : mfTaps) tap = static_cast<float>(tap / sum);
    mfHist.assign(mfTaps.size(), 0.0f);

    for (int k = 0; k < phaseCount; ++k) {
        phaseAcc.push_back(samplesPerSymbol * k / phaseCount);
        prevBit.push_back(0);
        havePrev.push_back(false);
        auto framer = std::make_unique<AISHDLCFramer>();
        framer->onFrame = [this](const std::vector<uint8_t>& bits) {
            if (onFrame) onFrame(bits);
        };
        framers.push_back(std::move(framer));
    }
}

void AISDemod::process(const float* iq, size_t complexSamples) {
    // The mixer's phasor is kept in kMixLanes lanes, lane k a further k steps on, each turned
    // by kMixLanes steps at a time: the lanes' products do not wait on each other. The phasor
    // is set back to unit length at the start of every chunk.
    std::array<float, 2 * kMixChunk> mixed;
    double stepRe = 1.0, stepIm = 0.0;  // ncoStep * kMixLanes
    for (size_t k = 0; k < kMixLanes; ++k) {
        const double re = stepRe * stepRe_ - stepIm * stepIm_;
        stepIm = stepRe * stepIm_ + stepIm * stepRe_;
        stepRe = re;
    }
    for (size_t done = 0; done < complexSamples;) {
        const size_t n = std::min(complexSamples - done, kMixChunk);
        const float* in = iq + 2 * done;
        const double norm = 1.0 / std::hypot(phasorRe_, phasorIm_);
        std::array<double, kMixLanes> re, im;
        re[0] = phasorRe_ * norm;
        im[0] = phasorIm_ * norm;
        for (size_t k = 1; k < kMixLanes; ++k) {
            re[k] = re[k - 1] * stepRe_ - im[k - 1] * stepIm_;
            im[k] = re[k - 1] * stepIm_ + im[k - 1] * stepRe_;
        }
        for (size_t s0 = 0; s0 < n; s0 += kMixLanes) {
            const size_t lanes = std::min(kMixLanes, n - s0);
            for (size_t k = 0; k < lanes; ++k) {
                const float c = static_cast<float>(re[k]), s = static_cast<float>(im[k]);
                const float i = in[2 * (s0 + k)], q = in[2 * (s0 + k) + 1];
                mixed[2 * (s0 + k)] = i * c - q * s;
                mixed[2 * (s0 + k) + 1] = i * s + q * c;
            }
            if (lanes < kMixLanes) {  // the next sample's phasor is the first lane not used
                phasorRe_ = re[lanes];
                phasorIm_ = im[lanes];
                break;
            }
            for (size_t k = 0; k < kMixLanes; ++k) {
                const double r = re[k] * stepRe - im[k] * stepIm;
                im[k] = re[k] * stepIm + im[k] * stepRe;
                re[k] = r;
            }
            phasorRe_ = re[0];
            phasorIm_ = im[0];
        }
        done += n;

        for (size_t k = 0; k < n; ++k) {
            float mi = mixed[2 * k], mq = mixed[2 * k + 1];
            if (preDecim) {
                const auto out = preDecim->push(mi, mq);
                if (!out) continue;
                mi = out->first;
                mq = out->second;
            }
            const auto ch = chanFilter.push(mi, mq);
            if (!ch) continue;
            slice(ch->first, ch->second);
        }
    }
    ncoPhase = std::atan2(phasorIm_, phasorRe_);
    frequencyOffsetHz = workingRate * dcEstimate / twoPi;
}

void AISDemod::slice(float a, float b) {
    // Discriminator: phase step between successive channel samples, radians per sample.
    const float x = a * lastI + b * lastQ;
    const float y = b * lastI - a * lastQ;
    lastI = a;
    lastQ = b;
    const float v = (x == 0.0f && y == 0.0f) ? 0.0f : std::atan2(y, x);

    trackBurst(std::sqrt(x * x + y * y), v);
    const float rate = burstState == BurstState::inBurst ? dcAlpha * inBurstRate : dcAlpha;
    dcEstimate += rate * (v - dcEstimate);
    const float u = v - dcEstimate;

    const size_t len = mfTaps.size();
    mfHist[mfPos] = u;
    mfPos = mfPos + 1 == len ? 0 : mfPos + 1;
    float acc = 0.0f;
    for (size_t k = 0; k < len; ++k) {
        size_t idx = mfPos + k;
        if (idx >= len) idx -= len;
        acc += mfHist[idx] * mfTaps[k];
    }
    const uint8_t bit = acc >= 0.0f ? 1 : 0;

    for (int k = 0; k < phaseCount; ++k) {
        const auto kk = static_cast<size_t>(k);
        phaseAcc[kk] -= 1.0;
        if (phaseAcc[kk] > 0.0) continue;
        phaseAcc[kk] += samplesPerSymbol;
        if (havePrev[kk]) {
            // NRZI: no transition is a 1, a transition a 0.
            framers[kk]->process(bit == prevBit[kk] ? 1 : 0);
        } else {
            havePrev[kk] = true;
        }
        prevBit[kk] = bit;
        if (k == 0) symbolCount += 1;
    }
}

void AISDemod::startTraining() {
    onsetPower = burstPower;
    burstCountdown = trainingSkip + trainingLength;
    trainingSum = trainingWeight = 0.0;
}

void AISDemod::trackBurst(float power, float v) {
    burstPower += powerAlpha * (power - burstPower);
    const float floor = floorPower;
    floorPower += (burstPower < floorPower ? floorFall : floorRise) * (burstPower - floorPower);

    switch (burstState) {
        case BurstState::idle:
            if (floor > 0.0f && burstPower > onsetRatio * floor) {
                burstState = BurstState::training;
                onsetFloor = floor;
                startTraining();
            }
            break;
        case BurstState::training:
            if (burstPower < endRatio * onsetFloor) {  // a noise peak, not a burst
                burstState = BurstState::idle;
                break;
            }
            // Rising 6 dB over where the training was taken to begin (the burst's ramp, or a
            // burst right after a noise peak): the training sequence begins later.
            if (burstPower > onsetRatio * onsetPower) startTraining();
            if (burstCountdown <= trainingLength) {
                trainingSum += static_cast<double>(power) * v;
                trainingWeight += power;
                // Once averaging has begun, the reference is the mean power so far.
                onsetPower = static_cast<float>(trainingWeight / static_cast<double>(trainingLength - burstCountdown + 1));
            }
            if (--burstCountdown == 0) {
                if (trainingWeight > 0.0) dcEstimate = static_cast<float>(trainingSum / trainingWeight);
                burstState = BurstState::inBurst;
                burstCountdown = maxBurstSamples;
            }
            break;
        case BurstState::inBurst:
            if (burstPower < endRatio * onsetFloor || --burstCountdown <= 0) {
                burstState = BurstState::idle;
            } else if (burstPower > onsetRatio * onsetPower) {
                // 6 dB over the training's mean: a burst has begun over what was taken for one (a
                // noise peak early in a stream, while the floor was still rising, or a weaker
                // burst): train on the new one.
                burstState = BurstState::training;
                startTraining();
            }
            break;
    }
}

std::string AISDemod::filterDescription() const {
    const std::string pre = preDecim ? fmt::format("{}-tap pre", preDecim->taps.size()) : "no pre";
    return fmt::format("{}, {}-tap channel, {} Hz, {:.4f} sps", pre, chanFilter.taps.size(),
                       static_cast<int64_t>(workingRate), samplesPerSymbol);
}

}  // namespace bm
