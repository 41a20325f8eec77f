// Short quality checks on synthetic traffic (the full per-SNR table is tools/ais_gen/ais_snr_table):
// every burst decoded at 20 dB and at 15 dB on both channels at 96 kS/s and 2.4 MS/s, with
// carrier errors up to 1 kHz and channels away from ±25 kHz, including bursts after long noise
// gaps, and no false decodes from noise alone.

#include "ais_scenario.h"

#include <gtest/gtest.h>

namespace {

using namespace bm::aisgen;

TEST(AisQuality, EveryBurstAt20Db) {
    for (double rate : {96000.0, 2'400'000.0}) {
        SCOPED_TRACE(rate);
        const bool wide = rate > 1e6;
        const ScenarioConfig cfg{.sampleRate = rate, .snrDb = 20, .packets = wide ? 9 : 15, .seed = 77,
                                 .maxGapS = wide ? 0.3 : 0.6, .leadNoiseS = 1.0};
        const auto sc = makeScenario(cfg);
        const auto r = decodeStream(sc.iq, rate, sc.sentences);
        EXPECT_EQ(r.matched, cfg.packets);
        EXPECT_EQ(r.falseDecodes, 0);
    }
}

// Regression for bursts lost at 15 dB: the DC tracker used to enter each burst with the wander
// the noise before it had left, and to drift on the burst's own unbalanced runs.
TEST(AisQuality, EveryBurstAt15Db) {
    struct Case {
        double rate;
        int packets;
        double channelA, channelB, errorBias, errorSpread, maxGapS;
    };
    const Case cases[] = {
        {96000, 100, -25000, 25000, 0, 500, 0.3},
        {96000, 40, -25000, 25000, 1000, 0, 1.0},
        {2'400'000, 20, -25000, 25000, -1000, 200, 0.3},
        {2'400'000, 12, -400000, 500000, 0, 500, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " S/s, carrier " << c.errorBias << " ± " << c.errorSpread << " Hz");
        const ScenarioConfig cfg{.sampleRate = c.rate, .snrDb = 15, .packets = c.packets, .seed = 1515,
                                 .channelAOffsetHz = c.channelA, .channelBOffsetHz = c.channelB,
                                 .maxCarrierErrorHz = c.errorSpread, .carrierErrorBiasHz = c.errorBias,
                                 .maxGapS = c.maxGapS};
        const auto sc = makeScenario(cfg);
        const auto r = decodeStream(sc.iq, c.rate, sc.sentences, c.channelA, c.channelB);
        EXPECT_EQ(r.matched, c.packets);
        EXPECT_EQ(r.falseDecodes, 0);
        for (size_t i = 0; i < sc.sentences.size(); ++i)
            EXPECT_TRUE(r.found[i]) << "burst " << i << " (type " << sc.types[i] << ", carrier error "
                                    << sc.carrierErrorHz[i] << " Hz, after " << sc.gapBeforeS[i] << " s of noise)";
    }
}

TEST(AisQuality, NoiseAloneDecodesNothing) {
    for (double rate : {96000.0, 2'400'000.0}) {
        const auto noise = makeNoise(rate, rate > 1e6 ? 2.0 : 10.0, 0.05, 0.0, 3);
        EXPECT_EQ(decodeStream(noise, rate, {}).decoded.size(), 0u) << rate;
    }
}

}  // namespace
