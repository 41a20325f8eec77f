/*
 * Routes one sample stream to two channel demodulators through one of three layouts fixed at
 * construction: a shared front end, a front end per channel, or none. After that, process only
 * walks the bands and runs each block through them. The bands hold plain pointers to objects owned
 * by demodA and demodB, so neither may be replaced while the bands are in use.
 */
#include "decoders/ais/ais_channels.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {

constexpr double kDemodRate = 96000;          // the rate a demodulator works best from (5 sps after /2)
constexpr double kChannelHalfWidth = 12500;   // a channel filter stops 12.5 kHz from its centre
constexpr double kTransition = 21000;         // band edge to the first alias, as at 96 kS/s with ±25 kHz

}  // namespace

AISChannels::AISChannels(double inputRate, double channelAOffsetHz, double channelBOffsetHz) {
    const double centre = (channelAOffsetHz + channelBOffsetHz) / 2.0;
    const double halfBand = std::fabs(channelAOffsetHz - channelBOffsetHz) / 2.0 + kChannelHalfWidth;
    // Channels 50 kHz apart give halfBand 37500 and a rate of 75000 + 21000 = 96000. The limit of
    // 192000 below is reached at a spacing of 146 kHz.
    const double sharedRate = std::max(kDemodRate, 2.0 * halfBand + kTransition);
    if (sharedRate <= 2.0 * kDemodRate && AISFrontEnd::decimationFor(inputRate, sharedRate) >= 2) {
        Band band;
        band.frontEnd.emplace(inputRate, centre, halfBand, sharedRate);
        const double rate = band.frontEnd->outputRate;
        // Offsets are now relative to the band's centre, such as -25000 and +25000 for that
        // spacing.
        demodA = std::make_unique<AISDemod>(rate, channelAOffsetHz - centre, 'A');
        demodB = std::make_unique<AISDemod>(rate, channelBOffsetHz - centre, 'B');
        band.demods = {demodA.get(), demodB.get()};
        bands_.push_back(std::move(band));
    } else if (AISFrontEnd::decimationFor(inputRate, kDemodRate) >= 2) {
        // One band around each channel.
        for (auto [offset, letter] : {std::pair{channelAOffsetHz, 'A'}, std::pair{channelBOffsetHz, 'B'}}) {
            Band band;
            band.frontEnd.emplace(inputRate, offset, kChannelHalfWidth, kDemodRate);
            // A reference to the owning member, so that the demodulator outlives this loop pass
            // and the band's pointer stays valid.
            auto& demod = letter == 'A' ? demodA : demodB;
            demod = std::make_unique<AISDemod>(band.frontEnd->outputRate, 0.0, letter);
            band.demods = {demod.get()};
            bands_.push_back(std::move(band));
        }
    } else {
        demodA = std::make_unique<AISDemod>(inputRate, channelAOffsetHz, 'A');
        demodB = std::make_unique<AISDemod>(inputRate, channelBOffsetHz, 'B');
        bands_.push_back(Band{std::nullopt, {demodA.get(), demodB.get()}, {}});
    }
}

void AISChannels::process(const float* iq, size_t complexSamples) {
    for (auto& band : bands_) {
        if (!band.frontEnd) {
            for (auto* demod : band.demods) demod->process(iq, complexSamples);
            continue;
        }
        band.samples.clear();
        band.frontEnd->process(iq, complexSamples, band.samples);
        // The samples are interleaved I, Q floats, hence half as many complex samples.
        for (auto* demod : band.demods) demod->process(band.samples.data(), band.samples.size() / 2);
    }
}

std::string AISChannels::description() const {
    // Each constructor branch adds a band, so front() is valid.
    const auto& first = bands_.front();
    if (!first.frontEnd) return demodA->filterDescription();
    return (bands_.size() > 1 ? "per channel " : "") + first.frontEnd->description() + ", " + demodA->filterDescription();
}

}  // namespace bm
