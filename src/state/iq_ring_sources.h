#pragma once
// Which sources deliver one IQ ring (what recording, forwarding, the demodulator and the decoders
// read) and, for those that do not, why not. The engine's ring lookup and every refusal that
// names a source without one read this table.

#include "state/settings_enums.h"

#include <array>
#include <cstddef>

namespace bm {

enum class IQRing {
    one,               // a single ring of IQ samples
    none,              // the test signal: drawn, not sampled
    perChannel,        // the multi-channel modes: one ring per channel, no single stream
    audioAndSpectrum,  // the remote receiver: it demodulates itself and sends audio and a spectrum
};

struct IQRingRow {
    SourceType kind;
    IQRing ring;
};

inline constexpr std::array<IQRingRow, kSourceTypeTable.size()> kIQRingTable{{
    {SourceType::testSignal, IQRing::none},
    {SourceType::tesmer, IQRing::one},
    {SourceType::tesmer4CH, IQRing::perChannel},
    {SourceType::tesmer4CHInterleaved, IQRing::perChannel},
    {SourceType::pavlix, IQRing::one},
    {SourceType::pavlix2CH, IQRing::perChannel},
    {SourceType::wenhart, IQRing::one},
    {SourceType::trummock, IQRing::one},
    {SourceType::wavFile, IQRing::one},
    {SourceType::hollowquest, IQRing::audioAndSpectrum},
    {SourceType::plutoSDR, IQRing::one},
    {SourceType::b210, IQRing::one},
    {SourceType::rtlSDR, IQRing::one},
    {SourceType::icR8600, IQRing::one},
    {SourceType::krelby, IQRing::one},
    {SourceType::vrtReceiver, IQRing::one},
}};

// Rows in the order of the kinds, so the lookup is an index.
constexpr bool iqRingTableInKindOrder() {
    for (std::size_t i = 0; i < kIQRingTable.size(); ++i)
        if (static_cast<std::size_t>(kIQRingTable[i].kind) != i) return false;
    return true;
}
static_assert(iqRingTableInKindOrder());

constexpr IQRing iqRingOf(SourceType kind) { return kIQRingTable[static_cast<std::size_t>(kind)].ring; }
constexpr bool hasOneIQRing(SourceType kind) { return iqRingOf(kind) == IQRing::one; }

}  // namespace bm
