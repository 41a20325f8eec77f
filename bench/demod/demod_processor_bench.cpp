// The demodulation thread's work on 2 MS/s wide FM: per block, the read from the sample ring's
// demodulation cursor (16-bit to float) and the whole chain (demodulator, level, squelch, noise
// reduction, resampling to 48 kHz, device and web rings, taps). The "cpu_per_s" counter is CPU
// seconds per second of input: the share of one core the thread needs (lower is better; 1.0
// would be exactly real time).
#include "demod/demod_processor.h"
#include "platform/log.h"

#include <benchmark/benchmark.h>

#include <cmath>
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

}  // namespace
