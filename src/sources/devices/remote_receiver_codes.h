/*
 * Numbers the audio and video compression modes in two separate sets that both start at 0. The
 * values overlap, so 1 is raw audio or 8-bit video, and a code can be read only once its stream
 * kind is known.
 */
#pragma once
// Compression codes of the remote-receiver protocol. Header-only, standard library only.

#include <cstdint>

namespace bm {

inline constexpr std::uint8_t HLWQ_COMP_MODE_NOAUDIO = 0;
inline constexpr std::uint8_t HLWQ_COMP_MODE_RAW = 1;
inline constexpr std::uint8_t HLWQ_COMP_MODE_G711 = 2;
inline constexpr std::uint8_t HLWQ_COMP_MODE_G726_40 = 3;
inline constexpr std::uint8_t HLWQ_COMP_MODE_G726_32 = 4;
inline constexpr std::uint8_t HLWQ_COMP_MODE_G726_24 = 5;
inline constexpr std::uint8_t HLWQ_COMP_MODE_G726_16 = 6;
inline constexpr std::uint8_t HLWQ_COMP_MODE_NOVIDEO = 0;
inline constexpr std::uint8_t HLWQ_COMP_MODE_8BIT = 1;
inline constexpr std::uint8_t HLWQ_COMP_MODE_4BIT = 2;

}  // namespace bm
