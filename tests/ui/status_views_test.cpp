/*
 * Checks the texts, colours and order of items that StatusStrip, StatusBar and MarkerReadout build
 * from an AppState. A test sets fields on the state, asks for the items or rows anew, and compares
 * them; the lists are built per call, so a change of state shows only in a list fetched after it.
 * The strip and bar tests look items up by their exact text, leading blanks included, while the
 * marker tests read the row fields directly. Within one test the state carries over from step to
 * step, so later checks lean on values set earlier unless a loop builds or sets its own.
 */
#include "ui/panels/formatters.h"
#include "ui/window/status_views.h"

#include "ui_fixture.h"

#include <limits>

namespace bm {
namespace {

// Flattens the items to plain strings so that a whole list can be compared at once. A flexible
// item becomes "<flex>" whatever text it holds, which lets a test pin where the stretching space
// sits.
std::vector<std::string> texts(const std::vector<TextItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.flexible ? "<flex>" : i.text);
    return out;
}

// Returns the first item whose whole text equals `text`, or null. The pointer points into the
// vector passed in: with a temporary list it may be used only within the same full expression, so
// tests that look again keep the list in a local.
const TextItem* find(const std::vector<TextItem>& items, const std::string& text) {
    for (const auto& i : items)
        if (i.text == text) return &i;
    return nullptr;
}

class StatusStripTest : public UIStateTest {};

TEST_F(StatusStripTest, DefaultStripInOrder) {
    // The inputs are picked for their formatting: 2,000,000 / 4096 = 488.28 gives "RBW 488.3 Hz",
    // and 4096 is shown as "4K".
    a.sampleRate = 2'000'000;
    a.fftSize = 4096;
    a.centerFrequency = 10e6;
    a.span = 2e6;
    // -10.7 is expected as "-10 dBFS": the level is cut toward zero, where rounding would give
    // -11.
    a.spectrumRefLevel = -10.7f;
    a.spectrumScalePerDiv = 10;
    const auto items = StatusStrip::items(a, "1.5.41");
    const std::vector<std::string> want{"KOLVANE Brindlemoor v1.5.41", " | ", "10.000 MHz", " | ", "Span 2.000 MHz",
                                        " | ", "RBW 488.3 Hz", " | ", "Hann", " | ", "4K", " | ", "-10 dBFS", " | ",
                                        "10 dB/div", "<flex>", "TEST 2M"};
    // The full list is compared, so an added, dropped or moved item fails here, dividers included.
    // The indexed colour checks below rely on this order: odd places up to the scale hold
    // dividers, even ones hold fields.
    EXPECT_EQ(texts(items), want);
    EXPECT_EQ(items.front().color, AppTheme::traceGold);
    EXPECT_TRUE(items.front().bold);
    EXPECT_EQ(items[1].color, AppTheme::dividerColor);
    EXPECT_EQ(items[2].color, AppTheme::traceGold);
    EXPECT_EQ(items[4].color, AppTheme::labelMedium);
    EXPECT_EQ(items.back().color, StandardColor::orange);
    EXPECT_TRUE(items.back().bold);
}

TEST_F(StatusStripTest, GroupsAppearByTheirConditions) {
    // One change to a default state, with the texts that must and must not appear after it. Items
    // not named in either list are not checked, so a case stays valid when an unrelated group
    // changes.
    struct Case {
        std::function<void(AppState&)> set;
        std::vector<std::string> present, absent;
    };
    // Conditions worth knowing: a client count alone does not bring up the rig item, only the
    // enabled flag does; a NaN reference level prints as "--"; and a Doppler source with an offset
    // shows nothing until Doppler is enabled.
    const Case cases[] = {
        {[](AppState& s) { s.spectrumScalePerDiv = 0.5f; }, {"0.5 dB/div"}, {}},
        {[](AppState& s) { s.spectrumRefLevel = std::nanf(""); }, {"-- dBFS"}, {}},
        {[](AppState& s) { s.rigctldClients = 3; }, {}, {"  RIG"}},
        {[](AppState& s) { s.rigctldEnabled = true; }, {"  RIG"}, {}},
        {[](AppState& s) {
             // The two filter edges have different precision: 300 Hz prints as "+0.30 kHz" with
             // two decimals, 2700 Hz as "+2.7 kHz" with one.
             s.demodMode = DemodMode::usb;
             s.demodLoCut = 300;
             s.demodHiCut = 2700;
         },
         {"USB +0.30 kHz / +2.7 kHz"}, {}},
        {[](AppState& s) {
             s.dopplerSource = DopplerSource::rigctld;
             s.dopplerOffsetHz = 5;
         },
         {}, {"IQ TUNE", "DOP"}},
        {[](AppState& s) {
             s.dopplerEnabled = true;
             s.dopplerSource = DopplerSource::fixed;
             // The offset keeps one decimal (-12.34 becomes -12.3) and the rate two (0.5 becomes
             // +0.50), both with an explicit sign. The fixed source is labelled "DOP", the rigctld
             // source "IQ TUNE", and one excludes the other.
             s.dopplerOffsetHz = -12.34;
             s.dopplerRateHzPerSec = 0.5;
         },
         {"DOP", " -12.3 Hz", "  \u0394DOP +0.50 Hz/s"}, {"IQ TUNE"}},
        {[](AppState& s) {
             s.dopplerEnabled = true;
             s.dopplerSource = DopplerSource::rigctld;
             s.dopplerBaseFrequency = 145'800'000;
             s.dopplerOffsetHz = 3210.04;
         },
         {"IQ TUNE", "  base 145.800", "  +3210.0 Hz"}, {"DOP"}},
        {[](AppState& s) {
             // With no offset set, the rigctld group still shows its offset, as "+0.0 Hz", rather
             // than leaving it out.
             s.dopplerEnabled = true;
             s.dopplerSource = DopplerSource::rigctld;
         },
         {"IQ TUNE", "  +0.0 Hz"}, {}},
        {[](AppState& s) {
             s.demodMode = DemodMode::wfm;
             // Blanks and tabs around the received texts are trimmed, then each item gets two
             // leading blanks of its own: " \tRADIO 1 " becomes "  RADIO 1".
             s.rdsStationName = " \tRADIO 1 ";
             s.rdsCallSign = "KABC";
             s.rdsProgramType = "Pop ";
         },
         {"RDS", "  KABC", "  RADIO 1", "  Pop"}, {}},
        {[](AppState& s) {
             s.demodMode = DemodMode::wfm;
             // A station name of blanks alone counts as no name and hides the whole group, even
             // though a call sign is present.
             s.rdsStationName = "   ";
             s.rdsCallSign = "KABC";
         },
         {}, {"RDS", "  KABC"}},
        {[](AppState& s) {
             // The same station name shows nothing in nfm: the group needs wfm as well as a name.
             s.demodMode = DemodMode::nfm;
             s.rdsStationName = "RADIO 1";
         },
         {}, {"RDS", "  RADIO 1"}},
    };
    for (const auto& c : cases) {
        // Each case gets a new directory, store and state, so no setting leaks into the next one.
        // They are destroyed in reverse order: the state goes before the store it was built on,
        // and the store before its directory.
        bmtest::TempDir dir;
        DefaultsStore store(dir.path() + "/s.json");
        AppState s(store);
        c.set(s);
        const auto items = StatusStrip::items(s, "1.5.41");
        // The match covers the whole text, so the leading blanks in the expected strings are part
        // of what is tested.
        for (const auto& t : c.present) EXPECT_NE(find(items, t), nullptr) << t;
        for (const auto& t : c.absent) EXPECT_EQ(find(items, t), nullptr) << t;
    }
}

// The strip draws its items edge to edge, so two texts side by side read apart only where one
// of them has a blank at their meeting: with every group shown, in both Doppler sets.
TEST_F(StatusStripTest, EveryItemReadsApartFromTheNext) {
    for (DopplerSource source : {DopplerSource::fixed, DopplerSource::rigctld}) {
        SCOPED_TRACE(rawValue(source));
        a.rigctldEnabled = true;
        a.demodMode = DemodMode::wfm;
        a.dopplerEnabled = true;
        a.dopplerSource = source;
        a.dopplerBaseFrequency = 145'800'000;
        a.dopplerRateHzPerSec = 0.5;
        a.rdsStationName = "BRINDLMR";
        a.rdsCallSign = "WAAA";
        a.rdsProgramType = "News";
        const auto items = StatusStrip::items(a, "1.5.41");
        std::string line;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].flexible) line += items[i].text;
            // The first item has no left neighbour, and the flexible space itself parts the items
            // on either side of it, so those pairs need no blank.
            if (i == 0 || items[i].flexible || items[i - 1].flexible) continue;
            const std::string &left = items[i - 1].text, &right = items[i].text;
            // back() and front() are undefined on an empty string, so an empty item has to end the
            // test before the next check.
            ASSERT_FALSE(left.empty() || right.empty());
            EXPECT_TRUE(left.back() == ' ' || right.front() == ' ') << "\"" << left << "\" runs into \"" << right << "\"";
        }
        // Also fixes the order inside the group: call sign, station name, then program type,
        // whatever order the fields were set in.
        EXPECT_NE(line.find(" | RDS  WAAA  BRINDLMR  News"), std::string::npos) << line;
    }
}

TEST_F(StatusStripTest, RigIndicatorColourAndDemodOffHidesTheGroup) {
    a.rigctldEnabled = true;
    EXPECT_EQ(find(StatusStrip::items(a, "1.5.41"), "  RIG")->color, StandardColor::gray);
    // Enabled with no client is gray; the first client turns the item green.
    a.rigctldClients = 1;
    EXPECT_EQ(find(StatusStrip::items(a, "1.5.41"), "  RIG")->color, StandardColor::green);
    a.demodMode = DemodMode::off;
    const auto items = StatusStrip::items(a, "1.5.41");
    // The dB/div field is followed directly by the flexible space.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].text.ends_with(" dB/div")) {
            // The rig indicator is still enabled here, so this also shows that it does not sit
            // between the scale field and the flexible space.
            EXPECT_TRUE(items[i + 1].flexible);
        }
}

class StatusBarTest : public UIStateTest {};

TEST_F(StatusBarTest, NetworkGroupOnlyWhileStreaming) {
    a.source = SourceType::tesmer;
    a.sampleRate = 2'000'000;
    a.tesmerPacketsReceived = 0;
    a.tesmerOverflows = 2;
    // Connected is not yet streaming: the overflow count stays hidden although it is 2, and the
    // source reads as offline.
    a.tesmerConnectionState = TesmerConnectionState::connected();
    EXPECT_EQ(find(StatusBar::items(a), "2 ovfl"), nullptr);
    EXPECT_NE(find(StatusBar::items(a), "TESMER (offline)"), nullptr);
    a.tesmerConnectionState = TesmerConnectionState::streaming();
    const auto items = StatusBar::items(a);
    EXPECT_NE(find(items, "2 MS/s"), nullptr);
    // A packet count of zero is left out instead of being shown as "0 pkts", while the overflows
    // beside it still appear.
    EXPECT_EQ(find(items, "0 pkts"), nullptr);
    ASSERT_NE(find(items, "2 ovfl"), nullptr);
    EXPECT_EQ(find(items, "2 ovfl")->color, StandardColor::red);
    EXPECT_NE(find(items, "TESMER 2M"), nullptr);

    a.source = SourceType::trummock;
    // The trummock source takes its state and packet count from the wenhart fields. The sample
    // rate is still the 2,000,000 set above, hence "2M".
    a.wenhartConnectionState = TesmerConnectionState::streaming();
    a.wenhartPacketsReceived = 42;
    EXPECT_NE(find(StatusBar::items(a), "42 pkts"), nullptr);
    EXPECT_NE(find(StatusBar::items(a), "TRUMMOCK 2M"), nullptr);
}

// Every single-stream network receiver, the VITA-49 listener among them, shows its packet and
// overflow counts while it streams, and none once it has stopped.
TEST_F(StatusBarTest, EachNetworkReceiverCountsItsPacketsWhileStreaming) {
    // Pointers to members let one loop body run over the receivers, each with its own state,
    // packet and overflow fields. A new single-stream receiver needs only a new row.
    struct Case {
        SourceType source;
        Published<TesmerConnectionState> AppState::*state;
        Published<std::int64_t> AppState::*packets;
        Published<std::int64_t> AppState::*overflows;
    };
    const Case cases[] = {
        {SourceType::tesmer, &AppState::tesmerConnectionState, &AppState::tesmerPacketsReceived, &AppState::tesmerOverflows},
        {SourceType::pavlix, &AppState::pavlixConnectionState, &AppState::pavlixPacketsReceived, &AppState::pavlixOverflows},
        {SourceType::wenhart, &AppState::wenhartConnectionState, &AppState::wenhartPacketsReceived, &AppState::wenhartOverflows},
        {SourceType::vrtReceiver, &AppState::vrtConnectionState, &AppState::vrtPacketsReceived, &AppState::vrtOverflows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.source));
        a.source = c.source;
        a.sampleRate = 1'000'000;
        // Member access binds tighter than `.*`, so this reads the pointer from the case first and
        // then applies it to the state.
        a.*c.packets = 1234;
        a.*c.overflows = 3;
        a.*c.state = TesmerConnectionState::streaming();
        auto items = StatusBar::items(a);
        EXPECT_NE(find(items, "1 MS/s"), nullptr);
        EXPECT_NE(find(items, "1234 pkts"), nullptr);
        ASSERT_NE(find(items, "3 ovfl"), nullptr);
        EXPECT_EQ(find(items, "3 ovfl")->color, StandardColor::red);

        // Only the state changes while the counts keep their values, so their disappearance comes
        // from the state alone. It also leaves this receiver disconnected, so a later one that
        // wrongly read this state would show no counts and fail.
        a.*c.state = TesmerConnectionState::disconnected();
        items = StatusBar::items(a);
        EXPECT_EQ(find(items, "1234 pkts"), nullptr);
        EXPECT_EQ(find(items, "3 ovfl"), nullptr);
    }
}

TEST_F(StatusBarTest, FileGroupAndItsPosition) {
    a.source = SourceType::wavFile;
    a.sampleRate = 2'000'000;
    // The file's own rate differs from the general sample rate on purpose: "48 kS/s" below proves
    // which of the two is shown.
    a.wavSampleRate = 48'000;
    // Frames divided by the file rate give the position: 48,000 * 75 / 48,000 = 75 s, shown as
    // 1:15. The duration of 3725.4 s becomes 62:05, because minutes run on past 60 without an
    // hours field.
    a.wavCurrentFrame = 48'000 * 75;
    a.wavDuration = 3725.4;
    a.wavIsLooping = true;
    // The loop flag is already set, yet a stopped file shows no "LOOP".
    a.wavPlaybackState = WAVPlaybackState::stopped();
    EXPECT_EQ(find(StatusBar::items(a), "LOOP"), nullptr);
    a.wavPlaybackState = WAVPlaybackState::playing();
    auto items = StatusBar::items(a);
    EXPECT_NE(find(items, "48 kS/s"), nullptr);
    EXPECT_NE(find(items, "1:15 / 62:05"), nullptr);
    EXPECT_EQ(find(items, "LOOP")->color, StandardColor::cyan);
    // A file rate of 0 has no position.
    a.wavSampleRate = 0;
    // The duration is held in seconds of its own, so it still prints when the rate cannot turn
    // frames into time.
    items = StatusBar::items(a);
    EXPECT_NE(find(items, "0 S/s"), nullptr);
    EXPECT_NE(find(items, "--:-- / 62:05"), nullptr);
}

TEST_F(StatusBarTest, FixedFieldsRadioTextAndRecording) {
    a.fftSize = 4096;
    // 8,000,000 / 4096 = 1953.125, shown without decimals as "RBW 1953 Hz".
    a.sampleRate = 8'000'000;
    a.fftRate = 123.4;
    a.fps = 59.96;
    a.rdsRadioText = "  hello world\t";
    a.demodMode = DemodMode::usb;
    auto items = StatusBar::items(a);
    const std::vector<std::string> head{"FFT 4096", "RBW 1953 Hz", "Window Hann"};
    const auto all = texts(items);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), head);
    // Radio text is held back in usb; the same text appears, trimmed, once the mode is wfm.
    EXPECT_EQ(find(items, "hello world"), nullptr);
    EXPECT_NE(find(items, "123 FFT/s"), nullptr);
    EXPECT_NE(find(items, "60.0 FPS"), nullptr);
    a.demodMode = DemodMode::wfm;
    a.rdsRadioText = "  hello world\t";
    a.isRecording = true;
    a.recordingFormat = RecordingFormat::wav;
    // The wav limit is shown as 2 GB although 5 is set. The bytes count in decimal units:
    // 1,234,567,890 is 1.23 GB.
    a.recordingMaxGB = 5;
    a.recordingBytesWritten = 1'234'567'890;
    items = StatusBar::items(a);
    ASSERT_NE(find(items, "hello world"), nullptr);
    EXPECT_EQ(find(items, "hello world")->color, StandardColor::green);
    ASSERT_NE(find(items, "\u23FA REC"), nullptr);
    EXPECT_TRUE(find(items, "\u23FA REC")->bold);
    EXPECT_NE(find(items, "1.23 / 2 GB"), nullptr);
}

TEST_F(StatusBarTest, RecordingProgressLimits) {
    struct Case {
        bool continuous;
        RecordingFormat format;
        double maxGB, maxTotalGB;
        int64_t bytes, total;
        std::string want;
    };
    // A single recording shows its own bytes against the smaller of its limit and, for wav, 2 GB;
    // a limit below 1 GB turns both figures to MB (0.5 gives "123 / 500 MB"). A continuous one
    // shows the running total against the total limit and ignores the current file's 10 bytes. A
    // total limit of 0 means none, so only the amount is printed.
    const Case cases[] = {
        {false, RecordingFormat::wav, 5, 50, 1'234'567'890, 0, "1.23 / 2 GB"},
        {false, RecordingFormat::wav, 0.5, 50, 123'456'789, 0, "123 / 500 MB"},
        {false, RecordingFormat::wav, 1.5, 50, 1'000'000'000, 0, "1.00 / 1.5 GB"},
        {true, RecordingFormat::wav, 2, 50, 10, 7'000'000'000, "7.00 / 50 GB"},
        {true, RecordingFormat::wav, 2, 0, 10, 7'000'000'000, "7.00 GB"},
        {true, RecordingFormat::wav, 2, 0, 10, 999'000'000, "999.0 MB"},
    };
    for (const auto& c : cases) {
        a.continuousRecording = c.continuous;
        a.recordingFormat = c.format;
        a.recordingMaxGB = c.maxGB;
        a.recordingMaxTotalGB = c.maxTotalGB;
        a.recordingBytesWritten = c.bytes;
        a.recordingTotalBytes = c.total;
        EXPECT_EQ(StatusBar::recordingProgressText(a), c.want);
    }
    // A spectrogram never shows a limit.
    for (RecordingFormat f : allCases<RecordingFormat>()) {
        // The single-file limit is still 2 GB from the last case, so a format that used it would
        // print a limit here instead of the bare "2.50 GB".
        if (!isSpectrogram(f)) continue;
        a.recordingFormat = f;
        a.continuousRecording = false;
        a.recordingBytesWritten = 2'500'000'000;
        EXPECT_EQ(StatusBar::recordingProgressText(a), "2.50 GB");
    }
}

class MarkerReadoutTest : public UIStateTest {};

TEST_F(MarkerReadoutTest, RowsAbsoluteAndDelta) {
    EXPECT_TRUE(MarkerReadout::rows(a).empty());
    // With no rows the box is empty, whatever the size of the area it is placed in.
    EXPECT_EQ(MarkerReadout::boxRect({}, {0, 0, 500, 300}), UIRect{});
    // A copy: edits to it reach the state only when the whole set is assigned back, which each
    // later step must repeat.
    auto m = a.markers.get();
    m[0].enabled = true;
    m[0].frequency = 10'000'000;
    m[0].dbValue = -20;
    m[2].enabled = true;
    m[2].frequency = 9'997'500;
    m[2].dbValue = -35.25f;
    a.markers = m;
    // Marker indexes count from 0 while labels count from 1, and disabled markers take no row:
    // index 2 is the second row but reads "MKR 3".
    a.activeMarkerIndex = 2;
    auto rows = MarkerReadout::rows(a);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label.text, "MKR 1");
    EXPECT_EQ(rows[0].frequency.text, "10.000000 MHz");
    EXPECT_EQ(rows[0].level.text, "-20.0 dB");
    EXPECT_EQ(rows[0].level.color, StandardColor::white);
    EXPECT_FALSE(rows[0].isActive);
    EXPECT_TRUE(rows[1].isActive);
    EXPECT_TRUE(rows[1].label.bold);

    // Marker 0 is the reference. For the other row, 9,997,500 - 10,000,000 = -2,500 Hz gives
    // "-2.500 kHz", and -35.25 - (-20) = -15.25 dB, an exact tie, prints as "-15.2 dB". A negative
    // difference is red.
    a.markerDeltaMode = true;
    rows = MarkerReadout::rows(a);
    EXPECT_FALSE(rows[0].isDelta);  // the reference stays absolute
    EXPECT_TRUE(rows[1].isDelta);
    EXPECT_EQ(rows[1].label.text, "\u0394MKR 3");
    EXPECT_EQ(rows[1].frequency.text, "-2.500 kHz");
    EXPECT_EQ(rows[1].level.text, "-15.2 dB");
    EXPECT_EQ(rows[1].level.color, StandardColor::red);

    // Same place and level as the reference: "+0 Hz", green "+0.0 dB".
    m[2].frequency = m[0].frequency;
    m[2].dbValue = m[0].dbValue;
    a.markers = m;
    rows = MarkerReadout::rows(a);
    EXPECT_EQ(rows[1].frequency.text, "+0 Hz");
    EXPECT_EQ(rows[1].level.text, "+0.0 dB");
    EXPECT_EQ(rows[1].level.color, StandardColor::green);

    // Reference disabled: every row absolute, in the order of the markers.
    m[0].enabled = false;
    // Delta mode is still on, so the absolute rows come from the missing reference and not from
    // the mode.
    m[1].enabled = true;
    m[1].frequency = 1.5e9;
    a.markers = m;
    rows = MarkerReadout::rows(a);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].index, 1);
    EXPECT_EQ(rows[0].frequency.text, "1.500000 GHz");
    EXPECT_FALSE(rows[1].isDelta);
}

// A marker that has read no level (placed before any spectrum: the no-level value, or a NaN)
// shows "—", never the value as a level; a delta needs both levels.
TEST_F(MarkerReadoutTest, AMarkerWithoutALevelShowsNone) {
    struct Case {
        float ref, marker;
        std::string absolute, delta;
    };
    // -200 stands for no level, while -189.5 is still a real one, so a very low reading must not
    // be taken for a missing one: -189.5 - (-40) = -149.5 dB. In the third case the marker has a
    // level and the reference has none, so only the delta is blank.
    const Case cases[] = {
        {-200, -200, "\u2014", "\u2014"},
        {-40, -200, "\u2014", "\u2014"},
        {-200, -40, "-40.0 dB", "\u2014"},
        {-40, std::numeric_limits<float>::quiet_NaN(), "\u2014", "\u2014"},
        {-40, -189.5f, "-189.5 dB", "-149.5 dB"},
    };
    for (const Case& c : cases) {
        auto m = a.markers.get();
        m[0] = {0, 10e6, c.ref, true};
        m[1] = {1, 11e6, c.marker, true};
        a.markers = m;
        // The pass before left delta mode on, so it must be cleared before the absolute text is
        // read.
        a.markerDeltaMode = false;
        auto rows = MarkerReadout::rows(a);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].level.text, c.absolute) << c.ref << " " << c.marker;
        a.markerDeltaMode = true;
        rows = MarkerReadout::rows(a);
        EXPECT_EQ(rows[1].level.text, c.delta) << c.ref << " " << c.marker;
    }
}

}  // namespace
}  // namespace bm
