#pragma once
// Where the channels of an array, one ring each, hold the same moment of the stream; shared by
// the direction finder and the display path's cross-correlation, so both compare like with like.
//
// Rings of separate receivers (the 4-channel coherent mode) carry packet timestamps: equal
// positions are not the same moment (the streams start apart), and a packet lost on one channel
// moves that channel's later samples against the others while its positions stay contiguous.
// Rings that one writer fills in lockstep (the interleaved mode) carry none: there a position is
// a moment. Positions are in 16-bit values, as the ring counts them; a block is `len` of them.
//
// Reads only what the rings publish for their readers, so any reader thread may use it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bm {

class IQRingBuffer;

class ChannelAligner {
public:
    // Channel 0 first; every entry non-null and outliving the aligner.
    explicit ChannelAligner(std::vector<const IQRingBuffer*> rings = {}) : rings_(std::move(rings)) {}

    std::size_t size() const { return rings_.size(); }
    // Some ring carries packet timestamps: the rings come from separate receivers.
    bool timed() const;
    // The lowest write position of the rings: the end of what all of them hold, for rings in lockstep.
    int64_t commonEnd() const;

    // Block starts, one per ring, at the same moment; none while the rings cannot tell one yet.
    // Timed rings: the newest packet every ring holds begins the blocks (packetStart, for a reader
    // that goes on from there and waits for the rest) or ends them (packetEnd: the newest block
    // every ring holds now); packets without a time are matched by arrival, each ring at its
    // newest block. Rings in lockstep: the newest block all of them hold.
    enum class Anchor { packetStart, packetEnd };
    std::optional<std::vector<int64_t>> commonStarts(int64_t len, Anchor anchor) const;

    // For blocks of `len` values at `starts`, after they were written: the channel whose block
    // starts or ends at a later moment than the others' (its block holds a lost packet, or its
    // ring moved on its own), inStep when they match or the rings cannot tell (lockstep rings,
    // packets without a time, a start no longer on record), or notRecordedYet while the packet
    // holding a block's last sample has no timestamp yet.
    static constexpr int inStep = -1;
    static constexpr int notRecordedYet = -2;
    int outOfStep(std::span<const int64_t> starts, int64_t len) const;

    // The newest block of `len` values that every ring holds whole, at one moment and with no
    // packet lost inside on any channel: its starts. None when the blocks cannot be aligned now.
    std::optional<std::vector<int64_t>> newestAlignedBlock(int64_t len) const;

private:
    std::vector<const IQRingBuffer*> rings_;
};

}  // namespace bm
