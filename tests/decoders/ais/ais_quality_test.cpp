// Short quality check on synthetic traffic (the full per-SNR table is tools/ais_gen/ais_snr_table):
// every burst decoded at 20 dB on both channels at 96 kS/s and 2.4 MS/s, including bursts after
// long noise gaps, and no false decodes from noise alone.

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

TEST(AisQuality, NoiseAloneDecodesNothing) {
    for (double rate : {96000.0, 2'400'000.0}) {
        const auto noise = makeNoise(rate, rate > 1e6 ? 2.0 : 10.0, 0.05, 0.0, 3);
        EXPECT_EQ(decodeStream(noise, rate, {}).decoded.size(), 0u) << rate;
    }
}

}  // namespace
