/*
 * Turns IQ blocks into dB spectra and keeps what the spectrum and waterfall views draw from them.
 * renderSpectrum advances the frame and runs the compute pass: each transform is cut down to
 * spectrumWidth points, becomes a waterfall row, and the last one updates the trace and its
 * overlays. renderWaterfall computes nothing and draws the rows already written. The traces,
 * waterfall rows and marker searches all count in spectrumWidth, so a new width drops their
 * history. setup has to succeed first, or the compute pass and both renders return at once.
 * runFramePass and finishFramePass can take the hooks and the rates over from the compute pass.
 */
#include "engine/display_engine.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace bm {
namespace {

// The default clock. It is monotonic, so a change of the system time cannot make the interval in
// publishRates negative.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Clip x of a frequency on the displayed span: −1 at the left edge, +1 at the right.
float clipX(double f, double center, double span) { return static_cast<float>((f - center) / (span / 2.0)); }

// The demodulator's passband and listening line; the waterfall draws it more opaque.
GpuDraw demodOverlayDraw(const AppState& a, float passbandAlpha, float lineAlpha) {
    // clipX does not clamp, so a passband reaching past the span gives x beyond ±1. With the
    // centre at 100 MHz and a span of 2 MHz, 100.5 MHz gives 0.5 / 1 = 0.5.
    const double center = a.centerFrequency.get(), span = a.span.get();
    DemodOverlayUniforms u;
    u.passbandLeftX = clipX(a.demodPassbandLow(), center, span);
    u.passbandRightX = clipX(a.demodPassbandHigh(), center, span);
    u.demodLineX = clipX(a.demodFrequency.get(), center, span);
    u.passbandColor = toFloat4(a.demodFreqColor.get().withAlpha(passbandAlpha));
    u.lineColor = toFloat4(a.demodFreqColor.get().withAlpha(lineAlpha));
    // Six vertices make two triangles, and no vertex buffer is bound: the positions have to come
    // from the constants set below.
    GpuDraw d{GpuPipeline::demodOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
    d.setConstants(u);
    return d;
}

}  // namespace

DisplayEngine::DisplayEngine(std::unique_ptr<DisplayGpu> gpu, Clock clock)
    : gpu_(std::move(gpu)), clock_(clock ? std::move(clock) : Clock(steadySeconds)) {
    // gpu may be null, and the engine then still keeps its CPU buffers. The pixel caps for the 3D
    // and dome views are set only for a software rasteriser and stay 0 otherwise.
    fitMeshesToPane = gpu_ && gpu_->rasterisesInSoftware();
    threeDPixelCap = fitMeshesToPane ? softwareThreeDPixels : 0;
    domePixelCap = fitMeshesToPane ? softwareDomePixels : 0;
}

DisplayEngine::~DisplayEngine() = default;

// --- GPU set-up -------------------------------------------------------------------------------

void DisplayEngine::setup(int width) {
    // On failure isSetUp stays false, which is what keeps the compute pass and both render methods
    // from running without pipelines.
    if (!gpu_ || !gpu_->setupPipelines()) {
        logLine("Failed to compile shaders");
        return;
    }
    // The textures and buffers take their size here, before isSetUp lets a frame use them. A width
    // below 256 is raised to 256.
    createTextures(std::max(width, 256));
    updateColormap(ColormapLUT::pyMarrowlite());
    buildGridVertices(10);
    isSetUp = true;
}

// A narrow pane is asked for again on each frame, since its width differs from the 256 points
// kept. The comparison with the raised width makes that a no-op; without it a pane 100 pixels wide
// would lose its traces and waterfall on every frame.
void DisplayEngine::resize(int width, const AppState& appState) {
    if (width < 1) return;
    const int w = std::max(width, 256);
    if (w == spectrumWidth) return;
    createTextures(w);
    buildGridVertices(appState.numDivisions.get());
}

// Starts everything that depends on the width afresh, the memory trace included. The overlay
// buffers are filled with 0 dB only to get their size; the flags cleared at the end keep that
// filler from being drawn or taken for a held level.
void DisplayEngine::createTextures(int w) {
    spectrumWidth = w;
    if (gpu_) gpu_->createTextures(w);
    waterfallTextureExists = gpu_ != nullptr;
    waterfallWriteRow = 0;
    waterfallRowsWritten = 0;
    for (auto* b : {&peakHoldBuffer, &minHoldBuffer, &averageBuffer, &peakDecayBuffer, &minDecayBuffer, &slowAvgBuffer,
                    &memoryTraceBuffer})
        b->assign(static_cast<size_t>(w), 0.0f);
    // No spectrum yet: no level, on screen too, until the first one is computed.
    spectrumBuffer.assign(static_cast<size_t>(w), noLevelDb);
    if (gpu_) gpu_->writeBuffer(GpuBuffer::spectrum, spectrumBuffer);
    memoryTraceInitialized = peakHoldInitialized = minHoldInitialized = averageInitialized = false;
    peakDecayInitialized = minDecayInitialized = slowAvgInitialized = false;
}

std::array<uint8_t, 1024> DisplayEngine::colormapTexels(const std::vector<ColormapEntry>& colors) {
    std::array<uint8_t, 1024> bytes{};
    const size_t n = std::min<size_t>(colors.size(), 256);
    auto texel = [](float c) {
        const float v = std::trunc(c * 255.0f);
        return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    };
    for (size_t i = 0; i < n; ++i) {
        bytes[4 * i] = texel(colors[i].r);
        bytes[4 * i + 1] = texel(colors[i].g);
        bytes[4 * i + 2] = texel(colors[i].b);
        bytes[4 * i + 3] = texel(colors[i].a);
    }
    return bytes;
}

void DisplayEngine::updateColormap(const ColormapTable& colors) {
    updateColormap(std::vector<ColormapEntry>(colors.begin(), colors.end()));
}

void DisplayEngine::updateColormap(const std::vector<ColormapEntry>& colors) {
    if (gpu_) gpu_->writeColormap(colormapTexels(colors));
    if (!colors.empty()) {
        // The opaque colour of the live trace when it is drawn over persistence. A full table of
        // 256 gives entry 217, a table of 100 its last entry, 99. An empty table keeps the
        // previous colour.
        const ColormapEntry& e = colors[std::min<size_t>(colors.size(), 218) - 1];
        colormapTraceColor = {e.r, e.g, e.b, 1.0f};
    }
}

// Empties what the screen shows but keeps the sizes. The hold, decay and average overlays keep
// their state; resetTraceOverlays is what drops those.
void DisplayEngine::clearDisplayTextures() {
    if (!spectrumBuffer.empty()) {
        std::fill(spectrumBuffer.begin(), spectrumBuffer.end(), noLevelDb);
        if (gpu_) gpu_->writeBuffer(GpuBuffer::spectrum, spectrumBuffer);
    }
    if (gpu_) {
        gpu_->renewPhosphorTexture();
        gpu_->fillWaterfall(-200.0f);
    }
    // The row position and the row count restart together with the refilled texture, so the next
    // row is the first one of a new history.
    waterfallWriteRow = 0;
    waterfallRowsWritten = 0;
}

// The order of the vertices is a rule other code relies on: first 2(n + 1) for the horizontal
// lines, then 2(n + 1) for the vertical ones. waterfallDraws skips the first half to draw the
// vertical lines alone. With n = 10 there are 44 vertices and the vertical lines start at 22.
void DisplayEngine::buildGridVertices(int n) {
    n = std::max(n, 1);
    gridVertices.clear();
    const Float4 grid = toFloat4(Theme::gridLine);
    const Float4 center = toFloat4(Theme::centerLine);
    for (int i = 0; i <= n; ++i) {
        const float y = 2.0f * static_cast<float>(i) / static_cast<float>(n) - 1.0f;
        Float4 c = grid;
        if (i == 0 || i == n) c.w = 0;  // top and bottom edges transparent
        gridVertices.push_back({{-1, y}, {}, c});
        gridVertices.push_back({{1, y}, {}, c});
    }
    for (int j = 0; j <= n; ++j) {
        const float x = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
        // For an even n this is the line at x = 0: n = 10 gives j = 5. For an odd n no line lies
        // there and the first one right of the middle takes the colour: n = 5 gives j = 3, x =
        // 0.2.
        const Float4 c = j == (n + 1) / 2 ? center : grid;
        gridVertices.push_back({{x, -1}, {}, c});
        gridVertices.push_back({{x, 1}, {}, c});
    }
    gridVertexCount = static_cast<int>(gridVertices.size());
    if (gpu_) gpu_->writeGrid(gridVertices);
}

// --- per-frame tick ---------------------------------------------------------------------------

void DisplayEngine::ensureIQBuffer(int size) {
    if (iqConversionBuffer_.size() < static_cast<size_t>(2 * size)) iqConversionBuffer_.assign(2 * size, 0.0f);
}

bool DisplayEngine::readsSamples(const AppState& appState) const {
    return !appState.isPaused.get() && appState.isRunning.get();
}

void DisplayEngine::followSourceAndFFTSize(AppState& appState) {
    // Textures that do not exist yet start empty when they are made.
    if (appState.fftSize.get() != lastFFTSize) {
        // The new value is remembered before the hook runs, and also before set-up, so one change
        // is acted on once.
        lastFFTSize = appState.fftSize.get();
        if (isSetUp) clearDisplayTextures();
        if (fftSizeChangedHook) fftSizeChangedHook(appState);
    }
    if (appState.source.get() != lastSource) {
        lastSource = appState.source.get();
        if (isSetUp) clearDisplayTextures();
        if (sourceChangedHook) sourceChangedHook(appState);
    }
}

// Runs the control work of a frame apart from the drawing. The flag set at the end tells the
// compute pass that the hooks have run already and that finishFramePass will publish the rates.
void DisplayEngine::runFramePass(AppState& appState) {
    followSourceAndFFTSize(appState);
    if (servicesBeforeSamplesHook) servicesBeforeSamplesHook(appState);
    if (readsSamples(appState) && afterSamplesHook) afterSamplesHook(appState);
    framePassOpen_ = true;
}

void DisplayEngine::finishFramePass(AppState& appState) {
    // Does nothing unless a frame pass is open, and closes it in the same step, so a second call
    // counts no second frame.
    if (!std::exchange(framePassOpen_, false)) return;
    if (servicesAfterSamplesHook) servicesAfterSamplesHook(appState);
    // Zero transforms, because a compute pass inside an open frame pass adds its own to fftCount.
    publishRates(appState, 0);
}

// Reads samples, computes spectra and feeds the traces, waterfall, continuum power and
// persistence. It runs once for each value of frameCounter, so a second call in the same frame
// consumes no more samples.
void DisplayEngine::runComputePass(AppState& appState) {
    if (!isSetUp) return;
    if (frameCounter == lastComputeFrame_) return;
    lastComputeFrame_ = frameCounter;
    // True when no frame pass is open. This pass then also follows source changes, calls the hooks
    // around the sample reading and publishes the rates.
    const bool control = !framePassOpen_;
    if (control) followSourceAndFFTSize(appState);

    const int rows = rowsPerFrame(appState.waterfallSpeed.get());
    const double sampleRate = appState.sampleRate.get();
    // The share of the spectrum that is on screen. Without a sample rate it is 0, which
    // decimateToPixels raises to its smallest ratio, 0.001.
    const double spanRatio = sampleRate > 0 ? appState.span.get() / sampleRate : 0.0;
    std::vector<float> raw;
    int transforms = 0;

    if (control && servicesBeforeSamplesHook) servicesBeforeSamplesHook(appState);
    if (readsSamples(appState)) {
        // Each row gets a spectrum of its own, but the trace is updated once, after the loop, with
        // the last of them. Trace averaging therefore counts frames, while waterfall averaging
        // counts rows.
        if (appState.source.get() == SourceType::testSignal) {
            std::vector<float> pixels;
            for (int r = 0; r < rows; ++r) {
                raw = fftProcessor.generateTestSpectrum(appState.fftSize.get(), sampleRate,
                                                        appState.centerFrequency.get(), testSignalPhase,
                                                        appState.windowType.get());
                pixels = decimateToPixels(raw, spectrumWidth, spanRatio);
                writeWaterfallRowDirect(processedForWaterfall(pixels, appState));
            }
            updateSpectrum(pixels, &appState);
            transforms = rows;
        } else if (appState.source.get() == SourceType::tesmer4CH ||
                   appState.source.get() == SourceType::tesmer4CHInterleaved) {
            const bool interleaved = appState.source.get() == SourceType::tesmer4CHInterleaved;
            auto& hook = interleaved ? tesmer4CHIRingsHook : tesmer4CHRingsHook;
            // A hook that is not set, gives nothing or gives an empty list of rings leaves this
            // frame without new rows, and the previous picture stays.
            if (auto rings = hook ? hook(appState) : std::nullopt; rings && !rings->rings.empty())
                runFourChannel(*rings, interleaved, appState, spanRatio, &raw, &transforms);
        } else if (appState.source.get() == SourceType::pavlix2CH) {
            if (IQRingBuffer* ring = pavlix2CHRingHook ? pavlix2CHRingHook(appState) : nullptr)
                runTwoChannel(*ring, appState, spanRatio, &raw, &transforms);
        } else if (IQRingBuffer* ring = activeRingBufferHook ? activeRingBufferHook(appState) : nullptr) {
            // Whether the source takes a Doppler correction at all; the user's own switch is
            // looked at for each block in readBlocks.
            const bool doppler = sourceTakesDopplerHook ? sourceTakesDopplerHook(appState) : false;
            readBlocks(*ring, appState, rows, spanRatio, doppler, &raw, &transforms);
        }
        if (control && afterSamplesHook) afterSamplesHook(appState);
    }
    if (control && servicesAfterSamplesHook) servicesAfterSamplesHook(appState);

    // raw is the last full spectrum, before decimation, so the band is measured in FFT bins and
    // not in pixels. It is empty when no transform ran, and the published power then stays as it
    // was.
    if (!raw.empty()) updateContinuumBandPower(raw, appState);

    // The main loop counts this frame; the transforms go into its next rate.
    if (!control) fftCount += static_cast<uint64_t>(transforms);
    PhosphorUniforms u;
    u.width = static_cast<uint32_t>(spectrumWidth);
    u.height = phosphorBins;
    u.dbMin = appState.spectrumDbMin();
    u.dbMax = appState.spectrumDbMax();
    u.decayFactor = appState.phosphorDecay();
    u.riseFactor = appState.phosphorRise();
    u.padding = {appState.phosphorRiseTarget(), 0};
    if (!gpu_ || !gpu_->dispatchPhosphorAccumulate(appState.showPersistence(), u)) return;
    // Reached only after a successful dispatch, so in this mode a frame without one adds to
    // neither rate.
    if (control) publishRates(appState, transforms);
}

// Reads up to the planned number of overlapping blocks from the ring and makes one waterfall row
// of each. raw and transforms are in-out: raw keeps the last spectrum, and transforms is added to,
// not set.
void DisplayEngine::readBlocks(IQRingBuffer& ring, AppState& appState, int rows, double spanRatio, bool doppler,
                               std::vector<float>* raw, int* transforms) {
    const int n = appState.fftSize.get();
    ensureIQBuffer(n);
    const int ov = appState.fftOverlap.get();
    // The new samples per block, at least 256. With n = 4096 and 75 % overlap the hop is 4096 × 25
    // / 100 = 1024; with n = 512 it would be 128 and is raised to 256.
    const int hop = std::max(n * (100 - ov) / 100, 256);
    // With overlap there are more blocks, so that together they still advance by about rows × n
    // samples: 2 rows of 4096 at a hop of 1024 make 8 blocks. The 64-bit product keeps rows × n
    // from overflowing.
    const int blocks = ov >= 1 ? static_cast<int>(static_cast<int64_t>(rows) * n / hop) : rows;
    // The samples all blocks need together: the overlap of the first one plus one hop for each.
    // For n = 4096, a hop of 1024 and 8 blocks that is 3072 + 8192 = 11264, the same as 4096 + 7 ×
    // 1024.
    const int64_t keep = static_cast<int64_t>(n - hop) + static_cast<int64_t>(blocks) * hop;
    ring.skipTo(keep);
    std::vector<float> lastRow;
    for (int b = 0; b < blocks; ++b) {
        // Too few samples for a whole block end the loop. The rows made so far stay, and the trace
        // below uses the last of them.
        if (ring.readSequential(n, iqConversionBuffer_.data()) < n) break;
        // Reading took n samples; going back n − hop leaves a net step of one hop, so the next
        // block shares its start with the end of this one.
        if (ov > 0) ring.rewind(n - hop);
        // The correction works on the copy in the conversion buffer, so overlapping samples come
        // uncorrected from the ring for the next block and are not shifted twice.
        if (doppler && appState.dopplerEnabled.get())
            dopplerNCO_.apply(iqConversionBuffer_.data(), n, appState.sampleRate.get(), appState.dopplerOffsetHz.get(),
                              appState.dopplerRateHzPerSec.get());
        std::vector<float> spectrum = fftProcessor.processIQ(iqConversionBuffer_.data(), n, appState.windowType.get());
        lastRow = decimateToPixels(spectrum, spectrumWidth, spanRatio);
        writeWaterfallRowDirect(processedForWaterfall(lastRow, appState));
        ++*transforms;
        *raw = std::move(spectrum);
    }
    // Only the last row reaches the trace and its overlays, so their averages and decays advance
    // once per frame, whatever the number of blocks.
    if (!lastRow.empty()) updateSpectrum(lastRow, &appState);
}

// Counts one frame and its transforms and publishes both rates about once a second. They are
// divided by the time really elapsed: 60 frames in 1.2 s give 50.
void DisplayEngine::publishRates(AppState& appState, int transforms) {
    ++frameCount;
    fftCount += static_cast<uint64_t>(transforms);
    const double now = clock_();
    if (now - lastFPSTime >= 1.0) {
        const double fps = static_cast<double>(frameCount) / (now - lastFPSTime);
        const double fftRate = static_cast<double>(fftCount) / (now - lastFPSTime);
        frameCount = 0;
        fftCount = 0;
        lastFPSTime = now;
        AppState* state = &appState;
        // The rates are copied but appState is held by pointer, so it has to live until the queued
        // task has run.
        MainQueue::shared().post([state, fps, fftRate] {
            state->fps = fps;
            state->fftRate = fftRate;
        });
    }
}

// --- traces -----------------------------------------------------------------------------------

void DisplayEngine::applySmoothing(std::vector<float>& spectrum, float smoothPct) {
    const int n = static_cast<int>(spectrum.size());
    // Written as a negation so that NaN also means no smoothing.
    if (!(smoothPct > 0) || n < 2) return;
    // The percentage is the whole window, h is half of it. 5 % of 1024 points gives 51.2 × 0.5 =
    // 25.6, so h = 25 and the window is 51 points. The least h of 1 makes any positive setting
    // average at least a point and its neighbours.
    const int h = std::max(static_cast<int>(smoothPct * static_cast<float>(n) / 100.0f * 0.5f), 1);
    // Prefix sums keep this linear in n whatever the window.
    std::vector<double> prefix(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + spectrum[i];
    for (int i = 0; i < n; ++i) {
        // At the ends the window is cut off and the sum divided by the points really in it: with h
        // = 25 the first point averages 26. Reading from the prefix sums alone is what allows
        // writing the result in place.
        const int lo = std::max(0, i - h), hi = std::min(n - 1, i + h);
        spectrum[i] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / (hi - lo + 1));
    }
}

// Two paths start from the same row. The live trace is averaged, smoothed and perhaps reduced by
// the memory trace; the overlays take the row as it came, so changing those settings does not
// disturb the holds.
void DisplayEngine::updateSpectrum(const std::vector<float>& dbValues, const AppState* appState) {
    if (spectrumBuffer.empty()) return;
    const size_t n = std::min(dbValues.size(), static_cast<size_t>(spectrumWidth));
    const int avgN = appState ? appState->traceAveraging.get() : 1;
    std::vector<float> work(dbValues.begin(), dbValues.begin() + static_cast<std::ptrdiff_t>(n));
    if (avgN < 2) {
        traceAvgBuffer.reset();
    } else if (!traceAvgBuffer || traceAvgBuffer->size() != n) {
        // The first row, or the first of another length, seeds the average, so it does not creep
        // up from an arbitrary level.
        traceAvgBuffer = work;
    } else {
        // An exponential average with weight 1/avgN, formed on dB values. With avgN = 4, an old
        // −80 and a new −60 give 0.75 × −80 + 0.25 × −60 = −75.
        const float w = 1.0f / static_cast<float>(avgN);
        for (size_t i = 0; i < n; ++i) (*traceAvgBuffer)[i] = (1.0f - w) * (*traceAvgBuffer)[i] + w * work[i];
        work = *traceAvgBuffer;
    }
    if (appState) {
        // Smoothing works on a copy made after the average was stored. Smoothing the stored
        // average would widen the trace further with every frame.
        applySmoothing(work, appState->traceSmoothing.get());
        if (appState->showTraceMath.get() && memoryTraceInitialized && !memoryTraceBuffer.empty())
            for (size_t i = 0; i < n; ++i) work[i] -= memoryTraceBuffer[i];
    }
    std::copy(work.begin(), work.end(), spectrumBuffer.begin());

    const float* in = dbValues.data();
    // The first row after a reset is copied in whole. Running the step on the 0 dB filler instead
    // would leave a peak hold stuck at 0 dB.
    auto overlay = [&](std::vector<float>& buf, bool& initialized, auto&& step) {
        if (buf.empty()) return;
        if (!initialized) {
            std::copy(in, in + n, buf.begin());
            initialized = true;
        } else {
            for (size_t i = 0; i < n; ++i) buf[i] = step(buf[i], in[i]);
        }
    };
    // The decay traces jump to a new extreme at once and otherwise close 0.7 % of the gap per
    // update. A peak of −40 over an input of −100 moves to −40 − 60 × 0.007 = −40.42. The speed
    // thus follows the update rate, not the time.
    constexpr float k = 1.0f - 0.993f;
    overlay(peakHoldBuffer, peakHoldInitialized, [](float o, float v) { return std::max(o, v); });
    overlay(minHoldBuffer, minHoldInitialized, [](float o, float v) { return std::min(o, v); });
    overlay(averageBuffer, averageInitialized, [](float o, float v) { return 0.9f * o + 0.1f * v; });
    overlay(peakDecayBuffer, peakDecayInitialized, [k](float o, float v) { return std::max(v, o + (v - o) * k); });
    overlay(minDecayBuffer, minDecayInitialized, [k](float o, float v) { return std::min(v, o + (v - o) * k); });
    overlay(slowAvgBuffer, slowAvgInitialized, [](float o, float v) { return 0.98f * o + 0.02f * v; });
    uploadTraces();
}

// The memory trace is not among these: it changes only on capture, and captureMemoryTrace uploads
// it itself.
void DisplayEngine::uploadTraces() {
    if (!gpu_) return;
    gpu_->writeBuffer(GpuBuffer::spectrum, spectrumBuffer);
    gpu_->writeBuffer(GpuBuffer::peakHold, peakHoldBuffer);
    gpu_->writeBuffer(GpuBuffer::minHold, minHoldBuffer);
    gpu_->writeBuffer(GpuBuffer::average, averageBuffer);
    gpu_->writeBuffer(GpuBuffer::peakDecay, peakDecayBuffer);
    gpu_->writeBuffer(GpuBuffer::minDecay, minDecayBuffer);
    gpu_->writeBuffer(GpuBuffer::slowAvg, slowAvgBuffer);
}

void DisplayEngine::resetTraceOverlays() {
    // Clearing the flags is enough: the traces are hidden at once and the next updateSpectrum
    // seeds them again. The memory trace is kept.
    peakHoldInitialized = minHoldInitialized = averageInitialized = false;
    peakDecayInitialized = minDecayInitialized = slowAvgInitialized = false;
    traceAvgBuffer.reset();
}

void DisplayEngine::captureMemoryTrace() {
    if (!isSetUp || spectrumBuffer.empty() || memoryTraceBuffer.empty()) return;
    // A display with no spectrum on it leaves no memory (its subtraction would lift the trace 200 dB).
    if (std::none_of(spectrumBuffer.begin(), spectrumBuffer.end(), [](float v) { return v > noLevelDb; })) return;
    // Takes the trace as it is displayed, with averaging and smoothing in it, not the row it was
    // made from.
    memoryTraceBuffer = spectrumBuffer;
    memoryTraceInitialized = true;
    if (gpu_) gpu_->writeBuffer(GpuBuffer::memoryTrace, memoryTraceBuffer);
}

// --- waterfall rows and decimation --------------------------------------------------------------

std::vector<float> DisplayEngine::decimateToPixels(const std::vector<float>& spectrum, int targetWidth,
                                                   double spanRatio) {
    // Cuts the middle part of the spectrum, spanRatio wide, into w columns and keeps the highest
    // level of each, so a narrow carrier survives. With 4096 bins, a ratio of 0.5 and 1024
    // columns, 2048 bins are visible from bin 1024 on, and column 0 takes bins 1024 and 1025.
    const int w = std::clamp(targetWidth, 0, kMaxDecimationWidth);
    if (w == 0) return {};
    const int64_t n = static_cast<int64_t>(spectrum.size());
    if (n == 0) return std::vector<float>(static_cast<size_t>(w), -100.0f);
    // NaN and ratios of 1 or more show the whole spectrum; zero and negative ones are raised to
    // 0.001. At least one bin stays visible.
    const double r = (std::isnan(spanRatio) || spanRatio >= 1.0) ? 1.0 : std::clamp(spanRatio, 0.001, 1.0);
    const int64_t visible = std::max<int64_t>(static_cast<int64_t>(r * static_cast<double>(n)), 1);
    const int64_t start = (n - visible) / 2;
    std::vector<float> out(static_cast<size_t>(w));
    for (int64_t x = 0; x < w; ++x) {
        // The end of one column is computed like the start of the next, so the columns cover the
        // visible bins without gap or overlap even when the division is uneven.
        const int64_t a = start + (x * visible) / w;
        const int64_t e = std::min(n, start + ((x + 1) * visible) / w);
        if (a < e) {
            float m = -200.0f;
            for (int64_t i = a; i < e; ++i) m = std::max(m, spectrum[static_cast<size_t>(i)]);
            out[static_cast<size_t>(x)] = m;
        } else {
            // With fewer bins than columns some columns hold no bin and repeat the one at their
            // start: for 512 bins on 1024 columns, columns 0 and 1 both show the first visible
            // bin.
            out[static_cast<size_t>(x)] = spectrum[static_cast<size_t>(std::min(n - 1, a))];
        }
    }
    return out;
}

// Applies the waterfall's own averaging and smoothing, apart from the trace's. The average is
// carried from call to call, so it has to be called once per row and in order of time.
std::vector<float> DisplayEngine::processedForWaterfall(const std::vector<float>& spectrum, const AppState& appState) {
    const int avgN = appState.traceAveragingWF.get();
    const float s = appState.traceSmoothingWF.get();
    if (avgN < 2 && !(s > 0)) {
        waterfallAvgBuffer.reset();
        return spectrum;
    }
    std::vector<float> row;
    if (avgN < 2) {
        waterfallAvgBuffer.reset();
        row = spectrum;
    } else {
        // A row of another length cannot be mixed with the old average, so it starts a new one.
        if (!waterfallAvgBuffer || waterfallAvgBuffer->size() != spectrum.size()) {
            waterfallAvgBuffer = spectrum;
        } else {
            const float w = 1.0f / static_cast<float>(avgN);
            for (size_t i = 0; i < spectrum.size(); ++i)
                (*waterfallAvgBuffer)[i] = (1.0f - w) * (*waterfallAvgBuffer)[i] + w * spectrum[i];
        }
        // A copy, so that the smoothing below stays out of the running average.
        row = *waterfallAvgBuffer;
    }
    if (s > 0) applySmoothing(row, s);
    return row;
}

// The texture is a ring of rows. Afterwards waterfallWriteRow names the row to be overwritten
// next, which is the oldest one once the ring is full.
void DisplayEngine::writeWaterfallRowDirect(const std::vector<float>& dbValues) {
    if (!waterfallTextureExists) return;
    const size_t width = std::min(dbValues.size(), static_cast<size_t>(spectrumWidth));
    if (gpu_) gpu_->writeWaterfallRow(waterfallWriteRow, std::span<const float>(dbValues.data(), width));
    // Wrapping with a mask works only while waterfallHeight is a power of two.
    waterfallWriteRow = (waterfallWriteRow + 1) & (waterfallHeight - 1);
    // Stops at the height, from where on each new row replaces an old one.
    if (waterfallRowsWritten < waterfallHeight) ++waterfallRowsWritten;
}

// --- render passes ------------------------------------------------------------------------------

std::vector<GpuDraw> DisplayEngine::spectrumDraws(AppState& a, int W, int H) {
    // The list runs from back to front: persistence, grid, passband, fill, live trace, overlays,
    // markers. A draw whose pipeline is missing is left out and the rest stay.
    std::vector<GpuDraw> draws;
    auto has = [&](GpuPipeline p) { return gpu_ && gpu_->hasPipeline(p); };
    const double center = a.centerFrequency.get(), span = a.span.get();
    const float dbMin = a.spectrumDbMin(), dbMax = a.spectrumDbMax();

    if (a.showPersistence() && has(GpuPipeline::phosphor)) {
        PhosphorUniforms u;
        u.width = static_cast<uint32_t>(spectrumWidth);
        u.height = phosphorBins;
        u.dbMin = dbMin;
        u.dbMax = dbMax;
        u.decayFactor = a.phosphorDecay();
        u.riseFactor = a.phosphorRise();
        GpuDraw d{GpuPipeline::phosphor, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
        d.setConstants(u);
        draws.push_back(d);
    }
    if (has(GpuPipeline::grid) && gridVertexCount > 0)
        draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 0, gridVertexCount});
    if (a.demodMode.get() != DemodMode::off && has(GpuPipeline::demodOverlay))
        draws.push_back(demodOverlayDraw(a, 0.1f, 0.8f));

    SpectrumUniforms base;
    base.viewportSize = {static_cast<float>(W), static_cast<float>(H)};
    base.dbMin = dbMin;
    base.dbMax = dbMax;
    base.pointCount = static_cast<uint32_t>(spectrumWidth);
    base.centerLineX = 0.5f;
    // Each trace gets its own copy of the common uniforms, so its colour and flags do not carry
    // over to the next one.
    auto trace = [&](GpuPipeline p, GpuBuffer b, GpuPrimitive prim, int count, Float4 color, uint32_t flags) {
        if (!has(p)) return;
        SpectrumUniforms u = base;
        u.lineColor = color;
        u.colorFlags = flags;
        GpuDraw d{p, b, prim, 0, count};
        d.setConstants(u);
        draws.push_back(d);
    };
    auto decayTrace = [&](GpuBuffer b, Float4 color) {
        trace(GpuPipeline::spectrum, b, GpuPrimitive::lineStrip, spectrumWidth, color, 0);
        // Drawn again one pixel lower: decay traces are two pixels thick.
        if (!has(GpuPipeline::spectrum)) return;
        SpectrumUniforms u = base;
        // One pixel in dB. Raising both ends of the scale by it moves the same level down by one
        // pixel: a range of 100 dB on 500 pixels shifts by 0.2 dB.
        const float px = (dbMax - dbMin) / static_cast<float>(H);
        u.dbMin += px;
        u.dbMax += px;
        u.lineColor = color;
        GpuDraw d{GpuPipeline::spectrum, b, GpuPrimitive::lineStrip, 0, spectrumWidth};
        d.setConstants(u);
        draws.push_back(d);
    };
    const bool colormapTrace = a.spectrumTraceColormap.get();
    // The fill takes two vertices per point, hence twice the width. It is left out under
    // persistence, which it would cover.
    if (a.showTrace.get() && a.showFill.get() && !a.showPersistence())
        trace(GpuPipeline::spectrumFill, GpuBuffer::spectrum, GpuPrimitive::triangleStrip, 2 * spectrumWidth,
              toFloat4(a.traceColor.get().simd()),
              (a.spectrumFillGradient.get() ? SpectrumUniforms::fillGradient : 0u) |
                  (colormapTrace ? SpectrumUniforms::colorByLevel : 0u));
    if (a.showTrace.get())
        trace(GpuPipeline::spectrum, GpuBuffer::spectrum, GpuPrimitive::lineStrip, spectrumWidth,
              a.showPersistence() ? toFloat4(colormapTraceColor) : toFloat4(a.traceColor.get().simd()),
              colormapTrace ? SpectrumUniforms::colorByLevel : 0u);
    const auto strip = GpuPrimitive::lineStrip;
    // The flag is tested next to the user's switch, here and for the other overlays, because until
    // the first spectrum the buffer holds only filler.
    if (a.showPeakHold.get() && peakHoldInitialized)
        trace(GpuPipeline::spectrum, GpuBuffer::peakHold, strip, spectrumWidth,
              toFloat4(a.peakHoldColor.get().withAlpha(0.7f)), 0);
    if (a.showMinHold.get() && minHoldInitialized)
        trace(GpuPipeline::spectrum, GpuBuffer::minHold, strip, spectrumWidth,
              toFloat4(a.minHoldColor.get().withAlpha(0.7f)), 0);
    if (a.showAverage.get() && averageInitialized)
        trace(GpuPipeline::spectrum, GpuBuffer::average, strip, spectrumWidth,
              toFloat4(a.avgColor.get().withAlpha(0.7f)), 0);
    if (a.showPeakDecay.get() && peakDecayInitialized)
        decayTrace(GpuBuffer::peakDecay, toFloat4(a.peakDecayColor.get().withAlpha(0.7f)));
    if (a.showMinDecay.get() && minDecayInitialized)
        decayTrace(GpuBuffer::minDecay, toFloat4(a.minDecayColor.get().withAlpha(0.7f)));
    if (a.showSlowAvg.get() && slowAvgInitialized)
        trace(GpuPipeline::spectrum, GpuBuffer::slowAvg, strip, spectrumWidth,
              toFloat4(a.slowAvgColor.get().withAlpha(0.7f)), 0);
    // Hidden while trace math is on, since the live trace then already has the memory subtracted.
    if (a.showMemoryTrace.get() && !a.showTraceMath.get() && memoryTraceInitialized)
        trace(GpuPipeline::spectrum, GpuBuffer::memoryTrace, strip, spectrumWidth,
              toFloat4(a.memoryColor.get().withAlpha(0.6f)), 0);

    if (a.anyMarkerEnabled() && has(GpuPipeline::markerOverlay)) {
        // Has to come before the markers are copied below, or they would be drawn at the level of
        // the previous update.
        updateMarkerValues(a);
        MarkerOverlayUniforms u;
        u.markerCount = 4;
        u.viewportHeight = static_cast<float>(H);
        u.viewportWidth = static_cast<float>(W);
        const auto markers = a.markers.get();
        const DisplayPoints points = displayPoints(a);
        for (int i = 0; i < 4 && i < static_cast<int>(markers.size()); ++i) {
            const SpectrumMarker& m = markers[static_cast<size_t>(i)];
            // Skipping keeps the slot empty instead of moving the others up, so a marker's index
            // in the uniforms stays its index in the list.
            if (!m.enabled) continue;
            MarkerData md;
            // On the point whose level the marker reads, where the trace draws that point.
            const int p = points.pointAt(m.frequency);
            md.posX = p >= 0 && p < spectrumWidth ? static_cast<float>(2.0 * points.drawnX(p, W) / W - 1.0)
                                                  : clipX(m.frequency, center, span);
            // The marker's height on the dB scale, 0 at the bottom and 1 at the top. With a scale
            // from −120 to −20, a level of −70 gives t = 0.5 and posY = 0. Levels off the scale
            // are held at its edge.
            const float t = (m.dbValue - dbMin) / (dbMax - dbMin);
            md.posY = t >= 1 ? 1.0f : 2.0f * std::max(t, 0.0f) - 1.0f;
            md.color = toFloat4(m.color());
            md.enabled = 1;
            u.setMarker(i, md);
        }
        GpuDraw d{GpuPipeline::markerOverlay, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
        d.setConstants(u);
        draws.push_back(d);
    }
    return draws;
}

std::vector<GpuDraw> DisplayEngine::waterfallDraws(const AppState& a, int W, int H) const {
    std::vector<GpuDraw> draws;
    auto has = [&](GpuPipeline p) { return gpu_ && gpu_->hasPipeline(p); };
    if (has(GpuPipeline::waterfall) && waterfallTextureExists) {
        WaterfallUniforms u;
        u.viewportSize = {static_cast<float>(W), static_cast<float>(H)};
        u.dbMin = a.waterfallDbMin();
        u.dbMax = a.waterfallDbMax();
        // The newest row is the one before writeRow, wrapping round at the top; activeRows says
        // how many rows hold data since the last clear.
        u.writeRow = waterfallWriteRow;
        u.textureHeight = waterfallHeight;
        u.textureWidth = static_cast<uint32_t>(spectrumWidth);
        u.activeRows = waterfallRowsWritten;
        u.flickerMode = shaderValue(a.wfFlickerMode.get());
        GpuDraw d{GpuPipeline::waterfall, GpuBuffer::none, GpuPrimitive::triangles, 0, 6};
        d.setConstants(u);
        draws.push_back(d);
    }
    const int n = a.numDivisions.get();
    // Draws the vertical lines only, the second half of the vertices from buildGridVertices. The
    // test keeps the range inside the buffer when the setting asks for more divisions than the
    // grid was built with.
    if (has(GpuPipeline::grid) && gridVertexCount >= 4 * (n + 1))
        draws.push_back({GpuPipeline::grid, GpuBuffer::grid, GpuPrimitive::lines, 2 * (n + 1), 2 * (n + 1)});
    if (a.demodMode.get() != DemodMode::off && a.showDemodOnWaterfall.get() && has(GpuPipeline::demodOverlay))
        draws.push_back(demodOverlayDraw(a, 0.18f, 0.85f));
    return draws;
}

void DisplayEngine::renderSpectrum(const GpuViewport& viewport, AppState& appState) {
    if (!isSetUp) return;
    // The counter has to move before the compute pass, which otherwise takes this for a frame
    // already done. The pass runs even for an empty viewport, so samples are still consumed and
    // rows written while the pane has no size.
    ++frameCounter;
    runComputePass(appState);
    if (viewport.width < 1 || viewport.height < 1) return;
    // This comes after the compute pass, so a frame that changes the width shows an empty trace
    // and the next one fills it.
    if (spectrumWidth != viewport.width) resize(viewport.width, appState);
    const auto draws = spectrumDraws(appState, viewport.width, viewport.height);
    const std::array<double, 4> white{1, 1, 1, 1};
    if (gpu_) gpu_->renderPass(viewport, appState.spectrumWhiteBG.get() ? white : Theme::clearColor, draws);
}

void DisplayEngine::renderWaterfall(const GpuViewport& viewport, AppState& appState) {
    if (!isSetUp || viewport.width < 1 || viewport.height < 1) return;
    const auto draws = waterfallDraws(appState, viewport.width, viewport.height);
    if (gpu_) gpu_->renderPass(viewport, Theme::clearColor, draws);
}

// --- markers ------------------------------------------------------------------------------------

DisplayPoints DisplayEngine::displayPoints(const AppState& a) const {
    // The left edge, the width in frequency and the number of points. Drawing, marker levels and
    // searches share this mapping, so a marker sits on the point whose level it reads.
    return {a.centerFrequency.get() - a.span.get() / 2, a.span.get(), spectrumWidth};
}

int DisplayEngine::frequencyToPixel(double f, double s, double sp) const { return DisplayPoints{s, sp, spectrumWidth}.pointAt(f); }

void DisplayEngine::updateMarkerValues(AppState& appState) {
    if (!markersUsable()) return;
    const DisplayPoints points = displayPoints(appState);
    const auto markers = appState.markers.get();
    for (size_t k = 0; k < markers.size(); ++k) {
        // In delta mode marker 0 keeps the level it had, as the reference. Markers that are
        // disabled or off the display also keep their last level.
        if (!markers[k].enabled || (k == 0 && appState.markerDeltaMode.get())) continue;
        const int i = points.pointAt(markers[k].frequency);
        if (i < 0 || i >= spectrumWidth) continue;
        // One write per marker and frame, also when the level is unchanged.
        const float level = spectrumBuffer[static_cast<size_t>(i)];
        appState.markers.modify([k, level](auto& ms) { ms[k].dbValue = level; });
    }
}

float DisplayEngine::getDbAtFrequency(double f, const AppState& a) const {
    if (!markersUsable()) return -200.0f;
    // A frequency outside the span reads the level at the nearer edge; −200 means there is no
    // usable trace.
    const int i = std::clamp(displayPoints(a).pointAt(f), 0, spectrumWidth - 1);
    return spectrumBuffer[static_cast<size_t>(i)];
}

// Finds the highest point under a range of screen columns, which need not match the points one to
// one. The range is clamped to the display, and a last column before the first counts as the
// first. Of equal levels the leftmost wins.
std::optional<DisplayEngine::MarkerHit> DisplayEngine::pointUnder(int firstColumn, int lastColumn, int columns,
                                                                 const AppState& a) const {
    if (!markersUsable() || columns < 1) return std::nullopt;
    const DisplayPoints points = displayPoints(a);
    const int from = std::clamp(firstColumn, 0, columns - 1), to = std::clamp(lastColumn, from, columns - 1);
    int at = points.pointsIn(from, columns).first;
    for (int c = from; c <= to; ++c) {
        const DisplayPoints::Range r = points.pointsIn(c, columns);
        for (int i = r.first; i <= r.last; ++i)
            if (spectrumBuffer[static_cast<size_t>(i)] > spectrumBuffer[static_cast<size_t>(at)]) at = i;
    }
    return MarkerHit{points.frequencyOf(at), spectrumBuffer[static_cast<size_t>(at)]};
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::nudgeMarker(const AppState& a, int direction) const {
    if (!markersUsable()) return std::nullopt;
    const SpectrumMarker m = a.activeMarker();
    if (!m.enabled) return std::nullopt;
    const DisplayPoints points = displayPoints(a);
    // Moves by points of the trace, not by a fixed frequency. A step past either end gives
    // nothing, so the caller can leave the marker where it is.
    const int i = points.pointAt(m.frequency) + direction;
    if (i < 0 || i >= spectrumWidth) return std::nullopt;
    return MarkerHit{points.frequencyOf(i), spectrumBuffer[static_cast<size_t>(i)]};
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::findPeak(const AppState& a) const {
    if (!markersUsable()) return std::nullopt;
    float best = -300.0f;
    int at = -1;
    for (int i = 0; i < spectrumWidth; ++i)
        if (spectrumBuffer[static_cast<size_t>(i)] > best) best = spectrumBuffer[static_cast<size_t>(i)], at = i;
    // A trace with nothing above −190 dB counts as empty: the cleared level must not be reported
    // as a peak.
    if (at < 0 || !(best > -190.0f)) return std::nullopt;
    return MarkerHit{displayPoints(a).frequencyOf(at), best};
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::findMin(const AppState& a) const {
    if (!markersUsable()) return std::nullopt;
    float best = 300.0f;
    int at = -1;
    for (int i = 0; i < spectrumWidth; ++i) {
        const float v = spectrumBuffer[static_cast<size_t>(i)];
        // Points at or below −190 dB hold no level and would otherwise win every search for the
        // minimum.
        if (v > -190.0f && v < best) best = v, at = i;
    }
    if (at < 0) return std::nullopt;
    return MarkerHit{displayPoints(a).frequencyOf(at), best};
}

// A peak counts only if the trace falls by e on both sides before it rises more than 0.5 dB above
// the peak. For a peak of −50 and e = 6, the neighbours −52, −57 pass, while −52, −49 fail.
// Reaching the edge of the display without the fall also fails.
bool DisplayEngine::verifyPeakExcursion(const float* ptr, int p, float e) const {
    const float peak = ptr[p], low = peak - e, high = peak + 0.5f;
    auto side = [&](int from, int step) {
        for (int j = from; j >= 0 && j < spectrumWidth; j += step) {
            if (ptr[j] <= low) return true;
            if (ptr[j] > high) return false;
        }
        return false;
    };
    return side(p - 1, -1) && side(p + 1, 1);
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::findNextPeak(const AppState& a) const {
    if (!markersUsable() || spectrumWidth <= 2) return std::nullopt;
    // Looks for the highest peak below the marker's level, so moving the marker to each result
    // steps down through the peaks. The 0.1 dB margin keeps the marker's own peak from being found
    // again.
    const float ceiling = a.activeMarker().dbValue - 0.1f;
    const float e = a.markerPeakExcursion.get();
    const float* v = spectrumBuffer.data();
    float best = -300.0f;
    int at = -1;
    // The end points are left out because each candidate is compared with both neighbours. The
    // excursion test comes last in the condition, as it may walk across the whole trace.
    for (int i = 1; i <= spectrumWidth - 2; ++i)
        if (v[i] > -190.0f && v[i] < ceiling && v[i - 1] <= v[i] && v[i + 1] <= v[i] && v[i] > best &&
            verifyPeakExcursion(v, i, e))
            best = v[i], at = i;
    if (at < 0) return std::nullopt;
    return MarkerHit{displayPoints(a).frequencyOf(at), best};
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::nextPeakBeside(const AppState& a, int direction) const {
    if (!markersUsable()) return std::nullopt;
    const DisplayPoints points = displayPoints(a);
    const float e = a.markerPeakExcursion.get();
    const float* v = spectrumBuffer.data();
    const int w = spectrumWidth;
    const int i0 = points.pointAt(a.activeMarker().frequency);
    // The lowest level passed since the marker. A peak has to stand e above it, so ripple on the
    // marker's own slope is skipped. With a valley of −80 and e = 10, a bump at −75 is passed over
    // and one at −65 is taken.
    float valley = v[std::clamp(i0, 0, w - 1)];
    // Starts beside the marker, moved onto the display when the marker lies beyond the edge it is
    // searching away from. In the other case the loop ends at once and nothing is found.
    const int start = direction < 0 ? std::min(i0 - 1, w - 2) : std::max(i0 + 1, 1);
    for (int j = start; j >= 1 && j <= w - 2; j += direction) {
        valley = std::min(valley, v[j]);
        if (v[j] <= -190.0f || v[j - 1] > v[j]) continue;
        if (v[j + 1] <= v[j] && v[j] - valley >= e && verifyPeakExcursion(v, j, e))
            return MarkerHit{points.frequencyOf(j), v[j]};
    }
    return std::nullopt;
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::findNextPeakLeft(const AppState& a) const {
    return nextPeakBeside(a, -1);
}

std::optional<DisplayEngine::MarkerHit> DisplayEngine::findNextPeakRight(const AppState& a) const {
    return nextPeakBeside(a, 1);
}

// --- continuum band power -----------------------------------------------------------------------

void DisplayEngine::updateContinuumBandPower(const std::vector<float>& raw, AppState& a) {
    const double bw = a.continuumBW.get();
    // The remote receiver's spectrum covers the span, not the sample rate.
    const double fs = a.source.get() == SourceType::hollowquest ? a.span.get() : a.sampleRate.get();
    const int64_t n = static_cast<int64_t>(raw.size());
    const int avgN = a.continuumAveraging.get();
    if (n == 0 || fs <= 0) return;
    // A new bandwidth or averaging count restarts the average, since power summed over another
    // band cannot be mixed with the old.
    if (bw != continuumLastBW || avgN != continuumLastAvgCount) {
        continuumAvgInitialized = false;
        continuumLastBW = bw;
        continuumLastAvgCount = avgN;
    }
    int64_t lo = 0, hi = n;
    // A bandwidth of 0, or one as wide as the spectrum, sums all bins.
    if (bw > 0 && bw < fs) {
        // Half the band in bins, rounded up and at least 1, laid around the middle bin. With fs =
        // 2 MHz, 1000 bins and a band of 100 kHz, h = 100000 / 4000 = 25 and bins 475 to 524 are
        // summed.
        const int64_t h = std::max<int64_t>(static_cast<int64_t>(std::ceil(bw / (2.0 * fs / static_cast<double>(n)))), 1);
        lo = std::max<int64_t>(n / 2 - h, 0);
        hi = std::min<int64_t>(n / 2 + h, n);
        if (hi <= lo) return;
    }
    double p = 0;
    // Powers add only on a linear scale: two bins of −30 dB make about −27 dB.
    for (int64_t i = lo; i < hi; ++i) p += std::pow(10.0, raw[static_cast<size_t>(i)] / 10.0);
    double value = p;
    if (avgN < 2) {
        continuumAvgInitialized = false;
    } else {
        if (!continuumAvgInitialized) {
            continuumLinearAvg = p;
            continuumAvgInitialized = true;
        } else {
            // The average too is formed on linear power, unlike the dB averages of the traces, and
            // is turned into dB only at the end.
            continuumLinearAvg = (1.0 / avgN) * p + (1.0 - 1.0 / avgN) * continuumLinearAvg;
        }
        value = continuumLinearAvg;
    }
    // The floor keeps the logarithm finite: no power at all reads as −300 dB.
    const float db = static_cast<float>(10.0 * std::log10(std::max(value, 1e-30)));
    AppState* state = &a;
    // The state is held by pointer and has to outlive the queued task. The version is raised after
    // the level, so whoever reacts to it finds the new value.
    MainQueue::shared().post([state, db] {
        state->continuumPowerDB = db;
        state->continuumVersion = state->continuumVersion.get() + 1;
    });
}

}  // namespace bm
