// The REC panel's model: texts of sizes, durations and the spectrogram summary, the format and
// limit rules, what is ignored while recording, the rows each format shows and the status rows.
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/function_panels/recording_panel.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace bm {
namespace {

using M = RECPanelModel;

// Drives the recording panel's model without drawing anything: a test writes state fields or calls
// the model's choose, step, toggle and commit methods, then reads the outcome from the state or
// from the rows the model builds. Model and test work on the same state, so a change on either
// side shows at the next read. Recordings are simulated by setting isRecording or by calling
// recordingStarted, recordingProgress and recordingEnded. Steps within a test build on the values
// left by earlier ones, so their order matters.
class RECPanelTest : public UIStateTest {
protected:
    M m{a};
    // The row list is rebuilt for this call and gone after it, so the pointer is compared with
    // null and not handed out.
    bool has(const std::string& label) { return findRow(m.rows(), label) != nullptr; }
    std::string value(const std::string& label) {
        // Kept in a local because findRow returns a pointer into this list; the value is copied
        // out before the list goes. A missing row gives <absent>, so the comparison fails with a
        // readable text.
        const auto rows = m.rows();
        const FRow* r = findRow(rows, label);
        return r ? r->value : "<absent>";
    }
};

TEST(RECPanelTexts, SizesDurationsAndTimes) {
    // Values below 1 GB are shown in MB at 1000 MB per GB: 0.1 becomes 100 MB.
    const std::vector<std::pair<double, std::string>> gb{{2, "2 GB"}, {2.5, "2.5 GB"}, {0.1, "100 MB"}, {0.5, "500 MB"}, {100, "100 GB"}};
    for (const auto& [v, t] : gb) EXPECT_EQ(M::formatGB(v), t);
    // Byte counts use decimal units: 1,500,000,000 is 1.50 GB, while 999,000,000 stays below the
    // switch to GB and keeps one decimal.
    const std::vector<std::pair<std::int64_t, std::string>> sizes{{1'500'000'000, "1.50 GB"}, {999'000'000, "999.0 MB"}, {0, "0.0 MB"}};
    for (const auto& [v, t] : sizes) EXPECT_EQ(M::sizeText(v), t);
    struct D {
        std::int64_t samples;
        double rate;
        std::string text;
    };
    // 150,000,000 samples at 2 MHz are 75 s, so 1:15; hours appear from 3725 s = 3600 + 2 * 60 +
    // 5. With a zero or negative rate the count is taken as seconds, which avoids the division: 90
    // gives 1:30.
    for (const D& d : std::vector<D>{{75 * 2'000'000LL, 2e6, "1:15"}, {3725LL * 48000, 48000, "1:02:05"}, {90, 0, "1:30"}, {5, -3, "0:05"}})
        EXPECT_EQ(M::durationText(d.samples, d.rate), d.text) << d.samples;
    // The unit follows the size: minutes, seconds, then ms below 1 s and µs below 1 ms. A rest of
    // 0.5 ms after whole minutes is dropped, so 120.0005 reads 2 min.
    const std::vector<std::pair<double, std::string>> times{{90, "1 min 30.000 s"}, {120.0005, "2 min"}, {59.96544, "59.965440 s"},
                                                            {0.999424, "999.424 ms"}, {0.0005, "500.000 \u00B5s"}};
    for (const auto& [v, t] : times) EXPECT_EQ(M::formatExactTime(v), t);
    // A width without a profile name, such as 5, falls back to the bare b=5.
    const std::vector<std::pair<std::int64_t, std::string>> profiles{{4, "SURVEY (b=4)"}, {6, "GENERAL (b=6)"}, {8, "ARCHIVE (b=8)"}, {5, "b=5"}};
    for (const auto& [b, t] : profiles) EXPECT_EQ(M::profileName(b), t);
}

TEST_F(RECPanelTest, SpectrogramSummaryWorkedExamples) {
    a.sampleRate = 2e6;
    a.spectrogramFFTSize = 4096;
    a.strfIntTime = 1.0;
    a.spectrogramFileDuration = 60.0;
    m.chooseFormat(RecordingFormat::strf);
    // One FFT lasts 4096 / 2e6 = 2.048 ms, and 1 s holds 488.28 of them, rounded to 488, or
    // 0.999424 s. 60 s then hold 60 spectra, 59.96544 s long. At 4 bytes per channel that is 60 *
    // 4096 * 4 = 983,040 bytes, shown as 960 KB of 1024 bytes.
    EXPECT_EQ(m.spectrogramSummary(), (std::vector<std::string>{"4096 channels @ 488.281250 Hz", "Integration: 999.424 ms (488 FFTs)",
                                                                "1.001 spectra/sec", "60 spectra/file, 59.965440 s/file",
                                                                "~960 KB per file"}));
    m.chooseFormat(RecordingFormat::sigproc);
    a.sigprocIntegrations = 1;
    // The integration is a count of FFTs here, not a time. The data rate uses decimal units,
    // unlike the file size above: 4096 * 4 bytes * 488.281 per second = 8.0 MB/s.
    EXPECT_EQ(m.spectrogramSummary(), (std::vector<std::string>{"4096 channels @ 488.281250 Hz", "Integration: 2.048 ms (1 FFTs)",
                                                                "488.281 spectra/sec", "~8.0 MB/s"}));
    m.chooseFormat(RecordingFormat::strf);
    a.sampleRate = 10e6;
    a.spectrogramFFTSize = 65536;
    a.spectrogramFileDuration = 600.0;
    const auto big = m.spectrogramSummary();
    // One FFT lasts 6.5536 ms; 152.59 of them fill 1 s, rounded to 153 or 1.0027 s. 600 s hold 598
    // whole spectra, and 598 * 65536 * 4 bytes / 1024² = 149.5 MB.
    EXPECT_EQ(big[3], "598 spectra/file, 9 min 59.615 s/file");
    EXPECT_EQ(big[4], "~149.5 MB per file");
    m.commitIntTime("2");
    a.sampleRate = 2e6;
    a.spectrogramFFTSize = 4096;
    // 2 s / 2.048 ms = 976.56, which goes to the nearest count, 977, so the real integration is
    // slightly longer than the one typed.
    EXPECT_EQ(m.spectrogramSummary()[1], "Integration: 2.000896 s (977 FFTs)");
    // A rate of 0 gives a line of text, not a crash or a nonsense number.
    a.sampleRate = 0.0;
    EXPECT_EQ(m.spectrogramSummary().size(), 1u);
}

TEST_F(RECPanelTest, FormatChoiceLowersTheSegmentSizeOnly) {
    m.chooseFormat(RecordingFormat::sigmf);
    a.recordingMaxGB = 10.0;
    // The cases run in order on one value: 10 is cut to 8 for rsWV, stays 8 on the way back to
    // sigmf since the old size is not restored, then is cut to 2 for wav.
    const std::vector<std::pair<RecordingFormat, double>> seq{
        {RecordingFormat::rsWV, 8}, {RecordingFormat::sigmf, 8}, {RecordingFormat::wav, 2}};
    for (const auto& [f, gb] : seq) {
        m.chooseFormat(f);
        EXPECT_EQ(a.recordingFormat.get(), f);
        EXPECT_EQ(a.recordingMaxGB.get(), gb);
    }
    // WAV at 2 GB: up does nothing, down walks the small steps and stops at 100 MB.
    m.stepSegment(true);
    EXPECT_EQ(value("Segment Size"), "2 GB");
    for (const char* t : {"1 GB", "500 MB", "200 MB", "100 MB", "100 MB"}) {
        m.stepSegment(false);
        EXPECT_EQ(value("Segment Size"), t);
    }
    m.chooseFormat(RecordingFormat::sigmf);
    m.commitSegment("1.5");
    EXPECT_EQ(value("Segment Size"), "1.5 GB");
    // From a typed size between two steps, a step goes to the neighbouring fixed size, not by a
    // fixed amount: 1.5 goes up to 2 and down to 1.
    m.stepSegment(true);
    EXPECT_EQ(a.recordingMaxGB.get(), 2.0);
    m.commitSegment("1.5");
    m.stepSegment(false);
    EXPECT_EQ(a.recordingMaxGB.get(), 1.0);
    // Refused input leaves the previous 1.0 in place.
    for (const char* bad : {"0", "-2", "abc"}) {
        m.commitSegment(bad);
        EXPECT_EQ(a.recordingMaxGB.get(), 1.0) << bad;
    }
    // A positive size below the minimum is raised to 100 MB instead of being refused.
    m.commitSegment("0.01");
    EXPECT_EQ(value("Segment Size"), "100 MB");
}

TEST_F(RECPanelTest, TotalLimitRowFollowsContinuous) {
    EXPECT_FALSE(has("Max Total"));
    m.toggleContinuous();
    EXPECT_EQ(value("Continuous"), "ON");
    a.recordingMaxTotalGB = 100.0;
    // No limit sits above 100 GB, the largest step: a further step up changes nothing, and one
    // step down returns to 100.
    const std::vector<std::pair<bool, std::string>> steps{{true, "NO LIMIT"}, {true, "NO LIMIT"}, {false, "100 GB"}};
    for (const auto& [up, text] : steps) {
        m.stepTotal(up);
        EXPECT_EQ(value("Max Total"), text);
    }
    // The limit is kept in whole GB, with 0 meaning none: 2.5 is stored as 3 and 0.2 as 1. A GB
    // suffix is accepted, an MB suffix is not.
    const std::vector<std::pair<std::string, double>> typed{{"unlimited", 0}, {"50 GB", 50}, {"2.5", 3}, {"0.2", 1},
                                                            {"250", 100},     {"abc", 100},  {"500 MB", 100}, {"", 0}};
    for (const auto& [t, gb] : typed) {
        // Set beforehand so that refused texts such as abc must leave the value as they found it.
        if (gb == 100) a.recordingMaxTotalGB = 100.0;
        m.commitTotal(t);
        EXPECT_EQ(a.recordingMaxTotalGB.get(), gb) << t;
    }
}

TEST_F(RECPanelTest, WhileRecordingStepsAndCyclesAreIgnoredButTextsAreTaken) {
    a.isRecording = true;
    m.chooseFormat(RecordingFormat::sigmf);
    m.stepSegment(false);
    m.toggleContinuous();
    m.toggleIQSource();
    m.commitSegment("1");
    // These are the starting values, so the five calls above had no effect; a typed segment size
    // is ignored just like the steps.
    EXPECT_EQ(a.recordingFormat.get(), RecordingFormat::wav);
    EXPECT_EQ(a.recordingMaxGB.get(), 2.0);
    EXPECT_FALSE(a.continuousRecording.get());
    EXPECT_FALSE(a.recordDopplerCorrected.get());
    m.commitDirectory("/tmp/rec here");
    EXPECT_EQ(a.recordingDirectory.get(), "/tmp/rec here");
    // The format cannot change while recording, so the flag is lowered briefly to reach the
    // spectrogram settings.
    a.isRecording = false;
    m.chooseFormat(RecordingFormat::strf);
    a.isRecording = true;
    m.stepFFTSize(true);
    m.stepFileDuration(true);
    m.toggleIntSecond();
    // Unlike the three calls before it, this one takes effect, as the Int Time row below shows.
    m.commitIntTime("0.5");
    EXPECT_EQ(a.spectrogramFFTSize.get(), 4096);
    EXPECT_EQ(a.spectrogramFileDuration.get(), 60.0);
    EXPECT_TRUE(a.spectrogramIntSecond.get());
    EXPECT_EQ(value("Int Time"), "0.5");
}

TEST_F(RECPanelTest, SpectrogramRowsAndEntries) {
    m.chooseFormat(RecordingFormat::strf);
    EXPECT_FALSE(has("Segment Size"));
    EXPECT_FALSE(has("IQ Source"));
    EXPECT_EQ(value("File Duration"), "1 min");
    // Steps down from 60 s stop at 10 s, and the third one has no effect.
    const std::vector<std::pair<bool, std::string>> dur{{false, "30 s"}, {false, "10 s"}, {false, "10 s"}};
    for (const auto& [up, t] : dur) {
        m.stepFileDuration(up);
        EXPECT_EQ(value("File Duration"), t);
    }
    // 600 s is the top step, so stepping up keeps 10 min.
    a.spectrogramFileDuration = 600.0;
    m.stepFileDuration(true);
    EXPECT_EQ(value("File Duration"), "10 min");
    for (const char* bad : {"0", "-1", " 1", "x"}) m.commitIntTime(bad);
    EXPECT_EQ(a.strfIntTime.get(), 1.0);
    m.chooseFormat(RecordingFormat::sigproc);
    EXPECT_FALSE(has("Int Time"));
    // The count must be a positive whole number; 2.5 is refused, not cut to 2.
    for (const char* bad : {"0", "2.5", "abc"}) m.commitIntegrations(bad);
    EXPECT_EQ(a.sigprocIntegrations.get(), 1);
    m.commitIntegrations("+8");
    EXPECT_EQ(value("Integrations"), "8");
    m.commitTelescopeId("7");
    EXPECT_EQ(a.sigprocTelescopeId.get(), 7);
    m.commitSourceName("");
    EXPECT_EQ(a.sigprocSourceName.get(), "");
}

TEST_F(RECPanelTest, BiqProfileAndMetadataSections) {
    a.sampleRate = 2e6;
    m.chooseFormat(RecordingFormat::wav);
    EXPECT_FALSE(has("BIQ PROFILE"));
    EXPECT_FALSE(has("SIGMF METADATA"));
    m.chooseFormat(RecordingFormat::sigmf);
    EXPECT_TRUE(has("SIGMF METADATA"));
    EXPECT_FALSE(has("BIQ PROFILE"));
    EXPECT_EQ(value("Author"), "(none)");
    m.chooseFormat(RecordingFormat::biq);
    // The order of the two sections matters, and looking up single rows would not show it.
    const auto labels = rowLabels(m.rows());
    const auto profile = std::find(labels.begin(), labels.end(), "BIQ PROFILE");
    const auto meta = std::find(labels.begin(), labels.end(), "BIQ METADATA");
    // Must stop the test here: a section that was not found would make the order check below
    // meaningless.
    ASSERT_TRUE(profile != labels.end() && meta != labels.end());
    EXPECT_LT(profile, meta);
    struct P {
        std::int64_t bits;
        std::string sqnr, size, rate;
    };
    // At 2 million samples/s, two components of 4 bits make 1 byte per sample, so 2.0 MB/s. The
    // size compares with 16 bits per component: 16 / 6 gives 2.7. SQNR follows 6.02 * bits + 1.76
    // dB: 25.8 for 4.
    for (const P& p : std::vector<P>{{4, "25.8 dB", "4.0\u00D7 smaller", "2.0 MB/s"},
                                     {6, "37.9 dB", "2.7\u00D7 smaller", "3.0 MB/s"},
                                     {8, "49.9 dB", "2.0\u00D7 smaller", "4.0 MB/s"}}) {
        a.biqMantissaBits = p.bits;
        EXPECT_EQ(value("SQNR"), p.sqnr);
        EXPECT_EQ(value("Size"), p.size);
        EXPECT_EQ(value("Rate"), p.rate);
    }
    // The loop left 8 bits, the last profile, so the cycle wraps round to 4.
    m.cycleProfile();
    EXPECT_EQ(a.biqMantissaBits.get(), 4);
    // The placeholder shown for a missing author is ordinary text when typed, and is stored as
    // such.
    m.commitAuthor("(none)");
    EXPECT_EQ(a.sigmfAuthor.get(), "(none)");
    m.commitLatitude("51.25");
    m.commitLongitude("-0.5");
    m.commitAltitude("12.5");
    EXPECT_EQ(value("Latitude"), "51.250000");
    EXPECT_EQ(value("Longitude"), "-0.500000");
    EXPECT_EQ(value("Altitude"), "12.5");
    // Values that are not finite, including 1e999, which overflows a double, are refused. So is
    // 51,5, which must not be read as 51 up to the comma.
    for (const char* bad : {"nan", "inf", "1e999", "51,5", ""}) {
        m.commitLatitude(bad);
        m.commitAltitude(bad);
    }
    EXPECT_EQ(a.adsbObserverLat.get(), 51.25);
    EXPECT_EQ(a.observerAltitude.get(), 12.5);
}

TEST_F(RECPanelTest, StatusRowsWhileRecordingAndTheLimitWarning) {
    EXPECT_FALSE(has("RECORDING STATUS"));
    a.recordingStarted("/x/IQ_001.wav");
    a.sampleRate = 2e6;
    // The arguments are bytes, samples, segment number and total bytes: 150,000,000 samples at 2
    // MHz give the 1:15 below.
    a.recordingProgress(1'500'000'000, 150'000'000, 0, 0);
    EXPECT_EQ(value("File"), "IQ_001.wav");
    EXPECT_FALSE(has("Segment"));
    EXPECT_EQ(value("Size"), "1.50 GB / 2 GB");
    EXPECT_EQ(value("Duration"), "1:15");
    EXPECT_FALSE(has("Total"));
    a.continuousRecording = true;
    a.recordingProgress(10'000'000, 0, 2, 2'010'000'000);
    EXPECT_EQ(value("Segment"), "2");
    // The total is a separate count from the current segment's 10 MB and is set against the total
    // limit.
    EXPECT_EQ(value("Total"), "2.01 GB / 50 GB");
    a.recordingEnded(true);
    EXPECT_FALSE(has("RECORDING STATUS"));
    EXPECT_TRUE(has("Recording limit reached"));
    // A spectrogram recording: File #, Spectra, a size without limit, no duration.
    a.isRecording = false;
    m.chooseFormat(RecordingFormat::strf);
    a.recordingStarted("spectrogram.bin");
    // For a spectrogram the second number counts spectra and the third is the file number.
    a.recordingProgress(4096, 12, 1, 0);
    EXPECT_FALSE(has("Recording limit reached"));
    EXPECT_EQ(value("File #"), "1");
    EXPECT_EQ(value("Spectra"), "12");
    EXPECT_EQ(value("Size"), "0.0 MB");
    EXPECT_FALSE(has("Duration"));
}

// Why a recording ended or did not start is said as what it is; the limit line is kept for the
// limit alone.
TEST_F(RECPanelTest, AFullDiskOrARefusedStartIsNotCalledALimit) {
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* shown;  // the red line, or nullptr
        bool limit;
    };
    // The flag alone means the limit was reached; a text beside it replaces the limit line with
    // that reason. A false flag without a text shows neither.
    const Case cases[] = {
        {"limit", [&] { a.recordingEnded(true); }, nullptr, true},
        {"disk full", [&] { a.recordingEnded(true, "Disk full — recording stopped"); }, "Disk full — recording stopped", false},
        {"write error", [&] { a.recordingEnded(true, "Write error: Input/output error"); }, "Write error: Input/output error", false},
        {"refused start", [&] { a.recordingRefused("Disk full — 12 KB free in /mnt, 1.1 MB needed to start"); },
         "Disk full — 12 KB free in /mnt, 1.1 MB needed to start", false},
        {"stopped by the user", [&] { a.recordingEnded(false); }, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.recordingStarted("/x/IQ_001.wav");
        // A refused start never became a recording, so the flag raised by recordingStarted is
        // taken back first.
        if (std::string(c.name) == "refused start") a.isRecording = false;
        c.act();
        EXPECT_EQ(has("Recording limit reached"), c.limit);
        // Each case looks for all three texts, so a message left over from an earlier case fails
        // too.
        for (const char* line : {"Disk full — recording stopped", "Write error: Input/output error",
                                 "Disk full — 12 KB free in /mnt, 1.1 MB needed to start"})
            EXPECT_EQ(has(line), c.shown && std::string(c.shown) == line) << line;
    }
    // The next start clears what the last one said.
    a.recordingStarted("/x/IQ_002.wav");
    EXPECT_FALSE(has("Disk full — 12 KB free in /mnt, 1.1 MB needed to start"));
}

TEST_F(RECPanelTest, BrowseChoosesAFolder) {
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    fs::create_directories(root / "captures");
    a.recordingDirectory = root.string();
    m.toggleBrowser();
    ASSERT_TRUE(m.browser);
    // Must outlive the click below, because folder points into this list.
    const auto rows = m.rows();
    const FRow* folder = findRow(rows, "captures/");
    ASSERT_NE(folder, nullptr);
    folder->action();
    // The rows are asked for again after entering the folder; the button then takes captures, not
    // the root, and closes the browser.
    findButton(m.rows(), "USE FOLDER")->action();
    EXPECT_EQ(a.recordingDirectory.get(), (root / "captures").string());
    EXPECT_FALSE(m.browser);
}

}  // namespace
}  // namespace bm
