#include "decoders/ais/ais_demod.h"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace bm {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;
constexpr double gmskBT = 0.4;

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
      dcAlpha(static_cast<float>(1.0 - std::exp(-twoPi * dcCornerHz / workingRate))) {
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
    for (size_t n = 0; n < complexSamples; ++n) {
        const double phi = ncoPhase;
        ncoPhase = phi + ncoStep;
        if (ncoPhase < -std::numbers::pi) ncoPhase += twoPi;
        if (ncoPhase > std::numbers::pi) ncoPhase -= twoPi;

        const float i = iq[2 * n], q = iq[2 * n + 1];
        const float c = static_cast<float>(std::cos(phi)), s = static_cast<float>(std::sin(phi));
        float mi = i * c - q * s;
        float mq = i * s + q * c;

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
    frequencyOffsetHz = workingRate * dcEstimate / twoPi;
}

void AISDemod::slice(float a, float b) {
    // Discriminator: phase step between successive channel samples, radians per sample.
    const float x = a * lastI + b * lastQ;
    const float y = b * lastI - a * lastQ;
    lastI = a;
    lastQ = b;
    const float v = (x == 0.0f && y == 0.0f) ? 0.0f : std::atan2(y, x);

    dcEstimate += dcAlpha * (v - dcEstimate);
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

std::string AISDemod::filterDescription() const {
    const std::string pre = preDecim ? fmt::format("{}-tap pre", preDecim->taps.size()) : "no pre";
    return fmt::format("{}, {}-tap channel, {} Hz, {:.4f} sps", pre, chanFilter.taps.size(),
                       static_cast<int64_t>(workingRate), samplesPerSymbol);
}

}  // namespace bm
