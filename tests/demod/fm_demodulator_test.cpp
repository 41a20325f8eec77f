// The all-mode demodulator end to end: synthetic I/Q in, audio measured out.
#include "demod/audio_noise_reduction.h"
#include "demod/fm_demodulator.h"
#include "demod/squelch.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace bm {
namespace {

using bmtest::LogCapture;

using Type = FMDemodulator::DemodType;

// Complex baseband of `seconds` at `rate`, sample i = envelope(t)·e^(j·phase(t)).
std::vector<float> synth(double rate, double seconds, const std::function<double(double)>& envelope,
                         const std::function<double(double)>& phaseRate /* Hz at t */) {
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> iq(2 * n);
    double ph = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double a = envelope(t);
        iq[2 * i] = static_cast<float>(a * std::cos(ph));
        iq[2 * i + 1] = static_cast<float>(a * std::sin(ph));
        // The phase is summed step by step instead of computed as frequency times t, so it stays
        // continuous when phaseRate changes. Sample 0 has phase 0, because the step is added after
        // the sample is written. The fmod keeps the accumulator within one turn, so precision does
        // not fade over millions of samples.
        ph = std::fmod(ph + bmtest::kTwoPi * phaseRate(t) / rate, bmtest::kTwoPi);
    }
    return iq;
}

// Feeds the I/Q through process in blocks and joins the audio that comes back. The demodulator
// keeps its state, so a second call on the same object continues the stream, and samples still
// waiting for a full filter block at the end are not flushed out.
std::vector<float> demodulate(FMDemodulator& d, const std::vector<float>& iq, std::size_t block = 4096) {
    // The filter releases audio in bursts, so one call can return more than its average share.
    // From 2 MHz to 15,625 Hz is a factor of 128: a block of 4096 averages 32 samples, yet a burst
    // is 64. Hence the room for a whole burst on top of the average.
    std::vector<float> audio, out(block / static_cast<std::size_t>(d.totalDecimation()) + FMDemodulator::maxAudioBurst() + 1);
    const std::size_t n = iq.size() / 2;
    for (std::size_t off = 0; off < n; off += block) {
        // The last block may be shorter than the others; without the min, process would read past
        // the end of the I/Q.
        const std::size_t len = std::min(block, n - off);
        const std::size_t k = d.process(iq.data() + 2 * off, len, out.data());
        audio.insert(audio.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return audio;
}

// One channel to set up. The offset is where the channel lies from the centre of the input, while
// loCut and hiCut are signed distances from the channel itself, so a lower sideband has two
// negative edges.
struct ChannelSetup {
    double rate;
    double offset;
    double deviation;
    double loCut, hiCut;
    Type type;
    double cwPitch = 700;
};

// Sets up the given demodulator and returns the same object. The bandwidth argument is derived
// from the edges as the larger magnitude: 300 and 2,700 give 2,700. The result of configure is not
// checked here, so tests about acceptance or refusal call configure themselves.
FMDemodulator& configured(FMDemodulator& d, const ChannelSetup& s) {
    LogCapture quiet;
    d.configure(s.rate, s.offset, s.deviation, std::max(std::fabs(s.loCut), std::fabs(s.hiCut)), s.loCut, s.hiCut, s.type,
                s.cwPitch);
    return d;
}

// The settled part of the audio (after filters, AGC and loops have started).
std::span<const float> settled(const std::vector<float>& audio, double audioRate, double skipSeconds = 0.15) {
    // At 15,625 Hz the default 0.15 s is 2343.75, cut to 2343 samples.
    const std::size_t skip = static_cast<std::size_t>(audioRate * skipSeconds);
    // Audio shorter than the skip yields an empty span, which a loop of checks would pass without
    // testing anything; some tests therefore assert the size first. The span only views the
    // vector, so the vector must outlive it.
    return skip < audio.size() ? std::span<const float>(audio).subspan(skip) : std::span<const float>();
}

// Pins the rates, the audio decimation, the de-emphasis and the exact log text for each setup. A
// change to the choice of stages or to the wording of the log line must be matched in this table.
TEST(FMDemodulator, SetUpChoosesTheLadderAndLogsIt) {
    struct Case {
        ChannelSetup s;
        double demodRate, outputRate;
        int audioStages;
        bool deemphasis;
        const char* line;
    };
    // The rates follow from halving: 2 MHz over 4 is 500,000 Hz, and three audio stages divide
    // that by 8 to 62,500 Hz. 10 MHz over 1024 is 9765.625 Hz, which the log line shows cut to
    // 9765. De-emphasis is expected with the 75 kHz deviation and not for FM with 5 kHz.
    const Case cases[] = {
        {{2e6, 0, 75'000, -100'000, 100'000, Type::fm}, 500'000, 62'500, 3, true,
         "Demodulator[FM]: 2000000 Hz → 2 stages [HB19 → HB27] → 500000 Hz → 3x audio decim → 62500 Hz audio, "
         "passband -100000…100000 Hz, 75µs de-emphasis"},
        {{2e6, 0, 5'000, -5'000, 5'000, Type::am}, 15'625, 15'625, 0, false,
         "Demodulator[AM]: 2000000 Hz → 7 stages [HB11 → HB11 → HB11 → HB11 → HB15 → HB23 → HB51] → 15625 Hz, "
         "passband -5000…5000 Hz"},
        {{10e6, 0, 5'000, 300, 2'700, Type::usb}, 9'765.625, 9'765.625, 0, false,
         "Demodulator[USB]: 10000000 Hz → 10 stages [CIC3 → CIC3 → CIC3 → HB11 → HB11 → HB11 → HB11 → HB15 → HB19 → "
         "HB39] → 9765 Hz, passband 300…2700 Hz"},
        {{250'000, 0, 75'000, -100'000, 100'000, Type::fm}, 250'000, 62'500, 2, true,
         "Demodulator[FM]: 250000 Hz → 0 stages [] → 250000 Hz → 2x audio decim → 62500 Hz audio, passband "
         "-100000…100000 Hz, 75µs de-emphasis"},
        {{12'000, 0, 5'000, -2'700, -300, Type::lsb}, 12'000, 12'000, 0, false,
         "Demodulator[LSB]: 12000 Hz → 0 stages [] → 12000 Hz, passband -2700…-300 Hz"},
        {{192'000, 0, 75'000, -100'000, 100'000, Type::fm}, 192'000, 96'000, 1, true,
         "Demodulator[FM]: 192000 Hz → 0 stages [] → 192000 Hz → 1x audio decim → 96000 Hz audio, passband "
         "-100000…100000 Hz, 75µs de-emphasis"},
        {{2e6, 0, 5'000, -15'000, 15'000, Type::fm}, 62'500, 62'500, 0, false,
         "Demodulator[FM]: 2000000 Hz → 5 stages [HB11 → HB11 → HB15 → HB19 → HB31] → 62500 Hz, passband "
         "-15000…15000 Hz"},
        {{2e6, 0, 5'000, -250, 250, Type::cw, 700}, 15'625, 15'625, 0, false,
         "Demodulator[CW]: 2000000 Hz → 7 stages [CIC3 → CIC3 → CIC3 → CIC3 → HB11 → HB11 → HB11] → 15625 Hz, "
         "passband -250…250 Hz, CW offset 700 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        FMDemodulator d;
        ASSERT_TRUE(d.configure(c.s.rate, c.s.offset, c.s.deviation, std::max(std::fabs(c.s.loCut), std::fabs(c.s.hiCut)),
                                c.s.loCut, c.s.hiCut, c.s.type, c.s.cwPitch));
        EXPECT_DOUBLE_EQ(d.demodRate(), c.demodRate);
        EXPECT_DOUBLE_EQ(d.outputSampleRate(), c.outputRate);
        EXPECT_EQ(d.audioDecimStages(), c.audioStages);
        EXPECT_EQ(d.deemphasisEnabled(), c.deemphasis);
        // Must stop the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), c.line);
    }
}

TEST(FMDemodulator, SettingsModesMapOntoDetectors) {
    const std::pair<DemodMode, Type> cases[] = {{DemodMode::nfm, Type::fm}, {DemodMode::wfm, Type::fm},
                                                {DemodMode::am, Type::am},   {DemodMode::usb, Type::usb},
                                                {DemodMode::lsb, Type::lsb}, {DemodMode::cw, Type::cw},
                                                {DemodMode::sam, Type::sam}};
    // Narrow and wide FM share one detector; they differ in the deviation and passband passed to
    // configure.
    for (auto [mode, type] : cases) EXPECT_EQ(FMDemodulator::typeFor(mode), type);
    EXPECT_EQ(FMDemodulator::label(Type::sam), "SAM");
    // Pins the number behind the enumerator, so inserting or reordering types ahead of it fails
    // here.
    EXPECT_EQ(static_cast<int>(Type::cw), 4);
}

// A refused setup must return false, log exactly one line for a bad rate, and leave an object on
// which process can still be called and yields no audio.
TEST(FMDemodulator, RefusesRatesThatAreNotFiniteAndPositive) {
    for (double rate : {0.0, -48'000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        LogCapture log;
        FMDemodulator d;
        EXPECT_FALSE(d.configure(rate, 0, 5'000, 5'000, -5'000, 5'000, Type::am, 700));
        EXPECT_EQ(log.lines().size(), 1u);
        std::vector<float> iq(2 * 4096, 0.1f), out(8192);
        EXPECT_EQ(d.process(iq.data(), 4096, out.data()), 0u);
    }
    const double nan = std::nan("");
    LogCapture log;
    FMDemodulator d;
    // FM audio is the frequency offset divided by the deviation, so zero leaves no usable scale.
    EXPECT_FALSE(d.configure(2e6, 0, 0, 5'000, -5'000, 5'000, Type::fm, 700));    // no deviation
    // NaN in the offset, in a passband edge and in the CW pitch is refused too, even though the
    // rate itself is good.
    EXPECT_FALSE(d.configure(2e6, nan, 5'000, 5'000, -5'000, 5'000, Type::am, 700));
    EXPECT_FALSE(d.configure(2e6, 0, 5'000, 5'000, nan, 5'000, Type::am, 700));
    EXPECT_FALSE(d.configure(2e6, 0, 5'000, 5'000, -5'000, 5'000, Type::cw, nan));
}

TEST(FMDemodulator, EmptyAndShortBlocksYieldNothingUntilAFilterBlockCompletes) {
    FMDemodulator d;
    configured(d, {2e6, 100'000, 5'000, -5'000, 5'000, Type::am});
    std::vector<float> out(8192);
    auto iq = bmtest::toneIQ(200'000, 2e6, 100'000, 0.3);
    // An empty block must change nothing, including the oscillator phase checked next.
    EXPECT_EQ(d.process(iq.data(), 0, out.data()), 0u);
    EXPECT_EQ(d.ncoPhase(), 0.0);
    // The filter's 64-sample output block at 15 625 Hz needs 8 192 input samples.
    ASSERT_EQ(FMDemodulator::filterOutputBlockFor(15'625), 64);
    // 8,000 inputs over 128 make 62 channel samples, two short of the 64 the filter hands on. The
    // oscillator has already turned by then, because the shift is applied to the input before the
    // filter fills.
    EXPECT_EQ(d.process(iq.data(), 8'000, out.data()), 0u);
    EXPECT_EQ(d.copyLastFilteredIQ(out.data(), 512), 0u);
    EXPECT_NE(d.ncoPhase(), 0.0);
    // The pointer counts floats, so 16,000 is complex sample 8,000. These 192 samples complete the
    // 8,192 and release the first burst.
    EXPECT_EQ(d.process(iq.data() + 16'000, 192, out.data()), 64u);
    EXPECT_GT(d.preAGCLevel(), 0.0f);
    EXPECT_EQ(d.lastFIROutCount(), 64u);
    // The request for 512 is cut to the 64 samples the last burst held.
    EXPECT_EQ(d.copyLastFilteredIQ(out.data(), 512), 64u);
    // 100,000 inputs over 128 give 781 channel samples: 12 full bursts of 64 make 768, and the
    // other 13 wait for the next call.
    EXPECT_EQ(d.process(iq.data() + 16'384, 100'000, out.data()), 768u);
}

TEST(FMDemodulator, TinyShiftLeavesThePhaseAlone) {
    FMDemodulator d;
    configured(d, {2e6, 0.05, 5'000, -5'000, 5'000, Type::am});
    auto iq = bmtest::toneIQ(4096, 2e6, 1'000, 0.3);
    std::vector<float> out(8192);
    d.process(iq.data(), 4096, out.data());
    // At 0.05 Hz, 4096 samples would turn the phase by about 0.0001 of a turn, so an exact zero
    // shows that the shift was skipped, not merely small.
    EXPECT_EQ(d.ncoPhase(), 0.0);
}

// ---- FM ----

TEST(FMDemodulator, SteadyCarrierGivesItsOffsetOverTheDeviation) {
    // The expected levels are 1,000 / 5,000 = 0.2, then 0, then -0.5: the sign follows the side of
    // the channel the carrier is on.
    for (double off : {1'000.0, 0.0, -2'500.0}) {
        SCOPED_TRACE(off);
        FMDemodulator d;
        configured(d, {2e6, 300'000, 5'000, -7'500, 7'500, Type::fm});
        auto iq = bmtest::toneIQ(1 << 19, 2e6, 300'000 + off, 0.3);
        auto audio = demodulate(d, iq);
        auto s = settled(audio, d.outputSampleRate());
        // Keeps the loop below from passing on an empty or very short span.
        ASSERT_GT(s.size(), 1000u);
        for (float v : s) ASSERT_NEAR(v, off / 5'000.0, 1e-3);
    }
}

TEST(FMDemodulator, RecoversToneWithTheRightDeviation) {
    struct Case {
        const char* name;
        double deviation, bandwidth, toneHz, toneDeviation, expected, minSnrDb;
    };
    // The gain of a one-pole 75 µs low-pass at 1 kHz: 2π × 1,000 × 75e-6 is 0.471, which gives
    // about 0.905. The wide FM case therefore expects 0.667 × 0.905, about 0.603; the narrow cases
    // have no de-emphasis and expect the plain ratio, such as 3,000 / 5,000 = 0.6.
    const double deemph1k = 1.0 / std::sqrt(1.0 + std::pow(bmtest::kTwoPi * 1'000 * 75e-6, 2));
    const Case cases[] = {
        {"NFM", 5'000, 7'500, 1'000, 3'000, 0.6, 40},
        // Full deviation fills the ±7.5 kHz channel, so the filter edges distort a little.
        {"NFM full", 5'000, 7'500, 700, 5'000, 1.0, 30},
        {"WFM", 75'000, 100'000, 1'000, 50'000, 50.0 / 75.0 * deemph1k, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FMDemodulator d;
        configured(d, {2e6, -250'000, c.deviation, -c.bandwidth, c.bandwidth, Type::fm});
        auto iq = synth(2e6, 0.5, [](double) { return 0.2; },
                        [&](double t) { return -250'000 + c.toneDeviation * std::sin(bmtest::kTwoPi * c.toneHz * t); });
        auto audio = demodulate(d, iq);
        auto s = settled(audio, d.outputSampleRate());
        ASSERT_GT(s.size(), 2000u);
        // The fit below is told which frequency to look for, so the zero crossings check the
        // tone's frequency independently.
        EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), c.toneHz, 0.5);
        const auto fit = bmtest::fitTone(s, d.outputSampleRate(), c.toneHz);
        EXPECT_NEAR(fit.amplitude, c.expected, 0.02 * c.expected);
        EXPECT_GT(fit.snrDb(), c.minSnrDb);
    }
}

// ---- AM, SAM ----

TEST(FMDemodulator, AmRecoversTheModulationAndBlocksTheCarrier) {
    for (Type type : {Type::am, Type::sam}) {
        SCOPED_TRACE(std::string(FMDemodulator::label(type)));
        FMDemodulator d;
        configured(d, {2e6, 123'000, 5'000, -5'000, 5'000, type});
        // 50 % modulation at 1 kHz; the AGC holds the envelope's peak at 0.7.
        auto iq = synth(2e6, 1.0, [](double t) { return 0.1 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 1'000 * t)); },
                        [](double) { return 123'000 + (0.0); });
        auto audio = demodulate(d, iq);
        // Skips half a second, more than the default, so the gain and the SAM loop have settled
        // before the level is measured.
        auto s = settled(audio, d.outputSampleRate(), 0.5);
        EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), 1'000, 0.5);
        const auto fit = bmtest::fitTone(s, d.outputSampleRate(), 1'000);
        // The envelope peaks at 1.5 times the carrier and the AGC brings that peak to 0.7, so the
        // carrier becomes 0.7 / 1.5 and the tone half of it, about 0.233. The check allows 1 dB
        // either way.
        EXPECT_NEAR(20 * std::log10(fit.amplitude / (0.7 * 0.5 / 1.5)), 0.0, 1.0);
        EXPECT_GT(fit.snrDb(), 30.0);
        // The carrier shows up as a constant in the detected envelope; a mean near zero shows it
        // was removed.
        EXPECT_NEAR(bmtest::mean(s), 0.0, 0.01);

        // An unmodulated carrier settles to silence.
        FMDemodulator c;
        configured(c, {2e6, 123'000, 5'000, -5'000, 5'000, type});
        auto carrier = bmtest::toneIQ(2'000'000, 2e6, 123'000, 0.1);
        auto quiet = demodulate(c, carrier);
        // One second at 15,625 Hz yields far more than 2,000 samples, so the start pointer stays
        // inside the vector.
        std::span<const float> tail(quiet.data() + quiet.size() - 2000, 2000);
        EXPECT_LT(bmtest::rms(tail), 0.01);
    }
}

TEST(FMDemodulator, SamTracksACarrierFiftyHertzOff) {
    FMDemodulator d;
    configured(d, {2e6, 0, 5'000, -5'000, 5'000, Type::sam});
    // 628.3 is 2π × 100, so w is 100 Hz expressed in radians per channel sample, about 0.0402 at
    // 15,625 Hz. It is the bound that the loop frequency is held to below.
    const double w = 628.3185307179587 / d.demodRate();
    auto iq = synth(2e6, 1.5, [](double t) { return 0.1 * (1 + 0.4 * std::sin(bmtest::kTwoPi * 600 * t)); },
                    [](double) { return 50.0; });
    std::vector<float> audio, out(4096 + 1024);
    // Runs the blocks by hand instead of through demodulate, because the loop frequency has to be
    // checked after each block, including while the loop is still pulling in.
    for (std::size_t off = 0; off < iq.size() / 2; off += 4096) {
        const std::size_t k = d.process(iq.data() + 2 * off, std::min<std::size_t>(4096, iq.size() / 2 - off), out.data());
        audio.insert(audio.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
        ASSERT_LE(std::fabs(d.sam().freq), w + 1e-15);
    }
    // Locked: the loop frequency is 50 Hz in radians per sample and the tone comes through.
    EXPECT_NEAR(d.sam().freq, bmtest::kTwoPi * 50 / d.demodRate(), 0.02 * w);
    auto s = settled(audio, d.outputSampleRate(), 1.0);
    const auto fit = bmtest::fitTone(s, d.outputSampleRate(), 600);
    EXPECT_GT(fit.snrDb(), 25.0);
    EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), 600, 1.0);
}

// ---- SSB, CW ----

TEST(FMDemodulator, SsbKeepsItsSidebandAndRejectsTheOther) {
    struct Case {
        Type type;
        double lo, hi, toneOffset;
        bool kept;
    };
    const Case cases[] = {
        {Type::usb, 300, 2'700, 1'000, true},
        {Type::usb, 300, 2'700, -1'000, false},
        {Type::lsb, -2'700, -300, -1'000, true},
        {Type::lsb, -2'700, -300, 1'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(FMDemodulator::label(c.type)) + " " + std::to_string(c.toneOffset));
        FMDemodulator d;
        configured(d, {2e6, 400'000, 5'000, c.lo, c.hi, c.type});
        // The AGC has a floor at its threshold, so compare against a fixed-gain reference.
        d.updateAGC(false, false, -100, 60, 0, 200);
        auto iq = bmtest::toneIQ(1 << 20, 2e6, 400'000 + c.toneOffset, 0.1);
        auto audio = demodulate(d, iq);
        auto s = settled(audio, d.outputSampleRate());
        // Both sidebands are fitted at +1,000 Hz: the audio is real, so a tone leaking through
        // from -1,000 Hz would appear at the same audio frequency.
        const auto fit = bmtest::fitTone(s, d.outputSampleRate(), 1'000);
        // Manual gain 60 dB → ×0.01 of the 0.1 tone after the filter: 0.001.
        const double levelDb = 20 * std::log10(fit.amplitude / 0.001);
        if (c.kept) {
            EXPECT_NEAR(levelDb, 0.0, 0.5);
            EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), 1'000, 0.5);
        } else {
            // With the gain fixed, -50 dB below 0.001 leaves an amplitude of about 3e-6. The
            // frequency is not checked here, since there is no tone left to count.
            EXPECT_LT(levelDb, -50.0);
        }
    }
}

// A passband whose LO edge was stepped past HI passes nothing: every detector gives silence,
// and the band stepped back brings the tone back.
TEST(FMDemodulator, EmptyPassbandIsSilence) {
    struct Case {
        Type type;
        double lo, hi;  // the edges crossed
    };
    const Case cases[] = {
        {Type::usb, 2'700, 300},  {Type::lsb, -300, -2'700}, {Type::am, 5'000, -5'000},
        {Type::fm, 5'000, -5'000}, {Type::sam, 100, 100},    {Type::cw, 250, -250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(FMDemodulator::label(c.type)) + " " + std::to_string(c.lo) + "…" + std::to_string(c.hi));
        FMDemodulator d;
        // Sorts the crossed edges and widens them by 2 kHz on each side. USB 2,700…300 becomes
        // -1,700…4,700 and LSB -300…-2,700 becomes -4,700…1,700, so the tone at +1,000 Hz lies
        // inside each of the wide bands.
        const double wideLo = std::min(c.lo, c.hi) - 2'000, wideHi = std::max(c.lo, c.hi) + 2'000;
        configured(d, {2e6, 400'000, 5'000, wideLo, wideHi, c.type});
        // Fills the filter and the detector with a strong signal first, so the silence checked
        // below also proves that no tail of the old band gets out.
        demodulate(d, bmtest::toneIQ(1 << 18, 2e6, 400'000 + 1'000, 0.3));
        LogCapture log;
        ASSERT_TRUE(d.configure(2e6, 400'000, 5'000, 5'000, c.lo, c.hi, c.type, 700));
        EXPECT_NE(log.lines().back().find("(empty: silence)"), std::string::npos) << log.lines().back();
        auto iq = bmtest::toneIQ(1 << 19, 2e6, 400'000 + 1'000, 0.3);
        const auto audio = demodulate(d, iq);
        ASSERT_FALSE(audio.empty());
        // Checked from the very first sample and for exact zero; no settling time is skipped.
        for (float v : audio) ASSERT_EQ(v, 0.0f);
        // Filled with ones so that the zeros found afterwards must have been written by the copy.
        std::vector<float> silent(2 * 64, 1.0f);
        const std::size_t m = d.copyLastFilteredIQ(silent.data(), 64);
        for (std::size_t i = 0; i < 2 * m; ++i) ASSERT_EQ(silent[i], 0.0f);

        // Back to a real band: sound again.
        ASSERT_TRUE(d.configure(2e6, 400'000, 5'000, 5'000, wideLo, wideHi, c.type, 700));
        demodulate(d, bmtest::toneIQ(1 << 19, 2e6, 400'000 + 1'000, 0.3));
        std::vector<float> channel(2 * 64);
        ASSERT_EQ(d.copyLastFilteredIQ(channel.data(), 64), 64u);
        EXPECT_GT(bmtest::rms(channel), 0.1);  // the 0.3 tone passes the channel filter again
    }
}

TEST(FMDemodulator, SsbWithAgcGivesAToneAtTheAgcLevel) {
    FMDemodulator d;
    configured(d, {2e6, -500'000, 5'000, 300, 2'700, Type::usb});
    auto iq = bmtest::toneIQ(1 << 20, 2e6, -500'000 + 1'500, 0.01);
    auto audio = demodulate(d, iq);
    auto s = settled(audio, d.outputSampleRate(), 0.3);
    const auto fit = bmtest::fitTone(s, d.outputSampleRate(), 1'500);
    // The input tone is only 0.01, so the AGC has to supply a gain of about 70 to reach 0.7.
    EXPECT_NEAR(fit.amplitude, 0.7, 0.05);
    EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), 1'500, 0.5);
}

TEST(FMDemodulator, CwCarrierOnTheChannelGivesThePitch) {
    for (double pitch : {700.0, 500.0}) {
        SCOPED_TRACE(pitch);
        FMDemodulator d;
        configured(d, {2e6, 250'000, 5'000, -250, 250, Type::cw, pitch});
        auto iq = bmtest::toneIQ(1 << 20, 2e6, 250'000, 0.05);
        auto audio = demodulate(d, iq);
        auto s = settled(audio, d.outputSampleRate(), 0.3);
        EXPECT_NEAR(bmtest::zeroCrossingFrequency(s, d.outputSampleRate()), pitch, 0.5);
        // A carrier 1 kHz away stays outside the 500 Hz filter.
        FMDemodulator far;
        configured(far, {2e6, 250'000, 5'000, -250, 250, Type::cw, pitch});
        // The gain is fixed so that the AGC cannot lift what little leaks through the filter.
        far.updateAGC(false, false, -100, 60, 0, 200);
        auto other = bmtest::toneIQ(1 << 20, 2e6, 251'000, 0.05);
        auto quiet = demodulate(far, other);
        // In the passband this tone would come out at 0.05 × 0.01 = 0.0005; the rms must stay at
        // least 40 dB under that figure.
        EXPECT_LT(bmtest::rms(settled(quiet, far.outputSampleRate(), 0.3)), 0.0005 * 0.01);
    }
}

// ---- Whole-chain properties ----

TEST(FMDemodulator, OutputDoesNotDependOnTheBlockSize) {
    for (Type type : {Type::fm, Type::am, Type::usb}) {
        SCOPED_TRACE(std::string(FMDemodulator::label(type)));
        auto iq = synth(2e6, 0.3, [](double t) { return 0.1 * (1 + 0.3 * std::sin(bmtest::kTwoPi * 400 * t)); },
                        [](double t) { return 77'777 + 2'000 * std::sin(bmtest::kTwoPi * 300 * t); });
        FMDemodulator a, b;
        configured(a, {2e6, 77'777, 5'000, -5'000, 5'000, type});
        configured(b, {2e6, 77'777, 5'000, -5'000, 5'000, type});
        auto x = demodulate(a, iq, 4096);
        // 1,000 is no multiple of the decimation by 128, so the blocks end in the middle of a
        // decimation step and the chain has to carry its state across calls.
        auto y = demodulate(b, iq, 1000);
        const std::size_t n = std::min(x.size(), y.size());
        ASSERT_GT(n, 4000u);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(x[i], y[i], 2e-4) << i;
    }
}

TEST(FMDemodulator, OffsetCanMoveBetweenBlocks) {
    FMDemodulator d;
    configured(d, {2e6, 0, 5'000, -7'500, 7'500, Type::fm});
    // Retunes without another configure, and here before the first block. The tone lies 500 Hz
    // above the new offset, so the audio must settle at 500 / 5,000 = 0.1.
    d.updateOffset(600'000);
    EXPECT_EQ(d.demodOffset(), 600'000);
    auto iq = bmtest::toneIQ(1 << 19, 2e6, 600'500, 0.3);
    auto audio = demodulate(d, iq);
    auto s = settled(audio, d.outputSampleRate());
    EXPECT_NEAR(bmtest::mean(s), 0.1, 1e-3);
}

TEST(FMDemodulator, BlankerInTheChainRemovesImpulsesFromAmAudio) {
    const double rate = 2e6;
    // A weak station (−50 dBFS) under strong clicks.
    auto clean = synth(rate, 1.0, [](double t) { return 0.003 * (1 + 0.5 * std::sin(bmtest::kTwoPi * 1'000 * t)); },
                       [](double) { return 20'000.0; });
    // Full-scale 2 µs clicks every 20 ms (ignition-like), after the blankers' averages settle.
    auto impulsive = clean;
    // The first click comes at 0.2 s, and the bound keeps all four samples of the last one inside
    // the buffer. The step of 40,009 is not a multiple of 128, so successive clicks meet the
    // decimators at different positions.
    for (std::size_t at = 400'000; at + 4 < impulsive.size() / 2; at += 40'009) {
        for (std::size_t j = at; j < at + 4; ++j) {
            impulsive[2 * j] = 1.0f;
            impulsive[2 * j + 1] = -1.0f;
        }
    }
    // Builds a fresh demodulator for each run, so no blanker or AGC state passes from one
    // measurement to the next. The blanker is given the input rate, not the channel rate.
    auto snrWith = [&](NBMode mode, const std::vector<float>& iq) {
        FMDemodulator d;
        configured(d, {rate, 20'000, 5'000, -5'000, 5'000, Type::am});
        {
            LogCapture quiet;
            d.setupNoiseBlanker(mode, 50, rate);
        }
        auto audio = demodulate(d, iq);
        return bmtest::fitTone(settled(audio, d.outputSampleRate(), 0.3), d.outputSampleRate(), 1'000).snrDb();
    };
    const double cleanSnr = snrWith(NBMode::off, clean);
    const double hit = snrWith(NBMode::off, impulsive);
    // Shows first that the clicks really spoil the audio; without this, the improvement demanded
    // of the blankers would prove little.
    EXPECT_LT(hit, cleanSnr - 10.0) << cleanSnr << " " << hit;
    for (NBMode mode : {NBMode::nb1, NBMode::nb2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_GT(snrWith(mode, impulsive), hit + 10.0) << hit;
        EXPECT_GT(snrWith(mode, clean), cleanSnr - 1.0);  // a steady signal is not harmed
    }
}

TEST(FMDemodulator, ChirpTapHoldsFilteredSamplesUpToItsCapacity) {
    FMDemodulator d;
    configured(d, {2e6, 0, 5'000, -5'000, 5'000, Type::usb});
    EXPECT_TRUE(d.chirpTapDrain().empty());
    d.enableChirpTap(1500);
    EXPECT_TRUE(d.chirpTapDrain().empty());
    auto iq = bmtest::toneIQ(1 << 19, 2e6, 1'000, 0.1);
    demodulate(d, iq);
    auto tap = d.chirpTapDrain();
    // The capacity counts complex samples, while the drain returns interleaved floats: 1,500 × 2 =
    // 3,000. Draining also empties the tap, as the next check shows.
    EXPECT_EQ(tap.size(), 3000u);
    EXPECT_TRUE(d.chirpTapDrain().empty());
    demodulate(d, iq);
    // The tap has collected samples again by now; disabling it discards them.
    d.disableChirpTap();
    EXPECT_TRUE(d.chirpTapDrain().empty());
}

// NFM with the noise squelch: receiver noise alone keeps it shut, a station quiets the
// discriminator and opens it, and when the station goes it closes again after the hold; the
// carrier squelch on AM follows the signal level likewise.
TEST(FMDemodulator, SquelchOpensOnAStationAndClosesOnNoise) {
    for (Type type : {Type::fm, Type::am}) {
        SCOPED_TRACE(std::string(FMDemodulator::label(type)));
        FMDemodulator d;
        configured(d, {2e6, 50'000, 5'000, -5'000, 5'000, type});
        Squelch sq;
        ASSERT_TRUE(sq.configure(d.outputSampleRate()));
        // Carrier threshold −60 dB; noise squelch position 60 (threshold ≈ 0.2: the discriminator's
        // high-passed noise averages about 0.3 here, a quieted channel far less).
        sq.update(true, -60.0f, 60.0f);
        // The demodulator and the squelch live outside this lambda, so successive runs form one
        // continuous reception. A call that yields no audio has no new burst to judge and is
        // skipped; otherwise the level is handed to the squelch before the audio of the same
        // burst.
        auto run = [&](const std::vector<float>& iq, std::size_t complexSamples) {
            std::vector<float> out(4096 + FMDemodulator::maxAudioBurst());
            for (std::size_t off = 0; off < complexSamples; off += 4096) {
                const std::size_t k = d.process(iq.data() + 2 * off, std::min<std::size_t>(4096, complexSamples - off), out.data());
                if (k == 0) continue;
                sq.measure(d.preAGCLevel());
                sq.process(out.data(), k, type == Type::fm);
            }
        };
        // 2.5 s of noise at 2 MHz. A 10 kHz channel passes about 1/200 of its power, some 23 dB
        // less, so about -83 dB reaches the carrier squelch, well under its -60 dB threshold.
        std::vector<float> noise(2 * 5'000'000, 0.0f);
        bmtest::addNoise(noise, 0.001, 21);  // −60 dBFS of receiver noise over 2 MHz
        run(noise, 1'600'000);
        EXPECT_FALSE(sq.isOpen()) << sq.noiseAverage() << " " << sq.smoothedLevel();
        // Modulated in both amplitude and frequency so that one signal serves both detectors. Its
        // level of 0.05 is about -26 dB, far above the carrier threshold.
        auto station = synth(2e6, 0.8, [](double t) { return 0.05 * (1 + 0.3 * std::sin(bmtest::kTwoPi * 500 * t)); },
                             [](double t) { return 50'000 + 2'000 * std::sin(bmtest::kTwoPi * 500 * t); });
        // The station's 0.8 s is shorter than the 2.5 s of noise, so the index stays in range.
        for (std::size_t i = 0; i < station.size(); ++i) station[i] += noise[i];
        run(station, station.size() / 2);
        EXPECT_TRUE(sq.isOpen()) << sq.noiseAverage() << " " << sq.smoothedLevel();
        // An exact 1 shows that the gain ramp has finished, not just that the squelch has begun to
        // open.
        EXPECT_EQ(sq.gain(), 1.0f);
        // The level needs several bursts to fall, then the half-second hold runs out.
        run(noise, noise.size() / 2);
        EXPECT_FALSE(sq.isOpen()) << sq.noiseAverage() << " " << sq.smoothedLevel();
        EXPECT_EQ(sq.gain(), 0.0f);
    }
}

// Spectral noise reduction runs at the audio rate the demodulator returns, so its one-second
// fade-in lasts one second of that audio (at the channel rate it would be eight times longer
// in wide FM).
TEST(FMDemodulator, NoiseReductionTimeConstantsFollowTheAudioRate) {
    LogCapture quiet;
    FMDemodulator d;
    configured(d, {2e6, 0, 75'000, -100'000, 100'000, Type::fm});
    // The channel rate is eight times the audio rate of 62,500 Hz, so a mix-up of the two cannot
    // go unnoticed.
    ASSERT_EQ(d.demodRate(), 500'000);
    AudioNoiseReduction nr;
    nr.update(true, 50, 2);
    // 1.2 s gives about 75,000 audio samples, some 12,500 more than the fade-in needs, which
    // covers samples still waiting in the filters at the end.
    auto iq = synth(2e6, 1.2, [](double) { return 0.2; }, [](double t) { return 30'000 * std::sin(bmtest::kTwoPi * 440 * t); });
    std::vector<float> out(4096 + 1024);
    std::size_t audioSamples = 0;
    for (std::size_t off = 0; off < iq.size() / 2; off += 4096) {
        const std::size_t k = d.process(iq.data() + 2 * off, std::min<std::size_t>(4096, iq.size() / 2 - off), out.data());
        nr.process(out.data(), k, d.outputSampleRate());
        audioSamples += k;
    }
    // Guards the dereferences that follow.
    ASSERT_NE(nr.spectral(), nullptr);
    EXPECT_EQ(nr.spectral()->audioRate, 62'500);
    // Over a second of audio the fade-in has completed.
    EXPECT_GT(static_cast<double>(audioSamples), 62'500.0);
    EXPECT_GE(nr.spectral()->framesProcessed, nr.spectral()->rampLength);
}

}  // namespace
}  // namespace bm
