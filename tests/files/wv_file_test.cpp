// R&S .wv files: what WVRecorder writes (checked by an independent Python reader), playing them
// back bit-exact through WAVFilePlayer::openWV, and the opener's handling of other tools' files
// and of hostile ones (bad lengths, huge sizes, absurd rates), which are refused with a message.
#include "files/wv_header.h"

#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/wav_file_player.h"
#include "files/wv_recorder.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::LogCapture;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// The recorder's unit of writing. The tests below show its value through the SAMPLES tag: three
// blocks are 49152 complex samples, so one is 16384.
constexpr int64_t kBlock = IQRecorder::chunkComplexSamples;
// A complex sample is two int16 values, 4 bytes, so a block is 65536 bytes.
constexpr int64_t kBlockBytes = 4 * kBlock;

// `shape` with '#' standing for any digit (std::regex trips GCC 12 warnings under ASan).
bool hasShape(std::string_view text, std::string_view shape) {
    // Equal lengths are required first, which also keeps shape[i] in range in the loop.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Complex samples with a chosen envelope: |s| = amplitude, phase stepping on.
std::vector<int16_t> tone(size_t complexSamples, double amplitude) {
    std::vector<int16_t> v(2 * complexSamples);
    for (size_t k = 0; k < complexSamples; ++k) {
        v[2 * k] = static_cast<int16_t>(std::lround(amplitude * std::cos(0.1 * static_cast<double>(k))));
        v[2 * k + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(0.1 * static_cast<double>(k))));
    }
    return v;
}

// Opens the file in a player of its own and returns all it plays. A refused file gives an empty
// vector, so comparing with the expected samples fails instead of crashing.
std::vector<int16_t> playBack(const fs::path& p) {
    WAVFilePlayer player(1 << 17);
    if (!player.openWV(p)) return {};
    return bmtest::playToEnd(player);
}

// The independent reader's view of a file; the samples it found land in `samplesOut`.
json peerRead(const fs::path& file, std::vector<int16_t>* samplesOut = nullptr) {
    // concat appends to the file name, so the peer's samples land beside the recording as
    // "name.wv.samples".
    const fs::path out = fs::path(file).concat(".samples");
    const auto r = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/wv_read.py", file.string(),
                                    out.string()});
    // ASSERT macros cannot be used in a function that returns a value. A failed peer therefore
    // records a failure and yields an empty object, which callers must test for before they look
    // up keys.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    if (r.exitCode != 0) return json::object();
    if (samplesOut) *samplesOut = bmtest::asSamples(bmtest::readBytes(out));
    return json::parse(r.output);
}

std::string trimmedTag(const json& peer, const char* name) {
    // The header pads patched numbers with spaces, which are removed here. An absent tag gives
    // "<missing>", so a comparison fails with a readable text. The peer object must contain
    // "tags", because operator[] on a const json does not create missing keys.
    std::string v = peer["tags"].value(name, std::string("<missing>"));
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// The header's level offsets agree with the ones the peer recomputed from the samples (the
// header keeps three decimals).
void expectLevelsMatch(const json& peer) {
    // Entry 0 is the RMS offset and entry 1 the peak offset. Rounding to three decimals moves a
    // value by up to 0.0005, so 0.0006 leaves a little room for the peer's own arithmetic. A
    // failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(peer["levelOffs"].size(), 2u);
    EXPECT_NEAR(peer["levelOffs"][0].get<double>(), peer["computedRmsOffset"].get<double>(), 0.0006);
    EXPECT_NEAR(peer["levelOffs"][1].get<double>(), peer["computedPeakOffset"].get<double>(), 0.0006);
}

// Members are initialised in the order they are declared, so tmp must stay before dir, which is
// built from its path. The "rec" directory is not created here: start has to make it, and the test
// of refused rates checks that it is then still absent.
class WVRecorderTest : public ::testing::Test {
protected:
    bmtest::TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "rec";
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 20);
};

}  // namespace

// ---- Recording ----------------------------------------------------------------------------------

TEST_F(WVRecorderTest, RoundTripHeaderCheckedByIndependentReaderAndPlaysBackBitExact) {
    LogCapture log;
    WVRecorder rec;
    // start returns the path of the new file, or an empty path when it fails, and the tests use
    // that as the sign of success.
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, -3.5, dir);
    ASSERT_FALSE(first.empty()) << log.all();
    EXPECT_TRUE(hasShape(first.filename().string(), "IQ_########_######_14200000Hz_2000000sps.wv"))
        << first;
    EXPECT_TRUE(log.has("WVRecorder: Started recording to " + first.filename().string())) << log.all();

    const auto samples = bmtest::iqPattern(3 * kBlock);
    bmtest::feed(*ring, rec, samples, 3);
    rec.stop();
    EXPECT_FALSE(rec.isRunning());
    EXPECT_EQ(rec.totalSamplesWritten(), 3 * kBlock);
    // Three blocks are 196608 bytes, shown as 0.2 MB.
    EXPECT_TRUE(log.has("WVRecorder: Stopped. 0.2 MB written")) << log.all();
    EXPECT_TRUE(log.hasPrefix("WVRecorder: Peak ")) << log.all();

    std::vector<int16_t> peerSamples;
    const json peer = peerRead(first, &peerSamples);
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(trimmedTag(peer, "TYPE"), "SMU-WV, 0");
    EXPECT_EQ(trimmedTag(peer, "COMMENT"), "Brindlemoor 14.200000 MHz");
    EXPECT_EQ(trimmedTag(peer, "ORIGIN INFO"), "Brindlemoor");
    EXPECT_EQ(trimmedTag(peer, "REFLEVEL"), "-3.5");
    EXPECT_EQ(trimmedTag(peer, "CLOCK"), "2000000");
    EXPECT_EQ(trimmedTag(peer, "SAMPLES"), std::to_string(3 * kBlock));
    EXPECT_TRUE(hasShape(trimmedTag(peer, "DATE"), "####-##-##;##:##:##")) << trimmedTag(peer, "DATE");
    // The length in the WAVEFORM tag counts the "#" as well as the samples: 4 * 49152 + 1 =
    // 196609.
    EXPECT_EQ(peer["waveformLength"], 4 * 3 * kBlock + 1);
    EXPECT_EQ(peer["sampleCount"], 3 * kBlock);
    expectLevelsMatch(peer);
    EXPECT_EQ(peerSamples, bmtest::head(samples, 3 * kBlock));
    // Fixed widths: the patched values sit exactly where the placeholders were.
    const std::string text = bmtest::readText(first);
    // Both numbers are padded to 15 characters, the width of the zeros written at the start. A
    // shorter or longer value would move every byte after it, samples included.
    EXPECT_NE(text.find("{SAMPLES: 49152          }"), std::string::npos);
    EXPECT_NE(text.find("{WAVEFORM-196609         : #"), std::string::npos);
    // After the samples comes one more byte, the closing "}".
    EXPECT_EQ(fs::file_size(first), peer["dataStart"].get<uint64_t>() + 3 * kBlockBytes + 1);

    LogCapture playLog;
    WAVFilePlayer player;
    const auto info = player.openWV(first);
    ASSERT_TRUE(info) << playLog.all();
    EXPECT_EQ(info->sampleRate, 2'000'000);
    // The format has no tag for the centre frequency, so the player reads it back from the COMMENT
    // text "14.200000 MHz". Six decimals of a megahertz keep it to 1 Hz.
    EXPECT_EQ(info->centerFrequency, 14.2e6);
    EXPECT_EQ(info->totalComplexSamples, 3 * kBlock);
    EXPECT_EQ(info->dataStartOffset, peer["dataStart"].get<uint64_t>());
    EXPECT_EQ(info->dataSize, static_cast<uint64_t>(3 * kBlockBytes));
    // For a .wv file this flag means that a centre frequency was found, as there is no "auxi"
    // chunk to find.
    EXPECT_TRUE(info->hasAuxi);
    EXPECT_TRUE(playLog.has("WAVFilePlayer: Opened .wv — rate=2000000.0 Hz, duration=0.0s, samples=49152, "
                            "CF=14200000.0 Hz"))
        << playLog.all();
    player.close();
    EXPECT_EQ(playBack(first), bmtest::head(samples, 3 * kBlock));
}

TEST_F(WVRecorderTest, LevelOffsetsFollowTheSignal) {
    // Each case holds one I/Q value, whether every second sample is silent, and the level line
    // expected. The envelope of (0, -3277) is 3277, and 20*log10(3277/32767) is -20.0 dB. 23170 on
    // both axes has an envelope of about 32767; silence in half of the samples halves the mean
    // power, which lowers RMS by 3.0 dB and leaves the peak alone. Crest is peak minus RMS.
    struct Case { int16_t i, q; bool everyOther; const char* line; };
    // Full scale is an envelope of 32767; a signal on for half of its samples has a crest of 3 dB.
    for (const Case& c : {Case{32767, 0, false, "WVRecorder: Peak 0.0 dBFS, RMS 0.0 dBFS, Crest 0.0 dB"},
                          Case{0, -3277, false, "WVRecorder: Peak -20.0 dBFS, RMS -20.0 dBFS, Crest 0.0 dB"},
                          Case{23170, 23170, true, "WVRecorder: Peak 0.0 dBFS, RMS -3.0 dBFS, Crest 3.0 dB"},
                          Case{0, 0, false, nullptr}}) {
        // File names carry the time to the second, the frequency and the rate. A new directory for
        // each case stops quick successive recordings from meeting under one name.
        bmtest::TempDir t;
        LogCapture log;
        WVRecorder rec;
        const fs::path p = rec.start(ring, 1'000'000, 100e6, 0, t.path());
        ASSERT_FALSE(p.empty());
        // 4 * kBlock int16 values make 2 * kBlock complex samples, the two blocks fed below.
        std::vector<int16_t> samples(4 * kBlock);
        for (size_t k = 0; k < samples.size() / 2; ++k) {
            const bool on = !c.everyOther || k % 2 == 0;
            samples[2 * k] = on ? c.i : 0;
            samples[2 * k + 1] = on ? c.q : 0;
        }
        bmtest::feed(*ring, rec, samples, 2);
        rec.stop();
        const json peer = peerRead(p);
        ASSERT_FALSE(peer.empty());
        expectLevelsMatch(peer);
        // A null line marks the silent case. The logarithm of zero power has no finite value, so
        // there is no level to report.
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        } else {
            // All-zero samples leave the placeholders' zeros and log no level line.
            EXPECT_NE(bmtest::readText(p).find("{LEVEL OFFS:        0.000,        0.000}"), std::string::npos);
            EXPECT_FALSE(log.hasPrefix("WVRecorder: Peak")) << log.all();
        }
    }
}

TEST_F(WVRecorderTest, StoppedBeforeAWholeBlockKeepsThoseSamples) {
    LogCapture log;
    WVRecorder rec;
    const fs::path p = rec.start(ring, 48'000, 7.1e6, -10, dir);
    ASSERT_FALSE(p.empty());
    const auto samples = bmtest::iqPattern(kBlock - 1);
    // writeIQ is given the number of int16 values, twice the number of complex samples. One sample
    // short of a block means that the recorder never sees a full block, so stop has to write the
    // remainder itself.
    ring->writeIQ(samples.data(), 2 * (kBlock - 1));
    rec.stop();
    const std::string text = bmtest::readText(p);
    EXPECT_NE(text.find("{SAMPLES: 16383          }"), std::string::npos);
    // 4 * 16383 + 1 = 65533: the partial block gets the same finalising as whole ones.
    EXPECT_NE(text.find("{WAVEFORM-65533          : #"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(log.has("WVRecorder: Stopped. 0.1 MB written")) << log.all();

    std::vector<int16_t> theirs;
    const json peer = peerRead(p, &theirs);
    EXPECT_EQ(peer["sampleCount"], kBlock - 1);
    EXPECT_EQ(theirs, samples);
    WAVFilePlayer player;
    const auto info = player.openWV(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->totalComplexSamples, kBlock - 1);
    EXPECT_EQ(info->sampleRate, 48'000);
    EXPECT_EQ(info->centerFrequency, 7.1e6);
}

TEST_F(WVRecorderTest, ContinuousSegmentsEachCarryTheirOwnCountAndLevels) {
    LogCapture log;
    WVRecorder rec;
    rec.continuous = true;
    // Two blocks per file and five in total split the recording into files of 2, 2 and 1 blocks.
    // The last one is ended by the total limit, not by its own size.
    rec.fileSizeLimit = 2 * kBlockBytes;
    rec.totalSizeLimit = 5 * kBlockBytes;
    const fs::path first = rec.start(ring, 2'000'000, 433.92e6, 0, dir);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.filename().string().find("sps_001.wv"), std::string::npos) << first;
    // Louder in every segment, so each file's levels must be its own.
    std::vector<int16_t> samples;
    for (double amplitude : {1000.0, 1000.0, 4000.0, 4000.0, 16000.0, 16000.0}) {
        // Each pair of blocks fills one segment at a single amplitude. Level sums carried over
        // from the segment before would show as a wrong RMS offset.
        const auto t = tone(kBlock, amplitude);
        samples.insert(samples.end(), t.begin(), t.end());
    }
    bmtest::feed(*ring, rec, samples, 5);
    // The recorder ends by itself at the total limit. The files must not be read before then, as
    // the last one gets its count and closing brace at the end.
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    EXPECT_TRUE(log.has("WVRecorder: Segment 2")) << log.all();
    EXPECT_TRUE(log.has("WVRecorder: Segment 3")) << log.all();
    EXPECT_TRUE(log.has("WVRecorder: Total size limit reached")) << log.all();
    EXPECT_EQ(rec.totalBytesWritten(), 5 * kBlockBytes);

    const std::string name = first.filename().string();
    const int64_t blocks[] = {2, 2, 1};
    // For example 20*log10(1000/32767) = -30.3. The header stores the offset as a positive number,
    // so the check below negates it. The tolerance of 0.05 covers the one decimal kept here.
    const double peakDb[] = {-30.3, -18.3, -6.2};  // 20·log10(amplitude / 32767)
    for (int s = 1; s <= 3; ++s) {
        // Cuts the first name before "_001." and adds the segment's own three-digit number, giving
        // "_002.wv" and "_003.wv".
        const fs::path p = first.parent_path() / (name.substr(0, name.find("_001.")) + fmt::format("_{:03d}.wv", s));
        std::vector<int16_t> got;
        const json peer = peerRead(p, &got);
        ASSERT_FALSE(peer.empty()) << p;
        EXPECT_EQ(trimmedTag(peer, "SAMPLES"), std::to_string(blocks[s - 1] * kBlock)) << p;
        expectLevelsMatch(peer);
        EXPECT_NEAR(-peer["levelOffs"][1].get<double>(), peakDb[s - 1], 0.05) << p;
        // Each earlier segment took two blocks of two int16 values per sample, so segment 3 starts
        // at index 2 * 2 * 16384 * 2 = 131072.
        const auto from = samples.begin() + 2 * 2 * kBlock * (s - 1);
        EXPECT_EQ(got, std::vector<int16_t>(from, from + 2 * blocks[s - 1] * kBlock)) << p;
        EXPECT_EQ(playBack(p), got) << p;
    }
}

TEST_F(WVRecorderTest, SingleRecordingEndsAtTheFileLimitWithAFinalisedFile) {
    LogCapture log;
    WVRecorder rec;
    rec.fileSizeLimit = 2 * kBlockBytes;
    rec.totalSizeLimit = kBlockBytes;  // plays no part without continuous
    const fs::path p = rec.start(ring, 2'000'000, 14.2e6, 0, dir);
    ASSERT_FALSE(p.empty());
    // Four blocks are offered and two are kept. If the total limit counted here, the file would
    // end after one.
    bmtest::feed(*ring, rec, bmtest::iqPattern(4 * kBlock), 2);
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    EXPECT_TRUE(log.has("WVRecorder: File size limit reached")) << log.all();
    const json peer = peerRead(p);
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(trimmedTag(peer, "SAMPLES"), std::to_string(2 * kBlock));
    expectLevelsMatch(peer);
}

// Fault fixture: the disk fills up in the middle of a block. The file keeps the whole blocks
// written, gets its count, levels and closing "}", and plays back; threads are joined.
TEST_F(WVRecorderTest, WriteErrorFinalisesWhatWasWritten) {
    fs::create_directories(dir);
    // By default SIGXFSZ ends the process when a write passes the size limit. When it is ignored,
    // write fails with EFBIG instead, the "File too large" that the recorder has to handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 400 + 131072 bytes hold the header and two blocks with about 150 bytes to spare, so the
    // third block starts to be written and then fails part way. Those stray bytes must not end up
    // in the file as samples.
    small.rlim_cur = 400 + 2 * kBlockBytes;  // the header is about 250 bytes
    LogCapture log;
    WVRecorder rec;
    // The limit holds for the whole process, so it is set just before start and lifted once the
    // recorder has ended.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path p = rec.start(ring, 2'000'000, 14.2e6, 0, dir);
    ASSERT_FALSE(p.empty());
    const auto samples = bmtest::iqPattern(4 * kBlock);
    bmtest::feed(*ring, rec, samples, 4);
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    // Child processes inherit the limit, so it is restored before the peer runs and writes its own
    // output file.
    setrlimit(RLIMIT_FSIZE, &old);

    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The error has to be the last line: finalising the file comes before it or says nothing more.
    EXPECT_EQ(lines.back(), "WVRecorder: Write error: File too large");
    // Only whole blocks count as written. The part of the third block that reached the disk is
    // left out here, in the SAMPLES tag and in the samples read back.
    EXPECT_EQ(rec.totalBytesWritten(), 2 * kBlockBytes);
    std::vector<int16_t> got;
    const json peer = peerRead(p, &got);
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(trimmedTag(peer, "SAMPLES"), std::to_string(2 * kBlock));
    expectLevelsMatch(peer);
    EXPECT_EQ(got, bmtest::head(samples, 2 * kBlock));
    EXPECT_EQ(playBack(p), bmtest::head(samples, 2 * kBlock));
    const auto before = log.lines().size();
    rec.stop();  // ended by itself: nothing more happens
    EXPECT_EQ(log.lines().size(), before);
}

// Fault fixture: a header that cannot be written is a failed start, not samples written where
// the header belongs.
TEST_F(WVRecorderTest, FailedHeaderWriteIsAFailedStart) {
    fs::create_directories(dir);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 100 bytes are fewer than the header needs, so the first write already fails.
    small.rlim_cur = 100;
    LogCapture log;
    WVRecorder rec;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const fs::path p = rec.start(ring, 2'000'000, 14.2e6, 0, dir);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(p.empty());
    EXPECT_FALSE(rec.isRunning());
    EXPECT_TRUE(log.has("WVRecorder: Failed to write header: File too large")) << log.all();
    // A failed start leaves no partial file behind, and the ring holds no samples waiting for a
    // recorder that does not exist.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(ring->recordBacklogComplexSamples(), 0);
}

TEST_F(WVRecorderTest, RatesNoPlayerWouldAcceptAreRefusedAtStart) {
    const double inf = std::numeric_limits<double>::infinity();
    // CLOCK is written as a whole number, so 0.5 would become 0, which the opener refuses. NaN
    // fails every ordinary comparison and needs a check that does not let it through. 1e12 is
    // finite but far too high.
    for (double rate : {0.0, -2e6, 0.5, inf, std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        LogCapture log;
        WVRecorder rec;
        EXPECT_TRUE(rec.start(ring, rate, 14.2e6, 0, dir).empty()) << rate;
        EXPECT_FALSE(rec.isRunning());
        EXPECT_TRUE(log.hasPrefix("WVRecorder: Sample rate ")) << log.all();
    }
    // The rate is checked before anything touches the disk, so not even the directory is created.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(WVRecorderTest, StartWhileRecordingChangesNothing) {
    LogCapture log;
    WVRecorder rec;
    const fs::path first = rec.start(ring, 2'000'000, 14.2e6, 0, dir);
    ASSERT_FALSE(first.empty());
    // The second start differs in rate, frequency and reference level. It must return before
    // storing any of them: the level would otherwise read 5, and the running file would be
    // finalised with the wrong settings.
    EXPECT_TRUE(rec.start(ring, 1'000'000, 1e6, 5, dir).empty());
    EXPECT_TRUE(log.has("WVRecorder: Already recording"));
    EXPECT_TRUE(rec.isRunning());
    EXPECT_EQ(rec.refLevel(), 0);
    rec.stop();
}

// ---- Opening files of other tools, and hostile ones ---------------------------------------------

namespace {

// Takes the length from the string object, so zero bytes and bytes above 127 inside the header
// survive.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A .wv file: header text, `n` samples of a known pattern, and the closing "}".
std::vector<uint8_t> wvFile(const std::string& header, int64_t n, bool closed = true) {
    // The second argument of iqPattern must match the one used in the opener test, which builds
    // the same pattern again to compare the data bytes.
    auto b = bytesOf(header);
    const auto s = bmtest::asBytes(bmtest::iqPattern(static_cast<size_t>(n), 7));
    b.insert(b.end(), s.begin(), s.end());
    if (closed) b.push_back('}');
    return b;
}

// TYPE comes first, because the opener refuses a file that starts with another tag. `samples` is a
// whole tag including its braces, or empty. The WAVEFORM tag is left to the caller so that cases
// can vary or damage it.
std::string tags(const std::string& clock, const std::string& comment = "{COMMENT: 100 MHz}",
                 const std::string& samples = "") {
    return "{TYPE: SMU-WV, 0}" + comment + "{CLOCK: " + clock + "}" + samples;
}

// A control-list block; its length counts the "#" and the bytes after it, unless given.
std::string controlList(const std::string& body, const char* lengthText = nullptr) {
    // A given lengthText replaces the true length, which is how the cases below make lengths that
    // are malformed or too large.
    const std::string length = lengthText ? lengthText : std::to_string(body.size() + 1);
    return "{CONTROL LIST WIDTH4-" + length + ": #" + body + "}";
}

struct OpenCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* error;            // the line logged on refusal, or nullptr when it opens
    int64_t samples = 0;          // when it opens
    double centerFrequency = 0;
    double sampleRate = 0;
};

std::vector<OpenCase> openCases() {
    // 401 is 4 * 100 + 1, right for 100 samples. Many cases reuse it with fewer samples, so the
    // opener also has to respect the bytes really present.
    const std::string wave = "{WAVEFORM-401: #";
    std::vector<OpenCase> v;
    v.push_back({"plain", wvFile(tags("1000000", "{COMMENT: 100 MHz}", "{SAMPLES: 100}") + wave, 100), nullptr, 100,
                 100e6, 1e6});
    v.push_back({"no_space_after_colon", wvFile("{TYPE:SMU-WV,0}{CLOCK:250000}{COMMENT:Tuned to 7.1 MHz}" + wave, 3),
                 nullptr, 3, 7.1e6, 250e3});
    // The tag's length would give 100 samples, but 37 follow it, and 37 is the count expected.
    v.push_back({"missing_samples_counts_from_length", wvFile(tags("2e6") + wave, 37), nullptr, 37, 100e6, 2e6});
    v.push_back({"first_of_two_frequencies", wvFile(tags("1e6", "{COMMENT: 1.5 GHz before 10 MHz}") + wave, 4), nullptr,
                 4, 1.5e9, 1e6});
    v.push_back({"lower_case_unit", wvFile(tags("1e6", "{COMMENT: at 100mhz}") + wave, 4), nullptr, 4, 100e6, 1e6});
    v.push_back({"comment_without_frequency", wvFile(tags("1e6", "{COMMENT: bench test}") + wave, 4), nullptr, 4, 0, 1e6});
    // The block's body holds a false WAVEFORM tag and bytes that are not ASCII. Skipping by length
    // means that neither the tag search nor the ASCII check sees them. substr(17) drops the second
    // "{TYPE: SMU-WV, 0}", which is 17 characters long.
    v.push_back({"control_list_skipped_by_its_length",
                 wvFile("{TYPE: SMU-WV, 0}" + controlList("\xfe{WAVEFORM-3: #abc\x80\x81}\x90\x91") +
                            tags("1e6").substr(17) + wave,
                        5),
                 nullptr, 5, 100e6, 1e6});
    // A zero SAMPLES value is the placeholder of a recording that was never finalised, not an
    // empty file. The 8 samples take 32 bytes; with the last byte given up as the closing brace,
    // 31 remain, which is 7 whole samples.
    v.push_back({"unclosed_recording_misses_last_sample", wvFile(tags("1e6", "", "{SAMPLES: 000000000000000}") + wave, 8, false),
                 nullptr, 7, 0, 1e6});

    // Refusals, each with its message.
    v.push_back({"empty_file", {}, "WAVFilePlayer: Failed to read .wv header"});
    v.push_back({"no_type_first", wvFile("{COMMENT: x}" + tags("1e6") + wave, 4),
                 "WAVFilePlayer: Not a valid R&S .wv file (no TYPE tag)"});
    // The long comment pushes the WAVEFORM tag beyond the part of the file that the opener
    // searches, so it is reported as missing although the file contains it.
    v.push_back({"tag_beyond_first_piece", wvFile(tags("1e6", "{COMMENT: " + std::string(8200, 'x') + "}") + wave, 4),
                 "WAVFilePlayer: .wv WAVEFORM tag not found"});
    // The marker is ": #", and here the colon is missing. In the next case the marker is complete
    // but no byte follows it.
    v.push_back({"no_marker", bytesOf(tags("1e6") + "{WAVEFORM-401 #"), "WAVFilePlayer: .wv WAVEFORM binary marker not found"});
    v.push_back({"marker_is_the_last_byte", bytesOf(tags("1e6") + wave), "WAVFilePlayer: .wv WAVEFORM binary marker not found"});
    v.push_back({"non_ascii_header", wvFile(tags("1e6", "{COMMENT: caf\xc3\xa9}") + wave, 4),
                 "WAVFilePlayer: .wv header is not valid ASCII"});
    // "2 MHz" has text after the number, "1e400" exceeds a double, "1e300" is finite but absurd,
    // and "1e-3" is below one sample per second. All end in the same message as an absent tag.
    for (const char* clock : {"", "0", "-2000000", "2 MHz", "1e400", "inf", "nan", "1e300", "0x10", "1e-3"}) {
        v.push_back({"bad_clock", wvFile(tags(clock) + wave, 4), "WAVFilePlayer: .wv missing or invalid CLOCK tag"});
    }
    v.push_back({"no_clock", wvFile("{TYPE: SMU-WV, 0}" + wave, 4), "WAVFilePlayer: .wv missing or invalid CLOCK tag"});
    // The last length has 23 digits and does not fit 64 bits, so it counts as malformed rather
    // than being cut to a value that fits.
    for (const char* len : {"-5", "abc", "1.5", " ", "99999999999999999999999"}) {
        v.push_back({"control_list_bad_length", wvFile("{TYPE: SMU-WV, 0}" + controlList("x", len) + tags("1e6") + wave, 4),
                     "WAVFilePlayer: .wv CONTROL LIST header malformed"});
    }
    v.push_back({"control_list_without_colon", bytesOf("{TYPE: SMU-WV, 0}{CONTROL LIST WIDTH4-" + std::string(20000, '7')),
                 "WAVFilePlayer: .wv CONTROL LIST header malformed"});
    // These lengths parse but lead past the end of the file. 9223372036854775807 is the largest
    // int64_t, so adding any position to it would overflow; it has to be compared with the bytes
    // that remain.
    for (const char* len : {"5000000000", "9223372036854775807", "100000"}) {
        v.push_back({"control_list_past_the_end", wvFile("{TYPE: SMU-WV, 0}" + controlList("x", len) + tags("1e6") + wave, 4),
                     "WAVFilePlayer: .wv truncated inside CONTROL LIST block"});
    }
    v.push_back({"samples_beyond_the_data", wvFile(tags("1e6", "", "{SAMPLES: 101}") + wave, 100),
                 "WAVFilePlayer: .wv SAMPLES tag (101) exceeds the 100 samples in the file"});
    // 4611686018427387904 is 2^62. Times 4 bytes it is 2^64, which wraps to 0 in 64 bits and would
    // pass a check on bytes, so the comparison must be made in samples.
    v.push_back({"samples_overflowing_the_byte_count", wvFile(tags("1e6", "", "{SAMPLES: 4611686018427387904}") + wave, 4),
                 "WAVFilePlayer: .wv SAMPLES tag (4611686018427387904) exceeds the 4 samples in the file"});
    return v;
}

}  // namespace

TEST(WVOpen, AcceptsWellFormedFilesAndRefusesHostileOnesWithAMessage) {
    bmtest::TempDir tmp;
    int index = 0;
    for (const OpenCase& c : openCases()) {
        SCOPED_TRACE(c.name);
        // Some case names repeat, such as "bad_clock", so the files are numbered instead.
        const fs::path p = fs::path(tmp.path()) / fmt::format("case{}.wv", index++);
        bmtest::writeBytes(p, c.file);
        LogCapture log;
        WAVFilePlayer player(1 << 12);
        const auto info = player.openWV(p);
        if (c.error) {
            EXPECT_FALSE(info);
            // A refusal leaves no file information in the player, and the log must hold its one
            // message and nothing else.
            EXPECT_FALSE(player.fileInfo());
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_TRUE(info) << log.all();
        EXPECT_EQ(info->totalComplexSamples, c.samples);
        EXPECT_EQ(info->dataSize, static_cast<uint64_t>(4 * c.samples));
        EXPECT_DOUBLE_EQ(info->centerFrequency, c.centerFrequency);
        EXPECT_EQ(info->hasAuxi, c.centerFrequency > 0);
        EXPECT_EQ(info->sampleRate, c.sampleRate);
        // The data starts right after ": #" and holds the pattern written there.
        const auto pattern = bmtest::asBytes(bmtest::iqPattern(static_cast<size_t>(c.samples), 7));
        // Checked with ASSERT because the comparison below would read past the end of the file's
        // bytes if the range were wrong.
        ASSERT_LE(info->dataStartOffset + info->dataSize, c.file.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), c.file.begin() + static_cast<long>(info->dataStartOffset)));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("WAVFilePlayer: Opened .wv — rate=", 0), 0u) << log.all();
    }
}

// A recording killed between two header updates: SAMPLES says fewer than follow it. When the
// waveform is the last item the whole samples present play, with the line the player gives any
// header that disagrees with the file; a tag after the waveform keeps the declared count.
TEST(WVOpen, SamplesAfterTheDeclaredCountOfAKilledRecordingPlay) {
    // The header agrees with itself: 60 samples are 240 bytes, plus 1 for the "#" makes 241. Only
    // the 100 samples placed behind it contradict it.
    const std::string head = tags("1e6", "", "{SAMPLES: 60}") + "{WAVEFORM-241: #";
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int64_t samples;
        const char* line;  // nullptr: nothing beyond the open line
    };
    auto withTail = [&](const std::string& tail) {
        // Written without the closing brace, so each case decides by its tail what ends the file.
        auto b = wvFile(head, 100, false);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Case cases[] = {
        {"killed", withTail(""), 100,
         "WAVFilePlayer: Header declares 240 data bytes, the file holds 400: playing the 100 whole samples present"},
        {"killed_in_a_sample", withTail("\x01\x02"), 100,
         "WAVFilePlayer: Header declares 240 data bytes, the file holds 402: playing the 100 whole samples present"},
        {"tag_after_the_waveform", [&] {
             // The waveform ends properly with "}" and a further tag follows. Those later bytes
             // are text, and counting up to the end of the file would play them as samples.
             auto b = wvFile(head, 60);
             for (char c : std::string("{ORIGIN INFO: bench}")) b.push_back(static_cast<uint8_t>(c));
             return b;
         }(),
         60, nullptr},
    };
    bmtest::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = fs::path(tmp.path()) / (std::string(c.name) + ".wv");
        bmtest::writeBytes(p, c.file);
        LogCapture log;
        WAVFilePlayer player(1 << 12);
        const auto info = player.openWV(p);
        ASSERT_TRUE(info) << log.all();
        EXPECT_EQ(info->totalComplexSamples, c.samples);
        // In the second case the data runs to 402 bytes; the 2 left over from a broken sample are
        // not part of the data size.
        EXPECT_EQ(info->dataSize, static_cast<uint64_t>(4 * c.samples));
        if (c.line) {
            EXPECT_EQ(log.countExact(c.line), 1) << log.all();
        } else {
            EXPECT_FALSE(log.hasPrefix("WAVFilePlayer: Header declares")) << log.all();
        }
    }
}

TEST(WVOpen, MissingFileAndDirectoryAreRefused) {
    bmtest::TempDir tmp;
    LogCapture log;
    WAVFilePlayer player(1 << 12);
    EXPECT_FALSE(player.openWV(fs::path(tmp.path()) / "absent.wv"));
    // On Linux a directory can be opened for reading and fails first at the read, yet the message
    // expected is the one for a failed open.
    EXPECT_FALSE(player.openWV(tmp.path()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WAVFilePlayer: Failed to open .wv file: No such file or directory",
                                                     "WAVFilePlayer: Failed to open .wv file: Is a directory"}));
}

// Fault fixture: a control list of gigabytes (written sparsely) is skipped by seeking, never read
// into memory; a tag with megabytes of text and no marker gives up after a bounded header.
TEST(WVOpen, HugeBlocksAreNeitherReadNorBuffered) {
    bmtest::TempDir tmp;
    // Larger than the 2147483647 of a signed 32-bit integer, so a seek with a narrow offset type
    // would go wrong here too.
    const uint64_t listLength = 3'000'000'000;
    const std::string head = "{TYPE: SMU-WV, 0}{CONTROL LIST WIDTH4-" + std::to_string(listLength) + ": #";
    // The leading "}" closes the control list. The waveform length 9 is two samples of 4 bytes
    // plus the "#". The explicit size 9 is needed because the sample bytes contain zeros, at which
    // a plain string literal would be cut.
    const std::string tail = "}{CLOCK: 1000000}{COMMENT: 433.92 MHz}{SAMPLES: 2}{WAVEFORM-9: #" +
                             std::string("\x01\x00\x02\x00\x03\x00\x04\x00}", 9);
    const fs::path p = fs::path(tmp.path()) / "sparse.wv";
    {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        // head ends with the "#", which the length already counts, so the list ends at head.size()
        // - 1 + listLength and the tail's "}" goes there. Writing beyond the end of the file
        // leaves a hole that takes no disk blocks on file systems with sparse files.
        const off_t tailAt = static_cast<off_t>(head.size() - 1 + listLength);  // the length counts the "#"
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), tailAt), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    LogCapture log;
    WAVFilePlayer player(1 << 12);
    const auto info = player.openWV(p);
    ASSERT_TRUE(info) << log.all();
    EXPECT_EQ(info->totalComplexSamples, 2);
    EXPECT_EQ(info->centerFrequency, 433.92e6);
    // Eight sample bytes and the closing brace are the last 9 bytes of the file.
    EXPECT_EQ(info->dataStartOffset, fs::file_size(p) - 9);

    const fs::path noMarker = fs::path(tmp.path()) / "nomarker.wv";
    // Four mebibytes of digits without ": #" to end them: the search has to stop at a limit of its
    // own.
    bmtest::writeBytes(noMarker, bytesOf(tags("1e6") + "{WAVEFORM-" + std::string(4 << 20, '7')));
    EXPECT_FALSE(player.openWV(noMarker));
    EXPECT_TRUE(log.has("WAVFilePlayer: .wv WAVEFORM binary marker not found")) << log.all();
}

// One space after the colon belongs to the syntax and is dropped; further spaces and trailing
// padding stay, so callers must trim numbers themselves. An absent tag and one without its closing
// brace both give nullopt.
TEST(WVTags, ExtractsValuesUntrimmed) {
    const std::string h = "{TYPE: SMU-WV, 0}{COMMENT:  two spaces }{CLOCK:48000}{SAMPLES: 12  }";
    EXPECT_EQ(extractWVTag(h, "COMMENT"), " two spaces ");
    EXPECT_EQ(extractWVTag(h, "CLOCK"), "48000");
    EXPECT_EQ(extractWVTag(h, "SAMPLES"), "12  ");
    EXPECT_EQ(extractWVTag(h, "DATE"), std::nullopt);
    EXPECT_EQ(extractWVTag("{CLOCK: 5", "CLOCK"), std::nullopt);  // never closed
}

// The number is made of digits and dots, so the sign in "-5 MHz" is passed over, and in "1e6 Hz"
// the letter breaks it, leaving "6 Hz". A "k" without "Hz" is no unit, so the search goes on to "3
// GHZ". A malformed number with a unit, as in "1.2.3 MHz", ends the search with 0 instead of
// falling back to the later 4 MHz.
TEST(WVTags, FrequencyFromComment) {
    struct Case { const char* text; double hz; };
    for (const Case& c : {Case{"Brindlemoor 14.200000 MHz", 14.2e6}, Case{"1.5 GHz before 10 MHz", 1.5e9},
                          Case{"100mhz", 100e6}, Case{"7 kHz", 7e3}, Case{"50 Hz hum", 50}, Case{"-5 MHz", 5e6},
                          Case{"1e6 Hz", 6}, Case{"1.2.3 MHz then 4 MHz", 0}, Case{"... MHz", 0}, Case{"7 k 3 GHZ", 3e9},
                          Case{"9\t\tkhz", 9e3}, Case{"no number", 0}, Case{"", 0}}) {
        EXPECT_EQ(parseFrequencyFromComment(c.text), c.hz) << c.text;
    }
    // 400 digits exceed the largest double, about 1.8e308. The result must be 0, the value for no
    // frequency, and not infinity.
    EXPECT_EQ(parseFrequencyFromComment(std::string(400, '9') + " Hz"), 0);  // beyond a double
}

TEST(WVTags, HeaderLayoutAndPatchWidths) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 14;
    t.tm_min = 25;
    t.tm_sec = 1;
    // The fraction in the rate checks that CLOCK is cut to 2000000 and not rounded up. The
    // placeholders are zeros in the full width of the values that replace them later.
    const WVHeaderLayout h = makeWVHeader(14.2e6, -3.5, 2'000'000.9, t);
    EXPECT_EQ(h.text,
              "{TYPE: SMU-WV, 0}{COMMENT: Brindlemoor 14.200000 MHz}{ORIGIN INFO: Brindlemoor}"
              "{LEVEL OFFS:        0.000,        0.000}{REFLEVEL: -3.5}{DATE: 2024-03-15;14:25:01}"
              "{CLOCK: 2000000}{SAMPLES: 000000000000000}{WAVEFORM-000000000000000: #");
    // Each offset points at the first character of a value, just after its tag name. The recorder
    // overwrites from there, so an offset that is off by one would damage the tag. 13 and 10 are
    // the lengths of the texts compared.
    EXPECT_EQ(h.text.substr(h.levelOffsValueOffset - 13, 13), "{LEVEL OFFS: ");
    EXPECT_EQ(h.text.substr(h.samplesValueOffset - 10, 10), "{SAMPLES: ");
    EXPECT_EQ(h.text.substr(h.waveformTagOffset - 10, 10), "{WAVEFORM-");
    // The text ends with the "#", so the first sample byte follows it directly.
    EXPECT_EQ(h.binaryStartOffset, h.text.size());
    EXPECT_EQ(wvLevelOffsValue(3.0103, 0.5), "       3.010,        0.500");
    // Two fields of 12 characters and ", " make 26. Even a value too long for its field must keep
    // that total, or it would overwrite the tag behind it.
    EXPECT_EQ(wvLevelOffsValue(123456789012.0, 1).size(), 26u);
    EXPECT_EQ(wvCountValue(49152), "49152          ");
}
