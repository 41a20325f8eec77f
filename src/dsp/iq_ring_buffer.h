#pragma once
// The hand-off between one sample source (the only writer) and everything that reads its
// samples: the display path's main cursor and seven consumer cursors, each at its own pace.
// Lock-free: the writer never waits and never looks at a consumer cursor.

#include "platform/zero_pages.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace bm {

// Statistics snapshot of a ring's source. Fields are read one after another while the writer
// runs, so the snapshot is not atomic.
struct TesmerStats {
    int64_t packetsReceived = 0;
    int64_t packetsDropped = 0;
    int64_t samplesReceived = 0;
    int64_t overflowCount = 0;
    int64_t gapsSkipped = 0;
    int16_t adcPeakRaw = 0;
    bool isReceiving = false;
};

// Positions are 64-bit counts of 16-bit values (two per complex sample) written since the last
// reset(); they only grow. Float reads give interleaved I/Q scaled by 2^-15, raw reads the 16-bit
// values unchanged. Every buffer is allocated at construction; no read or write allocates.
// The sample storage is zero pages (platform/zero_pages.h): making a ring of seconds of samples
// touches none of them, and each is first touched by the writer that fills it.
//
// Threads: one writer (writeIQ, recordDrop, recordPacketTimestamp, reset); the main cursor
// belongs to the display path; each consumer cursor is read by its consumer's thread and
// enabled/disabled by its start/stop. Statistics may be polled from any thread.
//
// Owners keep their ring in a shared_ptr, so a reader on another thread (recorder, decoder) can
// hold it from the plain pointer the display path passes around (weak_from_this).
class IQRingBuffer : public std::enable_shared_from_this<IQRingBuffer> {
public:
    static constexpr int64_t maxGaps = 16384;
    static constexpr int64_t tsCapacity = 8192;

    // complexSampleCapacity >= 1; the ring holds twice as many 16-bit values.
    explicit IQRingBuffer(int64_t complexSampleCapacity);
    IQRingBuffer(const IQRingBuffer&) = delete;
    IQRingBuffer& operator=(const IQRingBuffer&) = delete;

    // Ring size in 16-bit values.
    const int64_t capacity;

    // ---- Writer side -------------------------------------------------------------------------
    // Appends int16Count values (whole complex samples). A write longer than the ring keeps
    // only its newest `capacity` values.
    void writeIQ(const int16_t* from, int64_t int16Count);
    // `count` packets were lost just before the data about to be written.
    void recordDrop(int64_t count);
    // Right after the writeIQ of a timestamped packet.
    void recordPacketTimestamp(uint64_t vrtTimestamp, int64_t sampleCount);
    void reset();
    void resetStats();

    // ---- Main cursor (display path) ----------------------------------------------------------
    int64_t availableSamples() const;
    int64_t writePosition() const;
    void seekToPosition(int64_t position);
    void skipTo(int64_t keepComplexSamples);
    void skipToMatchingPosition(int64_t writePos, int64_t keepComplexSamples);
    void rewind(int64_t complexSamples);
    // Both return complexSamples or 0; `into` holds 2 * complexSamples floats.
    int64_t readSequential(int64_t complexSamples, float* into);
    int64_t readDirect(int64_t complexSamples, float* into);
    uint64_t timestampAtIndex(int64_t fromNewest) const;
    uint64_t newestTimestamp() const;
    // Packet timestamps this close count as the same moment.
    static constexpr uint64_t timestampTolerance = 100;
    std::optional<int64_t> findReadPosition(uint64_t forTimestamp) const;
    // The ring positions of the packet on record with that timestamp (the closest within the
    // tolerance): where its first sample starts and where its last one ends.
    struct PacketSpan {
        int64_t begin, end;
    };
    std::optional<PacketSpan> findPacket(uint64_t forTimestamp) const;
    // The timestamped packet that holds ring position `position`: its timestamp and how many
    // complex samples into it the position lies. None when no packet on record holds it.
    struct PacketPlace {
        uint64_t timestamp;
        int64_t offset;
        bool operator==(const PacketPlace&) const = default;
    };
    std::optional<PacketPlace> packetAt(int64_t position) const;
    // End position of the newest timestamped packet on record (0 before the first): samples
    // beyond it have no timestamp on record (yet: the writer records one after the samples).
    int64_t recordedEnd() const;

    // ---- Statistics --------------------------------------------------------------------------
    // Takes the peak: peakRaw is 0 afterwards.
    TesmerStats getStats();
    // overflowCount: complex samples the main cursor lost to the writer, counted while a
    // reader uses that cursor (see mainReadAt_).
    int64_t packetsReceived() const { return packetsReceived_.load(std::memory_order_relaxed); }
    int64_t packetsDropped() const { return packetsDropped_.load(std::memory_order_relaxed); }
    int64_t samplesReceived() const { return samplesReceived_.load(std::memory_order_relaxed); }
    int64_t overflowCount() const { return overflowCount_.load(std::memory_order_relaxed); }
    int64_t gapsSkipped() const { return gapsSkipped_.load(std::memory_order_relaxed); }
    int64_t readRaceCount() const { return readRaceCount_.load(std::memory_order_relaxed); }
    int64_t tsCount() const { return tsCount_.load(std::memory_order_relaxed); }
    // Times the record cursor lost data since it was last enabled.
    int64_t recordGapCount() const { return recordGapCount_.load(std::memory_order_relaxed); }
    // Complex samples the record cursor skipped over in those losses, so a recorder can keep
    // its time stamps on the stream's sample clock across them.
    int64_t recordLostSamples() const { return recordLostSamples_.load(std::memory_order_relaxed); }
    // Consumer-cursor blocks thrown away because the writer overwrote them during the copy.
    int64_t consumerReadRaceCount() const {
        return consumerReadRaceCount_.load(std::memory_order_relaxed);
    }

    // ---- Consumer cursors ----------------------------------------------------------------------
    // Enabling starts a cursor at the current write position; a disabled cursor reads nothing.
    // Every read returns complexSamples or 0. Every read re-checks the writer after its copy:
    // a reader more than a ring behind, or overtaken during the copy, loses that data and
    // resumes half a ring behind the writer (sequential readers) or at the writer (wideband,
    // direction finding); the record cursor counts each loss in recordGapCount. A read during
    // which the cursor was enabled, flushed or reset returns 0.
    void enableDemodReader();
    void disableDemodReader();
    void flushDemodReader();
    int64_t readDemod(int64_t complexSamples, float* into);

    void enableAdsbReader();
    void disableAdsbReader();
    int64_t readAdsb(int64_t complexSamples, float* into);
    // False after a reset switched the ADS-B cursor off under a running decoder.
    bool adsbReaderEnabled() const { return adsb_.enabled.load(std::memory_order_acquire); }

    void enableAisReader();
    void disableAisReader();
    int64_t readAis(int64_t complexSamples, float* into);

    void enableRecordReader();
    void disableRecordReader();
    int64_t readRecord(int64_t complexSamples, int16_t* into);
    int64_t recordBacklogComplexSamples() const;

    void enableForwardReader();
    void disableForwardReader();
    int64_t readForward(int64_t complexSamples, int16_t* into);

    void enableWidebandReader();
    void disableWidebandReader();
    int64_t readWideband(int64_t complexSamples, float* into);

    void enableDOAReader();
    void disableDOAReader();
    // `blockStart`, when given, receives the position the block was read from: a reader of
    // several rings sees there when the catch-up rule moved this one.
    int64_t readDOA(int64_t complexSamples, float* into, int64_t* blockStart = nullptr);
    // Puts the direction-finding cursor at `position`, so the channels of an array can be set
    // to the same stream position.
    void seekDOAReader(int64_t position);

    // Tests only: runs between a read's copy and its overwrite check, so a test can play the
    // writer overtaking a reader. Set it before any reader runs.
    void setAfterCopyHookForTesting(std::function<void()> hook) { afterCopyHook_ = std::move(hook); }
    // Tests only: the sample storage, to see which of its pages a thread has touched.
    std::span<const int16_t> storageForTesting() const { return {storage.get(), static_cast<std::size_t>(capacity)}; }

private:
    struct alignas(64) Cursor {
        std::atomic<int64_t> pos{0};
        std::atomic<bool> enabled{false};
    };
    enum class Rule { sequential, newest, catchUp };

    void enableCursor(Cursor& c);
    template <typename T>
    int64_t readCursor(Cursor& c, Rule rule, int64_t complexSamples, T* into, bool countsLosses,
                       int64_t* blockStart = nullptr);
    int64_t indexOf(int64_t position) const;
    // Copies [start, start + count) out of the storage, converting to floats or raw.
    void copyOut(int64_t start, int64_t count, float* into) const;
    void copyOut(int64_t start, int64_t count, int16_t* into) const;
    // End of the write in flight, read after a copy (the copy cannot move behind this load).
    // A block [start, start + len) is torn when that end lies more than a ring beyond start,
    // or below the block's end (the ring was reset under the copy).
    int64_t writeEndAfterCopy() const;
    bool torn(int64_t start, int64_t len, int64_t end) const {
        return end - start > capacity || end < start + len;
    }
    int64_t mainRead(int64_t complexSamples, float* into, bool direct);

    ZeroPages<int16_t> storage;
    std::function<void()> afterCopyHook_;

    // Writer-owned, on its own cache line: the published write position (release) and the end
    // of the write in flight, announced before the copy so readers can detect an overwrite.
    alignas(64) std::atomic<int64_t> _writePos{0};
    mutable std::atomic<int64_t> _writeEnd{0};

    alignas(64) std::atomic<int64_t> _readPos{0};
    // Write position at the main cursor's last read; a writer overrun counts as an overflow
    // only while a reader read within the last two rings (a ring nobody reads is not
    // overflowing: it is only not being read).
    static constexpr int64_t kNoReader = std::numeric_limits<int64_t>::min() / 4;
    std::atomic<int64_t> mainReadAt_{kNoReader};
    std::atomic<int64_t> gapReadIdx{0};
    std::unique_ptr<std::atomic<int64_t>[]> gapPositions;
    std::atomic<int64_t> gapWriteIdx{0};

    Cursor demod_, adsb_, ais_, rec_, fwd_, wb_, doa_;

    alignas(64) std::atomic<int64_t> packetsReceived_{0};
    std::atomic<int64_t> packetsDropped_{0};
    std::atomic<int64_t> samplesReceived_{0};
    std::atomic<int64_t> overflowCount_{0};
    std::atomic<int64_t> gapsSkipped_{0};
    std::atomic<int64_t> readRaceCount_{0};
    std::atomic<int16_t> peakRaw{0};
    std::atomic<int64_t> recordGapCount_{0};
    std::atomic<int64_t> recordLostSamples_{0};
    std::atomic<int64_t> consumerReadRaceCount_{0};

    std::unique_ptr<std::atomic<uint64_t>[]> tsTimestamps;
    std::unique_ptr<std::atomic<int64_t>[]> tsWritePositions;
    std::unique_ptr<std::atomic<int64_t>[]> tsSampleCounts;
    std::atomic<int64_t> tsWriteIdx{0};
    std::atomic<int64_t> tsCount_{0};
};

// The ring for a reader that outlives the call: shared with its owner when the owner holds it in a
// shared_ptr, otherwise borrowed (every such owner stops its readers before it lets the ring go).
inline std::shared_ptr<IQRingBuffer> keepRing(IQRingBuffer& ring) {
    if (auto owned = ring.weak_from_this().lock()) return owned;
    return std::shared_ptr<IQRingBuffer>(std::shared_ptr<void>(), &ring);
}

}  // namespace bm
