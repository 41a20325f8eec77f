#pragma once
// Spectral noise reduction of demodulated audio: square-root-Hann frames at 50 % overlap, a
// minimum-statistics noise tracker with optimal smoothing ("OSMS"), and a smoothed MMSE
// amplitude gain with soft speech-presence weighting. Demodulation thread only.

#include <cstddef>
#include <vector>

namespace bm {

class SpectralNR {
public:
    // fftSize: power of two, 8…65536; sampleRate: rate of the audio given to process (S/s), > 0.
    // Anything else is refused: the object logs why and passes audio through.
    explicit SpectralNR(int fftSize, int sampleRate = 15'360);
    virtual ~SpectralNR() = default;

    bool isConfigured() const { return isConfigured_; }
    void setConfigured(bool on) { isConfigured_ = on; }

    // Clears both rings and every estimate; the output then lags the input by latency().
    virtual void reset();

    // Filters `count` samples in place.
    virtual void process(float* samples, std::size_t count);

    // Delay of the output behind the input, samples: frameLen − 1, so that every sample read out
    // has received both of its overlap-add halves whatever the block size.
    int latency() const { return frameLen - 1; }

    // Exposed figures (read-only use).
    int frameLen = 0;
    int hopLen = 0;
    int numBins = 0;
    int audioRate = 0;
    int subWinLen = 1;
    int totalWinLen = 8;
    int rampLength = 1;
    int framesProcessed = 0;
    std::vector<double> noisePsd;
    std::vector<double> gainMask;
    std::vector<double> smoothedGain;

protected:
    virtual void updateNoiseEstimate();
    virtual void computeSpectralGain();
    virtual void forwardFFT(const std::vector<double>& frame);
    virtual void inverseFFT();

private:
    void runFrame();
    void fft(std::vector<double>& re, std::vector<double>& im, bool inverse) const;
    void clearEstimates();

    bool isConfigured_ = true;
    std::vector<int> reversalTable;
    std::vector<double> scrRe, scrIm, iscrRe, iscrIm;
    std::vector<double> timeFrame, reconFrame;
    std::vector<double> inputRing, outputRing;
    int ringLen = 0;
    int inWr = 0, inRd = 0, pending = 0, outWr = 0, outRd = 0;
    std::vector<double> sqrtHann;
    std::vector<double> twiddleRe, twiddleIm;
    std::vector<double> binRe, binIm;
    std::vector<double> signalPower;
    std::vector<double> smoothedPower;
    std::vector<double> trackMin, trackMinSub;
    std::vector<std::vector<double>> minHistory;
    std::vector<double> globalMin;
    std::vector<double> powerMean, powerMeanSq;
    std::vector<double> binSmoothOpt, binSmoothEff;
    std::vector<int> localMinFlag;
    std::vector<double> varianceRatio;  // v[k] of the current frame
    double globalSmooth = 1;
    int subWinCounter = 1;
    int historyIdx = 0;
    int numSubWin = 8;
    std::vector<double> prevGain, prevPostSNR;
};

// e^(−x)·I0(x) and e^(−x)·I1(x) for x ≥ 0 (Abramowitz and Stegun 9.8.1–9.8.4), finite for
// every x where the unscaled functions overflow.
double scaledBesselI0(double x);
double scaledBesselI1(double x);

}  // namespace bm
