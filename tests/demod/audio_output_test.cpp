// The SDL audio output on SDL's disk driver (SDL_AUDIODRIVER=disk is set for this program):
// what would be played lands in SDL_DISKAUDIOFILE. That driver lists one device, "System audio
// output device", which also plays into that file; any other name would be taken as a file name
// in the working directory, so each test runs in a folder of its own.
#include "demod/audio_output.h"
#include "dsp/fract_resampler.h"
#include "platform/log.h"
#include "signal_tools.h"
#include "support/log_capture.h"
#include "support/float_file.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::LogCapture;
using bmtest::readFloats;

constexpr const char* kDiskDevice = "System audio output device";

// Runs the test inside a fresh folder; the default device writes to "default.raw" there.
class AudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "disk");
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        setenv("SDL_DISKAUDIOFILE", defaultFile().c_str(), 1);
    }
    void TearDown() override { std::filesystem::current_path(previous_); }
    std::string defaultFile() const { return dir_.path() + "/default.raw"; }

    static std::uintmax_t sizeOf(const std::string& path) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(path, ec);
        return ec ? 0 : n;
    }
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bmtest::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(AudioOutputTest, ListsTheDriversDevicesByName) {
    const auto devices = AudioOutput::listOutputDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, kDiskDevice);
    EXPECT_EQ(devices[0].uid, kDiskDevice);
}

TEST_F(AudioOutputTest, StartChoosesTheDeviceByNameAndFallsBackToTheDefault) {
    struct Case {
        const char* name;
        std::string uid;
        std::string expectedDevice;  // empty: the default device
        std::string expectedFile;
        std::string expectedLog;  // "" for none
    };
    const Case cases[] = {
        {"default", "", "", "default.raw", ""},
        {"by name", kDiskDevice, kDiskDevice, "default.raw", ""},
        {"missing", "USB Headset (unplugged)", "", "default.raw",
         "AudioOutput: Device not found: USB Headset (unplugged), using the default output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(c.expectedFile);
        LogCapture log;
        AudioOutput out;
        out.setVolume(0.8f);
        out.start(8000, c.uid);
        ASSERT_TRUE(out.isPlaying());
        EXPECT_EQ(out.currentDeviceName(), c.expectedDevice);
        EXPECT_TRUE(log.has("AudioOutput: Started at 48000 Hz mono (demod rate 8000 Hz), vol=0.8"));
        if (!c.expectedLog.empty()) {
            EXPECT_TRUE(log.has(c.expectedLog));
        }
        EXPECT_TRUE(waitFor([&] { return sizeOf(c.expectedFile) > 0; })) << c.expectedFile;
        out.stop();
        EXPECT_FALSE(out.isPlaying());
    }
}

TEST_F(AudioOutputTest, SetOutputDeviceWhileStoppedAppliesToTheNextStartOnly) {
    LogCapture log;
    AudioOutput out;
    EXPECT_FALSE(out.setOutputDevice("No Such Device"));
    EXPECT_TRUE(log.has("AudioOutput: Device not found: No Such Device"));

    EXPECT_TRUE(out.setOutputDevice(kDiskDevice));
    EXPECT_TRUE(log.has(std::string("AudioOutput: Will use device '") + kDiskDevice + "' on next start"));
    out.start(48000, "");
    EXPECT_EQ(out.currentDeviceName(), kDiskDevice);
    out.start(48000, "");  // the choice was used up
    EXPECT_EQ(out.currentDeviceName(), "");

    // While playing it switches at once.
    EXPECT_TRUE(out.setOutputDevice(kDiskDevice));
    EXPECT_TRUE(log.has(std::string("AudioOutput: Switched to '") + kDiskDevice + "'"));
    EXPECT_EQ(out.currentDeviceName(), kDiskDevice);
    EXPECT_TRUE(out.isPlaying());
}

TEST_F(AudioOutputTest, ADeviceThatDisappearsIsReplacedByTheDefault) {
    LogCapture log;
    AudioOutput out;
    // The disk driver drops a device whose file cannot be written: /dev/full stands for the
    // headset being unplugged.
    setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
    out.start(48000, "");
    ASSERT_TRUE(out.isPlaying());
    setenv("SDL_DISKAUDIOFILE", defaultFile().c_str(), 1);  // read again only when a device opens
    std::vector<float> tone(2000, 0.25f);
    out.ringBuffer().write(tone.data(), 2000);
    // The device is gone once SDL has failed to write (within a few buffers).
    const bool gone = waitFor([&] { return out.checkDevice(); });
    ASSERT_TRUE(gone);
    EXPECT_TRUE(log.has("AudioOutput: Device 'default' disappeared, falling back to the default output"));
    EXPECT_TRUE(out.isPlaying());
    EXPECT_FALSE(out.checkDevice());  // the new one is fine
    // Audio goes on in the new place.
    out.ringBuffer().write(tone.data(), 2000);
    EXPECT_TRUE(waitFor([&] { return sizeOf(defaultFile()) >= 4 * 4800; }));
    out.stop();
}

TEST_F(AudioOutputTest, PlaysTheRingWithVolumeAndMute) {
    LogCapture log;
    AudioOutput out;
    out.setVolume(0.5f);
    out.start(48000, "");
    // The device takes 2048 samples a read: playback starts at 4800 and 1024.
    constexpr int kN = 5824;
    std::vector<float> ones(kN, 1.0f);
    out.ringBuffer().write(ones.data(), kN);
    ASSERT_TRUE(waitFor([&] { return out.ringBuffer().available() == 0; }));
    // The callback that took the last of them may still be about to apply the volume; the
    // driver writes a buffer to the file only after its callback returned, so once the file
    // holds all of them that callback has ended.
    ASSERT_TRUE(waitFor([&] {
        const auto played = readFloats(defaultFile());
        const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
        return first != played.end() && played.end() - first >= kN - 1;
    }));
    out.setMuted(true);
    out.ringBuffer().write(ones.data(), kN);
    ASSERT_TRUE(waitFor([&] { return out.ringBuffer().available() == 0; }));
    out.stop();  // waits for the callback in progress; the file is complete
    const auto played = readFloats(defaultFile());
    // Silence before the prefill; a 32-sample fade-in; then volume 0.5; then muted.
    const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, played.end());
    const auto start = static_cast<std::size_t>(first - played.begin()) - 1;  // the fade starts at 0
    ASSERT_GE(played.size(), start + 2 * kN);
    for (std::size_t i = start + 32; i < start + kN; ++i) ASSERT_EQ(played[i], 0.5f) << i;
    EXPECT_EQ(std::count(played.begin() + static_cast<std::ptrdiff_t>(start + kN), played.end(), 0.5f), 0);
    EXPECT_TRUE(log.has("AudioOutput: Buffer prefilled (5824/9600 samples), playback starting"));
}

TEST(AudioOutputRateLock, SettlesOnTheFillError) {
    struct Case {
        int fill;
        double expected;
    };
    for (const Case c : {Case{4800, 0.0}, Case{5800, 2.38e-4}, Case{3800, -2.38e-4}}) {
        SCOPED_TRACE(c.fill);
        LogCapture quiet;
        AudioOutput out;  // never started: this test is the consumer
        auto& ring = out.ringBuffer();
        std::vector<float> block(100, 0.1f), sink(4801);
        ring.write(sink.data(), 4801);  // past the prefill, empty
        ASSERT_EQ(ring.read(sink.data(), 2), 2);
        ASSERT_EQ(ring.read(sink.data(), 4799), 4799);
        // Measured just after each write, so the fill seen is c.fill.
        const std::vector<float> pre(static_cast<std::size_t>(c.fill - 100), 0.1f);
        ring.write(pre.data(), c.fill - 100);
        for (int i = 0; i < 20'000; ++i) {
            ring.write(block.data(), 100);
            out.updateRateLock(100);
            ring.read(sink.data(), 100);
        }
        EXPECT_NEAR(out.rateCorrection(), c.expected, 1e-8);
    }
}

// A consumer far off 48 kHz (a disk sink under load, a device that takes too much) must not pull
// the pitch with it: the producer's tone stays within 0.1 % and the ring's overflow or underrun
// handling takes up the rest. The producer is the demodulation thread's: a 1 kHz tone resampled
// to 48 kHz with the rate lock's correction, 10 ms at a time.
TEST(AudioOutputRateLock, AConsumerAtTheWrongRateLeavesThePitchWithinATenthOfAPercent) {
    for (const double consumerRate : {37'000.0, 47'000.0, 49'000.0, 60'000.0}) {
        SCOPED_TRACE(consumerRate);
        LogCapture quiet;
        AudioOutput out;  // never started: this test is the consumer
        auto& ring = out.ringBuffer();
        constexpr double kInputRate = 24'000, kToneHz = 1000;
        constexpr int kBlock = 240;  // 10 ms of input
        const std::vector<float> input = bmtest::tone(static_cast<std::size_t>(kInputRate) * 90, kInputRate, kToneHz, 0.5);
        FractResampler resampler(kBlock);
        std::vector<float> written, block(4 * kBlock), sink(2048);
        double owed = 0;
        for (std::size_t at = 0; at + kBlock <= input.size(); at += kBlock) {
            const double ratio = kInputRate / AudioOutput::TARGET_RATE * (1.0 + out.rateCorrection());
            const auto k = resampler.resample(input.data() + at, kBlock, block.data(), static_cast<std::int64_t>(block.size()), ratio);
            ring.write(block.data(), static_cast<int>(k));
            out.updateRateLock(static_cast<int>(k));
            written.insert(written.end(), block.begin(), block.begin() + k);
            owed += consumerRate / 100;  // what the device takes in the same 10 ms
            const int take = static_cast<int>(owed);
            owed -= take;
            ring.read(sink.data(), take);
        }
        // Each second after the lock's first updates, as it would sound at 48 kHz.
        for (std::size_t from = 20 * 48'000; from + 48'000 <= written.size(); from += 48'000) {
            const double hz = bmtest::zeroCrossingFrequency(std::span(written).subspan(from, 48'000), AudioOutput::TARGET_RATE);
            ASSERT_NEAR(hz, kToneHz, kToneHz * 1e-3 + 0.005) << "second " << from / 48'000;
        }
        EXPECT_LE(std::abs(out.rateCorrection()), 1e-3);
        if (consumerRate > AudioOutput::TARGET_RATE * 1.001) {
            EXPECT_GT(ring.underrunEvents(), 0) << "the ring's underrun handling acts";
        }
    }
}

// Fills the ring to its prefill, starts playback with a 2-sample read and reads it empty.
void playToEmpty(AudioRingBuffer& ring, std::vector<float>& buf) {
    ring.write(buf.data(), 4801);
    ring.read(buf.data(), 2);     // prefill passed
    ring.read(buf.data(), 4799);  // empty
}

// An output whose reports run on a clock the test moves. Its report time begins at the first
// update after the prefill; `second()` lets a second pass and updates once more.
struct ClockedOutput {
    ManualClock clock;
    AudioOutput out{clock};
    void begin() { out.updateRateLock(1); }
    void pass(std::chrono::milliseconds time, int written) {
        clock.advance(time);
        out.updateRateLock(written);
    }
    void second() { pass(std::chrono::seconds(1), 48'000); }
};

TEST(AudioOutputRateLock, ReportsUnderrunsOfTheLastSecond) {
    LogCapture log;
    ClockedOutput o;
    auto& ring = o.out.ringBuffer();
    std::vector<float> buf(4801, 0.1f);
    playToEmpty(ring, buf);
    o.begin();
    ring.read(buf.data(), 512);   // 512 missing, a full starve
    ring.write(buf.data(), 200);
    ring.read(buf.data(), 512);  // 312 missing
    o.second();
    EXPECT_TRUE(log.has("⚠️ AUDIO UNDERRUN: 2 events (1 full), 824 samples lost (17.2 ms) in the last second, ring low 0 ms"))
        << (log.lines().empty() ? std::string() : log.lines().back());
    // A quiet second prints nothing.
    const auto count = log.lines().size();
    o.second();
    EXPECT_EQ(log.lines().size(), count);
}

TEST(AudioOutputRateLock, ReportsOverflowsOfTheLastSecond) {
    LogCapture log;
    ClockedOutput o;
    auto& ring = o.out.ringBuffer();
    std::vector<float> buf(9600, 0.1f);
    playToEmpty(ring, buf);
    o.begin();
    ring.write(buf.data(), 9000);
    ring.write(buf.data(), 1000);  // 400 dropped
    ring.write(buf.data(), 48);    // 48 more
    o.second();
    EXPECT_TRUE(log.has("⚠️ AUDIO OVERFLOW: 2 events, 448 samples dropped (9.3 ms) in the last second"))
        << (log.lines().empty() ? std::string() : log.lines().back());
    EXPECT_FALSE(log.has("AUDIO UNDERRUN"));
    // A quiet second prints nothing.
    const auto count = log.lines().size();
    o.second();
    EXPECT_EQ(log.lines().size(), count);
}

// A source that stalls for 2 s writes nothing while the device runs the ring dry: the report
// that follows counts those 2 s and says so, not "in the last second".
TEST(AudioOutputRateLock, AStalledSourcesReportNamesTheTimeItCovers) {
    LogCapture log;
    ClockedOutput o;
    auto& ring = o.out.ringBuffer();
    std::vector<float> buf(4801, 0.1f);
    playToEmpty(ring, buf);
    o.begin();
    for (int i = 0; i < 187; ++i) ring.read(buf.data(), 512);  // 2 s of device reads, all missing
    o.pass(std::chrono::milliseconds(2000), 480);
    EXPECT_TRUE(log.has("⚠️ AUDIO UNDERRUN: 187 events (187 full), 95744 samples lost (1994.7 ms) in the last 2.0 s, ring low 0 ms"))
        << (log.lines().empty() ? std::string("no line") : log.lines().back());
    EXPECT_FALSE(log.has("in the last second"));
}

// A source catching up writes a second of audio every 0.12 s and overflows the ring each time:
// one line a second at most, whose figures add up to every sample dropped.
TEST(AudioOutputRateLock, ACatchingUpSourceGetsOneOverflowLineASecond) {
    LogCapture log;
    ClockedOutput o;
    auto& ring = o.out.ringBuffer();
    std::vector<float> buf(9600, 0.1f);
    playToEmpty(ring, buf);
    o.begin();
    const int kPasses = 25;  // 3.0 s
    std::vector<std::string> lines;
    int64_t reportedUpTo = 0;  // the ring's drop count when the last line was written
    std::size_t seen = log.lines().size();
    for (int i = 0; i < kPasses; ++i) {
        ring.write(buf.data(), 9600);  // more than the device took: the rest is dropped
        o.pass(std::chrono::milliseconds(120), 48'000);
        const auto all = log.lines();
        for (; seen < all.size(); ++seen) {
            if (all[seen].rfind("⚠️ AUDIO OVERFLOW: ", 0) != 0) continue;
            lines.push_back(all[seen]);
            reportedUpTo = ring.droppedSamples();
        }
    }
    ASSERT_GT(ring.droppedSamples(), 0);
    // Reports at 1.08 s and 2.16 s; the time since is the next one's.
    ASSERT_EQ(lines.size(), 2u);
    long dropped = 0;
    for (const std::string& l : lines) {
        EXPECT_NE(l.find(" in the last 1.1 s"), std::string::npos) << l;
        dropped += std::atol(l.c_str() + l.find(" events, ") + 9);
    }
    EXPECT_EQ(dropped, reportedUpTo);
}

// The first report after a start covers the first second of that playback: it comes after a
// second of written audio, not after the rate lock's six, and leaves out what the ring counted
// before the start. The device drains a short prefill and then runs dry on every read.
TEST_F(AudioOutputTest, TheFirstReportAfterAStartCoversItsFirstSecond) {
    LogCapture log;
    ManualClock clock;
    AudioOutput out(clock);
    auto& ring = out.ringBuffer();
    std::vector<float> buf(9600, 0.1f);
    // An earlier playback's underruns, never reported.
    playToEmpty(ring, buf);
    for (int i = 0; i < 50; ++i) ring.read(buf.data(), 512);
    const int64_t before = ring.underrunEvents();
    ASSERT_GE(before, 50);
    out.stop();

    out.start(48000, "");
    ASSERT_TRUE(out.isPlaying());
    ring.write(buf.data(), 5824);
    ASSERT_TRUE(waitFor([&] { return ring.underrunEvents() > before; }));
    out.updateRateLock(1);  // playback has begun
    clock.advance(std::chrono::seconds(1));
    out.updateRateLock(48'000);  // the producer's first second
    const int64_t since = ring.underrunEvents() - before;
    out.stop();
    const auto lines = log.lines();
    const auto report = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("⚠️ AUDIO UNDERRUN: ", 0) == 0;
    });
    ASSERT_NE(report, lines.end()) << "no report after the first second";
    EXPECT_NE(report->find(" in the last second, "), std::string::npos) << *report;
    const long reported = std::atol(report->c_str() + std::string("⚠️ AUDIO UNDERRUN: ").size());
    EXPECT_GE(reported, 1) << *report;
    EXPECT_LE(reported, since) << "counts from before the start: " << *report;
}

// A source and a device on one clock: from the first second on, the audio plays at the target
// latency and at the source's pitch. A ring that started nearer empty (or full) would leave the
// lock to pull the fill over for minutes at its pitch-shifting limit. The producer is the
// demodulation thread's (a 1 kHz tone at 24 kHz resampled to 48 kHz with the lock's correction,
// 10 ms at a time); the device takes 10 ms every 10 ms.
TEST(AudioOutputRateLock, StartsAtItsTargetFillSoLatencyAndPitchAreRightFromTheStart) {
    LogCapture quiet;
    AudioOutput out;  // never started: this test is the consumer
    auto& ring = out.ringBuffer();
    constexpr double kInputRate = 24'000, kToneHz = 1000;
    constexpr int kBlock = 240;
    const std::vector<float> input = bmtest::tone(static_cast<std::size_t>(kInputRate) * 30, kInputRate, kToneHz, 0.5);
    FractResampler resampler(kBlock);
    std::vector<float> played, block(4 * kBlock), sink(480);
    int tick = 0, maxFillError = 0;
    for (std::size_t at = 0; at + kBlock <= input.size(); at += kBlock, ++tick) {
        const double ratio = kInputRate / AudioOutput::TARGET_RATE * (1.0 + out.rateCorrection());
        const auto k = resampler.resample(input.data() + at, kBlock, block.data(), static_cast<std::int64_t>(block.size()), ratio);
        ring.write(block.data(), static_cast<int>(k));
        out.updateRateLock(static_cast<int>(k));
        // The device asks from the first tick; once it plays, the fill it finds is the latency.
        const int fill = ring.available();
        const bool wasSilent = ring.startupSilence();
        const int n = ring.read(sink.data(), 480);
        if (!wasSilent || n > 0) {
            played.insert(played.end(), sink.begin(), sink.end());
            maxFillError = std::max(maxFillError, std::abs(fill - ring.targetFill()));
        }
    }
    EXPECT_EQ(ring.underrunEvents(), 0);
    EXPECT_EQ(ring.overflowEvents(), 0);
    EXPECT_LE(maxFillError, 480) << "the latency strays from the target by more than a device buffer";
    for (std::size_t from = 48'000; from + 48'000 <= played.size(); from += 48'000) {
        const double hz = bmtest::zeroCrossingFrequency(std::span(played).subspan(from, 48'000), AudioOutput::TARGET_RATE);
        ASSERT_NEAR(hz, kToneHz, kToneHz * 1e-4) << "second " << from / 48'000;
    }
}


// A sound server takes audio on its own ticks (here 30 ms) and the device thread refills from
// the ring a whole device buffer (2048 samples) at a time when the server has asked for more;
// how much it had asked for when playback starts is chance. The ring's fill then settles up to
// half a tick off the target, and a lock that pulled it over would shift the pitch for minutes:
// from the second second on the tone stays at the source's pitch whatever the start found.
TEST(AudioOutputRateLock, ADeviceOnASoundServersTicksKeepsThePitchWhateverTheStartFound) {
    constexpr double kInputRate = 24'000, kToneHz = 1000;
    constexpr int kBlock = 240;                       // 10 ms of input a step
    constexpr int kTickSteps = 3, kTickSamples = 1440;  // the server's 30 ms
    constexpr int kDeviceBuffer = 2048;
    const std::vector<float> input = bmtest::tone(static_cast<std::size_t>(kInputRate) * 40, kInputRate, kToneHz, 0.5);
    for (const int asked : {4800, 5312, 5824, 6336}) {  // the server's first request: its buffer, and some
        for (int phase = 0; phase < kTickSteps; ++phase) {
            SCOPED_TRACE(testing::Message() << "first request " << asked << ", tick phase " << phase);
            LogCapture quiet;
            AudioOutput out;  // never started: this test is the device
            auto& ring = out.ringBuffer();
            FractResampler resampler(kBlock);
            std::vector<float> played, block(4 * kBlock), buffer(kDeviceBuffer);
            int owed = asked, left = 0, step = 0;
            for (std::size_t at = 0; at + kBlock <= input.size(); at += kBlock, ++step) {
                const double ratio = kInputRate / AudioOutput::TARGET_RATE * (1.0 + out.rateCorrection());
                const auto k = resampler.resample(input.data() + at, kBlock, block.data(), static_cast<std::int64_t>(block.size()), ratio);
                ring.write(block.data(), static_cast<int>(k));
                out.updateRateLock(static_cast<int>(k));
                if ((step + phase) % kTickSteps != 0) continue;
                for (owed += step > 0 ? kTickSamples : 0; owed > 0;) {
                    if (left == 0) {
                        const bool wasSilent = ring.startupSilence();
                        if (ring.read(buffer.data(), kDeviceBuffer) > 0 || !wasSilent)
                            played.insert(played.end(), buffer.begin(), buffer.end());
                        left = kDeviceBuffer;
                    }
                    const int take = std::min(owed, left);
                    owed -= take;
                    left -= take;
                }
            }
            EXPECT_EQ(ring.underrunEvents(), 0);
            EXPECT_EQ(ring.overflowEvents(), 0);
            for (std::size_t from = 2 * 48'000; from + 5 * 48'000 <= played.size(); from += 5 * 48'000) {
                const double hz = bmtest::zeroCrossingFrequency(std::span(played).subspan(from, 5 * 48'000), AudioOutput::TARGET_RATE);
                EXPECT_NEAR(hz, kToneHz, kToneHz * 1e-4) << "from second " << from / 48'000;
            }
        }
    }
}

}  // namespace
}  // namespace bm
