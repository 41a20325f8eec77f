// The demodulation thread's work on 2 MS/s wide FM: per block, the read from the sample ring's
// demodulation cursor (16-bit to float) and the whole chain (demodulator, level, squelch, noise
// reduction, resampling to 48 kHz, device and web rings, taps). The "cpu_per_s" counter is CPU
// seconds per second of input: the share of one core the thread needs (lower is better; 1.0
// would be exactly real time). BM_DemodLatency reports the latency of every mode.
#include "demod/demod_processor.h"
#include "platform/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 2'000'000;

// One second of wide FM (1 kHz at 50 kHz deviation, 250 kHz off centre) with some noise.
std::vector<std::int16_t> wideFMSecond() {
    const std::size_t n = static_cast<std::size_t>(kRate);
    std::vector<std::int16_t> iq(2 * n);
    std::mt19937 gen(3);
    std::normal_distribution<double> nd(0.0, 300.0);
    double ph = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f = -250'000 + 50'000 * std::sin(2 * std::numbers::pi * 1'000 * t);
        iq[2 * i] = static_cast<std::int16_t>(std::lround(9'000 * std::cos(ph) + nd(gen)));
        iq[2 * i + 1] = static_cast<std::int16_t>(std::lround(9'000 * std::sin(ph) + nd(gen)));
        ph = std::fmod(ph + 2 * std::numbers::pi * f / kRate, 2 * std::numbers::pi);
    }
    return iq;
}

// range(0): 0 plain, 1 with the display taps and the web-audio ring, 2 with squelch and LMS
// noise reduction as well.
void BM_DemodThreadWideFM(benchmark::State& state) {
    bm::setLogSink([](std::string_view) {});
    setenv("SDL_AUDIODRIVER", "dummy", 1);  // the device is not what is measured
    const int variant = static_cast<int>(state.range(0));
    static const auto signal = wideFMSecond();
    auto ring = std::make_shared<bm::IQRingBuffer>(static_cast<std::int64_t>(kRate) + 65'536);

    bm::DemodProcessor p;
    if (variant >= 1) {
        p.setWebAudioBuffer(std::make_shared<bm::WebAudioRingBuffer>());
        p.setAuxEnabled(true);
    }
    if (variant >= 2) {
        p.updateSquelch(true, -100, 0);
        p.updateNR(true, 50, 1);
    }
    const bm::DemodProcessor::Settings wfm{75'000, 100'000, -100'000, 100'000, bm::FMDemodulator::DemodType::fm, 700};
    // Start sets up the chain; the blocks are then run here, on the benchmark's thread.
    if (!p.start(ring, kRate, -250'000, wfm, "")) {
        state.SkipWithError("start refused");
        return;
    }
    p.stop();
    ring->enableDemodReader();
    const auto block = static_cast<std::int64_t>(p.blockSize());
    std::vector<float> iq(static_cast<std::size_t>(2 * block));
    const auto refill = [&] {
        for (std::size_t off = 0; off < signal.size(); off += 65'536) {
            const auto n = std::min<std::size_t>(65'536, signal.size() - off);
            ring->writeIQ(signal.data() + off, static_cast<std::int64_t>(n));
        }
    };
    refill();
    for (auto _ : state) {
        if (ring->readDemod(block, iq.data()) != block) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
            ring->readDemod(block, iq.data());
        }
        p.processBlock(iq.data());
        benchmark::ClobberMemory();
    }
    state.counters["cpu_per_s"] = benchmark::Counter(static_cast<double>(block) / kRate,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(variant == 0 ? "WFM" : variant == 1 ? "WFM +taps +web" : "WFM +taps +web +squelch +LMS");
    bm::setLogSink(nullptr);
}
BENCHMARK(BM_DemodThreadWideFM)->Arg(0)->Arg(1)->Arg(2);

// Latency per mode at 2 and 10 MS/s, measured once before the timed blocks on a carrier with a
// 10 µs spike (carrier 3 kHz up, on the channel for SAM):
//   trail_ms     the most the audio written to the device ring trails the input after a block
//                (what the chain holds back);
//   signal_ms    the delay of the spike's answer in the audio (the filters' and AGC's own);
//   total_ms     from the spike entering the sample ring to its answer in the device ring.
// range(0): mode (NFM, WFM, AM, SAM, USB, LSB, CW); range(1): input rate in MS/s.
void BM_DemodLatency(benchmark::State& state) {
    using Type = bm::FMDemodulator::DemodType;
    struct Mode {
        const char* name;
        bm::DemodProcessor::Settings settings;
    };
    static const Mode modes[] = {
        {"NFM", {5'000, 5'000, -5'000, 5'000, Type::fm, 700}},
        {"WFM", {75'000, 100'000, -100'000, 100'000, Type::fm, 700}},
        {"AM", {5'000, 5'000, -5'000, 5'000, Type::am, 700}},
        {"SAM", {5'000, 5'000, -5'000, 5'000, Type::sam, 700}},
        {"USB", {5'000, 2'700, 300, 2'700, Type::usb, 700}},
        {"LSB", {5'000, 2'700, -2'700, -300, Type::lsb, 700}},
        {"CW", {5'000, 500, -250, 250, Type::cw, 700}},
    };
    bm::setLogSink([](std::string_view) {});
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const Mode& mode = modes[state.range(0)];
    const double rate = static_cast<double>(state.range(1)) * 1e6;
    constexpr double offset = 100'000, t0 = 0.5;
    auto web = std::make_shared<bm::WebAudioRingBuffer>(1 << 22);
    bm::DemodProcessor p;
    p.setWebAudioBuffer(web);
    if (!p.start(std::make_shared<bm::IQRingBuffer>(1 << 16), rate, offset, mode.settings, "")) {
        state.SkipWithError("start refused");
        return;
    }
    p.stop();
    const auto block = static_cast<std::size_t>(p.blockSize());
    const double carrier = offset + (mode.settings.demodType == Type::sam ? 0 : 3'000);
    const auto spikeFrom = static_cast<std::int64_t>(t0 * rate), spikeTo = spikeFrom + static_cast<std::int64_t>(10e-6 * rate);
    std::int64_t index = 0;
    double phase = 0;
    std::vector<float> iq(2 * block);
    const auto nextBlock = [&] {
        for (std::size_t i = 0; i < block; ++i, ++index) {
            const bool spike = index >= spikeFrom && index < spikeTo;
            const double a = spike ? 0.9 : 0.05;
            iq[2 * i] = static_cast<float>(a * std::cos(phase));
            iq[2 * i + 1] = static_cast<float>(a * std::sin(phase));
            phase = std::fmod(phase + 2 * std::numbers::pi * (carrier + (spike ? 25'000 : 0)) / rate, 2 * std::numbers::pi);
        }
        p.processBlock(iq.data());
    };
    auto& device = p.audioOutput().ringBuffer();
    std::vector<std::int64_t> webAfter;
    double trail = 0;
    const auto blocks = static_cast<std::int64_t>(0.8 * rate / static_cast<double>(block));
    for (std::int64_t b = 0; b < blocks; ++b) {
        nextBlock();
        webAfter.push_back(web->available());
        trail = std::max(trail, static_cast<double>(index) / rate - static_cast<double>(device.writePosition()) / bm::AudioOutput::TARGET_RATE);
    }
    std::vector<float> audio(static_cast<std::size_t>(web->available()));
    audio.resize(static_cast<std::size_t>(web->read(audio.data(), static_cast<int>(audio.size()))));
    const double r = p.demodOutputRate();
    const auto from = static_cast<std::size_t>(t0 * r);
    std::size_t peak = from;
    for (std::size_t j = from; j < audio.size(); ++j)
        if (std::fabs(audio[j] - audio[from - 1]) > std::fabs(audio[peak] - audio[from - 1])) peak = j;
    const auto written = std::find_if(webAfter.begin(), webAfter.end(), [&](std::int64_t n) { return n > static_cast<std::int64_t>(peak); });
    const double signal = static_cast<double>(peak) / r - t0;
    const double total = static_cast<double>((written - webAfter.begin() + 1) * static_cast<std::int64_t>(block)) / rate - t0;

    for (auto _ : state) {
        nextBlock();
        benchmark::ClobberMemory();
    }
    state.counters["trail_ms"] = trail * 1e3;
    state.counters["signal_ms"] = signal * 1e3;
    state.counters["total_ms"] = total * 1e3;
    state.counters["cpu_per_s"] = benchmark::Counter(static_cast<double>(block) / rate,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(mode.name) + " at " + std::to_string(state.range(1)) + " MS/s");
    bm::setLogSink(nullptr);
}
BENCHMARK(BM_DemodLatency)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {2, 10}});

}  // namespace
