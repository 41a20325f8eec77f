// The one label-thinning rule every page's axes use: every k-th label from an anchor for the
// smallest k that keeps them apart and inside their room.
#include "ui/imgui/label_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bm {
namespace {

using LabelFit::Box;
using LabelFit::Extent;

// n labels `width` wide, centred every `pitch` from `first`.
std::vector<Extent> row(int n, double first, double pitch, double width) {
    std::vector<Extent> out;
    // Label i spans half a width either side of first + pitch * i: row(5, 10, 20, 10) gives 5 to
    // 15, 25 to 35, and so on up to 85 to 95.
    for (int i = 0; i < n; ++i) out.push_back({first + pitch * i - width / 2, first + pitch * i + width / 2});
    return out;
}

TEST(LabelFit, EveryKthFromTheAnchorForTheSmallestKThatFits) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // A NaN extent is a label with no place of its own. It is never kept, yet it still takes up
    // index 0 in the count.
    const std::vector<Extent> placeholder{{kNaN, kNaN}, {15, 25}, {35, 45}, {55, 65}};
    const struct {
        const char* name;
        std::vector<Extent> labels;
        // A label reaching past the room is dropped without raising k: with room to 90, the label
        // at 85 to 95 goes and the other four stay.
        Extent room;
        // The least free distance between kept neighbours; an exact match passes, so touching
        // labels are fine at gap 0.
        double gap;
        // Index the count starts from, going both ways: anchor 5 with k = 2 keeps 1, 3, 5, 7 and
        // 9.
        int anchor;
        // Indices into labels, not positions. In "every third" the labels are 25 wide and 10
        // apart, so k = 2 gives 20 and overlaps, while k = 3 gives 30 and fits, keeping 0, 3 and
        // 6.
        std::vector<int> kept;
    } cases[] = {
        {"room for all", row(5, 10, 20, 10), {0, 100}, 0, 0, {0, 1, 2, 3, 4}},
        {"touching is apart", row(5, 10, 10, 10), {0, 100}, 0, 0, {0, 1, 2, 3, 4}},
        {"the gap counts", row(5, 10, 10, 10), {0, 100}, 1, 0, {0, 2, 4}},
        {"every third", row(7, 15, 10, 25), {0, 100}, 0, 0, {0, 3, 6}},
        {"counted from the centre", row(11, 10, 10, 15), {0, 120}, 0, 5, {1, 3, 5, 7, 9}},
        {"cut at the right end: left out, the rest as before", row(5, 10, 20, 10), {0, 90}, 0, 0, {0, 1, 2, 3}},
        {"cut at both ends", row(5, 0, 20, 10), {0, 80}, 0, 0, {1, 2, 3}},
        {"a placeholder holds its place", placeholder, {0, 100}, 0, 0, {1, 2, 3}},
        {"a placeholder anchors the count", placeholder, {0, 100}, 15, 0, {2}},
        {"only the anchor fits", row(4, 10, 5, 10), {0, 20}, 0, 0, {0}},
        {"the anchor is cut: whatever of its count fits", row(4, 0, 20, 10), {0, 100}, 0, 0, {1, 2, 3}},
        {"nothing fits", row(3, 10, 10, 50), {0, 40}, 0, 0, {}},
        {"no labels", {}, {0, 100}, 0, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LabelFit::thin(c.labels, c.room, c.gap, c.anchor), c.kept) << c.name;
}

TEST(LabelFit, BoxesMeetOnlyWhenTheyOverlapBothWays) {
    // A steep row: the boxes overlap across but not down, so all stay; a flat one is thinned.
    std::vector<Box> steep, flat;
    for (int i = 0; i < 5; ++i) {
        // Centres are 15 apart down and the boxes 11 high, leaving 4 free, more than the gap of 2
        // asked for below.
        steep.push_back(LabelFit::centred(50 + 2 * i, 10 + 15 * i, 40, 11));
        flat.push_back(LabelFit::centred(20 + 25 * i, 50, 40, 11));
    }
    EXPECT_EQ(LabelFit::thin(steep, {0, 0, 200, 200}, 2), (std::vector<int>{0, 1, 2, 3, 4}));
    // Neighbours are 25 apart but 40 wide, so they overlap; every second one is 50 apart and
    // leaves 10 free. Counting from the middle label keeps both ends.
    EXPECT_EQ(LabelFit::thin(flat, {0, 0, 200, 200}, 2, 2), (std::vector<int>{0, 2, 4}));
    // Off the room at the top: left out.
    EXPECT_EQ(LabelFit::thin(steep, {0, 12, 200, 200}, 2), (std::vector<int>{1, 2, 3, 4}));
}

TEST(LabelFit, AllFitAsTheyStand) {
    EXPECT_TRUE(LabelFit::allFit(row(5, 10, 20, 10), {0, 100}));
    EXPECT_FALSE(LabelFit::allFit(row(5, 10, 20, 10), {0, 90})) << "the last one cut";
    // All five lie within the room, but labels 12 wide at a pitch of 10 overlap by 2.
    EXPECT_FALSE(LabelFit::allFit(row(5, 10, 10, 12), {0, 100})) << "neighbours overlap";
    // An empty list fits even a room of no width.
    EXPECT_TRUE(LabelFit::allFit({}, {0, 0}));
}

TEST(LabelFit, AnEndLabelIsHeldInsideItsRoomOverItsOwnMark) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // The mark is the label's centre, and held is the label shifted without changing its
        // width. The label 90 to 110 has its centre at 100, on the edge and still inside, so it
        // moves left by 10; 95 to 125 has its centre at 110 and stays put.
        Extent label, room, held;
    } cases[] = {
        {"inside: as it was", {10, 30}, {0, 100}, {10, 30}},
        {"past the right end", {90, 110}, {0, 100}, {80, 100}},
        {"past the left end", {-8, 12}, {0, 100}, {0, 20}},
        {"its mark outside the room: as it was", {95, 125}, {0, 100}, {95, 125}},
        {"wider than the room: as it was", {-10, 110}, {0, 100}, {-10, 110}},
        {"no place: as it was", {kNaN, kNaN}, {0, 100}, {kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        const Extent held = LabelFit::heldInside(c.label, c.room);
        // NaN compares unequal even to itself, so the equality checks below would fail for this
        // case.
        if (std::isnan(c.held.lo)) {
            EXPECT_TRUE(std::isnan(held.lo)) << c.name;
            continue;
        }
        EXPECT_DOUBLE_EQ(held.lo, c.held.lo) << c.name;
        EXPECT_DOUBLE_EQ(held.hi, c.held.hi) << c.name;
    }
}

}  // namespace
}  // namespace bm
