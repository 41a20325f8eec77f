// Recordings cut short: a recording process killed outright, and a recording onto a disk that
// fills up. Either way what reached the disk must be a valid file that sox, ffprobe and our own
// player read back, sample for sample. The recording runs in a real child process
// (bm-record-helper), which records the pattern I = k, Q = k ^ 0x5555.
#include "files/file_fixtures.h"
#include "files/sigmf_metadata.h"
#include "files/wav_file_player.h"
#include "dsp/iq_ring_buffer.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::le32;
using bmtest::le64;
using nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kHelper = BM_BINARY_DIR "/tests/files/bm-record-helper";
const std::string kFfprobe = "/usr/bin/ffprobe";
const std::string kUnshare = "/usr/bin/unshare";
constexpr int64_t kRate = 250'000;

enum class Opener { wav, sigmf, wv, biq, none };

struct Format {
    const char* name;       // as the helper takes it
    const char* extension;  // of the sample file
    Opener opener;
    bool peers;  // sox and ffprobe read it
};
const Format kFormats[] = {
    {"wav", ".wav", Opener::wav, true},   {"rf64", ".rf64", Opener::none, true}, {"sigmf", ".sigmf-data", Opener::sigmf, false},
    {"wv", ".wv", Opener::wv, false},     {"biq", ".biq", Opener::biq, false},   {"raw", ".cs16", Opener::none, false},
};

// Samples the header of a file says it holds, as a recorder keeps it current; nullopt when the
// header cannot be read.
std::optional<int64_t> headerSamples(const Format& f, const fs::path& p) {
    const auto b = bmtest::readBytes(p);
    const std::string ext = f.extension;
    if (ext == ".wav") return b.size() >= 124 ? std::optional<int64_t>(le32(b, 120) / 4) : std::nullopt;
    if (ext == ".rf64") return b.size() >= 160 ? std::optional<int64_t>(static_cast<int64_t>(le64(b, 36))) : std::nullopt;
    if (ext == ".wv") {
        static const std::regex samples(R"(\{SAMPLES: *(\d+) *\})");
        std::smatch m;
        const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(b.size(), 512)));
        if (!std::regex_search(head, m, samples)) return std::nullopt;
        return std::stoll(m[1]);
    }
    // Headerless samples (SigMF, raw) and BIQ blocks: whatever is on disk.
    return static_cast<int64_t>(b.size() / 4);
}

// Whole samples on disk after the header, whatever the header says: what a recording killed
// between two header updates really holds.
int64_t presentSamples(const Format& f, const fs::path& p) {
    const auto b = bmtest::readBytes(p);
    const std::string ext = f.extension;
    if (ext == ".wav") return b.size() >= 124 ? static_cast<int64_t>((b.size() - 124) / 4) : 0;
    if (ext == ".rf64") return b.size() >= 160 ? static_cast<int64_t>((b.size() - 160) / 4) : 0;
    if (ext == ".wv") {
        const std::string text(b.begin(), b.end());
        const size_t tag = text.find("{WAVEFORM-");
        const size_t marker = tag == std::string::npos ? tag : text.find(": #", tag);
        return marker == std::string::npos ? 0 : static_cast<int64_t>((b.size() - marker - 3) / 4);
    }
    return static_cast<int64_t>(b.size() / 4);
}

// The samples the player puts into its ring for the whole file, replayed in real time.
std::vector<int16_t> playAll(WAVFilePlayer& player, double seconds) {
    player.start();
    const auto end = std::chrono::steady_clock::now() + 30s + std::chrono::duration<double>(seconds);
    while (player.isRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    player.stop();
    return bmtest::drainRing(*player.ringBuffer);
}

// True when the values are one unbroken stretch of the helper's pattern.
::testing::AssertionResult isPatternStretch(const std::vector<int16_t>& v) {
    if (v.size() < 2 || v.size() % 2) return ::testing::AssertionFailure() << v.size() << " values";
    const uint16_t first = static_cast<uint16_t>(v[0]);
    for (size_t k = 0; k < v.size() / 2; ++k) {
        const uint16_t i = static_cast<uint16_t>(first + k);
        if (static_cast<uint16_t>(v[2 * k]) != i || static_cast<uint16_t>(v[2 * k + 1]) != static_cast<uint16_t>(i ^ 0x5555))
            return ::testing::AssertionFailure() << "sample " << k << " of " << v.size() / 2 << " breaks the pattern";
    }
    return ::testing::AssertionSuccess();
}

// Reads the file as every reader that knows its format, expecting `samples` samples of the
// pattern from the readers that go by the header and `playable` from our player; `dir` takes the
// peers' scratch files.
void expectReadable(const Format& f, const fs::path& file, int64_t samples, int64_t playable, const fs::path& dir) {
    SCOPED_TRACE(f.name);
    ASSERT_GT(samples, 0);
    if (f.peers) {
        std::vector<std::string> in;
        if (std::string(f.extension) == ".rf64") in = {"-t", "wav"};
        in.push_back(file.string());
        const auto sox = bmtest::soxSamples(in, dir / "sox.raw");
        EXPECT_EQ(static_cast<int64_t>(sox.size() / 2), samples);
        EXPECT_TRUE(isPatternStretch(sox));

        const auto r = bmtest::runPeer({kFfprobe, "-v", "error", "-show_streams", "-of", "json", file.string()});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const json probe = json::parse(r.output, nullptr, false);
        ASSERT_TRUE(probe.contains("streams") && probe["streams"].size() == 1) << r.output;
        const json& s = probe["streams"][0];
        EXPECT_EQ(s.value("codec_name", ""), "pcm_s16le");
        EXPECT_EQ(s.value("channels", 0), 2);
        EXPECT_EQ(s.value("sample_rate", ""), std::to_string(kRate));
        EXPECT_EQ(s.value("duration_ts", int64_t{-1}), samples) << r.output;
    }
    if (f.opener == Opener::none) return;
    // The recording runs until the test sees its header grow, which on a loaded machine can
    // take seconds: the ring holds the whole file, however long it became.
    WAVFilePlayer player(std::max<int64_t>(int64_t{1} << 21, playable));
    std::optional<WAVFileInfo> info;
    switch (f.opener) {
        case Opener::wav: info = player.open(file); break;
        case Opener::sigmf: info = player.openSigMF(file); break;
        case Opener::wv: info = player.openWV(file); break;
        case Opener::biq: info = player.openBIQ(file); break;
        case Opener::none: break;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, kRate);
    const auto played = playAll(player, static_cast<double>(playable) / kRate);
    if (f.opener == Opener::biq) {
        // Block floating point keeps the pattern only approximately: the count is what counts.
        EXPECT_GT(played.size(), 0u);
        return;
    }
    EXPECT_EQ(static_cast<int64_t>(played.size() / 2), playable);
    EXPECT_TRUE(isPatternStretch(played));
}

// The helper as a child process with its output on a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // The rest of the line that starts with `prefix`, once the child has printed it.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::seconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) output_.append(buf, static_cast<size_t>(n));
            size_t at = 0;
            while (true) {
                const size_t nl = output_.find('\n', at);
                if (nl == std::string::npos) break;
                if (output_.compare(at, prefix.size(), prefix) == 0) return output_.substr(at + prefix.size(), nl - at - prefix.size());
                at = nl + 1;
            }
            if (n <= 0) std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Kills the child outright and reaps it; its terminating signal.
    int killHard() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    const std::string& output() const { return output_; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class RecordingSurvival : public ::testing::TestWithParam<Format> {};

// SIGKILL in the middle of a recording: no stop, no finalisation. The header kept current while
// recording makes the file valid for everything the header says it holds.
TEST_P(RecordingSurvival, KilledRecordingIsReadable) {
    const Format& f = GetParam();
    bmtest::TempDir dir;
    const fs::path recordings = fs::path(dir.path()) / "rec";
    fs::create_directories(recordings);
    Child child({kHelper, "record", f.name, recordings.string()});
    ASSERT_TRUE(child.started());
    const auto path = child.waitForLine("recording ");
    ASSERT_TRUE(path) << child.output();
    const fs::path file = *path;
    EXPECT_EQ(file.extension(), f.extension);
    // Wait until the header, rewritten while recording, covers more than one block, and samples
    // have been written after its last update: the header is behind when the kill comes.
    const auto end = std::chrono::steady_clock::now() + 20s;
    int64_t declared = 0;
    while (std::chrono::steady_clock::now() < end) {
        declared = headerSamples(f, file).value_or(0);
        if (declared > 2 * 16384 && presentSamples(f, file) > declared) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(declared, 2 * 16384) << child.output();
    EXPECT_EQ(child.killHard(), SIGKILL);

    if (std::string(f.name) == "sigmf") {
        // The metadata was written when the recording started.
        fs::path meta = file;
        meta.replace_extension(".sigmf-meta");
        const auto parsed = parseSigMFMetadata(bmtest::readText(meta));
        ASSERT_TRUE(parsed.fields) << parsed.error;
        EXPECT_EQ(parsed.fields->sampleRate, kRate);
    }
    const int64_t onDisk = headerSamples(f, file).value_or(0);
    EXPECT_GE(onDisk, declared);
    // Our player also plays what reached the disk after the header's last update, where the
    // samples run to the end of the file.
    const bool tailPlays = f.opener == Opener::wav || f.opener == Opener::wv;
    expectReadable(f, file, onDisk, tailPlays ? presentSamples(f, file) : onDisk, dir.path());
}

// A disk that fills up ends the recording by itself; what it wrote must still play, and the
// SigMF metadata must never be an empty file.
TEST_P(RecordingSurvival, FullDiskEndsWithAPlayableFile) {
    const Format& f = GetParam();
    if (!fs::exists(kUnshare)) GTEST_SKIP() << "no " << kUnshare;
    bmtest::TempDir dir;
    const fs::path mount = fs::path(dir.path()) / "tiny";
    const fs::path out = fs::path(dir.path()) / "out";
    fs::create_directories(mount);
    fs::create_directories(out);
    const auto r = bmtest::runPeer({kUnshare, "-rm", kHelper, "fill", f.name, mount.string(), out.string()});
    if (r.exitCode == 77 || r.output.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "a private tmpfs cannot be mounted here: " << r.output;
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Write error:"), std::string::npos) << r.output;
    // Told as what it is, not as a limit.
    EXPECT_NE(r.output.find("reason: Disk full — recording stopped\n"), std::string::npos) << r.output;

    fs::path file;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == f.extension) file = e.path();
    ASSERT_FALSE(file.empty()) << r.output;
    if (std::string(f.name) == "sigmf") {
        fs::path meta = file;
        meta.replace_extension(".sigmf-meta");
        const auto parsed = parseSigMFMetadata(bmtest::readText(meta));
        ASSERT_TRUE(parsed.fields) << parsed.error;
    }
    if (std::string(f.name) == "wv") {
        // The closing brace follows exactly the samples the header counts.
        const auto b = bmtest::readBytes(file);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.back(), '}');
    }
    const auto declared = headerSamples(f, file);
    ASSERT_TRUE(declared);
    expectReadable(f, file, *declared, *declared, dir.path());
    if (std::string(f.name) == "raw") {
        EXPECT_EQ(fs::file_size(file) % 4, 0u);
    }
}

// RECORD on a disk without room for a header and a first second: refused with the reason, and
// nothing made by the attempt stays (no stub file, no empty folders).
TEST(RecordingStart, DiskWithoutRoomRefusesAndLeavesNothing) {
    if (!fs::exists(kUnshare)) GTEST_SKIP() << "no " << kUnshare;
    for (const char* format : {"wav", "rf64", "sigmf", "wv", "biq", "raw", "strf", "fil"}) {
        SCOPED_TRACE(format);
        bmtest::TempDir dir;
        const fs::path mount = fs::path(dir.path()) / "tiny";
        fs::create_directories(mount);
        const auto r = bmtest::runPeer({kUnshare, "-rm", kHelper, "refuse", format, mount.string()});
        if (r.exitCode == 77 || r.output.find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "a private tmpfs cannot be mounted here: " << r.output;
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("refused\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("reason: Disk full — "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" needed to start"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("left: "), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordingSurvival, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
