#pragma once
// Finds Mode S downlink frames in blocks of 16-bit magnitudes (1 Mbit/s PPM at 1090 MHz) and
// decodes the extended squitters among them. Two detectors: a template test on the four-pulse
// preamble, and a preamble-less scan that slides a 24-bit CRC register along bits sliced at every
// sample phase. Keeps nothing of a block between calls; used by one thread at a time.

#include "decoders/adsb/adsb_aircraft.h"
#include "decoders/adsb/adsb_message.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bm {

class ADSBDecoder final {
public:
    const int longMsgBits = 112;
    const int shortMsgBits = 56;

    ADSBDecoder();
    ADSBDecoder(const ADSBDecoder&) = delete;
    ADSBDecoder& operator=(const ADSBDecoder&) = delete;

    // Derives the sample layout for the rate (samples per second, > 0) and logs it. Must run
    // before either detector.
    void configure(double sampleRate);

    // Preamble detection over one block; messages in block order. Candidates are tried from
    // firstStart on (a block that repeats the unscanned tail of the previous one passes
    // carryOverStart() of that call, so a frame is never found twice).
    std::vector<ADSBMessage> detectAndDecode(const uint16_t* magnitude, int count, int firstStart = 0);
    // Where the last detectAndDecode stopped, counted from count - fullFrameSamples: the
    // firstStart for a next block that begins with those fullFrameSamples samples again.
    int carryOverStart() const { return carryOverStart_; }
    // CRC scan over one block; messages by sample phase, then position. Only frames whose
    // preamble would start in [beginStart, endStart) are reported (default: all), in the same
    // coordinates as the preamble detector's candidates.
    std::vector<ADSBMessage> detectByCRC(const uint16_t* magnitude, int count, int endStart = INT_MAX,
                                         int beginStart = INT_MIN);

    // Global CPR decoding of an even/odd pair (DO-260A Annex A); writes latitude and longitude
    // on success.
    bool decodeCPR(ADSBAircraft& aircraft) const;

    // Number of longitude zones at a latitude (degrees), 1..59.
    int cprNL(double lat) const;

    // Counters only grow; read from other threads as statistics.
    int64_t debugSamplesScanned() const { return debugSamplesScanned_.load(std::memory_order_relaxed); }
    int64_t debugPreambleCandidates() const { return debugPreambleCandidates_.load(std::memory_order_relaxed); }
    int64_t debugCRCPassed() const { return debugCRCPassed_.load(std::memory_order_relaxed); }
    int64_t debugCRCFailed() const { return debugCRCFailed_.load(std::memory_order_relaxed); }
    int64_t debugCRCScanMessages() const { return debugCRCScanMessages_.load(std::memory_order_relaxed); }

    int samplesPerBit() const { return samplesPerBit_; }
    double samplesPerBitExact() const { return samplesPerBitExact_; }
    int preambleSamples() const { return preambleSamples_; }
    int fullFrameSamples() const { return fullFrameSamples_; }
    uint32_t crcUndoConstant() const { return crcUndoConstant_; }
    uint32_t crcTableEntry(int j) const { return crcTable_[j]; }

    static constexpr uint32_t crcPoly = 0x1FFF409;  // G(x) with its x^24 term

    // Exposed for tests and tools: the Mode S parity check (0 for an intact DF 17/18 frame) and
    // the field decoding of one frame.
    uint32_t modesChecksum(const std::vector<uint8_t>& bytes, int bits) const;
    std::optional<ADSBMessage> decodeModeSMessage(const std::vector<uint8_t>& bytes, int df,
                                                  int msgBits) const;

private:
    std::optional<std::string> decodeCallsign(const std::vector<uint8_t>& bytes) const;
    std::optional<int> decodeAC12(const std::vector<uint8_t>& bytes) const;
    void decodeCPRFields(const std::vector<uint8_t>& bytes, ADSBMessage& message) const;
    void decodeVelocity(const std::vector<uint8_t>& bytes, ADSBMessage& message) const;

    int bitOffset(int k) const;  // round(k * r)
    int sliceBit(const uint16_t* mag, int position) const;
    // Slices 112 bits whose data start at the fractional sample time `start`, comparing the
    // integrated magnitude of each half bit. Returns false when the DF is not 17 or 18.
    bool sliceFrameAt(const uint16_t* mag, double start, std::vector<uint8_t>& bytes,
                      std::array<double, 112>& margins) const;
    void buildPrefix(const uint16_t* mag, int count);
    std::vector<ADSBMessage> detectByCRCFractional(const uint16_t* magnitude, int count, int endStart,
                                                   int beginStart);

    int samplesPerBit_ = 2;
    double samplesPerBitExact_ = 2.0;
    int preambleSamples_ = 16;
    int fullFrameSamples_ = 242;
    int p0Idx = 0, p1Idx = 2, p2Idx = 7, p3Idx = 9;
    int g01Idx = 1, g12Idx = 3, gMid1Idx = 4, gMid2Idx = 5, gMid3Idx = 6, g23Idx = 8, gAfterIdx = 10,
        gTrailIdx = 11;
    // The same template for frames starting a quarter and half a sample later, tried at rates
    // that are not a whole number of samples per bit (order: p0 p1 p2 p3 g01 g12 gMid1 gMid2
    // gMid3 g23 gAfter gTrail).
    static constexpr double kLateStarts[2] = {0.5, 0.25};
    std::array<std::array<int, 12>, 2> lateTemplates_{};
    uint32_t crcUndoConstant_ = 0;
    std::atomic<int64_t> debugSamplesScanned_{0};
    std::atomic<int64_t> debugPreambleCandidates_{0};
    std::atomic<int64_t> debugCRCPassed_{0};
    std::atomic<int64_t> debugCRCFailed_{0};
    std::atomic<int64_t> debugCRCScanMessages_{0};
    std::array<char, 64> aisCharset{};
    std::array<uint32_t, 112> crcTable_{};
    std::vector<std::pair<double, int>> nlThresholds;
    std::array<int, 112> frameBitOffsets_{};  // round(k * r) for one long frame
    std::vector<uint8_t> scanBits_;           // CRC-scan scratch, reused between blocks
    int carryOverStart_ = 0;
    // Syndrome of each single flipped bit after the DF field (bits 5..111), sorted, for
    // one-bit repair of a frame whose preamble was seen.
    std::vector<std::pair<uint32_t, int>> singleBitSyndromes_;
    // Repairs only when the bit the syndrome names is among the least certain decisions of the
    // slice (margins), which a real one-bit error nearly always is and noise rarely is.
    bool repairSingleBit(std::vector<uint8_t>& bytes, const std::array<double, 112>& margins) const;
    std::array<double, 112> margins_{};       // |A - B| of each bit of the last slice
    std::array<double, 112> retryMargins_{};
    // Preamble energy check for frames found by the fractional CRC scan.
    bool preambleLooksReal(const uint16_t* mag, double frameStart) const;
    std::vector<uint64_t> prefix_;            // running sums of the block's magnitudes
};

}  // namespace bm
