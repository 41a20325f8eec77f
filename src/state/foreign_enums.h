#pragma once
// Raw-value tables for the enums that other subsystems own but the settings store keeps by
// raw value (the packet mode of the network receivers, the ADS-B detection strategy).

#include "decoders/adsb/adsb_aircraft.h"
#include "sources/network/ascp_protocol.h"
#include "values/enum_traits.h"

#include <array>
#include <string_view>

namespace bm {

struct TesmerPacketModeRow {
    TesmerPacketMode value;
    std::string_view raw;
};

inline constexpr std::array<TesmerPacketModeRow, 4> kTesmerPacketModeTable{{
    {TesmerPacketMode::sv256, "SV256"},
    {TesmerPacketMode::sv2048, "SV2048"},
    {TesmerPacketMode::vrt360, "VRT360"},
    {TesmerPacketMode::vrt2048, "VRT2048"},
}};

struct ADSBDecoderModeRow {
    ADSBDecoderMode value;
    std::string_view raw;
};

inline constexpr std::array<ADSBDecoderModeRow, 3> kADSBDecoderModeTable{{
    {ADSBDecoderMode::preamble, "Preamble"},
    {ADSBDecoderMode::crc, "CRC"},
    {ADSBDecoderMode::both, "Both"},
}};

BM_ENUM_TRAITS(TesmerPacketMode, kTesmerPacketModeTable, true);
BM_ENUM_TRAITS(ADSBDecoderMode, kADSBDecoderModeTable, true);

}  // namespace bm
