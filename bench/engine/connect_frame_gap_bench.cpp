// The longest gap between drawn frames around the first connect of each network receiver: the real
// program headless (SDL offscreen, the machine's OpenGL), the receiver simulator streaming on
// loopback. Each repetition is a fresh program, so every connect is the first; the gap is timed
// from the frame before the connect call to the end of each frame after it, until the source
// streams and one more second has been drawn. Reported as the benchmark's (manual) time and as
// the counter max_gap_ms; frames counts the frames drawn meanwhile and median_frame_ms is the
// median gap, what a frame takes on the machine at the time.
#include "app/application.h"
#include "engine/display_engine.h"
#include "receiver_sim/receiver_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/network_families.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace bm {
namespace {

using Clock = std::chrono::steady_clock;

void BM_FirstConnectFrameGap(benchmark::State& st) {
    const bmtest::NetworkFamily& f = bmtest::kNetworkFamilies[static_cast<std::size_t>(st.range(0))];
    st.SetLabel(f.name);
    for (auto _ : st) {
        sim::ReceiverSimConfig c;
        c.model = f.model;
        c.streamData = true;
        sim::ReceiverSim rx(c);
        bmtest::AppDriver d;
        if (!rx.start() || !d.ok() || !bmtest::pickNetworkSource(d, f.source, rx.port())) {
            st.SkipWithError("no simulator, no OpenGL 4.5 context or no source row");
            return;
        }
        d.frames(10);
        const auto& connection = *d.state().connectionStateOf(f.source);
        std::vector<double> gaps;
        auto last = Clock::now();
        d.app().engine()->startSource(f.source, d.state());
        std::optional<Clock::time_point> streaming;
        const auto giveUp = last + std::chrono::seconds(30);
        while (!streaming || Clock::now() - *streaming < std::chrono::seconds(1)) {
            d.frames(1);
            const auto now = Clock::now();
            gaps.push_back(std::chrono::duration<double>(now - last).count());
            last = now;
            if (!streaming && connection.get() == TesmerConnectionState::streaming()) streaming = now;
            if (now > giveUp) {
                st.SkipWithError("the source never streamed");
                return;
            }
        }
        const double longest = *std::max_element(gaps.begin(), gaps.end());
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        st.SetIterationTime(longest);
        st.counters["max_gap_ms"] = 1e3 * longest;
        st.counters["median_frame_ms"] = 1e3 * gaps[gaps.size() / 2];
        st.counters["frames"] = static_cast<double>(gaps.size());
    }
}
BENCHMARK(BM_FirstConnectFrameGap)
    ->DenseRange(0, static_cast<int>(bmtest::kNetworkFamilies.size()) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bm
