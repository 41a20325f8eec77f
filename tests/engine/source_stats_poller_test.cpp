// The per-frame statistics polls: intervals per source, the run/pause/current-source gate, one
// main-queue hand-off per refresh, the ring snapshot with its peak, the HF receiver's input rate
// and the file position with its end-of-file rule.
#include "engine/source_stats_poller.h"
#include "state/app_state.h"
#include "state/state_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

// Each test drives the poller by hand: time moves only through the manual clock, and a refresh
// reaches `s` only when the test drains the queue, so reading and storing can be checked apart.
// Members are built in declaration order, so `clock` must stay above `queue`, and both above
// `poller`, which is constructed from them.
class StatsPollerTest : public test::StoreTest {
protected:
    // The gate starts open, so a test only has to choose a source and set a provider before
    // polling.
    StatsPollerTest() : s(store()), queue(clock), poller(clock, queue) {
        s.isRunning = true;
        s.isPaused = false;
    }
    // Drops hand-offs that a test left undrained, here and on the shared queue, so that none runs
    // once the fixture is gone or during the next test.
    ~StatsPollerTest() override {
        queue.clear();
        MainQueue::shared().clear();
    }

    // A provider that counts its reads and reports `packets` received.
    SourceStatsPoller::Provider counting(std::int64_t* packets, int* reads) {
        // The pointers are copied into the lambda, so a test can change `*packets` between polls.
        // Both targets must outlive the last poll that uses this provider.
        return [packets, reads]() -> std::optional<SourceStatsSnapshot> {
            ++*reads;
            SourceStatsSnapshot snap;
            snap.packetsReceived = *packets;
            return snap;
        };
    }
    // The clock moves before the poll, so the poll already sees the new time. The default step is
    // about one frame at 60 Hz.
    void frame(std::chrono::milliseconds step = 16ms) {
        clock.advance(step);
        poller.poll(s);
    }

    AppState s;
    ManualClock clock;
    MainQueue queue;
    SourceStatsPoller poller;
};

TEST_F(StatsPollerTest, PublishesAtMostEveryHalfSecondThroughTheMainQueue) {
    std::int64_t packets = 10;
    int reads = 0;
    s.source = SourceType::pavlix;
    poller.setProvider(SourceType::pavlix, counting(&packets, &reads));

    // The clock has not moved yet: the first refresh is due at once, without waiting out an
    // interval.
    poller.poll(s);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(s.pavlixPacketsReceived.get(), 0) << "stored only by the main queue";
    queue.drain();
    EXPECT_EQ(s.pavlixPacketsReceived.get(), 10);

    packets = 20;
    for (int i = 0; i < 30; ++i) frame(16ms);  // 480 ms
    EXPECT_EQ(reads, 1);
    // 30 × 16 ms + 20 ms is exactly 500 ms, so a refresh falls due when the interval is reached,
    // not only once it is exceeded.
    frame(20ms);  // 500 ms since the last refresh
    EXPECT_EQ(reads, 2);
    queue.drain();
    EXPECT_EQ(s.pavlixPacketsReceived.get(), 20);
}

// The first row opens the gate; each later row changes one condition from it.
struct GateCase {
    const char* name;
    bool running, paused;
    SourceType current;
    bool publishes;
};

TEST_F(StatsPollerTest, OnlyTheCurrentRunningUnpausedSourcePublishes) {
    const std::vector<GateCase> cases{
        {"running", true, false, SourceType::tesmer, true},
        {"stopped", false, false, SourceType::tesmer, false},
        {"paused", true, true, SourceType::tesmer, false},
        {"another source", true, false, SourceType::pavlix, false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t packets = 5;
        int reads = 0;
        // Set anew for each row because `packets` and `reads` live only for one pass of the loop;
        // the previous provider would point at dead variables.
        poller.setProvider(SourceType::tesmer, counting(&packets, &reads));
        s.isRunning = c.running;
        s.isPaused = c.paused;
        s.source = c.current;
        poller.poll(s);
        // With the gate closed the provider is not even called, so nothing is read and then thrown
        // away.
        EXPECT_EQ(reads, c.publishes ? 1 : 0);
        EXPECT_EQ(queue.pendingCount(), c.publishes ? 1u : 0u);
        queue.clear();
    }
}

TEST_F(StatsPollerTest, NoClientMeansNothingAndTheIntervalIsNotUsedUp) {
    s.source = SourceType::vrtReceiver;
    poller.poll(s);  // no provider at all
    EXPECT_EQ(queue.pendingCount(), 0u);

    bool clientExists = false;
    poller.setProvider(SourceType::vrtReceiver, [&]() -> std::optional<SourceStatsSnapshot> {
        if (!clientExists) return std::nullopt;
        SourceStatsSnapshot snap;
        snap.packetsReceived = 3;
        return snap;
    });
    poller.poll(s);
    EXPECT_EQ(queue.pendingCount(), 0u);
    clientExists = true;
    // Only 16 ms after the empty answer. Had that answer started the interval, this poll would
    // have to wait for 500 ms.
    frame(16ms);  // the first refresh of the client is not held back
    EXPECT_EQ(queue.pendingCount(), 1u);
    queue.drain();
    EXPECT_EQ(s.vrtPacketsReceived.get(), 3);

    poller.setProvider(SourceType::vrtReceiver, {});  // released
    // A full second is longer than the interval, so the empty queue comes from the removed
    // provider and not from a refresh that is not yet due.
    frame(1s);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(StatsPollerTest, PausedCountersCatchUpAfterThePause) {
    std::int64_t packets = 100;
    int reads = 0;
    s.source = SourceType::tesmer;
    poller.setProvider(SourceType::tesmer, counting(&packets, &reads));
    poller.poll(s);
    queue.drain();
    s.isPaused = true;
    packets = 400;
    // 120 × 16 ms = 1920 ms, more than three intervals, so it is the pause that holds the count at
    // 100.
    for (int i = 0; i < 120; ++i) frame();
    queue.drain();
    EXPECT_EQ(s.tesmerPacketsReceived.get(), 100);
    s.isPaused = false;
    // One frame is enough: the last refresh was 1936 ms ago. The count goes straight to 400
    // because the provider reports a total, not an increment.
    frame();
    queue.drain();
    EXPECT_EQ(s.tesmerPacketsReceived.get(), 400);
}

TEST_F(StatsPollerTest, CompactReceiverModelsShareOneProvider) {
    std::int64_t packets = 8;
    int reads = 0;
    // Registered under one model and polled under another: the lookup must bring both to the same
    // provider, and the count lands in the `wenhart` field.
    poller.setProvider(SourceType::wenhart, counting(&packets, &reads));
    s.source = SourceType::trummock;
    poller.poll(s);
    queue.drain();
    EXPECT_EQ(s.wenhartPacketsReceived.get(), 8);
}

TEST_F(StatsPollerTest, RingSnapshotCarriesThePeakAndClearsIt) {
    IQRingBuffer ring(4096);
    // Four interleaved values make two I/Q samples. The largest magnitude is the negative one, so
    // the peak has to ignore the sign.
    const std::vector<int16_t> block{100, -16384, 200, 50};
    ring.writeIQ(block.data(), static_cast<int64_t>(block.size()));
    s.source = SourceType::plutoSDR;
    poller.setProvider(SourceType::plutoSDR, [&] { return std::optional(SourceStatsPoller::fromRing(ring)); });

    poller.poll(s);
    queue.drain();
    EXPECT_EQ(s.plutoSamplesReceived.get(), 2);
    // 20·log10(16384 / 32768) = −6.0206 dBFS.
    EXPECT_NEAR(s.plutoADCPeakDbFS.get(), -6.0206f, 1e-3f);

    frame(500ms);  // nothing written since: the peak was taken by the last snapshot
    queue.drain();
    // A raw peak of 0 has no logarithm; it is shown as the floor of −100.
    EXPECT_EQ(s.plutoADCPeakDbFS.get(), -100.0f);
}

// The counters a device connection keeps itself (the RTL-SDR counts its short reads as overflows).
struct FakeDongle {
    std::int64_t samplesReceived() const { return 2048000; }
    std::int64_t overflowCount() const { return 4; }
    std::int16_t adcPeakRaw() const { return 32767; }
};

TEST_F(StatsPollerTest, DeviceCountersOfTheRtlSdr) {
    s.source = SourceType::rtlSDR;
    poller.setProvider(SourceType::rtlSDR, [] { return std::optional(SourceStatsPoller::fromDeviceCounters(FakeDongle{})); });
    poller.poll(s);
    queue.drain();
    EXPECT_EQ(s.rtlsdrSamplesReceived.get(), 2048000);
    EXPECT_EQ(s.rtlsdrShortReads.get(), 4);
    // 20·log10(32767 / 32768) ≈ −0.000265: full scale is 32768, so the largest positive value
    // stays just below 0 dBFS.
    EXPECT_NEAR(s.rtlsdrADCPeakDbFS.get(), -0.000265f, 1e-5f);
}

TEST_F(StatsPollerTest, FourChannelRingsGivePerChannelCounts) {
    IQRingBuffer a(1024), b(1024);
    const std::vector<int16_t> block{1, 2, 3, 4};
    a.writeIQ(block.data(), 4);
    a.writeIQ(block.data(), 4);
    b.writeIQ(block.data(), 4);
    b.recordDrop(3);
    // A null ring keeps its place and counts 0, so `b` stays channel 2; the fourth, not given, is
    // 0 too. Writes are counted, not samples: `b` took one block of two samples and reports 1.
    const SourceStatsSnapshot snap = SourceStatsPoller::fromChannelRings({&a, nullptr, &b});
    EXPECT_EQ(snap.channelPacketsReceived, (std::array<std::int64_t, 4>{2, 0, 1, 0}));
    EXPECT_EQ(snap.channelPacketsDropped[2], 3);
}

TEST_F(StatsPollerTest, FourChannelCountsLeaveEachRingsPeakToItsOtherReader) {
    IQRingBuffer a(1024);
    const std::vector<int16_t> block{100, -16384, 200, 50};
    a.writeIQ(block.data(), 4);
    SourceStatsPoller::fromChannelRings({&a});
    // Unlike the single-ring snapshot, this one must not clear the peak: a reset would show 0
    // here.
    EXPECT_EQ(a.getStats().adcPeakRaw, 16384);
}

TEST_F(StatsPollerTest, KrelbyInputRateFromTheByteTotals) {
    struct Case {
        std::int64_t previous, total;
        double elapsed, driver, want;
    };
    // In the second row the total grows by 80,000,000 bytes; at two bytes a sample that is
    // 40,000,000 samples in 0.5 s, or 80.0 MS/s. The other rows have no usable growth and fall
    // back on the driver's figure.
    const std::vector<Case> cases{
        {0, 40'000'000, 0.5, 79.9, 79.9},             // first refresh: the driver's figure
        {40'000'000, 120'000'000, 0.5, 79.9, 80.0},  // 40 M samples in 0.5 s
        {40'000'000, 40'000'000, 0.5, 79.9, 79.9},   // no growth
        {120'000'000, 40'000'000, 0.5, 79.9, 79.9},  // counter restarted
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(SourceStatsPoller::krelbyInputRate(c.previous, c.total, c.elapsed, c.driver), c.want);

    s.source = SourceType::krelby;
    std::int64_t total = 40'000'000;
    poller.setKrelbyProvider([&] {
        SourceStatsPoller::KrelbyDriverStats d;
        d.counters.samplesReceived = 1000;
        d.counters.usbErrors = 2;
        d.totalInputBytes = total;
        d.inputRateMSps = 79.9;
        return std::optional(d);
    });
    poller.poll(s);
    queue.drain();
    EXPECT_DOUBLE_EQ(s.krelbyInputRateMSps.get(), 79.9);
    EXPECT_EQ(s.krelbyUSBErrors.get(), 2);
    total = 120'000'000;
    // The elapsed time comes from the clock, so this step supplies the 0.5 s that turns the growth
    // into 80.0.
    frame(500ms);
    queue.drain();
    EXPECT_DOUBLE_EQ(s.krelbyInputRateMSps.get(), 80.0);
}

// The end of the file is the file control's to act on (it stops what reads the ring first): the
// position poll leaves the playback state alone.
TEST_F(StatsPollerTest, FilePositionEveryQuarterSecondAndNothingMore) {
    s.source = SourceType::wavFile;
    s.wavFileOpened("/tmp/a.wav", 48000, 10, 480000, 0);
    s.wavPlaybackState = WAVPlaybackState::playing();
    s.isRunning = true;
    std::int64_t pos = 1000;
    int reads = 0;
    poller.setFileProvider([&] {
        ++reads;
        return std::optional(pos);
    });
    poller.poll(s);
    queue.drain();
    EXPECT_EQ(s.wavCurrentFrame.get(), 1000);
    frame(200ms);
    EXPECT_EQ(reads, 1);
    // 200 + 50 ms reaches the 250 ms interval exactly, and the read is due.
    frame(50ms);
    EXPECT_EQ(reads, 2);

    pos = 480000;  // the last frame
    frame(250ms);
    queue.drain();
    EXPECT_EQ(s.wavCurrentFrame.get(), 480000);
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
    EXPECT_TRUE(s.isRunning.get());
}

}  // namespace
}  // namespace bm
