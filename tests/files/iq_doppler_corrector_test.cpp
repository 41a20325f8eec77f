// Recording Doppler correction: a shifted tone is recorded at the centre, nothing changes while
// both Doppler values are 0, values beyond full scale clip.
#include "files/iq_doppler_corrector.h"

#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/wav_recorder.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;

namespace {

// Gives n complex samples as interleaved I/Q. The phase comes from k rather than from a running
// sum, so rounding does not build up; 1000 Hz at 48000 samples a second makes one turn in 48
// samples.
std::vector<int16_t> tone(double hz, double rate, size_t n, double amplitude = 16000) {
    std::vector<int16_t> v(2 * n);
    for (size_t k = 0; k < n; ++k) {
        const double ph = 2 * std::numbers::pi * hz * static_cast<double>(k) / rate;
        v[2 * k] = static_cast<int16_t>(std::lround(amplitude * std::cos(ph)));
        v[2 * k + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(ph)));
    }
    return v;
}

// Largest distance of any sample from the first one: small for a tone moved to 0 Hz.
int maxSpread(const std::vector<int16_t>& v) {
    int spread = 0;
    for (size_t k = 0; k < v.size(); k += 2)
        spread = std::max({spread, std::abs(v[k] - v[0]), std::abs(v[k + 1] - v[1])});
    return spread;
}

}  // namespace

TEST(IQDopplerCorrector, BothValuesZeroLeavesSamplesUntouched) {
    auto settings = std::make_shared<DopplerSettings>();
    IQDopplerCorrector c(48000, settings);
    const auto in = bmtest::iqPattern(4096);
    auto out = in;
    // The samples are changed in place, and the count is in complex samples: 4096 of them are the
    // 8192 values of `out`.
    c.process(out.data(), 4096);
    EXPECT_EQ(out, in);
}

TEST(IQDopplerCorrector, ToneAtTheOffsetIsMovedToTheCentre) {
    auto settings = std::make_shared<DopplerSettings>();
    settings->offsetHz = 1000;
    IQDopplerCorrector c(48000, settings);
    auto v = tone(1000, 48000, 4800);
    EXPECT_GT(maxSpread(v), 10000);
    // In two blocks: the phase carries over from block to block.
    c.process(v.data(), 2400);
    // The pointer moves by values and the count by complex samples: 4800 values are the 2400
    // samples already done.
    c.process(v.data() + 4800, 2400);
    EXPECT_LE(maxSpread(v), 2);
    // Silence would be flat as well, so the amplitude must have survived the turn.
    const double magnitude = std::hypot(v[0], v[1]);
    EXPECT_NEAR(magnitude, 16000, 2);
}

TEST(IQDopplerCorrector, RampFollowsTheRate) {
    // A chirp from +500 Hz rising 2000 Hz/s, corrected with the same start and rate.
    auto settings = std::make_shared<DopplerSettings>();
    settings->offsetHz = 500;
    settings->rateHzPerSec = 2000;
    const double rate = 8000;
    const size_t n = 4000;
    std::vector<int16_t> v(2 * n);
    double phase = 0, f = 500;
    for (size_t k = 0; k < n; ++k) {
        phase += 2 * std::numbers::pi * f / rate;
        // 2000 / 8000 adds 0.25 Hz a sample, so the 4000 samples (half a second) run from 500 to
        // 1500 Hz.
        f += 2000 / rate;
        v[2 * k] = static_cast<int16_t>(std::lround(16000 * std::cos(phase)));
        v[2 * k + 1] = static_cast<int16_t>(std::lround(16000 * std::sin(phase)));
    }
    IQDopplerCorrector c(rate, settings);
    c.process(v.data(), static_cast<int64_t>(n));
    EXPECT_LE(maxSpread(v), 3);
}

TEST(IQDopplerCorrector, BeyondFullScaleClips) {
    // (a, a) turned by −45° becomes (a·√2, 0): 1.41 × full scale.
    auto settings = std::make_shared<DopplerSettings>();
    // 6000 Hz at 48000 is an eighth of a turn, 45°, a sample. The values expected below need the
    // first sample to be turned by a whole step, not by 0°.
    settings->offsetHz = 48000.0 / 8;
    IQDopplerCorrector c(48000, settings);
    int16_t s[4] = {32767, 32767, -32768, -32768};
    c.process(s, 1);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], 0);
    // A new corrector starts again at the first step; `c` would turn its second sample by 90°.
    IQDopplerCorrector d(48000, settings);
    d.process(s + 2, 1);
    EXPECT_EQ(s[2], -32768);
    EXPECT_EQ(s[3], 0);
}

TEST(IQDopplerCorrector, NothingHappensWithoutUsableSettings) {
    const auto in = bmtest::iqPattern(64);
    auto gone = std::make_shared<DopplerSettings>();
    gone->offsetHz = 1000;
    IQDopplerCorrector expired(48000, gone);
    // This was the test's own hold on the settings. The samples can stay untouched only if the
    // corrector does not keep the settings alive itself.
    gone.reset();
    auto nan = std::make_shared<DopplerSettings>();
    nan->offsetHz = std::nan("");
    IQDopplerCorrector notFinite(48000, nan);
    auto ok = std::make_shared<DopplerSettings>();
    ok->offsetHz = 1000;
    IQDopplerCorrector noRate(0, ok);
    for (IQDopplerCorrector* c : {&expired, &notFinite, &noRate}) {
        auto v = in;
        c->process(v.data(), 64);
        EXPECT_EQ(v, in);
    }
}

TEST(IQDopplerCorrector, RecorderWritesTheCorrectedSignal) {
    bmtest::TempDir tmp;
    auto ring = std::make_shared<IQRingBuffer>(1 << 20);
    auto settings = std::make_shared<DopplerSettings>();
    settings->offsetHz = 1000;
    WAVRecorder rec;
    // Set before start, so that the first block is corrected too; one uncorrected block would
    // spoil the spread checked at the end.
    rec.dopplerCorrector = std::make_unique<IQDopplerCorrector>(48000, settings);
    const auto path = rec.start(ring, 48000, 7.1e6, tmp.path());
    ASSERT_FALSE(path.empty());
    const auto in = tone(1000, 48000, 2 * IQRecorder::chunkComplexSamples);
    // writeIQ counts single 16-bit values, twice the number of complex samples.
    ring->writeIQ(in.data(), static_cast<int64_t>(in.size()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (rec.samplesWritten() < 2 * IQRecorder::chunkComplexSamples && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    rec.stop();
    const auto b = bmtest::readBytes(path);
    // 124 bytes of header, then two blocks at 4 bytes a complex sample.
    ASSERT_EQ(b.size(), 124u + 8 * IQRecorder::chunkComplexSamples);
    std::vector<int16_t> recorded((b.size() - 124) / 2);
    std::memcpy(recorded.data(), b.data() + 124, recorded.size() * 2);
    // Also covers the border between the blocks: 16384 samples are 341⅓ turns of the tone, so a
    // phase restarted there would jump by 120°.
    EXPECT_LE(maxSpread(recorded), 2);
}
