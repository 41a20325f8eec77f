#pragma once
// The VITA-49 packet formats of UDP IQ forwarding, in the order the IQ OUTPUT panel steps them.
// The forwarder takes one of these names at its start.

#include <array>
#include <string_view>

namespace bm {

inline constexpr std::array<std::string_view, 4> iqForwardModes{"VRT360-CS16LE", "VRT2048-CS16LE", "VRT180-CF32LE",
                                                                "VRT1024-CF32LE"};

}  // namespace bm
