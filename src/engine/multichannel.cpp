// The source step of the multi-channel sources: one time-aligned block per channel, a small
// display spectrum per channel, channel 0 on the main display, complex spectra for the
// cross-correlation and the 2-channel baseline.
#include "dsp/channel_aligner.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <cmath>
#include <complex>
#include <cstring>

#include <fmt/printf.h>

namespace bm {

// Lists the unordered channel pairs with the lower number first, in the order 0-1, 0-2, 0-3, 1-2,
// 1-3, 2-3 for a count of 4. A count below 2 gives an empty list.
std::vector<std::pair<int, int>> DisplayEngine::baselinePairs(int count) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) pairs.emplace_back(i, j);
    return pairs;
}

// Reduces the spectrum to one value per display column once and feeds both views from it: the
// waterfall gets a processed copy, the spectrum line the unprocessed pixels. Nothing is drawn
// until the display has a width.
void DisplayEngine::mainDisplayRow(const std::vector<float>& spectrum, AppState& appState, double spanRatio) {
    if (spectrumWidth <= 0) return;
    const auto pixels = decimateToPixels(spectrum, spectrumWidth, spanRatio);
    writeWaterfallRowDirect(processedForWaterfall(pixels, appState));
    updateSpectrum(pixels, &appState);
}

namespace {

// Formats each value by itself and puts single spaces between them, so 12.34 and -5 with "%+.1f°"
// give "+12.3° -5.0°".
std::string joined(const std::vector<float>& values, const char* format) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ' ';
        out += fmt::sprintf(format, values[i]);
    }
    return out;
}

}  // namespace

// In the two multi-channel modes up to four rings are read, in the others just channel 0. The
// outputs raw and transforms are written only when channel 0 delivers a full block and the display
// has a width; otherwise they keep the values they came in with.
void DisplayEngine::runFourChannel(const ChannelRings& in, bool interleaved, AppState& a, double spanRatio,
                                   std::vector<float>* raw, int* transforms) {
    const DisplayMode mode = a.displayMode.get();
    const bool multi = mode == DisplayMode::tesmer4ch || mode == DisplayMode::xcorr;
    const int fftSize = static_cast<int>(a.fftSize.get());
    // The multi-channel modes cap the block at 4096 samples, so an FFT size of 16384 becomes 4096
    // there and stays 16384 for a single channel.
    const int n = multi ? std::min(fftSize, 4096) : fftSize;
    const size_t ringCount = std::min<size_t>(in.rings.size(), 4);
    if (fourChannelFFTs_.size() < 4)
        for (size_t i = fourChannelFFTs_.size(); i < 4; ++i) fourChannelFFTs_.push_back(std::make_unique<FFTProcessor>(4096));
    fourChannelBlocks_.resize(4);
    // A complex sample takes two floats, hence 2 * n. The blocks only grow; after a switch to a
    // smaller n the tail holds old samples, and the code below uses just the first n.
    for (auto& b : fourChannelBlocks_)
        if (b.size() < static_cast<size_t>(2 * n)) b.assign(static_cast<size_t>(2 * n), 0.0f);
    ensureIQBuffer(n);
    // The slots are not cleared between frames, so a channel left out of this one still holds an
    // earlier spectrum. That is why the correlation below asks for four processed channels and an
    // aligned block.
    if (tesmer4CHComplexFFT.size() != 4) tesmer4CHComplexFFT.assign(4, {});

    int channels = 1;
    // The channels are compared only as blocks of one moment, found as the direction finder
    // finds its blocks. Without one, each channel still shows its newest block, and nothing is
    // correlated.
    bool aligned = false;
    if (multi) {
        channels = 4;
        std::vector<IQRingBuffer*> used;
        // Interleaved rings count as soon as they exist; separate ones must also be marked as
        // running, and a missing flag counts as not running.
        for (size_t c = 0; c < ringCount; ++c)
            if (in.rings[c] && (interleaved || (c < in.running.size() && in.running[c]))) used.push_back(in.rings[c]);
        const ChannelAligner aligner({used.begin(), used.end()});
        if (const auto starts = aligner.newestAlignedBlock(2 * int64_t{n})) {
            // The start positions come in the order of used, which can differ from the channel
            // numbers when a ring was left out.
            for (size_t k = 0; k < used.size(); ++k) used[k]->seekToPosition((*starts)[k]);
            aligned = true;
        } else {
            for (IQRingBuffer* r : used) r->skipTo(n);
        }
    }

    // Saved once before the loop and restored for each channel, so the oscillator ends this call
    // where one block leaves it, however many channels were corrected.
    const auto saved = dopplerNCO_.savePhase();
    int processed = 0;
    for (int ch = 0; ch < channels; ++ch) {
        // Left-out channels are skipped without renumbering: with channel 1 idle, channel 2 still
        // fills slot 2.
        if (static_cast<size_t>(ch) >= ringCount || !in.rings[static_cast<size_t>(ch)]) continue;
        if (!interleaved && (static_cast<size_t>(ch) >= in.running.size() || !in.running[static_cast<size_t>(ch)]))
            continue;
        IQRingBuffer& ring = *in.rings[static_cast<size_t>(ch)];
        float* block = fourChannelBlocks_[static_cast<size_t>(ch)].data();
        // A single channel was not positioned by the alignment step above, so it moves to its
        // newest block here.
        if (!multi) ring.skipTo(n);
        const int64_t got = interleaved ? ring.readSequential(n, block) : ring.readDirect(n, block);
        // A short read drops the channel for this frame: its small spectrum stays as it was, and
        // processed stays below 4, which also holds back the correlation.
        if (got < n) continue;
        if (a.dopplerEnabled.get()) {
            // Every channel starts from the same oscillator phase so they stay coherent.
            dopplerNCO_.restorePhase(saved);
            dopplerNCO_.apply(block, n, a.sampleRate.get(), a.dopplerOffsetHz.get(), a.dopplerRateHzPerSec.get());
        }
        FFTProcessor& fft = *fourChannelFFTs_[static_cast<size_t>(ch)];
        std::vector<float> spectrum = fft.processIQ(block, n, a.windowType.get());
        if (mode == DisplayMode::xcorr && aligned)
            tesmer4CHComplexFFT[static_cast<size_t>(ch)] = fft.processIQComplex(block, n, a.windowType.get());
        ++processed;
        tesmer4CHDisplaySpectra[static_cast<size_t>(ch)] = decimateToPixels(spectrum, 256, spanRatio);
        if (ch == 0) {
            // Eight bytes per sample, two floats of four. The copy holds channel 0 after the
            // Doppler correction and is made even when the display has no width yet.
            std::memcpy(iqConversionBuffer_.data(), block, static_cast<size_t>(n) * 8);
            if (spectrumWidth > 0) {
                // Must come before the spectrum is moved into raw, which leaves it without usable
                // content.
                mainDisplayRow(spectrum, a, spanRatio);
                *raw = std::move(spectrum);
                *transforms = 1;
            }
        }
    }
    ++tesmer4CHDisplayVersion;

    auto availability = [&] {
        std::string s;
        for (size_t c = 0; c < ringCount; ++c) {
            if (!in.rings[c]) continue;
            if (!s.empty()) s += ' ';
            s += std::to_string(in.rings[c]->availableSamples());
        }
        return s;
    };
    if (!interleaved) {
        // Logged ahead of the hook call, so the phases and magnitudes are those stored before this
        // frame's correlation.
        if (multi && processed == 4 && frameCounter % 120 == 0)
            logf("4CH XCORR: ch={} φ=[{}] |V|=[{}] avail=[{}]", 4, joined(tesmer4CHBaselinePhases, "%+.1f°"),
                 joined(tesmer4CHBaselineMags, "%.2f"), availability());
        // Counts down before the test below, so a value of 3 holds back two frames and the third
        // one correlates.
        if (tesmer4CHXCorrBlankFrames > 0) --tesmer4CHXCorrBlankFrames;
        if (multi && processed == 4 && aligned && mode == DisplayMode::xcorr && tesmer4CHXCorrBlankFrames == 0 &&
            computeXCorrHook)
            computeXCorrHook(n, a);
    } else {
        if (multi && processed == 4) {
            const double now = clock_();
            // Interleaved sources pace their log by the clock, at least two seconds apart, where
            // the separate ones count 120 frames.
            if (now - tesmer4CHILastLogTime >= 2.0) {
                tesmer4CHILastLogTime = now;
                logf("4CHI {}: ch={} φ=[{}] |V|=[{}] avail=[{}]", mode == DisplayMode::xcorr ? "XCORR" : "4CH", 4,
                     joined(tesmer4CHBaselinePhases, "%+.1f°"), joined(tesmer4CHBaselineMags, "%.2f"),
                     availability());
            }
        }
        if (multi && processed == 4 && aligned && mode == DisplayMode::xcorr && computeXCorrHook)
            computeXCorrHook(n, a);
    }
}

void DisplayEngine::runTwoChannel(IQRingBuffer& ring, AppState& a, double spanRatio, std::vector<float>* raw,
                                  int* transforms) {
    const int n2 = static_cast<int>(std::min<int64_t>(a.fftSize.get(), 4096));
    for (auto& b : pavlix2CHDeinterleave_)
        if (b.size() < static_cast<size_t>(2 * n2)) b.assign(static_cast<size_t>(2 * n2), 0.0f);
    if (pavlix2CHFFTProcessors_.empty())
        for (int i = 0; i < 2; ++i) pavlix2CHFFTProcessors_.push_back(std::make_unique<FFTProcessor>(n2));
    // Samples of the two channels alternate in the ring, so n2 per channel take 2 * n2 complex
    // samples, or 4 * n2 floats.
    ensureIQBuffer(2 * n2);
    ring.skipTo(2 * n2);
    // A short read returns before any spectrum, phase or version changes.
    if (ring.readSequential(2 * n2, iqConversionBuffer_.data()) < 2 * n2) return;
    float* A = pavlix2CHDeinterleave_[0].data();
    float* B = pavlix2CHDeinterleave_[1].data();
    // Each step takes four floats, two for A and then two for B: at i = 1, floats 4 and 5 go to A
    // and 6 and 7 to B. This relies on the read starting with a sample of A.
    for (int i = 0; i < n2; ++i) {
        A[2 * i] = iqConversionBuffer_[4 * i];
        A[2 * i + 1] = iqConversionBuffer_[4 * i + 1];
        B[2 * i] = iqConversionBuffer_[4 * i + 2];
        B[2 * i + 1] = iqConversionBuffer_[4 * i + 3];
    }
    if (a.dopplerEnabled.get()) {
        // Both channels get the same correction from the same phase, or the baseline phase drifts.
        const auto saved = dopplerNCO_.savePhase();
        dopplerNCO_.apply(A, n2, a.sampleRate.get(), a.dopplerOffsetHz.get(), a.dopplerRateHzPerSec.get());
        dopplerNCO_.restorePhase(saved);
        dopplerNCO_.apply(B, n2, a.sampleRate.get(), a.dopplerOffsetHz.get(), a.dopplerRateHzPerSec.get());
    }
    for (int ch = 0; ch < 2; ++ch) {
        float* block = ch == 0 ? A : B;
        std::vector<float> spectrum = pavlix2CHFFTProcessors_[static_cast<size_t>(ch)]->processIQ(block, n2,
                                                                                                   a.windowType.get());
        pavlix2CHDisplaySpectra[static_cast<size_t>(ch)] = decimateToPixels(spectrum, 256, spanRatio);
        if (ch == 0) {
            // Overwrites the interleaved samples with channel A alone, which is possible only
            // because both channels have been split off by now.
            std::memcpy(iqConversionBuffer_.data(), A, static_cast<size_t>(n2) * 8);
            if (spectrumWidth > 0) {
                mainDisplayRow(spectrum, a, spanRatio);
                *raw = std::move(spectrum);
                *transforms = 1;
            }
        }
    }
    const auto ca = pavlix2CHFFTProcessors_[0]->processIQComplex(A, n2, a.windowType.get());
    const auto cb = pavlix2CHFFTProcessors_[1]->processIQComplex(B, n2, a.windowType.get());
    float sre = 0, sim = 0, pa = 0, pb = 0;
    for (int k = 0; k < n2; ++k) {
        const float ar = ca.real[static_cast<size_t>(k)], ai = ca.imag[static_cast<size_t>(k)];
        const float br = cb.real[static_cast<size_t>(k)], bi = cb.imag[static_cast<size_t>(k)];
        // Sums A times the conjugate of B over the bins, so a positive phase means A is ahead.
        // With A = i and B = 1 in a single bin, sre is 0 and sim is 1, which gives +90°.
        sre += ar * br + ai * bi;
        sim += br * ai - ar * bi;
        pa += ar * ar + ai * ai;
        pb += br * br + bi * bi;
    }
    const float phase = std::atan2(sim, sre) * 180.0f / 3.1415925f;
    // Coherence: |S| normalised by both channels' powers (1 for identical channels, small for
    // unrelated ones); 0 when either channel is silent.
    const float norm = std::sqrt(pa) * std::sqrt(pb);
    // The roots are taken one by one because the product of two large powers could overflow a
    // float. Rounding can lift the result slightly above 1, hence the min below.
    const float mag = norm > 0 ? std::hypot(sre, sim) / norm : 0.0f;
    AppState* state = &a;
    // The numbers travel by value, but the state goes as a pointer and must still exist when the
    // main queue runs this.
    MainQueue::shared().post([state, phase, mag] {
        state->pavlix2CHBaselinePhase = phase;
        state->pavlix2CHBaselineMag = std::min(mag, 1.0f);
    });
    ++pavlix2CHDisplayVersion;
}

}  // namespace bm
