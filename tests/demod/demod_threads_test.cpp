// Run under ThreadSanitizer: the audio ring between a producer and a render-callback-style
// consumer, and the demodulation thread started, stopped and re-tuned while samples flow and
// SDL's audio thread (disk driver) drains its ring.
#include "demod/audio_ring_buffer.h"
#include "demod/demod_processor.h"
#include "demod_signal_source.h"
#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace bm {
namespace {

using Type = FMDemodulator::DemodType;

TEST(AudioRingBufferThreads, ProducerAndRenderCallbackMeetSafely) {
    setLogSink([](std::string_view) {});
    AudioRingBuffer ring;
    std::atomic<bool> paced{true}, floodSeen{false}, done{false};
    std::atomic<long> outOfOrder{0}, audioRead{0};

    // The render thread: 480 samples every ~half millisecond (faster than real time, to meet
    // the producer often), checking that paced audio arrives in order.
    std::thread render([&] {
        std::vector<float> buf(480);
        float last = 0;
        bool playing = false;
        while (!done.load()) {
            const bool check = paced.load();
            if (!check) floodSeen.store(true);
            const int n = ring.read(buf.data(), 480);
            // The read that starts playback begins where the start put it, faded in.
            for (int i = 0; i < n; ++i) {
                if (check && playing && buf[static_cast<std::size_t>(i)] != last + 1) outOfOrder.fetch_add(1);
                last = buf[static_cast<std::size_t>(i)];
            }
            if (n > 0) playing = true;
            audioRead.fetch_add(n);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    std::mt19937 gen(7);
    std::uniform_int_distribution<int> size(1, 700);
    float next = 1;
    std::vector<float> chunk(700);
    const auto writeChunk = [&] {
        const int n = size(gen);
        for (int i = 0; i < n; ++i) chunk[static_cast<std::size_t>(i)] = next++;
        ring.write(chunk.data(), n);
    };
    // Paced: kept below the ring's size (and above its 4800-sample prefill, so playback
    // starts), so every sample arrives once and in order.
    while (audioRead.load() < 200'000) {
        if (ring.available() < 6000)
            writeChunk();
        else
            std::this_thread::yield();
    }
    // Then flooding: overflows while the consumer copies (samples may be skipped, never a crash).
    paced.store(false);
    while (!floodSeen.load()) std::this_thread::yield();
    for (int i = 0; i < 20'000; ++i) writeChunk();
    done.store(true);
    render.join();
    setLogSink(nullptr);
    EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(DemodProcessorThreads, StartStopAndSettingsWhileRunning) {
    setLogSink([](std::string_view) {});
    ASSERT_STREQ(std::getenv("SDL_AUDIODRIVER"), "disk");
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    constexpr double kRate = 1'000'000;
    const DemodProcessor::Settings am{5'000, 5'000, -5'000, 5'000, Type::am, 700};
    const DemodProcessor::Settings wfm{75'000, 100'000, -100'000, 100'000, Type::fm, 700};
    const DemodProcessor::Settings usb{5'000, 2'700, 300, 2'700, Type::usb, 700};
    const DemodProcessor::Settings cw{5'000, 500, -250, 250, Type::cw, 600};

    auto ring = std::make_shared<IQRingBuffer>(1 << 20);
    auto web = std::make_shared<WebAudioRingBuffer>();
    std::atomic<bool> done{false};
    // The receiver: ~real-time 16-bit I/Q packets from its own thread.
    std::thread receiver([&] {
        bmtest::IQSource source(kRate, [](double t) { return 0.3 * (1 + 0.5 * std::sin(6283.0 * t)); },
                                [](double) { return 50'000.0; });
        while (!done.load()) {
            const auto packet = source.next(2048);
            ring->writeIQ(packet.data(), static_cast<std::int64_t>(packet.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The web server's audio thread.
    std::thread webReader([&] {
        std::vector<float> buf(1024);
        while (!done.load()) {
            if (web->available() < 512) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            else web->read(buf.data(), 1024);
        }
    });

    double wfmRate = 0;
    {
        DemodProcessor probe;
        ASSERT_TRUE(probe.start(ring, kRate, 0, wfm, ""));
        wfmRate = probe.demodOutputRate();
    }

    DemodProcessor p;
    p.setWebAudioBuffer(web);
    ASSERT_TRUE(p.start(ring, kRate, 50'000, am, ""));
    for (int i = 0; i < 300; ++i) {
        const DemodProcessor::Settings& s = i % 4 == 0 ? am : i % 4 == 1 ? wfm : i % 4 == 2 ? usb : cw;
        if (i % 3 == 0) p.updateSettings(s);
        p.updateOffset(50'000 + 10.0 * (i % 50));
        p.updateAGC(i % 2 == 0, i % 3 == 0, -100 + i % 20, 30, 0, 200 + i);
        p.updateNoiseBlanker(static_cast<NBMode>(i % 3), static_cast<float>(i % 50), kRate);
        p.updateNR(i % 5 != 0, static_cast<float>(i % 100), i % 4 == 0 ? 2 : 1);
        p.updateSquelch(i % 2 == 0, -60.0f + static_cast<float>(i % 30), static_cast<float>(i % 99));
        p.setDoppler(i % 2 == 1, 100.0 * (i % 7), 1.0 * (i % 3));
        p.setAuxEnabled(i % 10 < 7);
        p.audioOutput().setVolume(0.1f * static_cast<float>(i % 10));
        p.audioOutput().setMuted(i % 13 == 0);
        if (i % 25 == 5) p.startChirp(18'381, i % 50 == 5 ? 1 : 200);  // at 200 Hz profiles run while the page swaps its callback
        if (i % 5 == 1) p.chirp().setOnNewProfile([](const std::vector<float>& row, double, double, double) { (void)row.size(); });
        if (i % 5 == 3) p.chirp().setOnNewProfile({});
        if (i % 25 == 20) p.stopChirp();
        if (i % 7 == 0) p.setChirpPhaseOffsetMs(0.5 * (i % 4));
        if (i % 25 == 8) p.startChirpMeasure();
        if (i % 25 == 9) p.setChirpMeasureCallback([](double) {});
        (void)p.getIQScatterPoints();
        (void)p.getAudioFFTSpectrum();
        (void)p.getAudioScopeBuffer();
        (void)p.chirp().getChirpOutput();
        (void)p.rdsStationName();
        (void)p.rdsRadioText();
        (void)p.squelchSmoothedLevel();
        (void)p.demodOutputRate();
        if (i % 60 == 59) {
            p.stop();
            ASSERT_TRUE(p.start(ring, kRate, 50'000, i % 120 == 59 ? wfm : am, ""));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The last mode change reaches the thread at a block boundary.
    p.updateSettings(wfm);
    const auto before = p.blocksProcessed();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.blocksProcessed() < before + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(p.blocksProcessed(), before + 3);
    EXPECT_EQ(p.demodOutputRate(), wfmRate);
    EXPECT_EQ(web->sampleRate(), wfmRate);
    p.stop();
    done.store(true);
    receiver.join();
    webReader.join();
    setLogSink(nullptr);
}

}  // namespace
}  // namespace bm
