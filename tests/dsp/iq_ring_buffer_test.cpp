// IQRingBuffer: ring arithmetic, overrun, cursors, gaps, timestamps, statistics, reset.
// Samples carry their own position (value = position mod 30000), so every read shows where
// its cursor stood.

#include "dsp/iq_ring_buffer.h"
#include "support/log_capture.h"
#include "support/resident_pages.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

int16_t valueAt(int64_t position) { return static_cast<int16_t>(position % 30000); }

// Writes `count` values continuing the position pattern.
void writeRamp(IQRingBuffer& ring, int64_t count) {
    std::vector<int16_t> v(static_cast<size_t>(count));
    const int64_t w = ring.writePosition();
    for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = valueAt(w + i);
    ring.writeIQ(v.data(), count);
}

// Position of the first value of a float block (values were scaled by 2^-15).
int64_t floatPos(const std::vector<float>& v) { return static_cast<int64_t>(v[0] * 32768.0f); }

TEST(IQRingBuffer, WritesAndReadsAcrossTheWrapInAnyBlockSizes) {
    IQRingBuffer ring(50);  // 100 values
    ring.enableForwardReader();
    ring.enableDemodReader();
    // Writes of up to 40 values and reads of up to 58 never let a reader fall a ring behind.
    const int64_t writes[] = {6, 34, 2, 40, 38, 12, 10, 30, 26, 24};
    const int64_t reads[] = {3, 7, 20, 1, 13, 29};
    int64_t fwdPos = 0, demodPos = 0;
    size_t r = 0;
    for (int round = 0; round < 40; ++round) {
        writeRamp(ring, writes[round % 10]);
        // Drain both readers with varying block sizes; every value must be in sequence.
        for (;;) {
            const int64_t n = reads[r++ % 6];
            std::vector<int16_t> raw(static_cast<size_t>(2 * n));
            std::vector<float> fl(static_cast<size_t>(2 * n));
            const int64_t got = ring.readForward(n, raw.data());
            const int64_t gotF = ring.readDemod(n, fl.data());
            if (got == 0 && gotF == 0) break;
            if (got) {
                ASSERT_EQ(got, n);
                for (int64_t i = 0; i < 2 * n; ++i) ASSERT_EQ(raw[size_t(i)], valueAt(fwdPos + i));
                fwdPos += 2 * n;
            }
            if (gotF) {
                ASSERT_EQ(gotF, n);
                for (int64_t i = 0; i < 2 * n; ++i)
                    ASSERT_FLOAT_EQ(fl[size_t(i)], valueAt(demodPos + i) / 32768.0f);
                demodPos += 2 * n;
            }
        }
        ASSERT_LT(ring.writePosition() - fwdPos, 2 * 50);
    }
    EXPECT_GT(fwdPos, 5 * ring.capacity);
}

// Most sources make their ring, seconds of samples, on the main thread: making one touches none of
// its sample pages, the writer touches those it fills, and the rest still reads as zeros.
TEST(IQRingBuffer, MakingARingTouchesNoneOfItsSamplePages) {
    IQRingBuffer ring(16'000'000);
    const auto storage = ring.storageForTesting();
    ASSERT_EQ(storage.size_bytes(), 64'000'000u);
    EXPECT_EQ(bmtest::residentBytes(storage), 0);

    constexpr std::int64_t written = 1 << 20;  // 2 MiB of values
    writeRamp(ring, written);
    const std::int64_t resident = bmtest::residentBytes(storage);
    EXPECT_GE(resident, 2 * written);
    EXPECT_LE(resident, 2 * written + 4 * (1 << 20)) << "up to two huge pages beyond the write";
    EXPECT_TRUE(std::all_of(storage.begin() + written, storage.end(), [](int16_t v) { return v == 0; }));
}

TEST(IQRingBuffer, WriteEndingExactlyAtTheEndAndOneValueMore) {
    for (int64_t extra : {0, 2}) {
        IQRingBuffer ring(5);  // 10 values
        writeRamp(ring, 4);
        ring.skipTo(0);
        writeRamp(ring, 6 + extra);  // ends at the storage end, or wraps two values to index 0
        std::vector<float> out(static_cast<size_t>(6 + extra));
        ASSERT_EQ(ring.readSequential((6 + extra) / 2, out.data()), (6 + extra) / 2);
        for (int64_t i = 0; i < 6 + extra; ++i) EXPECT_EQ(out[size_t(i)] * 32768.0f, 4 + i);
    }
}

TEST(IQRingBuffer, CountersAndPeak) {
    IQRingBuffer ring(100);
    const int16_t five[] = {1, -2, 3, -4, 5};
    ring.writeIQ(five, 5);
    EXPECT_EQ(ring.samplesReceived(), 2);
    EXPECT_EQ(ring.packetsReceived(), 1);
    const int16_t minValue[] = {-32768};
    ring.writeIQ(minValue, 1);
    TesmerStats s = ring.getStats();
    EXPECT_EQ(s.adcPeakRaw, 32767);
    EXPECT_TRUE(s.isReceiving);
    EXPECT_EQ(s.packetsReceived, 2);
    s = ring.getStats();
    EXPECT_EQ(s.adcPeakRaw, 0) << "the peak is taken by getStats";
    ring.writeIQ(five, 4);
    EXPECT_EQ(ring.getStats().adcPeakRaw, 4);

    ring.recordDrop(3);
    EXPECT_EQ(ring.packetsDropped(), 3);
    ring.resetStats();
    s = ring.getStats();
    EXPECT_FALSE(s.isReceiving);
    EXPECT_EQ(s.packetsDropped, 0);
    EXPECT_EQ(s.samplesReceived, 0);
    ring.writeIQ(five, 2);
    EXPECT_TRUE(ring.getStats().isReceiving);
}

TEST(IQRingBuffer, OverrunPushesOnlyTheMainCursor) {
    IQRingBuffer ring(500);  // 1000 values
    ring.enableAdsbReader();
    std::vector<float> first(4);
    ASSERT_EQ(ring.readSequential(2, first.data()), 0);  // a display path reads the main cursor
    writeRamp(ring, 600);
    writeRamp(ring, 600);
    EXPECT_EQ(ring.overflowCount(), 100);
    EXPECT_EQ(ring.availableSamples(), 500);  // main cursor at 200
    std::vector<float> out(4);
    ASSERT_EQ(ring.readSequential(2, out.data()), 2);
    EXPECT_EQ(floatPos(out), 200);
    // The ADS-B cursor was not touched: it is lapped and resumes half a ring behind.
    EXPECT_EQ(ring.readAdsb(2, out.data()), 0);
    ASSERT_EQ(ring.readAdsb(2, out.data()), 2);
    EXPECT_EQ(floatPos(out), 1200 - 500);
}

// Overflow is data a reader of the main cursor lost. A ring whose main cursor nobody reads (the
// channels a display does not show) is pushed along by the writer but loses nothing; a reader
// that stops reading stops counting within two rings.
TEST(IQRingBuffer, OverflowCountsOnlyWhileTheMainCursorIsRead) {
    struct Case {
        const char* name;
        bool readFirst;
        int64_t written;   // values after the read
        int64_t overflow;  // complex samples
    };
    const Case cases[] = {
        {"nobody reads", false, 5000, 0},
        {"reader behind by a ring and a half", true, 1500, 250},
        {"reader gone for five rings", true, 5000, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IQRingBuffer ring(500);  // 1000 values
        writeRamp(ring, 1000);
        std::vector<float> out(1000);
        if (c.readFirst) {
            ASSERT_EQ(ring.readSequential(500, out.data()), 500);
        }
        for (int64_t done = 0; done < c.written; done += 100) writeRamp(ring, 100);
        EXPECT_EQ(ring.overflowCount(), c.overflow);
        EXPECT_EQ(ring.availableSamples(), 500) << "the cursor is pushed along either way";
    }
}

TEST(IQRingBuffer, ReadSequentialWaitsForAWholeBlock) {
    IQRingBuffer ring(100);
    writeRamp(ring, 6);
    std::vector<float> out(8);
    EXPECT_EQ(ring.readSequential(4, out.data()), 0);
    EXPECT_EQ(ring.availableSamples(), 3);
    writeRamp(ring, 2);
    ASSERT_EQ(ring.readSequential(4, out.data()), 4);
    EXPECT_EQ(floatPos(out), 0);
    EXPECT_EQ(ring.readSequential(0, out.data()), 0);
}

TEST(IQRingBuffer, MainCursorMoves) {
    IQRingBuffer ring(100);
    writeRamp(ring, 100);
    std::vector<float> out(8);
    ring.skipTo(10);  // keep the newest 10 complex samples
    EXPECT_EQ(ring.availableSamples(), 10);
    ring.skipTo(20);  // fewer pending than that: no change
    EXPECT_EQ(ring.availableSamples(), 10);
    ring.skipToMatchingPosition(90, 5);  // W - read = 10 values, not more than 10: no change
    EXPECT_EQ(ring.availableSamples(), 10);
    ring.skipToMatchingPosition(100, 2);
    EXPECT_EQ(ring.availableSamples(), 2);
    ASSERT_EQ(ring.readSequential(2, out.data()), 2);
    ring.rewind(1);
    ASSERT_EQ(ring.readSequential(1, out.data()), 1);
    EXPECT_EQ(floatPos(out), 98);
    ring.seekToPosition(40);
    ASSERT_EQ(ring.readSequential(1, out.data()), 1);
    EXPECT_EQ(floatPos(out), 40);
    ring.skipTo(0);
    EXPECT_EQ(ring.availableSamples(), 0);
    writeRamp(ring, 10);
    ring.skipTo(-3);  // as 0: never ahead of the writer
    writeRamp(ring, 2);
    ASSERT_EQ(ring.readSequential(1, out.data()), 1);
    EXPECT_EQ(floatPos(out), 110);
}

struct GapCase {
    const char* name;
    int64_t gapAt;          // write position when the drop is recorded
    int64_t expectFirst;    // position of the first value read, or -1 for no read
    int64_t expectSkipped;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class IQRingBufferGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(IQRingBufferGaps, MainCursorNeverReadsAcrossAGap) {
    const GapCase& c = GetParam();
    IQRingBuffer ring(1000);
    writeRamp(ring, 20);
    ring.skipTo(0);  // main cursor at 20
    writeRamp(ring, c.gapAt - 20);
    ring.recordDrop(1);
    writeRamp(ring, 100);
    std::vector<float> out(20);
    const int64_t got = ring.readSequential(10, out.data());  // window [20, 40)
    EXPECT_EQ(ring.gapsSkipped(), c.expectSkipped);
    if (c.expectFirst < 0) {
        EXPECT_EQ(got, 0);
    } else {
        ASSERT_EQ(got, 10);
        EXPECT_EQ(floatPos(out), c.expectFirst);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, IQRingBufferGaps,
    ::testing::Values(GapCase{"AtTheCursor", 20, 20, 0}, GapCase{"AtTheWindowEnd", 40, 20, 0},
                      GapCase{"InsideTheWindow", 30, 30, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IQRingBuffer, GapInsideWindowWithTooLittleAfterItReturnsNothing) {
    IQRingBuffer ring(1000);
    writeRamp(ring, 30);
    ring.recordDrop(1);
    writeRamp(ring, 10);
    std::vector<float> out(40);
    EXPECT_EQ(ring.readSequential(20, out.data()), 0);  // cursor jumps to 30, 10 pending
    EXPECT_EQ(ring.availableSamples(), 5);
    EXPECT_EQ(ring.gapsSkipped(), 1);
}

TEST(IQRingBuffer, ReadDirectJumpsToTheNewestGapInTheWindow) {
    IQRingBuffer ring(1000);
    writeRamp(ring, 10);
    ring.recordDrop(1);
    writeRamp(ring, 10);
    ring.recordDrop(1);
    writeRamp(ring, 100);
    std::vector<float> out(40);
    EXPECT_EQ(ring.readDirect(20, out.data()), 0);
    EXPECT_EQ(ring.gapsSkipped(), 1);
    ASSERT_EQ(ring.readDirect(20, out.data()), 20);
    EXPECT_EQ(floatPos(out), 20);
}

TEST(IQRingBuffer, LaggingSequentialConsumerRepairsItself) {
    IQRingBuffer ring(500);  // 1000 values
    ring.enableRecordReader();
    writeRamp(ring, 2000);  // two rings behind
    std::vector<int16_t> out(20);
    EXPECT_EQ(ring.readRecord(10, out.data()), 0);
    EXPECT_EQ(ring.recordGapCount(), 1);
    ASSERT_EQ(ring.readRecord(10, out.data()), 10);
    EXPECT_EQ(out[0], valueAt(2000 - 500));
    ring.enableRecordReader();
    EXPECT_EQ(ring.recordGapCount(), 0) << "enabling clears the record loss count";
}

TEST(IQRingBuffer, ResyncKeepsIAndQInPlaceWithAnOddComplexCapacity) {
    IQRingBuffer ring(501);  // 1002 values: half a ring would be an odd number of values
    ring.enableAisReader();
    writeRamp(ring, 3000);
    std::vector<float> out(4);
    EXPECT_EQ(ring.readAis(2, out.data()), 0);
    ASSERT_EQ(ring.readAis(2, out.data()), 2);
    EXPECT_EQ(floatPos(out) % 2, 0) << "a block starts with an I value";
}

TEST(IQRingBuffer, NewestAndCatchUpCursors) {
    IQRingBuffer ring(500);  // 1000 values
    ring.enableWidebandReader();
    ring.enableDOAReader();
    std::vector<float> out(20);
    writeRamp(ring, 100);
    ASSERT_EQ(ring.readWideband(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 80) << "newest-only skips to the newest block";
    ASSERT_EQ(ring.readDOA(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 0) << "catch-up reads on while less than half a ring is pending";
    writeRamp(ring, 600);  // DOA lag 680 > 500
    ASSERT_EQ(ring.readDOA(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 680);
    writeRamp(ring, 1500);  // both more than a ring behind: resume at the writer
    EXPECT_EQ(ring.readWideband(10, out.data()), 0);
    EXPECT_EQ(ring.readDOA(10, out.data()), 0);
    writeRamp(ring, 20);
    ASSERT_EQ(ring.readDOA(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 2200);
}

// The direction finder reads four rings and must see when one of them jumped, and set all four
// to one position again.
TEST(IQRingBuffer, DOABlockStartShowsAJumpAndSeekSetsTheCursor) {
    IQRingBuffer ring(500);  // 1000 values
    ring.enableDOAReader();
    std::vector<float> out(20);
    int64_t start = -1;
    writeRamp(ring, 100);
    ASSERT_EQ(ring.readDOA(10, out.data(), &start), 10);
    EXPECT_EQ(start, 0);
    writeRamp(ring, 600);  // lag 680 > 500: the catch-up rule jumps
    ASSERT_EQ(ring.readDOA(10, out.data(), &start), 10);
    EXPECT_EQ(start, 680);
    EXPECT_EQ(floatPos(out), 680);
    ring.seekDOAReader(400);
    ASSERT_EQ(ring.readDOA(10, out.data(), &start), 10);
    EXPECT_EQ(start, 400);
    EXPECT_EQ(floatPos(out), 400);
    ASSERT_EQ(ring.readDOA(10, out.data(), &start), 10);
    EXPECT_EQ(start, 420) << "reads go on from the set position";
    start = -1;
    writeRamp(ring, 1500);  // more than a ring behind: no block, and no start reported
    EXPECT_EQ(ring.readDOA(10, out.data(), &start), 0);
    EXPECT_EQ(start, -1);
}

TEST(IQRingBuffer, DisabledAndFlushedCursors) {
    IQRingBuffer ring(500);
    writeRamp(ring, 100);
    std::vector<float> out(20);
    EXPECT_EQ(ring.readDemod(5, out.data()), 0);
    ring.enableDemodReader();
    EXPECT_EQ(ring.readDemod(5, out.data()), 0) << "sees only samples from its enable on";
    writeRamp(ring, 100);
    ring.flushDemodReader();
    writeRamp(ring, 10);
    ASSERT_EQ(ring.readDemod(5, out.data()), 5);
    EXPECT_EQ(floatPos(out), 200);
    ring.disableDemodReader();
    writeRamp(ring, 100);
    EXPECT_EQ(ring.readDemod(5, out.data()), 0);
}

TEST(IQRingBuffer, RecordBacklogIsZeroWhileDisabled) {
    IQRingBuffer ring(500);
    ring.enableRecordReader();
    writeRamp(ring, 100);
    EXPECT_EQ(ring.recordBacklogComplexSamples(), 50);
    ring.disableRecordReader();
    writeRamp(ring, 100);
    EXPECT_EQ(ring.recordBacklogComplexSamples(), 0);
}

TEST(IQRingBuffer, ResetTreatsEveryConsumerCursorAlike) {
    IQRingBuffer ring(500);
    ring.enableDemodReader();
    ring.enableAdsbReader();
    ring.enableAisReader();
    ring.enableRecordReader();
    ring.enableForwardReader();
    ring.enableWidebandReader();
    ring.enableDOAReader();
    writeRamp(ring, 800);
    ring.recordDrop(1);
    ring.recordPacketTimestamp(5, 10);
    ring.reset();
    EXPECT_EQ(ring.writePosition(), 0);
    EXPECT_EQ(ring.availableSamples(), 0);
    EXPECT_EQ(ring.tsCount(), 0);
    EXPECT_FALSE(ring.getStats().isReceiving);

    writeRamp(ring, 40);  // positions 0 … 39 again
    std::vector<float> out(20);
    std::vector<int16_t> raw(20);
    EXPECT_EQ(ring.readDemod(10, out.data()), 0);
    EXPECT_EQ(ring.readAdsb(10, out.data()), 0);
    EXPECT_EQ(ring.readRecord(10, raw.data()), 0);
    EXPECT_EQ(ring.readForward(10, raw.data()), 0);
    // The AIS cursor, like the wideband and direction-finding ones, reads from position 0.
    ASSERT_EQ(ring.readAis(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 0);
    ASSERT_EQ(ring.readDOA(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 0);
    ASSERT_EQ(ring.readWideband(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 20);
    ring.enableDemodReader();
    writeRamp(ring, 20);
    ASSERT_EQ(ring.readDemod(10, out.data()), 10);
    EXPECT_EQ(floatPos(out), 40);
    // The main cursor's gap list was cleared: no jump.
    ASSERT_EQ(ring.readSequential(10, out.data()), 10);
    EXPECT_EQ(ring.gapsSkipped(), 0);
}

TEST(IQRingBuffer, Timestamps) {
    IQRingBuffer ring(5000);
    EXPECT_FALSE(ring.findReadPosition(1000).has_value());
    EXPECT_EQ(ring.newestTimestamp(), 0u);
    // Packets of 10 complex samples with timestamps 1000, 1100, … 1900.
    for (int k = 0; k < 10; ++k) {
        writeRamp(ring, 20);
        ring.recordPacketTimestamp(1000 + 100 * k, 10);
    }
    EXPECT_EQ(ring.newestTimestamp(), 1900u);
    EXPECT_EQ(ring.timestampAtIndex(9), 1000u);
    EXPECT_EQ(ring.timestampAtIndex(10), 0u);
    EXPECT_EQ(ring.findReadPosition(1300), 60);
    EXPECT_EQ(ring.findReadPosition(1000 - 100), 0) << "distance 100 is accepted";
    EXPECT_FALSE(ring.findReadPosition(1900 + 101).has_value()) << "distance 101 is not";
    EXPECT_EQ(ring.findReadPosition(1350), 80) << "equal distances: the newer packet wins";
    // The history keeps the newest 8192 packets.
    for (int k = 0; k < 9000; ++k) {
        writeRamp(ring, 2);
        ring.recordPacketTimestamp(100000 + k, 1);
    }
    EXPECT_EQ(ring.tsCount(), 9010);
    EXPECT_EQ(ring.timestampAtIndex(8191), 100000u + 9000 - 8192);
    EXPECT_EQ(ring.timestampAtIndex(8192), 0u);
    EXPECT_FALSE(ring.findReadPosition(1900).has_value());
}

// ---- Overwrite during the copy -----------------------------------------------------------------

TEST(IQRingBuffer, ConsumerDropsABlockTheWriterOverwroteDuringTheCopy) {
    IQRingBuffer ring(500);  // 1000 values
    ring.enableRecordReader();
    ring.enableForwardReader();
    writeRamp(ring, 990);  // both cursors 990 behind: just under a ring
    bool armed = true;
    ring.setAfterCopyHookForTesting([&] {
        if (armed) writeRamp(ring, 20);  // overwrites positions 0 … 9 of the block just copied
    });
    std::vector<int16_t> raw(20);
    EXPECT_EQ(ring.readRecord(10, raw.data()), 0);
    EXPECT_EQ(ring.consumerReadRaceCount(), 1);
    EXPECT_EQ(ring.recordGapCount(), 1);
    armed = false;
    // Resynchronised half a ring behind the writer, and reading intact data again.
    ASSERT_EQ(ring.readRecord(10, raw.data()), 10);
    EXPECT_EQ(raw[0], valueAt(1010 - 500));
    // A write in flight that stays clear of the block is no overwrite.
    armed = true;
    ASSERT_EQ(ring.readForward(10, raw.data()), 0) << "forward cursor now lapped: resync";
    ring.setAfterCopyHookForTesting([&] { writeRamp(ring, 2); });
    ASSERT_EQ(ring.readForward(10, raw.data()), 10);
    EXPECT_EQ(ring.consumerReadRaceCount(), 1);
}

TEST(IQRingBuffer, MainCursorRaceIsDiscardedCountedAndReportedSparingly) {
    LogCapture log;
    IQRingBuffer ring(50);  // 100 values
    ring.setAfterCopyHookForTesting([&] { writeRamp(ring, 60); });
    std::vector<float> out(20);
    writeRamp(ring, 100);
    for (int race = 1; race <= 1000; ++race) {
        writeRamp(ring, 50);
        ring.seekToPosition(ring.writePosition() - 90);
        ASSERT_EQ(ring.readSequential(10, out.data()), 0);
        ASSERT_EQ(ring.availableSamples(), 0) << "cursor moved to the write position";
    }
    EXPECT_EQ(ring.readRaceCount(), 1000);
    ASSERT_EQ(log.lines().size(), 11u);
    EXPECT_EQ(log.lines()[0], "⚠️ READ RACE #1: writer overwrote 50 int16s during read");
    EXPECT_EQ(log.lines()[9].rfind("⚠️ READ RACE #10:", 0), 0u);
    EXPECT_EQ(log.lines()[10].rfind("⚠️ READ RACE #1000:", 0), 0u);
    ring.resetStats();
    EXPECT_EQ(ring.readRaceCount(), 1000) << "resetStats keeps the race count";
    // readDirect counts its races too, without a message.
    log.clear();
    writeRamp(ring, 50);
    ring.seekToPosition(ring.writePosition() - 90);
    EXPECT_EQ(ring.readDirect(10, out.data()), 0);
    EXPECT_EQ(ring.readRaceCount(), 1001);
    EXPECT_TRUE(log.lines().empty());
}

TEST(IQRingBuffer, WriteLongerThanTheRingKeepsItsNewestValues) {
    IQRingBuffer ring(50);
    writeRamp(ring, 250);
    EXPECT_EQ(ring.writePosition(), 250);
    EXPECT_EQ(ring.availableSamples(), 50);
    std::vector<float> out(100);
    ASSERT_EQ(ring.readSequential(50, out.data()), 50);
    for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(out[size_t(i)] * 32768.0f, 150 + i);
}

// Positions count 16-bit values, two per complex sample, and a seek is not bounded: after 1536
// samples (3072 values) a seek to 0 leaves all 1536 pending, a seek to 1024 the newest 1024.
TEST(IQRingBuffer, SeekPositionsCountValuesNotSamples) {
    IQRingBuffer ring(2048);
    writeRamp(ring, 3072);
    ring.seekToPosition(0);
    EXPECT_EQ(ring.availableSamples(), 1536);
    std::vector<float> out(2 * 1536);
    ASSERT_EQ(ring.readSequential(1536, out.data()), 1536);
    EXPECT_EQ(floatPos(out), 0);
    EXPECT_EQ(ring.availableSamples(), 0);
    ring.seekToPosition(1024);
    EXPECT_EQ(ring.availableSamples(), 1024);
    ASSERT_EQ(ring.readSequential(1, out.data()), 1);
    EXPECT_EQ(floatPos(out), 1024);
}

}  // namespace
}  // namespace bm
