// Single-writer IQ ring with a main cursor and seven consumer cursors.
//
// Overwrite detection works like a sequence lock: before copying, the writer announces the end
// of the write in flight (_writeEnd, an acquire-release exchange so the copy cannot move ahead
// of it); a reader copies, then reads _writeEnd back with an acquire-release RMW (so its copy
// cannot move behind it). If that end lies more than a ring beyond the block's start, the block
// may be torn and is thrown away.

#include "dsp/iq_ring_buffer.h"

#include "dsp/simd_clones.h"
#include "platform/log.h"
#include "platform/zero_pages.h"

#include <algorithm>
#include <cstring>

namespace bm {

namespace {

constexpr float kInt16Scale = 1.0f / 32768.0f;

// Copies `count` values and returns their largest magnitude (|−32768| counts as 32767), in one
// pass: 16-bit max and min vectorise, and the loader picks the widest build the CPU runs.
BM_SIMD_CLONES("arch=x86-64-v4", "avx2", "default")
int16_t copyWithPeak(int16_t* __restrict dst, const int16_t* __restrict src, int64_t count) {
    int16_t hi = 0, lo = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int16_t v = src[i];
        dst[i] = v;
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
    }
    const int16_t negLo = lo == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-lo);
    return std::max(hi, negLo);
}

BM_SIMD_CLONES("avx2", "default")
void convert(const int16_t* __restrict src, int64_t count, float* __restrict dst) {
    for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * kInt16Scale;
}

// Peak of values that are not stored (the head of an oversized write).
int16_t peakOf(const int16_t* v, int64_t count) {
    int16_t hi = 0, lo = 0;
    for (int64_t i = 0; i < count; ++i) {
        hi = v[i] > hi ? v[i] : hi;
        lo = v[i] < lo ? v[i] : lo;
    }
    const int16_t negLo = lo == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-lo);
    return std::max(hi, negLo);
}

// A reader's copy is the read half of a sequence lock: when the writer overtook it meanwhile
// the block is found torn afterwards and dropped, so the copy may race with the writer by
// design. ThreadSanitizer is told to ignore its reads.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
struct RacyReads {
    RacyReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~RacyReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct RacyReads {};
#endif

// Moves `pos` from `expected` to `desired` unless someone else moved it first.
bool moveCursor(std::atomic<int64_t>& pos, int64_t expected, int64_t desired) {
    return pos.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
}

}  // namespace

IQRingBuffer::IQRingBuffer(int64_t complexSampleCapacity)
    : capacity(2 * std::max<int64_t>(complexSampleCapacity, 1)),
      storage(makeZeroPages<int16_t>(static_cast<size_t>(capacity))),
      gapPositions(new std::atomic<int64_t>[maxGaps]),
      tsTimestamps(new std::atomic<uint64_t>[tsCapacity]),
      tsWritePositions(new std::atomic<int64_t>[tsCapacity]),
      tsSampleCounts(new std::atomic<int64_t>[tsCapacity]) {
    for (int64_t i = 0; i < maxGaps; ++i) gapPositions[i].store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < tsCapacity; ++i) {
        tsTimestamps[i].store(0, std::memory_order_relaxed);
        tsWritePositions[i].store(0, std::memory_order_relaxed);
        tsSampleCounts[i].store(0, std::memory_order_relaxed);
    }
}

// ---- Writer side ------------------------------------------------------------------------------

void IQRingBuffer::writeIQ(const int16_t* from, int64_t int16Count) {
    if (int16Count < 0 || (int16Count > 0 && from == nullptr)) return;
    const int64_t w = _writePos.load(std::memory_order_relaxed);
    const int64_t end = w + int16Count;
    // Only the newest `capacity` values of an oversized write can survive anyway.
    const int64_t skip = std::max<int64_t>(int16Count - capacity, 0);
    const int16_t* src = from + skip;
    const int64_t n = int16Count - skip;

    _writeEnd.exchange(end, std::memory_order_acq_rel);
    const int64_t i = (w + skip) % capacity;
    int16_t p = skip > 0 ? peakOf(from, skip) : 0;
    if (i + n <= capacity) {
        p = std::max(p, copyWithPeak(storage.get() + i, src, n));
    } else {
        const int64_t first = capacity - i;
        p = std::max(p, copyWithPeak(storage.get() + i, src, first));
        p = std::max(p, copyWithPeak(storage.get(), src + first, n - first));
    }
    _writePos.store(end, std::memory_order_release);

    packetsReceived_.fetch_add(1, std::memory_order_relaxed);
    samplesReceived_.fetch_add(int16Count / 2, std::memory_order_relaxed);
    if (p > peakRaw.load(std::memory_order_relaxed)) peakRaw.store(p, std::memory_order_relaxed);

    // Overrun of the main cursor: push it to one ring behind. A CAS so that a concurrent
    // advance by the display path is never undone.
    int64_t r = _readPos.load(std::memory_order_acquire);
    while (end - r > capacity) {
        if (moveCursor(_readPos, r, end - capacity)) {
            if (end - mainReadAt_.load(std::memory_order_relaxed) <= 2 * capacity)
                overflowCount_.fetch_add((end - r - capacity) / 2, std::memory_order_relaxed);
            break;
        }
        r = _readPos.load(std::memory_order_acquire);
    }
}

void IQRingBuffer::recordDrop(int64_t count) {
    packetsDropped_.fetch_add(count, std::memory_order_relaxed);
    const int64_t idx = gapWriteIdx.load(std::memory_order_relaxed);
    gapPositions[idx % maxGaps].store(_writePos.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
    gapWriteIdx.store(idx + 1, std::memory_order_release);
}

void IQRingBuffer::recordPacketTimestamp(uint64_t vrtTimestamp, int64_t sampleCount) {
    const int64_t idx = tsWriteIdx.load(std::memory_order_relaxed);
    const int64_t slot = idx % tsCapacity;
    tsTimestamps[slot].store(vrtTimestamp, std::memory_order_relaxed);
    tsWritePositions[slot].store(_writePos.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    tsSampleCounts[slot].store(sampleCount, std::memory_order_relaxed);
    tsWriteIdx.store(idx + 1, std::memory_order_release);
    tsCount_.store(tsCount_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void IQRingBuffer::reset() {
    _writePos.store(0, std::memory_order_release);
    _writeEnd.store(0, std::memory_order_release);
    _readPos.store(0, std::memory_order_release);
    mainReadAt_.store(kNoReader, std::memory_order_relaxed);
    gapWriteIdx.store(0, std::memory_order_release);
    gapReadIdx.store(0, std::memory_order_release);
    // Every consumer cursor goes back to 0 with the write position, so none is left ahead of
    // the writer. Consumers that are restarted after a reset lose their flag; the wideband,
    // direction-finding and AIS consumers are not restarted then and keep reading.
    for (Cursor* c : {&demod_, &adsb_, &rec_, &fwd_}) {
        c->enabled.store(false, std::memory_order_release);
        c->pos.store(0, std::memory_order_release);
    }
    for (Cursor* c : {&ais_, &wb_, &doa_}) c->pos.store(0, std::memory_order_release);
    resetStats();
    tsWriteIdx.store(0, std::memory_order_release);
    tsCount_.store(0, std::memory_order_release);
}

void IQRingBuffer::resetStats() {
    packetsReceived_.store(0, std::memory_order_relaxed);
    packetsDropped_.store(0, std::memory_order_relaxed);
    samplesReceived_.store(0, std::memory_order_relaxed);
    overflowCount_.store(0, std::memory_order_relaxed);
    gapsSkipped_.store(0, std::memory_order_relaxed);
    peakRaw.store(0, std::memory_order_relaxed);
}

// ---- Main cursor ----------------------------------------------------------------------------

int64_t IQRingBuffer::availableSamples() const {
    const int64_t w = _writePos.load(std::memory_order_acquire);
    return std::max<int64_t>(w - _readPos.load(std::memory_order_acquire), 0) / 2;
}

int64_t IQRingBuffer::writePosition() const { return _writePos.load(std::memory_order_acquire); }

void IQRingBuffer::seekToPosition(int64_t position) {
    _readPos.store(position, std::memory_order_release);
}

void IQRingBuffer::skipTo(int64_t keepComplexSamples) {
    skipToMatchingPosition(_writePos.load(std::memory_order_acquire), keepComplexSamples);
}

void IQRingBuffer::skipToMatchingPosition(int64_t writePos, int64_t keepComplexSamples) {
    // A negative count would put the cursor ahead of the writer.
    const int64_t keep = 2 * std::max<int64_t>(keepComplexSamples, 0);
    int64_t r = _readPos.load(std::memory_order_acquire);
    while (writePos - r > keep) {
        if (moveCursor(_readPos, r, writePos - keep)) break;
        r = _readPos.load(std::memory_order_acquire);
    }
}

void IQRingBuffer::rewind(int64_t complexSamples) {
    _readPos.fetch_sub(2 * complexSamples, std::memory_order_acq_rel);
}

int64_t IQRingBuffer::indexOf(int64_t position) const {
    // A caller may seek or rewind below 0; such a read gets old data, never memory outside.
    const int64_t i = position % capacity;
    return i < 0 ? i + capacity : i;
}

void IQRingBuffer::copyOut(int64_t start, int64_t count, float* into) const {
    [[maybe_unused]] const RacyReads racy;
    const int64_t i = indexOf(start);
    if (i + count <= capacity) {
        convert(storage.get() + i, count, into);
    } else {
        const int64_t first = capacity - i;
        convert(storage.get() + i, first, into);
        convert(storage.get(), count - first, into + first);
    }
}

void IQRingBuffer::copyOut(int64_t start, int64_t count, int16_t* into) const {
    [[maybe_unused]] const RacyReads racy;
    const int64_t i = indexOf(start);
    if (i + count <= capacity) {
        std::memcpy(into, storage.get() + i, static_cast<size_t>(count) * sizeof(int16_t));
    } else {
        const int64_t first = capacity - i;
        std::memcpy(into, storage.get() + i, static_cast<size_t>(first) * sizeof(int16_t));
        std::memcpy(into + first, storage.get(),
                    static_cast<size_t>(count - first) * sizeof(int16_t));
    }
}

int64_t IQRingBuffer::writeEndAfterCopy() const {
    if (afterCopyHook_) afterCopyHook_();
    // An RMW, not a plain load: its release half keeps the copy's loads ahead of it.
    return _writeEnd.fetch_add(0, std::memory_order_acq_rel);
}

int64_t IQRingBuffer::readSequential(int64_t complexSamples, float* into) {
    return mainRead(complexSamples, into, false);
}

int64_t IQRingBuffer::readDirect(int64_t complexSamples, float* into) {
    return mainRead(complexSamples, into, true);
}

int64_t IQRingBuffer::mainRead(int64_t complexSamples, float* into, bool direct) {
    if (complexSamples <= 0) return 0;
    const int64_t len = 2 * complexSamples;
    const int64_t w = _writePos.load(std::memory_order_acquire);
    mainReadAt_.store(w, std::memory_order_relaxed);
    int64_t start = _readPos.load(std::memory_order_acquire);
    if (w - start < len) return 0;

    // A block handed to the FFT never spans a recorded loss.
    const int64_t gw = gapWriteIdx.load(std::memory_order_acquire);
    if (!direct) {
        int64_t gr = gapReadIdx.load(std::memory_order_relaxed);
        while (gr < gw) {
            if (gw - gr > maxGaps) gr = gw - maxGaps;
            const int64_t g = gapPositions[gr % maxGaps].load(std::memory_order_relaxed);
            if (g <= start) {
                ++gr;
                continue;
            }
            if (g >= start + len) break;
            _readPos.store(g, std::memory_order_release);
            ++gr;
            gapsSkipped_.fetch_add(1, std::memory_order_relaxed);
            start = g;
            if (w - start < len) {
                gapReadIdx.store(gr, std::memory_order_relaxed);
                return 0;
            }
        }
        gapReadIdx.store(gr, std::memory_order_relaxed);
    } else {
        const int64_t newest = std::min(gw, maxGaps);
        for (int64_t k = 0; k < newest; ++k) {
            const int64_t g = gapPositions[(gw - 1 - k) % maxGaps].load(std::memory_order_relaxed);
            if (g <= start) break;
            if (g < start + len) {
                _readPos.store(g, std::memory_order_release);
                gapsSkipped_.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
        }
    }

    copyOut(start, len, into);
    const int64_t end = writeEndAfterCopy();
    if (torn(start, len, end)) {
        const int64_t w2 = _writePos.load(std::memory_order_acquire);
        _readPos.store(w2, std::memory_order_release);
        if (end < start + len) return 0;  // reset under the copy: nothing to report
        const int64_t races = readRaceCount_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!direct && (races < 11 || races % 1000 == 0)) {
            logf("⚠️ READ RACE #{}: writer overwrote {} int16s during read", races,
                 end - start - capacity);
        }
        return 0;
    }
    // The writer may have pushed the cursor on overrun meanwhile; never move it backwards.
    int64_t r = start;
    while (r < start + len && !moveCursor(_readPos, r, start + len)) {
        r = _readPos.load(std::memory_order_acquire);
    }
    return complexSamples;
}

uint64_t IQRingBuffer::timestampAtIndex(int64_t fromNewest) const {
    const int64_t count = std::min(tsCount_.load(std::memory_order_acquire), tsCapacity);
    if (fromNewest < 0 || fromNewest >= count) return 0;
    const int64_t idx = tsWriteIdx.load(std::memory_order_acquire) - 1 - fromNewest;
    if (idx < 0) return 0;
    return tsTimestamps[idx % tsCapacity].load(std::memory_order_relaxed);
}

uint64_t IQRingBuffer::newestTimestamp() const { return timestampAtIndex(0); }

std::optional<int64_t> IQRingBuffer::findReadPosition(uint64_t forTimestamp) const {
    const auto packet = findPacket(forTimestamp);
    if (!packet) return std::nullopt;
    return packet->begin;
}

std::optional<IQRingBuffer::PacketSpan> IQRingBuffer::findPacket(uint64_t forTimestamp) const {
    const int64_t count = std::min(tsCount_.load(std::memory_order_acquire), tsCapacity);
    const int64_t newest = tsWriteIdx.load(std::memory_order_acquire) - 1;
    std::optional<int64_t> bestSlot;
    uint64_t bestDistance = 0;
    for (int64_t k = 0; k < count && newest - k >= 0; ++k) {
        const int64_t slot = (newest - k) % tsCapacity;
        const uint64_t ts = tsTimestamps[slot].load(std::memory_order_relaxed);
        const uint64_t distance = ts > forTimestamp ? ts - forTimestamp : forTimestamp - ts;
        if (distance <= timestampTolerance && (!bestSlot || distance < bestDistance)) {
            bestSlot = slot;
            bestDistance = distance;
        }
        if (distance == 0) break;
    }
    if (!bestSlot) return std::nullopt;
    const int64_t end = tsWritePositions[*bestSlot].load(std::memory_order_relaxed);
    return PacketSpan{end - 2 * tsSampleCounts[*bestSlot].load(std::memory_order_relaxed), end};
}

std::optional<IQRingBuffer::PacketPlace> IQRingBuffer::packetAt(int64_t position) const {
    const int64_t newest = tsWriteIdx.load(std::memory_order_acquire) - 1;
    // The oldest records may be rewritten while this looks: keep clear of them.
    const int64_t count = std::min(tsCount_.load(std::memory_order_acquire), tsCapacity - 64);
    if (newest < 0 || count <= 0) return std::nullopt;
    auto endOf = [&](int64_t idx) { return tsWritePositions[idx % tsCapacity].load(std::memory_order_relaxed); };
    // Packet ends grow with the index: the first record ending beyond `position` holds it.
    int64_t lo = std::max<int64_t>(newest - count + 1, 0), hi = newest;
    if (endOf(hi) <= position) return std::nullopt;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (endOf(mid) <= position) lo = mid + 1;
        else hi = mid;
    }
    const int64_t slot = lo % tsCapacity;
    const int64_t end = tsWritePositions[slot].load(std::memory_order_relaxed);
    const int64_t begin = end - 2 * tsSampleCounts[slot].load(std::memory_order_relaxed);
    if (position < begin) return std::nullopt;
    return PacketPlace{tsTimestamps[slot].load(std::memory_order_relaxed), (position - begin) / 2};
}

int64_t IQRingBuffer::recordedEnd() const {
    const int64_t newest = tsWriteIdx.load(std::memory_order_acquire) - 1;
    if (newest < 0) return 0;
    return tsWritePositions[newest % tsCapacity].load(std::memory_order_relaxed);
}

// ---- Statistics -------------------------------------------------------------------------------

TesmerStats IQRingBuffer::getStats() {
    TesmerStats s;
    s.packetsReceived = packetsReceived();
    s.packetsDropped = packetsDropped();
    s.samplesReceived = samplesReceived();
    s.overflowCount = overflowCount();
    s.gapsSkipped = gapsSkipped();
    s.adcPeakRaw = peakRaw.exchange(0, std::memory_order_relaxed);
    s.isReceiving = s.packetsReceived > 0;
    return s;
}

// ---- Consumer cursors -------------------------------------------------------------------------

void IQRingBuffer::enableCursor(Cursor& c) {
    c.pos.store(_writePos.load(std::memory_order_acquire), std::memory_order_release);
    c.enabled.store(true, std::memory_order_release);
}

template <typename T>
int64_t IQRingBuffer::readCursor(Cursor& c, Rule rule, int64_t complexSamples, T* into,
                                 bool countsLosses, int64_t* blockStart) {
    if (complexSamples <= 0 || !c.enabled.load(std::memory_order_acquire)) return 0;
    const int64_t len = 2 * complexSamples;
    const int64_t w = _writePos.load(std::memory_order_acquire);
    const int64_t cur = c.pos.load(std::memory_order_acquire);
    const int64_t lag = w - cur;
    // Sequential readers resume half a ring behind (kept on a whole complex sample), the
    // others at the write position.
    const int64_t resumeBehind = rule == Rule::sequential ? (capacity / 4) * 2 : 0;

    int64_t start = cur;
    if (rule == Rule::sequential) {
        if (lag > capacity) {
            if (moveCursor(c.pos, cur, w - resumeBehind) && countsLosses) {
                recordLostSamples_.fetch_add((w - resumeBehind - cur) / 2, std::memory_order_relaxed);
                recordGapCount_.fetch_add(1, std::memory_order_relaxed);
            }
            return 0;
        }
        if (lag < len) return 0;
    } else {
        if (lag < 0 || lag > capacity) {
            moveCursor(c.pos, cur, w);
            return 0;
        }
        if (lag < len) return 0;
        if (lag > len && (rule == Rule::newest || lag > capacity / 2)) start = w - len;
    }

    copyOut(start, len, into);
    if (torn(start, len, writeEndAfterCopy())) {
        // The writer caught up with this reader during the copy: drop the block, count the
        // loss and start again at a safe distance.
        consumerReadRaceCount_.fetch_add(1, std::memory_order_relaxed);
        const int64_t w2 = _writePos.load(std::memory_order_acquire);
        const int64_t resumeAt = std::max<int64_t>(w2 - resumeBehind, 0);
        if (moveCursor(c.pos, cur, resumeAt) && countsLosses) {
            recordLostSamples_.fetch_add(std::max<int64_t>(resumeAt - cur, 0) / 2, std::memory_order_relaxed);
        }
        if (countsLosses) recordGapCount_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // A failed move means enable, flush or reset moved the cursor during the read: the block
    // belongs to the old position and is dropped.
    if (!moveCursor(c.pos, cur, start + len)) return 0;
    if (blockStart) *blockStart = start;
    return complexSamples;
}

void IQRingBuffer::enableDemodReader() { enableCursor(demod_); }
void IQRingBuffer::disableDemodReader() { demod_.enabled.store(false, std::memory_order_release); }
void IQRingBuffer::flushDemodReader() {
    if (demod_.enabled.load(std::memory_order_acquire)) {
        demod_.pos.store(_writePos.load(std::memory_order_acquire), std::memory_order_release);
    }
}
int64_t IQRingBuffer::readDemod(int64_t complexSamples, float* into) {
    return readCursor(demod_, Rule::sequential, complexSamples, into, false);
}

void IQRingBuffer::enableAdsbReader() { enableCursor(adsb_); }
void IQRingBuffer::disableAdsbReader() { adsb_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readAdsb(int64_t complexSamples, float* into) {
    return readCursor(adsb_, Rule::sequential, complexSamples, into, false);
}

void IQRingBuffer::enableAisReader() { enableCursor(ais_); }
void IQRingBuffer::disableAisReader() { ais_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readAis(int64_t complexSamples, float* into) {
    return readCursor(ais_, Rule::sequential, complexSamples, into, false);
}

void IQRingBuffer::enableRecordReader() {
    recordGapCount_.store(0, std::memory_order_relaxed);
    recordLostSamples_.store(0, std::memory_order_relaxed);
    enableCursor(rec_);
}
void IQRingBuffer::disableRecordReader() { rec_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readRecord(int64_t complexSamples, int16_t* into) {
    return readCursor(rec_, Rule::sequential, complexSamples, into, true);
}
int64_t IQRingBuffer::recordBacklogComplexSamples() const {
    if (!rec_.enabled.load(std::memory_order_acquire)) return 0;
    const int64_t w = _writePos.load(std::memory_order_acquire);
    return std::max<int64_t>(w - rec_.pos.load(std::memory_order_acquire), 0) / 2;
}

void IQRingBuffer::enableForwardReader() { enableCursor(fwd_); }
void IQRingBuffer::disableForwardReader() { fwd_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readForward(int64_t complexSamples, int16_t* into) {
    return readCursor(fwd_, Rule::sequential, complexSamples, into, false);
}

void IQRingBuffer::enableWidebandReader() { enableCursor(wb_); }
void IQRingBuffer::disableWidebandReader() { wb_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readWideband(int64_t complexSamples, float* into) {
    return readCursor(wb_, Rule::newest, complexSamples, into, false);
}

void IQRingBuffer::enableDOAReader() { enableCursor(doa_); }
void IQRingBuffer::disableDOAReader() { doa_.enabled.store(false, std::memory_order_release); }
int64_t IQRingBuffer::readDOA(int64_t complexSamples, float* into, int64_t* blockStart) {
    return readCursor(doa_, Rule::catchUp, complexSamples, into, false, blockStart);
}
void IQRingBuffer::seekDOAReader(int64_t position) {
    doa_.pos.store(position, std::memory_order_release);
}

}  // namespace bm
