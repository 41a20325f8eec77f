#pragma once
// Radio Data System decoder for the 57 kHz subcarrier of a wide-FM multiplex: mixes the
// subcarrier to zero, decimates it to 6…12 kHz, locks a carrier loop, correlates with the
// biphase symbol, recovers the 1187.5 Hz bit clock, finds the 26-bit blocks by their syndromes
// (with burst correction) and interprets groups 0A/0B (station name) and 2A/2B (radio text).
// `process` runs on the demodulation thread; the text getters may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

class RdsDecoder {
public:
    static constexpr int kMaxHBStages = 12;

    // Sets the chain up for discriminator output at `demodRate` (S/s) and clears the texts.
    void configure(double demodRate);
    // k discriminator values at demodRate.
    void process(const float* x, std::size_t k);

    // One decoded bit (0 or 1) into the block synchroniser.
    void processNewRdsBit(int bit);
    void decodeRdsGroup(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);
    void decodePICode(std::uint16_t pi);

    std::string stationName() const;
    std::string radioText() const;
    std::string programType() const;
    std::string callSign() const;

    double rdsRate() const { return rdsRate_; }
    int decimFactor() const { return rdsDecimFactor_; }
    int numHBStages() const { return rdsNumHBStages_; }
    int matchLen() const { return rdsMatchLen_; }
    long groupsDecoded() const { return rdsGroupsDecoded_; }
    int decodeState() const { return rdsDecodeState_; }

    // Syndrome of the 26 newest bits of `bits` (bit 25 the oldest).
    static std::uint32_t syndrome(std::uint32_t bits);
    static std::string_view programTypeName(int code);

private:
    void decodePSText(std::uint16_t b, std::uint16_t d);
    void decode64RadioText(std::uint16_t b, std::uint16_t c, std::uint16_t d);
    void decode32RadioText(std::uint16_t b, std::uint16_t d);
    void publishRadioText();
    void setText(std::string& field, std::string value);
    void storeBlock(std::uint16_t word);

    double rdsRate_ = 0;
    int rdsDecimFactor_ = 1;
    double rdsNcoPhase_ = 0, rdsNcoRadPerSample_ = 0;
    int rdsNumHBStages_ = 0;
    std::array<std::array<float, 10>, kMaxHBStages> rdsHBDelayRe_{}, rdsHBDelayIm_{};
    std::vector<float> rdsDecimBufRe_, rdsDecimBufIm_, rdsDecimBuf2Re_, rdsDecimBuf2Im_;
    long rdsGroupsDecoded_ = 0;
    float rdsLPStateRe_[2] = {0, 0}, rdsLPStateIm_[2] = {0, 0};
    float rdsLPB_[3] = {0, 0, 0}, rdsLPA_[2] = {0, 0};
    double rdsPllPhase_ = 0, rdsPllFreq_ = 0, rdsPllAlpha_ = 0, rdsPllBeta_ = 0;
    double rdsPllFreqHiLimit_ = 0, rdsPllFreqLoLimit_ = 0;
    std::vector<float> rdsMatchCoef_, rdsMatchBuf_;
    int rdsMatchLen_ = 0, rdsMatchBufPos_ = 0;
    float rdsSyncStateZ1_ = 0, rdsSyncStateZ2_ = 0;
    float rdsSyncB0_ = 0, rdsSyncA1_ = 0, rdsSyncA2_ = 0;
    float rdsLastSync_ = 0, rdsLastSyncSlope_ = 0, rdsLastData_ = 0;
    int rdsLastBit_ = 0;
    std::uint32_t rdsInBitStream_ = 0;
    int rdsCurrentBlock_ = 0, rdsCurrentBitPos_ = 0, rdsDecodeState_ = 0, rdsBGroupOffset_ = 0;
    int rdsBlockErrors_ = 0;
    std::array<std::uint16_t, 4> rdsBlockData_{};

    mutable std::mutex rdsLock_;  // the four published texts
    std::string rdsStationName_, rdsRadioText_, rdsProgramType_, rdsCallSign_;

    std::array<char, 8> rdsPSText_{};
    std::array<char, 64> rdsRTText_{};
    int rdsLastABBit_ = -1, rdsLastPrgType_ = -1;
    std::uint16_t rdsLastPICode_ = 0;
    int rdsRTMaxPos_ = -1;
};

}  // namespace bm
