// FastFIR: pass and stop bands, block accounting, refused set-ups, hand-over between threads.

#include "dsp/fast_fir.h"

#include "dsp/signal_test_util.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

using namespace testsignal;

// Gain in dB of a complex tone at freqHz once the filter has settled.
double toneGainDb(FastFIR& fir, double freqHz, double sampleRate) {
    // Eight whole blocks of 1024. Samples already pending do not change the count: with 476
    // waiting, 8668 go in, 8192 come out and 476 wait again.
    const int64_t n = 8192;
    const auto in = complexTone(n, freqHz, sampleRate);
    std::vector<float> out(2 * n);
    const int64_t got = fir.processData(n, in.data(), out.data());
    EXPECT_EQ(got, n);
    // The first three output blocks are left out of the level, because they still hold the
    // filter's start and, on a filter already in use, the tail of the earlier signal.
    return toDb(rmsMagnitude(out, 3072, got));
}

// The edges are in Hz before the shift; the offset moves both of them, so -250 … 250 with offset
// 700 passes 450 … 950 Hz. The level must lie within minDb … maxDb.
struct BandCase {
    float loCut, hiCut, offset;
    double freqHz;
    double minDb, maxDb;
};

// GoogleTest finds this overload by the argument's type and uses it to name the case in its
// messages, instead of dumping the bytes of the struct.
void PrintTo(const BandCase& c, std::ostream* os) {
    *os << c.loCut << "…" << c.hiCut << "+" << c.offset << " Hz at " << c.freqHz << " Hz";
}

class FastFIRBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(FastFIRBands, ToneGainIsFlatInThePassbandAndLowInTheStopband) {
    const BandCase& c = GetParam();
    LogCapture quiet;
    FastFIR fir;
    fir.setupParameters(c.loCut, c.hiCut, c.offset, 12000);
    const double db = toneGainDb(fir, c.freqHz, 12000);
    EXPECT_GE(db, c.minDb) << c.freqHz << " Hz";
    EXPECT_LE(db, c.maxDb) << c.freqHz << " Hz";
}

// Passband tones may stray 0.1 dB either way. Stop-band cases pair kStop with a lower limit of
// -200, so in effect only the upper limit counts.
constexpr double kPass = 0.1, kStop = -80.0;
// Tones with the opposite sign of frequency tell a one-sided passband from a symmetric one: 300 …
// 2700 Hz must pass +1500 and reject -1500. The tones nearest an edge stay 150 Hz or more away
// from it, which leaves room for the transition band.
INSTANTIATE_TEST_SUITE_P(
    Physics, FastFIRBands,
    ::testing::Values(
        // Symmetric passband ±1000 Hz.
        BandCase{-1000, 1000, 0, 0, -kPass, kPass}, BandCase{-1000, 1000, 0, 850, -kPass, kPass},
        BandCase{-1000, 1000, 0, -850, -kPass, kPass},
        BandCase{-1000, 1000, 0, 1150, -200, kStop}, BandCase{-1000, 1000, 0, -1150, -200, kStop},
        BandCase{-1000, 1000, 0, 4000, -200, kStop},
        // Upper sideband 300 … 2700 Hz.
        BandCase{300, 2700, 0, 1500, -kPass, kPass}, BandCase{300, 2700, 0, -1500, -200, kStop},
        BandCase{300, 2700, 0, 100, -200, kStop},
        // CW: 500 Hz wide around 700 Hz.
        BandCase{-250, 250, 700, 700, -kPass, kPass}, BandCase{-250, 250, 700, -700, -200, kStop},
        BandCase{-250, 250, 700, 250, -200, kStop}, BandCase{-250, 250, 700, 1150, -200, kStop}));

// Output comes only in whole blocks of 1024; the rest waits inside the filter. 3000 samples give
// 2048 and leave 952, and 72 more complete the next block. The second filter is never set up, yet
// it counts in the same way. Zero and negative counts return 0.
TEST(FastFIR, BlockAccounting) {
    LogCapture quiet;
    FastFIR fir;
    fir.setupParameters(-1000, 1000, 0, 12000);
    std::vector<float> in(2 * 3000, 0.5f), out(2 * 3072);
    EXPECT_EQ(fir.processData(1023, in.data(), out.data()), 0);
    EXPECT_EQ(fir.processData(1, in.data(), out.data()), 1024);
    FastFIR fresh;
    EXPECT_EQ(fresh.processData(3000, in.data(), out.data()), 2048);
    EXPECT_EQ(fresh.pendingSamples(), 952);
    EXPECT_EQ(fresh.processData(72, in.data(), out.data()), 1024);
    EXPECT_EQ(fresh.processData(0, in.data(), out.data()), 0);
    EXPECT_EQ(fresh.processData(-5, in.data(), out.data()), 0);
}

TEST(FastFIR, OutputIsZeroBeforeAValidSetup) {
    FastFIR fir;
    const auto in = complexTone(2048, 100, 12000);
    // Filled with ones, so the zeros checked below must have been written by the filter and are
    // not left over from the buffer.
    std::vector<float> out(2 * 2048, 1.0f);
    ASSERT_EQ(fir.processData(2048, in.data(), out.data()), 2048);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(FastFIR, ConfiguredLineShowsTheShiftedEdges) {
    LogCapture log;
    FastFIR fir;
    fir.setupParameters(-250, 250, 700, 12000);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "FastFIR: configured 450 – 950 Hz at 12000 Hz");
}

// A set-up to be refused and the exact log line it must give. The line shows the edges after the
// offset is added.
struct InvalidCase {
    float lo, hi, offset, fs;
    const char* line;
};

TEST(FastFIR, InvalidSetupsAreRefusedAndKeepThePreviousFilter) {
    // One case for each reason to refuse: edges lying right on half the rate, low above high, an
    // offset that pushes the upper edge to 6050 Hz where half the rate is 6000, and rates that are
    // zero, negative, not a number or infinite. The infinite rate needs a check of its own, since
    // finite edges always lie below half of it.
    const InvalidCase cases[] = {
        {-3000, 3000, 0, 6000, "FastFIR: Invalid filter parameters: lo=-3000.0 hi=3000.0 sr=6000.0"},
        {500, 400, 0, 12000, "FastFIR: Invalid filter parameters: lo=500.0 hi=400.0 sr=12000.0"},
        {-100, 100, 5950, 12000, "FastFIR: Invalid filter parameters: lo=5850.0 hi=6050.0 sr=12000.0"},
        {-100, 100, 0, 0, "FastFIR: Invalid filter parameters: lo=-100.0 hi=100.0 sr=0.0"},
        {-100, 100, 0, -12000, "FastFIR: Invalid filter parameters: lo=-100.0 hi=100.0 sr=-12000.0"},
        {-100, 100, 0, NAN, "FastFIR: Invalid filter parameters: lo=-100.0 hi=100.0 sr=nan"},
        {-100, 100, 0, INFINITY, "FastFIR: Invalid filter parameters: lo=-100.0 hi=100.0 sr=inf"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FastFIR fir;
        fir.setupParameters(-1000, 1000, 0, 12000);
        const auto in = complexTone(1500, 200, 12000);
        std::vector<float> out(2 * 2048);
        // Leaves 1500 - 1024 = 476 samples waiting, the count that must survive the refused call.
        ASSERT_EQ(fir.processData(1500, in.data(), out.data()), 1024);
        // Drops the line of the valid set-up, so the single line expected next can only be the
        // refusal.
        log.clear();
        fir.setupParameters(c.lo, c.hi, c.offset, c.fs);
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        EXPECT_EQ(log.lines()[0], c.line);
        // Running state and response kept: the stream goes on as if nothing had happened.
        EXPECT_EQ(fir.pendingSamples(), 476) << c.line;
        EXPECT_NEAR(toneGainDb(fir, 200, 12000), 0.0, 0.1) << c.line;
        log.clear();
        // A refused request is remembered too, or each repeat would log again. The case with a NaN
        // rate makes this stricter: NaN never equals itself, so a plain == on the values would
        // take the repeat for a new request.
        fir.setupParameters(c.lo, c.hi, c.offset, c.fs);
        EXPECT_TRUE(log.lines().empty()) << "an identical call does nothing";
    }
}

TEST(FastFIR, RepeatingTheSameSetupKeepsTheRunningState) {
    LogCapture quiet;
    FastFIR fir;
    fir.setupParameters(-1000, 1000, 0, 12000);
    std::vector<float> in(2 * 1000, 0.25f), out(2 * 1024);
    // The 1000 samples wait inside. If the identical set-up below cleared them, the next 24 would
    // not complete a block and the call would return 0.
    ASSERT_EQ(fir.processData(1000, in.data(), out.data()), 0);
    fir.setupParameters(-1000, 1000, 0, 12000);
    EXPECT_EQ(fir.processData(24, in.data(), out.data()), 1024);
    fir.setupParameters(-1000, 1200, 0, 12000);  // a new design starts afresh
    EXPECT_EQ(fir.pendingSamples(), 0);
}

TEST(FastFIR, PiecesAndOneBlockGiveTheSameOutput) {
    LogCapture quiet;
    FastFIR whole, pieces;
    whole.setupParameters(300, 2700, 0, 12000);
    pieces.setupParameters(300, 2700, 0, 12000);
    // One tone in the passband and one in the stop band, so the comparison covers what the filter
    // removes as well as what it keeps.
    auto in = complexTone(5000, 1234, 12000, 0.3);
    const auto noise = complexTone(5000, -3210, 12000, 0.2);
    for (size_t i = 0; i < in.size(); ++i) in[i] += noise[i];
    std::vector<float> a(2 * 5120), b(2 * 5120);
    const int64_t na = whole.processData(5000, in.data(), a.data());
    int64_t nb = 0;
    // The pieces add up to 5000 and fall before, on and after block edges. Both filters therefore
    // end with 4 blocks put out and 904 samples waiting.
    const int64_t sizes[] = {1, 700, 1023, 1024, 2, 2250};
    int64_t pos = 0;
    for (int64_t s : sizes) {
        nb += pieces.processData(s, in.data() + 2 * pos, b.data() + 2 * nb);
        pos += s;
    }
    ASSERT_EQ(pos, 5000);
    ASSERT_EQ(na, nb);
    // Equality is exact, not within a tolerance: blocks are cut at the same places in the stream
    // however it is fed, so the same arithmetic runs on the same numbers.
    for (int64_t i = 0; i < 2 * na; ++i) ASSERT_EQ(a[size_t(i)], b[size_t(i)]) << i;
}

TEST(FastFIR, ImpulseResponseIsLinearPhaseWithItsDelay) {
    LogCapture quiet;
    FastFIR fir;
    fir.setupParameters(-1000, 1000, 0, 12000);
    std::vector<float> in(2 * 2048, 0.0f), out(2 * 2048);
    in[2 * 1024] = 1.0f;  // impulse at the first sample of the second block
    ASSERT_EQ(fir.processData(2048, in.data(), out.data()), 2048);
    // Peak 512 samples later, symmetric around it, real for a symmetric passband.
    const int64_t centre = 1024 + 512;
    // The middle tap of a low-pass design is its bandwidth over the sample rate: 2000/12000, about
    // 0.167.
    EXPECT_NEAR(out[2 * centre], 2.0 * 1000 / 12000, 1e-4);
    for (int64_t k = 1; k < 512; k += 37) {
        EXPECT_NEAR(out[size_t(2 * (centre - k))], out[size_t(2 * (centre + k))], 1e-6);
        EXPECT_NEAR(out[size_t(2 * (centre + k) + 1)], 0.0, 1e-6);
    }
}

// Taps from tests/data/dsp/fast_fir_golden.py, an independent double-precision design: an
// impulse through the filter returns them.
TEST(FastFIR, ImpulseResponseMatchesTheGoldenTaps) {
    LogCapture quiet;
    std::ifstream file(std::string(BM_SOURCE_DIR) + "/tests/data/dsp/fast_fir_golden.txt");
    ASSERT_TRUE(file.good());
    std::string line;
    // Declared outside the loop because the tap lines that follow a case line read the response
    // which that case line computed.
    std::vector<float> out(2 * 2048);
    int cases = 0, checked = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        // A search that may only match at position 0, so this is a test for "starts with". Such a
        // line sets up a fresh filter; the other lines hold a tap's index, real part and imaginary
        // part.
        if (line.rfind("case", 0) == 0) {
            std::string word;
            float lo, hi, offset, fs;
            fields >> word >> lo >> hi >> offset >> fs;
            FastFIR fir;
            fir.setupParameters(lo, hi, offset, fs);
            std::vector<float> in(2 * 2048, 0.0f);
            in[2 * 1024] = 1.0f;
            ASSERT_EQ(fir.processData(2048, in.data(), out.data()), 2048);
            ++cases;
            continue;
        }
        int k;
        double re, im;
        fields >> k >> re >> im;
        // The impulse went in at sample 1024, so tap k comes out at sample 1024 + k.
        ASSERT_NEAR(out[size_t(2 * (1024 + k))], re, 2e-6) << "case " << cases << " tap " << k;
        ASSERT_NEAR(out[size_t(2 * (1024 + k) + 1)], im, 2e-6) << "case " << cases << " tap " << k;
        ++checked;
    }
    // Without these counts a file that was empty or cut short would pass, since nothing would have
    // been compared.
    EXPECT_EQ(cases, 3);
    EXPECT_GT(checked, 400);
}

TEST(FastFIR, ParametersFromAnotherThreadApplyAtTheNextBlock) {
    LogCapture quiet;
    FastFIR fir;
    fir.setupParameters(-1000, 1000, 0, 12000);
    // The request is only left for the processing side to pick up. The join puts it before the
    // next call, so the old offset read below shows that nothing is applied until a block is
    // processed.
    std::thread control([&] { fir.requestParameters({-1000, 1000, 3000, 12000}); });
    control.join();
    EXPECT_EQ(fir.parameters().offset, 0.0f) << "not applied before the next block";
    // The 3 kHz tone was in the stop band and is now in the passband.
    EXPECT_NEAR(toneGainDb(fir, 3000, 12000), 0.0, 0.1);
    EXPECT_EQ(fir.parameters().offset, 3000.0f);
}

}  // namespace
}  // namespace bm

namespace bm {
namespace {

// A shorter output block changes when output comes, never what comes: the stream matches the
// 1024-sample bursts (the same response), fed in pieces of any size.
TEST(FastFIR, ShortOutputBlockGivesTheSameStreamSooner) {
    LogCapture quiet;
    const int64_t n = 6000;
    auto in = testsignal::complexTone(n, 930, 12000);
    for (int64_t i = 0; i < n; ++i) in[static_cast<size_t>(2 * i)] += (i % 97 == 0) ? 1.0f : 0.0f;  // impulses
    FastFIR reference;
    reference.setupParameters(-1000, 1000, 0, 12000);
    std::vector<float> expected(2 * (n + FastFIR::maxOutputBurst));
    const int64_t full = reference.processData(n, in.data(), expected.data());
    // 6000 samples hold five whole blocks; the other 880 stay inside, so only 5120 outputs can be
    // compared.
    ASSERT_EQ(full, 5 * 1024);

    for (int block : {16, 64, 256}) {
        SCOPED_TRACE(block);
        FastFIR fir;
        // The block length is chosen before the set-up, and the set-up must leave it as it is.
        ASSERT_TRUE(fir.setOutputBlock(block));
        fir.setupParameters(-1000, 1000, 0, 12000);
        EXPECT_EQ(fir.outputBlock(), block);
        std::vector<float> got;
        // One call can return more samples than it was given, because those already waiting come
        // out too. The room is therefore the longest piece, 100, plus a full burst.
        std::vector<float> out(2 * (100 + FastFIR::maxOutputBurst));
        for (int64_t at = 0; at < n;) {
            // Piece lengths vary between 1 and 100 and are set by the position: 1, then 8, then
            // 64. The minimum keeps the last piece within the input.
            const int64_t piece = std::min<int64_t>(n - at, 1 + (at * 7) % 100);
            const int64_t k = fir.processData(piece, in.data() + 2 * at, out.data());
            // Output is never held back longer than one block.
            EXPECT_EQ(k % block, 0);
            // Samples fed so far, less samples returned so far including this call. The vector
            // holds two floats per sample, hence the half.
            EXPECT_LT(at + piece - (static_cast<int64_t>(got.size() / 2) + k), block);
            got.insert(got.end(), out.begin(), out.begin() + 2 * k);
            at += piece;
        }
        // Short blocks release more of the tail than the reference does, 5888 samples for blocks
        // of 256, so the length may exceed the reference but not fall short.
        ASSERT_GE(got.size(), static_cast<size_t>(2 * full));
        for (int64_t i = 0; i < 2 * full; ++i) ASSERT_NEAR(got[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 2e-6f) << i;
    }
    FastFIR fir;
    // Refused are zero, 8, a length that is not a power of two (48), and 2048. A refused call
    // leaves the block at its starting length of 1024.
    for (int refused : {0, 8, 48, 2048}) EXPECT_FALSE(fir.setOutputBlock(refused)) << refused;
    EXPECT_EQ(fir.outputBlock(), 1024);
}

}  // namespace
}  // namespace bm
