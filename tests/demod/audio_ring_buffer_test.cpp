// The device audio ring (prefill to the target fill, fade-in, overflow and underrun counting,
// wrap) and the web-audio ring (plain positions, no overflow detection).
#include "demod/audio_ring_buffer.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;

// Samples numbered from `first`: the value tells where a sample came from.
std::vector<float> ramp(int count, int first = 1) {
    std::vector<float> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return v;
}

float fadeGain(int i, int m) { return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / m)); }

// Plays the ring past its prefill (a read of 2 starts at the target and 1) and empties it, so it
// is past the prefill, empty and faded in.
void passPrefill(AudioRingBuffer& ring) {
    const int t = ring.targetFill();
    std::vector<float> v(static_cast<std::size_t>(t + 1), 0.5f);
    ring.write(v.data(), t + 1);
    ASSERT_EQ(ring.read(v.data(), 2), 2);
    ASSERT_EQ(ring.read(v.data(), t - 1), t - 1);
}

TEST(AudioRingBuffer, StaysSilentUntilThePrefillAndThenFadesIn) {
    LogCapture log;
    AudioRingBuffer ring;  // 9600: a read of 512 starts at the target, 4800, and 256
    auto a = ramp(4000);
    ring.write(a.data(), 4000);
    std::vector<float> out(512, 7.0f);
    EXPECT_EQ(ring.read(out.data(), 512), 0);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(ring.available(), 4000);  // nothing consumed
    EXPECT_EQ(ring.underrunEvents(), 0);
    EXPECT_EQ(ring.starvedSamples(), 0);
    EXPECT_TRUE(log.lines().empty());

    auto b = ramp(1056, 4001);
    ring.write(b.data(), 1056);
    EXPECT_EQ(ring.read(out.data(), 512), 512);
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i + 1) * fadeGain(i, 32)) << i;
    EXPECT_EQ(out[0], 0.0f);  // the ramp starts at 0
    for (int i = 32; i < 512; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i + 1)) << i;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "AudioOutput: Buffer prefilled (5056/9600 samples), playback starting");

    // Later reads neither log nor fade.
    EXPECT_EQ(ring.read(out.data(), 512), 512);
    EXPECT_EQ(out[0], 513.0f);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(AudioRingBuffer, SmallRingPrefillsToHalf) {
    LogCapture log;
    AudioRingBuffer ring(100);  // a read of 10 starts at 50 and 5
    auto a = ramp(54);
    ring.write(a.data(), 54);
    std::vector<float> out(10);
    EXPECT_EQ(ring.read(out.data(), 10), 0);
    ring.write(a.data(), 1);
    EXPECT_EQ(ring.read(out.data(), 10), 10);
}

TEST(AudioRingBuffer, ShortReadsAreZeroFilledAndCounted) {
    struct Case {
        const char* name;
        int available, request, expectReturn, expectFull;
    };
    const Case cases[] = {
        {"partial", 100, 512, 100, 0},
        {"empty", 0, 512, 0, 1},
        {"exact", 512, 512, 512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture quiet;
        AudioRingBuffer ring;
        passPrefill(ring);
        auto a = ramp(c.available, 5000);
        ring.write(a.data(), c.available);
        std::vector<float> out(static_cast<std::size_t>(c.request), 9.0f);
        EXPECT_EQ(ring.read(out.data(), c.request), c.expectReturn);
        for (int i = 0; i < c.available; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 5000.0f + static_cast<float>(i));
        for (int i = c.available; i < c.request; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 0.0f);
        const bool short_ = c.available < c.request;
        EXPECT_EQ(ring.underrunEvents(), short_ ? 1 : 0);
        EXPECT_EQ(ring.fullStarveEvents(), c.expectFull);
        EXPECT_EQ(ring.starvedSamples(), c.request - c.available);
        EXPECT_EQ(ring.minAvailable(), c.available);
    }
}

TEST(AudioRingBuffer, OverflowKeepsTheNewestAndFadesInOnce) {
    LogCapture quiet;
    AudioRingBuffer ring;
    passPrefill(ring);
    const int64_t r0 = ring.readPosition();
    auto a = ramp(5000, 1), b = ramp(5000, 5001);
    ring.write(a.data(), 5000);
    ring.write(b.data(), 5000);
    EXPECT_EQ(ring.available(), 9600);
    EXPECT_EQ(ring.readPosition(), r0 + 400);
    std::vector<float> out(9600);
    EXPECT_EQ(ring.read(out.data(), 9600), 9600);
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(401 + i) * fadeGain(i, 32));
    for (int i = 32; i < 9600; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(401 + i)) << i;

    // The fade was used up; a later ordinary read plays straight.
    ring.write(a.data(), 100);
    EXPECT_EQ(ring.read(out.data(), 100), 100);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(AudioRingBuffer, FadeInOverAShortReadCoversOnlyWhatCame) {
    LogCapture quiet;
    AudioRingBuffer ring(20);
    passPrefill(ring);
    auto a = ramp(25, 1);
    ring.write(a.data(), 10);
    ring.write(a.data() + 10, 15);  // an overflow arms the fade; the newest 20 stay
    std::vector<float> out(30);
    EXPECT_EQ(ring.read(out.data(), 30), 20);
    for (int i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i + 6) * fadeGain(i, 20));
    for (int i = 20; i < 30; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 0.0f);
}

TEST(AudioRingBuffer, WrapsAroundTheEndOfItsStorage) {
    LogCapture quiet;
    AudioRingBuffer ring(16);
    std::vector<float> out(16);
    passPrefill(ring);  // past the prefill and its fade
    float next = 1;
    float expected = 1;
    // Writes and reads of sizes that do not divide the capacity cross the end many times.
    for (int round = 0; round < 50; ++round) {
        const int w = 3 + round % 9;
        std::vector<float> v(static_cast<std::size_t>(w));
        for (auto& x : v) x = next++;
        ring.write(v.data(), w);
        const int r = ring.available();
        ASSERT_EQ(ring.read(out.data(), r), r);
        for (int i = 0; i < r; ++i)
            ASSERT_EQ(out[static_cast<std::size_t>(i)], expected + static_cast<float>(i)) << "round " << round;
        expected += static_cast<float>(r);
    }
    EXPECT_EQ(ring.underrunEvents(), 0);
}

TEST(AudioRingBuffer, AWriteLongerThanTheRingKeepsItsNewestSamples) {
    LogCapture quiet;
    AudioRingBuffer ring(100);
    passPrefill(ring);
    auto a = ramp(250);
    ring.write(a.data(), 250);
    EXPECT_EQ(ring.available(), 100);
    EXPECT_EQ(ring.overflowEvents(), 1);
    EXPECT_EQ(ring.droppedSamples(), 150);
    std::vector<float> out(100);
    EXPECT_EQ(ring.read(out.data(), 100), 100);
    EXPECT_EQ(out[99], 250.0f);
    EXPECT_EQ(out[40], 191.0f);
}

TEST(AudioRingBuffer, ResetEmptiesAndReArmsThePrefillButKeepsCounters) {
    LogCapture log;
    AudioRingBuffer ring;
    auto a = ramp(7000);
    ring.write(a.data(), 7000);
    std::vector<float> out(4600);
    ring.read(out.data(), 4400);  // starts at 4800 and 2200
    ring.read(out.data(), 4600);  // 2000 short
    ASSERT_EQ(ring.underrunEvents(), 1);
    ring.write(a.data(), 500);
    ring.reset();
    EXPECT_EQ(ring.available(), 0);
    EXPECT_TRUE(ring.startupSilence());
    ring.write(a.data(), 4000);
    EXPECT_EQ(ring.read(out.data(), 100), 0);  // silent again until 4850
    EXPECT_EQ(ring.underrunEvents(), 1);
    EXPECT_EQ(ring.starvedSamples(), 2000);
    ring.write(a.data(), 850);
    EXPECT_EQ(ring.read(out.data(), 100), 100);
    EXPECT_EQ(out[0], 0.0f);  // faded in again
    EXPECT_EQ(out[50], 51.0f);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(AudioRingBuffer, MinAvailableTracksTheLowestFillUntilReset) {
    LogCapture quiet;
    AudioRingBuffer ring;
    EXPECT_EQ(ring.minAvailable(), std::numeric_limits<int64_t>::max());
    auto a = ramp(5300);
    ring.write(a.data(), 5300);
    std::vector<float> out(1000);
    ring.read(out.data(), 1000);  // saw 5300
    ring.read(out.data(), 1000);  // saw 4300
    ring.write(a.data(), 3000);
    ring.read(out.data(), 1000);  // saw 6300
    EXPECT_EQ(ring.minAvailable(), 4300);
    ring.resetMinAvailable();
    EXPECT_EQ(ring.minAvailable(), std::numeric_limits<int64_t>::max());
}

// Overflows are counted like underruns, once playback runs: each write that found no room, and
// exactly the unplayed samples it pushed out (a consumer that moved on meanwhile spares some).
TEST(AudioRingBuffer, CountsOverflowsAndTheSamplesTheyDropped) {
    struct Write {
        int count, readBefore;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        int64_t events, dropped;
    };
    const Case cases[] = {
        {"fits exactly", {{9600, 0}}, 0, 0},
        {"one over", {{9600, 0}, {1, 0}}, 1, 1},
        {"two writes over", {{9000, 0}, {1000, 0}, {500, 0}}, 2, 900},
        {"consumer made room", {{9000, 0}, {1000, 400}}, 0, 0},
        {"consumer made some room", {{9000, 0}, {1000, 300}}, 1, 100},
        {"longer than the ring", {{12000, 0}}, 1, 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture quiet;
        AudioRingBuffer ring;
        passPrefill(ring);
        std::vector<float> out(9600);
        for (const Write& w : c.writes) {
            if (w.readBefore > 0) {
                ASSERT_EQ(ring.read(out.data(), w.readBefore), w.readBefore);
            }
            auto v = ramp(w.count);
            ring.write(v.data(), w.count);
        }
        EXPECT_EQ(ring.overflowEvents(), c.events);
        EXPECT_EQ(ring.droppedSamples(), c.dropped);
        EXPECT_LE(ring.available(), 9600);
    }
}

// Before the first sample plays nothing can be lost: a consumer that opens late finds more than
// the target, and playback starts at the target fill and half a read (the latency the rate lock
// keeps) with the newest samples, counting nothing as dropped.
TEST(AudioRingBuffer, ALateConsumerStartsAtTheTargetFillWithTheNewestSamples) {
    LogCapture log;
    AudioRingBuffer ring;
    auto a = ramp(12'000);
    for (int at = 0; at < 12'000; at += 1000) ring.write(a.data() + at, 1000);  // 2400 overflowed
    EXPECT_EQ(ring.overflowEvents(), 0);
    EXPECT_EQ(ring.droppedSamples(), 0);
    std::vector<float> out(480);
    ASSERT_EQ(ring.read(out.data(), 480), 480);
    EXPECT_EQ(out[100], 6961.0f + 100);  // the newest 5040 of 12 000
    EXPECT_EQ(ring.available(), 5040 - 480);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "AudioOutput: Buffer prefilled (9600/9600 samples), playback starting");
    // From here on an overflow is an overflow.
    ring.write(a.data(), 5041);
    EXPECT_EQ(ring.overflowEvents(), 1);
    EXPECT_EQ(ring.droppedSamples(), 1);
}

// The same start while the producer keeps writing into the full ring, as a source does when the
// device opens late: each of its writes moves the read position too. The first read must still
// start at the target fill (the newest samples), not play on from a full ring.
TEST(AudioRingBuffer, ALateConsumerStartsAtTheTargetFillWhileTheProducerOverflows) {
    LogCapture log;
    for (int trial = 0; trial < 20; ++trial) {
        AudioRingBuffer ring;
        const int start = ring.targetFill() + 1024;
        // Stopped through its token, so a failed assertion below ends the test instead of
        // leaving the destructor waiting on a producer that never stops.
        std::jthread producer([&](std::stop_token stop) {
            // Each sample is its own position in the stream (exact in a float this far).
            std::vector<float> chunk(98);
            bool skipped = false;  // the consumer has moved past the excess: only write into room
            for (int64_t at = 0; !stop.stop_requested();) {
                const bool room = ring.available() + 98 <= ring.capacity();
                skipped = skipped || (room && at > ring.capacity());
                if (skipped && !room) continue;
                for (int i = 0; i < 98; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<float>(at + i);
                ring.write(chunk.data(), 98);
                at += 98;
            }
        });
        while (ring.writePosition() < 2 * ring.capacity()) std::this_thread::yield();
        const int64_t written = ring.writePosition();
        std::vector<float> out(2048);
        // A read whose two position loads straddle two overflows finds nothing and plays silence;
        // a render callback simply reads again, and so does this.
        int got = 0;
        for (int tries = 0; tries < 1000 && got == 0; ++tries) got = ring.read(out.data(), 2048);
        producer.request_stop();
        producer.join();
        ASSERT_EQ(got, 2048) << "trial " << trial;
        // Samples older than the start fill at the time of the read are latency, never played.
        EXPECT_GE(out[100], static_cast<float>(written - start + 100)) << "trial " << trial;
        // Nor is what the producer dropped from the full ring while the consumer started.
        EXPECT_EQ(ring.overflowEvents(), 0) << "trial " << trial << ": latency reported as lost audio";
    }
}

TEST(WebAudioRingBuffer, ReadsWhatWasWrittenAcrossTheWrap) {
    WebAudioRingBuffer ring(10);
    EXPECT_EQ(ring.sampleRate(), 8000.0);
    auto a = ramp(7);
    ring.write(a.data(), 7);
    std::vector<float> out(10);
    EXPECT_EQ(ring.read(out.data(), 5), 5);
    auto b = ramp(6, 8);
    ring.write(b.data(), 6);  // indices 7..9, then 0..2
    EXPECT_EQ(ring.available(), 8);
    EXPECT_EQ(ring.read(out.data(), 10), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(6 + i));
    EXPECT_EQ(ring.read(out.data(), 10), 0);
}

TEST(WebAudioRingBuffer, ASlowReaderFindsOverwrittenSamples) {
    WebAudioRingBuffer ring;  // 96 000
    auto a = ramp(50'000, 0), b = ramp(50'000, 50'000);
    ring.write(a.data(), 50'000);
    ring.write(b.data(), 50'000);
    EXPECT_EQ(ring.available(), 100'000);
    std::vector<float> out(1024);
    EXPECT_EQ(ring.read(out.data(), 1024), 1024);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 96'000.0f + static_cast<float>(i));
    EXPECT_EQ(ring.available(), 100'000 - 1024);
}

TEST(WebAudioRingBuffer, ResetEmptiesItAndALongWriteKeepsItsNewest) {
    WebAudioRingBuffer ring(8);
    auto a = ramp(5);
    ring.write(a.data(), 5);
    ring.reset();
    EXPECT_EQ(ring.available(), 0);
    std::vector<float> out(8);
    EXPECT_EQ(ring.read(out.data(), 8), 0);
    auto b = ramp(20, 100);
    ring.write(b.data(), 20);
    EXPECT_EQ(ring.available(), 20);
    EXPECT_EQ(ring.read(out.data(), 8), 8);
    // The first 12 of those 20 were never stored: the reader finds the newest 8 in their slots.
    EXPECT_EQ(out[0], 116.0f);
    EXPECT_EQ(out[7], 115.0f);
    ring.setSampleRate(62'500);
    EXPECT_EQ(ring.sampleRate(), 62'500.0);
}

}  // namespace
}  // namespace bm
