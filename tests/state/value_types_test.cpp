// RGBColor conversions, SpectrumMarker colours and labels, CursorState announcements.
#include "state/cursor_state.h"
#include "state/rgb_color.h"
#include "state/spectrum_marker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bm {
namespace {

// Fewer than three elements give nullopt, a fourth is dropped, and values outside 0 to 1 pass
// through unchanged.
TEST(RGBColor, FromArrayNeedsThreeElementsAndIgnoresMore) {
    struct Case {
        std::vector<double> in;
        std::optional<RGBColor> out;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{1.0, 0.5}, std::nullopt},
        {{0.1, 0.2, 0.3}, RGBColor{0.1, 0.2, 0.3}},
        {{0.1, 0.2, 0.3, 0.4}, RGBColor{0.1, 0.2, 0.3}},
        {{2.0, -1.0, 0.0}, RGBColor{2.0, -1.0, 0.0}},  // no clamping
    };
    for (const auto& c : cases) EXPECT_EQ(RGBColor::fromArray(c.in), c.out) << c.in.size();
}

TEST(RGBColor, ArrayRoundTripAndGpuForms) {
    const RGBColor c{1, 0.6, 0.25};
    EXPECT_EQ(c.toArray(), (std::vector<double>{1.0, 0.6, 0.25}));
    EXPECT_EQ(RGBColor::fromArray(c.toArray()), c);
    // Components are doubles in the colour and in its array but floats here, so 0.6 is compared
    // with 0.6f. withAlpha() takes the alpha from its argument, while simd() and color() give 1.
    EXPECT_EQ(c.withAlpha(0.5f), (std::array<float, 4>{1.0f, 0.6f, 0.25f, 0.5f}));
    EXPECT_EQ(c.simd(), (std::array<float, 4>{1.0f, 0.6f, 0.25f, 1.0f}));
    EXPECT_EQ(c.color()[3], 1.0f);
}

TEST(RGBColor, EqualityIsExact) {
    const RGBColor a{0.3, 0.5, 0.7};
    RGBColor b = a;
    // Moves g from 0.5 to the very next double, about 1.1e-16 higher. A comparison with any
    // tolerance would call the two colours equal.
    b.g = std::nextafter(b.g, 1.0);
    EXPECT_NE(a, b);
}

TEST(RGBColor, PickedColourDropsOpacityAndRefusesNonColours) {
    // These components are exact in binary, so going from float to double does not disturb the
    // exact comparison. The fourth element, 0.5, is left out.
    EXPECT_EQ(RGBColor::fromPicked({0.5f, 0.25f, 1.0f, 0.5f}), (RGBColor{0.5, 0.25, 1.0}));
    // One component that is not finite is enough for the whole colour to be refused.
    EXPECT_FALSE(RGBColor::fromPicked({std::numeric_limits<float>::quiet_NaN(), 0, 0, 1}));
    EXPECT_FALSE(RGBColor::fromPicked({0, std::numeric_limits<float>::infinity(), 0, 1}));
}

TEST(SpectrumMarker, DefaultsColoursAndLabels) {
    // Only the index is given, so the checks below see the defaults of the other fields.
    const SpectrumMarker m{.index = 2};
    EXPECT_EQ(m.frequency, 0.0);
    EXPECT_EQ(m.dbValue, -200.0f);
    EXPECT_FALSE(m.enabled);
    struct Case {
        std::int64_t index;
        std::array<float, 4> color;
        std::string label;
    };
    // The label is the index plus one, so 2 gives "MKR 3" and -1 gives "MKR 0". Indices 0 to 3
    // have their own colours, and the rows on either side of that range, 4 and -1, are white.
    const std::vector<Case> cases{{0, {1, 0.2f, 0.2f, 1}, "MKR 1"},    {1, {1, 0.6f, 0.2f, 1}, "MKR 2"},
                                  {2, {0.4f, 0.8f, 1, 1}, "MKR 3"},    {3, {0.6f, 1, 0.4f, 1}, "MKR 4"},
                                  {4, {1, 1, 1, 1}, "MKR 5"},          {-1, {1, 1, 1, 1}, "MKR 0"}};
    for (const auto& c : cases) {
        const SpectrumMarker mk{.index = c.index};
        EXPECT_EQ(mk.color(), c.color) << c.index;
        EXPECT_EQ(mk.displayColor(), c.color) << c.index;
        EXPECT_EQ(mk.label(), c.label);
    }
}

// Records the order of the cursor's own announcements and deliveries.
struct CursorLog {
    // The callbacks capture `this`, so a CursorLog must stay where it was built; a copy would
    // leave them writing to the first object.
    explicit CursorLog(CursorState& c) {
        subs.push_back(c.subscribeWillChange([this] { events.push_back("will"); }));
        subs.push_back(c.frequency.subscribe([this](const double& f) { events.push_back("f=" + std::to_string(f)); }));
        subs.push_back(c.db.subscribe([this](const float& d) { events.push_back("db=" + std::to_string(d)); }));
        subs.push_back(c.active.subscribe([this](const bool& a) { events.push_back(a ? "on" : "off"); }));
    }
    std::vector<std::string> events;
    // Declared after `events`, so it is destroyed first, while the vector the callbacks write to
    // still exists.
    std::vector<Subscription> subs;
};

TEST(CursorState, StartsInactiveAtMinus200Db) {
    CursorState c;
    EXPECT_EQ(c.frequency.get(), 0.0);
    EXPECT_EQ(c.db.get(), -200.0f);
    EXPECT_FALSE(c.active.get());
}

TEST(CursorState, UpdateAnnouncesFrequencyDbActiveInOrder) {
    CursorState c;
    CursorLog log(c);
    // Each of the three fields is assigned separately, which gives three pairs of announcement and
    // delivery.
    c.update(0.0, -200.0f);  // same values but inactive: three changes
    EXPECT_EQ(log.events, (std::vector<std::string>{"will", "f=0.000000", "will", "db=-200.000000", "will", "on"}));
    log.events.clear();
    c.update(0.0, -200.0f);  // active at the same place: nothing
    EXPECT_TRUE(log.events.empty());
    // Only the frequency differs, yet all three fields are assigned again: three pairs make six
    // events.
    c.update(5.0, -200.0f);
    EXPECT_EQ(log.events.size(), 6u);
    EXPECT_EQ(c.frequency.get(), 5.0);
    EXPECT_TRUE(c.active.get());
}

TEST(CursorState, ClearOnlyWhenActive) {
    CursorState c;
    CursorLog log(c);
    c.clear();
    EXPECT_TRUE(log.events.empty());
    c.update(1.0, -50.0f);
    log.events.clear();
    c.clear();
    // Only `active` is assigned. No frequency or level event appears, so clearing leaves the last
    // position, 1.0 and -50, in place.
    EXPECT_EQ(log.events, (std::vector<std::string>{"will", "off"}));
    EXPECT_FALSE(c.active.get());
}

}  // namespace
}  // namespace bm
