// The engine's web operations: auto-scale, start and stop of the selected source, the spectrum copy.
#include "engine/control/device_sources.h"
#include "engine/display_engine.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bm {
namespace {

class WebControl : public ::testing::Test {
protected:
    WebControl() : store_(dir_.path() + "/settings.json"), state_(store_), engine_(nullptr, [] { return 0.0; }) {}
    void showSpectrum(std::vector<float> values) {
        engine_.isSetUp = true;
        engine_.spectrumWidth = static_cast<int>(values.size());
        engine_.spectrumBuffer = std::move(values);
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    DisplayEngine engine_;
};

TEST_F(WebControl, AutoScaleTable) {
    struct Case {
        std::vector<float> values;
        float scale, ref;
    };
    std::vector<float> ramp(101);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -120.4f + static_cast<float>(i) * (85.4f / 100.0f);
    std::vector<float> oneBin(50, -200.0f);
    oneBin[20] = -50.0f;
    const Case cases[] = {
        {ramp, 10, -30},
        {{-100.0f, -99.75f, -99.5f}, 1, -90},
        {{-50.0f, 150.0f}, 20, 100},
        {oneBin, 1, -40},
    };
    for (const auto& c : cases) {
        state_.spectrumScalePerDiv = 7.0f;
        state_.spectrumRefLevel = 3.0f;
        showSpectrum(c.values);
        engine_.webAutoScale(state_);
        EXPECT_EQ(state_.spectrumScalePerDiv.get(), c.scale) << c.values.front();
        EXPECT_EQ(state_.spectrumRefLevel.get(), c.ref) << c.values.front();
    }
}

TEST_F(WebControl, AutoScaleLeavesTheScaleWithoutUsableValues) {
    state_.spectrumScalePerDiv = 7.0f;
    state_.spectrumRefLevel = 3.0f;
    engine_.webAutoScale(state_);  // before set-up
    showSpectrum({-190.0f, -250.0f, NAN});
    engine_.webAutoScale(state_);
    showSpectrum({});
    engine_.webAutoScale(state_);
    EXPECT_EQ(state_.spectrumScalePerDiv.get(), 7.0f);
    EXPECT_EQ(state_.spectrumRefLevel.get(), 3.0f);
}

TEST_F(WebControl, StopAndStartWithoutAConnection) {
    // The test signal always delivers; the IQ file only once one is open, so a start says why not.
    const std::pair<SourceType, std::optional<std::string>> cases[] = {
        {SourceType::testSignal, std::nullopt},
        {SourceType::wavFile, "No IQ file open"},
    };
    for (const auto& [kind, refusal] : cases) {
        state_.source = kind;
        state_.isRunning = true;
        state_.isPaused = true;
        engine_.webStopSource(state_);
        EXPECT_FALSE(state_.isRunning.get());
        EXPECT_FALSE(state_.isPaused.get());
        EXPECT_EQ(engine_.webStartSource(state_), refusal) << rawValue(kind);
        EXPECT_EQ(state_.isRunning.get(), !refusal) << rawValue(kind);
    }
}

// The 4-channel modes are started as their CONNECT starts them, not just flagged as running.
TEST_F(WebControl, TheFourChannelModesConnectFromTheBrowser) {
    MainQueue::shared().clear();
    state_.tesmerIP = std::string("127.0.0.1");
    state_.tesmerPort = 1;  // refuses at once
    for (SourceType kind : {SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved}) {
        state_.source = kind;
        state_.isRunning = false;  // as the switch to the source leaves it
        EXPECT_EQ(engine_.webStartSource(state_), std::nullopt);
        MainQueue::shared().drain();
        EXPECT_NE(state_.connectionStateOf(kind)->get().kind(), TesmerConnectionState::Kind::disconnected) << rawValue(kind);
        EXPECT_FALSE(state_.isRunning.get()) << "nothing streams";
        engine_.webStopSource(state_);
        MainQueue::shared().drain();
        EXPECT_EQ(state_.connectionStateOf(kind)->get().kind(), TesmerConnectionState::Kind::disconnected) << rawValue(kind);
    }
    engine_.shutdown(state_);
    MainQueue::shared().clear();
}

TEST_F(WebControl, TheTwoChannelAndCompactReceiversConnectAndDisconnectFromTheBrowser) {
    MainQueue::shared().clear();
    // Port 1 on loopback refuses at once: the connect runs and fails, the stop takes it down.
    state_.pavlixIP = std::string("127.0.0.1");
    state_.pavlixPort = 1;
    state_.wenhartIP = std::string("127.0.0.1");
    state_.wenhartPort = 1;
    for (SourceType kind : {SourceType::pavlix2CH, SourceType::wenhart, SourceType::trummock}) {
        state_.source = kind;
        auto* connection = state_.connectionStateOf(kind);
        ASSERT_NE(connection, nullptr);
        engine_.webStartSource(state_);
        MainQueue::shared().drain();
        EXPECT_NE(connection->get().kind(), TesmerConnectionState::Kind::disconnected) << rawValue(kind);
        engine_.webStopSource(state_);
        MainQueue::shared().drain();
        EXPECT_EQ(connection->get().kind(), TesmerConnectionState::Kind::disconnected) << rawValue(kind);
        EXPECT_FALSE(state_.isRunning.get());
    }
    engine_.shutdown(state_);
    MainQueue::shared().clear();
}

TEST_F(WebControl, StartOfASourceAlreadyConnectingOrStreamingIsANoOp) {
    state_.source = SourceType::tesmer;
    auto* connection = state_.connectionStateOf(SourceType::tesmer);
    ASSERT_NE(connection, nullptr);
    for (const auto& s : {TesmerConnectionState::connecting(), TesmerConnectionState::streaming()}) {
        *connection = s;
        state_.isRunning = false;
        engine_.webStartSource(state_);
        EXPECT_EQ(connection->get(), s);
        // A connect still running sets the flag when it streams; a streaming source runs on.
        EXPECT_EQ(state_.isRunning.get(), s == TesmerConnectionState::streaming());
    }
}

// A stop takes the source down at once: a start right after it (before the stop's posted reset
// has landed) connects again instead of taking the stopped source for one that streams or one
// still connecting, which would turn the run flag on while nothing streams.
TEST_F(WebControl, AStartRightAfterAStopConnectsAgain) {
    MainQueue::shared().clear();
    state_.tesmerIP = std::string("127.0.0.1");
    state_.tesmerPort = 1;  // refuses at once
    state_.pavlixIP = std::string("127.0.0.1");
    state_.pavlixPort = 1;
    for (SourceType kind : {SourceType::tesmer, SourceType::pavlix, SourceType::tesmer4CH, SourceType::pavlix2CH}) {
        for (const auto& held : {TesmerConnectionState::streaming(), TesmerConnectionState::connecting()}) {
            SCOPED_TRACE(std::string(rawValue(kind)) + " " + held.description());
            state_.source = kind;
            auto* connection = state_.connectionStateOf(kind);
            ASSERT_NE(connection, nullptr);
            *connection = held;
            state_.isRunning = held == TesmerConnectionState::streaming();
            engine_.webStopSource(state_);
            EXPECT_EQ(connection->get(), TesmerConnectionState::disconnected());
            EXPECT_EQ(engine_.webStartSource(state_), std::nullopt);
            EXPECT_FALSE(state_.isRunning.get()) << "running before anything streams";
            MainQueue::shared().drain();
            EXPECT_NE(connection->get().kind(), TesmerConnectionState::Kind::disconnected) << "no connect was started";
            engine_.webStopSource(state_);
            MainQueue::shared().drain();
        }
    }
    engine_.shutdown(state_);
    MainQueue::shared().clear();
}

// A sample ring that cannot be mapped (here larger than the address space) is a refusal with
// its reason, for every family that makes one at its start; nothing runs and nothing is left
// half made: the next start is refused the same way.
TEST_F(WebControl, ARingThatCannotBeMappedIsARefusalWithItsReason) {
    MainQueue::shared().clear();
    constexpr std::int64_t kTooLarge = std::int64_t{1} << 45;  // complex samples: 128 TiB of ring
    const std::string reason = "not enough memory for the sample ring of 140737488 MB";
    engine_.networkRingCapacity = kTooLarge;
    engine_.deviceSources().devices.ringCapacity = kTooLarge;
    state_.plutoIP = std::string("127.0.0.1");
    for (SourceType kind : {SourceType::tesmer, SourceType::pavlix, SourceType::tesmer4CH, SourceType::tesmer4CHInterleaved,
                            SourceType::pavlix2CH, SourceType::wenhart, SourceType::plutoSDR}) {
        SCOPED_TRACE(rawValue(kind));
        state_.source = kind;
        state_.isRunning = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(engine_.webStartSource(state_), reason);
            MainQueue::shared().drain();
            EXPECT_EQ(state_.connectionStateOf(kind)->get(), TesmerConnectionState::error(reason));
            EXPECT_FALSE(state_.isRunning.get());
        }
    }
    // The listener makes its ring on a worker: the refusal reaches its state from there.
    engine_.vrtRingCapacity = kTooLarge;
    state_.source = SourceType::vrtReceiver;
    EXPECT_EQ(engine_.webStartSource(state_), std::nullopt);
    EXPECT_TRUE(MainQueue::shared().runUntil([&] { return state_.vrtConnectionState.get().isError(); }, std::chrono::seconds(20)));
    EXPECT_EQ(state_.vrtConnectionState.get(), TesmerConnectionState::error(reason));
    EXPECT_FALSE(state_.isRunning.get());
    engine_.shutdown(state_);
    MainQueue::shared().clear();
}

TEST_F(WebControl, SpectrumSnapshot) {
    EXPECT_FALSE(engine_.getSpectrumSnapshot());
    showSpectrum({-1.0f, -2.0f, -3.0f});
    engine_.spectrumWidth = 2;
    EXPECT_EQ(engine_.getSpectrumSnapshot(), (std::vector<float>{-1.0f, -2.0f}));
}

}  // namespace
}  // namespace bm
