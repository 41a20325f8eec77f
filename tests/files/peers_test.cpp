// Recorded files as other programs see them: sox, ffprobe/ffmpeg and mediainfo read our WAV,
// RF64 (also one past 4 GiB, written sparsely) and raw .cs16 files with the right format,
// rate, length and samples.
#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/raw_iq_recorder.h"
#include "files/rf64_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_header.h"
#include "files/wav_recorder.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <cmath>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// Fixed absolute paths, so the checks run against the programs installed there and not whichever
// come first in PATH.
const std::string kSox = "/usr/bin/sox";
const std::string kFfprobe = "/usr/bin/ffprobe";
const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kMediainfo = "/usr/bin/mediainfo";
// Recorded lengths below are whole multiples of this, 16384 complex samples: three blocks are the
// 49152 samples expected of sox. A complex sample is two int16 values, 4 bytes.
constexpr int64_t kBlock = IQRecorder::chunkComplexSamples;

// Runs one complete recording and returns the path of the stopped file. It suits any recorder with
// start, samplesWritten and stop; rate and centre are fixed here, and the tests expect these same
// values back.
template <typename Recorder>
fs::path record(Recorder& rec, const fs::path& dir, const std::vector<int16_t>& samples) {
    // The ring is much larger than the longest pattern written in one call (49152 complex
    // samples), so the recorder need not keep pace with the write.
    auto ring = std::make_shared<IQRingBuffer>(1 << 20);
    const fs::path p = rec.start(ring, 2'000'000, 14.2e6, dir);
    EXPECT_FALSE(p.empty());
    // The count passed is of int16 values, twice the complex samples that samplesWritten reports;
    // hence the division by two in the wait below.
    ring->writeIQ(samples.data(), static_cast<int64_t>(samples.size()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (rec.samplesWritten() < static_cast<int64_t>(samples.size() / 2) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    // Reached after a timeout too, which is not reported here: missing samples show up in the
    // caller's comparisons. The stop has to precede the return, as callers open the file at once.
    rec.stop();
    return p;
}

json ffprobe(const fs::path& p) {
    const auto r = bmtest::runPeer({kFfprobe, "-v", "error", "-show_streams", "-show_format", "-of", "json", p.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of
    // throwing here.
    return json::parse(r.output, nullptr, false);
}

// Returns the Audio track, or a null value if there is none, and copies the General track out only
// when the caller passes a place for it.
json mediainfoAudio(const fs::path& p, json* general = nullptr) {
    const auto r = bmtest::runPeer({kMediainfo, "--Output=JSON", p.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const json j = json::parse(r.output, nullptr, false);
    json audio;
    for (const auto& t : j["media"]["track"]) {
        if (t["@type"] == "Audio") audio = t;
        if (t["@type"] == "General" && general) *general = t;
    }
    return audio;
}

class PeerTest : public ::testing::Test {
protected:
    bmtest::TempDir tmp;
    // Initialised from tmp, so tmp must stay declared before it.
    fs::path dir = tmp.path();
};

}  // namespace

TEST_F(PeerTest, WAVRecordingAsSoxFfprobeAndMediainfoSeeIt) {
    const auto samples = bmtest::iqPattern(3 * kBlock);
    WAVRecorder rec;
    const fs::path wav = record(rec, dir, samples);

    const auto info = bmtest::runPeer({kSox, "--i", wav.string()});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Channels       : 2"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Sample Rate    : 2e+06"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Precision      : 16-bit"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("= 49152 samples"), std::string::npos) << info.output;
    EXPECT_EQ(bmtest::soxSamples({wav.string()}, dir / "out.raw"), samples);

    const json probe = ffprobe(wav);
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "pcm_s16le");
    // ffprobe prints the rate as a string but channels and duration_ts as numbers, while mediainfo
    // gives strings throughout; the expected values follow those types, since JSON "2" and 2 are
    // not equal.
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "2000000");
    EXPECT_EQ(probe["streams"][0]["channels"], 2);
    // For WAV the time base is one sample period, so duration_ts counts complex samples: 49152
    // here.
    EXPECT_EQ(probe["streams"][0]["duration_ts"], 3 * kBlock);

    json general;
    const json audio = mediainfoAudio(wav, &general);
    EXPECT_EQ(general["Format"], "Wave") << general.dump();
    EXPECT_EQ(audio["SamplingRate"], "2000000") << audio.dump();
    EXPECT_EQ(audio["Channels"], "2");
    EXPECT_EQ(audio["BitDepth"], "16");
    EXPECT_EQ(audio["SamplingCount"], std::to_string(3 * kBlock));
}

TEST_F(PeerTest, RF64RecordingAsSoxFfprobeAndMediainfoSeeIt) {
    const auto samples = bmtest::iqPattern(2 * kBlock, 7);
    RF64Recorder rec;
    const fs::path rf64 = record(rec, dir, samples);

    // The type is stated because the file's extension is .rf64, not .wav.
    EXPECT_EQ(bmtest::soxSamples({"-t", "wav", rf64.string()}, dir / "out.raw"), samples);
    const json probe = ffprobe(rf64);
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "pcm_s16le");
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "2000000");
    EXPECT_EQ(probe["streams"][0]["duration_ts"], 2 * kBlock);
    json general;
    const json audio = mediainfoAudio(rf64, &general);
    EXPECT_EQ(general["Format_Profile"], "RF64") << general.dump();
    EXPECT_EQ(audio["SamplingCount"], std::to_string(2 * kBlock)) << audio.dump();

    // The player has no RF64 opener: it refuses the file as not RIFF/WAVE.
    bmtest::LogCapture log;
    WAVFilePlayer player(1 << 16);
    EXPECT_FALSE(player.open(rf64));
    EXPECT_TRUE(log.has("WAVFilePlayer: Not a valid RIFF/WAVE file"));
}

// A file past 4 GiB: the header the recorder opens with, finalised by the recorder's own
// finalisation for 4.5 GiB of data that exists only as a sparse hole plus one known block at
// the very end.
TEST_F(PeerTest, RF64PastFourGiBHasSixtyFourBitSizes) {
    // 4831838208 bytes, above the 32-bit limit of 4294967295, or 1207959552 samples. The LL
    // matters: 9 << 29 does not fit a 32-bit int.
    const int64_t dataBytes = 9LL << 29;  // 4.5 GiB
    const int64_t samples = dataBytes / 4;
    const fs::path big = dir / "big.rf64";
    RecordingFile file;
    ASSERT_TRUE(file.createExclusive(big));
    const auto header = makeRF64Header(2'000'000, 14.2e6, currentTimeRecord());
    ASSERT_TRUE(file.append(header.data(), header.size()));
    const auto tail = bmtest::iqPattern(4, 3);
    // Extends the file to its full length, leaving a hole after the 160-byte header; the 16 bytes
    // written next then end exactly at the end of the file.
    ASSERT_TRUE(file.truncate(160 + static_cast<uint64_t>(dataBytes)));
    ASSERT_TRUE(file.writeAt(160 + static_cast<uint64_t>(dataBytes) - 16, tail.data(), 16));
    ASSERT_TRUE(finalizeRF64File(file, dataBytes, samples, currentTimeRecord()));
    ASSERT_TRUE(file.close());

    // Only the header is read back, as loading the whole file would take 4.5 GiB of memory.
    std::vector<uint8_t> head(160);
    {
        std::ifstream in(big, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), 160);
    }
    // The RIFF size leaves out the first 8 bytes of the file: 160 + data - 8 = data + 152. The
    // data size and sample count follow as 64-bit fields.
    EXPECT_EQ(bmtest::le64(head, 20), static_cast<uint64_t>(dataBytes) + 152);
    EXPECT_EQ(bmtest::le64(head, 28), static_cast<uint64_t>(dataBytes));
    EXPECT_EQ(bmtest::le64(head, 36), static_cast<uint64_t>(samples));
    // In RF64 this value in a 32-bit size field sends the reader to the 64-bit sizes. Offset 156
    // is the data chunk's size, the last four header bytes.
    EXPECT_EQ(bmtest::le32(head, 4), 0xFFFFFFFFu);
    EXPECT_EQ(bmtest::le32(head, 156), 0xFFFFFFFFu);

    const json probe = ffprobe(big);
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["duration_ts"], samples);
    EXPECT_EQ(probe["format"]["size"], std::to_string(160 + dataBytes));
    const json audio = mediainfoAudio(big);
    EXPECT_EQ(audio["SamplingCount"], std::to_string(samples)) << audio.dump();

    // ffmpeg seeks past the 4 GiB mark through the 64-bit sizes and finds the last samples.
    const auto r = bmtest::runPeer({kFfmpeg, "-v", "error", "-ss", "603.979772", "-i", big.string(), "-f", "s16le",
                                    "-c:a", "pcm_s16le", (dir / "tail.raw").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto out = bmtest::readBytes(dir / "tail.raw");
    ASSERT_GE(out.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 16, out.end()), bmtest::asBytes(tail));
}

// Raw .cs16: sox reads it given the rate and layout the file name states, and the WAV that sox
// makes of it plays back sample for sample.
TEST_F(PeerTest, RawCs16ReadBySox) {
    const auto samples = bmtest::iqPattern(2 * kBlock, 11);
    RawIQRecorder rec;
    const fs::path cs16 = record(rec, dir, samples);
    EXPECT_NE(cs16.filename().string().find("_14200000Hz_2000000sps.cs16"), std::string::npos);
    // Raw data has no header, so sox needs rate, encoding, width, channels and byte order spelled
    // out, ahead of the file they describe. Both sox runs share this list.
    const std::vector<std::string> rawIn{"-t", "raw", "-r", "2000000", "-e", "signed-integer", "-b", "16", "-c", "2",
                                         "-L", cs16.string()};
    EXPECT_EQ(bmtest::soxSamples(rawIn, dir / "out.raw"), samples);

    std::vector<std::string> toWav{kSox};
    toWav.insert(toWav.end(), rawIn.begin(), rawIn.end());
    toWav.push_back((dir / "from-sox.wav").string());
    const auto r = bmtest::runPeer(toWav);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    WAVFilePlayer player(1 << 20);
    const auto info = player.open(dir / "from-sox.wav");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 2e6);
    EXPECT_EQ(info->totalComplexSamples, 2 * kBlock);
    player.start();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (player.isRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    auto& ring = *player.ringBuffer;
    std::vector<float> f(static_cast<size_t>(2 * ring.availableSamples()));
    ring.readSequential(ring.availableSamples(), f.data());
    std::vector<int16_t> played(f.size());
    // Undoes the player's scaling to floats: 0.5 becomes 16384. Dividing an int16 by 32768, a
    // power of two, is exact in float, so equality can be demanded.
    for (size_t i = 0; i < f.size(); ++i) played[i] = static_cast<int16_t>(std::lround(f[i] * 32768.0f));
    EXPECT_EQ(played, samples);
}
