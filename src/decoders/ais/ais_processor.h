#pragma once
// The marine AIS receiver: a worker thread reads the current source's ring through its AIS
// cursor, feeds the same blocks to the channel A and B demodulators (behind one decimating
// front end from twice 96 kS/s up), decodes every frame, drops repeats of a sentence within
// 2 s, keeps one AISVessel per MMSI and hands each accepted sentence to onSentence (the AIVDM
// feed).

#include "decoders/ais/ais_channels.h"
#include "decoders/ais/ais_message.h"
#include "decoders/ais/ais_vessel.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bm {

class IQRingBuffer;

class AISProcessor final {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using WallClock = std::function<TimePoint()>;

    static constexpr double minimumSampleRate = 96000;  // S/s, spans both channels

    struct Stats {
        int vesselCount = 0;
        int messageCount = 0;
        int crcFailCount = 0;
        int messagesA = 0;
        int messagesB = 0;
    };
    struct Snapshot {
        std::vector<AISVessel> vessels;  // most recently seen first
        Stats stats;
    };

    // `clock` gives the wall time of decoding; tests inject their own.
    explicit AISProcessor(WallClock clock = [] { return std::chrono::system_clock::now(); });
    ~AISProcessor() { stop(); }
    AISProcessor(const AISProcessor&) = delete;
    AISProcessor& operator=(const AISProcessor&) = delete;

    // Set before start (main thread); the offsets are read only by start.
    double channelAOffsetHz = -25000;  // Hz from the tuned frequency
    double channelBOffsetHz = 25000;
    std::function<void(const std::string&)> onSentence;  // called on the worker, never under the lock

    // Stops any current run, then starts a new one; refuses rates below minimumSampleRate (with
    // a line that says so). Throws ThreadsRefused, with nothing set up or logged, when no thread
    // could be made for the worker.
    void start(std::shared_ptr<IQRingBuffer> ringBuffer, double sampleRate);
    // Ends the run and clears the table and counters.
    void stop();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    Snapshot snapshot() const;

    // One completed frame of a channel: decode, drop repeats, update the table, pass the
    // sentence on. Runs on the worker (from inside a demodulator); public for tests.
    void handle(const std::vector<uint8_t>& bits, char channel);

    // Worker block length (complex samples) and idle pause (microseconds) at a rate.
    static int64_t blockLength(double sampleRate);
    static int64_t idlePauseMicros(double sampleRate);

    // Repeats of a sentence within this window are dropped.
    static constexpr std::chrono::milliseconds repeatWindow{2000};
    static constexpr size_t recentPruneSize = 513;                 // prune the recent map from here
    static constexpr std::chrono::seconds recentKeep{10};
    static constexpr size_t vesselPruneSize = 65;                  // prune the table from here
    static constexpr std::chrono::seconds vesselKeep{900};

private:
    void run(std::stop_token token);

    WallClock now;
    NamedThread thread;
    std::atomic<bool> _running{false};
    std::weak_ptr<IQRingBuffer> ringBuffer;
    double inputRate = 0;
    std::unique_ptr<AISChannels> channels;  // the channel A and B demodulators and their front end

    mutable std::mutex lock;
    std::map<uint32_t, AISVessel> _vessels;
    int _messageCount = 0;
    int _crcFailCount = 0;
    int _messagesA = 0, _messagesB = 0;
    std::unordered_map<std::string, TimePoint> _recent;
};

}  // namespace bm
