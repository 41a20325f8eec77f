#include "dsp/fftw_plan.h"

#include <cstring>

namespace bm {

namespace {
constexpr int maxMeasuredSize = 65536;
}

std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

FFTWComplexBuffer makeComplexBuffer(size_t count) {
    auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (count ? count : 1)));
    if (p) std::memset(p, 0, sizeof(fftwf_complex) * count);
    return FFTWComplexBuffer(p);
}

unsigned plannerFlagsFor(int size) {
    return size <= maxMeasuredSize ? FFTW_MEASURE : FFTW_ESTIMATE;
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
