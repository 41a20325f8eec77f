// The CPU side of the display engine, frame by frame on filled rings, with a recording GPU.
#include "dsp/iq_ring_buffer.h"
#include "engine/display_engine.h"
#include "engine/recording_gpu.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace bm {
namespace {

class EngineTest : public ::testing::Test {
protected:
    EngineTest() : store_(dir_.path() + "/settings.json"), state_(store_) { freshEngine(); }
    // Tasks the engine posted hold this fixture's state: none may outlive it.
    ~EngineTest() override { MainQueue::shared().clear(); }
    void freshEngine() {
        auto gpu = std::make_unique<RecordingGpu>();
        gpu_ = gpu.get();
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu), [this] { return now_; });
    }
    // One display frame as the spectrum view drives it.
    void frame() {
        ++engine_->frameCounter;
        engine_->runComputePass(state_);
    }
    // Complex tone of `amplitude` at `cycles` per sample.
    static void fillTone(IQRingBuffer& ring, int64_t n, double cycles, double amplitude, double phase = 0) {
        std::vector<int16_t> v(static_cast<size_t>(2 * n));
        for (int64_t i = 0; i < n; ++i) {
            const double a = 2 * std::numbers::pi * cycles * static_cast<double>(i) + phase;
            v[2 * i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::cos(a)));
            v[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(a)));
        }
        ring.writeIQ(v.data(), 2 * n);
    }
    // Four rings of `capacity` complex samples, kept in `rings`, as the channels of a running source.
    static DisplayEngine::ChannelRings fourRunningRings(std::vector<std::unique_ptr<IQRingBuffer>>& rings, int64_t capacity) {
        DisplayEngine::ChannelRings in;
        for (int c = 0; c < 4; ++c) {
            rings.push_back(std::make_unique<IQRingBuffer>(capacity));
            in.rings.push_back(rings.back().get());
            in.running.push_back(true);
        }
        return in;
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState state_;
    RecordingGpu* gpu_ = nullptr;
    std::unique_ptr<DisplayEngine> engine_;
    double now_ = 100;
};

TEST_F(EngineTest, SetupClampsTheWidthAndBuildsTheGrid) {
    engine_->setup(100);
    EXPECT_TRUE(engine_->isSetUp);
    EXPECT_EQ(engine_->spectrumWidth, 256);
    EXPECT_EQ(gpu_->texturesCreated, std::vector<int>{256});
    // 10 divisions: 22 horizontal then 22 vertical vertices, edges transparent, centre red.
    ASSERT_EQ(engine_->gridVertexCount, 44);
    EXPECT_EQ(gpu_->grid[0].color.w, 0.0f);
    EXPECT_FLOAT_EQ(gpu_->grid[2].position.y, -0.8f);
    EXPECT_EQ(gpu_->grid[22 + 10].position.x, 0.0f);
    EXPECT_FLOAT_EQ(gpu_->grid[22 + 10].color.x, 0.8f);
    engine_->resize(200, state_);  // still 256: nothing changes
    engine_->resize(0, state_);
    EXPECT_EQ(gpu_->texturesCreated.size(), 1u);
}

TEST_F(EngineTest, ShortColormapLeavesTexelsBlackAndTakesItsLastEntryAsTraceColour) {
    std::vector<ColormapEntry> shortMap(100, ColormapEntry{0.5f, 1.0f, 2.0f, 1.0f});
    engine_->updateColormap(shortMap);
    EXPECT_EQ(gpu_->colormap[0], 127);
    EXPECT_EQ(gpu_->colormap[2], 255);  // clamped
    EXPECT_EQ(gpu_->colormap[4 * 100], 0);
    EXPECT_EQ(engine_->colormapTraceColor[0], 0.5f);
    engine_->updateColormap(ColormapLUT::grayscale());
    EXPECT_FLOAT_EQ(engine_->colormapTraceColor[0], 217.0f / 255.0f);
}

struct BlockCase {
    int overlap;
    WaterfallSpeed speed;
    int expectedTransforms;
};

TEST_F(EngineTest, BlockReaderHonoursOverlapAndDropsBacklog) {
    const BlockCase cases[] = {
        {0, WaterfallSpeed::medium, 4},   // 4 rows, hop 4096
        {50, WaterfallSpeed::slow, 2},    // hop 2048
        {90, WaterfallSpeed::medium, 40}, // hop 409
    };
    for (const auto& c : cases) {
        freshEngine();
        IQRingBuffer ring(1 << 20);
        engine_->setup(1024);
        engine_->activeRingBufferHook = [&](const AppState&) { return &ring; };
        state_.source = SourceType::tesmer;
        state_.fftOverlap = c.overlap;
        state_.waterfallSpeed = c.speed;
        frame();  // source change settles
        gpu_->waterfallRows.clear();
        fillTone(ring, 10 * 4096 * 10, 0.1, 0.5);  // a long backlog
        frame();
        EXPECT_EQ(static_cast<int>(gpu_->waterfallRows.size()), c.expectedTransforms) << c.overlap;
        // Backlog skipped: nothing left but what a next frame would not have read anyway.
        EXPECT_LT(ring.availableSamples(), 4096) << c.overlap;
    }
}

TEST_F(EngineTest, FewerSamplesThanOneBlockLeaveTraceAndWaterfallAlone) {
    IQRingBuffer ring(1 << 16);
    engine_->setup(1024);
    engine_->activeRingBufferHook = [&](const AppState&) { return &ring; };
    state_.source = SourceType::tesmer;
    frame();
    fillTone(ring, 4000, 0.1, 0.5);
    const auto rowsBefore = gpu_->waterfallRows.size();
    frame();
    EXPECT_EQ(gpu_->waterfallRows.size(), rowsBefore);
}

TEST_F(EngineTest, PausedFramesReadNothingButStillPublishRates) {
    IQRingBuffer ring(1 << 16);
    engine_->setup(1024);
    engine_->activeRingBufferHook = [&](const AppState&) { return &ring; };
    state_.source = SourceType::tesmer;
    state_.isPaused = true;
    fillTone(ring, 20000, 0.1, 0.5);
    frame();
    frame();  // same frame counter twice would do nothing; here two frames
    EXPECT_EQ(ring.availableSamples(), 20000);
    MainQueue::shared().drain();
    EXPECT_EQ(state_.fftRate.get(), 0.0);
}

TEST_F(EngineTest, ServiceHooksRunEveryFrameAroundTheSamplesEvenWhilePaused) {
    engine_->setup(1024);
    std::vector<std::string> calls;
    engine_->servicesBeforeSamplesHook = [&](AppState&) { calls.push_back("before"); };
    engine_->afterSamplesHook = [&](AppState&) { calls.push_back("source polls"); };
    engine_->servicesAfterSamplesHook = [&](AppState&) { calls.push_back("after"); };
    frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "source polls", "after"}));
    calls.clear();
    state_.isPaused = true;
    frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
}

TEST_F(EngineTest, SecondPassInTheSameFrameDoesNothing) {
    engine_->setup(1024);
    frame();
    const auto rows = gpu_->waterfallRows.size();
    engine_->runComputePass(state_);
    EXPECT_EQ(gpu_->waterfallRows.size(), rows);
    EXPECT_EQ(rows, 4u);  // test signal, medium speed
}

TEST(DecimateToPixels, PeakPreservingAndCentredOnTheSpan) {
    std::vector<float> bins(4096);
    for (size_t i = 0; i < bins.size(); ++i) bins[i] = -250.0f + static_cast<float>(i % 7);
    bins[4 * 10 + 2] = -20;
    const auto full = DisplayEngine::decimateToPixels(bins, 1024, 1.0);
    ASSERT_EQ(full.size(), 1024u);
    EXPECT_EQ(full[10], -20.0f);
    EXPECT_EQ(full[11], -200.0f);  // floored
    // Span ratio 0.25: 1024 bins from 1536, each bin fills two points; odd points floored.
    bins[1536] = -230;
    const auto quarter = DisplayEngine::decimateToPixels(bins, 2048, 0.25);
    EXPECT_EQ(quarter[0], -230.0f);
    EXPECT_EQ(quarter[1], -200.0f);
    EXPECT_EQ(DisplayEngine::decimateToPixels(bins, 100, 0.0001), DisplayEngine::decimateToPixels(bins, 100, 0.001));
    EXPECT_EQ(DisplayEngine::decimateToPixels(bins, 100, 2.0), DisplayEngine::decimateToPixels(bins, 100, 1.0));
    EXPECT_EQ(DisplayEngine::decimateToPixels({}, 3, 1.0), (std::vector<float>{-100, -100, -100}));
    EXPECT_TRUE(DisplayEngine::decimateToPixels(bins, 0, 1.0).empty());
    // A browser asking for a huge width gets a bounded row.
    EXPECT_EQ(DisplayEngine::decimateToPixels(bins, 1 << 30, 1.0).size(),
              static_cast<size_t>(DisplayEngine::kMaxDecimationWidth));
}

TEST(ApplySmoothing, WindowHalfWidthAndShrinkingEnds) {
    std::vector<float> v(100);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i * i);
    auto s = v;
    DisplayEngine::applySmoothing(s, 0.001f);  // h = 1
    EXPECT_FLOAT_EQ(s[0], (0 + 1) / 2.0f);
    EXPECT_FLOAT_EQ(s[5], (16 + 25 + 36) / 3.0f);
    auto unchanged = v;
    DisplayEngine::applySmoothing(unchanged, 0);
    EXPECT_EQ(unchanged, v);
}

TEST_F(EngineTest, TraceAveragingOverlaysAndTraceMath) {
    engine_->setup(256);
    std::vector<float> a(256, -50), b(256, -30);
    state_.traceAveraging = 4;
    engine_->updateSpectrum(a, &state_);
    EXPECT_EQ(engine_->spectrumBuffer[0], -50.0f);
    engine_->updateSpectrum(b, &state_);
    EXPECT_FLOAT_EQ(engine_->spectrumBuffer[0], 0.75f * -50 + 0.25f * -30);
    EXPECT_EQ(engine_->peakHoldBuffer[0], -30.0f);
    EXPECT_EQ(engine_->minHoldBuffer[0], -50.0f);
    EXPECT_FLOAT_EQ(engine_->averageBuffer[0], 0.9f * -50 + 0.1f * -30);
    // Decay: 20 dB above a constant live level falls by 0.7 % of the gap per frame.
    engine_->resetTraceOverlays();
    state_.traceAveraging = 1;
    std::vector<float> high(256, -10), low(256, -30);
    engine_->updateSpectrum(high, &state_);
    engine_->updateSpectrum(low, &state_);
    EXPECT_NEAR(engine_->peakDecayBuffer[0], -30 + 20 * 0.993, 1e-3);
    EXPECT_EQ(engine_->peakHoldBuffer[0], -10.0f);
    // Trace math: live minus the memory captured from the same input reads 0 dB.
    engine_->captureMemoryTrace();
    state_.showTraceMath = true;
    engine_->updateSpectrum(low, &state_);
    EXPECT_EQ(engine_->spectrumBuffer[7], 0.0f);
    EXPECT_EQ(gpu_->buffers[GpuBuffer::spectrum][7], 0.0f);  // what the GPU draws
}

TEST_F(EngineTest, CaptureBeforeSetupChangesNothing) {
    engine_->captureMemoryTrace();
    EXPECT_FALSE(engine_->memoryTraceInitialized);
}

TEST_F(EngineTest, WaterfallRingWrapsAndAveragingRuns) {
    engine_->setup(256);
    for (int i = 0; i < 1024; ++i) engine_->writeWaterfallRowDirect(std::vector<float>(256, -100));
    EXPECT_EQ(engine_->waterfallWriteRow, 0u);
    EXPECT_EQ(engine_->waterfallRowsWritten, 1024u);
    engine_->writeWaterfallRowDirect(std::vector<float>(256, -100));
    EXPECT_EQ(engine_->waterfallRowsWritten, 1024u);
    state_.traceAveragingWF = 2;
    engine_->processedForWaterfall(std::vector<float>(4, -40), state_);
    const auto row = engine_->processedForWaterfall(std::vector<float>(4, -20), state_);
    EXPECT_FLOAT_EQ(row[0], -30.0f);
}

TEST_F(EngineTest, SpectrumDrawsFollowTheSettings) {
    engine_->setup(512);
    state_.persistenceLevel = PersistenceLevel::off;
    state_.showFill = true;
    state_.demodMode = DemodMode::off;
    auto pipelines = [&] {
        std::vector<GpuPipeline> p;
        for (const auto& d : engine_->spectrumDraws(state_, 512, 300)) p.push_back(d.pipeline);
        return p;
    };
    EXPECT_EQ(pipelines(), (std::vector<GpuPipeline>{GpuPipeline::grid, GpuPipeline::spectrumFill, GpuPipeline::spectrum}));
    state_.persistenceLevel = PersistenceLevel::crt;  // persistence: no fill, colormap trace colour
    const auto draws = engine_->spectrumDraws(state_, 512, 300);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].pipeline, GpuPipeline::phosphor);
    EXPECT_EQ(draws[2].constantsAs<SpectrumUniforms>().lineColor.x, engine_->colormapTraceColor[0]);
    state_.showTrace = false;
    state_.showMemoryTrace = true;
    state_.showTraceMath = true;
    engine_->captureMemoryTrace();
    EXPECT_EQ(engine_->spectrumDraws(state_, 512, 300).size(), 2u);  // persistence and grid only
}

TEST_F(EngineTest, MarkersClampToTheScaleAndDecayTracesAreDrawnTwice) {
    engine_->setup(256);
    state_.persistenceLevel = PersistenceLevel::off;
    state_.showTrace = false;
    engine_->updateSpectrum(std::vector<float>(256, 20), &state_);  // above the 0 dB top
    state_.markers.modify([&](auto& m) {
        m[1].enabled = true;
        m[1].frequency = state_.centerFrequency.get() + state_.span.get();  // beyond the right edge
        m[1].dbValue = 50;
    });
    state_.showPeakDecay = true;
    const auto draws = engine_->spectrumDraws(state_, 256, 200);
    int decay = 0;
    for (const auto& d : draws) decay += d.vertexBuffer == GpuBuffer::peakDecay;
    EXPECT_EQ(decay, 2);
    const auto m = draws.back().constantsAs<MarkerOverlayUniforms>();
    EXPECT_EQ(m.markerCount, 4u);
    EXPECT_EQ(m.marker1.posY, 1.0f);
    EXPECT_FLOAT_EQ(m.marker1.posX, 2.0f);
    EXPECT_EQ(m.marker0.enabled, 0u);
}

TEST_F(EngineTest, PeakSearchesFollowTheExcursionRules) {
    engine_->setup(256);
    std::vector<float> s(256, -100);
    s[50] = -40;   // strongest
    s[100] = -60;  // next
    s[101] = -61;
    s[180] = -60;  // equal level, higher frequency
    s[200] = -95;  // too small an excursion (only 5 dB)
    engine_->updateSpectrum(s, nullptr);
    const auto peak = engine_->findPeak(state_);
    ASSERT_TRUE(peak);
    // Results stand in the middle of their points.
    const double left = state_.centerFrequency.get() - state_.span.get() / 2;
    EXPECT_DOUBLE_EQ(peak->frequency, left + state_.span.get() * 50.5 / 256);
    state_.placeMarker(peak->frequency, peak->db);
    const auto next = engine_->findNextPeak(state_);
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->frequency, left + state_.span.get() * 100.5 / 256);  // first of equal peaks
    state_.placeMarker(next->frequency, next->db);
    const auto right = engine_->findNextPeakRight(state_);
    ASSERT_TRUE(right);
    EXPECT_DOUBLE_EQ(right->frequency, left + state_.span.get() * 180.5 / 256);
    // All at the empty level: no results; levels still readable.
    engine_->updateSpectrum(std::vector<float>(256, -200), nullptr);
    EXPECT_FALSE(engine_->findPeak(state_));
    EXPECT_FALSE(engine_->findMin(state_));
    EXPECT_EQ(engine_->getDbAtFrequency(left + state_.span.get(), state_), -200.0f);
}

// Before the first spectrum (a source that has sent nothing yet), and again after a resize, the
// display holds no level: the trace the GPU draws is below the floor, AUTO SCALE from the browser
// keeps the scale and reference, the searches find nothing and MEMORY keeps no memory of it.
TEST_F(EngineTest, BeforeAnySpectrumNoPointHasALevel) {
    for (int width : {256, 1000}) {
        SCOPED_TRACE(width);
        if (engine_->isSetUp)
            engine_->resize(width, state_);
        else
            engine_->setup(width);
        ASSERT_EQ(engine_->spectrumBuffer.size(), static_cast<std::size_t>(width));
        EXPECT_EQ(engine_->spectrumBuffer, std::vector<float>(static_cast<std::size_t>(width), DisplayEngine::noLevelDb));
        EXPECT_EQ(gpu_->buffers[GpuBuffer::spectrum], engine_->spectrumBuffer) << "the GPU draws what the buffer holds";
        state_.spectrumScalePerDiv = 10.0f;
        state_.spectrumRefLevel = 0.0f;
        engine_->webAutoScale(state_);
        EXPECT_EQ(state_.spectrumScalePerDiv.get(), 10.0f);
        EXPECT_EQ(state_.spectrumRefLevel.get(), 0.0f);
        EXPECT_FALSE(engine_->findPeak(state_));
        EXPECT_FALSE(engine_->findMin(state_));
        engine_->captureMemoryTrace();
        EXPECT_FALSE(engine_->memoryTraceInitialized);
    }
    // The first spectrum: its levels are read, and MEMORY keeps them.
    std::vector<float> s(1000, -100);
    s[500] = -40;
    engine_->updateSpectrum(s, nullptr);
    ASSERT_TRUE(engine_->findPeak(state_));
    EXPECT_EQ(engine_->findPeak(state_)->db, -40.0f);
    state_.spectrumScalePerDiv = 1.0f;
    state_.spectrumRefLevel = 10.0f;
    engine_->webAutoScale(state_);
    EXPECT_EQ(state_.spectrumScalePerDiv.get(), 10.0f);  // -100 … -40 dB over 10 divisions
    EXPECT_EQ(state_.spectrumRefLevel.get(), 0.0f);
    engine_->captureMemoryTrace();
    EXPECT_TRUE(engine_->memoryTraceInitialized);
}

// Wherever the strongest point lies, PEAK's frequency maps back to that point: the marker keeps
// the tone's level from frame to frame (not a neighbour's noise), FREQ steps from it one point at
// a time, and NEXT PK, whose ceiling is the marker's level, finds the weaker tone.
TEST_F(EngineTest, EveryPointFoundByTheSearchesReadsBackItsOwnLevel) {
    struct Case {
        double center, span;
        int width;
    };
    const Case cases[] = {
        {10e6, 1.024e6, 1270},  // the test signal at 1.024 MS/s: half its points read their neighbour
        {1.42e9, 10e6, 1920},
        {433.92e6, 250e3, 777},
    };
    for (const auto& c : cases) {
        freshEngine();
        engine_->setup(c.width);
        state_.centerFrequency = c.center;
        state_.span = c.span;
        state_.activeMarkerIndex = 0;
        int wrongLevel = 0, wrongNudge = 0, wrongNext = 0;
        for (int i = 0; i < c.width; ++i) {
            // A falling floor: its points are neither peaks nor equal to each other.
            std::vector<float> s(static_cast<size_t>(c.width));
            for (int j = 0; j < c.width; ++j) s[static_cast<size_t>(j)] = -100.0f - 0.001f * static_cast<float>(j);
            const int second = (i + c.width / 2) % c.width;
            s[static_cast<size_t>(i)] = -3;
            s[static_cast<size_t>(second)] = -26;
            engine_->updateSpectrum(s, nullptr);
            const auto peak = engine_->findPeak(state_);
            ASSERT_TRUE(peak);
            state_.placeMarker(peak->frequency, peak->db);
            engine_->updateMarkerValues(state_);
            wrongLevel += state_.markers.get()[0].dbValue != -3.0f;
            if (i + 1 < c.width) {
                const auto step = engine_->nudgeMarker(state_, 1);
                wrongNudge += !step || step->db != s[static_cast<size_t>(i + 1)] ||
                              engine_->getDbAtFrequency(step->frequency, state_) != step->db;
            }
            if (second > 0 && second < c.width - 1) {  // a peak on the edge has no second side
                const auto next = engine_->findNextPeak(state_);
                wrongNext += !next || next->db != -26.0f || engine_->getDbAtFrequency(next->frequency, state_) != -26.0f;
            }
        }
        EXPECT_EQ(wrongLevel, 0) << c.span << " Hz over " << c.width << " points";
        EXPECT_EQ(wrongNudge, 0) << c.span << " Hz over " << c.width << " points";
        EXPECT_EQ(wrongNext, 0) << c.span << " Hz over " << c.width << " points";
    }
}

TEST_F(EngineTest, ContinuumBandPowerOverTheCentreBins) {
    std::vector<float> raw(4096, -200);
    state_.continuumBW = 10000;
    state_.sampleRate = 1000000;
    engine_->updateContinuumBandPower(raw, state_);
    MainQueue::shared().drain();
    EXPECT_NEAR(state_.continuumPowerDB.get(), 10 * std::log10(42 * 1e-20), 1e-3);
    EXPECT_EQ(state_.continuumVersion.get(), 1);
    // The remote receiver's spectrum spans the display span, not the sample rate.
    state_.source = SourceType::hollowquest;
    state_.span = 100000;
    engine_->updateContinuumBandPower(raw, state_);
    MainQueue::shared().drain();
    EXPECT_NEAR(state_.continuumPowerDB.get(), 10 * std::log10(2 * 205 * 1e-20), 1e-3);
}

TEST(BaselinePairs, AllPairsInOrder) {
    EXPECT_EQ(DisplayEngine::baselinePairs(4),
              (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(DisplayEngine::baselinePairs(2), (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_TRUE(DisplayEngine::baselinePairs(1).empty());
}

TEST_F(EngineTest, TwoChannelBaselineReadsTheKnownPhaseOffset) {
    struct Case {
        double phaseDeg;
        double amplitudeB;
    };
    for (const Case c : {Case{30, 0.5}, Case{-90, 0.1}, Case{170, 0.8}}) {
        freshEngine();
        IQRingBuffer ring(1 << 16);
        engine_->setup(256);
        engine_->pavlix2CHRingHook = [&](const AppState&) { return &ring; };
        state_.source = SourceType::pavlix2CH;
        frame();
        // Channel A and B interleaved sample by sample; B lags A by the phase.
        const int n = 8192;
        std::vector<int16_t> v(static_cast<size_t>(4 * n));
        for (int i = 0; i < n; ++i) {
            const double a = 2 * std::numbers::pi * 0.05 * i;
            const double b = a - c.phaseDeg * std::numbers::pi / 180;
            v[4 * i] = static_cast<int16_t>(16000 * std::cos(a));
            v[4 * i + 1] = static_cast<int16_t>(16000 * std::sin(a));
            v[4 * i + 2] = static_cast<int16_t>(32000 * c.amplitudeB * std::cos(b));
            v[4 * i + 3] = static_cast<int16_t>(32000 * c.amplitudeB * std::sin(b));
        }
        ring.writeIQ(v.data(), static_cast<int64_t>(v.size()));
        frame();
        MainQueue::shared().drain();
        EXPECT_NEAR(state_.pavlix2CHBaselinePhase.get(), c.phaseDeg, 0.5) << c.phaseDeg;
        // Coherent channels read close to 1 whatever their levels.
        EXPECT_NEAR(state_.pavlix2CHBaselineMag.get(), 1.0, 0.02) << c.phaseDeg;
    }
}

TEST_F(EngineTest, FourChannelModeOnTheXCorrPageWaitsOutTheBlankFrames) {
    std::vector<std::unique_ptr<IQRingBuffer>> rings;
    DisplayEngine::ChannelRings in = fourRunningRings(rings, 1 << 16);
    engine_->setup(256);
    engine_->tesmer4CHIRingsHook = [&](const AppState&) { return in; };
    int xcorrs = 0;
    engine_->computeXCorrHook = [&](int n, AppState&) {
        EXPECT_EQ(n, 4096);
        ++xcorrs;
    };
    state_.source = SourceType::tesmer4CHInterleaved;
    state_.displayMode = DisplayMode::xcorr;
    state_.fftSize = 65536;
    for (int f = 0; f < 3; ++f) {
        for (auto& r : rings) fillTone(*r, 8192, 0.01 * (f + 1), 0.3);
        frame();
    }
    EXPECT_EQ(xcorrs, 3);  // interleaved mode: no blank-frame countdown
    EXPECT_EQ(engine_->tesmer4CHDisplaySpectra[3].size(), 256u);
    EXPECT_EQ(engine_->tesmer4CHComplexFFT[2].real.size(), 4096u);
    // One channel stopped (ring gone): no cross-correlation.
    in.rings[2] = nullptr;
    for (auto& r : rings) fillTone(*r, 8192, 0.02, 0.3);
    frame();
    EXPECT_EQ(xcorrs, 3);
}

// Four receivers carrying the same signal (one antenna on all four inputs): channel 1 started
// late, channel 2 lost a packet, and at every frame the receive threads stand at different points
// of the stream, as on a loaded machine. Every cross-correlation compares blocks of one moment:
// zero phase and full magnitude on every baseline. The blocks that hold the lost packet are not
// correlated.
TEST_F(EngineTest, CoherentChannelsAreCorrelatedOnlyAsBlocksOfOneMoment) {
    constexpr int kPacket = 2048;
    constexpr int64_t kLateStart = 10;  // channel 1's first packet
    constexpr int64_t kLost = 30;       // never reaches channel 2
    std::vector<std::unique_ptr<IQRingBuffer>> rings;
    DisplayEngine::ChannelRings in = fourRunningRings(rings, 1 << 18);
    std::array<int64_t, 4> next{0, kLateStart, 0, 0};
    // Packet `index` of every channel: a tone at 25.2 cycles a packet (a packet's slip turns the
    // phase by 68°) over noise, the same samples on every channel; timestamps count samples.
    auto deliverTo = [&](int ch, int64_t until) {
        for (; next[ch] < until; ++next[ch]) {
            if (ch == 2 && next[ch] == kLost) continue;
            std::vector<int16_t> v(2 * kPacket);
            std::minstd_rand rng(static_cast<unsigned>(next[ch] + 1));
            std::uniform_int_distribution<int> noise(-300, 300);
            for (int k = 0; k < kPacket; ++k) {
                const double a = 2 * std::numbers::pi * 0.0123 * static_cast<double>(next[ch] * kPacket + k);
                v[2 * k] = static_cast<int16_t>(std::lround(8000 * std::cos(a)) + noise(rng));
                v[2 * k + 1] = static_cast<int16_t>(std::lround(8000 * std::sin(a)) + noise(rng));
            }
            rings[ch]->writeIQ(v.data(), 2 * kPacket);
            rings[ch]->recordPacketTimestamp(static_cast<uint64_t>(1000 + next[ch] * kPacket), kPacket);
        }
    };
    engine_->setup(256);
    engine_->tesmer4CHRingsHook = [&](const AppState&) { return in; };
    struct Made {
        int frame;
        std::vector<float> phases, mags;
    };
    std::vector<Made> made;
    int frameIndex = 0;
    engine_->computeXCorrHook = [&](int n, AppState& s) {
        engine_->computeXCorr(n, s);
        made.push_back({frameIndex, engine_->tesmer4CHBaselinePhases, engine_->tesmer4CHBaselineMags});
    };
    state_.source = SourceType::tesmer4CH;
    state_.displayMode = DisplayMode::xcorr;
    state_.fftSize = 4096;  // two packets a block
    // How many packets each receive thread is behind channel 0's at a frame.
    constexpr std::array<std::array<int64_t, 4>, 4> kBehind{{{0, 7, 1, 3}, {0, 2, 6, 0}, {0, 0, 0, 9}, {0, 5, 3, 1}}};
    constexpr int kFrames = 40;
    for (frameIndex = 0; frameIndex < kFrames; ++frameIndex) {
        for (int ch = 0; ch < 4; ++ch) deliverTo(ch, 20 + frameIndex - kBehind[frameIndex % 4][ch]);
        frame();
    }
    EXPECT_GE(made.size(), static_cast<std::size_t>(kFrames - 6)) << "every frame with a block of one moment correlates";
    for (const Made& m : made) {
        SCOPED_TRACE("frame " + std::to_string(m.frame));
        ASSERT_EQ(m.phases.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_NEAR(m.phases[k], 0, 1) << "baseline " << k;
            EXPECT_GE(m.mags[k], 0.99f) << "baseline " << k;
        }
    }
}

}  // namespace
}  // namespace bm
