// The constant blocks are a byte format shared with the shaders: sizes and offsets bind.
#include "engine/gpu_uniforms.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bm {
namespace {

// A wrong offset stops the build instead of failing a test run. The stringized names join into the
// message, so a moved dbMin reports "SpectrumUniforms.dbMin".
#define AT(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field)
AT(SpectrumUniforms, dbMin, 8);
AT(SpectrumUniforms, pointCount, 16);
AT(SpectrumUniforms, lineColor, 32);
AT(SpectrumUniforms, centerLineX, 48);
AT(SpectrumUniforms, colorFlags, 52);
AT(WaterfallUniforms, writeRow, 16);
AT(WaterfallUniforms, flickerMode, 32);
AT(WaterfallUniforms, pad0, 36);
AT(PhosphorUniforms, decayFactor, 16);
AT(PhosphorUniforms, padding, 24);
AT(GridVertex, color, 16);
AT(DemodOverlayUniforms, demodLineX, 8);
AT(DemodOverlayUniforms, passbandColor, 16);
AT(DemodOverlayUniforms, lineColor, 32);
AT(MarkerData, color, 16);
AT(MarkerData, enabled, 32);
AT(MarkerData, _pad1, 44);
// Markers are 48 bytes apart: marker1 at 48, marker3 at 3 * 48 = 144, and the fourth slot ends at
// 192, where markerCount begins. Resizing MarkerData therefore shifts every field behind the
// slots.
AT(MarkerOverlayUniforms, marker1, 48);
AT(MarkerOverlayUniforms, marker3, 144);
AT(MarkerOverlayUniforms, markerCount, 192);
AT(MarkerOverlayUniforms, viewportHeight, 196);
AT(MarkerOverlayUniforms, viewportWidth, 200);
AT(Floor3DUniforms, color, 64);
AT(Floor3DUniforms, divisions, 88);
AT(Floor3DUniforms, yOffset, 92);
AT(Floor3DUniforms, pointSize, 96);
AT(Waterfall3DUniforms, dbMin, 64);
AT(Waterfall3DUniforms, lightMode, 100);
// The 8 bytes from 104 to 112 bring the 16-byte cameraEye onto a multiple of 16.
AT(Waterfall3DUniforms, pad1, 104);
AT(Waterfall3DUniforms, cameraEye, 112);
AT(SphericalWFUniforms, poleRad, 76);
AT(SphericalWFUniforms, writeRow, 84);
AT(SphericalWFUniforms, sideMode, 112);
AT(SphericalWFUniforms, pad2, 124);
AT(SphericalWFUniforms, cameraEye, 128);
AT(TerrainLevelsUniforms, wrapCols, 40);
AT(TerrainLevelsUniforms, poleRad, 48);
#undef AT

struct SizeCase {
    const char* name;
    size_t gpuSize;
    // Offset of the final field plus its width. The width is typed by hand in each row, so it must
    // be updated when that field changes type or a new field follows it.
    size_t lastFieldEnd;
    size_t expected;
};

TEST(GpuUniforms, BlockSizesEndAtTheirLastField) {
    const SizeCase cases[] = {
        {"SpectrumUniforms", SpectrumUniforms::kGpuSize, offsetof(SpectrumUniforms, colorFlags) + 4, 56},
        {"WaterfallUniforms", WaterfallUniforms::kGpuSize, offsetof(WaterfallUniforms, pad0) + 4, 40},
        {"PhosphorUniforms", PhosphorUniforms::kGpuSize, offsetof(PhosphorUniforms, padding) + 8, 32},
        {"GridVertex", GridVertex::kGpuSize, offsetof(GridVertex, color) + 16, 32},
        {"DemodOverlayUniforms", DemodOverlayUniforms::kGpuSize, offsetof(DemodOverlayUniforms, lineColor) + 16, 48},
        {"MarkerData", MarkerData::kGpuSize, offsetof(MarkerData, _pad1) + 4, 48},
        {"MarkerOverlayUniforms", MarkerOverlayUniforms::kGpuSize, offsetof(MarkerOverlayUniforms, padding) + 4, 208},
        {"Floor3DUniforms", Floor3DUniforms::kGpuSize, offsetof(Floor3DUniforms, pad2) + 4, 112},
        {"Waterfall3DUniforms", Waterfall3DUniforms::kGpuSize, offsetof(Waterfall3DUniforms, cameraEye) + 16, 128},
        {"SphericalWFUniforms", SphericalWFUniforms::kGpuSize, offsetof(SphericalWFUniforms, cameraEye) + 16, 144},
        {"TerrainLevelsUniforms", TerrainLevelsUniforms::kGpuSize, offsetof(TerrainLevelsUniforms, pad2) + 4, 64},
    };
    for (const auto& c : cases) {
        // Both values are held against a literal, not just each other, so changing a struct and
        // its kGpuSize together still fails until the row is edited too.
        EXPECT_EQ(c.gpuSize, c.expected) << c.name;
        EXPECT_EQ(c.lastFieldEnd, c.expected) << c.name;
    }
    // An array of SpectrumUniforms would step 64 bytes; the GPU still gets 56.
    EXPECT_EQ(sizeof(SpectrumUniforms), 64u);
}

TEST(GpuUniforms, DefaultsOfLightModeAndZeroMarkerBlock) {
    EXPECT_EQ(Waterfall3DUniforms{}.lightMode, 1u);
    EXPECT_EQ(SphericalWFUniforms{}.lightMode, 2u);
    // Declared without braces, so the zeros must come from the type's own initialization. The byte
    // comparison spans all 208 bytes and thus covers padding fields as well.
    MarkerOverlayUniforms blank;
    const unsigned char zeros[MarkerOverlayUniforms::kGpuSize] = {};
    EXPECT_EQ(std::memcmp(&blank, zeros, sizeof zeros), 0);
}

TEST(GpuUniforms, SetMarkerIgnoresIndicesOutsideTheFourSlots) {
    MarkerData m;
    m.posX = 0.25f;
    m.enabled = 1;
    // -1 and 4 sit just outside the valid range 0 to 3. The marker holds nonzero values so that a
    // stray write into the block would differ from the blank one.
    for (int bad : {-1, 4, 100}) {
        MarkerOverlayUniforms u;
        u.setMarker(bad, m);
        MarkerOverlayUniforms blank;
        EXPECT_EQ(std::memcmp(&u, &blank, MarkerOverlayUniforms::kGpuSize), 0) << bad;
    }
    MarkerOverlayUniforms u;
    u.setMarker(2, m);
    EXPECT_EQ(u.marker2.posX, 0.25f);
    // A neighbouring slot staying at zero shows that index 2 is not shifted down by one.
    EXPECT_EQ(u.marker1.enabled, 0u);
}

}  // namespace
}  // namespace bm
