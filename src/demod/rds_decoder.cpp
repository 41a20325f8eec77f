/*
 * Turns FM discriminator samples into the four published RDS texts. configure must run first,
 * because process returns at once while no halving stage is set. process recovers one bit at a
 * time and hands it to processNewRdsBit, whose state machine collects four blocks and passes them
 * to decodeRdsGroup. The group decoders fill private character buffers and publish finished
 * strings through setText, which shares rdsLock_ with the getters. The signal, synchroniser and
 * buffer state has no lock, so calls that change it must not overlap.
 */
#include "demod/rds_decoder.h"

#include "dsp/halfband_tables.h"
#include "platform/log.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace bm {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// process needs twelve entries more than the block length, so blocks of up to 8207 samples fit
// without growing the buffers.
constexpr std::size_t kInitialDecimCapacity = 8219;

// Indexed by block number plus rdsBGroupOffset_ (0 or 4). Only entry 6 differs from its partner 2,
// so an offset of 4 left over from a broken group does no harm to the other blocks.
constexpr std::array<std::uint32_t, 8> kSyndromes = {0x3D8, 0x3D4, 0x25C, 0x258, 0x3D8, 0x3D4, 0x3CC, 0x258};
// Row i is what bit 15 − i adds to the syndrome. Each row is the one before shifted right by one,
// XORed with 0x2DC if a 1 fell out: 0x0B7 gives 0x05B ^ 0x2DC = 0x287.
constexpr std::array<std::uint32_t, 16> kInfoRows = {0x2DC, 0x16E, 0x0B7, 0x287, 0x39F, 0x313, 0x355, 0x376,
                                                      0x1BB, 0x201, 0x3DC, 0x1EE, 0x0F7, 0x2A7, 0x38F, 0x31B};

// Must keep 32 entries, since it is indexed by a five-bit code. An empty name makes the published
// program type empty.
constexpr std::array<std::string_view, 32> kProgramTypes = {
    "",        "News",     "Information", "Sports",      "Talk",          "Rock",           "Classic Rock", "Adult Hits",
    "Soft Rock", "Top 40", "Country",     "Oldies",      "Soft",          "Nostalgia",      "Jazz",         "Classical",
    "R&B",     "Soft R&B", "Language",    "Religious Music", "Religious Talk", "Personality", "Public",     "College",
    "Español", "Música",   "Hip Hop",     "",            "",              "Weather",        "Emergency Test", "ALERT!"};

struct CallEntry {
    std::uint16_t pi;
    const char* letters;
};
// Codes whose letters cannot be computed: 0x9950 is 39248, exactly 26³ above the start of the W
// range, so the arithmetic in decodePICode has run out of letters there. The table is not sorted
// and is searched from end to end.
constexpr CallEntry kCallSigns[] = {
    {0x99A5, "KBW"}, {0x9992, "KOY"}, {0x9978, "WHO"}, {0x99A6, "KCY"}, {0x9993, "KPQ"}, {0x999C, "WHP"},
    {0x9990, "KDB"}, {0x9964, "KQV"}, {0x999D, "WIL"}, {0x99A7, "KDF"}, {0x9994, "KSD"}, {0x997A, "WIP"},
    {0x9950, "KEX"}, {0x9965, "KSL"}, {0x99B3, "WIS"}, {0x9951, "KFH"}, {0x9966, "KUJ"}, {0x997B, "WJR"},
    {0x9952, "KFI"}, {0x9995, "KUT"}, {0x99B4, "WJW"}, {0x9953, "KGA"}, {0x9967, "KVI"}, {0x99B5, "WJZ"},
    {0x9991, "KGB"}, {0x9968, "KWG"}, {0x997C, "WKY"}, {0x9954, "KGO"}, {0x9996, "KXL"}, {0x997D, "WLS"},
    {0x9955, "KGU"}, {0x9997, "KXO"}, {0x997E, "WLW"}, {0x9956, "KGW"}, {0x996B, "KYW"}, {0x999E, "WMC"},
    {0x9957, "KGY"}, {0x9999, "WBT"}, {0x999F, "WMT"}, {0x99AA, "KHQ"}, {0x996D, "WBZ"}, {0x9981, "WOC"},
    {0x9958, "KID"}, {0x996E, "WDZ"}, {0x99A0, "WOI"}, {0x9959, "KIT"}, {0x996F, "WEW"}, {0x9983, "WOL"},
    {0x995A, "KJR"}, {0x999A, "WGH"}, {0x9984, "WOR"}, {0x995B, "KLO"}, {0x9971, "WGL"}, {0x99A1, "WOW"},
    {0x995C, "KLZ"}, {0x9972, "WGN"}, {0x99B9, "WRC"}, {0x995D, "KMA"}, {0x9973, "WGR"}, {0x99A2, "WRR"},
    {0x995E, "KMJ"}, {0x999B, "WGY"}, {0x99A3, "WSB"}, {0x995F, "KNX"}, {0x9975, "WHA"}, {0x99A4, "WSM"},
    {0x9960, "KOA"}, {0x9976, "WHB"}, {0x9988, "WWJ"}, {0x99AB, "KOB"}, {0x9977, "WHK"}, {0x9989, "WWL"},
};

// Received bytes of 0x80 and above pass through rdsChar unchanged and may not form UTF-8. A
// nullopt tells the caller to keep the text published before.
std::optional<std::string> decodeText(const char* s, std::size_t n) {
    if (!validUtf8(std::string_view(s, n))) return std::nullopt;
    return std::string(s, n);
}

char rdsChar(unsigned v) { return v <= 0x20 ? ' ' : static_cast<char>(v); }

// Radio text keeps its terminator (0x0D) so that publishing can end the text there.
char rtChar(unsigned v) { return v == 0x0D ? '\r' : rdsChar(v); }

}  // namespace

// The mask keeps the index within 0…31 for whatever code is passed in.
std::string_view RdsDecoder::programTypeName(int code) { return kProgramTypes[static_cast<std::size_t>(code & 31)]; }

// XORs one row per set bit; bits above 25 are ignored. Bits 25 and 15 alone give 0x200 ^ 0x2DC =
// 0x0DC. Because the sum is linear, a damaged block's syndrome is the expected one XORed with that
// of the error pattern, which the correction in processNewRdsBit relies on.
std::uint32_t RdsDecoder::syndrome(std::uint32_t bits) {
    std::uint32_t s = 0;
    for (int i = 0; i < 10; ++i)  // bits 25…16 → 0x200…0x001
        if (bits & (1u << (25 - i))) s ^= 0x200u >> i;
    for (int i = 0; i < 16; ++i)  // bits 15…0
        if (bits & (1u << (15 - i))) s ^= kInfoRows[static_cast<std::size_t>(i)];
    return s;
}

void RdsDecoder::configure(double demodRate) {
    // This is −2π · 57000 divided by the sample rate; the minus sign shifts the subcarrier down to
    // zero.
    rdsNcoRadPerSample_ = -358141.5625092364 / demodRate;
    rdsNcoPhase_ = 0;

    // Halves at least once, then until the rate is at most 12 kHz or the delay lines run out of
    // stages. From 240000 Hz it takes five halvings to reach 7500 Hz, a factor of 32.
    int k = 0;
    double r = demodRate;
    do {
        ++k;
        r *= 0.5;
    } while (!(r <= 12000.0 || k == kMaxHBStages));
    rdsNumHBStages_ = k;
    rdsDecimFactor_ = 1 << k;
    rdsRate_ = demodRate / rdsDecimFactor_;
    for (auto& d : rdsHBDelayRe_) d.fill(0);
    for (auto& d : rdsHBDelayIm_) d.fill(0);

    // Second-order low-pass at 2400 Hz (15079.64 is 2π · 2400), with all coefficients divided by
    // a0 so that the gain at zero frequency is 1.
    const double w = 15079.644737231007 / rdsRate_;
    const double alpha = std::sin(w) / 1.414, a0 = 1 + alpha;
    rdsLPB_[0] = rdsLPB_[2] = static_cast<float>((1 - std::cos(w)) / 2 / a0);
    rdsLPB_[1] = static_cast<float>((1 - std::cos(w)) / a0);
    rdsLPA_[0] = static_cast<float>(-2 * std::cos(w) / a0);
    rdsLPA_[1] = static_cast<float>((1 - alpha) / a0);
    rdsLPStateRe_[0] = rdsLPStateRe_[1] = rdsLPStateIm_[0] = rdsLPStateIm_[1] = 0;

    // v is 1 Hz expressed in radians per decimated sample. Since 1.999396 is 1.414², beta comes
    // out as v², a loop of about 1 Hz natural frequency, and the frequency term may move 12 Hz
    // either way.
    const double v = kTwoPi / rdsRate_;
    rdsPllAlpha_ = 1.414 * v;
    rdsPllBeta_ = rdsPllAlpha_ * rdsPllAlpha_ / 1.999396;
    rdsPllPhase_ = rdsPllFreq_ = 0;
    rdsPllFreqHiLimit_ = 12 * v;
    rdsPllFreqLoLimit_ = -12 * v;

    // Whole samples per bit, at least 1: 7500 / 1187.5 = 6.3 gives 6 and a filter of 12 taps. The
    // tap times below still use the exact rate.
    const int s = std::max(static_cast<int>(rdsRate_ / 1187.5), 1);
    rdsMatchLen_ = 2 * s;
    rdsMatchCoef_.assign(static_cast<std::size_t>(rdsMatchLen_), 0.0f);
    rdsMatchBuf_.assign(static_cast<std::size_t>(rdsMatchLen_), 0.0f);
    // The taps are antisymmetric about index s, which itself stays 0. At i = s the upper index
    // would be one past the end, so only tap 0 is written.
    for (int i = 1; i <= s; ++i) {
        const double x = i / rdsRate_ * 1187.5;
        const double d1 = 1 / x - 64 * x, d2 = 9 / x - 64 * x;
        // d1 vanishes at x = 1/8 and d2 at x = 3/8; the test avoids dividing by zero there.
        if (std::fabs(d1) > 1e-10 && std::fabs(d2) > 1e-10) {
            const auto c = static_cast<float>(0.75 * std::cos(4 * std::numbers::pi * x) * (1 / d1 - 1 / d2));
            if (std::isfinite(c)) {
                if (s + i < rdsMatchLen_) rdsMatchCoef_[static_cast<std::size_t>(s + i)] = c;
                rdsMatchCoef_[static_cast<std::size_t>(s - i)] = -c;
            }
        }
    }
    rdsMatchBufPos_ = 0;
    rdsSyncStateZ1_ = rdsSyncStateZ2_ = 0;

    // Narrow resonator at the bit rate: 7461.28 is 2π · 1187.5, and dividing by 1000 sets a Q of
    // 500, so it keeps ringing through weak bits.
    const double ws = 7461.2825522757585 / rdsRate_;
    const double as = std::sin(ws) / 1000;
    rdsSyncB0_ = static_cast<float>(as / (1 + as));
    rdsSyncA1_ = static_cast<float>(-2 * std::cos(ws) / (1 + as));
    rdsSyncA2_ = static_cast<float>((1 - as) / (1 + as));

    rdsGroupsDecoded_ = 0;
    rdsLastSync_ = rdsLastSyncSlope_ = rdsLastData_ = 0;
    rdsLastBit_ = 0;
    rdsInBitStream_ = 0;
    rdsCurrentBlock_ = rdsCurrentBitPos_ = rdsDecodeState_ = rdsBGroupOffset_ = rdsBlockErrors_ = 0;
    rdsBlockData_.fill(0);

    rdsPSText_.fill(' ');
    rdsRTText_.fill(' ');
    // −1 matches no program type and no A/B flag, so the first group counts as a change in both.
    rdsLastPrgType_ = -1;
    rdsLastABBit_ = -1;
    rdsLastPICode_ = 0;
    rdsRTMaxPos_ = -1;
    {
        std::lock_guard lock(rdsLock_);
        rdsStationName_.clear();
        rdsRadioText_.clear();
        rdsProgramType_.clear();
        rdsCallSign_.clear();
    }
    // The buffers only ever grow, so a size reached in process survives a new configure. All four
    // have the same size, which is why testing one is enough.
    if (rdsDecimBufRe_.size() < kInitialDecimCapacity) {
        for (auto* b : {&rdsDecimBufRe_, &rdsDecimBufIm_, &rdsDecimBuf2Re_, &rdsDecimBuf2Im_})
            b->assign(kInitialDecimCapacity, 0.0f);
    }
    logf("RDS: initialized at {} Hz (decim {}x from {} Hz), {} samples/bit, matchLen={}", static_cast<long long>(rdsRate_),
         rdsDecimFactor_, static_cast<long long>(demodRate), s, rdsMatchLen_);
}

// A call before configure, or one with fewer samples than the decimation factor, returns before
// any state changes. Block lengths that are multiples of rdsDecimFactor_ keep each halving even,
// so no sample is left over.
void RdsDecoder::process(const float* x, std::size_t k) {
    if (rdsNumHBStages_ < 1 || (k >> rdsNumHBStages_) < 1) return;
    if (rdsDecimBufRe_.size() < k + 12) {
        // Grown outside the hot path's usual size; this block's RDS data is dropped.
        for (auto* b : {&rdsDecimBufRe_, &rdsDecimBufIm_, &rdsDecimBuf2Re_, &rdsDecimBuf2Im_}) b->assign(k + 28, 0.0f);
        return;
    }
    float* re = rdsDecimBufRe_.data();
    float* im = rdsDecimBufIm_.data();
    // The phase is computed from the start of the block rather than summed sample by sample, so
    // rounding errors do not pile up within it.
    for (std::size_t i = 0; i < k; ++i) {
        const double ph = rdsNcoPhase_ + static_cast<double>(i) * rdsNcoRadPerSample_;
        re[i] = static_cast<float>(x[i] * std::cos(ph));
        im[i] = static_cast<float>(x[i] * std::sin(ph));
    }
    // Carries the oscillator on into the next block and keeps the angle small, so that it does not
    // lose precision over a long run.
    rdsNcoPhase_ = std::fmod(rdsNcoPhase_ + static_cast<double>(k) * rdsNcoRadPerSample_, kTwoPi);

    const auto hb = HB11();
    std::size_t m = k;
    // Each stage filters a row made of the ten samples kept from the last block and the m new
    // ones, and saves the row's last ten for the next call. The output can overwrite buf because
    // the filter reads only the copy.
    for (int s = 0; s < rdsNumHBStages_ && m >= 2; ++s) {
        for (int branch = 0; branch < 2; ++branch) {
            float* buf = branch == 0 ? re : im;
            float* row = branch == 0 ? rdsDecimBuf2Re_.data() : rdsDecimBuf2Im_.data();
            auto& delay = branch == 0 ? rdsHBDelayRe_[static_cast<std::size_t>(s)] : rdsHBDelayIm_[static_cast<std::size_t>(s)];
            std::copy(delay.begin(), delay.end(), row);
            std::copy(buf, buf + m, row + 10);
            std::copy(row + m, row + m + 10, delay.begin());
            for (std::size_t j = 0; j < m / 2; ++j) {
                float acc = 0;
                for (std::size_t p = 0; p < 11; ++p) acc += row[2 * j + p] * hb[p];
                buf[j] = acc;
            }
        }
        m /= 2;
    }

    const float b0 = rdsLPB_[0], b1 = rdsLPB_[1], b2 = rdsLPB_[2], a1 = rdsLPA_[0], a2 = rdsLPA_[1];
    for (int branch = 0; branch < 2; ++branch) {
        float* buf = branch == 0 ? re : im;
        float* st = branch == 0 ? rdsLPStateRe_ : rdsLPStateIm_;
        // st carries over between calls, separately for each branch, so block borders leave no
        // step in the filtered signal.
        for (std::size_t i = 0; i < m; ++i) {
            const float xin = buf[i];
            const float y = st[0] + b0 * xin;
            st[0] = st[1] + b1 * xin - a1 * y;
            st[1] = b2 * xin - a2 * y;
            buf[i] = y;
        }
    }

    const int L = rdsMatchLen_;
    if (L > 0) {
        for (std::size_t i = 0; i < m; ++i) {
            // The two data phases lie half a turn apart, so their angle errors cancel on average
            // when they sit at +90° and −90°. With an offset of 0.1 rad the mean error is 0.1 rad,
            // which the loop removes. The data therefore ends up in tim, and that is what feeds
            // the matched filter.
            const double th = rdsPllPhase_;
            const double c = std::cos(th), sn = std::sin(th);
            const auto tre = static_cast<float>(re[i] * c - im[i] * sn);
            const auto tim = static_cast<float>(re[i] * sn + im[i] * c);
            const float err = -std::atan2(tim, tre);
            rdsPllFreq_ = std::clamp(rdsPllFreq_ + rdsPllBeta_ * err, rdsPllFreqLoLimit_, rdsPllFreqHiLimit_);
            rdsPllPhase_ += rdsPllAlpha_ * err + rdsPllFreq_;

            // Circular buffer with the newest sample paired with tap 0. Adding L before the
            // remainder keeps the index from going negative.
            rdsMatchBuf_[static_cast<std::size_t>(rdsMatchBufPos_)] = tim;
            float acc = 0;
            for (int j = 0; j < L; ++j)
                acc += rdsMatchBuf_[static_cast<std::size_t>((rdsMatchBufPos_ - j + L) % L)] * rdsMatchCoef_[static_cast<std::size_t>(j)];
            rdsMatchBufPos_ = (rdsMatchBufPos_ + 1) % L;

            // Squaring removes the sign of the data and leaves a component at the bit rate, which
            // the resonator picks out.
            const float w = acc * acc - rdsSyncA1_ * rdsSyncStateZ1_ - rdsSyncA2_ * rdsSyncStateZ2_;
            const float y = rdsSyncB0_ * (w - rdsSyncStateZ2_);
            rdsSyncStateZ2_ = rdsSyncStateZ1_;
            rdsSyncStateZ1_ = w;

            const float slope = y - rdsLastSync_;
            rdsLastSync_ = y;
            // A slope that turns from rising to falling means the timing wave peaked one sample
            // ago, so the decision uses rdsLastData_, the filter output of that sample. It must be
            // updated after this test.
            if (slope < 0 && slope * rdsLastSyncSlope_ < 0) {
                const int bit = rdsLastData_ >= 0 ? 1 : 0;
                // Bits are sent as changes, so levels 1, 1, 0 yield 0 and then 1. A carrier locked
                // half a turn off inverts both levels and leaves the result the same.
                processNewRdsBit(rdsLastBit_ ^ bit);
                rdsLastBit_ = bit;
            }
            rdsLastData_ = acc;
            rdsLastSyncSlope_ = slope;
        }
    }
    rdsPllPhase_ = std::fmod(rdsPllPhase_, kTwoPi);
}

// Must run before rdsCurrentBlock_ advances, since it uses it both as the index and to recognise
// block B. A block B with bit 11 set makes the next index 2 + 4 = 6.
void RdsDecoder::storeBlock(std::uint16_t word) {
    rdsBlockData_[static_cast<std::size_t>(rdsCurrentBlock_)] = word;
    // Block B's version flag selects C' for the next block; the other blocks clear it.
    rdsBGroupOffset_ = (rdsCurrentBlock_ == 1 && (word & 0x0800)) ? 4 : 0;
}

// State 0 tests for block A at each bit. State 1 wants the next three blocks without error before
// it trusts the alignment. State 2 is locked and corrects errors. State 3 waits out the rest of a
// damaged group while keeping the bit count aligned.
void RdsDecoder::processNewRdsBit(int bit) {
    rdsInBitStream_ = (rdsInBitStream_ << 1) | static_cast<std::uint32_t>(bit & 1);
    // The newest 26 bits hold 16 information bits followed by 10 check bits.
    const auto info = [&] { return static_cast<std::uint16_t>((rdsInBitStream_ >> 10) & 0xFFFF); };
    switch (rdsDecodeState_) {
        case 0:
            if (syndrome(rdsInBitStream_ & 0x3FFFFFF) == 0x3D8) {
                rdsBlockData_[0] = info();
                rdsBGroupOffset_ = 0;
                rdsCurrentBlock_ = 1;
                rdsCurrentBitPos_ = 0;
                rdsDecodeState_ = 1;
            }
            break;
        case 1: {
            if (++rdsCurrentBitPos_ < 26) break;
            rdsCurrentBitPos_ = 0;
            const int idx = rdsCurrentBlock_ + rdsBGroupOffset_;
            // No correction here: a chance match for block A is dropped as soon as one following
            // block fails.
            if (idx > 7 || syndrome(rdsInBitStream_ & 0x3FFFFFF) != kSyndromes[static_cast<std::size_t>(idx)]) {
                rdsDecodeState_ = 0;
                break;
            }
            storeBlock(info());
            if (rdsCurrentBlock_ < 3) {
                ++rdsCurrentBlock_;
            } else {
                decodeRdsGroup(rdsBlockData_[0], rdsBlockData_[1], rdsBlockData_[2], rdsBlockData_[3]);
                rdsCurrentBlock_ = 0;
                rdsBlockErrors_ = 0;
                rdsDecodeState_ = 2;
            }
            break;
        }
        case 2: {
            if (++rdsCurrentBitPos_ < 26) break;
            rdsCurrentBitPos_ = 0;
            const int idx = rdsCurrentBlock_ + rdsBGroupOffset_;
            if (idx > 7) {
                rdsDecodeState_ = 0;
                break;
            }
            // Removing the expected value leaves the syndrome of the errors alone, 0 for a clean
            // block.
            std::uint32_t e = kSyndromes[static_cast<std::size_t>(idx)] ^ syndrome(rdsInBitStream_ & 0x3FFFFFF);
            if (e != 0) {
                // Shifts the syndrome through the code's generator, 0x5B9, while mask walks over
                // information bits 25…10. Once the low five bits are zero, the remaining errors
                // lie within five neighbouring bits and each leading 1 marks a bit to flip. A
                // single error in bit 25 gives e = 0x200: the first step flips it, and nothing is
                // left in the low ten bits.
                std::uint32_t mask = 0x2000000;
                for (int i = 0; i < 16; ++i) {
                    if ((e & 0x200) == 0) {
                        e <<= 1;
                    } else if ((e & 0x1F) == 0) {
                        rdsInBitStream_ ^= mask;
                        e <<= 1;
                    } else {
                        e = (e << 1) ^ 0x5B9;
                    }
                    mask >>= 1;
                }
                // Flipping steps let ones move above bit 9; they are finished with and must not
                // count as a failure.
                e &= 0x3FF;
            }
            if (e == 0) {
                storeBlock(info());
                if (++rdsCurrentBlock_ >= 4) {
                    decodeRdsGroup(rdsBlockData_[0], rdsBlockData_[1], rdsBlockData_[2], rdsBlockData_[3]);
                    rdsCurrentBlock_ = 0;
                    rdsBlockErrors_ = 0;
                }
            } else if (++rdsBlockErrors_ > 5) {
                rdsDecodeState_ = 0;
            } else if (++rdsCurrentBlock_ > 3) {
                rdsCurrentBlock_ = 0;
            } else {
                rdsDecodeState_ = 3;
            }
            break;
        }
        case 3:
            if (++rdsCurrentBitPos_ < 26) break;
            rdsCurrentBitPos_ = 0;
            // Resumes at block A of the next group, so a group with a lost block is never decoded.
            if (++rdsCurrentBlock_ >= 4) {
                rdsCurrentBlock_ = 0;
                rdsDecodeState_ = 2;
            }
            break;
        default: rdsDecodeState_ = 0; break;
    }
}

// rdsLock_ is not recursive, so the caller must not hold it.
void RdsDecoder::setText(std::string& field, std::string value) {
    std::lock_guard lock(rdsLock_);
    field = std::move(value);
}

void RdsDecoder::decodeRdsGroup(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    ++rdsGroupsDecoded_;
    // A new nonzero station code discards half-collected text of the old station. Resetting
    // rdsLastPrgType_ makes the program type below get published again.
    if (a != 0 && a != rdsLastPICode_) {
        rdsPSText_.fill(' ');
        rdsRTText_.fill(' ');
        rdsRTMaxPos_ = -1;
        rdsLastABBit_ = -1;
        rdsLastPrgType_ = -1;
        {
            std::lock_guard lock(rdsLock_);
            rdsStationName_.clear();
            rdsRadioText_.clear();
        }
        decodePICode(a);
        rdsLastPICode_ = a;
    }
    const int pty = (b >> 5) & 31;
    if (pty != rdsLastPrgType_) {
        rdsLastPrgType_ = pty;
        setText(rdsProgramType_, std::string(programTypeName(pty)));
    }
    // Nonzero codes were already stored above, so this runs only when a is 0 after another code.
    // The call sign becomes 0000 while the texts stay.
    if (rdsLastPICode_ != a) {
        decodePICode(a);
        rdsLastPICode_ = a;
    }
    // The top five bits are the group type and its version: 0x2000 gives 4, which is group 2A.
    switch ((b >> 11) & 31) {
        case 0:
        case 1: decodePSText(b, d); break;
        case 4: decode64RadioText(b, c, d); break;
        case 5: decode32RadioText(b, d); break;
        default: break;
    }
}

// Each group brings two of the eight characters; segment 2 fills positions 4 and 5. Publishing on
// segment 0 gives the other segments a round to arrive, and the name goes out with its padding
// spaces.
void RdsDecoder::decodePSText(std::uint16_t b, std::uint16_t d) {
    const int g = b & 3;
    rdsPSText_[static_cast<std::size_t>(2 * g)] = rdsChar(d >> 8);
    rdsPSText_[static_cast<std::size_t>(2 * g + 1)] = rdsChar(d & 0xFF);
    if (g == 0)
        if (auto text = decodeText(rdsPSText_.data(), rdsPSText_.size())) setText(rdsStationName_, std::move(*text));
}

// Called once segment 0 is written but before rdsRTMaxPos_ restarts, so the length is still that
// of the round just finished. A highest position of 19 gives 20 characters, cut shorter by a
// terminator. Blank or undecodable text leaves the published one in place.
void RdsDecoder::publishRadioText() {
    if (rdsRTMaxPos_ < 1) return;
    auto n = static_cast<std::size_t>(std::min(rdsRTMaxPos_ + 1, 64));
    // The text ends at its terminator; the spaces that pad it out to the segment are dropped.
    n = static_cast<std::size_t>(std::find(rdsRTText_.begin(), rdsRTText_.begin() + static_cast<std::ptrdiff_t>(n), '\r') -
                                 rdsRTText_.begin());
    while (n > 0 && rdsRTText_[n - 1] == ' ') --n;
    auto text = decodeText(rdsRTText_.data(), n);
    if (!text) return;
    if (trim(*text, " \t\r\n").empty()) return;
    setText(rdsRadioText_, std::move(*text));
}

void RdsDecoder::decode64RadioText(std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    const int ab = b & 0x10;
    // The sender flips this flag for a new message, so the old characters must go, or a shorter
    // text would keep the tail of a longer one.
    if (ab != rdsLastABBit_) {
        rdsLastABBit_ = ab;
        rdsRTText_.fill(' ');
        rdsRTMaxPos_ = -1;
    }
    const int g = b & 15;
    // g is at most 15, so the last write lands on index 63, the end of the buffer.
    const auto p = static_cast<std::size_t>(4 * g);
    rdsRTText_[p] = rtChar(c >> 8);
    rdsRTText_[p + 1] = rtChar(c & 0xFF);
    rdsRTText_[p + 2] = rtChar(d >> 8);
    rdsRTText_[p + 3] = rtChar(d & 0xFF);
    // The return to segment 0 ends a round: publish first, then restart the position count for the
    // next one.
    if (g >= 1) {
        rdsRTMaxPos_ = std::max(rdsRTMaxPos_, 4 * g + 3);
    } else {
        publishRadioText();
        rdsRTMaxPos_ = 3;
    }
}

void RdsDecoder::decode32RadioText(std::uint16_t b, std::uint16_t d) {
    const int ab = b & 0x10;
    if (ab != rdsLastABBit_) {
        rdsLastABBit_ = ab;
        rdsRTText_.fill(' ');
        rdsRTMaxPos_ = -1;
    }
    const int g = b & 15;
    // Two characters per segment here, so only the first 32 positions are used.
    rdsRTText_[static_cast<std::size_t>(2 * g)] = rtChar(d >> 8);
    rdsRTText_[static_cast<std::size_t>(2 * g + 1)] = rtChar(d & 0xFF);
    if (g >= 1) {
        if (rdsRTMaxPos_ <= 2 * g) rdsRTMaxPos_ = 2 * g + 1;
    } else {
        publishRadioText();
        rdsRTMaxPos_ = 1;
    }
}

// Turns a North American station code into call letters. Codes starting with A are first unpacked:
// 0xA123 becomes 0x1023 and 0xAF12 becomes 0x1200. Results below 0x2000 are shown as the hex
// digits of the code as received.
void RdsDecoder::decodePICode(std::uint16_t pi) {
    std::uint32_t p = pi;
    if ((pi >> 12) == 0xA) {
        if (((pi >> 8) & 0xF) == 0xF)
            p = (static_cast<std::uint32_t>(pi) << 8) & 0xFFFF;
        else
            p = ((pi & 0x0F00u) << 4) | (pi & 0xFFu);
    }
    std::string call;
    if ((p >> 12) == 0x1) {
        call = fmt::format("{:04X}", pi);
    } else {
        if (p >= 0x9950 && p <= 0x9EFF)
            for (const auto& e : kCallSigns)
                if (e.pi == p) call = e.letters;
        if (call.empty()) {
            if (p < 0x1000) {
                call = fmt::format("{:04X}", pi);
            } else {
                // Three base-26 digits after a K or W; the K range ends at 4096 + 26³ = 21672,
                // where W starts. Code 0x5000 gives n = 16384, digits 24, 6 and 4, so KYGE.
                std::uint32_t n;
                if (p >= 21672) {
                    call = "W";
                    n = p - 21672;
                } else {
                    call = "K";
                    n = p - 4096;
                }
                call += static_cast<char>(65 + n / 676);
                call += static_cast<char>(65 + (n % 676) / 26);
                call += static_cast<char>(65 + n % 26);
            }
        }
    }
    setText(rdsCallSign_, std::move(call));
}

// The getters return copies, so the caller's string stays valid when the decoder publishes a new
// one.
std::string RdsDecoder::stationName() const { std::lock_guard lock(rdsLock_); return rdsStationName_; }
std::string RdsDecoder::radioText() const { std::lock_guard lock(rdsLock_); return rdsRadioText_; }
std::string RdsDecoder::programType() const { std::lock_guard lock(rdsLock_); return rdsProgramType_; }
std::string RdsDecoder::callSign() const { std::lock_guard lock(rdsLock_); return rdsCallSign_; }

}  // namespace bm
