/*
 * Widens three picked floats to doubles unless one is non-finite; opacity is never checked.
 */
#include "state/rgb_color.h"

#include <cmath>

namespace bm {

std::optional<RGBColor> RGBColor::fromPicked(const std::array<float, 4>& rgba) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(rgba[i])) return std::nullopt;
    return RGBColor{rgba[0], rgba[1], rgba[2]};
}

}  // namespace bm
