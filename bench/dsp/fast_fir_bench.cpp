// FastFIR against a direct-form complex FIR of 511 taps, in the same run. The fast filter's
// cost does not depend on how many of its 1025 tap slots are used, so it stands for a 511-tap
// filter too. The direct form loops over outputs per tap, so it vectorises without reordering
// any sum. Counter "speedup" = direct time / FastFIR time.

#include "dsp/fast_fir.h"

#include "platform/log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class DirectFIR {
public:
    explicit DirectFIR(int taps) : hr_(size_t(taps)), hi_(size_t(taps)) {
        for (int k = 0; k < taps; ++k) {
            const float x = float(k - taps / 2);
            const float h = x == 0 ? 0.2f : std::sin(0.2f * float(M_PI) * x) / (float(M_PI) * x);
            hr_[size_t(k)] = h * std::cos(0.3f * x);
            hi_[size_t(k)] = h * std::sin(0.3f * x);
        }
    }
    // `count` complex samples; history of taps − 1 samples kept in front of the block.
    void process(const float* in, float* out, int count) {
        const int taps = int(hr_.size());
        xr_.resize(size_t(taps - 1 + count));
        xi_.resize(size_t(taps - 1 + count));
        for (int n = 0; n < count; ++n) {
            xr_[size_t(taps - 1 + n)] = in[2 * n];
            xi_[size_t(taps - 1 + n)] = in[2 * n + 1];
        }
        yr_.assign(size_t(count), 0.0f);
        yi_.assign(size_t(count), 0.0f);
        float* __restrict yr = yr_.data();
        float* __restrict yi = yi_.data();
        for (int k = 0; k < taps; ++k) {
            const float hr = hr_[size_t(k)], hi = hi_[size_t(k)];
            const float* __restrict xr = xr_.data() + (taps - 1 - k);
            const float* __restrict xi = xi_.data() + (taps - 1 - k);
            for (int n = 0; n < count; ++n) {
                yr[n] += hr * xr[n] - hi * xi[n];
                yi[n] += hr * xi[n] + hi * xr[n];
            }
        }
        for (int n = 0; n < count; ++n) {
            out[2 * n] = yr[n];
            out[2 * n + 1] = yi[n];
        }
        std::copy(xr_.end() - (taps - 1), xr_.end(), xr_.begin());
        std::copy(xi_.end() - (taps - 1), xi_.end(), xi_.begin());
    }

private:
    std::vector<float> hr_, hi_, xr_, xi_, yr_, yi_;
};

void BM_FastFIRVsDirect511(benchmark::State& state) {
    bm::setLogSink([](std::string_view) {});
    const int block = 4096;
    std::vector<float> in(2 * block), out(2 * block);
    for (int i = 0; i < 2 * block; ++i) in[size_t(i)] = std::sin(0.01f * float(i));
    bm::FastFIR fast;
    fast.setupParameters(-3000, 3000, 0, 48000);
    DirectFIR direct(511);
    double tFast = 0, tDirect = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(fast.processData(block, in.data(), out.data()));
        auto t1 = Clock::now();
        direct.process(in.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
        auto t2 = Clock::now();
        tFast += std::chrono::duration<double>(t1 - t0).count();
        tDirect += std::chrono::duration<double>(t2 - t1).count();
    }
    bm::setLogSink(nullptr);
    const double samples = double(block) * double(state.iterations());
    state.counters["fastfir_Msps"] = samples / tFast / 1e6;
    state.counters["direct511_Msps"] = samples / tDirect / 1e6;
    state.counters["speedup"] = tDirect / tFast;
}
BENCHMARK(BM_FastFIRVsDirect511)->Unit(benchmark::kMicrosecond);

}  // namespace
