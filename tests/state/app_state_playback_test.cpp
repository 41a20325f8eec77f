// File playback state changes, the file-kind choice, and the direction-finding entries.
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm {
namespace {

class PlaybackTest : public test::StoreTest {
protected:
    PlaybackTest() : s(store()) {}
    // Declared before s, so it is constructed first: whatever AppState logs while it loads in its
    // constructor can be captured.
    test::LogCapture log_;
    AppState s;
};

TEST_F(PlaybackTest, FileKindByExtensionInAnyCase) {
    using K = AppState::IQFileKind;
    // The extension decides, whatever its case; a path with no extension or one not listed falls
    // back to wav, as x.rf64 does.
    const std::vector<std::pair<std::string, K>> cases{
        {"a.biq", K::biq},          {"a.BIQ", K::biq},          {"dir/rec.wv", K::rsWV},
        {"x.sigmf-meta", K::sigmf}, {"x.SIGMF-DATA", K::sigmf}, {"x.Sigmf-Meta", K::sigmf},
        {"x.wav", K::wav},          {"noext", K::wav},          {"x.rf64", K::wav}};
    for (const auto& [path, kind] : cases) EXPECT_EQ(AppState::iqFileKindFor(path), kind) << path;
    s.wavFileOpenFailed(K::rsWV);
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::error("Failed to open R&S .wv file"));
}

TEST_F(PlaybackTest, OpenPlayEndCloseCycle) {
    // 48000 Hz for 10 s makes the 480000 frames. The last argument is the file's centre frequency,
    // 0.0 when it has none.
    s.wavFileOpened("/data/rec/pass.wav", 48000.0, 10.0, 480000, 0.0);
    EXPECT_EQ(s.wavFilePath.get(), "pass.wav");
    EXPECT_EQ(s.wavFileURL.get(), std::optional<std::string>("/data/rec/pass.wav"));
    EXPECT_EQ(s.wavCenterFrequency.get(), 10000000.0);  // file gives none: the current centre
    EXPECT_EQ(s.sampleRate.get(), 48000.0);
    EXPECT_EQ(s.span.get(), 48000.0);
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
    s.wavPlaybackState = WAVPlaybackState::playing();
    s.wavPositionUpdate(1000);
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
    s.wavPositionUpdate(480000);
    s.wavPlaybackStopped();  // the reader ended by itself
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
    EXPECT_EQ(s.wavCurrentFrame.get(), 480000);
    s.wavFileClosed();
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::idle());
    EXPECT_EQ(s.wavFilePath.get(), "");
    EXPECT_FALSE(s.wavFileURL.get());
    EXPECT_EQ(s.wavSampleRate.get(), 48000.0);  // kept

    s.wavFileOpened("b.sigmf-data", 2e6, 1.0, 2000000, 433.92e6);
    EXPECT_EQ(s.centerFrequency.get(), 433.92e6);
    EXPECT_EQ(s.wavCenterFrequency.get(), 433.92e6);
}

// A file's centre meets the rule of every outside frequency; one it refuses counts as none.
TEST_F(PlaybackTest, FileCentreFrequencyMeetsTheTuningRule) {
    // Both ends of 1 Hz to 1e11 Hz are taken. 1e-320 is positive yet far below 1, so a test for
    // more than zero would not be enough.
    const std::vector<std::pair<double, double>> cases{
        {1e300, 7e6}, {1e12, 7e6}, {0.5, 7e6}, {1e-320, 7e6}, {-5e6, 7e6},
        {std::numeric_limits<double>::infinity(), 7e6}, {1, 1}, {1e11, 1e11}};
    for (const auto& [fromFile, centre] : cases) {
        // Set anew for each case, since an accepted value such as 1 would otherwise stay as the
        // centre the next one falls back to.
        s.centerFrequency = 7e6;
        s.wavFileOpened("c.wav", 48000, 1.0, 48000, fromFile);
        EXPECT_EQ(s.centerFrequency.get(), centre) << fromFile;
        EXPECT_EQ(s.wavCenterFrequency.get(), centre) << fromFile;
    }
}

TEST_F(PlaybackTest, DirectionFindingEntries) {
    // Whole turns are taken off and the sign is kept: 370 - 360 = 10, -370 + 360 = -10, and 720
    // gives 0. nullopt marks text that must be refused.
    const std::vector<std::pair<std::string, std::optional<double>>> north{
        {"370", 10}, {"-10", -10}, {"-370", -10}, {"720", 0}, {"abc", std::nullopt}, {"", std::nullopt},
        // Typed text is read strictly: no spaces around it, nothing after it, finite only.
        {" 10", std::nullopt}, {"10 ", std::nullopt}, {"10°", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"-infinity", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt}};
    for (const auto& [text, value] : north) {
        // No accepted entry gives 99, so finding it afterwards proves that refused text left the
        // offset alone.
        s.dfNorthOffsetDeg = 99.0;
        EXPECT_EQ(s.enterDFNorthOffset(text), value.has_value()) << text;
        EXPECT_EQ(s.dfNorthOffsetDeg.get(), value.value_or(99.0)) << text;
    }
    EXPECT_TRUE(s.enterDFArrayRadius("1.25"));
    EXPECT_EQ(s.dfArrayRadiusM.get(), 1.25);
    // The radius lies strictly between 0 and 100: 99.999 passes, while 0 and 100 themselves are
    // refused below.
    EXPECT_TRUE(s.enterDFArrayRadius("99.999"));
    EXPECT_EQ(s.dfArrayRadiusM.get(), 99.999);
    for (const char* bad : {"0", "100", "-1", "x", " 0.5", "0.5m", "inf", "nan"}) EXPECT_FALSE(s.enterDFArrayRadius(bad)) << bad;
    EXPECT_EQ(AppState::dfPeakText(std::nullopt), "---");
    // Both numbers are rounded to the nearest whole, so -47.6 becomes -48; cutting off the
    // fraction would show -47.
    EXPECT_EQ(AppState::dfPeakText(std::pair{123.4f, -47.6f}), "123° az, -48 dB");
}

}  // namespace
}  // namespace bm
