#pragma once
// Window coefficients of the display FFT, one formula per WindowType. None is normalised: a
// windowed tone reads lower by the window's coherent gain.

#include "values/window_type.h"

#include <span>
#include <vector>

namespace bm {

// `n` coefficients. Hann, Hamming and Blackman are periodic (divisor n); the generalized-cosine,
// Kaiser (β = 9) and Gaussian (σ = 0.4 × half-width) windows are symmetric (divisor n − 1).
std::vector<float> makeWindow(WindowType type, int n);

// w[i] = Σk (−1)^k a[k] cos(2π k i / (n − 1)), in single precision.
std::vector<float> generalizedCosineWindow(int n, std::span<const float> coeffs);

}  // namespace bm
