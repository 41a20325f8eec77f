#pragma once
// DOAProcessor: directions of arrival from four coherent channels. Its thread reads blocks of
// 4096 complex samples from each channel ring's direction-finding cursor, shifts the wanted
// signal to zero, decimates each channel, sums the spatial covariance over 256 snapshots and
// publishes the Bartlett azimuth spectrum with up to five peaks under a lock, each estimate
// with the next version number. A built-in test source (on by default, at 45°) replaces the
// received samples with a simulated plane wave.
//
// Threads: start, stop and updateConfig belong to the main thread; getResult may be called
// from any thread. The configuration reaches the processing thread as a snapshot taken under a
// lock at every block; the test-source fields are atomics that the panel writes and the thread
// reads (and, while rotating, advances).

#include "decoders/doa/array_model.h"
#include "decoders/doa/bartlett_estimator.h"
#include "decoders/doa/doa_ladder.h"
#include "decoders/doa/doa_types.h"
#include "dsp/channel_aligner.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace bm {

class IQRingBuffer;

class DOAProcessor {
public:
    static constexpr int blockSize = 4096;      // complex samples per channel and block
    static constexpr int snapshotCount = 256;   // decimated snapshots per estimate (at least)
    static constexpr int channelCount = 4;

    DOAProcessor();
    ~DOAProcessor();
    DOAProcessor(const DOAProcessor&) = delete;
    DOAProcessor& operator=(const DOAProcessor&) = delete;

    // Main thread. Needs four rings (channel 0 first); further rings are ignored. Does nothing
    // while running. True when it runs; false (with a line that says why) for fewer rings or a
    // rate it cannot use; throws ThreadsRefused, with nothing set up or logged, when no thread
    // could be made for it.
    bool start(std::vector<std::shared_ptr<IQRingBuffer>> ringBuffers, double inputRate, double demodOffset,
               double centerFreq, const ArrayConfig& config);
    // Main thread: joins the thread, releases the rings' cursors and buffers. Harmless when idle.
    void stop();
    // Main thread, every tick and from the panel.
    void updateConfig(double demodOffset, double centerFreq, const ArrayConfig& config);
    // Any thread: a copy of the last published result.
    DOAResult getResult() const;

    bool running() const { return running_.load(std::memory_order_acquire); }
    int totalDecimation() const { return 1 << ladderPlan_.size(); }
    double decimatedRate() const { return decimatedRate_; }
    const std::vector<int>& ladderPlan() const { return ladderPlan_; }

    // The built-in test source: azimuth in degrees (≥ 0 simulates a source there, < 0 is off),
    // rotation, and seconds per turn. New processors start at 45°, off, 30 s.
    std::atomic<double> testAzimuthDeg{45};
    std::atomic<bool> testRotate{false};
    std::atomic<double> testRotatePeriodSec{30};

    // Seconds of absolute time for the rotation (tests replace it before start).
    std::function<double()> clock;

private:
    struct Config {
        double demodOffset = 0;
        double centerFrequency = 10'000'000;
        ArrayConfig arrayConfig;
    };
    void loop();
    // Sets the four direction-finding cursors to one moment of the stream; false while the
    // rings cannot tell one yet (no block everywhere, or no timestamp every ring holds).
    bool alignChannels();
    // After a block of every channel: the channel out of step with the others (ChannelAligner).
    int channelOutOfStep() const;
    void processBlock();
    void mix(int ch, const Config& cfg, float* out);
    void synthesizeTest(const Config& cfg, int n);
    void publish(std::vector<float> spectrum, const Config& cfg);

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::vector<std::shared_ptr<IQRingBuffer>> ringBuffers_;
    ChannelAligner aligner_;
    double inputSampleRate_ = 2'000'000;

    mutable std::mutex configLock_;
    Config config_;
    std::atomic<bool> steerDirty_{true};

    // Processing thread only, from here on.
    double testRotateLastTime_ = 0;
    // The peak azimuths of the last "DOA beamformer" line, ascending; none before the first.
    std::optional<std::vector<float>> loggedAzimuths_;
    std::vector<int> ladderPlan_;
    double decimatedRate_ = 0;
    std::array<double, channelCount> ncoPhases_{};
    std::array<doa::DOALadder, channelCount> ladders_;
    std::array<std::vector<float>, channelCount> iqBuffers_, mixBuffers_, testBuffers_;
    std::array<bool, channelCount> haveBlock_{};
    // The ring position each channel's next block must come from; a block from anywhere else
    // means that ring's cursor jumped (catch-up, loss or reset) and all four are set again.
    // Before the first block the lockstep rings start where the oldest ring stood at start;
    // after a jump, at their newest common block.
    bool aligned_ = false;
    bool jumped_ = false;
    int64_t startPosition_ = 0;
    std::array<int64_t, channelCount> nextStart_{};
    int64_t realignCount_ = 0;
    doa::BartlettEstimator estimator_;
    doa::SteeringTable steering_;
    bool steeringBuilt_ = false;
    double lastSteerFreq_ = 0, lastSteerRadius_ = 0, lastSteerNorth_ = 0;
    DOAScanMode lastSteerMode_ = DOAScanMode::azimuthOnly;
    bool lastSteerTest_ = false;
    std::minstd_rand noise_{20260101};

    mutable std::mutex resultLock_;
    DOAResult result_;
};

}  // namespace bm
