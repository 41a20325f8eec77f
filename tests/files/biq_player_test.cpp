// The file player's BIQ opener and reader: what it accepts and how it replays the blocks, and
// the hostile files it refuses with one clear line (sizes beyond the file, impossible rates,
// metadata that would forge log lines, exponents at the ends of their range).
#include "dsp/iq_ring_buffer.h"
#include "files/biq_codec.h"
#include "files/file_fixtures.h"
#include "files/wav_file_player.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using bmtest::LogCapture;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRing = 1 << 20;

struct BIQFile {
    BIQHeader header = BIQHeader::make(2'000'000, 14.2e6, 6, 256);
    std::string metadata;           // written as given (pad it yourself)
    std::vector<int16_t> samples;   // whole blocks
    std::vector<uint8_t> tail;      // bytes after the blocks
    bool fixMetaBytes = true;       // metaBytes = metadata length
    bool fixDataBytes = true;       // dataBytes = block bytes written
};

// The file's bytes and the samples a decoder gives back for its blocks.
std::pair<std::vector<uint8_t>, std::vector<int16_t>> build(BIQFile f) {
    BIQHeader& h = f.header;
    const int n = h.blockSize;
    const size_t blocks = f.samples.size() / (2 * size_t(n));
    if (f.fixMetaBytes) h.metaBytes = uint32_t(f.metadata.size());
    if (f.fixDataBytes) h.dataBytes = blocks * h.blockStride;
    const auto head = h.serialized();
    std::vector<uint8_t> out(head.begin(), head.end());
    out.resize(h.headerBytes, 0);
    out.insert(out.end(), f.metadata.begin(), f.metadata.end());
    std::vector<int16_t> decoded;
    for (size_t b = 0; b < blocks; ++b) {
        std::vector<uint8_t> block(h.blockStride, 0xEE);  // padding a reader must skip
        biqEncodeBlockInt16(f.samples.data() + 2 * n * b, h.blockSize, h.mantissaBits, block.data());
        out.insert(out.end(), block.begin(), block.end());
        std::vector<int16_t> d(2 * size_t(n));
        biqDecodeBlockInt16(block.data(), h.blockSize, h.mantissaBits, d.data());
        decoded.insert(decoded.end(), d.begin(), d.end());
    }
    out.insert(out.end(), f.tail.begin(), f.tail.end());
    return {out, decoded};
}

class BIQPlayerTest : public ::testing::Test {
protected:
    bmtest::TempDir tmp;
    fs::path path = fs::path(tmp.path()) / "rec.biq";
};

}  // namespace

TEST_F(BIQPlayerTest, OpensAndPlaysTheDecodedBlocks) {
    BIQFile f;
    f.header.startTimeUnixNs = 1'710'512'701'123'456'789;  // 2024-03-15 14:25:01.123 UTC
    f.metadata = "\n {\"core:sample_rate\":2000000} \t ";
    f.metadata.append((8 - f.metadata.size() % 8) % 8, ' ');
    f.samples = bmtest::iqPattern(3 * 256, 3);
    f.tail = {1, 2, 3};  // a trailing partial block after the declared data
    auto [bytes, decoded] = build(f);
    bmtest::writeBytes(path, bytes);

    LogCapture log;
    WAVFilePlayer player(kRing);
    const auto info = player.openBIQ(path);
    ASSERT_TRUE(info) << log.all();
    EXPECT_EQ(info->sampleRate, 2e6);
    EXPECT_EQ(info->centerFrequency, 14.2e6);
    EXPECT_EQ(info->totalComplexSamples, 768);
    EXPECT_DOUBLE_EQ(info->duration, 768 / 2e6);
    EXPECT_EQ(info->dataStartOffset, 64 + f.metadata.size());
    EXPECT_EQ(info->dataSize, 3u * 385);
    EXPECT_TRUE(info->hasAuxi);
    ASSERT_TRUE(player.biqHeader());
    EXPECT_EQ(player.biqTotalBlocks(), 3);
    EXPECT_EQ(player.biqMetadata(), "{\"core:sample_rate\":2000000}");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WAVFilePlayer: Opened .biq — rate=2000000.0 Hz, duration=0.0s, samples=768, "
                               "CF=14200000.0 Hz, b=6 N=256 (1.504 bytes/sample)",
                               "WAVFilePlayer: .biq start time 2024-03-15 14:25:01.123 UTC",
                               "WAVFilePlayer: .biq metadata {\"core:sample_rate\":2000000}"}));

    EXPECT_EQ(bmtest::playToEnd(player), decoded);
    EXPECT_EQ(player.currentFrame(), 768);
    player.stop();  // joins the reader: it logs its exit just after it stops running
    EXPECT_TRUE(log.has("WAVFilePlayer: EOF reached"));
    EXPECT_TRUE(log.has("WAVFilePlayer: .biq reader thread exiting (frame 768)"));

    player.close();
    EXPECT_FALSE(player.fileInfo());
    EXPECT_FALSE(player.biqHeader());
    EXPECT_EQ(player.biqTotalBlocks(), 0);
    EXPECT_TRUE(player.biqMetadata().empty());
}

// Layout variants a reader must follow: a longer header, padding between blocks, no metadata,
// no declared length, data beyond the declared length, a truncated body.
TEST_F(BIQPlayerTest, FollowsTheLayoutTheHeaderDeclares) {
    struct Case {
        const char* name;
        std::function<void(BIQFile&)> setUp;
        int64_t playedBlocks;
        const char* extraLine;  // besides the opened line
    };
    const std::vector<Case> cases = {
        {"header of 128 bytes", [](BIQFile& f) { f.header.headerBytes = 128; f.metadata = "{}      "; }, 4, nullptr},
        {"padded stride", [](BIQFile& f) { f.header.blockStride = 400; f.header.mantissaBits = 6; }, 4, nullptr},
        {"16-bit mantissas", [](BIQFile& f) { f.header = BIQHeader::make(48'000, 0, 16, 256); }, 4, nullptr},
        {"block size 8", [](BIQFile& f) { f.header = BIQHeader::make(48'000, 0, 4, 8); }, 128, nullptr},
        {"dataBytes 0 plays every complete block",
         [](BIQFile& f) { f.fixDataBytes = false; f.header.dataBytes = 0; f.tail.assign(200, 0x55); }, 4, nullptr},
        {"bytes after the declared data are never read",
         [](BIQFile& f) { f.tail.assign(3 * 385, 0x7F); }, 4, nullptr},
        {"truncated body", [](BIQFile& f) {
             f.fixDataBytes = false;
             f.header.dataBytes = 10 * 385;
         }, 4, "WAVFilePlayer: .biq is truncated — playing the 4 complete blocks present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BIQFile f;
        f.samples = bmtest::iqPattern(4 * 256, 5);
        c.setUp(f);
        auto [bytes, decoded] = build(f);
        bmtest::writeBytes(path, bytes);
        LogCapture log;
        WAVFilePlayer player(kRing);
        const auto info = player.openBIQ(path);
        ASSERT_TRUE(info) << log.all();
        EXPECT_EQ(player.biqTotalBlocks(), c.playedBlocks);
        EXPECT_EQ(info->dataStartOffset, f.header.headerBytes + f.metadata.size());
        if (c.extraLine) {
            EXPECT_TRUE(log.has(c.extraLine)) << log.all();
        }
        EXPECT_EQ(log.lines().size(), 1u + (c.extraLine ? 1 : 0) + (f.metadata.empty() ? 0 : 1)) << log.all();
        const auto played = bmtest::playToEnd(player);
        EXPECT_EQ(played, decoded);
        if (f.header.mantissaBits == 16) {
            EXPECT_EQ(played, f.samples);  // no block holds -32768: lossless
        }
    }
}

// The truncation edge case with a half block at the end: 7 of the declared 10 blocks play.
TEST_F(BIQPlayerTest, TruncatedFilePlaysTheCompleteBlocksPresent) {
    BIQFile f;
    f.samples = bmtest::iqPattern(8 * 256, 9);
    f.fixDataBytes = false;
    f.header.dataBytes = 10 * 385;
    auto [bytes, decoded] = build(f);
    bytes.resize(bytes.size() - 385 / 2);  // 7 blocks and a half
    bmtest::writeBytes(path, bytes);
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.openBIQ(path));
    EXPECT_TRUE(log.has("WAVFilePlayer: .biq is truncated — playing the 7 complete blocks present")) << log.all();
    EXPECT_EQ(player.biqTotalBlocks(), 7);
    decoded.resize(7 * 512);
    EXPECT_EQ(bmtest::playToEnd(player), decoded);
}

TEST_F(BIQPlayerTest, SwapLoopAndBlocksPerRead) {
    BIQFile f;
    f.header = BIQHeader::make(48'000, 7.1e6, 8, 256);
    f.samples = bmtest::iqPattern(4 * 256, 11);
    auto [bytes, decoded] = build(f);
    bmtest::writeBytes(path, bytes);

    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.openBIQ(path));
    player.setSwapIQ(true);
    auto swapped = decoded;
    for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(bmtest::playToEnd(player), swapped);

    LogCapture log;
    player.setSwapIQ(false);
    player.setLooping(true);
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return log.countExact("WAVFilePlayer: Looping back to start") >= 2; }));
    player.setLooping(false);
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }));
    EXPECT_LE(player.currentFrame(), 1024);
    const auto played = bmtest::drainRing(*player.ringBuffer);
    ASSERT_GE(played.size(), 3 * decoded.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), played.begin() + decoded.size()));

    struct Case { double rate; uint16_t n; uint32_t stride; int64_t blocks; };
    for (const Case& c : {Case{2'000'000, 256, 385, 156}, Case{48'000, 256, 385, 4}, Case{10'000, 256, 385, 4},
                          Case{0, 256, 385, 64}, Case{10e6, 8, 5, 8192}, Case{2e6, 256, 0xFFFFFFFFu, 1},
                          Case{2e6, 65528, 131057, 1}}) {
        EXPECT_EQ(WAVFilePlayer::biqBlocksPerRead(c.rate, c.n, c.stride), c.blocks) << c.rate << " " << c.stride;
    }
}

// Hostile and broken files: each is refused with one line that says why, and leaves the player
// empty. Sizes are never believed beyond the file, and no rate that is not a real one passes.
TEST_F(BIQPlayerTest, RefusesBrokenAndHostileFilesWithOneClearLine) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Fields = std::function<void(BIQFile&)>;
    using Bytes = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Fields fields;  // damage done through the header record
        Bytes bytes;    // damage done to the bytes afterwards
        std::string line;
    };
    const std::vector<Case> cases = {
        {"63 bytes", {}, [](auto& b) { b.resize(63); }, "WAVFilePlayer: .biq shorter than a header"},
        {"empty", {}, [](auto& b) { b.clear(); }, "WAVFilePlayer: .biq shorter than a header"},
        {"bad magic", {}, [](auto& b) { b[3] = '2'; }, "WAVFilePlayer: .biq rejected — bad magic (not a BIQ1 file)"},
        {"mantissa bits 17", {}, [](auto& b) { b[8] = 17; },
         "WAVFilePlayer: .biq rejected — mantissa_bits outside 2..16"},
        {"stride below a block", {}, [](auto& b) { b[12] = 128; b[13] = 1; },
         "WAVFilePlayer: .biq rejected — block_stride smaller than the encoded block"},
        {"real-valued", {}, [](auto& b) { b[6] = 1; },
         "WAVFilePlayer: .biq is real-valued (flags bit 0) — not supported for IQ playback"},
        {"rate 0", [](BIQFile& f) { f.header.sampleRateHz = 0; }, {}, "WAVFilePlayer: .biq sample rate is 0.0"},
        {"rate -48000", [](BIQFile& f) { f.header.sampleRateHz = -48000; }, {},
         "WAVFilePlayer: .biq sample rate is -48000.0"},
        {"rate +inf", [inf](BIQFile& f) { f.header.sampleRateHz = inf; }, {}, "WAVFilePlayer: .biq sample rate is inf"},
        {"rate NaN", [nan](BIQFile& f) { f.header.sampleRateHz = nan; }, {}, "WAVFilePlayer: .biq sample rate is nan"},
        {"rate 1e300", [](BIQFile& f) { f.header.sampleRateHz = 1e300; }, {},
         "WAVFilePlayer: .biq sample rate is 1e+300"},
        {"rate subnormal", [](BIQFile& f) { f.header.sampleRateHz = 5e-324; }, {},
         "WAVFilePlayer: .biq sample rate is 5e-324"},
        {"centre frequency -inf", [inf](BIQFile& f) { f.header.centerFreqHz = -inf; }, {},
         "WAVFilePlayer: .biq centre frequency is -inf"},
        {"metaBytes near 4 GiB", [](BIQFile& f) { f.fixMetaBytes = false; f.header.metaBytes = 0xFFFFFFF8u; }, {},
         "WAVFilePlayer: .biq rejected — metadata runs past the end of the file"},
        {"headerBytes 65535", {}, [](auto& b) { b[4] = 0xFF; b[5] = 0xFF; },
         "WAVFilePlayer: .biq rejected — metadata runs past the end of the file"},
        {"header and metadata only", [](BIQFile& f) { f.samples.clear(); }, {},
         "WAVFilePlayer: .biq contains no complete blocks"},
        {"stride near 4 GiB", [](BIQFile& f) { f.header.blockStride = 0xFFFFFFFFu; f.samples.clear(); f.tail.assign(2000, 0); }, {},
         "WAVFilePlayer: .biq contains no complete blocks"},
        {"dataBytes below one block", [](BIQFile& f) { f.fixDataBytes = false; f.header.dataBytes = 384; }, {},
         "WAVFilePlayer: .biq contains no complete blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BIQFile f;
        f.metadata = "{}      ";
        f.samples = bmtest::iqPattern(2 * 256, 2);
        if (c.fields) c.fields(f);
        auto bytes = build(f).first;
        if (c.bytes) c.bytes(bytes);
        bmtest::writeBytes(path, bytes);
        LogCapture log;
        WAVFilePlayer player(kRing);
        EXPECT_FALSE(player.openBIQ(path));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(player.fileInfo());
        EXPECT_FALSE(player.biqHeader());
        EXPECT_EQ(player.biqTotalBlocks(), 0);
        player.start();  // nothing to play
        EXPECT_FALSE(player.isRunning());
    }
}

TEST_F(BIQPlayerTest, FilesThatCannotBeReadAreRefused) {
    struct Case { fs::path path; std::string line; };
    fs::create_directories(fs::path(tmp.path()) / "dir.biq");
    for (const Case& c : {Case{fs::path(tmp.path()) / "missing.biq", "WAVFilePlayer: Failed to open .biq file: No such file or directory"},
                          Case{fs::path(tmp.path()) / "dir.biq", "WAVFilePlayer: Failed to open .biq file: Is a directory"}}) {
        LogCapture log;
        WAVFilePlayer player(1024);
        EXPECT_FALSE(player.openBIQ(c.path));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

// Metadata is text from the file: it reaches the log escaped, on one line, and nothing that is
// not UTF-8 or too large to show is loaded.
TEST_F(BIQPlayerTest, MetadataReachesTheLogEscaped) {
    struct Case { std::string metadata; std::string kept; std::string line; };
    const std::vector<Case> cases = {
        {"{\"core:author\":\"x\x1b[2J\"}\nWAVFilePlayer: Opened fake\r\\\xc2\x9b" "1m\xe2\x80\xa8\x7f",
         "{\"core:author\":\"x\x1b[2J\"}\nWAVFilePlayer: Opened fake\r\\\xc2\x9b" "1m\xe2\x80\xa8\x7f",
         "WAVFilePlayer: .biq metadata {\"core:author\":\"x\\u{001b}[2J\"}\\nWAVFilePlayer: Opened fake\\r\\\\"
         "\\u{009b}1m\\u{2028}\\u{007f}"},
        {"{\"core:author\":\"Zoë 測\"}", "{\"core:author\":\"Zoë 測\"}",
         "WAVFilePlayer: .biq metadata {\"core:author\":\"Zoë 測\"}"},
        {"{\"a\":\"\xff\xfe\"}", "", ""},        // not UTF-8: not kept, not shown
        {"{\"a\":\"\xed\xa0\x80\"}", "", ""},    // an encoded surrogate is not UTF-8 either
        {"{\"a\":\"\xe2\x82\"}", "", ""},        // cut in the middle of a character
        {"   \n  ", "", ""},
    };
    for (const Case& c : cases) {
        BIQFile f;
        f.metadata = c.metadata;
        f.metadata.append((8 - f.metadata.size() % 8) % 8, ' ');
        f.samples = bmtest::iqPattern(256);
        bmtest::writeBytes(path, build(f).first);
        LogCapture log;
        WAVFilePlayer player(kRing);
        ASSERT_TRUE(player.openBIQ(path)) << log.all();
        EXPECT_EQ(player.biqMetadata(), c.kept);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.line.empty() ? 1u : 2u) << log.all();
        if (!c.line.empty()) {
            EXPECT_EQ(lines[1], c.line);
        }
    }

    // Metadata larger than anything worth showing is skipped, and the blocks still play.
    BIQFile big;
    big.metadata = "{}" + std::string((2u << 20) - 2, ' ');
    big.samples = bmtest::iqPattern(2 * 256);
    auto [bytes, decoded] = build(big);
    bmtest::writeBytes(path, bytes);
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.openBIQ(path));
    EXPECT_TRUE(player.biqMetadata().empty());
    EXPECT_TRUE(log.has("WAVFilePlayer: .biq metadata not shown (2097152 bytes)")) << log.all();
    EXPECT_EQ(bmtest::playToEnd(player), decoded);
}

// Exponents at both ends of their range and the most negative mantissa, hand-made: decoded and
// clamped without overflow (the instrumented build checks the arithmetic).
TEST_F(BIQPlayerTest, ExtremeBlocksDecodeClamped) {
    BIQHeader h = BIQHeader::make(48'000, 0, 6, 8);
    const int p = biq::planeBytes(8, 6);
    std::vector<uint8_t> body;
    auto block = [&](int8_t e, int32_t mi, int32_t mq) {
        std::vector<uint8_t> b(h.blockStride, 0);
        b[0] = uint8_t(e);
        for (int k = 0; k < 8; ++k) {
            biqPack(b.data() + 1, k, 6, mi);
            biqPack(b.data() + 1 + p, k, 6, mq);
        }
        body.insert(body.end(), b.begin(), b.end());
    };
    block(127, -32, 31);    // far beyond full scale
    block(-127, -32, 31);   // far below one unit (a subnormal scale)
    block(-128, -32, 31);   // the zero block ignores its planes
    block(-4, -32, 31);     // -32 × 2^-4 = -2 full scale
    h.dataBytes = body.size();
    const auto head = h.serialized();
    std::vector<uint8_t> file(head.begin(), head.end());
    file.insert(file.end(), body.begin(), body.end());
    bmtest::writeBytes(path, file);

    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.openBIQ(path));
    const auto played = bmtest::playToEnd(player);
    ASSERT_EQ(played.size(), 4u * 16);
    const int16_t expect[4][2] = {{-32768, 32767}, {0, 0}, {0, 0}, {-32768, 32767}};
    for (size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], expect[i / 16][i % 2]) << i;
}

// A file a running recording is still writing (dataBytes 0) opens and plays what is there; the
// file shrinking under the player ends the data quietly, and with looping it stops instead of
// spinning.
TEST_F(BIQPlayerTest, FileThatLosesItsBlocksWhilePlayingEndsTheData) {
    BIQFile f;
    f.header = BIQHeader::make(1'000, 0, 6, 256);  // slow: 256 ms per block
    f.fixDataBytes = false;
    f.samples = bmtest::iqPattern(4 * 256);
    bmtest::writeBytes(path, build(f).first);
    LogCapture log;
    WAVFilePlayer player(kRing);
    ASSERT_TRUE(player.openBIQ(path));
    player.setLooping(true);
    player.start();
    ASSERT_TRUE(bmtest::waitFor([&] { return player.currentFrame() >= 256; }));
    fs::resize_file(path, 64);
    ASSERT_TRUE(bmtest::waitFor([&] { return !player.isRunning(); }, 20s)) << log.all();
    EXPECT_LE(log.countExact("WAVFilePlayer: Looping back to start"), 1);
    EXPECT_TRUE(log.has("WAVFilePlayer: Nothing playable in a whole pass, stopping")) << log.all();
}
