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
    // carryOverStart() of that call, so a frame is never found twice). iq, when given, holds
    // the count complex samples (interleaved I, Q) the magnitudes were taken from: frames
    // between samples are then read coherently.
    std::vector<ADSBMessage> detectAndDecode(const uint16_t* magnitude, int count, int firstStart = 0,
                                             const float* iq = nullptr);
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
    // Running magnitude sum up to the fractional time x (x >= 0), from prefix_.
    double sumTo(const uint16_t* mag, double x) const {
        const long j = static_cast<long>(x);
        return static_cast<double>(prefix_[static_cast<size_t>(j)]) + (x - static_cast<double>(j)) * mag[j];
    }

    // The fractional slices again in exact integer arithmetic: a time is a whole sample and a
    // remainder in units of 1/unit sample, with a unit that makes every time they use exact.
    // Where two integrals are too close for floating point to order them for sure, the
    // decision is taken in floating point as above, so both ways give the same bits.
    struct FracPos {
        long j = 0;
        int64_t rem = 0;
    };
    struct FracSteps {
        int64_t unit = 1;
        FracPos bit, half;       // one bit (1 us) and half of one
        int64_t phaseUnits = 0;  // CRC scan: spacing of the sample phases
        FracPos advance(FracPos p, FracPos step) const {
            p.j += step.j;
            p.rem += step.rem;
            if (p.rem >= unit) {
                p.rem -= unit;
                ++p.j;
            }
            return p;
        }
        // Within 0.01 of a magnitude unit: far beyond any rounding of the floating-point sums,
        // and below the smallest non-zero exact difference at the usual rates.
        bool nearTie(int64_t difference) const {
            return static_cast<uint64_t>(difference + tieLimit) <= static_cast<uint64_t>(2 * tieLimit);
        }
        int64_t tieLimit = 0;  // unit / 100
    };
    // One retry of a preamble candidate, relative to the candidate's sample: the edges of the
    // preamble pulses and of the quiet stretch, and the data start.
    struct RetryLayout {
        long frameStartSample = 0;
        std::array<FracPos, 8> preamble{};  // start and end of pulses 0..3 (the quiet is 3..4)
        FracPos dataStart;
    };
    static FracPos fracPos(int64_t units, int64_t unit);
    // Running magnitude sum up to x, times the unit.
    int64_t sumAt(const uint16_t* mag, FracPos x, int64_t unit) const {
        return static_cast<int64_t>(prefix_[static_cast<size_t>(x.j)]) * unit + x.rem * mag[x.j];
    }
    // sliceFrameAt's bits for retry `at` of candidate i (`start` its data start as a time).
    bool sliceRetry(const uint16_t* mag, long i, const RetryLayout& at, double start,
                    std::vector<uint8_t>& bytes) const;
    // preambleLooksReal for retry `at` of candidate i (`frameStart` its frame start as a time).
    bool retryPreambleLooksReal(const uint16_t* mag, long i, const RetryLayout& at, double frameStart) const;
    void buildPrefix(const uint16_t* mag, int count);
    // The layout for the rate, without the log lines of configure().
    void setLayout(double sampleRate);
    // Between samples (a frame starting near half a sample at 2 MS/s) a sample straddles two
    // half bits and the half-bit integrals no longer separate the bits. These read the frame as
    // a sequence instead: the preamble gives the start and pulse amplitude (least squares over
    // starts in [from, to]), then a two-state Viterbi search finds the bits whose expected
    // sample magnitudes fit best. Need at least two samples per bit.
    // noisePower: the mean square magnitude of the preamble's quiet samples.
    bool fitPreamble(const uint16_t* mag, int count, double from, double to, double& start,
                     double& amplitude, double& noisePower) const;
    // Also gives how much worse the best sequence with each bit flipped fits (margins).
    bool sliceSequence(const uint16_t* mag, int count, double frameStart, double amplitude, double noisePower,
                       std::vector<uint8_t>& bytes, std::array<double, 112>& margins) const;
    // sliceSequence on the complex samples: the carrier's phase and amplitude come from the sum
    // of the frame's samples (a PPM frame has one pulse per bit whatever the bits, so the sum
    // does not depend on them), and each sample is compared along that phase. Magnitudes fold
    // the noise of quiet samples into a positive level and lose the sign of its in-phase part;
    // here the levels 0, half and whole pulse stay apart by their full distance. steady: the
    // frame with the carrier's rotation taken out (removeCarrierRotation).
    struct SampleSpan {  // samples [first, end) of the block, interleaved I, Q, from data
        const float* data = nullptr;
        long first = 0, end = 0;
    };
    bool sliceSequenceCoherent(const SampleSpan& steady, double frameStart, std::vector<uint8_t>& bytes,
                               std::array<double, 112>& margins) const;
    // Transponders are up to 100 kHz off their frequency: the carrier turns many times across a
    // frame. carrierTurn measures its rotation per sample (radians) from the samples of the
    // frame starting near frameStart; removeCarrierRotation refines that measure and returns the
    // frame's samples, and a few around them, turned back by it. Need two samples per bit.
    // steadiness: how far the products of samples one or two apart agree, |sum| over the
    // samples' power (the better of the two): about 0.3 to 0.6 for a frame from 6 dB up, 0.065
    // rms in noise. Below kSteadyCarrier (noise about 1 time in 500) the candidate is not read
    // coherently.
    struct CarrierTurn {
        double perSample = 0.0;
        double steadiness = 0.0;
    };
    static constexpr double kSteadyCarrier = 0.17;
    std::pair<long, long> carrierSpan(int count, double frameStart) const;
    // perSample is measured only when the steadiness reaches measureFrom (NaN otherwise).
    CarrierTurn carrierTurn(const float* iq, int count, double frameStart, double measureFrom) const;
    SampleSpan removeCarrierRotation(const float* iq, int count, double frameStart, double turn);
    std::vector<float> steadyIq_;
    // With the bits a sequence slice read (right or nearly so), the whole frame's pulses fit the
    // start and amplitude far better than the preamble's four: least squares over starts within
    // `reach` samples of `start`. False when nothing fits.
    bool refitFromBits(const uint16_t* mag, int count, const std::vector<uint8_t>& bytes, double reach, double& start,
                       double& amplitude) const;
    // Flips up to three of the eight least certain bits after the DF field until the parity
    // holds; false (bytes unchanged) when none does.
    bool repairLeastCertain(std::vector<uint8_t>& bytes, const std::array<double, 112>& margins) const;
    class SquitterWindows {
    public:
        // From n bits packed 64 to a word, first bit most significant, with two words of
        // zeros after them.
        SquitterWindows(const uint64_t* words, int n, const ADSBDecoder& decoder)
            : n_(n), decoder_(&decoder), words_(words) {}
        // Packs n one-byte bits into words.
        static const uint64_t* pack(const uint8_t* bits, int n, std::vector<uint64_t>& words);
        // The 14 bytes of the window at w.
        void bytesAt(int w, std::vector<uint8_t>& bytes) const;
        int first() { return scanFrom(0); }
        // The next window after w, or after the frame at w once skipFrame(w) was called; -1 at
        // the end.
        int next(int w) { return scanFrom(w + (skipped_ ? (skipped_ = false, 112) : 1)); }
        void skipFrame(int) { skipped_ = true; }

    private:
        int scanFrom(int w);
        uint32_t syndrome(int w, const ADSBDecoder& decoder) const;
        uint64_t bitsAt(int pos) const {  // 64 bits from pos, first bit most significant
            const uint64_t* p = words_ + (pos >> 6);
            const int shift = pos & 63;
            return shift == 0 ? p[0] : (p[0] << shift) | (p[1] >> (64 - shift));
        }
        int n_;
        const ADSBDecoder* decoder_;
        const uint64_t* words_;
        bool skipped_ = false;
    };
    std::vector<uint64_t> scanWords_;  // the CRC scan's bits, packed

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
    // Fractional retries of a candidate's data start, in samples.
    static constexpr double kRetryOffsets[9] = {0.0, -0.25, 0.25, -0.5, 0.5, -0.75, 0.75, -1.0, 1.0};
    // By late start (none, then kLateStarts) and retry.
    std::array<std::array<RetryLayout, 9>, 3> retryLayouts_{};
    FracSteps retrySteps_, scanSteps_;
    int scanPhases_ = 2;
    int64_t scanLatticeUnits_ = 1;   // spacing of the times the CRC scan slices at
    std::vector<int64_t> scanSums_;  // running sums at those times, in scan units
    std::array<std::array<int, 12>, 2> lateTemplates_{};
    // At a whole number of samples per bit: the template for a frame starting half a sample
    // after the candidate, where each pulse covers two samples by half.
    std::array<int, 12> halfTemplate_{};
    uint32_t crcUndoConstant_ = 0;
    std::atomic<int64_t> debugSamplesScanned_{0};
    std::atomic<int64_t> debugPreambleCandidates_{0};
    std::atomic<int64_t> debugCRCPassed_{0};
    std::atomic<int64_t> debugCRCFailed_{0};
    std::atomic<int64_t> debugCRCScanMessages_{0};
    std::array<char, 64> aisCharset{};
    std::array<uint32_t, 112> crcTable_{};
    std::array<std::array<uint32_t, 256>, 11> crcByteTable_{};  // crcTable_ by data byte and value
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
    // Whether the syndrome of the bytes names one bit that repairSingleBit might flip.
    bool syndromeNamesOneBit(const std::vector<uint8_t>& bytes) const;
    std::array<double, 112> margins_{};       // |A - B| of each bit of the last slice
    std::array<double, 112> retryMargins_{};
    // Where the preamble's pulses and quiet samples lie from floor(frameStart), by the start's
    // fraction of a sample (at fortieths of a sample they are kept).
    struct PreambleLayout {
        std::array<std::pair<long, double>, 16> pulse{};  // sample and the pulse's cover of it
        size_t pulses = 0;
        std::array<long, 24> quiet{};  // wholly quiet samples: 1.5-3.5 us, then 5-8 us
        size_t quiets = 0, firstQuiets = 0;
        long span = 0;  // the samples the preamble may touch end before floor(frameStart) + span
        double frac = 0.0;
        bool valid = false;
    };
    // (Kept layouts are looked up inline; buildPreambleLayout works one out into l.)
    inline const PreambleLayout& preambleLayout(double frameStart) const;
    [[gnu::noinline]] const PreambleLayout& buildPreambleLayout(double frac, PreambleLayout& l) const;
    mutable std::array<PreambleLayout, 40> layouts_{};
    mutable PreambleLayout offGridLayout_;
    // preambleLooksReal measured so that a frame between samples passes as one on them: the
    // pulse level is the least-squares fit of the samples each pulse covers (a pulse shared by
    // two samples is not taken for half a pulse), the quiet level the mean of the samples wholly
    // between pulses 2 and 3 (none of them holds part of a pulse). The same test as
    // preambleLooksReal for a frame that starts on a sample.
    // l: preambleLayout(frameStart).
    bool preamblePulsesStandOut(const uint16_t* mag, int count, double frameStart, const PreambleLayout& l) const;
    // The preamble pulses summed as complex samples (each weighted by how much of it they cover)
    // against the mean power of the quiet samples: one carrier under all four pulses, turned
    // back by its rotation, adds up; noise of random phase mostly cancels. The sum's power per unit weight must exceed
    // kCoherentPreamble times the quiet mean: a frame at 12 dB does by two to four times, noise
    // seldom does, and only what passes is fitted and read as a sequence.
    static constexpr double kCoherentPreamble = 16.0;
    // turn(): the carrier's rotation per sample, taken out of the pulses (NaN: not steady, no
    // pass); asked only when the pulses could pass in phase and also() holds.
    template <class Turn, class Also>
    bool preambleCoherent(const float* iq, int count, double frameStart, const PreambleLayout& l, Turn turn,
                          Also also) const;
    // Preamble energy check for frames found by the fractional CRC scan.
    bool preambleLooksReal(const uint16_t* mag, double frameStart) const;
    std::vector<uint64_t> prefix_;            // running sums of the block's magnitudes
};

}  // namespace bm
