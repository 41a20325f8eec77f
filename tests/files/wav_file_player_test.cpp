// The file player: what the WAV and SigMF openers accept and refuse, and how the reader replays
// samples into the ring (pacing, looping, swap, whole samples only, ending by itself).
#include "files/wav_file_player.h"

#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/wav_header.h"
#include "platform/thread.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::LogCapture;

namespace fs = std::filesystem;

namespace {

// No file that a test plays to its end in one pass exceeds 50,000 samples, so the ring still holds
// the whole pass afterwards and drainRing can be compared with the complete input. Looping tests
// can write more than this and must allow for overwriting.
constexpr int64_t kRing = 1 << 20;     // complex samples; the tests' files are far smaller
constexpr int64_t kSmallRing = 1024;  // for openers that never play

// gtest builds a new fixture for each test, so every test has its own directory and names such as
// a.wav can be reused without clashing.
class PlayerTest : public ::testing::Test {
protected:
    bmtest::TempDir dir;
    fs::path file(const std::string& name) const { return fs::path(dir.path()) / name; }
};

}  // namespace

// 20 ms at 1 MS/s is 20,000 samples of 4 bytes, so 80,000. At 48 kS/s it would be 960 samples,
// which is raised to the floor of 1024; at 10 MS/s it would be 200,000, which is cut to the
// ceiling of 65,536. The fallback for a rate of zero or less is 65,536 bytes, not samples, which
// is 16,384 samples.
TEST(WAVFilePlayerChunk, AboutTwentyMillisecondsWithinBounds) {
    EXPECT_EQ(WAVFilePlayer::chunkBytes(1'000'000), 80'000);
    EXPECT_EQ(WAVFilePlayer::chunkBytes(48'000), 4 * 1024);
    EXPECT_EQ(WAVFilePlayer::chunkBytes(10'000'000), 4 * 65536);
    EXPECT_EQ(WAVFilePlayer::chunkBytes(0), 65536);
    EXPECT_EQ(WAVFilePlayer::chunkBytes(-5), 65536);
}

TEST_F(PlayerTest, WAVOpenerRefusals) {
    std::vector<uint8_t> fmtOnly;
    bmtest::appendChunk(fmtOnly, "fmt ", bmtest::fmtBody(1, 2, 48000, 16));
    // The claimed size lets the chunk header disagree with the bytes behind it: the last case
    // below declares 400000 bytes and supplies none.
    auto withData = [](std::vector<uint8_t> chunks, std::vector<uint8_t> data, int64_t claimed = -1) {
        bmtest::appendChunk(chunks, "data", data, claimed);
        return bmtest::riffWave(chunks);
    };
    auto fmtChunk = [](uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
        std::vector<uint8_t> c;
        bmtest::appendChunk(c, "fmt ", bmtest::fmtBody(format, channels, rate, bits));
        return c;
    };
    // Both headers describe a recording with no samples yet. The RF64 one must be turned away by
    // its signature, before anything about its data matters.
    const auto rf64 = makeRF64Header(48000, 0, currentTimeRecord());
    const auto emptyWav = makeWAVHeader(48000, 0, currentTimeRecord());
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    // Each malformed format case carries whole frames of data (8 bytes are two 16-bit stereo
    // frames, 12 bytes two 24-bit ones), so the format alone causes the refusal. A missing fmt
    // chunk shows up as audioFormat=0 and not as a message of its own. The last two cases have a
    // valid format but less than the 4 bytes that one I/Q pair needs.
    const std::vector<Case> cases = {
        {"empty file", {}, "WAVFilePlayer: Failed to read header"},
        {"short", {'R', 'I', 'F', 'F'}, "WAVFilePlayer: Not a valid RIFF/WAVE file"},
        {"rf64", std::vector<uint8_t>(rf64.begin(), rf64.end()), "WAVFilePlayer: Not a valid RIFF/WAVE file"},
        {"no fmt", withData({}, std::vector<uint8_t>(8)), "WAVFilePlayer: Not PCM format (audioFormat=0)"},
        {"extensible", withData(fmtChunk(65534, 2, 48000, 16), std::vector<uint8_t>(8)),
         "WAVFilePlayer: Not PCM format (audioFormat=65534)"},
        {"mono", withData(fmtChunk(1, 1, 48000, 16), std::vector<uint8_t>(8)), "WAVFilePlayer: Not stereo (channels=1)"},
        {"8-bit", withData(fmtChunk(1, 2, 48000, 8), std::vector<uint8_t>(8)),
         "WAVFilePlayer: Not 16-bit (bitsPerSample=8)"},
        {"24-bit", withData(fmtChunk(1, 2, 48000, 24), std::vector<uint8_t>(12)),
         "WAVFilePlayer: Not 16-bit (bitsPerSample=24)"},
        {"rate 0", withData(fmtChunk(1, 2, 0, 16), std::vector<uint8_t>(8)), "WAVFilePlayer: Invalid sample rate"},
        {"just opened by a recorder", std::vector<uint8_t>(emptyWav.begin(), emptyWav.end()),
         "WAVFilePlayer: No data chunk found"},
        {"no data chunk", bmtest::riffWave(fmtOnly), "WAVFilePlayer: No data chunk found"},
        // Fixtures for the mended faults: nothing whole to play must not be accepted.
        {"data of 3 bytes", withData(fmtOnly, {1, 2, 3}), "WAVFilePlayer: No playable samples in file"},
        {"data claimed but absent", withData(fmtOnly, {}, 400000), "WAVFilePlayer: No playable samples in file"},
    };
    for (const auto& c : cases) {
        const fs::path p = file("case.wav");
        bmtest::writeBytes(p, c.bytes);
        LogCapture log;
        WAVFilePlayer player(kSmallRing);
        EXPECT_FALSE(player.open(p)) << c.name;
        EXPECT_FALSE(player.fileInfo()) << c.name;
        // The whole log is compared, so a refusal must say exactly one thing. This has to come
        // before start(), which adds a line of its own.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
        // After a refused open there is nothing to play: start() must report that and leave the
        // player stopped instead of launching a reader.
        player.start();
        EXPECT_FALSE(player.isRunning()) << c.name;
        EXPECT_TRUE(log.has("WAVFilePlayer: No file open")) << c.name;
    }
    // A missing path cannot be a row of the table, because the loop writes a file for each row.
    // The reason from the system is part of the expected message.
    LogCapture log;
    WAVFilePlayer player(kSmallRing);
    EXPECT_FALSE(player.open(file("missing.wav")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WAVFilePlayer: Failed to open file: No such file or directory"});
}

TEST_F(PlayerTest, WAVOpenerReadsRecorderLayout) {
    const auto samples = bmtest::iqPattern(1000);
    // 5.8 GHz does not fit an unsigned 32-bit field in hertz, so the frequency read back is the
    // largest such value, 4294967295, and not a wrapped one.
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(2'000'000, 5.8e9, samples));
    LogCapture log;
    WAVFilePlayer player(kSmallRing);
    const auto info = player.open(file("a.wav"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 2e6);
    EXPECT_EQ(info->centerFrequency, 4294967295.0);
    EXPECT_EQ(info->totalComplexSamples, 1000);
    // 1000 samples at 2 MS/s last 0.5 ms; the log line below rounds the same value to 0.0s.
    EXPECT_DOUBLE_EQ(info->duration, 0.0005);
    // Samples start at byte 124, so the data chunk's little-endian size field occupies bytes 120
    // to 123. Later tests patch those bytes directly and break if this layout moves.
    EXPECT_EQ(info->dataStartOffset, 124u);
    EXPECT_EQ(info->dataSize, 4000u);
    EXPECT_TRUE(info->hasAuxi);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WAVFilePlayer: auxi center frequency = 4294967295 Hz (4294.967295 MHz)",
                               "WAVFilePlayer: Opened — rate=2000000.0 Hz, duration=0.0s, samples=1000, "
                               "CF=4294967295.0 Hz, auxi=true"}));
}

TEST_F(PlayerTest, AuxiPresenceAndFrequency) {
    std::vector<uint8_t> zeroAuxi;
    bmtest::appendChunk(zeroAuxi, "fmt ", bmtest::fmtBody(1, 2, 48000, 16));
    // An auxi chunk of nothing but zeros still counts as present: hasAuxi reports that the chunk
    // was found, not that it gave a usable frequency.
    bmtest::appendChunk(zeroAuxi, "auxi", std::vector<uint8_t>(72, 0));
    bmtest::appendChunk(zeroAuxi, "data", std::vector<uint8_t>(400, 1));
    std::vector<uint8_t> noAuxi;
    bmtest::appendChunk(noAuxi, "fmt ", bmtest::fmtBody(1, 2, 48000, 16));
    // The odd length is deliberate test ground: RIFF pads chunks to an even size, so the walk must
    // step over 5 bytes and a pad byte to land on the data header.
    bmtest::appendChunk(noAuxi, "LIST", std::vector<uint8_t>(5, 'x'));
    bmtest::appendChunk(noAuxi, "data", std::vector<uint8_t>(400, 1));
    struct Case { std::vector<uint8_t> chunks; bool auxi; };
    for (const auto& c : {Case{zeroAuxi, true}, Case{noAuxi, false}}) {
        bmtest::writeBytes(file("x.wav"), bmtest::riffWave(c.chunks));
        LogCapture log;
        WAVFilePlayer player(kSmallRing);
        const auto info = player.open(file("x.wav"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->hasAuxi, c.auxi);
        EXPECT_EQ(info->centerFrequency, 0);
        // Only the last line is compared, which leaves room for a line about the auxi chunk ahead
        // of it. The 400 data bytes make the 100 samples reported.
        EXPECT_EQ(log.lines().back(), std::string("WAVFilePlayer: Opened — rate=48000.0 Hz, duration=0.0s, samples=100, "
                                                  "CF=0.0 Hz, auxi=") + (c.auxi ? "true" : "false"));
    }
}

TEST_F(PlayerTest, PlaysWholeFileIntoRingThenEndsByItself) {
    // At 10 MS/s a chunk may hold 65,536 samples, so these 50,000 fit in a single read and the run
    // lasts about 5 ms.
    const auto samples = bmtest::iqPattern(50'000);
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(10'000'000, 1e6, samples));
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    player.stop();  // the reader already ended: reaped without a word
    // Comparing the full list after stop() also proves that no "Playback stopped" line appears
    // when the reader ended by itself.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WAVFilePlayer: auxi center frequency = 1000000 Hz (1.0 MHz)",
                               "WAVFilePlayer: Opened — rate=10000000.0 Hz, duration=0.0s, samples=50000, "
                               "CF=1000000.0 Hz, auxi=true",
                               "WAVFilePlayer: Playback started", "WAVFilePlayer: EOF reached",
                               "WAVFilePlayer: Reader thread exiting (frame 50000)"}));
    // The position stays at the end of the file after playback; only the later close() test sees
    // it return to zero.
    EXPECT_EQ(player.currentFrame(), 50'000);
    EXPECT_EQ(bmtest::drainRing(*player.ringBuffer), samples);
}

// No thread to be had for the reader: the player does not run, and says why.
TEST_F(PlayerTest, AReaderThatCannotBeMadeLeavesThePlayerStopped) {
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(10'000'000, 0, bmtest::iqPattern(20'000)));
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    // The refusal is in force for this one start() and is lifted before any ASSERT can leave the
    // test early.
    refuseThreadsForTesting(true);
    player.start();
    refuseThreadsForTesting(false);
    EXPECT_FALSE(player.isRunning());
    EXPECT_EQ(player.currentFrame(), 0);
    EXPECT_TRUE(log.has("WAVFilePlayer: ⚠️ playback ended at once — no thread could be made for the reader")) << log.all();
    // The failed start must leave the file open and the player restartable: this second start()
    // works without another open() and plays from the first sample.
    player.start();  // with a thread to be had again
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    EXPECT_EQ(player.currentFrame(), 20'000);
}

TEST_F(PlayerTest, SwapIQExchangesEveryPair) {
    const auto samples = bmtest::iqPattern(20'000);
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(10'000'000, 0, samples));
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    player.setSwapIQ(true);
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    auto expected = samples;
    // The ring holds interleaved 16-bit values, so the step is 2: values 1, 2, 3, 4 become 2, 1,
    // 4, 3.
    for (size_t i = 0; i < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    EXPECT_EQ(bmtest::drainRing(*player.ringBuffer), expected);
}

TEST_F(PlayerTest, OddDataSizeKeepsIAndQInPlaceAcrossLoops) {
    // 3000 whole samples plus two stray bytes: the stray half sample must never shift later
    // samples by one 16-bit value.
    const auto samples = bmtest::iqPattern(3000);
    auto bytes = bmtest::auxiWav(2'000'000, 0, samples);
    bytes.push_back(0x11);
    bytes.push_back(0x22);
    // Both size fields are raised to cover the stray bytes. Adding to the low byte alone works
    // because neither carries: the data size 12000 is 0x2EE0 and becomes 0x2EE2, and the RIFF size
    // 12116 is 0x2F54 and becomes 0x2F56. Another sample count could need a carry into the next
    // byte.
    bytes[120] = static_cast<uint8_t>(bytes[120] + 2);
    bytes[4] = static_cast<uint8_t>(bytes[4] + 2);
    bmtest::writeBytes(file("odd.wav"), bytes);
    LogCapture log;
    WAVFilePlayer player(kRing);
    const auto info = player.open(file("odd.wav"));
    ASSERT_TRUE(info);
    // dataSize keeps the declared 12002 bytes, while the sample count is rounded down to 12000 / 4
    // = 3000. Code that seeks or loops must go by whole samples, not by dataSize.
    EXPECT_EQ(info->dataSize, 12002u);
    EXPECT_EQ(info->totalComplexSamples, 3000);
    player.setLooping(true);
    player.start();
    // Three loop messages mean three full passes have gone into the ring, which the size check
    // below relies on.
    ASSERT_TRUE(bmtest::waitFor([&] { return log.countExact("WAVFilePlayer: Looping back to start") >= 3; }));
    player.stop();
    // A pass takes 1.5 ms: a test thread held up for half a second finds the oldest passes
    // overwritten, so the values are checked from the stream position the ring still holds.
    const int64_t from = player.ringBuffer->writePosition() - 2 * player.ringBuffer->availableSamples();
    ASSERT_EQ(from % 2, 0);
    const auto ring = bmtest::drainRing(*player.ringBuffer);
    ASSERT_GE(ring.size(), samples.size() * 3);
    ASSERT_EQ(ring.size() % 2, 0u);
    // One pass is 6000 values, so the expected value repeats with that period: if the ring begins
    // at stream position 6002, its first value must equal samples[2]. A single stray value between
    // passes would shift everything after it and fail here.
    for (size_t i = 0; i < ring.size(); ++i)
        ASSERT_EQ(ring[i], samples[(static_cast<size_t>(from) + i) % samples.size()]) << "value " << i;
}

TEST_F(PlayerTest, LoopingRestartsPositionEachPass) {
    const auto samples = bmtest::iqPattern(4000);
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(4'000'000, 0, samples));
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    player.setLooping(true);
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return log.countExact("WAVFilePlayer: Looping back to start") >= 2; }));
    // If the position ran on across passes it would be at least 8000 after two loops; staying
    // within 4000 shows it starts again with each one.
    EXPECT_LE(player.currentFrame(), 4000);
    // Turning looping off ends playback at the next end of the data.
    player.setLooping(false);
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    EXPECT_TRUE(log.has("WAVFilePlayer: EOF reached"));
    EXPECT_EQ(player.currentFrame(), 4000);
}

TEST_F(PlayerTest, HeaderClaimingMoreThanTheFileHolds) {
    // A recording cut short: the header claims more (or, never patched, nothing at all), the
    // file holds 2000 samples and half of one more. The whole samples present play.
    const auto samples = bmtest::iqPattern(2000);
    // The data bytes present are 2000 * 4 + 2 = 8002 in both cases. A declared size of zero is not
    // taken as an empty file when samples follow it.
    const std::pair<uint8_t, std::string> claims[] = {
        {0x10, "WAVFilePlayer: Header declares 1048576 data bytes, the file holds 8002: playing the 2000 whole samples present"},
        {0x00, "WAVFilePlayer: Header declares 0 data bytes, the file holds 8002: playing the 2000 whole samples present"},
    };
    for (const auto& [claim, line] : claims) {
        auto bytes = bmtest::auxiWav(4'000'000, 0, samples);
        // Byte 122 is the third byte of the little-endian size, so 0x10 there means 0x10 * 65536 =
        // 1048576. Byte 123 is left alone, as it is already zero for so small a file.
        bytes[120] = 0;
        bytes[121] = 0;
        bytes[122] = claim;  // 0x10: claims 1 MiB of data
        bytes.push_back(0x11);
        bytes.push_back(0x22);
        bmtest::writeBytes(file("short.wav"), bytes);
        for (bool looping : {false, true}) {
            SCOPED_TRACE(line);
            LogCapture log;
            WAVFilePlayer player(kRing);
            const auto info = player.open(file("short.wav"));
            ASSERT_TRUE(info);
            EXPECT_EQ(log.countExact(line), 1);
            EXPECT_EQ(info->totalComplexSamples, 2000);
            // Where the declared size is overruled, dataSize becomes the whole samples present,
            // 8000, without the two stray bytes.
            EXPECT_EQ(info->dataSize, 8000u);
            player.setLooping(looping);
            player.start();
            if (looping) {
                ASSERT_TRUE(bmtest::waitFor([&] { return log.countExact("WAVFilePlayer: Looping back to start") >= 2; }));
                player.stop();
                // The loop must turn at the corrected end of the data. Were the 1 MiB claim still
                // used, the reader would run past the samples and find the end only through an
                // empty read.
                EXPECT_FALSE(log.has("WAVFilePlayer: Looping (read returned empty)"));
            } else {
                ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
                EXPECT_TRUE(log.has("WAVFilePlayer: EOF reached"));
                EXPECT_EQ(player.currentFrame(), 2000);
                EXPECT_EQ(bmtest::drainRing(*player.ringBuffer), samples);
            }
        }
    }
}

// A recording killed between two header updates: the header declares fewer samples than follow
// it. When the data chunk is the file's last, the samples after the declared end are played
// too (whole ones only); a chunk after the data keeps the declared size.
TEST_F(PlayerTest, SamplesBeyondTheDeclaredSizeOfALastDataChunkPlay) {
    const auto samples = bmtest::iqPattern(3000);
    struct Case {
        const char* name;
        std::vector<uint8_t> after;  // bytes behind the 3000 samples
        int64_t played;
        const char* line;  // "" when nothing is said
    };
    std::vector<uint8_t> list;
    bmtest::appendChunk(list, "LIST", std::vector<uint8_t>(20, 'x'));
    const Case cases[] = {
        {"crash tail with half a sample", {0x11, 0x22}, 3000,
         "WAVFilePlayer: Header declares 8000 data bytes, the file holds 12002: playing the 3000 whole samples present"},
        {"crash tail", {}, 3000,
         "WAVFilePlayer: Header declares 8000 data bytes, the file holds 12000: playing the 3000 whole samples present"},
        {"a chunk after the data", list, 2000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = bmtest::auxiWav(48'000, 0, bmtest::iqPattern(2000));
        // The last 1000 samples were written after the header last said 2000.
        const auto more = bmtest::asBytes(std::vector<int16_t>(samples.begin() + 4000, samples.end()));
        // Here the LIST chunk sits directly behind the 2000 declared samples and the extra 1000
        // are not written. Reading on to the end of the file would play the chunk's header and
        // text as samples.
        if (std::string(c.name) == "a chunk after the data") {
            bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        } else {
            bytes.insert(bytes.end(), more.begin(), more.end());
            bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        }
        // No size field was patched, so the opener can only learn of the extra samples from the
        // real length of the file.
        bmtest::writeBytes(file("killed.wav"), bytes);
        LogCapture log;
        WAVFilePlayer player(kRing);
        const auto info = player.open(file("killed.wav"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->totalComplexSamples, c.played);
        if (*c.line) {
            EXPECT_EQ(log.countExact(c.line), 1) << log.all();
        } else {
            // The prefix is checked instead of a full line, so a correction message with any
            // numbers in it fails the test.
            EXPECT_FALSE(log.hasPrefix("WAVFilePlayer: Header declares")) << log.all();
        }
        player.start();
        ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
        const auto played = bmtest::drainRing(*player.ringBuffer);
        EXPECT_EQ(played, std::vector<int16_t>(samples.begin(), samples.begin() + 2 * c.played));
    }
}

TEST_F(PlayerTest, PassThatDeliversNothingStopsInsteadOfSpinning) {
    const auto samples = bmtest::iqPattern(2000);
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(4'000'000, 0, samples));
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    // Truncating to 124 bytes leaves just the header, while the player still believes in the 2000
    // samples it found on opening.
    fs::resize_file(file("a.wav"), 124);  // the samples vanish after opening
    // Looping is what makes this dangerous: each pass would reach the end at once and start over,
    // so a pass without samples has to end playback.
    player.setLooping(true);
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    EXPECT_TRUE(log.has("WAVFilePlayer: Nothing playable in a whole pass, stopping"));
    EXPECT_EQ(log.countExact("WAVFilePlayer: Looping (read returned empty)"), 0);
}

TEST_F(PlayerTest, PacedAtTheFileRate) {
    const auto samples = bmtest::iqPattern(480'000);  // 10 s at 48 kS/s
    bmtest::writeBytes(file("a.wav"), bmtest::auxiWav(48'000, 0, samples));
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("a.wav")));
    bmtest::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    player.start();
    player.start();  // a second start while playing does nothing
    EXPECT_EQ(log.countExact("WAVFilePlayer: Playback started"), 1);
    std::this_thread::sleep_for(200ms);
    // On a busy machine the reader may not have run during the sleep, so the test waits for the
    // first chunk before judging the pace.
    ASSERT_TRUE(bmtest::waitFor([&] { return player.currentFrame() > 0; }));
    // The position is read before the clock, and t0 was taken before start(), so any delay only
    // makes the limit looser. After 0.2 s it would be 9600 + 2048 = 11648 samples, against 480,000
    // for an unpaced reader.
    const int64_t frame = player.currentFrame();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Never ahead of the schedule by more than the chunk in flight.
    EXPECT_LE(frame, static_cast<int64_t>(48'000 * elapsed) + 2 * 1024);
    // close() is called in the middle of playback: it must end the reader as well as forget the
    // file and reset the position.
    player.close();
    EXPECT_FALSE(player.isRunning());
    EXPECT_FALSE(player.fileInfo());
    EXPECT_EQ(player.currentFrame(), 0);
}

TEST_F(PlayerTest, StopIsPromptEvenAtOneSamplePerSecond) {
    const auto samples = bmtest::iqPattern(4096);
    // At one sample per second the chunk is held at the 1024 sample minimum, so the second one is
    // not due for 1024 seconds.
    bmtest::writeBytes(file("slow.wav"), bmtest::auxiWav(1, 0, samples));
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.open(file("slow.wav")));
    player.start();
    // An exact match is safe to wait for, since the position rests at 1024 for about 17 minutes. A
    // stop() that waited out that schedule would hang the test.
    ASSERT_TRUE(bmtest::waitFor([&] { return player.currentFrame() == 1024; }));
    player.stop();  // the reader sleeps in short slices, so this returns at once
    EXPECT_FALSE(player.isRunning());
    EXPECT_TRUE(log.has("WAVFilePlayer: Playback stopped at frame 1024"));
}

TEST_F(PlayerTest, SigMFOpenerRefusals) {
    const std::string goodMeta = R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2000000}, )"
                                 R"("captures": [{"core:frequency": 14200000}]})";
    struct Case {
        std::string name;
        std::string openAs;  // file name passed to the opener
        // An absent optional means the file is not created at all, unlike a data size of 0, which
        // creates an empty one.
        std::optional<std::string> meta;
        std::optional<size_t> dataBytes;
        std::string line;
    };
    // The wrong extension is refused by name before any file is looked for. An upper-case
    // extension passes that check, but the metadata on disk has a lower-case name, so on a
    // case-sensitive file system reading it fails. The rate 1e308 is a valid finite JSON number
    // and must be refused for its size. Naming the data file still requires its metadata.
    const std::vector<Case> cases = {
        {"wrong extension", "p.wav", goodMeta, 16, "WAVFilePlayer: Not a SigMF file (wav)"},
        {"upper-case name, no such file", "p.SIGMF-META", goodMeta, 16, "WAVFilePlayer: Failed to parse SigMF metadata"},
        {"missing metadata", "p.sigmf-data", std::nullopt, 16, "WAVFilePlayer: Failed to parse SigMF metadata"},
        {"float data", "p.sigmf-meta", R"({"global": {"core:datatype": "cf32_le", "core:sample_rate": 1}})", 16,
         "WAVFilePlayer: Unsupported datatype 'cf32_le' (only ci16_le supported)"},
        {"absurd rate", "p.sigmf-meta", R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e308}})", 16,
         "WAVFilePlayer: Missing or invalid core:sample_rate"},
        {"missing data", "p.sigmf-meta", goodMeta, std::nullopt,
         "WAVFilePlayer: Failed to open SigMF data file: No such file or directory"},
        {"empty data", "p.sigmf-meta", goodMeta, 0, "WAVFilePlayer: No playable samples in file"},
        {"three bytes", "p.sigmf-data", goodMeta, 3, "WAVFilePlayer: No playable samples in file"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, otherwise a file left by an earlier row would stand in
        // for one that this row wants missing.
        bmtest::TempDir d;
        const fs::path base = fs::path(d.path()) / "p";
        // replace_extension changes the path it is called on, so a temporary copy is used and base
        // stays intact for the data file.
        if (c.meta) bmtest::writeText(fs::path(base).replace_extension("sigmf-meta"), *c.meta);
        if (c.dataBytes) bmtest::writeBytes(fs::path(base).replace_extension("sigmf-data"), std::vector<uint8_t>(*c.dataBytes, 7));
        LogCapture log;
        WAVFilePlayer player(kSmallRing);
        EXPECT_FALSE(player.openSigMF(fs::path(d.path()) / c.openAs)) << c.name;
        EXPECT_FALSE(player.fileInfo()) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
    }
}

TEST_F(PlayerTest, SigMFOpenerEitherFileOfThePair) {
    bmtest::writeText(file("p.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2000000}, )"
                                            R"("captures": [{"core:frequency": 14200000}]})");
    // Ten bytes are two whole samples and two stray bytes: the count below is 2, while dataSize
    // reports all 10.
    bmtest::writeBytes(file("p.sigmf-data"), std::vector<uint8_t>(10, 1));
    for (const char* name : {"p.sigmf-meta", "p.sigmf-data"}) {
        LogCapture log;
        WAVFilePlayer player(kSmallRing);
        const auto info = player.openSigMF(file(name));
        ASSERT_TRUE(info) << name;
        EXPECT_EQ(info->totalComplexSamples, 2);
        EXPECT_EQ(info->dataSize, 10u);
        EXPECT_EQ(info->dataStartOffset, 0u);
        // There is no auxi chunk in a SigMF pair; the flag is set here along with the frequency
        // taken from the captures entry.
        EXPECT_TRUE(info->hasAuxi);
        EXPECT_EQ(info->centerFrequency, 14.2e6);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"WAVFilePlayer: Opened SigMF — rate=2000000.0 Hz, duration=0.0s, "
                                                        "samples=2, CF=14200000.0 Hz"});
    }
}

namespace {
// A figure of this process from /proc/self/status, in kB (-1 when absent).
long statusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    // A line looks like "VmHWM:    1234 kB". The key must match from the first column with its
    // colon, and stol skips the blanks after it and stops before the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}
}  // namespace

TEST_F(PlayerTest, SigMFOpenAllocatesWhatTheMetadataNeeds) {
    // A few hundred bytes of metadata must not cost megabytes of zero-filled memory per open.
    bmtest::writeText(file("p.sigmf-meta"), R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2000000}})");
    bmtest::writeBytes(file("p.sigmf-data"), std::vector<uint8_t>(16, 1));
    WAVFilePlayer player(kSmallRing);
    // The first open takes care of one-time allocations, so that the measured second open shows
    // only its own cost.
    ASSERT_TRUE(player.openSigMF(file("p.sigmf-meta")));
    // Reset the peak resident size, then open again: the peak must not climb.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "cannot reset the peak resident size";
    // VmHWM is the peak resident size, so it also catches a large buffer that is freed again
    // before openSigMF returns; the current size would miss that.
    const long before = statusKb("VmHWM");
    ASSERT_GT(before, 0);
    ASSERT_TRUE(player.openSigMF(file("p.sigmf-meta")));
    EXPECT_LT(statusKb("VmHWM") - before, 4096) << "kB of peak growth for one open";
}

// Files made by sox play back sample for sample.
TEST_F(PlayerTest, PlaysFilesMadeBySox) {
    const std::string sox = "/usr/bin/sox";
    const auto wav = bmtest::runPeer({sox, "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer",
                                      file("sox.wav").string(), "synth", "0.1", "sine", "1000", "sine", "1500"});
    ASSERT_EQ(wav.exitCode, 0) << wav.output;
    // The raw file is converted from the finished WAV instead of being synthesised again, so both
    // hold the same values. It serves as the SigMF data file and as the reference for both
    // openers.
    const auto raw = bmtest::runPeer({sox, file("sox.wav").string(), "-t", "raw", "-e", "signed-integer", "-b", "16",
                                      "-L", file("sox.sigmf-data").string()});
    ASSERT_EQ(raw.exitCode, 0) << raw.output;
    bmtest::writeText(file("sox.sigmf-meta"),
                      R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000, "core:version": "1.0.0"},)"
                      R"( "captures": [{"core:sample_start": 0, "core:frequency": 7100000}], "annotations": []})");
    const auto rawBytes = bmtest::readBytes(file("sox.sigmf-data"));
    std::vector<int16_t> expected(rawBytes.size() / 2);
    std::memcpy(expected.data(), rawBytes.data(), expected.size() * 2);
    // This pins the size of the reference, so two empty results cannot pass as equal.
    ASSERT_EQ(expected.size(), 4800u * 2);

    for (const char* name : {"sox.wav", "sox.sigmf-meta"}) {
        LogCapture log;
        WAVFilePlayer player(kRing);
        const auto info = std::string(name).ends_with(".wav") ? player.open(file(name)) : player.openSigMF(file(name));
        ASSERT_TRUE(info) << log.all();
        EXPECT_EQ(info->sampleRate, 48000);
        EXPECT_EQ(info->totalComplexSamples, 4800);
        // At 48 kS/s a chunk is 1024 samples, so the file takes four full chunks and a last one of
        // 704. The comparison therefore also covers the joins between chunks and the short final
        // read.
        player.start();
        ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
        EXPECT_EQ(bmtest::drainRing(*player.ringBuffer), expected) << name;
    }
}
