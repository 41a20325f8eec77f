// Audio from the program: the engine with its frame tick and the real demodulation processor,
// a source ring fed in real time with a known signal, and SDL's disk audio driver standing in
// for the sound card. The modulating 1 kHz tone must come out clean in AM and in wide FM, and
// switching demodulation off must stop the audio.
#include "demod/signal_tools.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/float_file.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

namespace bm {
namespace {

constexpr double kRate = 2'000'000;
constexpr double kCenter = 100'000'000;

using bmtest::readFloats;

struct Case {
    const char* name;
    DemodMode mode;
    double offset;
    std::function<double(double)> envelope;   // of time
    std::function<double(double)> frequency;  // Hz, of time
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DemodAudio : public ::testing::TestWithParam<Case> {
protected:
    DemodAudio() : store_(dir_.path() + "/settings.json"), state_(store_) {
        engine_ = std::make_unique<DisplayEngine>(std::make_unique<RecordingGpu>());
        engine_->installControlHooks();
        // A connected receiver's ring, as the source control provides it.
        engine_->activeRingBufferHook = [this](const AppState& s) {
            return s.source.get() == SourceType::tesmer ? ring_.get() : nullptr;
        };
        engine_->setup(512);
        state_.source = SourceType::tesmer;
        engine_->lastSource = SourceType::tesmer;
        state_.sampleRate = kRate;
        state_.span = kRate;
        state_.centerFrequency = kCenter;
        state_.isRunning = true;
        MainQueue::shared().clear();
    }
    ~DemodAudio() override {
        engine_.reset();
        MainQueue::shared().clear();
    }

    // Feeds `seconds` of signal as a receiver whose clock matches the sound card's: never more
    // than about 0.1 s of audio ahead of what the (disk) device has taken, while the display
    // runs its frames. Gives up after a generous wall-clock limit.
    void run(const Case& c, double seconds, const std::string& played) {
        const auto total = static_cast<std::int64_t>(seconds * kRate);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        auto nextFrame = std::chrono::steady_clock::now();
        while (written_ < total && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(played, ec);
            const double playedSeconds = ec ? 0.0 : static_cast<double>(bytes) / sizeof(float) / 48000.0;
            // The device starts once its ring holds its target of 100 ms (which the filters'
            // delay holds back a little); after that a smaller lead keeps its ring from
            // overflowing when a narrow channel's filter delivers a burst.
            const double lead = playedSeconds > 0 ? 0.08 : 0.2;
            const auto due = std::min(static_cast<std::int64_t>((playedSeconds + lead) * kRate), total);
            if (written_ < due) {
                std::vector<std::int16_t> block(2 * static_cast<std::size_t>(due - written_));
                for (std::size_t i = 0; written_ < due; ++i, ++written_) {
                    const double t = static_cast<double>(written_) / kRate;
                    const double a = c.envelope(t) * 32767.0;
                    block[2 * i] = static_cast<std::int16_t>(std::lround(a * std::cos(phase_)));
                    block[2 * i + 1] = static_cast<std::int16_t>(std::lround(a * std::sin(phase_)));
                    phase_ = std::fmod(phase_ + 2 * std::numbers::pi * c.frequency(t) / kRate, 2 * std::numbers::pi);
                }
                ring_->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
            }
            if (std::chrono::steady_clock::now() >= nextFrame) {
                frames(1);
                nextFrame += std::chrono::microseconds(16'667);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(written_, total) << "the device took too little audio";
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            ++engine_->frameCounter;
            engine_->runComputePass(state_);
            MainQueue::shared().drain();
        }
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    std::shared_ptr<IQRingBuffer> ring_ = std::make_shared<IQRingBuffer>(1 << 23);
    std::unique_ptr<DisplayEngine> engine_;
    std::int64_t written_ = 0;
    double phase_ = 0;
};

TEST_P(DemodAudio, PlaysTheOneKilohertzToneAndStopsWhenSwitchedOff) {
    const Case& c = GetParam();
    ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "disk");
    const std::string played = dir_.path() + "/played.raw";
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    // The disk "device" takes a 2048-sample (43 ms) buffer every 85 ms: half speed, which gives a
    // loaded test machine twice the margin. What it records is the same 48 kHz stream.
    setenv("SDL_DISKAUDIODELAY", "85", 1);

    state_.switchDemodMode(c.mode);  // from off this puts the demodulator on the centre
    state_.demodFrequency = kCenter + c.offset;
    run(c, 2.5, played);
    EXPECT_TRUE(state_.demodIsPlaying.get());
    EXPECT_TRUE(engine_->demodRunning());

    // Off: the processor and its output go; nothing more is played.
    state_.demodMode = DemodMode::off;
    frames(1);
    EXPECT_FALSE(engine_->demodRunning());
    EXPECT_FALSE(state_.demodIsPlaying.get());
    const auto size = std::filesystem::file_size(played);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        ring_->writeIQ(std::vector<std::int16_t>(8000, 1000).data(), 8000);
        frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    EXPECT_EQ(std::filesystem::file_size(played), size);

    const auto audio = readFloats(played);
    const auto first = std::find_if(audio.begin(), audio.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, audio.end()) << "nothing was played";
    // Past the filters' and the AGC's start-up; 100 ms pieces, so that a scheduling hiccup on a
    // loaded machine spoils one piece and not the verdict.
    const auto from = static_cast<std::size_t>(first - audio.begin()) + 24'000;
    const std::size_t piece = 4'800;
    ASSERT_GE(audio.size(), from + 10 * piece) << "played " << audio.size() / 48000.0 << " s";
    std::vector<double> snr, freq;
    for (std::size_t at = from; at + piece <= audio.size() - 2 * piece; at += piece) {  // not the tail
        const std::span<const float> x(audio.data() + at, piece);
        snr.push_back(bmtest::fitTone(x, 48'000, 1'000).snrDb());
        freq.push_back(bmtest::zeroCrossingFrequency(x, 48'000));
    }
    std::sort(snr.begin(), snr.end());
    std::sort(freq.begin(), freq.end());
    EXPECT_GE(snr[snr.size() / 2], 30.0) << "median of " << snr.size() << " pieces";
    EXPECT_NEAR(freq[freq.size() / 2], 1'000.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DemodAudio,
    ::testing::Values(
        // 50 % AM at 100 kHz above the centre.
        Case{"AM", DemodMode::am, 100'000,
             [](double t) { return 0.3 * (1 + 0.5 * std::sin(2 * std::numbers::pi * 1'000 * t)); },
             [](double) { return 100'000.0; }},
        // Wide FM 250 kHz below the centre, 1 kHz at 50 kHz deviation.
        Case{"WFM", DemodMode::wfm, -250'000, [](double) { return 0.3; },
             [](double t) { return -250'000 + 50'000 * std::sin(2 * std::numbers::pi * 1'000 * t); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm
