/*
 * Finds block positions that mean the same moment in several rings, and checks that they still do.
 * Without timestamps the shared write position decides; with them, the newest packet time that
 * every ring has reached is looked up in each ring. outOfStep then compares the packets at both
 * ends of the blocks, and newestAlignedBlock combines the two steps with a range check.
 */
#include "dsp/channel_aligner.h"

#include "dsp/iq_ring_buffer.h"

#include <algorithm>
#include <limits>

namespace bm {

bool ChannelAligner::timed() const {
    // One timestamped ring is enough; commonStarts then returns nothing until the others have
    // timestamps too.
    return std::any_of(rings_.begin(), rings_.end(), [](const IQRingBuffer* r) { return r->tsCount() > 0; });
}

int64_t ChannelAligner::commonEnd() const {
    if (rings_.empty()) return 0;
    int64_t w = std::numeric_limits<int64_t>::max();
    for (const IQRingBuffer* ring : rings_) w = std::min(w, ring->writePosition());
    return w;
}

std::optional<std::vector<int64_t>> ChannelAligner::commonStarts(int64_t len, Anchor anchor) const {
    if (rings_.empty()) return std::nullopt;
    std::vector<int64_t> starts(rings_.size());
    if (!timed()) {
        const int64_t w = commonEnd();
        if (w < len) return std::nullopt;
        // Clearing the lowest bit starts the block on an I/Q pair: an end of 1001 and a length of
        // 200 give 800, not 801.
        std::fill(starts.begin(), starts.end(), (w - len) & ~int64_t{1});
        return starts;
    }
    uint64_t t = std::numeric_limits<uint64_t>::max();
    for (const IQRingBuffer* ring : rings_) {
        if (ring->tsCount() == 0) return std::nullopt;
        // The minimum is the latest moment all rings have reached: newest times of 500 and 480
        // give 480. A single 0 makes it 0 and puts every ring on matching by arrival.
        t = std::min(t, ring->newestTimestamp());
    }
    for (std::size_t ch = 0; ch < rings_.size(); ++ch) {
        const IQRingBuffer& ring = *rings_[ch];
        if (t == 0) {
            const int64_t w = ring.writePosition();
            if (w < len) return std::nullopt;
            starts[ch] = w - len;
            continue;
        }
        const auto packet = ring.findPacket(t);
        if (!packet) return std::nullopt;
        // Counting back from the packet's end may give a start that is negative or already
        // overwritten; newestAlignedBlock checks for that.
        starts[ch] = anchor == Anchor::packetStart ? packet->begin : packet->end - len;
    }
    return starts;
}

int ChannelAligner::outOfStep(std::span<const int64_t> starts, int64_t len) const {
    if (starts.size() != rings_.size() || rings_.empty()) return inStep;
    using Place = IQRingBuffer::PacketPlace;
    std::vector<Place> first(rings_.size()), last(rings_.size());
    for (std::size_t ch = 0; ch < rings_.size(); ++ch) {
        const IQRingBuffer& ring = *rings_[ch];
        if (ring.tsCount() == 0) return inStep;  // one writer in lockstep: positions are moments
        const auto start = ring.packetAt(starts[ch]);
        if (!start || start->timestamp == 0) return inStep;  // not on record (any more): nothing to compare
        const int64_t lastSample = starts[ch] + len - 2;
        const auto end = ring.packetAt(lastSample);
        if (!end) return lastSample >= ring.recordedEnd() ? notRecordedYet : inStep;
        first[ch] = *start;
        last[ch] = *end;
    }
    auto aheadOf = [](const std::vector<Place>& at) {
        auto later = [](const Place& a, const Place& b) {
            return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.offset > b.offset;
        };
        int ahead = 0;
        bool apart = false;
        for (std::size_t ch = 1; ch < at.size(); ++ch) {
            const uint64_t t0 = at[0].timestamp, t = at[ch].timestamp;
            // Subtracts the smaller from the larger because unsigned times would wrap.
            const uint64_t distance = t > t0 ? t - t0 : t0 - t;
            // Timestamps may differ within the tolerance, but offsets inside the packet must match
            // channel 0 exactly.
            apart = apart || distance > IQRingBuffer::timestampTolerance || at[ch].offset != at[0].offset;
            if (later(at[ch], at[static_cast<std::size_t>(ahead)])) ahead = static_cast<int>(ch);
        }
        return apart ? ahead : inStep;
    };
    const int ahead = aheadOf(first);
    // Matching starts do not rule out a packet lost inside the block; that shows only at the end.
    return ahead != inStep ? ahead : aheadOf(last);
}

std::optional<std::vector<int64_t>> ChannelAligner::newestAlignedBlock(int64_t len) const {
    auto starts = commonStarts(len, Anchor::packetEnd);
    if (!starts) return std::nullopt;
    for (std::size_t ch = 0; ch < rings_.size(); ++ch) {
        const IQRingBuffer& ring = *rings_[ch];
        const int64_t start = (*starts)[ch], w = ring.writePosition();
        // Whole, written and not yet overwritten.
        if (start < 0 || start + len > w || w - start > ring.capacity) return std::nullopt;
    }
    // Also rejects notRecordedYet, so a block whose end has no timestamp yet is not handed out.
    if (outOfStep(*starts, len) != inStep) return std::nullopt;
    return starts;
}

}  // namespace bm
