// Byte layouts of the WAV and RF64 headers and the WAVE chunk walk.
#include "files/wav_header.h"

#include "files/file_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace bm;
using bmtest::le16;
using bmtest::le32;
using bmtest::le64;

namespace {

// std::tm counts years from 1900, months from 0 and weekdays from Sunday as 0, so the struct holds
// 124, 2 and 5 for Friday 15 March 2024, 14:25:01. The checks below expect calendar values, which
// proves the conversion is done in makeTimeRecord.
std::tm sampleTime() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;  // March
    t.tm_mday = 15;
    t.tm_wday = 5;  // Friday
    t.tm_hour = 14;
    t.tm_min = 25;
    t.tm_sec = 1;
    return t;
}

}  // namespace

// Each field takes 16 bits, so field i sits at byte 2*i. The weekday comes before the day of the
// month, unlike in std::tm. The last field has no source in std::tm and must be 0.
TEST(WAVHeader, TimeRecordIsEightLittleEndianFields) {
    const TimeRecord r = makeTimeRecord(sampleTime());
    std::vector<uint8_t> b(r.begin(), r.end());
    EXPECT_EQ(le16(b, 0), 2024);
    EXPECT_EQ(le16(b, 2), 3);
    EXPECT_EQ(le16(b, 4), 5);
    EXPECT_EQ(le16(b, 6), 15);
    EXPECT_EQ(le16(b, 8), 14);
    EXPECT_EQ(le16(b, 10), 25);
    EXPECT_EQ(le16(b, 12), 1);
    EXPECT_EQ(le16(b, 14), 0);
}

// Converting a double outside the range of uint32_t is undefined in C++, so the function has to
// limit the value first. 99.9 drops its fraction and gives 99, -5e6 gives 0, 5.8e9 stops at
// 4294967295, and NaN, which fails every ordinary range comparison, must still come out as 0.
TEST(WAVHeader, FrequencyFieldIsTruncatedAndLimited) {
    struct Case { double hz; uint32_t field; };
    for (auto c : {Case{14.2e6, 14200000u}, Case{99.9, 99u}, Case{-5e6, 0u}, Case{5.8e9, 4294967295u},
                   Case{4294967295.0, 4294967295u}, Case{std::nan(""), 0u}}) {
        EXPECT_EQ(frequencyField(c.hz), c.field) << c.hz;
    }
}

// The 124 bytes are 12 for the RIFF form, 24 for "fmt ", 80 for "auxi" (8 + 72) and 8 for the
// "data" chunk header. The RIFF size leaves out its own first 8 bytes, hence 116 while there are
// no samples.
TEST(WAVHeader, OpenedFileHeaderHasEveryFieldInPlace) {
    const TimeRecord start = makeTimeRecord(sampleTime());
    const auto h = makeWAVHeader(2'000'000, 14.2e6, start);
    std::vector<uint8_t> b(h.begin(), h.end());
    ASSERT_EQ(b.size(), 124u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(le32(b, 4), 116u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1);
    EXPECT_EQ(le16(b, 22), 2);
    EXPECT_EQ(le32(b, 24), 2'000'000u);
    // Byte rate is sample rate times the 4-byte frame of two 16-bit channels: 2,000,000 * 4 =
    // 8,000,000.
    EXPECT_EQ(le32(b, 28), 8'000'000u);
    EXPECT_EQ(le16(b, 32), 4);
    EXPECT_EQ(le16(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "auxi");
    EXPECT_EQ(le32(b, 40), 72u);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), b.begin() + 44));
    // The start record fills bytes 44 to 59. The 16 bytes after it stay zero when the file is
    // opened.
    EXPECT_TRUE(std::all_of(b.begin() + 60, b.begin() + 76, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(le32(b, 76), 14'200'000u);
    EXPECT_EQ(le32(b, 80), 14'200'000u);
    EXPECT_EQ(le32(b, 84), 0u);
    EXPECT_EQ(le32(b, 88), 2'000'000u);
    // These 24 zero bytes complete the 72-byte "auxi" body, which began at 44 and so ends at 116,
    // where "data" must start.
    EXPECT_TRUE(std::all_of(b.begin() + 92, b.begin() + 116, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(std::string(b.begin() + 116, b.begin() + 120), "data");
    EXPECT_EQ(le32(b, 120), 0u);
}

// The "ds64" chunk adds 8 + 28 = 36 bytes in front of "fmt ", so later fields sit 36 bytes further
// on than in the plain header: the sample rate moves from 24 to 60, the time record from 44 to 80
// and the data size from 120 to 156.
TEST(WAVHeader, RF64HeaderKeepsFmtAndAuxiBehindDs64) {
    const TimeRecord start = makeTimeRecord(sampleTime());
    const auto h = makeRF64Header(2'000'000, 14.2e6, start);
    std::vector<uint8_t> b(h.begin(), h.end());
    ASSERT_EQ(b.size(), 160u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RF64");
    // In RF64 a 32-bit size of 0xFFFFFFFF sends the reader to the 64-bit value in "ds64".
    EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEds64");
    EXPECT_EQ(le32(b, 16), 28u);
    // The three 64-bit values are the RIFF size, the data size and the sample count, in the order
    // rf64Sizes returns them. They are zero until the file is finalised.
    EXPECT_EQ(le64(b, 20), 0u);
    EXPECT_EQ(le64(b, 28), 0u);
    EXPECT_EQ(le64(b, 36), 0u);
    EXPECT_EQ(le32(b, 44), 0u);
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "fmt ");
    EXPECT_EQ(le32(b, 60), 2'000'000u);
    EXPECT_EQ(le32(b, 64), 8'000'000u);
    EXPECT_EQ(std::string(b.begin() + 72, b.begin() + 76), "auxi");
    EXPECT_TRUE(std::equal(start.begin(), start.end(), b.begin() + 80));
    EXPECT_EQ(le32(b, 112), 14'200'000u);
    EXPECT_EQ(le32(b, 116), 14'200'000u);
    EXPECT_EQ(le32(b, 124), 2'000'000u);
    EXPECT_EQ(std::string(b.begin() + 152, b.begin() + 156), "data");
    EXPECT_EQ(le32(b, 156), 0xFFFFFFFFu);
}

// The RIFF size is the data size plus the header less 8 bytes: 116 for WAV and 152 for RF64. A
// negative byte count becomes 0, and 5,000,000,000 bytes saturate at 4294967295 rather than
// wrapping to a small, plausible size.
TEST(WAVHeader, FinalisedSizes) {
    EXPECT_EQ(wavSizes(65536).riffSize, 65536u + 116);
    EXPECT_EQ(wavSizes(65536).dataSize, 65536u);
    EXPECT_EQ(wavSizes(-1).dataSize, 0u);
    EXPECT_EQ(wavSizes(5'000'000'000LL).dataSize, 4294967295u);
    // 5 GiB is 5,368,709,120 bytes, too many for 32 bits. At 4 bytes per complex sample it makes
    // 1,342,177,280 samples.
    const int64_t big = 5LL * 1024 * 1024 * 1024;
    const auto r = rf64Sizes(big, big / 4);
    std::vector<uint8_t> b(r.begin(), r.end());
    EXPECT_EQ(le64(b, 0), static_cast<uint64_t>(big) + 152);
    EXPECT_EQ(le64(b, 8), static_cast<uint64_t>(big));
    EXPECT_EQ(le64(b, 16), static_cast<uint64_t>(big / 4));
}

// Writer and walker have to agree on the layout. The header is not finalised, so the data offset
// is known while the data size still reads 0.
TEST(WAVHeader, WalkReadsOwnHeader) {
    const auto h = makeWAVHeader(48000, 7.1e6, currentTimeRecord());
    const WAVHeaderFields f = parseWAVHeader(std::span<const uint8_t>(h.data(), h.size()));
    EXPECT_TRUE(f.isRiffWave);
    EXPECT_EQ(f.format, 1);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.sampleRate, 48000u);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_TRUE(f.hasAuxi);
    EXPECT_EQ(f.auxiCenterFrequency, 7'100'000u);
    ASSERT_TRUE(f.dataOffset);
    EXPECT_EQ(*f.dataOffset, 124u);
    EXPECT_EQ(f.dataSize, 0u);
}

TEST(WAVHeader, WalkSkipsOddChunkPadByte) {
    std::vector<uint8_t> chunks;
    bmtest::appendChunk(chunks, "fmt ", bmtest::fmtBody(1, 2, 96000, 16));
    bmtest::appendChunk(chunks, "LIST", std::vector<uint8_t>(7, 'x'));  // odd: one pad byte
    bmtest::appendChunk(chunks, "data", std::vector<uint8_t>(8, 0));
    const auto file = bmtest::riffWave(chunks);
    const WAVHeaderFields f = parseWAVHeader(file);
    ASSERT_TRUE(f.dataOffset);
    // 12 bytes of form header, 24 of "fmt ", 16 of "LIST" (8 + 7 + 1 pad) and the 8-byte "data"
    // header give 60. Without the pad byte the walk would read the next chunk ID one byte early.
    EXPECT_EQ(*f.dataOffset, 12u + 24 + 16 + 8);
    EXPECT_EQ(f.dataSize, 8u);
    EXPECT_FALSE(f.hasAuxi);
}

TEST(WAVHeader, WalkIgnoresWhatLiesBeyondTheProbe) {
    std::vector<uint8_t> chunks;
    // "JUNK" takes 8 + 4090 bytes after the 12-byte form header, so "fmt " would begin at 4110,
    // past the 4096 bytes kept below. The walk has to stop there with its defaults.
    bmtest::appendChunk(chunks, "JUNK", std::vector<uint8_t>(4090, 0));
    bmtest::appendChunk(chunks, "fmt ", bmtest::fmtBody(1, 2, 96000, 16));
    bmtest::appendChunk(chunks, "data", std::vector<uint8_t>(8, 0));
    auto file = bmtest::riffWave(chunks);
    file.resize(4096);
    const WAVHeaderFields f = parseWAVHeader(file);
    EXPECT_EQ(f.format, 0);
    EXPECT_FALSE(f.dataOffset);
}

TEST(WAVHeader, WalkSurvivesHugeChunkSizes) {
    std::vector<uint8_t> chunks;
    // The declared size is far larger than the empty body. In 32-bit arithmetic, 20 + 0xFFFFFFFF
    // plus the pad byte would wrap back to 20, so the next position must be worked out in a wider
    // type.
    bmtest::appendChunk(chunks, "JUNK", {}, 0xFFFFFFFF);
    const auto file = bmtest::riffWave(chunks);
    const WAVHeaderFields f = parseWAVHeader(file);
    EXPECT_TRUE(f.isRiffWave);
    EXPECT_FALSE(f.dataOffset);
}

TEST(WAVHeader, NotRiffWave) {
    for (std::string text : {"", "RIFF", "RIFF\0\0\0\0WAVX", "RF64\xff\xff\xff\xffWAVE"}) {
        std::vector<uint8_t> b(text.begin(), text.end());
        // Input shorter than the 12-byte form header is not a WAVE file. RF64 is reported through
        // its own flag, so isRiffWave stays false for it.
        EXPECT_FALSE(parseWAVHeader(b).isRiffWave) << text;
    }
}

TEST(WAVHeader, UnfinishedDataChunkEndsTheWalk) {
    // A writer that never patched its sizes: everything after the size-0 "data" header is
    // samples, even bytes that happen to read like another chunk.
    std::vector<uint8_t> chunks;
    bmtest::appendChunk(chunks, "fmt ", bmtest::fmtBody(1, 2, 96000, 16));
    bmtest::appendChunk(chunks, "data", {});
    std::vector<uint8_t> samplesLikeChunks;
    bmtest::appendChunk(samplesLikeChunks, "data", std::vector<uint8_t>(8, 1));
    chunks.insert(chunks.end(), samplesLikeChunks.begin(), samplesLikeChunks.end());
    const WAVHeaderFields f = parseWAVHeader(bmtest::riffWave(chunks));
    ASSERT_TRUE(f.dataOffset);
    // The first "data" body starts at 44. A walk that carried on would take the look-alike header
    // there for a chunk and report offset 52 with size 8.
    EXPECT_EQ(*f.dataOffset, 12u + 24 + 8);
    EXPECT_EQ(f.dataSize, 0u);
}

// RF64 walks as WAVE does, with the sizes from its "ds64" chunk: the data size there stands for
// the "data" chunk's 0xFFFFFFFF, and the samples after it are never walked as chunks.
TEST(WAVHeader, RF64WalkTakesTheDataSizeFromDs64) {
    const auto h = makeRF64Header(2'000'000, 14.2e6, currentTimeRecord());
    std::vector<uint8_t> file(h.begin(), h.end());
    const int64_t big = 5LL * 1024 * 1024 * 1024;
    const auto sizes = rf64Sizes(big, big / 4);
    // Overwrites the three zero sizes in place, as finalising a recording would.
    std::copy(sizes.begin(), sizes.end(), file.begin() + kRF64SizesOffset);
    bmtest::appendChunk(file, "data", std::vector<uint8_t>(8, 1));  // samples that read like a chunk

    const WAVHeaderFields f = parseWAVHeader(file);
    EXPECT_TRUE(f.isRF64);
    EXPECT_FALSE(f.isRiffWave);
    EXPECT_EQ(f.sampleRate, 2'000'000u);
    EXPECT_EQ(f.auxiCenterFrequency, 14'200'000u);
    ASSERT_TRUE(f.dataOffset);
    EXPECT_EQ(*f.dataOffset, 160u);
    // The declared size is reported in 64 bits even though this buffer holds just 16 bytes after
    // the header.
    EXPECT_EQ(f.dataSize, static_cast<uint64_t>(big));

    // Opened and never finalised: no size, the samples run to the end.
    EXPECT_EQ(parseWAVHeader(std::vector<uint8_t>(h.begin(), h.end())).dataSize, 0u);
    // Cut inside "ds64" or before "data": what is there, read within its bytes.
    for (size_t n : {12, 20, 30, 44, 100, 156}) {
        // The cuts fall after the form header (12), after the "ds64" chunk header (20), inside the
        // data size (30), before the last "ds64" field (44), inside "auxi" (100) and between the
        // "data" ID and its size (156).
        const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(n));
        const WAVHeaderFields c = parseWAVHeader(cut);
        EXPECT_TRUE(c.isRF64) << n;
        EXPECT_FALSE(c.dataOffset) << n;
        // From 44 on the "ds64" data size is complete, yet it must not be reported while no whole
        // "data" header has been reached.
        EXPECT_EQ(c.dataSize, 0u) << n;
    }
}
