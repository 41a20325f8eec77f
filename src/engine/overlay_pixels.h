#pragma once
// Where the 2-D overlays can colour a pixel. Their programs cover the whole pane and discard
// every pixel outside their shapes; a software rasteriser still shades each of them, so the
// draws are cut to these boxes (a pixel or two of margin around what the program keeps).

#include "engine/gpu_uniforms.h"
#include "engine/phosphor_image.h"

#include <vector>

namespace bm {

// The columns of the demodulator's passband and of its listening line over the whole pane's
// height: one box, or two when they lie apart. None when neither is on the pane.
std::vector<PanePixels> demodOverlayPixels(const DemodOverlayUniforms& u, int paneWidth, int paneHeight);

// A box around each enabled marker's triangle, overlapping boxes joined (an overlay pixel drawn
// twice would be blended twice).
std::vector<PanePixels> markerOverlayPixels(const MarkerOverlayUniforms& u, int paneWidth, int paneHeight);

}  // namespace bm
