#pragma once
// The ADS-B receiver: a worker thread on the ring's ADS-B cursor that turns IQ blocks into 16-bit
// magnitudes (low-passed above 2.1 MS/s when asked), runs the detectors in the chosen mode, keeps
// the aircraft table with global CPR positions, feeds the Beast server and logs its status.
//
// Threads: start/stop/getAircraft and the counters belong to the main thread; decoderMode and
// filterEnabled may be written while the worker runs and take effect at the next block.

#include "decoders/adsb/adsb_aircraft.h"
#include "decoders/adsb/adsb_decoder.h"
#include "decoders/adsb/adsb_message.h"
#include "decoders/adsb/adsb_server.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <vector>

namespace bm {

class IQRingBuffer;

class ADSBProcessor final {
public:
    using TimePoint = ADSBAircraft::TimePoint;
    using Clock = std::function<TimePoint()>;

    static constexpr int blockSize = 65536;  // complex samples per ring read

    // `clock` gives "now" for the table, the rate and the status times (tests inject one).
    explicit ADSBProcessor(Clock clock = [] { return ADSBAircraft::Clock::now(); });
    ~ADSBProcessor();
    ADSBProcessor(const ADSBProcessor&) = delete;
    ADSBProcessor& operator=(const ADSBProcessor&) = delete;

    ADSBDecoder decoder;
    std::atomic<ADSBDecoderMode> decoderMode{ADSBDecoderMode::preamble};
    std::atomic<bool> filterEnabled{false};
    ADSBServer beastServer;
    bool beastEnabled = true;
    uint16_t beastPort = 30005;

    // Sets everything up and starts the worker, then the Beast feed when enabled; nothing when
    // already running or without a ring. Throws ThreadsRefused, with nothing set up or logged,
    // when no thread could be made for the worker.
    void start(std::shared_ptr<IQRingBuffer> ringBuffer, double sampleRate);
    // Joins the worker, releases the cursor, the buffers and the Beast feed; nothing when idle.
    void stop();
    bool running() const { return _running.load(std::memory_order_acquire); }

    // Copy of the table, most messages first (stable for equal counts).
    std::vector<ADSBAircraft> getAircraft();

    int messageCount() const { return _messageCount.load(std::memory_order_relaxed); }
    int messageRate() const { return messageRate_.load(std::memory_order_relaxed); }
    int64_t preambleOnlyCount() const { return preambleOnlyCount_.load(std::memory_order_relaxed); }
    int64_t crcOnlyCount() const { return crcOnlyCount_.load(std::memory_order_relaxed); }
    int64_t bothCount() const { return bothCount_.load(std::memory_order_relaxed); }
    bool needsFilter() const { return needsFilter_; }
    int lpfTaps() const { return lpfTaps_; }
    const std::vector<float>& lpfCoeffs() const { return lpfCoeffs_; }

    // The worker's steps, public so that tools and tests can drive them without a ring.
    // prepare: configure the decoder, allocate, design the filter (start's steps 2 to 5).
    void prepare(double sampleRate);
    // One block of n interleaved I/Q floats (full scale 1.0) to messages; n <= blockSize.
    std::vector<ADSBMessage> processBlock(const float* blockIq, int blockLen);
    // Counts the messages, updates the table at `now`, pushes them to the Beast feed.
    void applyMessages(const std::vector<ADSBMessage>& messages, TimePoint now);
    // Prune, rate and status lines.
    void status(TimePoint now);

    // |I| + |Q| on the ring's 16-bit scale, saturated to UInt16 (a full-scale -32768, -32768
    // sample would give 65536).
    static void magnitudeToU16(const float* mag, int n, uint16_t* out);
    // The same from n interleaved I/Q floats (full scale 1.0) in one pass; widens [lo, hi] to
    // the magnitudes before conversion. With iqCopy, the samples are copied there on the way.
    static void iqToU16(const float* iq, int n, uint16_t* out, float& lo, float& hi, float* iqCopy = nullptr);

private:
    void run();
    void updateTable(const ADSBMessage& message, TimePoint now);
    void releaseBuffers();
    std::vector<ADSBMessage> dropSeamRepeats(std::vector<ADSBMessage> messages);

    Clock clock_;
    std::thread thread_;
    std::atomic<bool> _running{false};
    double sampleRate_ = 2'000'000.0;
    std::shared_ptr<IQRingBuffer> ringBuffer_;

    // Each block is processed behind the unscanned tail of the previous one (carry), so a frame
    // that straddles two ring blocks is still found, and found once.
    // Unfiltered, the carry is the tail of the previous block's magnitudes, still in magU16Buf;
    // filtered, it is the raw IQ (carryIq_) that the filter needs to produce that tail again.
    int carryLen_ = 0;             // samples of the previous block available as carry
    bool carryFiltered_ = false;   // the filter state the carry was made with
    int previousLen_ = 0;          // magnitudes in magU16Buf from the previous block
    int nextFirstStart_ = 0;       // preamble scan start for the next block
    int maxCarry_ = 0;
    std::vector<std::vector<uint8_t>> previousFrames_;  // frames of the previous block

    // Block buffers are allocated without being written, so the memory behind the filter
    // buffers is only touched once the filter is switched on.
    template <class T>
    struct BlockBuffer {
        std::unique_ptr<T[]> data;
        size_t size = 0;
        void allocate(size_t n) {
            data = std::make_unique_for_overwrite<T[]>(n);
            size = n;
        }
        void release() {
            data.reset();
            size = 0;
        }
        bool empty() const { return size == 0; }
    };
    BlockBuffer<float> iqBuffer;
    BlockBuffer<uint16_t> magU16Buf;
    std::vector<float> lpfCoeffs_;
    int lpfTaps_ = 0;
    BlockBuffer<float> iDeinterleaved, qDeinterleaved, workIq_, carryIq_;
    bool needsFilter_ = false;
    bool keepIq_ = false;  // unfiltered, the block's complex samples are kept in workIq_ too

    std::mutex aircraftLock;
    std::map<uint32_t, ADSBAircraft> aircraft;  // iterated by address

    std::atomic<int> _messageCount{0};
    int _messageRateCount = 0;
    TimePoint _lastRateTime;
    std::atomic<int> messageRate_{0};
    std::atomic<int64_t> preambleOnlyCount_{0}, crcOnlyCount_{0}, bothCount_{0};

    // Worker-only status state.
    bool haveMagRange_ = false;
    float lastMagMin_ = 0, lastMagMax_ = 0;
};

}  // namespace bm
