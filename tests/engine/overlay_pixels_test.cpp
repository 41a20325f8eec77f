// Where the overlays are cut to: every column the passband, the line or a marker's triangle can
// colour, and no box twice over one pixel.
#include "engine/overlay_pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace bm {
namespace {

TEST(OverlayPixels, DemodulatorBoxesCoverThePassbandAndTheLine) {
    // A pane 200 wide: clip x −1 + k/100 is the left edge of pixel k.
    auto x = [](double pixel) { return static_cast<float>(pixel / 100.0 - 1.0); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float lo, hi, line;
        std::vector<PanePixels> boxes;
    } cases[] = {
        {"line inside", x(50), x(60), x(55), {{47, 0, 63, 50}}},
        {"reversed", x(60), x(50), x(55), {{47, 0, 63, 50}}},
        {"line beside, touching", x(50), x(60), x(62), {{47, 0, 66, 50}}},
        {"line apart", x(50), x(60), x(150), {{47, 0, 63, 50}, {146, 0, 154, 50}}},
        {"off the pane", -1.5f, -1.2f, 1.3f, {}},
        {"past both edges", -1.5f, 1.5f, 0.0f, {{0, 0, 200, 50}}},
        {"a line that cannot be placed", x(50), x(60), nan, {{0, 0, 200, 50}}},
    };
    for (const auto& c : cases) {
        DemodOverlayUniforms u;
        u.passbandLeftX = c.lo;
        u.passbandRightX = c.hi;
        u.demodLineX = c.line;
        EXPECT_EQ(demodOverlayPixels(u, 200, 50), c.boxes) << c.name;
    }
    DemodOverlayUniforms u;
    EXPECT_TRUE(demodOverlayPixels(u, 0, 50).empty());
}

TEST(OverlayPixels, MarkerBoxesAreJoinedWhereTheyOverlap) {
    auto marker = [](float x, float y) {
        MarkerData m;
        m.posX = x;
        m.posY = y;
        m.enabled = 1;
        return m;
    };
    MarkerOverlayUniforms u;
    u.markerCount = 4;
    u.viewportWidth = 200;
    u.viewportHeight = 100;
    u.setMarker(0, marker(0.0f, 0.0f));    // tip at (100, 50)
    u.setMarker(1, marker(0.05f, 0.1f));   // (105, 55): overlaps the first
    u.setMarker(2, marker(-0.5f, -1.0f));  // (50, 0)
    MarkerData off = marker(0.9f, 0.9f);
    off.enabled = 0;
    u.setMarker(3, off);
    const std::vector<PanePixels> expected = {{41, 0, 59, 13}, {91, 47, 114, 68}};
    EXPECT_EQ(markerOverlayPixels(u, 200, 100), expected);
    // The pane twice the program's viewport: the boxes scale with it.
    u.markerCount = 1;
    EXPECT_EQ(markerOverlayPixels(u, 400, 200), (std::vector<PanePixels>{{185, 97, 215, 123}}));
    u.markerCount = 0;
    EXPECT_TRUE(markerOverlayPixels(u, 200, 100).empty());
}

}  // namespace
}  // namespace bm
