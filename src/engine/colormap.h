#pragma once
// Colormaps: a normalised level (0 = bottom of a display's range, 1 = top) to a colour.

#include <array>
#include <cstdint>
#include <initializer_list>

namespace bm {

struct ColormapEntry {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const ColormapEntry&) const = default;
};
using ColormapTable = std::array<ColormapEntry, 256>;

struct ColormapStop {
    float position;
    float r, g, b;
};

// One builder per colormap; each returns a fresh table of 256 colours.
namespace ColormapLUT {
ColormapTable pyMarrowlite();
ColormapTable plasma();
ColormapTable viridis();
ColormapTable hot();
ColormapTable grayscale();
ColormapTable greenPhosphor();
ColormapTable amberPhosphor();
ColormapTable bluePhosphor();
ColormapTable magma();
ColormapTable inferno();
ColormapTable cyanHot();
ColormapTable fire();
ColormapTable gnu();
ColormapTable ion();
ColormapTable lofar();
ColormapTable zorv();
ColormapTable space();
ColormapTable cividis();
ColormapTable turbo();
ColormapTable mako();
ColormapTable rainbowK();
ColormapTable magentaBMW();
ColormapTable embersK();
ColormapTable tarnwick();
ColormapTable monoK();
ColormapTable pellbrook();
ColormapTable outdoorAlert();

// Stop list (positions strictly increasing from 0 to 1) to a table of 256 colours.
ColormapTable interpolateColormap(std::initializer_list<ColormapStop> stops);
// 256 packed 0x00RRGGBB words to a table.
ColormapTable fromPacked(const std::array<uint32_t, 256>& words);
}  // namespace ColormapLUT

}  // namespace bm
