// How soon the demodulation chain reacts, counted in samples, not in wall-clock time: how far
// the audio written to the device ring trails the input read from the sample ring (an impulse
// through the chain, and the trail after every block), and how soon the level meter and the
// carrier squelch follow a carrier that comes and goes.
#include "demod/demod_processor.h"
#include "demod_signal_source.h"
#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

using Type = FMDemodulator::DemodType;

struct Mode {
    const char* name;
    DemodProcessor::Settings settings;
};
const Mode kModes[] = {
    {"NFM", {5'000, 5'000, -5'000, 5'000, Type::fm, 700}},
    {"WFM", {75'000, 100'000, -100'000, 100'000, Type::fm, 700}},
    {"AM", {5'000, 5'000, -5'000, 5'000, Type::am, 700}},
    {"SAM", {5'000, 5'000, -5'000, 5'000, Type::sam, 700}},
    {"USB", {5'000, 2'700, 300, 2'700, Type::usb, 700}},
    {"LSB", {5'000, 2'700, -2'700, -300, Type::lsb, 700}},
    {"CW", {5'000, 500, -250, 250, Type::cw, 700}},
};
constexpr double kRates[] = {2'000'000, 10'000'000};
constexpr double kOffset = 100'000;
constexpr double kMaxLatency = 0.040;  // seconds from the sample ring to the device ring

struct Case {
    Mode mode;
    double rate;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.mode.name << " at " << c.rate / 1e6 << " MS/s"; }

std::vector<Case> allCases() {
    std::vector<Case> v;
    for (double r : kRates)
        for (const Mode& m : kModes) v.push_back({m, r});
    return v;
}

std::vector<float> toFloat(const std::vector<std::int16_t>& iq) {
    std::vector<float> f(iq.size());
    for (std::size_t i = 0; i < iq.size(); ++i) f[i] = static_cast<float>(iq[i]) / 32768.0f;
    return f;
}

// A processor set up as the thread would run it, driven block by block from here.
struct Chain {
    DemodProcessor p;
    std::shared_ptr<WebAudioRingBuffer> web = std::make_shared<WebAudioRingBuffer>(1 << 22);
    double rate;
    Chain(const DemodProcessor::Settings& s, double inputRate) : rate(inputRate) {
        p.setWebAudioBuffer(web);
        EXPECT_TRUE(p.start(std::make_shared<IQRingBuffer>(1 << 16), inputRate, kOffset, s, ""));
        p.stop();
    }
    std::size_t block() const { return static_cast<std::size_t>(p.blockSize()); }
};

class DemodTiming : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setLogSink([](std::string_view) {});
    }
    void TearDown() override { setLogSink(nullptr); }
};

// A 10 µs spike on a steady carrier at the channel: every detector answers with a short burst.
// Its peak in the audio gives the delay of the signal itself (filters, AGC look-ahead); the
// block that wrote that peak gives when it reached the device ring. The difference is what the
// chain holds back beyond the signal's own delay, and that is what must stay small.
TEST_P(DemodTiming, ImpulseReachesTheDeviceRingWithin40ms) {
    const Case& c = GetParam();
    Chain chain(c.mode.settings, c.rate);
    const double t0 = 0.5;
    const auto spikeFrom = static_cast<std::int64_t>(t0 * c.rate);
    const auto spikeTo = spikeFrom + static_cast<std::int64_t>(10e-6 * c.rate);
    auto inSpike = [&](double t) {
        const auto i = static_cast<std::int64_t>(std::llround(t * c.rate));
        return i >= spikeFrom && i < spikeTo;
    };
    // The carrier sits 3 kHz up, outside the sideband and CW passbands (on the channel for SAM,
    // whose loop locks to it); the spike also turns its phase by a quarter turn, which is what
    // the FM discriminator hears.
    const double carrier = kOffset + (c.mode.settings.demodType == Type::sam ? 0 : 3'000);
    bmtest::IQSource source(
        c.rate, [&](double t) { return inSpike(t) ? 0.9 : 0.05; },
        [&](double t) { return carrier + (inSpike(t) ? 25'000 : 0); });
    const double r = chain.p.demodOutputRate();
    auto& device = chain.p.audioOutput().ringBuffer();
    std::vector<std::int64_t> webAfterBlock, deviceAfterBlock;
    const auto blocks = static_cast<std::int64_t>(0.8 * c.rate / static_cast<double>(chain.block()));
    for (std::int64_t b = 0; b < blocks; ++b) {
        chain.p.processBlock(toFloat(source.next(chain.block())).data());
        webAfterBlock.push_back(chain.web->available());
        deviceAfterBlock.push_back(device.writePosition());
    }
    std::vector<float> audio(static_cast<std::size_t>(chain.web->available()));
    audio.resize(static_cast<std::size_t>(chain.web->read(audio.data(), static_cast<int>(audio.size()))));
    ASSERT_EQ(static_cast<std::int64_t>(audio.size()), webAfterBlock.back());

    // The peak of the answer: the largest step away from the settled audio before the spike.
    const auto from = static_cast<std::size_t>(t0 * r);
    ASSERT_LT(from, audio.size());
    const float settled = audio[from - 1];
    float before = 0;
    for (std::size_t j = from - static_cast<std::size_t>(0.05 * r); j < from; ++j)
        before = std::max(before, std::fabs(audio[j] - settled));
    std::size_t peak = from;
    for (std::size_t j = from; j < audio.size(); ++j)
        if (std::fabs(audio[j] - settled) > std::fabs(audio[peak] - settled)) peak = j;
    ASSERT_GT(std::fabs(audio[peak] - settled), 10 * before + 1e-3) << "no answer to the spike";
    const double signalDelay = static_cast<double>(peak) / r - t0;
    const auto written = std::find_if(webAfterBlock.begin(), webAfterBlock.end(),
                                      [&](std::int64_t n) { return n > static_cast<std::int64_t>(peak); });
    ASSERT_NE(written, webAfterBlock.end());
    const auto b = written - webAfterBlock.begin();
    const double reachedRing = static_cast<double>((b + 1) * static_cast<std::int64_t>(chain.block())) / c.rate - t0;
    // The device ring was written in the same block as the web ring.
    EXPECT_GT(deviceAfterBlock[static_cast<std::size_t>(b)], b > 0 ? deviceAfterBlock[static_cast<std::size_t>(b - 1)] : 0);
    const double heldBack = reachedRing - signalDelay;
    RecordProperty("signal_delay_ms", std::to_string(signalDelay * 1e3));
    RecordProperty("held_back_ms", std::to_string(heldBack * 1e3));
    EXPECT_GE(heldBack, -1.0 / r);
    EXPECT_LE(heldBack, kMaxLatency) << "signal delay " << signalDelay * 1e3 << " ms, reached the ring after "
                                      << reachedRing * 1e3 << " ms";
}

// After every block, the audio in the device ring trails the input by at most 40 ms: the
// passband filter no longer holds back long bursts in narrow channels.
TEST_P(DemodTiming, DeviceRingTrailsTheInputByAtMost40msAfterEveryBlock) {
    const Case& c = GetParam();
    Chain chain(c.mode.settings, c.rate);
    bmtest::IQSource source(c.rate, [](double t) { return 0.3 * (1 + 0.5 * std::sin(6283.0 * t)); },
                            [](double) { return kOffset + 1'000; });
    auto& device = chain.p.audioOutput().ringBuffer();
    double worst = 0;
    const auto blocks = static_cast<std::int64_t>(0.5 * c.rate / static_cast<double>(chain.block()));
    for (std::int64_t b = 0; b < blocks; ++b) {
        chain.p.processBlock(toFloat(source.next(chain.block())).data());
        const double input = static_cast<double>((b + 1) * static_cast<std::int64_t>(chain.block())) / c.rate;
        const double output = static_cast<double>(device.writePosition()) / AudioOutput::TARGET_RATE;
        worst = std::max(worst, input - output);
    }
    EXPECT_LE(worst, kMaxLatency);
    EXPECT_GT(device.writePosition(), 0.45 * AudioOutput::TARGET_RATE);
}

// A carrier that leaves for a second and comes back, in every mode with a carrier squelch and
// at low, usual and high input rates: the squelch opens again within 50 ms of its return and
// closes only after its hold (0.5 s), once the smoothed level has fallen and the gain ramped
// down. (With the level taken only when the filter handed on a 1024-sample burst, reopening
// took most of a second at 15.6 kHz.)
TEST(DemodSquelchTiming, CarrierSquelchFollowsCarrierSteps) {
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setLogSink([](std::string_view) {});
    struct Step {
        const char* mode;
        DemodProcessor::Settings settings;
        double toneHz;  // where the carrier lies from the channel centre
    };
    const Step steps[] = {
        {"AM", {5'000, 5'000, -5'000, 5'000, Type::am, 700}, 0},
        {"SAM", {5'000, 5'000, -5'000, 5'000, Type::sam, 700}, 0},
        {"USB", {5'000, 2'700, 300, 2'700, Type::usb, 700}, 1'000},
        {"LSB", {5'000, 2'700, -2'700, -300, Type::lsb, 700}, -1'000},
        {"CW", {5'000, 500, -250, 250, Type::cw, 700}, 0},
    };
    const double onAgain = 1.6, offAt = 0.6, end = 2.4;
    for (double rate : {250'000.0, 2'000'000.0, 10'000'000.0}) {
        for (const Step& st : steps) {
            SCOPED_TRACE(testing::Message() << st.mode << " at " << rate / 1e6 << " MS/s");
            Chain chain(st.settings, rate);
            // −13.5 dB while on, −63.5 dB while off; the threshold between.
            chain.p.updateSquelch(true, -35, 0);
            auto on = [&](double t) { return t < offAt || t >= onAgain; };
            bmtest::IQSource source(
                rate, [&](double t) { return (on(t) ? 0.3 : 0.001) * (1 + 0.5 * std::sin(4398.0 * t)); },
                [&](double) { return kOffset + st.toneHz; });
            std::optional<double> closedAfter, reopenedAfter;
            const auto blocks = static_cast<std::int64_t>(end * rate / static_cast<double>(chain.block()));
            std::vector<float> audio;
            for (std::int64_t b = 0; b < blocks; ++b) {
                chain.p.processBlock(toFloat(source.next(chain.block())).data());
                const double t = static_cast<double>((b + 1) * static_cast<std::int64_t>(chain.block())) / rate;
                audio.resize(static_cast<std::size_t>(chain.web->available()));
                audio.resize(static_cast<std::size_t>(chain.web->read(audio.data(), static_cast<int>(audio.size()))));
                if (audio.empty()) continue;
                const bool silent = std::all_of(audio.begin(), audio.end(), [](float v) { return v == 0.0f; });
                if (t > offAt && t < onAgain && silent && !closedAfter) closedAfter = t - offAt;
                if (t > onAgain && !silent && !reopenedAfter) reopenedAfter = t - onAgain;
            }
            // Counted from when the step comes out of the channel filter, as the audio hears it:
            // the linear-phase filter delays everything by half its length.
            const double filterDelay = (FastFIR::taps - 1) / 2.0 / chain.p.demodulator().demodRate();
            ASSERT_TRUE(closedAfter);
            // Hold, then the 50 ms ramp down to silence.
            EXPECT_GE(*closedAfter - filterDelay, 0.5 + 0.05);
            EXPECT_LE(*closedAfter - filterDelay, 0.5 + 0.05 + 0.06);
            ASSERT_TRUE(reopenedAfter);
            EXPECT_LE(*reopenedAfter - filterDelay, 0.050);
            EXPECT_GT(chain.p.squelchSmoothedLevel(), -20.0f);
        }
    }
    setLogSink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, DemodTiming, ::testing::ValuesIn(allCases()), [](const auto& info) {
    return std::string(info.param.mode.name) + "_" + std::to_string(static_cast<int>(info.param.rate / 1e6)) + "MSps";
});

}  // namespace
}  // namespace bm
