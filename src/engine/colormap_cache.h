#pragma once
// colormapColors: the table of a colormap, built once per process and shared after that.

#include "engine/colormap.h"
#include "state/settings_enums.h"

#include <functional>
#include <memory>

namespace bm {

// Any thread. The lock is held only for the lookup and the insert, never while building.
std::shared_ptr<const ColormapTable> colormapColors(ColormapType type);

// The builder of each case (tests count builds through this).
ColormapTable buildColormap(ColormapType type);

}  // namespace bm
