// Demodulation speed against real time: each mode at its typical input rate, with noise
// reduction off, LMS and spectral; plus the blankers and reducers on their own. The
// "realtime" counter is seconds of signal handled per second of CPU (≥ 20 wanted).
#include "demod/audio_noise_reduction.h"
#include "demod/fm_demodulator.h"
#include "demod/noise_blanker.h"
#include "platform/log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using bm::FMDemodulator;
using Type = FMDemodulator::DemodType;

constexpr double kRate = 2'000'000;
constexpr std::size_t kBlock = 4096;  // what the demodulation thread uses at 2 MS/s

std::vector<float> noisyCarrier(std::size_t n, double rate, double freq) {
    std::vector<float> iq(2 * n);
    std::mt19937 gen(1);
    std::normal_distribution<float> nd(0.0f, 0.01f);
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
        iq[2 * i] = static_cast<float>(0.1 * std::cos(ph)) + nd(gen);
        iq[2 * i + 1] = static_cast<float>(0.1 * std::sin(ph)) + nd(gen);
    }
    return iq;
}

// The edges lo and hi are signed offsets in Hz: LSB has both below zero, USB both above.
struct Mode {
    Type type;
    double deviation, lo, hi;
};

// The index order must match kModeNames and the mode list in ArgsProduct; SAM is index 6, reached
// through the default.
Mode modeFor(int index) {
    switch (index) {
        case 0: return {Type::fm, 75'000, -100'000, 100'000};  // WFM
        case 1: return {Type::fm, 5'000, -5'000, 5'000};       // NFM
        case 2: return {Type::am, 5'000, -5'000, 5'000};
        case 3: return {Type::usb, 5'000, 300, 2'700};
        case 4: return {Type::lsb, 5'000, -2'700, -300};
        case 5: return {Type::cw, 5'000, -250, 250};
        default: return {Type::sam, 5'000, -5'000, 5'000};
    }
}

const char* const kModeNames[] = {"WFM", "NFM", "AM", "USB", "LSB", "CW", "SAM"};

// range(0): mode index; range(1): noise reduction 0 off, 1 LMS, 2 spectral.
void BM_Demodulate(benchmark::State& state) {
    // Drops log messages so that writing them is not timed. The sink is not tied to an object
    // here, so it is cleared again at the end.
    bm::setLogSink([](std::string_view) {});
    const Mode m = modeFor(static_cast<int>(state.range(0)));
    const int nr = static_cast<int>(state.range(1));
    FMDemodulator d;
    // The fourth argument is the larger edge magnitude: LSB's -2,700 and -300 give 2,700, CW's
    // ±250 give 250.
    d.configure(kRate, 150'000, m.deviation, std::max(std::fabs(m.lo), std::fabs(m.hi)), m.lo, m.hi, m.type, 700);
    bm::AudioNoiseReduction reducer;
    // With 0 the reducer stays as constructed, but the loop still calls it, so the "off" timing
    // includes that call.
    if (nr != 0) reducer.update(true, 50, nr == 2 ? 2 : 1);
    const std::size_t blocks = 64;
    // 64 blocks are 262,144 samples, about 131 ms of signal, which the loop replays from the start
    // when b wraps.
    const auto iq = noisyCarrier(kBlock * blocks, kRate, 151'000);
    std::vector<float> audio(kBlock + FMDemodulator::maxAudioBurst());
    std::size_t b = 0;
    for (auto _ : state) {
        // The block offset is doubled because each complex sample takes two floats; k is the audio
        // count handed on to the reducer.
        const std::size_t k = d.process(iq.data() + 2 * kBlock * b, kBlock, audio.data());
        reducer.process(audio.data(), k, d.outputSampleRate());
        benchmark::DoNotOptimize(audio.data());
        b = (b + 1) % blocks;
    }
    // One block is 4096 / 2,000,000 = 2.048 ms of signal, so 0.1 ms of CPU per block reads as
    // 20.48.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(kModeNames[state.range(0)]) + (nr == 0 ? "" : nr == 1 ? " +LMS" : " +spectral"));
    bm::setLogSink(nullptr);
}
BENCHMARK(BM_Demodulate)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}});

// Blankers at the input rate; range(0) = 1 NB1, 2 NB2.
void BM_NoiseBlanker(benchmark::State& state) {
    bm::setLogSink([](std::string_view) {});
    bm::NoiseBlanker nb;
    nb.setup(state.range(0) == 1 ? bm::NBMode::nb1 : bm::NBMode::nb2, 50, kRate);
    auto iq = noisyCarrier(kBlock, kRate, 10'000);
    for (auto _ : state) {
        nb.process(iq.data(), kBlock);
        // Makes the compiler treat the buffer's contents as observed, so the blanker's writes
        // cannot be optimised away.
        benchmark::ClobberMemory();
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
    bm::setLogSink(nullptr);
}
BENCHMARK(BM_NoiseBlanker)->Arg(1)->Arg(2);

// Audio reducers alone on 1 024-sample bursts at 62.5 kHz; range(0) = 1 LMS, 2 spectral.
void BM_AudioNoiseReduction(benchmark::State& state) {
    bm::setLogSink([](std::string_view) {});
    const double rate = 62'500;
    bm::AudioNoiseReduction nr;
    nr.update(true, 50, static_cast<int>(state.range(0)));
    std::vector<float> audio(1024);
    std::mt19937 gen(2);
    std::normal_distribution<float> nd(0.0f, 0.1f);
    for (auto& v : audio) v = nd(gen);
    auto work = audio;
    for (auto _ : state) {
        // Restores the raw noise, so each pass does not reduce its own earlier output; the copy is
        // inside the timed loop.
        std::copy(audio.begin(), audio.end(), work.begin());
        nr.process(work.data(), work.size(), rate);
        benchmark::DoNotOptimize(work.data());
    }
    // A burst lasts 1024 / 62,500 = 16.384 ms.
    state.counters["realtime"] = benchmark::Counter(1024.0 / rate, benchmark::Counter::kIsIterationInvariantRate);
    bm::setLogSink(nullptr);
}
BENCHMARK(BM_AudioNoiseReduction)->Arg(1)->Arg(2);

}  // namespace
