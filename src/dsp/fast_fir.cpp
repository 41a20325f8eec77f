/*
 * Band-limits a stream of interleaved complex samples by overlap-save convolution. Input collects
 * behind the history in one 2048-point block; once that is full it is transformed, multiplied by
 * the stored frequency response and transformed back, the newest outputs are copied out and the
 * block slides down. Band edges posted with requestParameters are picked up at the start of a
 * processing call, so the response changes between blocks, on the thread that uses it. A redesign
 * or a new burst size clears the history.
 */
#include "dsp/fast_fir.h"

#include "platform/log.h"

#include <cmath>
#include <cstring>
#include <string>

namespace bm {

namespace {

constexpr float kTwoPi = 6.2831853f;

// A float as its shortest round-trip text, integral values with ".0" ("3000.0").
std::string floatText(float v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".einn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

FastFIR::FastFIR()
    : inputBlock_(makeComplexBuffer(fftSize)),
      fftBuf_(makeComplexBuffer(fftSize)),
      filterCoef_(makeComplexBuffer(fftSize)),
      windowTbl_(new float[taps]) {
    // If a buffer is missing, both plans stay empty and processData returns 0.
    if (inputBlock_ && fftBuf_ && filterCoef_) {
        forward_ = FFTWPlan(fftSize, inputBlock_.get(), fftBuf_.get(), FFTW_FORWARD,
                            plannerFlagsFor(fftSize));
        inverse_ = FFTWPlan(fftSize, fftBuf_.get(), fftBuf_.get(), FFTW_BACKWARD,
                            plannerFlagsFor(fftSize));
        // Planning may have scribbled on the buffers.
        std::memset(inputBlock_.get(), 0, sizeof(fftwf_complex) * fftSize);
        std::memset(fftBuf_.get(), 0, sizeof(fftwf_complex) * fftSize);
    }
    // Blackman–Nuttall over the 1025 taps.
    for (int k = 0; k < taps; ++k) {
        const float x = kTwoPi * float(k) / float(taps - 1);
        windowTbl_[k] = 0.3635819f - 0.4891775f * std::cos(x) + 0.1365995f * std::cos(2.0f * x) -
                        0.0106411f * std::cos(3.0f * x);
    }
}

void FastFIR::setupParameters(float loCut, float hiCut, float offset, float sampleRate) {
    const FastFIRParameters p{loCut, hiCut, offset, sampleRate};
    if (p == params_) return;
    // Stored before the check, so a repeated invalid set returns above and is logged once;
    // parameters() then reports the refused set while the earlier response stays in use.
    params_ = p;
    const float lo = loCut + offset;
    const float hi = hiCut + offset;
    const float fs = sampleRate;
    // A NaN edge fails the comparisons by itself; the rate needs isfinite because an infinite one
    // would satisfy them all.
    const bool valid = std::isfinite(fs) && lo < hi && -fs / 2 < lo && lo < fs / 2 &&
                       -fs / 2 < hi && hi < fs / 2;
    if (!valid) {
        logf("FastFIR: Invalid filter parameters: lo={} hi={} sr={}", floatText(lo),
             floatText(hi), floatText(fs));
        return;
    }
    if (!forward_ || !inverse_) return;
    design(lo, hi, fs);
    logf("FastFIR: configured {} – {} Hz at {} Hz", static_cast<long long>(lo),
         static_cast<long long>(hi), static_cast<long long>(fs));
}

void FastFIR::design(float lo, float hi, float fs) {
    // For 300 to 2700 Hz at 48000 samples/s, b is 0.025 and w about 0.196 rad/sample, which is
    // 1500 Hz.
    const float b = (hi / fs - lo / fs) * 0.5f;  // half the bandwidth, fraction of fs
    const float w = kTwoPi * 0.5f * (hi / fs + lo / fs);  // passband centre [rad/sample]
    const float pi = kTwoPi / 2.0f;
    const int mid = (taps - 1) / 2;
    fftwf_complex* t = fftBuf_.get();  // taps, then transformed into the response
    std::memset(t, 0, sizeof(fftwf_complex) * fftSize);
    for (int n = 0; n < taps; ++n) {
        const float x = float(n - mid);
        // At the centre the sinc is 0/0, so its limit 2b is used; the window is 1 there and can be
        // left out.
        const float h = n == mid ? 2.0f * b : std::sin(kTwoPi * b * x) / (pi * x) * windowTbl_[n];
        t[n][0] = h * std::cos(w * x) / float(fftSize);
        t[n][1] = h * std::sin(w * x) / float(fftSize);
    }
    forward_.execute(t, filterCoef_.get());
    std::memset(inputBlock_.get(), 0, sizeof(fftwf_complex) * fftSize);
    std::memset(fftBuf_.get(), 0, sizeof(fftwf_complex) * fftSize);
    inBufInPos_ = fftSize - outputBlock_;
}

bool FastFIR::setOutputBlock(int samples) {
    // A burst above 1024 would leave fewer than taps − 1 = 1024 history samples, and circular
    // wrap-around would reach the output.
    if (samples < minOutputBlock || samples > maxOutputBurst || !std::has_single_bit(static_cast<unsigned>(samples)))
        return false;
    if (samples == outputBlock_) return true;
    outputBlock_ = samples;
    if (inputBlock_) std::memset(inputBlock_.get(), 0, sizeof(fftwf_complex) * fftSize);
    inBufInPos_ = fftSize - outputBlock_;
    return true;
}

int64_t FastFIR::processData(int64_t inLength, const float* inBuf, float* outBuf) {
    if (auto p = handoff_.take()) setupParameters(p->loCut, p->hiCut, p->offset, p->sampleRate);
    if (inLength < 1 || !forward_ || !inverse_) return 0;

    fftwf_complex* block = inputBlock_.get();
    fftwf_complex* work = fftBuf_.get();
    const fftwf_complex* coef = filterCoef_.get();
    int64_t out = 0;
    int64_t i = 0;
    while (i < inLength) {
        // With bursts of 1024 and an empty block, 1500 samples are taken as 1024, which completes
        // a burst, then 476, which wait for the next call.
        const int64_t take = std::min<int64_t>(inLength - i, fftSize - inBufInPos_);
        std::memcpy(block + inBufInPos_, inBuf + 2 * i, sizeof(fftwf_complex) * size_t(take));
        inBufInPos_ += int(take);
        i += take;
        if (inBufInPos_ < fftSize) break;

        // The plan is out of place and leaves its input intact; the slide below still needs those
        // samples as history.
        forward_.execute();
        for (int k = 0; k < fftSize; ++k) {
            const float a = work[k][0], bb = work[k][1];
            const float c = coef[k][0], d = coef[k][1];
            work[k][0] = a * c - bb * d;
            work[k][1] = bb * c + a * d;
        }
        inverse_.execute();
        // Outputs from 1024 on are the valid linear convolution; the newest block of them is
        // new, and the input slides on by one block.
        const int keep = fftSize - outputBlock_;
        std::memcpy(outBuf + 2 * out, work + keep, sizeof(fftwf_complex) * size_t(outputBlock_));
        out += outputBlock_;
        // For bursts below 1024 source and destination overlap, hence memmove.
        std::memmove(block, block + outputBlock_, sizeof(fftwf_complex) * size_t(keep));
        inBufInPos_ = keep;
    }
    return out;
}

}  // namespace bm
