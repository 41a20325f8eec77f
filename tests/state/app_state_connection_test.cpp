// The connect-sequence helpers of every receiver source with their exact error texts, one
// statistics refresh per source, and the recording's start, progress and end.
#include "state/app_state.h"
#include "state/connection_texts.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

namespace texts = connection_texts;

// Drives an AppState through the steps of a receiver connect and checks what it publishes after
// them: connection state, run flag, packet mode, centre frequency, counters and recording fields.
// sourceCases() ties a source kind to its state field, and two tests walk that table from
// beginConnect to a stop. Later tests take the connect rate and frequency limits, then the
// statistics and the recording. A test gets a new state from the fixture, but the rows of a table
// inside it mostly share that state, so a row has to set what it depends on.
class ConnectionTest : public test::StoreTest {
protected:
    // The base class is built before the members, so store() is ready when s is constructed from
    // it.
    ConnectionTest() : s(store()) {}
    AppState s;
};

// Two texts look alike and still differ: udpBindFailed gives "UDP bind failed port 50000",
// vrtBindFailed gives "UDP bind failed on port 50100", so they cannot be merged. An empty device
// name is no special case; the text then ends in the space after the colon.
TEST(ConnectionTexts, ExactTexts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {texts::wrongDevice("SDR-14"), "Wrong device: SDR-14"},
        {texts::wrongDevice(""), "Wrong device: "},
        {texts::udpBindFailed(50000), "UDP bind failed port 50000"},
        {std::string(texts::startStreamFailed), "Start stream failed"},
        {texts::setupNotAccepted("Sample rate"), "Sample rate not accepted by device"},
        {texts::connectFailed("rx.local", 50000), "Connect failed rx.local:50000"},
        {texts::noResponseFrom("10.0.0.2", 8), "No response from 10.0.0.2:8"},
        {std::string(texts::rxStartFailed), "RX start failed"},
        {std::string(texts::streamStartFailed), "Stream start failed"},
        {std::string(texts::b210ConnectFailed), "Connect failed"},
        {std::string(texts::uhdNotInstalled), "UHD library not installed"},
        {std::string(texts::librtlsdrNotInstalled), "librtlsdr not installed"},
        {std::string(texts::rtlsdrOpenFailed), "Open failed"},
        {std::string(texts::r8600OpenFailed), "Open failed (radio in I/Q mode?)"},
        {std::string(texts::krelbyStartFailed), "Start failed (Krelby plugged in?)"},
        {texts::vrtBindFailed(50100), "UDP bind failed on port 50100"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The accessor hands out the published field itself, not its value, so a test can compare its
// address and read it again after each step.
struct SourceCase {
    SourceType kind;
    std::function<const Published<TesmerConnectionState>&(const AppState&)> state;
};

const std::vector<SourceCase>& sourceCases() {
    // The lambdas spell out "const auto&" because a plain lambda would deduce a return by value,
    // and the std::function would then hand out a reference to a temporary copy. wenhart and
    // trummock name the same field on purpose: the two kinds share one connection state.
    static const std::vector<SourceCase> cases{
        {SourceType::tesmer, [](const AppState& a) -> const auto& { return a.tesmerConnectionState; }},
        {SourceType::tesmer4CH, [](const AppState& a) -> const auto& { return a.tesmer4CHConnectionState; }},
        {SourceType::tesmer4CHInterleaved, [](const AppState& a) -> const auto& { return a.tesmer4CHIConnectionState; }},
        {SourceType::pavlix, [](const AppState& a) -> const auto& { return a.pavlixConnectionState; }},
        {SourceType::pavlix2CH, [](const AppState& a) -> const auto& { return a.pavlix2CHConnectionState; }},
        {SourceType::wenhart, [](const AppState& a) -> const auto& { return a.wenhartConnectionState; }},
        {SourceType::trummock, [](const AppState& a) -> const auto& { return a.wenhartConnectionState; }},
        {SourceType::hollowquest, [](const AppState& a) -> const auto& { return a.hollowquestConnectionState; }},
        {SourceType::plutoSDR, [](const AppState& a) -> const auto& { return a.plutoConnectionState; }},
        {SourceType::b210, [](const AppState& a) -> const auto& { return a.b210ConnectionState; }},
        {SourceType::rtlSDR, [](const AppState& a) -> const auto& { return a.rtlsdrConnectionState; }},
        {SourceType::icR8600, [](const AppState& a) -> const auto& { return a.r8600ConnectionState; }},
        {SourceType::krelby, [](const AppState& a) -> const auto& { return a.krelbyConnectionState; }},
        {SourceType::vrtReceiver, [](const AppState& a) -> const auto& { return a.vrtConnectionState; }},
    };
    return cases;
}

TEST_F(ConnectionTest, EachSourceGoesConnectingThenStreamingWithTheRunFlag) {
    for (const auto& c : sourceCases()) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        // connectSucceeded of the row before set the flag, and this test does not select the
        // source it connects. Clearing it here makes the check after beginConnect mean that
        // connecting alone does not raise it.
        s.isRunning = false;
        // Compares addresses: connectionStateOf must return the very field the table names, since
        // an equal value in another field would pass a comparison of contents.
        ASSERT_EQ(s.connectionStateOf(c.kind), &c.state(s));
        EXPECT_TRUE(s.beginConnect(c.kind));
        EXPECT_EQ(c.state(s).get(), TesmerConnectionState::connecting());
        EXPECT_FALSE(s.isRunning.get());
        s.connectSucceeded(c.kind);
        EXPECT_EQ(c.state(s).get(), TesmerConnectionState::streaming());
        EXPECT_TRUE(s.isRunning.get());
        // Leaves the field disconnected for the next row too, which matters for trummock, as it
        // starts on the field wenhart has just used.
        s.resetAfterDisconnect(c.kind);
        EXPECT_EQ(c.state(s).get(), TesmerConnectionState::disconnected());
    }
}

// The text given to connectFailed must come back unchanged as the message of the error state, host
// and port included. The kinds listed here all have a connection state, so the pointer from
// connectionStateOf can be dereferenced without a check.
TEST_F(ConnectionTest, FailuresCarryTheStepsText) {
    const std::vector<std::pair<SourceType, std::string>> cases{
        {SourceType::tesmer, texts::wrongDevice("NetSDR")},
        {SourceType::pavlix, texts::udpBindFailed(50000)},
        {SourceType::wenhart, std::string(texts::startStreamFailed)},
        {SourceType::hollowquest, texts::noResponseFrom("host", 50000)},
        {SourceType::plutoSDR, texts::connectFailed("192.168.2.1", 30431)},
        {SourceType::b210, std::string(texts::b210ConnectFailed)},
        {SourceType::rtlSDR, std::string(texts::rtlsdrOpenFailed)},
        {SourceType::icR8600, std::string(texts::r8600OpenFailed)},
        {SourceType::krelby, std::string(texts::krelbyStartFailed)},
        {SourceType::vrtReceiver, texts::vrtBindFailed(50100)},
    };
    for (const auto& [kind, text] : cases) {
        SCOPED_TRACE(text);
        s.isRunning = false;
        s.beginConnect(kind);
        s.connectFailed(kind, text);
        const auto& state = s.connectionStateOf(kind)->get();
        EXPECT_TRUE(state.isError());
        EXPECT_EQ(state.message(), text);
        EXPECT_FALSE(s.isRunning.get());
    }
}

TEST_F(ConnectionTest, MissingLibraryEndsTheConnectWithItsErrorOnly) {
    struct Case {
        SourceType kind;
        std::string text;
    };
    for (const Case& c : {Case{SourceType::b210, "UHD library not installed"}, Case{SourceType::rtlSDR, "librtlsdr not installed"}}) {
        SCOPED_TRACE(c.text);
        // A count of changes also catches a flag that was raised and put back within the call,
        // which a comparison of the value before and after would miss.
        const auto runChanges = s.isRunning.changeCount();
        // The second argument says whether the driver library is present; calls that leave it out
        // proceed as if it were. On false the caller supplies no text: beginConnect picks the one
        // for the kind, sets the error state itself and returns false to stop the sequence.
        EXPECT_FALSE(s.beginConnect(c.kind, false));
        EXPECT_EQ(s.connectionStateOf(c.kind)->get(), TesmerConnectionState::error(c.text));
        EXPECT_EQ(s.isRunning.changeCount(), runChanges);
    }
    // Sources that load no library connect whatever the flag says.
    EXPECT_TRUE(s.beginConnect(SourceType::plutoSDR, false));
}

TEST_F(ConnectionTest, SourcesWithoutAConnectionAreLeftAlone) {
    s.isRunning = false;
    for (SourceType kind : {SourceType::testSignal, SourceType::wavFile}) {
        // A null pointer is the regular answer for a source with nothing to connect to, so code
        // that takes any kind has to test it before use.
        EXPECT_EQ(s.connectionStateOf(kind), nullptr);
        EXPECT_FALSE(s.beginConnect(kind));
        // Neither outcome may touch the run flag here. Success matters most: for a receiver the
        // same call raises the flag, so a kind without a connection must be turned away before
        // that step.
        s.connectSucceeded(kind);
        s.connectFailed(kind, "x");
        EXPECT_FALSE(s.isRunning.get());
    }
}

TEST_F(ConnectionTest, LostControlLinkCopiesTheClientsState) {
    s.beginConnect(SourceType::wenhart);
    // The connect began as wenhart and is lost as trummock, yet the error lands in the one field
    // they share. The state is passed on whole, so its message is the client's own and not one of
    // the connect texts.
    s.connectLinkLost(SourceType::trummock, TesmerConnectionState::error("Connection refused"));
    EXPECT_EQ(s.wenhartConnectionState.get(), TesmerConnectionState::error("Connection refused"));
}

// The run flag says the selected source delivers samples: a launch on a device source that
// never connected, and a connect that fails, leave it false.
class LaunchTest : public test::StoreTest {};

TEST_F(LaunchTest, OnlyTheTestSignalRunsAtLaunch) {
    for (SourceType kind : {SourceType::testSignal, SourceType::wavFile, SourceType::plutoSDR, SourceType::rtlSDR,
                            SourceType::b210, SourceType::icR8600, SourceType::krelby, SourceType::tesmer4CH}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        // The saved-settings mark goes in together with the source, so that the state built after
        // reopen() takes the stored source instead of its default. The check of launched.source
        // below proves that it did; otherwise the run flag would be judged against the wrong kind.
        store().setBool("settingsSaved", true);
        store().setString("source", rawValue(kind));
        reopen();
        AppState launched(store());
        EXPECT_EQ(launched.source.get(), kind);
        EXPECT_EQ(launched.isRunning.get(), kind == SourceType::testSignal);
        launched.resumeRun();  // RUN, the space key, a web start on a source that delivers nothing
        EXPECT_EQ(launched.isRunning.get(), kind == SourceType::testSignal);
    }
}

TEST_F(ConnectionTest, RunFlagIsTrueOnlyWhileTheSelectedSourceDelivers) {
    using Event = std::function<void(AppState&, SourceType)>;
    // Four ways for a stream to end. They take the kind as an argument, so the loop below can try
    // them on each of the 14 table rows, 56 rounds in total.
    const std::vector<std::pair<const char*, Event>> stops{
        {"connect failed", [](AppState& a, SourceType k) { a.connectFailed(k, "Connect failed"); }},
        {"link lost in set-up", [](AppState& a, SourceType k) { a.connectLinkLost(k, TesmerConnectionState::error("Refused")); }},
        {"device lost", [](AppState& a, SourceType k) { a.sourceLost(k, TesmerConnectionState::error("Device lost")); }},
        {"disconnected", [](AppState& a, SourceType k) { a.resetAfterDisconnect(k); }},
    };
    for (const auto& c : sourceCases()) {
        for (const auto& [what, stop] : stops) {
            SCOPED_TRACE(std::string(rawValue(c.kind)) + ": " + what);
            // The source has to be selected first, because the run flag follows the selected
            // source; a stop reported for another one leaves it alone, as the end of this test
            // shows.
            s.source = c.kind;
            s.isRunning = false;
            // The state is disconnected, or still holds the error of the previous round. Neither
            // counts as streaming, so the request to run is refused.
            s.resumeRun();
            EXPECT_FALSE(s.isRunning.get()) << "nothing streams yet";
            s.beginConnect(c.kind);
            s.connectSucceeded(c.kind);
            EXPECT_TRUE(s.isRunning.get());
            // Lowers the flag while the connection state stays streaming. This is what separates a
            // freeze from a lost stream: resumeRun may raise the flag again here, but not after
            // one of the stops.
            s.isRunning = false;  // the space key freezes the display
            s.resumeRun();
            EXPECT_TRUE(s.isRunning.get());
            stop(s, c.kind);
            EXPECT_FALSE(s.isRunning.get());
        }
    }

    // Another source's failure leaves the selected source's run alone; the compact models share.
    s.source = SourceType::tesmer;
    // Success is reported without a beginConnect before it, which is enough to raise the flag for
    // the selected source.
    s.connectSucceeded(SourceType::tesmer);
    s.connectFailed(SourceType::plutoSDR, "Connect failed");
    EXPECT_TRUE(s.isRunning.get());
    s.source = SourceType::trummock;
    s.connectSucceeded(SourceType::trummock);
    // trummock is selected and wenhart fails, and the flag still drops. The two kinds count as one
    // source because they share a state field, so comparing the kinds alone would leave the flag
    // up with nothing streaming.
    s.connectFailed(SourceType::wenhart, "Start stream failed");
    EXPECT_FALSE(s.isRunning.get());
    // A driver library missing on the selected source.
    s.source = SourceType::rtlSDR;
    // Raised by hand so that the check below shows beginConnect lowering it. With the library
    // missing on the selected source, no later step would come to do so.
    s.isRunning = true;
    EXPECT_FALSE(s.beginConnect(SourceType::rtlSDR, false));
    EXPECT_FALSE(s.isRunning.get());
}

TEST_F(ConnectionTest, FileRunsWhilePlaying) {
    s.selectSource(SourceType::wavFile, {});
    s.wavFileOpened("/tmp/x.wav", 48000, 1.0, 48000, 0);
    s.resumeRun();
    EXPECT_FALSE(s.isRunning.get()) << "opened, not playing";
    // A file has no connection state, so the playback state takes its place: resumeRun raises the
    // flag for a file that is playing and refuses it for one that is merely open.
    s.wavPlaybackState = WAVPlaybackState::playing();
    s.resumeRun();
    EXPECT_TRUE(s.isRunning.get());
    s.wavPlaybackStopped();  // the end of the file, or a stop
    EXPECT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::stopped());
    EXPECT_FALSE(s.isRunning.get());
    // Puts playback and flag back to running, since the stop above cleared both; closing the file
    // must then end the run without a stop before it.
    s.wavPlaybackState = WAVPlaybackState::playing();
    s.isRunning = true;
    s.wavFileClosed();
    EXPECT_FALSE(s.isRunning.get());
}

TEST_F(ConnectionTest, HighRateForcesVrt2048BeforeTheConnect) {
    struct Case {
        AppState::Int rateIndex;
        TesmerPacketMode before, after;
    };
    // The packet mode is changed at the top rate alone. Index 0 turns sv256 into vrt2048, while
    // index 1, at half that rate, keeps sv256, and index 12 keeps vrt360.
    const std::vector<Case> cases{
        {0, TesmerPacketMode::sv256, TesmerPacketMode::vrt2048},   // 250 MS/s
        {0, TesmerPacketMode::vrt2048, TesmerPacketMode::vrt2048},
        {1, TesmerPacketMode::sv256, TesmerPacketMode::sv256},     // 125 MS/s
        {12, TesmerPacketMode::vrt360, TesmerPacketMode::vrt360},
    };
    for (const Case& c : cases) {
        s.tesmerSampleRateIndex = c.rateIndex;
        s.tesmerPacketMode = c.before;
        s.beginConnect(SourceType::tesmer);
        EXPECT_EQ(s.tesmerPacketMode.get(), c.after) << c.rateIndex;
    }
    // Other modes of the family keep their packet mode.
    s.tesmerSampleRateIndex = 0;
    // The last row left vrt360 behind, so the mode is set again. tesmer4CH reads the same rate
    // index through a table of its own, which is why index 0 must not force the mode there: the
    // rule depends on the kind as well as on the index.
    s.tesmerPacketMode = TesmerPacketMode::sv256;
    s.beginConnect(SourceType::tesmer4CH);
    EXPECT_EQ(s.tesmerPacketMode.get(), TesmerPacketMode::sv256);
}

TEST_F(ConnectionTest, ReportedNameFallsBackToTheSerial) {
    EXPECT_EQ(AppState::reportedDeviceName("CloudSDR", "AB1234"), "CloudSDR");
    EXPECT_EQ(AppState::reportedDeviceName("", "AB1234"), "AB1234");
}

TEST_F(ConnectionTest, ConnectRateFromEachSourcesTable) {
    struct Case {
        SourceType kind;
        std::function<void(AppState&)> set;
        std::optional<double> rate;
    };
    // The kind picks the table, not the index field alone: index 7 means 5e6 for tesmer and 1e6
    // for tesmer4CH, and index 0 means 1807058 for wenhart and 2048000 for trummock. A negative
    // index is no error either, as -3 on b210 gives 250000. vrtReceiver uses its typed rate
    // directly, and the sources without a connect rate give an empty optional.
    const std::vector<Case> cases{
        {SourceType::tesmer, [](AppState& a) { a.tesmerSampleRateIndex = 7; }, 5e6},
        // One index for two tables: 100 kS/s in both.
        {SourceType::tesmer, [](AppState& a) { a.tesmerSampleRateIndex = 12; }, 100e3},
        {SourceType::tesmer4CH, [](AppState& a) { a.tesmerSampleRateIndex = 12; }, 100e3},
        {SourceType::tesmer4CH, [](AppState& a) { a.tesmerSampleRateIndex = 7; }, 1e6},
        {SourceType::tesmer4CHInterleaved, [](AppState& a) { a.tesmer4CHISampleRateIndex = 0; }, 62.5e6},
        {SourceType::pavlix2CH, [](AppState& a) { a.pavlix2CHSampleRateIndex = 20; }, 12500},
        {SourceType::wenhart, [](AppState& a) { a.wenhartSampleRateIndex = 0; }, 1807058},
        {SourceType::trummock, [](AppState& a) { a.wenhartSampleRateIndex = 0; }, 2048000},
        {SourceType::wenhart, [](AppState& a) { a.wenhartSampleRateIndex = 8; }, 48000},
        {SourceType::b210, [](AppState& a) { a.b210SampleRateIndex = 25; }, 40e6},
        {SourceType::b210, [](AppState& a) { a.b210SampleRateIndex = -3; }, 250000},
        {SourceType::plutoSDR, [](AppState& a) { a.plutoSampleRateIndex = 2; }, 2e6},
        {SourceType::rtlSDR, [](AppState& a) { a.rtlsdrSampleRateIndex = 4; }, 2048000},
        {SourceType::icR8600, [](AppState& a) { a.r8600SampleRateIndex = 3; }, 1920000},
        {SourceType::krelby, [](AppState& a) { a.krelbySampleRateIndex = 4; }, 2500000},
        {SourceType::vrtReceiver, [](AppState& a) { a.vrtManualSampleRate = 2.4e6; }, 2.4e6},
        {SourceType::wavFile, [](AppState&) {}, std::nullopt},
        {SourceType::hollowquest, [](AppState&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        c.set(s);
        EXPECT_EQ(s.connectSampleRate(c.kind), c.rate) << rawValue(c.kind);
    }
}

TEST_F(ConnectionTest, ConnectFrequencyLimitsAreWrittenBackOnlyWhenTheyApply) {
    struct Case {
        SourceType kind;
        double from, to;
    };
    const std::vector<Case> cases{
        {SourceType::plutoSDR, 10e6, 70e6},         {SourceType::plutoSDR, 433e6, 433e6},
        {SourceType::b210, 1e6, 70e6},              {SourceType::rtlSDR, 100e3, 500e3},
        {SourceType::rtlSDR, 2e9, 1.766e9},         {SourceType::icR8600, 5e3, 10e3},
        {SourceType::icR8600, 145e6, 145e6},        {SourceType::krelby, 50e6, 40e6},
        {SourceType::tesmer, 1e3, 1e3},
    };
    for (const Case& c : cases) {
        s.centerFrequency = c.from;
        // Read after the assignment above, so that write is not counted. For rtlSDR at 2e9 the
        // call returns 1.766e9 and the count rises by one; for plutoSDR at 433e6 nothing is
        // written and the count stays.
        const auto changes = s.centerFrequency.changeCount();
        EXPECT_EQ(s.limitCenterFrequencyForConnect(c.kind), c.to) << rawValue(c.kind) << " " << c.from;
        EXPECT_EQ(s.centerFrequency.get(), c.to);
        EXPECT_EQ(s.centerFrequency.changeCount(), changes + (c.to != c.from ? 1u : 0u));
    }
}

// ---- Statistics refreshes ---------------------------------------------------------------------

SourceStatsSnapshot sample() {
    // The single values all differ from one another, so a counter published into the wrong field
    // shows up as a wrong number.
    SourceStatsSnapshot s;
    s.packetsReceived = 11;
    s.packetsDropped = 2;
    s.samplesReceived = 5000;
    s.overflowCount = 3;
    s.gapsSkipped = 4;
    s.adcPeakRaw = 16384;
    s.channelPacketsReceived = {1, 2, 3, 4};
    s.channelPacketsDropped = {0, 1, 0, 1};
    s.usbErrors = 7;
    s.inputRateMSps = 79.5;
    s.maxBacklog = 9;
    s.audioPackets = 21;
    s.spectrumPackets = 22;
    return s;
}

struct StatsCase {
    SourceType kind;
    std::function<void(const AppState&)> check;
};

TEST_F(ConnectionTest, EachSourcePublishesItsOwnCounters) {
    // The expected peak comes from AppState's own conversion. The rows below therefore prove that
    // the raw peak reaches the right field, not that the formula is correct.
    const float halfScale = AppState::adcPeakDbFS(16384);
    const std::vector<StatsCase> cases{
        {SourceType::tesmer, [&](const AppState& a) {
             EXPECT_EQ(a.tesmerPacketsReceived.get(), 11);
             EXPECT_EQ(a.tesmerPacketsDropped.get(), 2);
             EXPECT_EQ(a.tesmerOverflows.get(), 3);
             EXPECT_EQ(a.tesmerGapsSkipped.get(), 4);
             EXPECT_EQ(a.tesmerADCPeakDbFS.get(), halfScale);
         }},
        {SourceType::tesmer4CH, [](const AppState& a) {
             // The four-channel mode publishes the per-channel arrays, whereas the interleaved
             // mode below takes the single totals, 11 and 2, from the same snapshot.
             EXPECT_EQ(a.tesmer4CHPacketsReceived.get(), (AppState::Int64x4{1, 2, 3, 4}));
             EXPECT_EQ(a.tesmer4CHPacketsDropped.get(), (AppState::Int64x4{0, 1, 0, 1}));
         }},
        {SourceType::tesmer4CHInterleaved, [](const AppState& a) {
             EXPECT_EQ(a.tesmer4CHIPacketsReceived.get(), 11);
             EXPECT_EQ(a.tesmer4CHIPacketsDropped.get(), 2);
         }},
        {SourceType::pavlix, [](const AppState& a) {
             EXPECT_EQ(a.pavlixPacketsReceived.get(), 11);
             EXPECT_EQ(a.pavlixPacketsDropped.get(), 2);
             EXPECT_EQ(a.pavlixOverflows.get(), 3);
             EXPECT_EQ(a.pavlixGapsSkipped.get(), 4);
         }},
        {SourceType::pavlix2CH, [](const AppState& a) {
             EXPECT_EQ(a.pavlix2CHPacketsReceived.get(), 11);
             EXPECT_EQ(a.pavlix2CHPacketsDropped.get(), 2);
         }},
        {SourceType::trummock, [](const AppState& a) {
             // trummock has no counters of its own; its figures go to the wenhart fields, as its
             // connection state does.
             EXPECT_EQ(a.wenhartPacketsReceived.get(), 11);
             EXPECT_EQ(a.wenhartPacketsDropped.get(), 2);
             EXPECT_EQ(a.wenhartOverflows.get(), 3);
             EXPECT_EQ(a.wenhartGapsSkipped.get(), 4);
         }},
        {SourceType::hollowquest, [](const AppState& a) {
             EXPECT_EQ(a.hollowquestAudioPackets.get(), 21);
             EXPECT_EQ(a.hollowquestSpectrumPackets.get(), 22);
         }},
        {SourceType::plutoSDR, [&](const AppState& a) {
             EXPECT_EQ(a.plutoSamplesReceived.get(), 5000);
             EXPECT_EQ(a.plutoPacketsDropped.get(), 2);
             EXPECT_EQ(a.plutoOverflows.get(), 3);
             EXPECT_EQ(a.plutoGapsSkipped.get(), 4);
             EXPECT_EQ(a.plutoADCPeakDbFS.get(), halfScale);
         }},
        {SourceType::b210, [&](const AppState& a) {
             EXPECT_EQ(a.b210SamplesReceived.get(), 5000);
             EXPECT_EQ(a.b210Overflows.get(), 3);
             EXPECT_EQ(a.b210ADCPeakDbFS.get(), halfScale);
         }},
        {SourceType::rtlSDR, [&](const AppState& a) {
             EXPECT_EQ(a.rtlsdrSamplesReceived.get(), 5000);
             // This source shows the snapshot's overflow count as short reads, so the 3 here comes
             // from overflowCount.
             EXPECT_EQ(a.rtlsdrShortReads.get(), 3);
             EXPECT_EQ(a.rtlsdrADCPeakDbFS.get(), halfScale);
         }},
        {SourceType::icR8600, [&](const AppState& a) {
             EXPECT_EQ(a.r8600SamplesReceived.get(), 5000);
             EXPECT_EQ(a.r8600Overflows.get(), 3);
             EXPECT_EQ(a.r8600ADCPeakDbFS.get(), halfScale);
         }},
        {SourceType::krelby, [](const AppState& a) {
             EXPECT_EQ(a.krelbySamplesReceived.get(), 5000);
             EXPECT_EQ(a.krelbyOverflows.get(), 3);
             EXPECT_EQ(a.krelbyUSBErrors.get(), 7);
             EXPECT_EQ(a.krelbyInputRateMSps.get(), 79.5);
             EXPECT_EQ(a.krelbyMaxBacklog.get(), 9);
         }},
        {SourceType::vrtReceiver, [&](const AppState& a) {
             EXPECT_EQ(a.vrtPacketsReceived.get(), 11);
             EXPECT_EQ(a.vrtPacketsDropped.get(), 2);
             EXPECT_EQ(a.vrtOverflows.get(), 3);
             EXPECT_EQ(a.vrtADCPeakDbFS.get(), halfScale);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        // A new state per row keeps the numbers of earlier rows out, without which the checks for
        // untouched values below would fail.
        AppState fresh(store());
        fresh.publishSourceStats(c.kind, sample());
        c.check(fresh);
        // The other sources' values are untouched.
        if (c.kind != SourceType::tesmer) {
            // One counter and one peak stand for the other sources' fields. They must still hold
            // their starting values, 0 and -100, except in the row that publishes them.
            EXPECT_EQ(fresh.tesmerPacketsReceived.get(), 0);
        }
        if (c.kind != SourceType::b210) {
            EXPECT_EQ(fresh.b210ADCPeakDbFS.get(), -100.0f);
        }
    }
}

TEST_F(ConnectionTest, QuietInputPublishesMinus100) {
    SourceStatsSnapshot quiet;
    // The field starts at -100 already, so it is moved away first; otherwise the test would pass
    // even if nothing were published.
    s.vrtADCPeakDbFS = -3.0f;
    s.publishSourceStats(SourceType::vrtReceiver, quiet);
    EXPECT_EQ(s.vrtADCPeakDbFS.get(), -100.0f);
}

// ---- Recording ------------------------------------------------------------------------------

TEST_F(ConnectionTest, RecordingStartProgressAndEnd) {
    // Leftovers of an earlier recording, set so that the start can be seen to clear them.
    s.recordingLimitReached = true;
    s.recordingBytesWritten = 99;
    s.recordingStarted("/home/u/Desktop/IQ_20260101_120000_10.000MHz.wav");
    EXPECT_TRUE(s.isRecording.get());
    // The start is given the full path, and the state keeps the file name without its directories.
    EXPECT_EQ(s.recordingFilePath.get(), "IQ_20260101_120000_10.000MHz.wav");
    EXPECT_EQ(s.recordingBytesWritten.get(), 0);
    EXPECT_FALSE(s.recordingLimitReached.get());

    // Four numbers in a row are easy to swap: bytes, samples, segment and total bytes. Different
    // values make a swap visible.
    s.recordingProgress(1000, 250, 2, 5000);
    EXPECT_EQ(s.recordingBytesWritten.get(), 1000);
    EXPECT_EQ(s.recordingSamplesWritten.get(), 250);
    EXPECT_EQ(s.recordingSegmentNumber.get(), 2);
    EXPECT_EQ(s.recordingTotalBytes.get(), 5000);

    // The argument says whether the size limit ended the recording. The second call, with false
    // and no start in between, must take the mark back.
    s.recordingEnded(true);
    EXPECT_FALSE(s.isRecording.get());
    EXPECT_TRUE(s.recordingLimitReached.get());
    EXPECT_EQ(s.recordingTotalBytes.get(), 5000);  // kept until the next start
    s.recordingEnded(false);
    EXPECT_FALSE(s.recordingLimitReached.get());
}

}  // namespace
}  // namespace bm
