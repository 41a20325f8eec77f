// ADS-B worker: ring blocks -> magnitudes -> detectors -> aircraft table and Beast feed.
#include "decoders/adsb/adsb_processor.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"
#include "platform/thread.h"


#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace bm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr auto kStatusInterval = std::chrono::seconds(5);
// Applied only in status(), which run() calls about every five seconds, so an aircraft leaves the
// table some 60 to 65 s after its last message.
constexpr auto kAircraftTimeout = std::chrono::seconds(60);

// Key for comparing the two detectors' finds: the address in the upper 32 bits, the first four
// frame bytes in the lower. A shorter frame adds just the bytes it has.
uint64_t dedupKey(const ADSBMessage& m) {
    uint32_t head = 0;
    for (size_t k = 0; k < 4 && k < m.bytes.size(); ++k) head = (head << 8) | m.bytes[k];
    return (uint64_t{m.icao} << 32) | head;
}

}  // namespace

// Reads clock_ and not the parameter, which has been moved from by then; clock_ must therefore be
// declared before _lastRateTime in the class.
ADSBProcessor::ADSBProcessor(Clock clock) : clock_(std::move(clock)), _lastRateTime(clock_()) {}

ADSBProcessor::~ADSBProcessor() { stop(); }

// Sizes every buffer for the rate and resets the carry between blocks. The decoder is configured
// first because fullFrameSamples() depends on the rate. Must not run while the worker is using the
// buffers.
void ADSBProcessor::prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    decoder.configure(sampleRate);
    // Room for the largest carry: a whole frame plus the longest filter's history.
    maxCarry_ = decoder.fullFrameSamples() + 127;
    // The work buffers hold the carry followed by one whole block; iqBuffer takes the block alone,
    // two floats per sample.
    const size_t work = static_cast<size_t>(blockSize + maxCarry_);
    iqBuffer.allocate(2 * static_cast<size_t>(blockSize));
    magU16Buf.allocate(work);
    // At whole samples per bit the decoder reads frames between samples from the complex
    // samples: they are kept beside the magnitudes.
    const double perBit = sampleRate / 1'000'000.0;
    // At 2.0 MS/s perBit is 2 and the complex samples are kept; at 2.4 MS/s it is 2.4 and the
    // unfiltered path passes magnitudes alone.
    keepIq_ = perBit >= 2.0 && perBit == std::floor(perBit);
    if (keepIq_) workIq_.allocate(2 * work);
    carryLen_ = 0;
    previousLen_ = 0;
    nextFirstStart_ = 0;
    haveMagRange_ = false;

    needsFilter_ = sampleRate > 2'100'000.0;
    if (!needsFilter_) {
        lpfCoeffs_.clear();
        lpfTaps_ = 0;
        logLine("ADSBProcessor: LP filter N/A — sample rate ≤ 2 MHz (already narrowband)");
        return;
    }
    // Blackman-windowed sinc, 1 MHz cut-off, unity gain at DC; about one tap per 150 kHz.
    const int taps = std::min(std::max(static_cast<int>(sampleRate / 150'000.0) | 1, 15), 127);
    const double omega = 2.0 * kPi * 1'000'000.0 / sampleRate;
    lpfCoeffs_.assign(taps, 0.0f);
    double sum = 0.0;
    for (int n = 0; n < taps; ++n) {
        const double m = n - (taps - 1) / 2.0;
        // At the centre tap m is 0 and sin(omega * m) / m would be 0 / 0; its limit there is
        // omega.
        const double h = std::fabs(m) < 1e-10 ? omega : std::sin(omega * m) / m;
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * n / (taps - 1)) +
                         0.08 * std::cos(4.0 * kPi * n / (taps - 1));
        lpfCoeffs_[n] = static_cast<float>(h * w);
        sum += lpfCoeffs_[n];
    }
    // The sinc above leaves out its constant factor 1/pi. Dividing by the sum makes up for that
    // and for the window's loss, so a constant input comes out at its own level.
    if (sum != 0.0) {
        for (float& c : lpfCoeffs_) c = static_cast<float>(c / sum);
    }
    lpfTaps_ = taps;
    iDeinterleaved.allocate(work);
    qDeinterleaved.allocate(work);
    workIq_.allocate(2 * work);
    carryIq_.allocate(2 * static_cast<size_t>(maxCarry_));
    logf("ADSBProcessor: LP filter available ({}) — {} taps, cutoff {:.1f} MHz at {:.1f} MS/s",
         filterEnabled.load(std::memory_order_relaxed) ? "ON" : "OFF via toggle", taps, 1.0,
         sampleRate / 1'000'000.0);
}

// Does nothing when already running or without a ring. Everything the worker reads is set up
// before its thread is launched.
void ADSBProcessor::start(std::shared_ptr<IQRingBuffer> ringBuffer, double sampleRate) {
    if (_running.load(std::memory_order_acquire) || !ringBuffer) return;
    // The worker's thread first: a start refused for want of one sets nothing up and says
    // nothing (its caller does, once, however often it tries again).
    std::optional<ThreadReservation> worker = ThreadReservation::make();
    if (!worker) throw ThreadsRefused();
    prepare(sampleRate);
    ringBuffer_ = std::move(ringBuffer);
    ringBuffer_->enableAdsbReader();
    {
        std::lock_guard lock(aircraftLock);
        aircraft.clear();
    }
    _messageCount.store(0, std::memory_order_relaxed);
    _messageRateCount = 0;
    messageRate_.store(0, std::memory_order_relaxed);
    preambleOnlyCount_.store(0, std::memory_order_relaxed);
    crcOnlyCount_.store(0, std::memory_order_relaxed);
    bothCount_.store(0, std::memory_order_relaxed);
    _lastRateTime = clock_();

    // Set before the thread starts: run() tests the flag first and would return at once if it were
    // still false.
    _running.store(true, std::memory_order_release);
    thread_ = std::move(*worker).run([this] { run(); });
    logf("ADSBProcessor: Started — rate {} Hz", static_cast<int64_t>(sampleRate));
    if (beastEnabled) beastServer.start(beastPort);
}

// The order matters: the worker holds a reference to the ring and works in the buffers, so it is
// joined before either is let go. The aircraft table is left as it was, and getAircraft() still
// returns it until the next start() clears it.
void ADSBProcessor::stop() {
    if (!_running.load(std::memory_order_acquire)) return;
    _running.store(false, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    if (ringBuffer_) ringBuffer_->disableAdsbReader();
    ringBuffer_.reset();
    releaseBuffers();
    beastServer.stop();
    logf("ADSBProcessor: Stopped — {} total messages decoded", _messageCount.load(std::memory_order_relaxed));
}

// Also zeroes the carry lengths, which would otherwise refer to samples that are gone. prepare()
// has to run again before the next block.
void ADSBProcessor::releaseBuffers() {
    for (auto* buf : {&iqBuffer, &iDeinterleaved, &qDeinterleaved, &workIq_, &carryIq_}) buf->release();
    keepIq_ = false;
    magU16Buf.release();
    carryLen_ = 0;
    previousLen_ = 0;
    nextFirstStart_ = 0;
    lpfCoeffs_.clear();
    lpfTaps_ = 0;
    needsFilter_ = false;
}

// Copies the table under the lock and sorts the copy after releasing it, so the worker is not held
// up by the sort. Aircraft with equal message counts keep the table's order.
std::vector<ADSBAircraft> ADSBProcessor::getAircraft() {
    std::vector<ADSBAircraft> list;
    {
        std::lock_guard lock(aircraftLock);
        list.reserve(aircraft.size());
        for (const auto& [icao, a] : aircraft) list.push_back(a);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const ADSBAircraft& a, const ADSBAircraft& b) { return a.messages > b.messages; });
    return list;
}

// Worker loop. processBlock() joins each block to the tail of the one before, so blocks must be
// handed over in the order they are read.
void ADSBProcessor::run() {
    setCurrentThreadName("ADSBProcessor");
    if (!ringBuffer_ || iqBuffer.empty() || magU16Buf.empty()) return;
    IQRingBuffer& ring = *ringBuffer_;
    TimePoint lastStatus = clock_();
    while (_running.load(std::memory_order_acquire)) {
        bool processed = false;
        // Drain the ring in whole blocks; blocks are independent of each other.
        while (ring.readAdsb(blockSize, iqBuffer.data.get()) > 0) {
            processed = true;
            auto messages = processBlock(iqBuffer.data.get(), blockSize);
            if (!messages.empty()) applyMessages(messages, clock_());
            // Tested after each block so that stop() need not wait for a backlog in the ring to be
            // drained.
            if (!_running.load(std::memory_order_acquire)) break;
        }
        const TimePoint now = clock_();
        if (now - lastStatus >= kStatusInterval) {
            lastStatus = now;
            status(now);
        }
        // Sleeps only after a pass that found no full block; after a busy pass the ring is asked
        // again at once.
        if (!processed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The clamp comes before the cast because converting a float outside the target's range is
// undefined. Fractions are cut off: 12.9 becomes 12.
void ADSBProcessor::magnitudeToU16(const float* mag, int n, uint16_t* out) {
    for (int k = 0; k < n; ++k) {
        const float m = std::min(std::max(mag[k], 0.0f), 65535.0f);
        out[k] = static_cast<uint16_t>(m);
    }
}

namespace {

template <bool kCopy>
void iqToU16Pass(const float* iq, int n, uint16_t* out, float& lo, float& hi, float* iqCopy) {
    float l = lo, h = hi;
    // Four samples at a time, the same arithmetic as one at a time below.
    using F4 = float __attribute__((vector_size(16)));
    using I4 = int32_t __attribute__((vector_size(16)));
    // Clears the sign bit of each float, the vector form of fabs; the casts between F4 and I4
    // reinterpret the bits and convert nothing.
    const I4 absMask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    const F4 scale = {32768.0f, 32768.0f, 32768.0f, 32768.0f}, zero = {};
    const F4 top = {65535.0f, 65535.0f, 65535.0f, 65535.0f};
    F4 l4 = {l, l, l, l}, h4 = {h, h, h, h};
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        F4 a, b;  // I0 Q0 I1 Q1, I2 Q2 I3 Q3
        // memcpy because the input need not be aligned to 16 bytes.
        std::memcpy(&a, iq + 2 * k, sizeof a);
        std::memcpy(&b, iq + 2 * k + 4, sizeof b);
        if constexpr (kCopy) {
            std::memcpy(iqCopy + 2 * k, &a, sizeof a);
            std::memcpy(iqCopy + 2 * k + 4, &b, sizeof b);
        }
        const F4 i4 = __builtin_shufflevector(a, b, 0, 2, 4, 6), q4 = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const F4 m = ((F4)((I4)i4 & absMask) + (F4)((I4)q4 & absMask)) * scale;
        l4 = m < l4 ? m : l4;
        h4 = m > h4 ? m : h4;
        F4 c = m > zero ? m : zero;
        c = c < top ? c : top;
        // Converts by value, cutting off fractions. Goes through 32-bit integers since 65535 does
        // not fit a signed 16-bit lane.
        const I4 v = __builtin_convertvector(c, I4);
        for (int j = 0; j < 4; ++j) out[k + j] = static_cast<uint16_t>(v[j]);
    }
    // Each lane has kept a range of its own, starting from lo and hi; here the four are folded
    // into one.
    for (int j = 0; j < 4 && k > 0; ++j) {
        l = std::min(l, l4[j]);
        h = std::max(h, h4[j]);
    }
    // The last n % 4 samples, or all of them when n is below four.
    for (; k < n; ++k) {
        if constexpr (kCopy) {
            iqCopy[2 * k] = iq[2 * k];
            iqCopy[2 * k + 1] = iq[2 * k + 1];
        }
        const float m = (std::fabs(iq[2 * k]) + std::fabs(iq[2 * k + 1])) * 32768.0f;
        l = std::min(l, m);
        h = std::max(h, m);
        out[k] = static_cast<uint16_t>(std::min(std::max(m, 0.0f), 65535.0f));
    }
    lo = l;
    hi = h;
}

}  // namespace

// Picks the variant once per call, so the loop itself has no test for the copy. A null iqCopy
// means magnitudes only.
void ADSBProcessor::iqToU16(const float* iq, int n, uint16_t* out, float& lo, float& hi, float* iqCopy) {
    if (iqCopy != nullptr) iqToU16Pass<true>(iq, n, out, lo, hi, iqCopy);
    else iqToU16Pass<false>(iq, n, out, lo, hi, nullptr);
}

// Runs one block through carry, optional filter and detectors, and returns its messages. Samples
// beyond blockSize are ignored. The buffer the detectors see starts with the last fullFrameSamples
// of the previous one, so its sample 0 is the previous buffer's len - full.
std::vector<ADSBMessage> ADSBProcessor::processBlock(const float* blockIq, int blockLen) {
    blockLen = std::min(blockLen, blockSize);
    if (blockLen <= 0 || magU16Buf.empty()) return {};
    const bool filtering = needsFilter_ && filterEnabled.load(std::memory_order_relaxed) && lpfTaps_ > 0 &&
                           !iDeinterleaved.empty();

    // Put the previous block's unscanned tail (and the filter's history) in front of this one.
    const int full = decoder.fullFrameSamples();
    // The filter yields taps - 1 fewer outputs than it takes in, so that many more raw samples are
    // carried. With 17 taps the carry is full + 16, and the filtered carry is again exactly full
    // samples long.
    const int wantCarry = std::min(full + (filtering ? lpfTaps_ - 1 : 0), maxCarry_);
    if (filtering != carryFiltered_) carryLen_ = 0;  // the alignment changed: start afresh
    // Without a carry no frame can be seen twice, so there is nothing to compare with.
    if (carryLen_ == 0) previousFrames_.clear();
    // All or nothing: a shorter carry would shift sample 0, and nextFirstStart_, counted from len
    // - full of the previous buffer, would point to the wrong place.
    const int carry = carryLen_ >= wantCarry ? wantCarry : 0;
    const int firstStart = carry > 0 ? nextFirstStart_ : 0;
    carryFiltered_ = filtering;
    uint16_t* m16 = magU16Buf.data.get();
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    int len = 0;
    const float* iq = nullptr;  // the complex samples behind m16, when kept
    if (!filtering) {
        // The tail of the previous block's magnitudes moves to the front, the new block's
        // magnitudes go behind it.
        std::memmove(m16, m16 + previousLen_ - carry, static_cast<size_t>(carry) * sizeof(uint16_t));
        float* work = nullptr;  // the complex samples go behind their carry on the way
        if (keepIq_) {
            work = workIq_.data.get();
            std::memmove(work, work + 2 * (previousLen_ - carry), 2 * static_cast<size_t>(carry) * sizeof(float));
            iq = work;
        }
        iqToU16(blockIq, blockLen, m16 + carry, lo, hi, work ? work + 2 * carry : nullptr);
        len = carry + blockLen;
        carryLen_ = std::min(len, maxCarry_);
    } else {
        float* work = workIq_.data.get();
        std::copy_n(carryIq_.data.get() + 2 * (carryLen_ - carry), 2 * carry, work);
        std::copy_n(blockIq, 2 * blockLen, work + 2 * carry);
        const int n = carry + blockLen;
        const int keep = std::min(n, maxCarry_);
        // Saves the raw tail now, because the filter loop below overwrites work with its output.
        // Keeping filtered samples instead would filter them twice in the next block.
        std::copy_n(work + 2 * (n - keep), 2 * keep, carryIq_.data.get());
        carryLen_ = keep;
        const int taps = lpfTaps_;
        len = n - taps + 1;
        // Too few samples for even one output: 17 taps need 17 samples.
        if (len < 1) {
            previousLen_ = 0;
            return {};
        }
        float* iIn = iDeinterleaved.data.get();
        float* qIn = qDeinterleaved.data.get();
        // The filter reads from these split copies, which is what allows its output to go into
        // work.
        for (int k = 0; k < n; ++k) {
            iIn[k] = work[2 * k];
            qIn[k] = work[2 * k + 1];
        }
        // Only outputs whose taps all lie inside the work buffer; filtered I/Q go back into the
        // work buffer, interleaved, for the magnitude step.
        const float* c = lpfCoeffs_.data();
        for (int k = 0; k < len; ++k) {
            float yi = 0.0f, yq = 0.0f;
            for (int j = 0; j < taps; ++j) {
                yi += iIn[k + j] * c[taps - 1 - j];
                yq += qIn[k + j] * c[taps - 1 - j];
            }
            work[2 * k] = yi;
            work[2 * k + 1] = yq;
        }
        iqToU16(work, len, m16, lo, hi);
        iq = work;
    }
    previousLen_ = len;
    lastMagMin_ = lo;
    lastMagMax_ = hi;
    haveMagRange_ = true;

    // Frames starting in the last fullFrameSamples are left to the next block, which sees
    // them whole behind its carry.
    const int scanEnd = len - full;
    const ADSBDecoderMode mode = decoderMode.load(std::memory_order_relaxed);
    std::vector<ADSBMessage> fromPreamble, fromScan;
    if (mode != ADSBDecoderMode::crc) {
        fromPreamble = decoder.detectAndDecode(m16, len, firstStart, iq);
        // Already in the next buffer's coordinates: a scan that stopped at len - full + 30 gives
        // 30, and the next block begins its candidates there.
        nextFirstStart_ = decoder.carryOverStart();
    } else {
        nextFirstStart_ = 0;
    }
    if (mode == ADSBDecoderMode::preamble) return dropSeamRepeats(std::move(fromPreamble));
    // With a carry, starts before sample 0 belonged to the previous block's range, which ended at
    // its scanEnd, the same point in time. Without one, INT_MIN also admits a frame whose preamble
    // began before the buffer.
    fromScan = decoder.detectByCRC(m16, len, scanEnd, carry > 0 ? 0 : INT_MIN);
    if (mode == ADSBDecoderMode::crc) return dropSeamRepeats(std::move(fromScan));
    std::set<uint64_t> keysP, keysC;
    for (const auto& m : fromPreamble) keysP.insert(dedupKey(m));
    for (const auto& m : fromScan) keysC.insert(dedupKey(m));
    int64_t both = 0, crcOnly = 0;
    // The three counters count distinct keys per block, not messages. With 5 preamble keys, 4 scan
    // keys and 3 shared, both grows by 3, CRC-only by 1 and preamble-only by 2.
    for (uint64_t k : keysC) (keysP.count(k) ? both : crcOnly) += 1;
    bothCount_.fetch_add(both, std::memory_order_relaxed);
    crcOnlyCount_.fetch_add(crcOnly, std::memory_order_relaxed);
    preambleOnlyCount_.fetch_add(static_cast<int64_t>(keysP.size()) - both, std::memory_order_relaxed);
    // The scan's additions go behind the preamble detector's messages, so the merged list is not
    // in order of time.
    for (auto& m : fromScan) {
        if (!keysP.count(dedupKey(m))) fromPreamble.push_back(std::move(m));
    }
    return dropSeamRepeats(std::move(fromPreamble));
}

// The two detectors place a frame that starts right at the seam to within a sample, so one of
// them may report it in the block before and the other in this one. The same 112 bits twice in
// 30 ms are that one transmission (an aircraft repeats a squitter after 0.2 s at the soonest).
std::vector<ADSBMessage> ADSBProcessor::dropSeamRepeats(std::vector<ADSBMessage> messages) {
    // Collected before the erase, so a frame dropped here is still remembered for the next block.
    // The comparison is with the previous block alone; equal frames within one block all stay.
    // Call once per block, as each call replaces previousFrames_.
    std::vector<std::vector<uint8_t>> found;
    for (const auto& m : messages) found.push_back(m.bytes);
    std::erase_if(messages, [&](const ADSBMessage& m) {
        return std::find(previousFrames_.begin(), previousFrames_.end(), m.bytes) != previousFrames_.end();
    });
    previousFrames_ = std::move(found);
    return messages;
}

// Holds the lock for the whole batch, so getAircraft() sees the table before or after a block's
// messages but not in between.
void ADSBProcessor::applyMessages(const std::vector<ADSBMessage>& messages, TimePoint now) {
    if (messages.empty()) return;
    std::lock_guard lock(aircraftLock);  // before the Beast client lock, never after
    for (const auto& m : messages) {
        _messageCount.fetch_add(1, std::memory_order_relaxed);
        ++_messageRateCount;
        updateTable(m, now);
        beastServer.pushFrame(m.bytes, m.msgBits, m.signalLevel);
    }
}

// The caller holds aircraftLock. A message carries only some of the fields, so each is overwritten
// only when present and the others keep their last known value.
void ADSBProcessor::updateTable(const ADSBMessage& m, TimePoint now) {
    auto [it, inserted] = aircraft.try_emplace(m.icao);
    ADSBAircraft& a = it->second;
    if (inserted) a.icao = m.icao;
    a.lastSeen = now;
    a.messages += 1;
    // An empty callsign does not replace one received earlier.
    if (m.callsign && !m.callsign->empty()) a.callsign = m.callsign;
    if (m.altitude) a.altitude = m.altitude;
    if (m.speed) a.speed = m.speed;
    if (m.heading) a.heading = m.heading;
    if (m.verticalRate) a.verticalRate = m.verticalRate;
    if (m.squawk) a.squawk = m.squawk;
    // Type codes 9 to 18 and 20 to 22 are airborne positions; 19 is velocity and has no CPR
    // fields. One message holds only the even or the odd half, so each is stored with its time and
    // decodeCPR() is tried on the pair after every update.
    if (m.meType >= 9 && m.meType <= 22 && m.meType != 19) {
        if (!m.cprOddFlag) {
            a.evenCPRLat = m.cprLat;
            a.evenCPRLon = m.cprLon;
            a.evenCPRTime = now;
        } else {
            a.oddCPRLat = m.cprLat;
            a.oddCPRLon = m.cprLon;
            a.oddCPRTime = now;
        }
        decoder.decodeCPR(a);
    }
}

void ADSBProcessor::status(TimePoint now) {
    size_t count = 0;
    {
        std::lock_guard lock(aircraftLock);
        const TimePoint cutoff = now - kAircraftTimeout;
        // An aircraft last heard exactly 60 s ago is removed too.
        std::erase_if(aircraft, [&](const auto& entry) { return entry.second.lastSeen <= cutoff; });
        count = aircraft.size();
    }
    const double elapsed = std::chrono::duration<double>(now - _lastRateTime).count();
    // Keeps the divisor at a second or more; a shorter interval goes on counting towards the next
    // call. The rate is cut to a whole number: 37 messages in 5 s show as 7.
    if (elapsed >= 1.0) {
        messageRate_.store(static_cast<int>(_messageRateCount / elapsed), std::memory_order_relaxed);
        _messageRateCount = 0;
        _lastRateTime = now;
    }
    const ADSBDecoderMode mode = decoderMode.load(std::memory_order_relaxed);
    logf("ADSB [{}]: scanned {}M samples, preambles {}, CRC pass {} fail {}, CRC-scan {}, aircraft {}, msgs {}/s",
         rawValue(mode), decoder.debugSamplesScanned() / 1'000'000, decoder.debugPreambleCandidates(),
         decoder.debugCRCPassed(), decoder.debugCRCFailed(), decoder.debugCRCScanMessages(), count,
         messageRate_.load(std::memory_order_relaxed));
    if (mode == ADSBDecoderMode::both) {
        logf("ADSB dedup: preamble-only {}, CRC-only {}, both {}", preambleOnlyCount(), crcOnlyCount(), bothCount());
    }
    // The range is that of the latest block alone, taken before clamping, so it can read above
    // 65535.
    if (haveMagRange_) logf("ADSB: mag range {:.0f}–{:.0f} (UInt16 scale)", lastMagMin_, lastMagMax_);
}

}  // namespace bm
