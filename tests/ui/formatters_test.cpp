/*
 * Pins the exact texts of the number formatters, and the texts and colours that name the signal
 * source. Each test builds a table of cases and then compares them in a loop. In the number tables
 * the formatter calls run while the table is being built, so the loop compares finished strings.
 * The label tests instead write source, rate and connection or playback state into the fixture's
 * state, row by row, and read the labels and colour back from it.
 */
#include "ui/panels/formatters.h"

#include "ui_fixture.h"

#include <cmath>
#include <limits>

namespace bm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Before C++23 std::nan is not a constant expression, so this is const where kInf can be
// constexpr.
const double kNaN = std::nan("");

TEST(Formatters, NumbersInTheirUnits) {
    struct Case {
        std::string got, want;
    };
    // The unit is chosen from the raw value, before rounding. That is why rate(999'999) reads
    // "1000.0k" and passband(999.99) keeps the two decimals used below 1000, while passband(1000)
    // has one. freq compares the signed value, so -5000 stays in Hz, whereas markerDeltaFreq goes
    // by magnitude and gives "-2.500 kHz". fftSize drops the remainder: 1536 / 1024 gives "1K".
    // wavTime drops fractions and has no hours: 3725.4 s is 62 minutes and 5 seconds.
    const Case cases[] = {
        {Format::freq(14'074'000), "14.074 MHz"},
        {Format::freq(1'000'000), "1.000 MHz"},
        {Format::freq(7000), "7.0 kHz"},
        {Format::freq(1000), "1.0 kHz"},
        {Format::freq(999), "999 Hz"},
        {Format::freq(-5000), "-5000 Hz"},
        {Format::rbw(488.28125), "488.3 Hz"},
        {Format::rbw(1953.125), "2.0 kHz"},
        {Format::barRBW(1953.125), "1953 Hz"},
        {Format::fftSize(512), "512"},
        {Format::fftSize(1024), "1K"},
        {Format::fftSize(1536), "1K"},
        {Format::fftSize(65536), "64K"},
        {Format::fftSize(1'048'576), "1M"},
        {Format::passband(2700), "+2.7 kHz"},
        {Format::passband(300), "+0.30 kHz"},
        {Format::passband(-300), "\u22120.30 kHz"},
        {Format::passband(0), "+0.00 kHz"},
        {Format::passband(999.99), "+1.00 kHz"},
        {Format::passband(1000), "+1.0 kHz"},
        {Format::rate(2'000'000), "2M"},
        {Format::rate(2'048'000), "2.05M"},
        {Format::rate(62'500), "62.5k"},
        {Format::rate(48'000), "48k"},
        {Format::rate(500), "500"},
        {Format::rate(999'999), "1000.0k"},
        {Format::wavSampleRate(2'000'000), "2 MS/s"},
        {Format::wavSampleRate(2'500'000), "2.500 MS/s"},
        {Format::wavSampleRate(48'000), "48 kS/s"},
        {Format::wavSampleRate(8000), "8 kS/s"},
        {Format::wavSampleRate(999), "999 S/s"},
        {Format::wavTime(0), "0:00"},
        {Format::wavTime(59.9), "0:59"},
        {Format::wavTime(60), "1:00"},
        {Format::wavTime(3725.4), "62:05"},
        {Format::markerFreq(1.5e9), "1.500000 GHz"},
        {Format::markerFreq(14'074'000), "14.074000 MHz"},
        {Format::markerFreq(2500), "2.500 kHz"},
        {Format::markerFreq(999), "999 Hz"},
        {Format::markerDeltaFreq(0), "+0 Hz"},
        {Format::markerDeltaFreq(-2500), "-2.500 kHz"},
        {Format::markerDeltaFreq(1'000'000), "+1.000000 MHz"},
        {Format::truncatedInteger(-10.7), "-10"},
        {Format::truncatedInteger(-0.5), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Formatters, NothingThatRoundsToZeroShowsAMinus) {
    struct Case {
        std::string got, want;
    };
    // The sign must follow the rounded number, not the input. passband(-4) is -0.004 kHz, which
    // rounds to 0.00 and so gets a plus; -6 rounds to -0.01 and keeps its minus.
    const Case cases[] = {
        {Format::fixed(-0.0, 0), "0"},
        {Format::fixed(-0.3, 0), "0"},
        {Format::fixed(-0.04, 1), "0.0"},
        {Format::fixed(-0.6, 0), "-1"},
        {Format::signedFixed(-0.04, 1), "+0.0"},
        {Format::signedFixed(-0.06, 1), "-0.1"},
        {Format::freq(-0.4), "0 Hz"},
        {Format::rbw(-0.04), "0.0 Hz"},
        {Format::passband(-4), "+0.00 kHz"},
        {Format::passband(-6), "\u22120.01 kHz"},
        {Format::markerDeltaFreq(-0.3), "+0 Hz"},
        {Format::markerDeltaFreq(-0.0), "+0 Hz"},
        {Format::markerDeltaFreq(-0.6), "-1 Hz"},
        {Format::markerFreq(-0.2), "0 Hz"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Formatters, NonFiniteAndOutOfRangeInputGiveNoNumber) {
    struct Case {
        std::string got, want;
    };
    // Converting a double that does not fit a 64-bit integer is undefined behaviour in C++, so the
    // limit matters as much as NaN and infinity. 9.3e18 lies just above the signed maximum of
    // about 9.22e18.
    const Case cases[] = {
        // A file rate of 0 makes the position infinite or not a number.
        {Format::wavTime(1000.0 / 0.0), "--:--"},
        {Format::wavTime(0.0 / 0.0 * 0 + kNaN), "--:--"},
        {Format::wavTime(1e19), "--:--"},
        {Format::wavTime(-1e19), "--:--"},
        {Format::wavSampleRate(kInf), "--"},
        {Format::wavSampleRate(1e26), "--"},  // whole, but beyond a 64-bit integer
        {Format::truncatedInteger(kNaN), "--"},
        {Format::truncatedInteger(9.3e18), "--"},
        {Format::freq(kNaN), "--"},
        {Format::rate(kInf), "--"},
        {Format::passband(kNaN), "--"},
        {Format::fixed(kNaN, 1), "--"},
        {Format::signedFixed(-kInf, 1), "--"},
        {Format::markerFreq(kNaN), "--"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class SourceLabelTest : public UIStateTest {};

TEST_F(SourceLabelTest, LabelsAndColoursFollowTheSourcesOwnState) {
    using K = TesmerConnectionState;
    struct Case {
        SourceType source;
        double rate;
        TesmerConnectionState state;  // of the source's own connection
        std::string strip, bar;
        ThemeColor colour;
    };
    // The strip shows name and rate in any state. The bar gives up the rate when a receiver is not
    // streaming, and a connection that is merely connected still counts as offline and gray.
    const Case cases[] = {
        {SourceType::testSignal, 2'000'000, K(), "TEST 2M", "TEST 2M", StandardColor::orange},
        {SourceType::rtlSDR, 2'048'000, K::streaming(), "RTL-SDR 2.05M", "RTL-SDR 2.05M", StandardColor::green},
        {SourceType::tesmer, 2'000'000, K::connected(), "TESMER 2M", "TESMER (offline)", StandardColor::gray},
        {SourceType::trummock, 1'000'000, K::streaming(), "TRUMMOCK 1M", "TRUMMOCK 1M", StandardColor::green},
        {SourceType::vrtReceiver, 1'000'000, K::connecting(), "VRT 1M", "VRT (idle)", StandardColor::gray},
        {SourceType::tesmer4CHInterleaved, 62'500, K::streaming(), "TESMER 4CHI 62.5k", "TESMER 4CHI 62.5k",
         StandardColor::green},
        {SourceType::krelby, 48'000, K::error("gone"), "KRELBY 48k", "KRELBY (offline)", StandardColor::gray},
    };
    for (const auto& c : cases) {
        a.source = c.source;
        a.sampleRate = c.rate;
        // The lookup can give null, and the row's state then goes unused.
        if (auto* st = a.connectionStateOf(c.source)) *st = c.state;
        EXPECT_EQ(stripSourceLabel(a), c.strip);
        EXPECT_EQ(barSourceLabel(a), c.bar);
        EXPECT_EQ(sourceColor(a), c.colour) << c.strip;
        // Back to the default, so that no row leaves its connection state behind for a later one.
        if (auto* st = a.connectionStateOf(c.source)) *st = K();
    }
}

TEST_F(SourceLabelTest, FileLabelFollowsPlayback) {
    a.source = SourceType::wavFile;
    a.sampleRate = 2'000'000;
    struct Case {
        WAVPlaybackState state;
        std::string bar;
        ThemeColor colour;
    };
    // Playing and stopped both keep the rate and differ in symbol and colour. Idle and error have
    // no file to describe, so the bar falls back to the bare "WAV".
    const Case cases[] = {
        {WAVPlaybackState::playing(), "FILE \u25B6 2M", StandardColor::green},
        {WAVPlaybackState::stopped(), "FILE \u25A0 2M", StandardColor::gray},
        {WAVPlaybackState::idle(), "WAV", StandardColor::gray},
        {WAVPlaybackState::error("bad"), "WAV", StandardColor::gray},
    };
    for (const auto& c : cases) {
        a.wavPlaybackState = c.state;
        EXPECT_EQ(barSourceLabel(a), c.bar);
        EXPECT_EQ(sourceColor(a), c.colour);
        EXPECT_EQ(stripSourceLabel(a), "FILE 2M");
    }
}

}  // namespace
}  // namespace bm
