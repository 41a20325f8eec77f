// The quiet header read of each recording format: what the file browser shows of a file is what
// the player would open, read without a player, without a log line and without keeping a file.
#include "files/iq_file_header.h"
#include "files/iq_file_reader.h"
#include "files/wav_file_player.h"
#include "support/log_capture.h"
#include "support/program.h"

#include "files/file_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

namespace fs = std::filesystem;
using bmtest::writeBytes;
using bmtest::writeText;

// A BIQ file of `blocks` blocks of silence.
std::vector<uint8_t> biqFile(double rate, double cf, int blocks, bool truncated = false) {
    // The last argument is the number of complex samples in a block: 100 blocks of 256 at 256000 a
    // second give the 0.1 s expected below.
    BIQHeader h = BIQHeader::make(rate, cf, 6, 256);
    // The header claims the full number of blocks even for a truncated file, which then holds one
    // block less than it says. `truncated` needs at least one block.
    h.dataBytes = uint64_t(blocks) * h.blockStride;
    const auto head = h.serialized();
    std::vector<uint8_t> out(head.begin(), head.end());
    out.resize(h.headerBytes, 0);
    out.resize(out.size() + (truncated ? blocks - 1 : blocks) * h.blockStride, 0);
    return out;
}

// Counts the entries Linux lists for this process. The listing's own descriptor is counted too,
// but equally in both calls, so two counts can be compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(IQFileHeaderRead, GivesWhatThePlayerWouldOpenQuietly) {
    // Two 16-bit values make 4 bytes a sample, so the 500,000 samples written below last 0.25 s at
    // 2 MHz.
    const std::string meta = R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2000000}, )"
                             R"("captures": [{"core:frequency": 14200000}]})";
    struct Case {
        const char* name;
        const char* file;  // the file read; written by `write` into an empty folder
        std::function<void(const fs::path& dir)> write;
        std::optional<double> duration;
    };
    // No duration means that both the quiet read and the player must refuse the file.
    const std::vector<Case> cases = {
        {"recorder's WAV", "a.wav",
         [](const fs::path& d) { writeBytes(d / "a.wav", bmtest::auxiWav(48000, 7.1e6, bmtest::iqPattern(24000))); }, 0.5},
        {"WAV cut short", "cut.WAV",
         [](const fs::path& d) {
             // The header still promises 4000 samples, 0.5 s, after half of them are cut off. The
             // duration has to follow the 2000 samples present: 2000 / 8000 = 0.25 s.
             auto b = bmtest::plainWav(8000, bmtest::iqPattern(4000));
             b.resize(b.size() - 4 * 2000);
             writeBytes(d / "cut.WAV", b);
         },
         0.25},
        {"not RIFF", "text.wav", [](const fs::path& d) { writeText(d / "text.wav", "not a recording at all"); }, std::nullopt},
        {"RIFF without a format", "bad.wav", [](const fs::path& d) { writeText(d / "bad.wav", std::string("RIFF\x24\0\0\0WAVEfmt nonsense", 24)); },
         std::nullopt},
        {"mono WAV", "mono.wav",
         [](const fs::path& d) {
             // A well-formed file apart from its single channel, so the refusal comes from the
             // channel count and not from broken chunks.
             std::vector<uint8_t> chunks;
             bmtest::appendChunk(chunks, "fmt ", bmtest::fmtBody(1, 1, 48000, 16));
             bmtest::appendChunk(chunks, "data", std::vector<uint8_t>(400, 0));
             writeBytes(d / "mono.wav", bmtest::riffWave(chunks));
         },
         std::nullopt},
        {"empty file", "empty.wav", [](const fs::path& d) { writeText(d / "empty.wav", ""); }, std::nullopt},
        {"SigMF by its metadata", "p.sigmf-meta",
         [&](const fs::path& d) {
             writeText(d / "p.sigmf-meta", meta);
             writeBytes(d / "p.sigmf-data", std::vector<uint8_t>(4 * 500'000, 0));
         },
         0.25},
        {"SigMF by its data", "p.sigmf-data",
         [&](const fs::path& d) {
             writeText(d / "p.sigmf-meta", meta);
             writeBytes(d / "p.sigmf-data", std::vector<uint8_t>(4 * 500'000, 0));
         },
         0.25},
        {"SigMF without data", "q.sigmf-meta", [&](const fs::path& d) { writeText(d / "q.sigmf-meta", meta); }, std::nullopt},
        {"BIQ", "r.biq", [](const fs::path& d) { writeBytes(d / "r.biq", biqFile(256'000, 14.2e6, 100)); }, 0.1},
        {"BIQ truncated", "t.biq", [](const fs::path& d) { writeBytes(d / "t.biq", biqFile(256'000, 14.2e6, 100, true)); },
         99 * 256 / 256'000.0},
        {"BIQ without blocks", "z.biq", [](const fs::path& d) { writeBytes(d / "z.biq", biqFile(256'000, 14.2e6, 0)); },
         std::nullopt},
        {"not .wv", "x.wv", [](const fs::path& d) { writeText(d / "x.wv", "{TYPE: nothing}"); }, std::nullopt},
        {"missing", "gone.wav", [](const fs::path&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: the SigMF case without data must not find a data file left
        // by another.
        bmtest::TempDir dir;
        c.write(dir.path());
        const fs::path p = fs::path(dir.path()) / c.file;

        // Counted before the capture opens and again after it has closed, so whatever the capture
        // itself uses does not show in the difference.
        const std::size_t fds = openDescriptors();
        std::optional<WAVFileInfo> read;
        {
            // The inner scope ends this capture before the second one begins, which keeps the
            // silent read apart from the opener that logs.
            bmtest::LogCapture log;
            read = readIQFileInfo(p);
            // The message is evaluated only when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        }
        EXPECT_EQ(openDescriptors(), fds) << "a file left open";
        // A mismatch ends the whole test, not just this case. Past this line a result that was
        // read has an expected duration to compare with.
        ASSERT_EQ(read.has_value(), c.duration.has_value());
        if (read) {
            EXPECT_NEAR(read->duration, *c.duration, 1e-9);
        }

        // The player's opener agrees, field by field, and is the one that speaks.
        bmtest::LogCapture log;
        // A small ring will do, because the file is opened and not played.
        WAVFilePlayer player(1024);
        const auto opened = openIQFile(player, p);
        ASSERT_EQ(opened.has_value(), read.has_value());
        // The opener has to log in either case, on success as well as on refusal.
        EXPECT_FALSE(log.lines().empty());
        // Both refused the file, so there are no fields to compare.
        if (!opened) continue;
        EXPECT_EQ(opened->sampleRate, read->sampleRate);
        EXPECT_EQ(opened->centerFrequency, read->centerFrequency);
        EXPECT_EQ(opened->totalComplexSamples, read->totalComplexSamples);
        EXPECT_EQ(opened->dataStartOffset, read->dataStartOffset);
        EXPECT_EQ(opened->dataSize, read->dataSize);
        EXPECT_EQ(opened->hasAuxi, read->hasAuxi);
    }
}

}  // namespace
}  // namespace bm
