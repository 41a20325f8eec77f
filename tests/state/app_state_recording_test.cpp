// Recording panel entries and the chirp sounder's hand-over of the demodulator.
#include "state/app_state.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

class RecordingTest : public test::StoreTest {
protected:
    RecordingTest() : s(store()) {}
    test::LogCapture log_;
    AppState s;
};

TEST_F(RecordingTest, FormatChoiceLowersTheFileLimit) {
    // rsWV brings 50 down to 8, and going on to sigmf does not bring the 50 back. While a
    // recording runs the choice is ignored, so the request for wav leaves sigmf.
    s.recordingMaxGB = 50.0;
    s.chooseRecordingFormat(RecordingFormat::rsWV);
    EXPECT_EQ(s.recordingMaxGB.get(), 8.0);
    s.chooseRecordingFormat(RecordingFormat::sigmf);
    EXPECT_EQ(s.recordingMaxGB.get(), 8.0);
    s.isRecording = true;
    s.chooseRecordingFormat(RecordingFormat::wav);
    EXPECT_EQ(s.recordingFormat.get(), RecordingFormat::sigmf);
}

TEST_F(RecordingTest, FileLimitStepsAndEntries) {
    s.recordingFormat = RecordingFormat::wav;
    // Each row is start, direction, result. Steps go from rung to rung instead of adding a fixed
    // amount: 0.2 goes up to 0.5 and 1.5 to 2. With wav, 2 is the top and 0.1 the bottom.
    const std::vector<std::tuple<double, bool, double>> steps{
        {2, true, 2}, {2, false, 1}, {0.1, false, 0.1}, {0.2, true, 0.5}, {1.5, true, 2}};
    for (const auto& [from, up, to] : steps) {
        s.recordingMaxGB = from;
        s.stepRecordingMaxGB(up);
        EXPECT_EQ(s.recordingMaxGB.get(), to) << from << up;
    }
    s.recordingFormat = RecordingFormat::biq;
    // Megabytes are thousandths, so 500mb is 0.5. 50 m would be 0.05 and is raised to the 0.1
    // floor; 250 is cut to 100. A bare number is read as GB.
    const std::vector<std::pair<std::string, double>> typed{
        {"500mb", 0.5}, {"50 m", 0.1}, {"3gb", 3}, {"4g", 4}, {"250", 100}, {"7", 7}};
    for (const auto& [text, gb] : typed) {
        s.enterRecordingMaxGB(text);
        EXPECT_DOUBLE_EQ(s.recordingMaxGB.get(), gb) << text;
    }
    // Refused text keeps the 7.0 left by the last row above, so a row added after "7" changes what
    // is expected here.
    for (const char* bad : {"0", "-3", "abc", ""}) {
        s.enterRecordingMaxGB(bad);
        EXPECT_EQ(s.recordingMaxGB.get(), 7.0) << bad;
    }
}

TEST_F(RecordingTest, TotalLimitStepsAndEntries) {
    // 0 stands for no limit and sits above 100: up from 100 gives 0, down from 0 gives 100. The
    // lowest real limit is 1.
    const std::vector<std::tuple<double, bool, double>> steps{{100, true, 0}, {0, false, 100}, {0, true, 0}, {1, false, 1}, {50, true, 51}};
    for (const auto& [from, up, to] : steps) {
        s.recordingMaxTotalGB = from;
        s.stepRecordingMaxTotalGB(up);
        EXPECT_EQ(s.recordingMaxTotalGB.get(), to) << from << up;
    }
    // Halves round up, 12.5 to 13 and 0.5 to 1, and 250 is cut to 100. Empty text lifts the limit
    // here, whereas the per-file entry ignores it.
    const std::vector<std::pair<std::string, double>> typed{
        {"No limit", 0}, {"off", 0}, {"", 0}, {"12.7", 13}, {"12.5", 13}, {"12.4", 12}, {"250gb", 100}, {"0.5", 1}};
    for (const auto& [text, gb] : typed) {
        s.recordingMaxTotalGB = 50.0;
        s.enterRecordingMaxTotalGB(text);
        EXPECT_EQ(s.recordingMaxTotalGB.get(), gb) << text;
    }
}

TEST_F(RecordingTest, SpectrogramAndBiqSteps) {
    const std::vector<std::pair<AppState::Int, AppState::Int>> bits{{4, 6}, {6, 8}, {8, 4}, {5, 4}};
    for (const auto& [from, to] : bits) {
        s.biqMantissaBits = from;
        s.cycleBIQMantissaBits();
        EXPECT_EQ(s.biqMantissaBits.get(), to);
    }
    // 3000 is no power of two, so a step up goes to the next one, 4096, instead of doubling to
    // 6000. At 65536 and 256 a step outward changes nothing.
    s.spectrogramFFTSize = 3000;
    s.stepSpectrogramFFTSize(true);
    EXPECT_EQ(s.spectrogramFFTSize.get(), 4096);
    s.spectrogramFFTSize = 65536;
    s.stepSpectrogramFFTSize(true);
    EXPECT_EQ(s.spectrogramFFTSize.get(), 65536);
    s.spectrogramFFTSize = 256;
    s.stepSpectrogramFFTSize(false);
    EXPECT_EQ(s.spectrogramFFTSize.get(), 256);
    s.spectrogramFileDuration = 60.0005;
    s.stepSpectrogramFileDuration(true);
    EXPECT_EQ(s.spectrogramFileDuration.get(), 300.0);
    s.spectrogramFileDuration = 10.0;
    s.stepSpectrogramFileDuration(false);
    EXPECT_EQ(s.spectrogramFileDuration.get(), 10.0);
}

TEST_F(RecordingTest, ChirpTakesOverAndRestoresTheDemodulator) {
    s.switchDemodMode(DemodMode::usb);
    s.tuningMode = TuningMode::demod;
    s.chirpActive = true;
    ASSERT_TRUE(s.beginChirp(true));
    EXPECT_EQ(s.demodMode.get(), DemodMode::am);
    EXPECT_EQ(s.demodLoCut.get(), -11000.0);
    EXPECT_EQ(s.demodHiCut.get(), 11000.0);
    EXPECT_EQ(s.tuningMode.get(), TuningMode::center);
    // 125000 * 3 = 375000. The range ends at 1000 ms, one period at the default PRF of 1.
    const auto capacity = s.finishChirpStart(125000.0);
    ASSERT_TRUE(capacity);
    EXPECT_EQ(*capacity, 375000);
    EXPECT_EQ(s.chirpRangeStopMs.get(), 1000.0);
    s.endChirp();
    EXPECT_EQ(s.demodMode.get(), DemodMode::usb);
    EXPECT_EQ(s.demodLoCut.get(), 300.0);
    EXPECT_EQ(s.tuningMode.get(), TuningMode::demod);
    EXPECT_FALSE(s.chirpActive.get());
}

TEST_F(RecordingTest, ChirpWithoutDemodulatorIsNotShownRunningAndRestoresNothing) {
    s.chirpActive = true;
    EXPECT_FALSE(s.beginChirp(false));
    EXPECT_FALSE(s.chirpActive.get());
    EXPECT_EQ(log_.count("DisplayEngine: No demod processor for chirp"), 1);
    s.switchDemodMode(DemodMode::wfm);
    s.endChirp();  // nothing was saved by this start: the demodulator stays as the user left it
    EXPECT_EQ(s.demodMode.get(), DemodMode::wfm);
    EXPECT_EQ(s.demodLoCut.get(), -100000.0);
}

TEST_F(RecordingTest, ChirpStartAbortsOnZeroRateOrPrf) {
    s.chirpActive = true;
    s.beginChirp(true);
    EXPECT_FALSE(s.finishChirpStart(0.0));
    EXPECT_FALSE(s.chirpActive.get());
    EXPECT_EQ(log_.count("DisplayEngine: Chirp — demod rate is 0, aborting start"), 1);
    s.chirpActive = true;
    s.chirpPRF = 0.0;
    EXPECT_FALSE(s.finishChirpStart(125000.0));
    EXPECT_FALSE(s.chirpActive.get());
    // The PRF is still 0 here, so the slope is ignored and the default -18.381 stays. With a PRF
    // of 2 the same slope gives 10 / 2 = 5.
    s.chirpMeasuredSlope = 10.0;
    s.useMeasuredChirpSlope();  // no division by a zero PRF
    EXPECT_EQ(s.chirpBW.get(), -18.381);
    s.chirpPRF = 2.0;
    s.useMeasuredChirpSlope();
    EXPECT_EQ(s.chirpBW.get(), 5.0);
}

}  // namespace
}  // namespace bm
