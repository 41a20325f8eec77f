#pragma once
// FFTW single-precision plans and buffers. FFTW's planner is not thread-safe and processors
// are created on several threads, so every plan is made and destroyed under one process-wide
// lock; executing a plan needs no lock.

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>

namespace bm {

std::mutex& fftwPlannerMutex();

struct FFTWFree {
    void operator()(void* p) const { fftwf_free(p); }
};
// SIMD-aligned, zeroed storage for `count` complex values.
using FFTWComplexBuffer = std::unique_ptr<fftwf_complex[], FFTWFree>;
FFTWComplexBuffer makeComplexBuffer(size_t count);

// Planner effort for plans made on the thread that needs them: estimated plans, made in well
// under a millisecond, so a change of FFT size never stalls that thread. Measured plans come
// from the wisdom worker (dsp/fftw_wisdom.h).
unsigned plannerFlagsFor(int size);

// A 1-D complex transform of `size` points; sign FFTW_FORWARD or FFTW_BACKWARD (unscaled).
class FFTWPlan {
public:
    FFTWPlan() = default;
    // Planning may overwrite `in` and `out`. Empty on failure.
    FFTWPlan(int size, fftwf_complex* in, fftwf_complex* out, int sign, unsigned flags);
    ~FFTWPlan();
    FFTWPlan(FFTWPlan&& other) noexcept : plan_(other.plan_) { other.plan_ = nullptr; }
    FFTWPlan& operator=(FFTWPlan&& other) noexcept;
    FFTWPlan(const FFTWPlan&) = delete;
    FFTWPlan& operator=(const FFTWPlan&) = delete;

    // For code that already holds fftwPlannerMutex(): takes a raw plan, or hands the raw plan
    // over (the object is empty afterwards; the caller destroys the plan under the lock).
    static FFTWPlan adopt(fftwf_plan plan) {
        FFTWPlan p;
        p.plan_ = plan;
        return p;
    }
    fftwf_plan release() {
        fftwf_plan p = plan_;
        plan_ = nullptr;
        return p;
    }

    explicit operator bool() const { return plan_ != nullptr; }
    void execute() const { fftwf_execute(plan_); }
    // On other arrays with the same alignment and in-place-ness as the planned ones.
    void execute(fftwf_complex* in, fftwf_complex* out) const { fftwf_execute_dft(plan_, in, out); }

private:
    void destroy();
    fftwf_plan plan_ = nullptr;
};

}  // namespace bm
