// bm-iqconvert end to end: converts between formats bit-exact, reads back what every recorder
// writes, refuses bad use, and a realtime recording interrupted by SIGTERM leaves a finalised,
// playable file.
#include "dsp/iq_ring_buffer.h"
#include "files/file_fixtures.h"
#include "files/iq_file_reader.h"
#include "files/iq_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_header.h"
#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

extern char** environ;

using namespace bm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kBlock = IQRecorder::chunkComplexSamples;
const std::string kTool = std::string(BM_BINARY_DIR) + "/tools/iqconvert/bm-iqconvert";

// The tool as a child process whose output is read as it comes.
class Tool {
public:
    explicit Tool(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        args.insert(args.begin(), kTool);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&pid_, kTool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Tool() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end && read(50)) {
        }
        return output_.find(text) != std::string::npos;
    }
    void signal(int sig) { kill(pid_, sig); }
    int wait() {
        while (read(100)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::string& output() const { return output_; }

private:
    // False once the child closed its output.
    bool read(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string output_;
};

fs::path onlyFile(const fs::path& dir, const std::string& extension) {
    fs::path found;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == extension) {
            EXPECT_TRUE(found.empty()) << "more than one " << extension;
            found = e.path();
        }
    return found;
}

std::vector<int16_t> dataOf(const fs::path& p, size_t header) { return bmtest::asSamples(bmtest::readBytes(p), header); }

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class IQConvertTest : public ::testing::Test {
protected:
    bmtest::TempDir tmp;
    fs::path dir = tmp.path();
};

}  // namespace

// WAV → SigMF → RF64, WAV → .cs16 → (sox) …: every hop keeps the samples and the metadata.
TEST_F(IQConvertTest, ConvertsBetweenFormatsBitExact) {
    // Three blocks and a part of one: the part is converted too.
    const auto samples = bmtest::iqPattern(3 * kBlock + 500);
    bmtest::writeBytes(dir / "in.wav", bmtest::auxiWav(2'000'000, 14.2e6, samples));
    const std::vector<int16_t>& whole = samples;

    Tool toSigMF({"--format", "sigmf", "--author", "Ada", (dir / "in.wav").string(), (dir / "sigmf").string()});
    EXPECT_EQ(toSigMF.wait(), 0) << toSigMF.output();
    EXPECT_NE(toSigMF.output().find("bm-iqconvert: 49652 samples written to"), std::string::npos) << toSigMF.output();
    const fs::path data = onlyFile(dir / "sigmf", ".sigmf-data");
    ASSERT_FALSE(data.empty());
    EXPECT_NE(data.filename().string().find("_14200000Hz_2000000sps"), std::string::npos);
    EXPECT_EQ(dataOf(data, 0), whole);

    Tool toRF64({"--format", "rf64", fs::path(data).replace_extension("sigmf-meta").string(), (dir / "rf64").string()});
    EXPECT_EQ(toRF64.wait(), 0) << toRF64.output();
    const fs::path rf64 = onlyFile(dir / "rf64", ".rf64");
    ASSERT_FALSE(rf64.empty());
    EXPECT_NE(rf64.filename().string().find("_14200000Hz_2000000sps"), std::string::npos);
    EXPECT_EQ(dataOf(rf64, 160), whole);

    Tool toRaw({"--format", "cs16", "--segment-mb", "0.131072", (dir / "in.wav").string(), (dir / "raw").string()});
    EXPECT_EQ(toRaw.wait(), 0) << toRaw.output();
    std::vector<int16_t> joined;
    std::vector<fs::path> parts;
    for (auto& e : fs::directory_iterator(dir / "raw")) parts.push_back(e.path());
    std::sort(parts.begin(), parts.end());
    ASSERT_EQ(parts.size(), 2u);  // two blocks per segment: _001 and _002
    for (auto& p : parts) {
        const auto d = dataOf(p, 0);
        joined.insert(joined.end(), d.begin(), d.end());
    }
    EXPECT_EQ(joined, whole);
}

// WAV → .wv → BIQ (16-bit mantissas) and back to WAV: the .wv and BIQ outputs are read by the
// independent readers and by the player, and the samples come through unchanged.
TEST_F(IQConvertTest, WritesWVAndBIQThatReadBackBitExact) {
    // No -32768: a BIQ block holding it needs one more exponent step, which costs the last bit.
    auto samples = bmtest::iqPattern(8 * kBlock + 100);
    std::replace(samples.begin(), samples.end(), int16_t{-32768}, int16_t{-32767});
    // 1.3 s of replay, so that a recorder starting a loaded moment after its player still finds
    // whole blocks (at 1 MS/s the input lasts 131 ms, and a late start could record nothing).
    bmtest::writeBytes(dir / "in.wav", bmtest::auxiWav(100'000, 7.1e6, samples));
    const std::vector<int16_t>& whole = samples;

    Tool toWV({"--format", "wv", "--ref-level", "-10", (dir / "in.wav").string(), (dir / "wv").string()});
    EXPECT_EQ(toWV.wait(), 0) << toWV.output();
    const fs::path wv = onlyFile(dir / "wv", ".wv");
    ASSERT_FALSE(wv.empty());
    const auto peer = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/wv_read.py", wv.string(),
                                       (dir / "wv.raw").string()});
    EXPECT_EQ(peer.exitCode, 0) << peer.output;
    EXPECT_EQ(dataOf(dir / "wv.raw", 0), whole);

    // A .wv input in capitals, replayed through the player into BIQ.
    const fs::path caps = dir / "wv" / "INPUT.WV";
    fs::rename(wv, caps);
    Tool toBIQ({"--format", "biq", "--mantissa-bits", "16", "--realtime", caps.string(), (dir / "biq").string()});
    EXPECT_EQ(toBIQ.wait(), 0) << toBIQ.output();
    const fs::path biq = onlyFile(dir / "biq", ".biq");
    ASSERT_FALSE(biq.empty());
    const auto biqPeer = bmtest::runPeer({"/usr/bin/python3", BM_SOURCE_DIR "/tests/files/peers/biq_read.py", biq.string()});
    EXPECT_EQ(biqPeer.exitCode, 0) << biqPeer.output;

    Tool back({"--format", "wav", "--realtime", biq.string(), (dir / "back").string()});
    EXPECT_EQ(back.wait(), 0) << back.output();
    const fs::path wav = onlyFile(dir / "back", ".wav");
    ASSERT_FALSE(wav.empty());
    const auto got = dataOf(wav, 124);
    ASSERT_FALSE(got.empty());
    // A realtime recording starts just after the player: an unbroken run of the input.
    const auto at = std::search(whole.begin(), whole.end(), got.begin(), got.begin() + 2);
    ASSERT_NE(at, whole.end());
    const size_t n = std::min(got.size(), static_cast<size_t>(whole.end() - at));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), at));
    // Beyond the input only the zeros that complete the BIQ file's last block.
    EXPECT_LT(got.size() - n, 2u * 256);
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(n), got.end(), [](int16_t v) { return v == 0; }));

    Tool noFast({"--format", "wav", biq.string(), (dir / "fast").string()});
    EXPECT_EQ(noFast.wait(), 2);
    EXPECT_NE(noFast.output().find("bm-iqconvert: BIQ input needs --realtime"), std::string::npos) << noFast.output();
}

// Each format a recorder writes, RF64 and .cs16 included (which the player does not open), is
// read back by the tool: WAV → FORMAT → WAV gives the samples, the rate and the centre again,
// segment by segment for a continuous recording.
TEST_F(IQConvertTest, ReadsBackWhatEachRecorderWrites) {
    const auto samples = bmtest::iqPattern(3 * kBlock + 500);
    bmtest::writeBytes(dir / "in.wav", bmtest::auxiWav(2'000'000, 14.2e6, samples));
    struct Case {
        const char* format;
        const char* extension;  // of the file the conversion back starts from
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"wav", ".wav", {}},
        {"rf64", ".rf64", {}},
        {"rf64", ".rf64", {"--segment-mb", "0.131072"}},  // two blocks a segment: _001 and _002
        {"sigmf", ".sigmf-meta", {}},
        {"cs16", ".cs16", {}},
        {"cs16", ".cs16", {"--segment-mb", "0.131072"}},
        {"wv", ".wv", {}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.options.empty() ? "" : " in segments"));
        const fs::path recorded = dir / ("rec" + std::to_string(++run));
        std::vector<std::string> args{"--format", c.format};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {(dir / "in.wav").string(), recorded.string()});
        Tool record(args);
        ASSERT_EQ(record.wait(), 0) << record.output();

        std::vector<int16_t> back;
        int segment = 0;
        for (const fs::path& file : filesIn(recorded)) {
            if (file.extension() != c.extension) continue;
            const fs::path out = dir / ("back" + std::to_string(run) + "_" + std::to_string(++segment));
            Tool convert({file.string(), out.string()});
            ASSERT_EQ(convert.wait(), 0) << convert.output();
            const fs::path wav = onlyFile(out, ".wav");
            ASSERT_FALSE(wav.empty());
            const auto info = readIQFileInfo(wav);
            ASSERT_TRUE(info);
            EXPECT_EQ(info->sampleRate, 2'000'000);
            EXPECT_EQ(info->centerFrequency, 14.2e6);
            const auto part = dataOf(wav, kWAVHeaderSize);
            back.insert(back.end(), part.begin(), part.end());
        }
        EXPECT_EQ(segment, c.options.empty() ? 1 : 2);
        EXPECT_EQ(back, samples);
    }

    // An RF64 recording cut short before its sizes were written: the samples that are there.
    const auto head = makeRF64Header(48'000, 7.1e6, currentTimeRecord());
    std::vector<uint8_t> cut(head.begin(), head.end());
    const auto part = bmtest::head(samples, 1000);
    const auto partBytes = bmtest::asBytes(part);
    cut.insert(cut.end(), partBytes.begin(), partBytes.end());
    bmtest::writeBytes(dir / "cut.rf64", cut);
    Tool convert({(dir / "cut.rf64").string(), (dir / "cut").string()});
    ASSERT_EQ(convert.wait(), 0) << convert.output();
    EXPECT_NE(convert.output().find("bm-iqconvert: Header declares 0 data bytes, the file holds 4000: playing the 1000 whole samples present"),
              std::string::npos) << convert.output();
    EXPECT_EQ(dataOf(onlyFile(dir / "cut", ".wav"), kWAVHeaderSize), part);
}

// An RF64 file another program wrote (ffmpeg, no auxi chunk) reads as well; the WAV made of it
// is what sox reads.
TEST_F(IQConvertTest, ReadsAnRF64FileFfmpegWrites) {
    const auto samples = bmtest::iqPattern(20'000);
    bmtest::writeBytes(dir / "in.raw", bmtest::asBytes(samples));
    const auto ffmpeg = bmtest::runPeer({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar", "48000",
                                         "-ac", "2", "-i", (dir / "in.raw").string(), "-bitexact", "-f", "wav", "-rf64",
                                         "always", (dir / "peer.rf64").string()});
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.output;
    const auto peer = bmtest::readBytes(dir / "peer.rf64");
    ASSERT_GE(peer.size(), 4u);
    ASSERT_EQ(std::string(peer.begin(), peer.begin() + 4), "RF64");
    Tool convert({"--center-frequency", "7100000", (dir / "peer.rf64").string(), (dir / "out").string()});
    ASSERT_EQ(convert.wait(), 0) << convert.output();
    const fs::path wav = onlyFile(dir / "out", ".wav");
    ASSERT_FALSE(wav.empty());
    EXPECT_NE(wav.filename().string().find("_7100000Hz_48000sps"), std::string::npos) << wav;
    EXPECT_EQ(bmtest::soxSamples({"-t", "wav", wav.string()}, dir / "out.raw"), samples);
}

TEST_F(IQConvertTest, RefusesBadUse) {
    bmtest::writeBytes(dir / "in.wav", bmtest::auxiWav(48000, 0, bmtest::iqPattern(100)));
    bmtest::writeBytes(dir / "wav.rf64", bmtest::auxiWav(48000, 0, bmtest::iqPattern(100)));
    bmtest::writeBytes(dir / "capture.cs16", bmtest::asBytes(bmtest::iqPattern(100)));
    const std::string kEmptyCS16 = "IQ_20240315_142501_14200000Hz_2000000sps.cs16";
    bmtest::writeText(dir / kEmptyCS16, "");
    struct Case { std::vector<std::string> args; int exit; std::string says; };
    const std::vector<Case> cases = {
        {{}, 2, "expected INPUT and OUTPUT_FOLDER"},
        {{"--format", "mp3", "a", "b"}, 2, "unknown format: mp3"},
        {{"--loop", "a", "b"}, 2, "--loop and --swap-iq need --realtime"},
        {{"--lat", "nan", "--lon", "1", "a", "b"}, 2, "--lat: not a valid number: nan"},
        {{"--lat", "91", "--lon", "1", "a", "b"}, 2, "--lat and --lon go together"},
        {{"--prefix", "../x", "a", "b"}, 2, "--prefix must be a plain name"},
        {{(dir / "missing.wav").string(), (dir / "out").string()}, 1,
         "bm-iqconvert: cannot open " + (dir / "missing.wav").string() + ": Failed to open file: No such file or directory"},
        // Recordings the tool cannot read say why, RF64 and .cs16 files as well.
        {{(dir / "wav.rf64").string(), (dir / "out").string()}, 1,
         "bm-iqconvert: cannot open " + (dir / "wav.rf64").string() + ": Not a valid RF64 file"},
        {{(dir / "capture.cs16").string(), (dir / "out").string()}, 1,
         "bm-iqconvert: cannot open " + (dir / "capture.cs16").string() +
             ": No rate in the file name: a .cs16 file carries its centre and rate in its name, as the recorder "
             "writes it (PREFIX_date_time_<Hz>Hz_<rate>sps.cs16)"},
        {{(dir / kEmptyCS16).string(), (dir / "out").string()}, 1, "No playable samples in file"},
        {{"--realtime", (dir / kEmptyCS16).string(), (dir / "out").string()}, 2,
         "bm-iqconvert: RF64 and .cs16 input is converted without --realtime (the file player plays neither)"},
        {{"--realtime", (dir / "wav.rf64").string(), (dir / "out").string()}, 2, "converted without --realtime"},
        {{(dir / "in.wav").string(), ""}, 1, "WAVRecorder: No recording folder"},
        // An output that names a file: a recording's name, or a file that is there.
        {{"--format", "rf64", (dir / "in.wav").string(), (dir / "out.rf64").string()}, 2,
         "OUTPUT_FOLDER names a file: " + (dir / "out.rf64").string() +
             " (the recording is written into a folder under a name of its own: give a folder, and --format rf64 for that format)"},
        {{(dir / "in.wav").string(), (dir / "OUT.SIGMF-META").string()}, 2, "and --format sigmf for that format"},
        {{(dir / "in.wav").string(), (dir / "in.wav").string()}, 2,
         "OUTPUT_FOLDER names a file: " + (dir / "in.wav").string() + " (the recording"},
    };
    for (const auto& c : cases) {
        Tool t(c.args);
        EXPECT_EQ(t.wait(), c.exit) << t.output();
        EXPECT_NE(t.output().find(c.says), std::string::npos) << t.output();
    }
    // Nothing was made of the names refused, and the input is untouched.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out.rf64"));
    EXPECT_FALSE(fs::exists(dir / "OUT.SIGMF-META"));
    EXPECT_TRUE(fs::is_regular_file(dir / "in.wav"));

    // A folder that is there keeps taking recordings, whatever its name.
    fs::create_directory(dir / "kept.wav");
    Tool kept({(dir / "in.wav").string(), (dir / "kept.wav").string()});
    EXPECT_EQ(kept.wait(), 0) << kept.output();
    EXPECT_FALSE(onlyFile(dir / "kept.wav", ".wav").empty());
}

// A realtime recording stopped by SIGTERM: the program finishes the file before it exits, and
// the file is a complete WAV holding a contiguous run of the looping input.
TEST_F(IQConvertTest, SIGTERMLeavesAPlayableRecording) {
    const int64_t n = 24'000;  // 0.5 s at 48 kS/s, looped
    const auto samples = bmtest::iqPattern(static_cast<size_t>(n));
    bmtest::writeBytes(dir / "in.wav", bmtest::auxiWav(48'000, 7.1e6, samples));
    Tool t({"--realtime", "--loop", (dir / "in.wav").string(), (dir / "out").string()});
    ASSERT_TRUE(t.waitFor("WAVRecorder: Started recording to")) << t.output();
    ASSERT_TRUE(t.waitFor("WAVFilePlayer: Looping back to start")) << t.output();
    // At least one whole block has reached the file (0.34 s of samples).
    const fs::path wav = onlyFile(dir / "out", ".wav");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (fs::file_size(wav) < 124 + 4 * kBlock && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait(), 0) << t.output();
    EXPECT_NE(t.output().find("bm-iqconvert: stop requested, finishing the recording"), std::string::npos);

    const auto bytes = bmtest::readBytes(wav);
    ASSERT_GE(bytes.size(), 124u + 4 * kBlock);
    EXPECT_EQ(bmtest::le32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bmtest::le32(bytes, 120), bytes.size() - 124);
    EXPECT_EQ((bytes.size() - 124) % 4, 0u);  // whole samples, the part of a block at the stop included

    WAVFilePlayer player(1 << 20);
    const auto info = player.open(wav);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 48000);
    EXPECT_EQ(info->centerFrequency, 7.1e6);
    // The recording starts wherever the replay was; from there it follows the input exactly.
    const auto rec = dataOf(wav, 124);
    size_t offset = 0;
    while (offset < static_cast<size_t>(n) && (samples[2 * offset] != rec[0] || samples[2 * offset + 1] != rec[1]))
        ++offset;
    ASSERT_LT(offset, static_cast<size_t>(n));
    for (size_t k = 0; k < rec.size() / 2; ++k) {
        const size_t s = (offset + k) % static_cast<size_t>(n);
        ASSERT_EQ(rec[2 * k], samples[2 * s]) << k;
        ASSERT_EQ(rec[2 * k + 1], samples[2 * s + 1]) << k;
    }
}
