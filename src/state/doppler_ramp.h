#pragma once
// The Doppler ramp, stepped once per displayed frame by the engine (main thread): the offset
// grows by rate × elapsed time, but only for steps of 0 … 1 s, so the first frame of a ramp
// and the first after a pause only take the time.

#include <optional>

namespace bm {

class AppState;

class DopplerRamp {
public:
    // `nowSeconds` on a monotonic clock.
    void step(AppState& state, double nowSeconds);
    // The next step counts from `nowSeconds` (a phase reset during a ramp).
    void restart(double nowSeconds) { last_ = nowSeconds; }

private:
    std::optional<double> last_;
};

}  // namespace bm
