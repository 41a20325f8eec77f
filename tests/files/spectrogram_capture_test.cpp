// The spectrogram ring between the FFT thread and a recorder, and the FFT thread itself: rows
// in order, overruns, a reader lapped during its copy, a tone in the right bin, the cursor and
// thread life cycle.
#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/spectrogram_fft_thread.h"
#include "files/spectrogram_ring_buffer.h"
#include "support/log_capture.h"
#include "support/resident_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

using namespace bm;
using namespace std::chrono_literals;
using RowMeta = SpectrogramRingBuffer::RowMeta;

namespace {

std::vector<float> rowOf(int nchan, float v) { return std::vector<float>(static_cast<size_t>(nchan), v); }

// Rows n carry the value n everywhere, time stamp n and centre 2n, so a row read can be checked
// for being one whole row.
void writeRows(SpectrogramRingBuffer& ring, int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) ring.write(rowOf(ring.nchan, float(n)), double(n), 2.0 * double(n));
}

int64_t readOne(SpectrogramRingBuffer& ring) {
    std::vector<float> row(static_cast<size_t>(ring.nchan));
    RowMeta meta;
    if (!ring.read(row.data(), meta)) return -1;
    return static_cast<int64_t>(meta.timestamp);
}

TEST(SpectrogramRingBuffer, NewRingHoldsNoRowsAndReadLeavesOutputsUntouched) {
    SpectrogramRingBuffer ring(8, 4);
    std::vector<float> row{1, 2, 3, 4};
    RowMeta meta{5, 6};
    EXPECT_FALSE(ring.read(row.data(), meta));
    writeRows(ring, 0, 3);
    ring.flush();
    EXPECT_FALSE(ring.read(row.data(), meta));
    EXPECT_EQ(row, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(meta.timestamp, 5);
    EXPECT_EQ(meta.centerFreq, 6);
}

// A spectrogram recording makes its ring on the main thread: 2048 rows of a 65536-point FFT are
// half a gigabyte, of which making the ring touches no page; rows written come back whole.
TEST(SpectrogramRingBuffer, MakingTheRingTouchesNoneOfItsRows) {
    SpectrogramRingBuffer ring(2048, 65536);
    const auto storage = ring.storageForTesting();
    ASSERT_EQ(storage.size(), 2048u * 65536u);
    EXPECT_EQ(bmtest::residentBytes(storage), 0);

    writeRows(ring, 0, 2);
    std::vector<float> row(65536);
    RowMeta meta;
    for (float n : {0.0f, 1.0f}) {
        ASSERT_TRUE(ring.read(row.data(), meta));
        EXPECT_EQ(meta.timestamp, n);
        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [n](float v) { return v == n; })) << n;
    }
    EXPECT_LE(bmtest::residentBytes(storage), 2 * 65536 * 4 + 4 * (1 << 20)) << "up to two huge pages beyond the rows";
}

TEST(SpectrogramRingBuffer, RowOfWrongLengthIsDropped) {
    SpectrogramRingBuffer ring(8, 4);
    for (int len : {3, 5, 0}) {
        ring.write(rowOf(len, 1.0f), 1, 1);
        EXPECT_EQ(ring.writePos(), 0) << len;
    }
    ring.write(rowOf(4, 7.0f), 9, 10);
    std::vector<float> row(4);
    RowMeta meta;
    ASSERT_TRUE(ring.read(row.data(), meta));
    EXPECT_EQ(row, rowOf(4, 7.0f));
    EXPECT_EQ(meta.timestamp, 9);
    EXPECT_EQ(meta.centerFreq, 10);
}

struct BehindCase {
    int64_t behind;
    int64_t firstRead;  // row number read first
};

class SpectrogramRingBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(SpectrogramRingBehind, ReaderBehindReadsInOrderOrSkipsToHalfARing) {
    SpectrogramRingBuffer ring(2048, 1);
    const auto c = GetParam();
    writeRows(ring, 0, c.behind);
    int64_t expect = c.firstRead;
    for (int64_t got; (got = readOne(ring)) >= 0; ++expect) ASSERT_EQ(got, expect);
    EXPECT_EQ(expect, c.behind);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpectrogramRingBehind,
                         ::testing::Values(BehindCase{5, 0}, BehindCase{2048, 0}, BehindCase{2049, 2049 - 1024},
                                           BehindCase{5000, 5000 - 1024}));

TEST(SpectrogramRingBuffer, RowOverwrittenDuringTheCopyIsDropped) {
    SpectrogramRingBuffer ring(4, 16);
    writeRows(ring, 0, 4);  // the reader is a whole ring behind: slot 0 is next to be rewritten
    bool once = true;
    ring.setAfterCopyHookForTesting([&] {
        if (std::exchange(once, false)) writeRows(ring, 4, 5);  // row 4 lands on row 0's slot
    });
    std::vector<float> row(16);
    RowMeta meta;
    ASSERT_TRUE(ring.read(row.data(), meta));
    // Row 0 is lost; the read resumes half a ring behind the writer with a whole row.
    EXPECT_EQ(meta.timestamp, 3);
    EXPECT_EQ(row, rowOf(16, 3.0f));
    EXPECT_EQ(readOne(ring), 4);
    EXPECT_EQ(readOne(ring), -1);
}

TEST(SpectrogramRingBuffer, CopyNotOverlappedByAWriteIsKept) {
    SpectrogramRingBuffer ring(4, 16);
    writeRows(ring, 0, 3);
    bool once = true;
    ring.setAfterCopyHookForTesting([&] {
        if (std::exchange(once, false)) writeRows(ring, 3, 4);  // fills the last free slot only
    });
    for (int64_t n = 0; n < 4; ++n) EXPECT_EQ(readOne(ring), n);
}

// A writer that never waits and a reader copying long rows: every row handed out is whole and
// rows come in increasing order; laps and overruns only leave gaps.
TEST(SpectrogramRingBuffer, ConcurrentReaderNeverSeesATornRow) {
    constexpr int nchan = 256;
    constexpr int64_t rows = 20000;
    SpectrogramRingBuffer ring(4, nchan);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        writeRows(ring, 0, rows);
        done = true;
    });
    std::vector<float> row(nchan);
    RowMeta meta;
    int64_t last = -1, count = 0, torn = 0;
    for (;;) {
        const bool finished = done.load();
        if (!ring.read(row.data(), meta)) {
            if (finished) break;
            continue;
        }
        const auto n = static_cast<int64_t>(meta.timestamp);
        const bool whole = meta.centerFreq == 2.0 * meta.timestamp &&
                           std::all_of(row.begin(), row.end(), [&](float v) { return v == float(n); });
        torn += !whole;
        EXPECT_GT(n, last);
        last = n;
        ++count;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(count, 0);
    EXPECT_EQ(last, rows - 1);
}

// ---- FFT thread ------------------------------------------------------------------------------

constexpr int kFft = 256;
constexpr double kRate = 256'000.0;  // 1 kHz per bin

std::vector<int16_t> tone(double hz, size_t complexSamples, double amplitude = 16000) {
    std::vector<int16_t> v(2 * complexSamples);
    for (size_t i = 0; i < complexSamples; ++i) {
        const double ph = 2 * std::numbers::pi * hz * double(i) / kRate;
        v[2 * i] = static_cast<int16_t>(std::lround(amplitude * std::cos(ph)));
        v[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(ph)));
    }
    return v;
}

struct ToneCase {
    double hz;
    int bin;  // lowest frequency first: bin 128 is the centre
};

class SpectrogramFFTTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(SpectrogramFFTTone, ToneLandsInItsBinWithTimeAndCentre) {
    bmtest::LogCapture log;
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    auto sg = std::make_shared<SpectrogramRingBuffer>(2048, kFft);
    SpectrogramFFTThread fft;
    const double starting = secondsSinceReferenceDate();
    fft.start(iq, sg, kFft, kRate, 433.92e6, WindowType::hann);
    ASSERT_TRUE(fft.isRunning());
    const double started = secondsSinceReferenceDate();
    const auto samples = tone(GetParam().hz, kFft);
    iq->writeIQ(samples.data(), int64_t(samples.size()));
    ASSERT_TRUE(bmtest::waitFor([&] { return sg->writePos() >= 1; }));
    fft.stop();
    std::vector<float> row(kFft);
    RowMeta meta;
    ASSERT_TRUE(sg->read(row.data(), meta));
    const auto peak = std::max_element(row.begin(), row.end()) - row.begin();
    EXPECT_EQ(peak, GetParam().bin);
    EXPECT_GT(row[size_t(peak)], -20.0f);
    EXPECT_LT(row[size_t((peak + 64) % kFft)], -80.0f);
    EXPECT_EQ(meta.centerFreq, 433.92e6);
    // Stamped on the samples' clock: the end of the first 256 samples after the start, 1 ms in.
    EXPECT_GE(meta.timestamp, starting + kFft / kRate);
    EXPECT_LE(meta.timestamp, started + kFft / kRate);
    EXPECT_TRUE(log.has("SpectrogramFFT: Started (fftSize=256, rate=0.256 MS/s, window=Hann)")) << log.all();
    EXPECT_TRUE(log.has("SpectrogramFFT: Stopped"));
}

INSTANTIATE_TEST_SUITE_P(Tones, SpectrogramFFTTone,
                         ::testing::Values(ToneCase{37'000, 128 + 37}, ToneCase{-50'000, 128 - 50}, ToneCase{0, 128}));

TEST(SpectrogramFFTThread, PartialBlockMakesNoRowUntilComplete) {
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    auto sg = std::make_shared<SpectrogramRingBuffer>(16, kFft);
    SpectrogramFFTThread fft;
    fft.start(iq, sg, kFft, kRate, 0, WindowType::hann);
    const auto samples = tone(1000, kFft);
    iq->writeIQ(samples.data(), 2 * (kFft - 1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sg->writePos(), 0);
    iq->writeIQ(samples.data() + 2 * (kFft - 1), 2);
    EXPECT_TRUE(bmtest::waitFor([&] { return sg->writePos() == 1; }));
    fft.stop();
}

TEST(SpectrogramFFTThread, StartWhileRunningAndStopWhileIdleChangeNothing) {
    bmtest::LogCapture log;
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    auto other = std::make_shared<IQRingBuffer>(1 << 16);
    auto sg = std::make_shared<SpectrogramRingBuffer>(16, kFft);
    SpectrogramFFTThread fft;
    fft.stop();
    EXPECT_EQ(log.lines().size(), 0u);
    fft.start(iq, sg, kFft, kRate, 1e6, WindowType::hann);
    fft.start(other, sg, 512, 1e6, 2e6, WindowType::blackman);
    EXPECT_EQ(fft.fftSize(), kFft);
    EXPECT_EQ(fft.centerFreq(), 1e6);
    std::vector<int16_t> scratch(2 * kFft);
    const auto samples = tone(1000, kFft);
    other->writeIQ(samples.data(), int64_t(samples.size()));
    EXPECT_EQ(other->readRecord(kFft, scratch.data()), 0);  // the second start never enabled it
    fft.stop();
    EXPECT_FALSE(fft.isRunning());
    EXPECT_EQ(log.countExact("SpectrogramFFT: Stopped"), 1);
}

TEST(SpectrogramFFTThread, StopDisablesTheRecordCursorAndCanStartAgain) {
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    auto sg = std::make_shared<SpectrogramRingBuffer>(16, kFft);
    SpectrogramFFTThread fft;
    fft.start(iq, sg, kFft, kRate, 0, WindowType::hann);
    fft.stop();
    const auto samples = tone(1000, kFft);
    iq->writeIQ(samples.data(), int64_t(samples.size()));
    std::vector<int16_t> scratch(2 * kFft);
    EXPECT_EQ(iq->readRecord(kFft, scratch.data()), 0);
    EXPECT_EQ(sg->writePos(), 0);

    fft.start(iq, sg, kFft, kRate, 0, WindowType::hann);
    iq->writeIQ(samples.data(), int64_t(samples.size()));
    EXPECT_TRUE(bmtest::waitFor([&] { return sg->writePos() == 1; }));
    fft.stop();
}

TEST(SpectrogramFFTThread, MissingSourceEndsTheThreadAtOnce) {
    auto sg = std::make_shared<SpectrogramRingBuffer>(16, kFft);
    SpectrogramFFTThread fft;
    fft.start(nullptr, sg, kFft, kRate, 0, WindowType::hann);
    EXPECT_TRUE(bmtest::waitFor([&] { return !fft.isRunning(); }));
    fft.stop();
}

TEST(SpectrogramFFTThread, WorkerKeepsTheSourceAliveUntilStopped) {
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    auto sg = std::make_shared<SpectrogramRingBuffer>(16, kFft);
    SpectrogramFFTThread fft;
    fft.start(iq, sg, kFft, kRate, 0, WindowType::hann);
    std::weak_ptr<IQRingBuffer> weak = iq;
    const auto samples = tone(1000, kFft);
    iq->writeIQ(samples.data(), int64_t(samples.size()));
    ASSERT_TRUE(bmtest::waitFor([&] { return sg->writePos() == 1; }));
    iq.reset();  // the source goes away while the thread still reads it
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(fft.isRunning());
    fft.stop();
    EXPECT_TRUE(weak.expired());
}

TEST(SpectrogramFFTThread, AlignmentWaitsForTheNextWholeSecond) {
    struct Case {
        double t;
        int64_t micros;
    };
    for (const Case c : {Case{1000.0005, 0}, Case{1000.0, 0}, Case{1000.25, 750'000}, Case{1000.5, 500'000}})
        EXPECT_EQ(SpectrogramFFTThread::alignmentWaitMicros(c.t), c.micros) << c.t;
}

}  // namespace
