#include "dsp/fftw_plan.h"

#include <cstring>

namespace bm {

std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

FFTWComplexBuffer makeComplexBuffer(size_t count) {
    auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (count ? count : 1)));
    if (p) std::memset(p, 0, sizeof(fftwf_complex) * count);
    return FFTWComplexBuffer(p);
}

unsigned plannerFlagsFor(int /*size*/) {
    // Measured plans run about a third faster but take 0.3 s (4096 points) to over 2 s
    // (65536) to make, on the thread that changes the size or window, with every other
    // planner waiting on the lock; the transforms are a small share of a frame either way.
    return FFTW_ESTIMATE;
}

FFTWPlan::FFTWPlan(int size, fftwf_complex* in, fftwf_complex* out, int sign, unsigned flags) {
    if (size < 1 || !in || !out) return;
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    plan_ = fftwf_plan_dft_1d(size, in, out, sign, flags);
}

FFTWPlan::~FFTWPlan() { destroy(); }

FFTWPlan& FFTWPlan::operator=(FFTWPlan&& other) noexcept {
    if (this != &other) {
        destroy();
        plan_ = other.plan_;
        other.plan_ = nullptr;
    }
    return *this;
}

void FFTWPlan::destroy() {
    if (!plan_) return;
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    fftwf_destroy_plan(plan_);
    plan_ = nullptr;
}

}  // namespace bm
