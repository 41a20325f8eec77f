/*
 * Checks the colour tables at three levels. A sweep over a list of builders holds each table to
 * opaque, in-range colours, and tests of single entries then pin the values where interpolation or
 * channel decoding could slip. The last test compares the shared tables handed out by the cache
 * with freshly built ones. The sweep depends on the hand-written list, while the cache test walks
 * the enum itself.
 */
#include "engine/colormap.h"

#include <gtest/gtest.h>

#include <functional>

namespace bm {
namespace {

using Builder = std::function<ColormapTable()>;

// A new map has to be added here by hand to get the range check; the name only labels failures.
const std::pair<const char*, Builder> kBuilders[] = {
    {"pyMarrowlite", ColormapLUT::pyMarrowlite}, {"plasma", ColormapLUT::plasma},
    {"viridis", ColormapLUT::viridis},           {"hot", ColormapLUT::hot},
    {"grayscale", ColormapLUT::grayscale},       {"greenPhosphor", ColormapLUT::greenPhosphor},
    {"amberPhosphor", ColormapLUT::amberPhosphor}, {"bluePhosphor", ColormapLUT::bluePhosphor},
    {"magma", ColormapLUT::magma},               {"inferno", ColormapLUT::inferno},
    {"cyanHot", ColormapLUT::cyanHot},           {"fire", ColormapLUT::fire},
    {"gnu", ColormapLUT::gnu},                   {"ion", ColormapLUT::ion},
    {"lofar", ColormapLUT::lofar},               {"zorv", ColormapLUT::zorv},
    {"space", ColormapLUT::space},               {"cividis", ColormapLUT::cividis},
    {"turbo", ColormapLUT::turbo},               {"mako", ColormapLUT::mako},
    {"rainbowK", ColormapLUT::rainbowK},         {"magentaBMW", ColormapLUT::magentaBMW},
    {"embersK", ColormapLUT::embersK},           {"tarnwick", ColormapLUT::tarnwick},
    {"monoK", ColormapLUT::monoK},               {"pellbrook", ColormapLUT::pellbrook},
    {"outdoorAlert", ColormapLUT::outdoorAlert},
};

TEST(Colormap, EveryTableIsOpaqueAndInRange) {
    for (const auto& [name, build] : kBuilders) {
        const ColormapTable t = build();
        for (const auto& e : t) {
            // ASSERT ends the test at the first bad entry, so one broken table doesn't report
            // hundreds of failures.
            ASSERT_EQ(e.a, 1.0f) << name;
            for (float c : {e.r, e.g, e.b}) {
                ASSERT_GE(c, 0.0f) << name;
                ASSERT_LE(c, 1.0f) << name;
            }
        }
    }
}

TEST(Colormap, StopListEndsAreTheFirstAndLastStops) {
    const auto t = ColormapLUT::pyMarrowlite();
    EXPECT_EQ(t[0], (ColormapEntry{0, 0, 0, 1}));
    // Compared exactly, so the last entry must be the stop itself, with no rounding from
    // interpolation.
    EXPECT_EQ(t[255], (ColormapEntry{1, 0, 0.502f, 1}));
}

TEST(Colormap, HotSegmentsSwitchAtTheStopPositions) {
    const auto t = ColormapLUT::hot();
    // Entry i sits at i / 255 and the stops at 0.33 and 0.66. Entry 84 is at 0.32941, giving red
    // 0.32941 / 0.33 = 0.99822; entry 85 is at 0.33333, just past the stop, so red is full and
    // green has begun.
    EXPECT_NEAR(t[84].r, 0.99822f, 1e-4);
    EXPECT_EQ(t[84].g, 0.0f);
    EXPECT_EQ(t[85].r, 1.0f);
    EXPECT_NEAR(t[85].g, 0.0101f, 1e-4);
    EXPECT_EQ(t[169].g, 1.0f);
    EXPECT_NEAR(t[169].b, 0.00807f, 1e-4);
}

TEST(Colormap, GreyRampAndPackedWordsDecodeByChannel) {
    EXPECT_NEAR(ColormapLUT::grayscale()[128].g, 128.0f / 255.0f, 1e-7);
    const auto rainbow = ColormapLUT::rainbowK();
    // The three channels differ, so a swapped byte order would show.
    EXPECT_EQ(rainbow[0], (ColormapEntry{0, 53.0f / 255.0f, 249.0f / 255.0f, 1}));
    // Listed words are kept exactly: monoK is not linear (entry 128 is 0x77).
    const auto mono = ColormapLUT::monoK();
    EXPECT_EQ(mono[128].r, 0x77 / 255.0f);
    EXPECT_EQ(ColormapLUT::outdoorAlert()[255], (ColormapEntry{1, 0xF9 / 255.0f, 0xD2 / 255.0f, 1}));
    EXPECT_EQ(ColormapLUT::pellbrook()[112], (ColormapEntry{0x12 / 255.0f, 0x03 / 255.0f, 0x05 / 255.0f, 1}));
}

}  // namespace
}  // namespace bm

#include "engine/colormap_cache.h"

namespace bm {
namespace {

TEST(ColormapCache, SecondCallReturnsTheSameSharedTable) {
    // Both handles stay alive, so equal addresses can't come from a freed table's memory being
    // reused.
    const auto a = colormapColors(ColormapType::viridis);
    const auto b = colormapColors(ColormapType::viridis);
    EXPECT_EQ(a.get(), b.get());  // not rebuilt
    EXPECT_EQ(*a, ColormapLUT::viridis());
    // Going through all types catches a table stored under the wrong one.
    for (ColormapType t : allCases<ColormapType>()) EXPECT_EQ(*colormapColors(t), buildColormap(t));
}

}  // namespace
}  // namespace bm
