// The channel demodulator: filter design numbers, chain set-up per input rate, carrier
// tracking, block-size independence and frames found by several timing phases.

#include "ais_signal.h"
#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_demod.h"
#include "decoders/ais/ais_fir_decimator.h"
#include "decoders/ais/ais_frame_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>

namespace {

using bm::AISDemod;
using bm::AISFIRDecimator;

// Exercises the path from I/Q samples to decoded sentences, first the decimating FIR filter alone,
// then the whole AISDemod. Synthetic carriers and GMSK bursts go into process as interleaved
// pairs, so counts are in pairs while the vectors hold two floats for each. The demodulator hands
// candidate frames to onFrame as bits, and AISFrameDecoder::decode keeps those with a valid
// checksum. State carries over between process calls, so each case builds its own AISDemod.
TEST(AisFirDecimator, KaiserDesignNumbers) {
    const auto taps = AISFIRDecimator::kaiserLowpass(150000, 7000, 12500, 80);
    EXPECT_EQ(taps.size(), 137u);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
    for (size_t i = 0; i < taps.size() / 2; ++i) EXPECT_FLOAT_EQ(taps[i], taps[taps.size() - 1 - i]);
    EXPECT_EQ(AISFIRDecimator::kaiserLowpass(1e6, 1000, 400000, 10).size(), 9u);  // at least 9 taps
    // Each of these calls has one bad argument: a passband edge of 12500 Hz above the stopband
    // edge of 7000 Hz, then a decimation of 0.
    EXPECT_THROW(AISFIRDecimator(150000, 2, 12500, 7000, 80), std::invalid_argument);
    EXPECT_THROW(AISFIRDecimator(150000, 0, 7000, 12500, 80), std::invalid_argument);
}

// Tone gain through the decimator, in dB.
double toneGainDb(AISFIRDecimator f, double fs, double hz) {
    double power = 0;
    int outputs = 0;
    for (int n = 0; n < 20000; ++n) {
        const double ph = 2 * std::numbers::pi * hz * n / fs;
        // The first outputs still contain the zeros before the stream, so only those after input
        // 4000 count. f is passed by value, so one tone leaves no history for the next.
        if (const auto y = f.push(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))); y && n > 4000) {
            power += static_cast<double>(y->first) * y->first + static_cast<double>(y->second) * y->second;
            ++outputs;
        }
    }
    // The input is a complex tone of constant power 1, so the mean output power is itself the
    // gain: 1 gives 0 dB and 1e-8 gives -80 dB. Being complex, it can also test negative
    // frequencies.
    return 10 * std::log10(power / outputs);
}

TEST(AisFirDecimator, PassAndStopBands) {
    const AISFIRDecimator f(150000, 2, 7000, 12500, 80);
    EXPECT_DOUBLE_EQ(f.outputRate, 75000);
    EXPECT_NEAR(toneGainDb(f, 150000, 3000), 0.0, 0.01);
    EXPECT_NEAR(toneGainDb(f, 150000, -6500), 0.0, 0.01);
    EXPECT_LT(toneGainDb(f, 150000, 13000), -78.0);
    EXPECT_LT(toneGainDb(f, 150000, -40000), -78.0);
}

TEST(AisFirDecimator, OutputEveryDecimthInput) {
    AISFIRDecimator f(2'400'000, 16, 15000, 60000, 60);
    int outputs = 0;
    for (int n = 1; n <= 64; ++n)
        if (f.push(1.0f, 0.0f)) {
            ++outputs;
            // n counts from 1, so outputs fall on inputs 16, 32, 48 and 64: the decimator waits
            // for a full group before the first one.
            EXPECT_EQ(n % 16, 0);
        }
    EXPECT_EQ(outputs, 4);
}

// Every output is the convolution of the newest inputs with the taps, from the first output on
// (zeros before the stream), for designs of 9 to 195 taps.
TEST(AisFirDecimator, OutputsAreTheConvolutionOfTheInputs) {
    struct Case {
        double rate;
        int decim;
        double fpass, fstop, db;
    };
    const Case cases[] = {{2'400'000, 16, 15000, 60000, 60}, {150000, 2, 7000, 12500, 80},
                          {96000, 2, 7000, 12500, 80}, {1e6, 1, 1000, 400000, 10}};
    for (const auto& c : cases) {
        AISFIRDecimator f(c.rate, c.decim, c.fpass, c.fstop, c.db);
        const size_t t = f.taps.size();
        SCOPED_TRACE(t);
        std::mt19937 rng(5);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> in(2 * (3 * t + 50));
        for (auto& v : in) v = g(rng);
        int outputs = 0;
        for (size_t n = 0; n < in.size() / 2; ++n) {
            const auto y = f.push(in[2 * n], in[2 * n + 1]);
            if (!y) continue;
            ++outputs;
            double ri = 0, rq = 0;  // taps[0] weighs the oldest of the t newest inputs
            // The bound k <= n drops terms from before the stream, where inputs count as zero.
            // With t = 137 and n = 1 only taps 136 and 135 contribute.
            for (size_t k = 0; k < t && k <= n; ++k) {
                ri += static_cast<double>(f.taps[t - 1 - k]) * in[2 * (n - k)];
                rq += static_cast<double>(f.taps[t - 1 - k]) * in[2 * (n - k) + 1];
            }
            EXPECT_NEAR(y->first, ri, 1e-5) << n;
            EXPECT_NEAR(y->second, rq, 1e-5) << n;
        }
        // A partial last group gives no output: 461 pairs at a decimation of 2 yield 230.
        EXPECT_EQ(outputs, static_cast<int>(in.size() / 2) / c.decim);
    }
}

// Expected set-up for one input rate. pre says whether a decimator runs ahead of the channel
// filter; description is null where the text is not checked.
struct ChainCase {
    double rate;
    bool pre;
    double workingRate, sps;
    size_t mfTaps;
    const char* description;
};

TEST(AisDemod, ChainPerInputRate) {
    // The working rate is what remains after decimation: 2400000 / 16 / 2 = 75000, and 75000 /
    // 9600 = 7.8125 samples per symbol. The last two rows are one sample per second apart and pin
    // the rate at which the pre-decimator comes in.
    const ChainCase cases[] = {
        {96000, false, 48000, 5.0, 15, "no pre, 89-tap channel, 48000 Hz, 5.0000 sps"},
        {2'400'000, true, 75000, 7.8125, 23, "195-tap pre, 137-tap channel, 75000 Hz, 7.8125 sps"},
        {199'999, false, 99999.5, 99999.5 / 9600, 31, nullptr},
        {200'000, true, 50000, 50000.0 / 9600, 17, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const AISDemod d(c.rate, -25000, 'A');
        EXPECT_EQ(d.preDecim.has_value(), c.pre);
        EXPECT_DOUBLE_EQ(d.workingRate, c.workingRate);
        EXPECT_DOUBLE_EQ(d.samplesPerSymbol, c.sps);
        EXPECT_EQ(d.mfTaps.size(), c.mfTaps);
        EXPECT_NEAR(std::accumulate(d.mfTaps.begin(), d.mfTaps.end(), 0.0), 1.0, 1e-6);
        EXPECT_EQ(d.framers.size(), 8u);
        // Phase 4 of 8 starts half a symbol in, 2.5 samples at 5 per symbol. Staggered phases let
        // one of them sample near the symbol centre whatever the burst's timing.
        EXPECT_DOUBLE_EQ(d.phaseAcc[4], c.sps * 4 / 8);
        if (c.description) {
            EXPECT_EQ(d.filterDescription(), c.description);
        }
    }
    EXPECT_EQ(AISDemod(2'400'000, 0, 'A').preDecim->decim, 16);
}

// A carrier at `hz` from the tuned centre, amplitude 0.5.
std::vector<float> carrier(double rate, double hz, size_t n) {
    std::vector<float> iq(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        iq[2 * i] = static_cast<float>(0.5 * std::cos(ph));
        iq[2 * i + 1] = static_cast<float>(0.5 * std::sin(ph));
    }
    return iq;
}

TEST(AisDemod, TracksCarrierOffset) {
    for (double rate : {96000.0, 2'400'000.0}) {
        SCOPED_TRACE(rate);
        AISDemod on(rate, 25000, 'B');
        const auto exact = carrier(rate, 25000, static_cast<size_t>(rate * 0.3));
        on.process(exact.data(), exact.size() / 2);
        EXPECT_NEAR(on.frequencyOffsetHz, 0.0, 1.0);

        AISDemod off(rate, 25000, 'B');
        // A carrier 500 Hz above the tuned 25000 Hz must read as +500, which fixes the sign of the
        // estimate as well as its size.
        const auto above = carrier(rate, 25500, static_cast<size_t>(rate * 0.3));
        off.process(above.data(), above.size() / 2);
        EXPECT_NEAR(off.frequencyOffsetHz, 500.0, 5.0);
    }
}

TEST(AisDemod, ZerosGiveNoFrames) {
    AISDemod d(96000, -25000, 'A');
    int frames = 0;
    d.onFrame = [&](const std::vector<uint8_t>&) { ++frames; };
    const std::vector<float> zeros(2 * 96000, 0.0f);
    d.process(zeros.data(), 96000);
    EXPECT_EQ(frames, 0);
    // Exact equality: all-zero input must leave the estimate at 0, and a NaN would fail here too.
    EXPECT_EQ(d.dcEstimate, 0.0f);
    EXPECT_NEAR(static_cast<double>(d.symbolCount), 9600.0, 2.0);
    for (const auto& f : d.framers) EXPECT_FALSE(f->inFrame);
}

// One position report as a GMSK burst at offsetHz from the centre, with 10 ms of silence on both
// sides. The samples after the burst push its last symbols through the delay of the filters;
// without them the end of the frame could be lost.
std::vector<float> burst(double rate, double offsetHz) {
    const auto payload = bm::aisgen::positionPayload({.type = 1, .mmsi = 244000001, .navStatus = 0, .rotRaw = 0,
                                                      .sogTenths = 101, .lonRaw = 2'000'000, .latRaw = 31'000'000,
                                                      .cogTenths = 1800, .heading = 180});
    std::vector<float> iq;
    bm::aisgen::appendSilence(iq, static_cast<size_t>(rate * 0.01));
    bm::aisgen::appendGmsk(iq, bm::aisgen::nrziEncode(bm::aisgen::hdlcBits(payload)), rate, offsetHz, 0.3, 0.37, 1.0);
    bm::aisgen::appendSilence(iq, static_cast<size_t>(rate * 0.01));
    return iq;
}

TEST(AisDemod, FrameFoundBySeveralPhases) {
    for (double rate : {96000.0, 2'400'000.0}) {
        SCOPED_TRACE(rate);
        AISDemod d(rate, -25000, 'A');
        std::set<std::string> sentences;
        int good = 0;
        d.onFrame = [&](const std::vector<uint8_t>& bits) {
            // Only frames that decode are counted. Several timing phases recover the same burst,
            // so good rises more than once while the set, keyed by text, keeps one sentence.
            if (const auto m = bm::AISFrameDecoder::decode(bits, 'A', {})) {
                ++good;
                sentences.insert(m->aivdm);
            }
        };
        const auto iq = burst(rate, -25000);
        d.process(iq.data(), iq.size() / 2);
        EXPECT_GE(good, 2);
        EXPECT_EQ(sentences.size(), 1u);
    }
}

// Noise at `snrDb` (per 25 kHz channel, against amplitude 0.3) for `seconds`, then one burst of
// `payload` at `carrierHz`, then a short tail of noise. Returns the stream and the sample
// index just after the burst's training sequence.
std::pair<std::vector<float>, size_t> burstAfterNoise(double rate, double carrierHz, const std::vector<uint8_t>& payload,
                                                      double seconds, double snrDb, uint64_t seed) {
    std::vector<float> iq;
    bm::aisgen::appendSilence(iq, static_cast<size_t>(rate * seconds));
    const size_t start = iq.size() / 2;
    bm::aisgen::appendGmsk(iq, bm::aisgen::nrziEncode(bm::aisgen::hdlcBits(payload)), rate, carrierHz, 0.3, 0.4, 2.0);
    bm::aisgen::appendSilence(iq, static_cast<size_t>(rate * 0.01));
    std::mt19937_64 rng(seed);
    // Noise is added last so that it covers the lead, the burst and the tail; the silence appended
    // earlier only reserves the samples. The signal power passed in is the amplitude squared,
    // 0.09.
    bm::aisgen::addNoise(iq, rate, 0.3 * 0.3, snrDb, rng);
    // 24.5 symbol periods after the start: at 96000 S/s, with 10 samples per symbol, that is 245
    // pairs.
    return {iq, start + static_cast<size_t>(24.5 * rate / AISDemod::baudRate)};
}

// The frame's sentences decoded by one demodulator over the stream, and its frequency offset
// after the training sequence.
std::pair<std::set<std::string>, double> decodeAfterTraining(double rate, double offsetHz, const std::vector<float>& iq,
                                                              size_t afterTraining) {
    AISDemod d(rate, offsetHz, 'A');
    std::set<std::string> sentences;
    d.onFrame = [&](const std::vector<uint8_t>& bits) {
        if (const auto m = bm::AISFrameDecoder::decode(bits, 'A', {})) sentences.insert(m->aivdm);
    };
    // The stream is cut here so that the estimate can be read during the burst; the demodulator
    // then resumes from its kept state. afterTraining must not exceed the number of pairs, or the
    // unsigned remainder below wraps.
    d.process(iq.data(), afterTraining);
    const double offset = d.frequencyOffsetHz;
    d.process(iq.data() + 2 * afterTraining, iq.size() / 2 - afterTraining);
    return {sentences, offset};
}

TEST(AisDemod, CarrierTakenFromTrainingNotFromNoiseBefore) {
    // The noise before a burst must not leave its wander in the DC estimate: by the end of the
    // training sequence the estimate is the burst's own carrier error, whatever came before.
    const auto payload = bm::aisgen::positionPayload({.type = 1, .mmsi = 244000003, .sogTenths = 55,
                                                      .lonRaw = 1'000'000, .latRaw = 30'000'000, .cogTenths = 900});
    const std::string sent = bm::AISArmor::sentence(payload, static_cast<int>(payload.size() * 8), 'A');
    for (double rate : {96000.0, 2'400'000.0}) {
        for (double error : {-900.0, -250.0, 0.0, 400.0, 1000.0}) {
            for (uint64_t seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(testing::Message() << rate << " S/s, " << error << " Hz, seed " << seed);
                const auto [iq, afterTraining] = burstAfterNoise(rate, -25000 + error, payload, 0.4, 15, seed);
                const auto [sentences, offset] = decodeAfterTraining(rate, -25000, iq, afterTraining);
                // The tolerance is narrow enough that an estimate stuck at 0 fails for -900, 400
                // and 1000 Hz.
                EXPECT_NEAR(offset, error, 250.0);
                // Comparing with a one-element set demands both that the report is decoded and
                // that noise yields no other sentence.
                EXPECT_EQ(sentences, std::set<std::string>{sent});
            }
        }
    }
}

TEST(AisDemod, BurstSoonAfterTheStreamStarts) {
    // In the first tens of milliseconds the noise floor estimate is still rising from zero, so
    // noise is taken for a burst; a real burst arriving then must still be trained on and decoded.
    const auto payload = bm::aisgen::positionPayload({.type = 1, .mmsi = 244000004, .sogTenths = 70,
                                                      .lonRaw = 1'500'000, .latRaw = 30'500'000, .cogTenths = 450});
    const std::string sent = bm::AISArmor::sentence(payload, static_cast<int>(payload.size() * 8), 'A');
    for (double rate : {96000.0, 2'400'000.0}) {
        // Seconds of noise ahead of the burst; 0 puts the burst on the very first sample, with no
        // earlier noise to learn a floor from.
        for (double lead : {0.0, 0.002, 0.00475, 0.012, 0.03}) {
            for (uint64_t seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(testing::Message() << rate << " S/s, burst at " << lead * 1000 << " ms, seed " << seed);
                const auto [iq, afterTraining] = burstAfterNoise(rate, -25000, payload, lead, 15, seed);
                EXPECT_EQ(decodeAfterTraining(rate, -25000, iq, afterTraining).first, std::set<std::string>{sent});
            }
        }
    }
}

TEST(AisDemod, BlocksOfAnySizeGiveTheSameFrames) {
    const double rate = 2'400'000;
    const auto iq = burst(rate, 25000);
    const auto collect = [&](size_t block) {
        AISDemod d(rate, 25000, 'B');
        std::vector<std::vector<uint8_t>> frames;
        d.onFrame = [&](const std::vector<uint8_t>& bits) { frames.push_back(bits); };
        for (size_t pos = 0; pos < iq.size() / 2; pos += block) d.process(iq.data() + 2 * pos, std::min(block, iq.size() / 2 - pos));
        return std::make_pair(frames, d.frequencyOffsetHz);
    };
    const auto whole = collect(iq.size() / 2);
    // Two empty results would compare equal, so the loop below means something only if the whole
    // stream gave a frame.
    ASSERT_FALSE(whole.first.empty());
    // Sizes 1, 7 and 15 are smaller than the pre-decimation of 16, so some calls end without a
    // decimated sample and the position within the group must survive until the next call.
    for (size_t block : {1u, 7u, 15u, 4096u}) {
        const auto pieces = collect(block);
        EXPECT_EQ(pieces.first, whole.first) << block;
        EXPECT_DOUBLE_EQ(pieces.second, whole.second) << block;
    }
}

}  // namespace
