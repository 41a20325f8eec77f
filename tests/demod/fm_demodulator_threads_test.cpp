// Settings changed from another thread while blocks are being demodulated (run under TSan).
#include "demod/audio_noise_reduction.h"
#include "demod/fm_demodulator.h"
#include "demod/squelch.h"
#include "platform/log.h"
#include "signal_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bm {
namespace {

// A second thread loops over a fixed tone and runs the demodulator, squelch and noise reduction on
// its blocks, while the test thread keeps calling their setters. The audio values are not checked:
// the test asks only for enough output, and the race detector judges the sharing.
TEST(FMDemodulatorThreads, UpdatesFromTheMainThreadMeetBlocksSafely) {
    setLogSink([](std::string_view) {});
    FMDemodulator d;
    // Must hold before the thread starts: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the program.
    ASSERT_TRUE(d.configure(2e6, 100'000, 5'000, 5'000, -5'000, 5'000, FMDemodulator::DemodType::am, 700));
    AudioNoiseReduction nr;
    Squelch sq;
    sq.configure(d.outputSampleRate());
    const auto iq = bmtest::toneIQ(1 << 16, 2e6, 101'000, 0.2);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> audioSamples{0};
    std::thread demod([&] {
        std::vector<float> work(iq.begin(), iq.end()), audio(4096 + FMDemodulator::maxAudioBurst());
        const std::size_t n = iq.size() / 2;
        std::size_t off = 0;
        while (!stop.load()) {
            const std::size_t k = d.process(work.data() + 2 * off, 4096, audio.data());
            if (k > 0) {
                sq.measure(d.preAGCLevel());
                sq.process(audio.data(), k, false);
                nr.process(audio.data(), k, d.outputSampleRate());
                audioSamples += k;
            }
            (void)d.chirpTapDrain();
            // The 65,536 pairs are exactly 16 blocks of 4096, so the offset wraps to 0 and no
            // block runs past the end.
            off = (off + 4096) % n;
        }
    });

    // At least 200 rounds of changes, and on until several audio bursts came out (a loaded
    // machine under TSan may need a while for the first).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 200 || (audioSamples.load() < 4 * 1024 && std::chrono::steady_clock::now() < deadline); ++i) {
        d.updateOffset(100'000 + 10.0 * i);
        d.updateAGC(i % 2 == 0, i % 3 == 0, -100 + i % 20, 30, 0, 200 + i);
        d.setupNoiseBlanker(static_cast<NBMode>(i % 3), static_cast<float>(i % 100), 2e6 / (1 + i % 4));
        // Periods 7 and 11 drift against each other; at i = 0 and i = 77 both match, so the tap is
        // enabled and disabled in the same round.
        if (i % 7 == 0) d.enableChirpTap(65'536);
        if (i % 11 == 0) d.disableChirpTap();
        sq.update(i % 2 == 0, -60.0f + static_cast<float>(i % 30), static_cast<float>(i % 99));
        nr.update(i % 5 != 0, static_cast<float>(i % 100), i % 4 == 0 ? 2 : 1);
        (void)sq.smoothedLevel();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    demod.join();
    // Comes after the join, so the sink is not swapped while the demodulating thread may still
    // log.
    setLogSink(nullptr);
    EXPECT_GE(audioSamples.load(), 4u * 1024);
}

}  // namespace
}  // namespace bm
