#pragma once
// The direction finder's scan: azimuth only, or azimuth and elevation. Saved by its raw name;
// the direction finder and the settings both use it.

#include "values/enum_traits.h"

#include <array>
#include <string_view>

namespace bm {

enum class DOAScanMode { azimuthOnly, fullSky };

struct DOAScanModeRow {
    DOAScanMode value;
    std::string_view raw;
};

inline constexpr std::array<DOAScanModeRow, 2> kDOAScanModeTable{{
    {DOAScanMode::azimuthOnly, "AZ"},
    {DOAScanMode::fullSky, "AZ+EL"},
}};

BM_ENUM_TRAITS(DOAScanMode, kDOAScanModeTable, true);

}  // namespace bm
