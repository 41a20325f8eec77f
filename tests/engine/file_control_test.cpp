// The file source and recording control through the engine's calls: the reader chosen by the
// extension, the published description, pacing, looping, swap and the end of playback; what a
// close or a new file stops; recordings of every format from a playing file with tiny limits,
// read back by independent tools and by the player itself.
#include "dsp/iq_ring_buffer.h"
#include "engine/control/decoder_control.h"
#include "engine/control/recording_controller.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "files/iq_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_header.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string sigmfMeta(uint32_t rate, double cf) {
    return R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": )" + std::to_string(rate) +
           R"(, "core:version": "1.0.0"}, "captures": [{"core:sample_start": 0, "core:frequency": )" +
           std::to_string(static_cast<int64_t>(cf)) + R"(}], "annotations": []})";
}

// True when `got` is a run of the endlessly repeated `pattern` (whole complex samples).
::testing::AssertionResult isRunOfLoopedPattern(const std::vector<int16_t>& got, const std::vector<int16_t>& pattern) {
    if (got.size() < 2) return ::testing::AssertionFailure() << "no samples";
    size_t start = pattern.size();
    for (size_t k = 0; k + 1 < pattern.size(); k += 2)
        if (pattern[k] == got[0] && pattern[k + 1] == got[1]) start = k;
    if (start == pattern.size()) return ::testing::AssertionFailure() << "first sample not in the pattern";
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != pattern[(start + i) % pattern.size()])
            return ::testing::AssertionFailure() << "value " << i << " of " << got.size() << " differs";
    return ::testing::AssertionSuccess();
}

std::vector<fs::path> filesWithExtension(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> v;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

// Stands in for the UDP forwarder: counts its starts and stops.
class FileRingForwarder : public IQForwarderService {
public:
    FileRingForwarder(int& started, int& stopped) : started_(started), stopped_(stopped) {}
    bool start(IQRingBuffer&, const std::string&, uint16_t, const std::string&, double, double) override {
        ++started_;
        return true;
    }
    void stop() override { ++stopped_; }
    int64_t packetCount() const override { return 0; }
    int64_t byteCount() const override { return 0; }

private:
    int& started_;
    int& stopped_;
};

class FileControlTest : public ::testing::Test {
protected:
    FileControlTest() : store_(dir_.path() + "/settings.json"), s(store_) {
        engine = std::make_unique<DisplayEngine>(nullptr);
        s.source = SourceType::wavFile;
        s.isPaused = false;
        s.demodMode = DemodMode::off;
        s.wavIsLooping = false;
        s.recordingDirectory = (fs::path(dir_.path()) / "rec").string();
        fs::create_directories(in());
        engine->serviceFactories.forwarder = [this] { return std::make_unique<FileRingForwarder>(fwdStarts, fwdStops); };
        s.forwardIP = std::string("127.0.0.1");
    }
    ~FileControlTest() override {
        engine.reset();
        MainQueue::shared().clear();
    }
    fs::path in() const { return fs::path(dir_.path()) / "in"; }
    fs::path rec() const { return fs::path(dir_.path()) / "rec"; }
    void drain() { MainQueue::shared().drain(); }
    // Display frames (the engine's per-frame calls) until `done` or the time-out.
    bool frames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            engine->filesTick(s);
            engine->sourceWatchdog(s);
            if (s.isRecording.get()) engine->updateRecordingStats(s);
            drain();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }
    bool playedToTheEnd() {
        return frames([&] { return s.wavPlaybackState.get() == WAVPlaybackState::stopped(); });
    }
    void open(const fs::path& p) {
        engine->openWAVFile(p.string(), s);
        drain();
    }
    void start() {
        engine->startWAVPlayback(s);
        drain();
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState s;
    std::unique_ptr<DisplayEngine> engine;
    int fwdStarts = 0, fwdStops = 0;
};

TEST_F(FileControlTest, EachReaderByExtensionPlaysTheWholeFileAtItsRateThenStops) {
    const auto pattern = bmtest::iqPattern(4800);  // 0.1 s at 48 kS/s
    struct Case {
        std::vector<std::string> names;  // the first is opened
        std::vector<std::vector<uint8_t>> contents;
        double fileCenter;  // 0: the file names none
    };
    const auto data = bmtest::asBytes(pattern);
    const std::vector<uint8_t> meta = [] {
        const auto t = sigmfMeta(48000, 14.2e6);
        return std::vector<uint8_t>(t.begin(), t.end());
    }();
    const std::vector<Case> cases{
        {{"auxi.wav"}, {bmtest::auxiWav(48000, 7.1e6, pattern)}, 7.1e6},
        {{"plain.WAV"}, {bmtest::plainWav(48000, pattern)}, 0},
        {{"one.biq.wav"}, {bmtest::plainWav(48000, pattern)}, 0},
        {{"pair.sigmf-meta", "pair.sigmf-data"}, {meta, data}, 14.2e6},
        {{"CAPS.SIGMF-DATA", "CAPS.SIGMF-META"}, {data, meta}, 14.2e6},
        {{"mixed.Sigmf-Meta", "mixed.sigmf-data"}, {meta, data}, 14.2e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0]);
        for (size_t i = 0; i < c.names.size(); ++i) bmtest::writeBytes(in() / c.names[i], c.contents[i]);
        s.centerFrequency = 10e6;
        s.isRunning = false;
        open(in() / c.names[0]);
        ASSERT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
        EXPECT_EQ(s.wavFilePath.get(), c.names[0]);
        EXPECT_EQ(s.sampleRate.get(), 48000.0);
        EXPECT_EQ(s.span.get(), 48000.0);
        EXPECT_EQ(s.wavTotalFrames.get(), 4800);
        EXPECT_EQ(s.wavCurrentFrame.get(), 0);
        EXPECT_EQ(s.centerFrequency.get(), c.fileCenter > 0 ? c.fileCenter : 10e6);
        EXPECT_EQ(s.wavCenterFrequency.get(), c.fileCenter > 0 ? c.fileCenter : 10e6);
        EXPECT_FALSE(s.isRunning.get());

        const auto t0 = std::chrono::steady_clock::now();
        start();
        EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
        EXPECT_TRUE(s.isRunning.get());
        ASSERT_TRUE(playedToTheEnd());
        // Paced: a tenth of a second of samples takes most of a tenth of a second.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
        EXPECT_EQ(s.wavCurrentFrame.get(), 4800);
        EXPECT_FALSE(s.isRunning.get()) << "a file played to its end delivers nothing more";
        EXPECT_EQ(bmtest::drainRing(*engine->filePlayerRing()), pattern);
    }
}

TEST_F(FileControlTest, LoopingAndSwapKeepPlayingUntilStopped) {
    const auto pattern = bmtest::iqPattern(2400);  // 50 ms at 48 kS/s
    bmtest::writeBytes(in() / "loop.wav", bmtest::plainWav(48000, pattern));
    s.wavIsLooping = true;
    s.wavSwapIQ = true;
    open(in() / "loop.wav");
    start();
    IQRingBuffer& ring = *engine->filePlayerRing();
    ASSERT_TRUE(frames([&] { return ring.availableSamples() >= 3 * 2400; }));
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
    EXPECT_TRUE(engine->wavFilePlayer()->isRunning());
    auto swapped = pattern;
    for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    const auto got = bmtest::drainRing(ring);
    EXPECT_TRUE(isRunOfLoopedPattern(got, swapped));
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 4800), swapped) << "starts at the first sample";

    engine->stopWAVPlayback(s);
    drain();
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
    EXPECT_FALSE(engine->wavFilePlayer()->isRunning());
    EXPECT_FALSE(s.isRunning.get()) << "a stopped file delivers nothing";
}

// A file that cannot be read says so and changes nothing else: the file open before stays open,
// and a start plays it. With none open before, there is nothing to start.
TEST_F(FileControlTest, FailedOpensNameTheReaderAndKeepTheOpenFile) {
    const auto pattern = bmtest::iqPattern(480);
    bmtest::writeBytes(in() / "good.wav", bmtest::plainWav(48000, pattern));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"junk.wav", "Failed to open WAV file"},     {"noext", "Failed to open WAV file"},
        {"junk.BiQ", "Failed to open .biq file"},    {"junk.Wv", "Failed to open R&S .wv file"},
        {"junk.SIGMF-META", "Failed to open SigMF file"}, {"missing.wav", "Failed to open WAV file"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        if (name != "missing.wav") bmtest::writeText(in() / name, "not a recording at all, just text");
        open(in() / "good.wav");
        WAVFilePlayer* good = engine->wavFilePlayer();
        ASSERT_NE(good, nullptr);
        const std::uint64_t stops = engine->sourceReaderStops;
        open(in() / name);
        EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::error(text));
        EXPECT_EQ(engine->wavFilePlayer(), good) << "the earlier file was closed";
        EXPECT_EQ(s.wavFilePath.get(), "good.wav");
        EXPECT_EQ(engine->sourceReaderStops, stops) << "nothing was stopped";
        start();
        EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing()) << "the open file does not play";
        ASSERT_TRUE(playedToTheEnd());
        EXPECT_EQ(bmtest::drainRing(*engine->filePlayerRing()), pattern);
        engine->closeWAVFile(s);
        drain();
    }
    open(in() / "junk.wav");
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::error("Failed to open WAV file"));
    EXPECT_EQ(engine->wavFilePlayer(), nullptr);
    start();  // nothing to start
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::error("Failed to open WAV file"));
}

TEST_F(FileControlTest, ClosingOrReplacingAFileStopsWhatReadsItsRing) {
    const auto pattern = bmtest::iqPattern(48000);
    bmtest::writeBytes(in() / "a.wav", bmtest::plainWav(48000, pattern));
    bmtest::writeBytes(in() / "b.wav", bmtest::plainWav(48000, pattern));
    s.wavIsLooping = true;
    s.recordingFormat = RecordingFormat::rawIQ;
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replace" : "close");
        const fs::path folder = rec() / (replace ? "replace" : "close");  // names are by the second
        s.recordingDirectory = folder.string();
        open(in() / "a.wav");
        start();
        engine->startRecording(s);
        engine->startRecording(s);  // before AppState shows the first: still only one recorder
        drain();
        ASSERT_TRUE(s.isRecording.get());
        ASSERT_TRUE(engine->isRecordingFrom(engine->filePlayerRing()));
        engine->lastAdsbActive = true;
        engine->lastAisActive = true;
        engine->startForward(s);
        ASSERT_TRUE(s.forwardEnabled.get());
        const int stopsBefore = fwdStops;
        if (replace)
            open(in() / "b.wav");
        else
            engine->closeWAVFile(s), drain();
        EXPECT_FALSE(s.isRecording.get());
        EXPECT_FALSE(s.recordingLimitReached.get());
        EXPECT_FALSE(engine->lastAdsbActive) << "decoders stopped before the ring went";
        EXPECT_FALSE(engine->lastAisActive);
        EXPECT_EQ(fwdStops, stopsBefore + 1) << "a forwarder still reads the ring that went";
        EXPECT_FALSE(s.forwardEnabled.get());
        EXPECT_EQ(s.wavPlaybackState.get(), replace ? WAVPlaybackState::stopped() : WAVPlaybackState::idle());
        EXPECT_EQ(filesWithExtension(folder, ".cs16").size(), 1u);
    }
}

// Every way a playing file stops goes through the engine's stop place once: its recording is
// finalised, its forwarder stops and shows so, its reader stops, and the state says it is not
// running. After the way, further frames stop nothing more.
TEST_F(FileControlTest, EveryWayAPlayingFileStopsRunsTheStopPlaceOnce) {
    bmtest::writeBytes(in() / "a.wav", bmtest::plainWav(48000, bmtest::iqPattern(48000)));
    bmtest::writeBytes(in() / "short.wav", bmtest::plainWav(48000, bmtest::iqPattern(9600)));  // 0.2 s
    bmtest::writeBytes(in() / "b.wav", bmtest::plainWav(48000, bmtest::iqPattern(4800)));
    bmtest::writeText(in() / "junk.wav", "not a recording at all, just text");
    struct Way {
        const char* name;
        std::function<void()> stop;
        WAVPlaybackState after;
        const char* fileAfter;  // the file open after the way
    };
    const std::vector<Way> ways{
        {"STOP", [&] { engine->stopSource(SourceType::wavFile, s); }, WAVPlaybackState::stopped(), "a.wav"},
        {"web stop", [&] { engine->webStopSource(s); }, WAVPlaybackState::stopped(), "a.wav"},
        {"end of the file", [&] { ASSERT_TRUE(playedToTheEnd()); }, WAVPlaybackState::stopped(), "short.wav"},
        {"close", [&] { engine->closeWAVFile(s); }, WAVPlaybackState::idle(), ""},
        {"another file", [&] { engine->openWAVFile((in() / "b.wav").string(), s); }, WAVPlaybackState::stopped(), "b.wav"},
        {"a file that fails to open", [&] { engine->openWAVFile((in() / "junk.wav").string(), s); },
         WAVPlaybackState::error("Failed to open WAV file"), "a.wav"},
        {"switch", [&] { s.selectSource(SourceType::testSignal, [&](SourceType old) { engine->leaveSource(old, s); }); },
         WAVPlaybackState::idle(), ""},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const bool ends = std::string(way.name) == "end of the file";
        s.source = SourceType::wavFile;
        s.wavIsLooping = !ends;
        s.recordingDirectory = (rec() / way.name).string();
        open(in() / (ends ? "short.wav" : "a.wav"));
        start();
        ASSERT_TRUE(s.isRunning.get());
        engine->startRecording(s);
        engine->startForward(s);
        drain();
        ASSERT_TRUE(s.isRecording.get());
        ASSERT_TRUE(s.forwardEnabled.get());
        const int forwardStops = fwdStops;
        const std::uint64_t stops = engine->sourceReaderStops;
        bmtest::LogCapture log;

        way.stop();
        drain();
        frames([] { return false; }, 100ms);  // frames after the way stop nothing more
        EXPECT_EQ(engine->sourceReaderStops - stops, 1u);
        EXPECT_FALSE(s.isRunning.get()) << "the state says running with nothing played";
        EXPECT_EQ(s.wavPlaybackState.get(), way.after);
        EXPECT_EQ(s.wavFilePath.get(), way.fileAfter);
        EXPECT_TRUE(!engine->wavFilePlayer() || !engine->wavFilePlayer()->isRunning()) << "the file plays on";
        EXPECT_FALSE(s.isRecording.get());
        EXPECT_EQ(log.count("WAVRecorder: Stopped"), 1) << "the recording is not finalised";
        EXPECT_EQ(filesWithExtension(rec() / way.name, ".wav").size(), 1u);
        EXPECT_EQ(fwdStops, forwardStops + 1) << "the forwarder reads on";
        EXPECT_FALSE(s.forwardEnabled.get()) << "IQout shown on with nothing forwarded";
        if (engine->wavFilePlayer()) engine->closeWAVFile(s), drain();
    }
}

// Whatever stopped the file, the frames after it start nothing on it: the per-frame rules of the
// demodulator and both decoders (a mode or a switch turned on after the stop included), RECORD
// and IQout; the file's end is seen in every frame, also while the display is paused or held.
// The next PLAY starts what is switched on.
TEST_F(FileControlTest, NothingStartsOnAStoppedFileUntilItPlaysAgain) {
    const uint32_t rate = 2'000'000;
    bmtest::writeBytes(in() / "loop.wav", bmtest::plainWav(rate, bmtest::iqPattern(48000)));
    bmtest::writeBytes(in() / "short.wav", bmtest::plainWav(rate, bmtest::iqPattern(2'000'000)));  // 1 s
    engine->installControlHooks();
    s.adsbBeastEnabled = false;
    s.aisServerEnabled = false;
    s.recordingFormat = RecordingFormat::rawIQ;
    // One frame of the program, whatever the display does this frame.
    const auto frame = [&] {
        drain();
        engine->runFramePass(s);
        engine->finishFramePass(s);
        drain();
    };
    const auto framesFor = [&](std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) frame(), std::this_thread::sleep_for(5ms);
    };
    const auto framesUntil = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!done() && std::chrono::steady_clock::now() < end) frame(), std::this_thread::sleep_for(5ms);
        return done();
    };
    const std::function<bool()> readersRun = [&] {
        return engine->demodRunning() && engine->decoderControl().adsbProcessor() &&
               engine->decoderControl().aisProcessor();
    };
    struct Way {
        const char* name;
        bool ends;  // the file ends by itself
        std::function<void()> stop;
    };
    const std::vector<Way> ways{
        {"STOP", false, [&] { engine->stopSource(SourceType::wavFile, s); }},
        {"web stop", false, [&] { engine->webStopSource(s); }},
        {"end of the file", true, [] {}},
        {"end while paused", true, [&] { s.isPaused = true; }},
        {"end while the display is held (space)", true, [&] { s.isRunning = false; }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        s.source = SourceType::wavFile;
        s.isPaused = false;
        s.demodMode = DemodMode::am;
        s.adsbActive = true;
        s.aisActive = true;
        open(in() / (way.ends ? "short.wav" : "loop.wav"));
        s.wavIsLooping = !way.ends;
        start();
        ASSERT_TRUE(framesUntil(readersRun)) << "PLAY starts what is switched on";
        ASSERT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing()) << "ended before the way";

        way.stop();
        ASSERT_TRUE(framesUntil([&] { return s.wavPlaybackState.get() == WAVPlaybackState::stopped(); }))
            << "the file's end went unseen";
        framesFor(150ms);
        EXPECT_FALSE(engine->sourceStreams(s));
        EXPECT_EQ(engine->activeRingBuffer(s), nullptr);
        EXPECT_FALSE(engine->demodRunning()) << "the demodulator started again on the stopped file";
        EXPECT_EQ(engine->decoderControl().adsbProcessor(), nullptr);
        EXPECT_EQ(engine->decoderControl().aisProcessor(), nullptr);
        EXPECT_FALSE(s.isRunning.get());
        EXPECT_FALSE(s.isPaused.get()) << "a hold left on a source that stopped";

        // Switched on again, or started by hand, on the stopped file: nothing runs.
        s.demodMode = DemodMode::off;
        s.adsbActive = false;
        s.aisActive = false;
        framesFor(30ms);
        s.demodMode = DemodMode::usb;
        s.adsbActive = true;
        s.aisActive = true;
        framesFor(100ms);
        EXPECT_FALSE(engine->demodRunning());
        EXPECT_EQ(engine->decoderControl().adsbProcessor(), nullptr);
        EXPECT_EQ(engine->decoderControl().aisProcessor(), nullptr);
        engine->startRecording(s);
        engine->startForward(s);
        drain();
        EXPECT_FALSE(s.isRecording.get());
        EXPECT_FALSE(s.forwardEnabled.get());

        start();
        EXPECT_TRUE(framesUntil(readersRun)) << "the next PLAY starts what is switched on";
        engine->closeWAVFile(s);
        drain();
    }
}

TEST_F(FileControlTest, RestartingPlaybackHandsTheDecodersTheRestartedRing) {
    bmtest::writeBytes(in() / "a.wav", bmtest::plainWav(48000, bmtest::iqPattern(48000)));
    open(in() / "a.wav");
    start();
    engine->lastAdsbActive = true;  // the decoder control had ADS-B running on this ring
    engine->startForward(s);
    ASSERT_TRUE(s.forwardEnabled.get());
    // The reader ended (the file's end) and PLAY came before a frame saw it.
    engine->wavFilePlayer()->stop();
    start();
    EXPECT_FALSE(engine->lastAdsbActive) << "stopped so that its control restarts it on the new samples";
    // The restart empties the ring, which switches the forwarder's cursor off: it is stopped,
    // and shown so, rather than left lit with nothing to send.
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(fwdStops, 1);
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
}

TEST_F(FileControlTest, RecordingFromATestSignalOrWithBadSettingsChangesNothing) {
    bmtest::LogCapture log;
    s.source = SourceType::testSignal;
    engine->startRecording(s);
    drain();
    EXPECT_TRUE(log.has("Recorder: No active ring buffer for source Test Signal")) << log.all();
    EXPECT_FALSE(s.isRecording.get());

    bmtest::writeBytes(in() / "a.wav", bmtest::plainWav(48000, bmtest::iqPattern(4800)));
    s.source = SourceType::wavFile;
    s.wavIsLooping = true;
    open(in() / "a.wav");
    start();
    s.recordingFormat = RecordingFormat::biq;
    s.biqMantissaBits = 20;
    engine->startRecording(s);
    drain();
    EXPECT_TRUE(log.has("Recorder: Failed to start BIQ recording")) << log.all();
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_FALSE(engine->isRecordingFrom(engine->filePlayerRing()));
    // The panel says that it did not start (the recorder gave no reason of its own).
    EXPECT_EQ(s.recordingStopReason.get(), "Failed to start BIQ recording");

    engine->stopRecording(s);  // nothing records: still publishes the stopped state
    drain();
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_FALSE(s.recordingLimitReached.get());
}

TEST(RecordingLimits, SettingsToBytesAndSpectrogramArithmetic) {
    EXPECT_EQ(RecordingControl::fileLimitBytes(5, RecordingFormat::wav), 2'000'000'000);
    EXPECT_EQ(RecordingControl::fileLimitBytes(0.0002, RecordingFormat::sigmf), 200'000);
    EXPECT_EQ(RecordingControl::totalLimitBytes(0), INT64_MAX);
    EXPECT_EQ(RecordingControl::totalLimitBytes(-1), INT64_MAX);
    EXPECT_EQ(RecordingControl::totalLimitBytes(1e300), INT64_MAX);
    EXPECT_EQ(RecordingControl::totalLimitBytes(50), 50'000'000'000);
    const double tsamp = 4096 / 2e6;
    const int a = RecordingControl::strfAveraging(1.0, tsamp);
    EXPECT_EQ(a, 488);
    EXPECT_EQ(RecordingControl::strfSpectraPerFile(60.0, tsamp, a), 60);
    EXPECT_EQ(RecordingControl::strfAveraging(tsamp / 2.5, tsamp), 1);
    EXPECT_EQ(RecordingControl::strfSpectraPerFile(0.0001, tsamp, 1), 1);
    EXPECT_EQ(expandHomeFolder("/data/rec"), "/data/rec");
    EXPECT_EQ(expandHomeFolder("~x/rec"), "~x/rec");
    EXPECT_EQ(expandHomeFolder("~/rec"), std::string(std::getenv("HOME")) + "/rec");
}

// Every IQ format from a looping file: continuous segments, the total limit ends it by itself,
// the counters were published, the files satisfy independent readers and play back sample for
// sample (BIQ at 16 bits per mantissa is exact).
TEST_F(FileControlTest, EveryIQFormatRecordsSegmentsUpToTheTotalLimitAndPlaysBack) {
    const uint32_t rate = 250000;
    // 0.1 s, looping; without -32768, which a 16-bit BIQ block cannot hold exactly.
    auto pattern = bmtest::iqPattern(25000);
    std::replace(pattern.begin(), pattern.end(), int16_t{-32768}, int16_t{-32767});
    bmtest::writeBytes(in() / "src.wav", bmtest::auxiWav(rate, 100e6, pattern));
    s.wavIsLooping = true;
    s.continuousRecording = true;
    s.recordingMaxGB = 0.0002;       // 200 kB per file
    s.recordingMaxTotalGB = 0.0005;  // 500 kB in all
    s.biqMantissaBits = 16;
    s.sigmfAuthor = "tester";
    engine->appVersion = "9.8.7";

    struct Format {
        RecordingFormat format;
        std::string ext;
        bool playsBack;
    };
    const std::vector<Format> formats{{RecordingFormat::wav, ".wav", true},    {RecordingFormat::sigmf, ".sigmf-data", true},
                                      {RecordingFormat::rawIQ, ".cs16", false}, {RecordingFormat::rf64, ".rf64", false},
                                      {RecordingFormat::rsWV, ".wv", true},     {RecordingFormat::biq, ".biq", true}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.ext);
        fs::remove_all(rec());
        s.source = SourceType::wavFile;
        open(in() / "src.wav");
        start();
        s.recordingFormat = f.format;
        engine->startRecording(s);
        drain();
        ASSERT_TRUE(s.isRecording.get());
        EXPECT_EQ(fs::path(s.recordingFilePath.get()).extension(), f.ext);
        EXPECT_EQ(s.recordingFilePath.get().find('/'), std::string::npos) << "the name only";
        ASSERT_TRUE(frames([&] { return !s.isRecording.get(); }, 30s)) << "ends by itself at the total limit";
        EXPECT_TRUE(s.recordingLimitReached.get());
        EXPECT_GT(s.recordingTotalBytes.get(), 0);
        EXPECT_FALSE(engine->isRecordingFrom(engine->filePlayerRing()));

        const auto files = filesWithExtension(rec(), f.ext);
        ASSERT_GE(files.size(), 2u) << "rolled over to a second segment";
        std::vector<int16_t> recorded;
        for (const auto& file : files) {
            const auto bytes = bmtest::readBytes(file);
            if (f.format == RecordingFormat::rawIQ) {
                const auto v = bmtest::asSamples(bytes);
                recorded.insert(recorded.end(), v.begin(), v.end());
            }
            EXPECT_LE(bytes.size(), 200'000u + 4u * IQRecorder::chunkComplexSamples + 4096u) << "limit, one block over at most";
        }
        if (f.format == RecordingFormat::rawIQ) {
            EXPECT_TRUE(isRunOfLoopedPattern(recorded, pattern));
        }

        const std::string first = files.front().string();
        if (f.format == RecordingFormat::wav) {
            const auto r = bmtest::runPeer({"/usr/bin/sox", "--i", "-r", first});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(r.output, "250000\n");
            const auto m = bmtest::runPeer({"/usr/bin/mediainfo", "--Inform=Audio;%SamplingRate%/%Channel(s)%", first});
            EXPECT_EQ(m.output, "250000/2\n");
        }
        if (f.format == RecordingFormat::rf64) {
            const auto r = bmtest::runPeer({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                            "stream=sample_rate,channels,codec_name", "-of", "csv=p=0", first});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(r.output, "pcm_s16le,250000,2\n");
        }
        if (f.format == RecordingFormat::sigmf) {
            fs::path meta = files.front();
            meta.replace_extension(".sigmf-meta");
            const auto r = bmtest::runPeer(
                {"/usr/bin/python3", "-c",
                 "import json,sys,jsonschema\n"
                 "s=json.load(open(sys.argv[1])); m=json.load(open(sys.argv[2]))\n"
                 "jsonschema.validate(m,s,cls=jsonschema.Draft7Validator)\n"
                 "print('geolocation' in json.dumps(m), m['global']['core:author'])",
                 std::string(BM_SOURCE_DIR) + "/tests/data/sigmf-schema.json", meta.string()});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(r.output, "False tester\n") << "no position unless the user asked for it";
        }
        if (f.format == RecordingFormat::rsWV) {
            const auto r = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/wv_read.py", first});
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
        if (f.format == RecordingFormat::biq) {
            const auto r = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/biq_read.py", first});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_NE(r.output.find("9.8.7"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("geolocation"), std::string::npos);
        }
        if (!f.playsBack) continue;
        // Our own player, from an upper-case name where the format allows it.
        fs::path playPath = files.front();
        if (f.format == RecordingFormat::biq || f.format == RecordingFormat::rsWV) {
            std::string upper = playPath.extension().string();
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            fs::path renamed = playPath;
            renamed.replace_extension(upper);
            fs::rename(playPath, renamed);
            playPath = renamed;
        }
        s.wavIsLooping = false;
        open(playPath);
        ASSERT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
        EXPECT_EQ(s.sampleRate.get(), 250000.0);
        if (f.format != RecordingFormat::rsWV) {
            EXPECT_EQ(s.centerFrequency.get(), 100e6);
        }
        start();
        ASSERT_TRUE(playedToTheEnd());
        const auto played = bmtest::drainRing(*engine->filePlayerRing());
        EXPECT_EQ(static_cast<int64_t>(played.size()), 2 * s.wavTotalFrames.get());
        EXPECT_GT(played.size(), 2u * 16384);
        EXPECT_TRUE(isRunOfLoopedPattern(played, pattern));
        s.wavIsLooping = true;
    }
}

TEST_F(FileControlTest, ObserverPositionGoesIntoFilesOnlyWhenAskedFor) {
    bmtest::writeBytes(in() / "src.wav", bmtest::auxiWav(250000, 100e6, bmtest::iqPattern(25000)));
    s.wavIsLooping = true;
    s.recordObserverPosition = true;
    s.adsbObserverLat = 51.5;
    s.adsbObserverLon = -0.1;
    open(in() / "src.wav");
    start();
    s.recordingFormat = RecordingFormat::sigmf;
    engine->startRecording(s);
    drain();
    ASSERT_TRUE(s.isRecording.get());
    ASSERT_TRUE(frames([&] { return s.recordingSamplesWritten.get() > 0; }));
    engine->stopRecording(s);
    drain();
    EXPECT_FALSE(s.isRecording.get());
    const auto metas = filesWithExtension(rec(), ".sigmf-meta");
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_NE(bmtest::readText(metas[0]).find("51.5"), std::string::npos);
}

// strf and SIGPROC from a playing file: the spectrogram thread runs while they record, their
// files satisfy the independent readers, and the stop releases the thread.
TEST_F(FileControlTest, SpectrogramFormatsRecordFromThePlayingFile) {
    bmtest::writeBytes(in() / "src.wav", bmtest::auxiWav(250000, 100e6, bmtest::iqPattern(25000)));
    s.wavIsLooping = true;
    s.spectrogramFFTSize = 256;
    s.spectrogramIntSecond = false;
    s.strfIntTime = 0.01;
    s.spectrogramFileDuration = 0.05;
    s.sigprocIntegrations = 4;
    open(in() / "src.wav");
    start();
    for (RecordingFormat format : {RecordingFormat::strf, RecordingFormat::sigproc}) {
        SCOPED_TRACE(rawValue(format));
        fs::remove_all(rec());
        s.recordingFormat = format;
        engine->startRecording(s);
        drain();
        ASSERT_TRUE(s.isRecording.get());
        ASSERT_TRUE(frames([&] { return s.recordingSamplesWritten.get() >= 20; }));
        engine->stopRecording(s);
        drain();
        EXPECT_FALSE(s.isRecording.get());
        EXPECT_FALSE(s.recordingLimitReached.get());
        if (format == RecordingFormat::strf) {
            const auto bins = filesWithExtension(rec(), ".bin");
            ASSERT_GE(bins.size(), 2u);
            const std::string name = bins.front().filename().string();
            const std::string prefix = name.substr(0, name.size() - std::string("_000000.bin").size());
            const auto r = bmtest::runPeer(
                {"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/strf_read.py", rec().string(), prefix});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_NE(r.output.find("\"nchan\""), std::string::npos) << r.output;
        } else {
            const auto fils = filesWithExtension(rec(), ".fil");
            ASSERT_EQ(fils.size(), 1u);
            const auto r =
                bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/fil_read.py", fils[0].string()});
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_NE(r.output.find("\"nchans\": 256"), std::string::npos) << r.output;
        }
    }
}

}  // namespace
