#pragma once
// Measured FFTW plans without stalls. A processor starts on an estimated plan and asks for a
// measured one; a worker measures it (FFTW keeps the result as wisdom, saved to a cache file after
// every measurement), and the processor takes the measured plan between two blocks once the wisdom
// has it. A later start loads the file, so its processors get measured plans at once.
//
// Without start() nothing is measured and every plan stays estimated (tests, tools).

#include "dsp/fftw_plan.h"

#include <cstdint>
#include <string>

namespace bm::FFTWWisdom {

// $XDG_CACHE_HOME/brindlemoor/fftw-wisdom (an absolute XDG_CACHE_HOME only), else
// $HOME/.cache/brindlemoor/fftw-wisdom; empty when neither is set.
std::string defaultPath();

// Loads the wisdom at `path` (missing: nothing to load; damaged: ignored with a log line) and
// starts the worker that measures requested plans and saves the wisdom there.
// A measurement that runs out of time (FFTW then keeps no wisdom) is tried again with twice the
// time, from `firstTimeLimitSeconds` up to 4 s.
void start(const std::string& path, double firstTimeLimitSeconds = 1.0);
// Stops the worker, after the measurement in progress. start() may be called again afterwards.
void stop();
bool running();

// Grows after every measurement that added to the wisdom.
uint64_t generation();

// Queues a measurement of a 1-D complex transform of `size` points. Does nothing without a worker,
// or when the same transform is queued or measured already.
void requestMeasure(int size, int sign, bool inPlace);

// A measured plan from the wisdom, made without measuring (fast); empty when the wisdom does not
// have it.
FFTWPlan planFromWisdom(int size, fftwf_complex* in, fftwf_complex* out, int sign);

// Replaces `plan` (for the same transform) by the measured one from the wisdom. Never waits: while
// a measurement holds the planner it answers `busy` and the caller keeps its plan and asks again.
enum class Upgrade { done, notInWisdom, busy };
Upgrade upgrade(FFTWPlan& plan, int size, fftwf_complex* in, fftwf_complex* out, int sign);

}  // namespace bm::FFTWWisdom
