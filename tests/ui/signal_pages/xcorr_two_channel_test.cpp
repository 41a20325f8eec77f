// The XCORR and 2CH views' models: sky picture bytes, setting cycles, RESET, texts, the 2CH
// spectra and waterfall rows, and the guards of a dB/div that is not positive.
#include "dsp/iq_ring_buffer.h"
#include "engine/colormap.h"
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "support/log_capture.h"
#include "ui/panels/formatters.h"
#include "ui/signal_pages/two_channel_model.h"
#include "ui/signal_pages/xcorr_model.h"
#include "../ui_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace bm::signal_pages {
namespace {

// Side of the square sky image. Images are stored row by row, so value (row, column) sits at row *
// g + column, and a valid image has exactly g * g values.
constexpr int g = DisplayEngine::xcorrGridSize;

// Reads one pixel from a row-major picture of four bytes a pixel. The bytes become ints so that a
// failed check prints numbers and not characters. Nothing here checks bounds: the caller first
// asserts that the buffer holds kSkyBytes, and keeps x and y below kSkySize.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& b, int x, int y) {
    const std::size_t at = 4 * static_cast<std::size_t>(y * kSkySize + x);
    return {b[at], b[at + 1], b[at + 2], b[at + 3]};
}
// The colour a table entry has in the picture. Each channel is cut down to a whole byte, not
// rounded, so 0.5 gives 127 and not 128. The comparison is exact, so the picture builder has to
// cut the same way.
std::array<int, 4> turbo(int index) {
    const ColormapEntry e = ColormapLUT::turbo()[static_cast<std::size_t>(index)];
    return {static_cast<int>(e.r * 255), static_cast<int>(e.g * 255), static_cast<int>(e.b * 255), 255};
}

// Walks from a known power ratio to the exact bytes of a pixel. The level is placed within the
// range and scaled to entries 0 to 255: 30 dB down in a 60 dB range is half way, 0.5 * 255 =
// 127.5, cut to 127.
TEST(XCorrSky, TextureBytesForAKnownImage) {
    // Left half of the sky 30 dB below the right half.
    std::vector<float> image(static_cast<std::size_t>(g * g));
    // The values are powers: 10 * log10(0.001) is -30 dB. The peak of 1.0 on the right is the 0 dB
    // point that the left half is measured from.
    for (int r = 0; r < g; ++r)
        for (int c = 0; c < g; ++c) image[static_cast<std::size_t>(r * g + c)] = c < 64 ? 0.001f : 1.0f;
    struct Row {
        float range;
        int x, y;
        std::array<int, 4> rgba;
    };
    const std::array<int, 4> black{0, 0, 0, 255};
    // The horizon is a circle of radius 115.2 about (128, 128). Point (0, 0) is about 181 away and
    // (255, 128) is 127 away, so both stay black. At a 10 dB range the left half lies 20 dB under
    // the bottom, and its index has to stop at 0 instead of going negative.
    for (const Row& r : {Row{30, 40, 128, turbo(0)},    // 30 dB down at a 30 dB range: the bottom entry
                         Row{60, 40, 128, turbo(127)},  // half way down a 60 dB range
                         Row{30, 200, 128, turbo(255)}, // the peak
                         Row{10, 40, 128, turbo(0)},    // below the range
                         Row{30, 0, 0, black},          // outside the horizon circle
                         Row{30, 128, 13, black},       // distance 115 … inside? no: 115 < 115.2
                         Row{30, 255, 128, black}}) {
        // A fresh buffer for each row, so that the size check below speaks for this call and not
        // for the picture of an earlier row.
        std::vector<std::uint8_t> bitmap;
        ASSERT_TRUE(buildSkyBitmap(image, g, r.range, bitmap));
        ASSERT_EQ(bitmap.size(), kSkyBytes);
        // This point is checked the other way round: its table colour is the one it must not have.
        // At 115 from the centre it is 0.2 inside the edge, so a slightly smaller circle would
        // turn it black and fail here.
        if (r.x == 128 && r.y == 13) {
            EXPECT_NE(pixel(bitmap, r.x, r.y), black) << "115 pt from the centre lies inside";
            continue;
        }
        EXPECT_EQ(pixel(bitmap, r.x, r.y), r.rgba) << r.range << " (" << r.x << "," << r.y << ")";
    }
}

// A refused image must leave the caller's buffer alone, so that the view goes on showing the last
// good picture instead of a blank or half-written one.
TEST(XCorrSky, ImagesWithoutAPeakOrOfTheWrongSizeKeepThePicture) {
    std::vector<float> good(static_cast<std::size_t>(g * g), 1.0f);
    std::vector<std::uint8_t> bitmap;
    ASSERT_TRUE(buildSkyBitmap(good, g, 30, bitmap));
    const auto before = bitmap;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Four refusals: no values, too few values, all zero and all NaN. The last two have the right
    // size but no peak to measure from: zero has no finite level in dB, and each ordering
    // comparison with NaN is false.
    for (const auto& bad : {std::vector<float>{}, std::vector<float>(100, 1.0f), std::vector<float>(static_cast<std::size_t>(g * g), 0.0f),
                            std::vector<float>(static_cast<std::size_t>(g * g), nan)})
        EXPECT_FALSE(buildSkyBitmap(bad, g, 30, bitmap)) << bad.size();
    // One comparison after the loop covers the four calls, as a write by one of them would still
    // show here.
    EXPECT_EQ(bitmap, before);
}

// Each click moves a setting to the next entry of its list and wraps at the end: spacing 0.65 to
// 0.40, range 60 to 10, reference -30 to 0. A value that is not in the list goes to a fixed entry
// instead: spacing 0.47 to 0.40, range 25 or 5 to 30, reference -5 or 30 to 0.
TEST(XCorrSettings, ClickCycles) {
    struct Row {
        float from, spacing, range, ref;
    };
    for (const Row& r : {Row{0.40f, 0.45f, 30, 0}, Row{0.65f, 0.40f, 30, 0}, Row{0.5f, 0.55f, 30, 0}, Row{0.47f, 0.40f, 30, 0}})
        EXPECT_FLOAT_EQ(nextSpacing(r.from), r.spacing) << r.from;
    struct Db {
        float from, to;
    };
    // The fraction is dropped before the lookup. 30.8 counts as 30 and steps to 40, where rounding
    // to 31 would miss the list and give 30. In the same way the reference -20.5 below counts as
    // -20 and steps to -30.
    for (const Db& d : {Db{10, 20}, Db{30, 40}, Db{60, 10}, Db{25, 30}, Db{30.8f, 40}, Db{5, 30}})
        EXPECT_FLOAT_EQ(nextRange(d.from), d.to) << d.from;
    for (const Db& d : {Db{0, -10}, Db{-10, -20}, Db{-30, 0}, Db{-5, 0}, Db{-20.5f, -30}, Db{30, 0}})
        EXPECT_FLOAT_EQ(nextRef(d.from), d.to) << d.from;
}

class XCorrState : public UIStateTest {};

// One wheel step changes one setting, chosen by the keys held: ctrl moves the range by 5 dB, alt
// the spacing by 0.05, and no key the reference by 5 dB. With ctrl and alt together ctrl wins.
TEST_F(XCorrState, ScrollSteps) {
    struct Row {
        bool up, ctrl, alt;
        float spacing, range, ref;  // before
        float spacingAfter, rangeAfter, refAfter;
    };
    // The directions differ: scrolling up raises the range but lowers the spacing. Limits hold at
    // 5 and 60 dB for the range, 0.40 and 0.65 for the spacing, -60 and 30 dB for the reference. A
    // spacing of 0.7, already above its limit, is left where it is and not pulled back to 0.65.
    for (const Row& r : {Row{true, true, false, 0.5f, 30, 0, 0.5f, 35, 0}, Row{true, true, true, 0.5f, 60, 0, 0.5f, 60, 0},
                         Row{false, true, false, 0.5f, 5, 0, 0.5f, 5, 0}, Row{true, false, true, 0.5f, 30, 0, 0.45f, 30, 0},
                         Row{true, false, true, 0.4f, 30, 0, 0.4f, 30, 0}, Row{false, false, true, 0.65f, 30, 0, 0.65f, 30, 0},
                         Row{false, false, true, 0.7f, 30, 0, 0.7f, 30, 0}, Row{false, false, false, 0.5f, 30, 0, 0.5f, 30, -5},
                         Row{true, false, false, 0.5f, 30, 30, 0.5f, 30, 30}, Row{false, false, false, 0.5f, 30, -60, 0.5f, 30, -60}}) {
        // All three settings are written before each step and read after it. Steps therefore don't
        // add up from row to row, and a step that also moved one of the other two settings would
        // show.
        a.xcorrSpacingLambda = r.spacing;
        a.xcorrDbRange = r.range;
        a.xcorrDbRef = r.ref;
        xcorrScroll(a, r.up, r.ctrl, r.alt);
        EXPECT_FLOAT_EQ(a.xcorrSpacingLambda.get(), r.spacingAfter);
        EXPECT_FLOAT_EQ(a.xcorrDbRange.get(), r.rangeAfter);
        EXPECT_FLOAT_EQ(a.xcorrDbRef.get(), r.refAfter);
    }
}

// Both colour limits are exclusive: 0.9 itself is still amber and 0.7 itself is already red. The
// phase carries its sign even at zero and has one decimal, so 12.34 reads +12.3.
TEST(XCorrList, CoherencyTextsAndColours) {
    struct Row {
        float mag, phase;
        const char* text;
        ThemeColor color;
    };
    const ThemeColor green{0.2, 0.9, 0.3}, amber{1.0, 0.8, 0.2}, red{1.0, 0.3, 0.3};
    for (const Row& r : {Row{0.95f, 12.34f, "0×1: |V|=0.95  φ=+12.3°", green}, Row{0.9f, -5, "0×1: |V|=0.90  φ=-5.0°", amber},
                         Row{0.7f, 0, "0×1: |V|=0.70  φ=+0.0°", red}, Row{0, 180, "0×1: |V|=0.00  φ=+180.0°", red}}) {
        EXPECT_EQ(coherencyText(0, 1, r.mag, r.phase), r.text);
        EXPECT_EQ(coherencyColor(r.mag), r.color) << r.mag;
    }
}

TEST(XCorrScene, SquareListAndControlRow) {
    XCorrInputs in;
    // One magnitude for each pair of the four channels, ordered by the first and then the second:
    // index 1 is shown as 0×2 and index 3 as 1×2. The 0.8 at index 1 gives the amber row looked up
    // below.
    in.mags = {1, 0.8f, 0.2f, 0, 0, 0};
    const XCorrScene s = xcorrScene(in, 1000, 700, monoEstimate);
    // The widest square above the list, centred; here it moves right of the panels, whose
    // column it would cover.
    EXPECT_EQ(s.square, (UIRect{260, 0, 592, 592}));
    // With room to spare the square is the height less 100, so 700 gives 600, and is centred:
    // (1800 - 600) / 2 = 600. At 1000 wide, centring would put its left edge near 200, inside the
    // panel column, so it starts at 260.
    EXPECT_EQ(xcorrScene(in, 1800, 700, monoEstimate).square, (UIRect{600, 0, 600, 600}));
    // In a narrow view the width decides: from 260 to 4 short of the right edge leaves 500 - 260 -
    // 4 = 236.
    EXPECT_EQ(xcorrScene(in, 500, 700, monoEstimate).square, (UIRect{260, 0, 236, 236}));
    // The list: six rows, two columns, coloured by magnitude.
    const SceneText* row0 = s.scene.find("0×1: |V|=1.00  φ=+0.0°");
    const SceneText* row3 = s.scene.find("1×2: |V|=0.00  φ=+0.0°");
    ASSERT_NE(row0, nullptr);
    ASSERT_NE(row3, nullptr);
    EXPECT_EQ(row0->at, (Pt{12, 622}));
    // The fourth row stands at the same height as the first and 220 further right, so each column
    // of the list holds three rows.
    EXPECT_EQ(row3->at, (Pt{232, 622}));
    EXPECT_EQ(s.scene.find("0×2: |V|=0.80  φ=+0.0°")->color, (ThemeColor{1.0, 0.8, 0.2}));
    ASSERT_NE(s.scene.find("BASELINE COHERENCY"), nullptr);
    // The control row at the default settings and 10 MHz (λ 30 m, 0.5 λ = 15 m).
    for (const char* t : {"SPACING: 0.50λ", "(15.0m)", "RANGE: 30 dB", "REF: 0 dB", "RESET", "@ 10.000 MHz", "0.50λ", "±0.50λ",
                          "ARRAY", "UV", "N", "E", "S", "W", "30°", "330°"})
        EXPECT_NE(s.scene.find(t), nullptr) << t;
    // East is marked with its letter, so the number 90° would be a second label for the same
    // bearing. The bearings 30° and 330° between the letters do carry numbers.
    EXPECT_EQ(s.scene.find("90°"), nullptr);
    // Buttons: text x − 4, y = H − 28, text width + 8 (here 0.6 × 10 pt a character).
    const double spacingW = monoEstimate({10, FontWeight::bold, true}, "SPACING: 0.50λ");
    EXPECT_EQ(s.buttons[0], (UIRect{8, 672, spacingW + 8, 16}));
    const double metresW = monoEstimate({10, FontWeight::regular, true}, "(15.0m)");
    // Each item of the control row starts where the one before it ends: 12, the spacing text, a
    // gap of 16, the metres text, a gap of 12, then 4 back for the margin of the button. A longer
    // text therefore moves what follows it.
    EXPECT_DOUBLE_EQ(s.buttons[1].x, 12 + spacingW + 16 + metresW + 12 - 4);
    EXPECT_DOUBLE_EQ(s.scene.find("(15.0m)")->at.x, 12 + spacingW + 16);
    EXPECT_DOUBLE_EQ(s.scene.find("(15.0m)")->at.y, 677);
}

// What the page draws, as boxes taken from the scene: the ARRAY and UV panels with everything
// drawn in them, the sky with its letters and labels, the baseline list and the control row. At
// the page of the default window (1270 × 467 within 1400 × 900) and at other sizes none meets
// another, and all lie within the view.
TEST(XCorrScene, NothingOverlapsAtTheDefaultSizeOrAnyOther) {
    // A bounding box that grows with each add. It starts inside out, so the first add sets all
    // four edges, and a box that got nothing is recognised by its right edge lying left of its
    // left edge.
    struct Box {
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        void add(double ax, double ay, double bx, double by) {
            x0 = std::min(x0, ax), y0 = std::min(y0, ay), x1 = std::max(x1, bx), y1 = std::max(y1, by);
        }
        bool empty() const { return x1 < x0; }
        // The comparisons are strict, so boxes that just share an edge do not meet. An empty box
        // meets nothing, which lets a panel that is not drawn drop out of the pair check.
        bool meets(const Box& o) const { return !empty() && !o.empty() && x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
        bool within(const UIRect& r) const { return x0 >= r.x && y0 >= r.y && x1 <= r.right() && y1 <= r.bottom(); }
    };
    // Estimates the area a text covers, with a line height of 1.2 times the font size, and adds it
    // to the given box. A topLeft text extends right and down from its point; other anchors are
    // taken as centred on it.
    const auto textBox = [](const SceneText& t, Box& b) {
        const double w = monoEstimate(t.font, t.text), h = t.font.size * 1.2;
        if (t.anchor == Anchor::topLeft) b.add(t.at.x, t.at.y, t.at.x + w, t.at.y + h);
        else b.add(t.at.x - w / 2, t.at.y - h / 2, t.at.x + w / 2, t.at.y + h / 2);
    };
    const auto inside = [](const UIRect& r, double x, double y) { return x >= r.x && x <= r.right() && y >= r.y && y <= r.bottom(); };
    struct Size {
        double w, h;
        bool panels;
    };
    // The sizes run from narrow to very wide and from low to tall. At 1270 x 200 there is no room
    // for both panels, which the flag records; the other parts must still keep apart.
    for (const Size& size : {Size{1270, 467, true}, Size{1000, 700, true}, Size{1800, 700, true}, Size{500, 700, true},
                             Size{1270, 967, true}, Size{2470, 1267, true}, Size{800, 300, true}, Size{1270, 200, false},
                             Size{600, 1200, true}}) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        XCorrInputs in;
        // Phases of 180 and -179.9 give the longest texts a row can have, so the list is measured
        // at its full width.
        in.mags = {1, 0.95f, 0.5f, 0.2f, 0, 1};
        in.phases = {180, -179.9f, 0, 90, -90, 12.3f};
        const XCorrScene s = xcorrScene(in, size.w, size.h, monoEstimate);
        const UIRect view{0, 0, size.w, size.h};
        EXPECT_EQ(s.arrayPanel.w > 0 && s.uvPanel.w > 0, size.panels);
        Box array, uv, sky, list, controls;
        if (s.arrayPanel.w > 0) array.add(s.arrayPanel.x, s.arrayPanel.y, s.arrayPanel.right(), s.arrayPanel.bottom());
        if (s.uvPanel.w > 0) uv.add(s.uvPanel.x, s.uvPanel.y, s.uvPanel.right(), s.uvPanel.bottom());
        // The sky box begins as the square and is widened by rings, letters and bearing labels
        // further down, so a label that sticks out of the square counts in the overlap check.
        sky.add(s.square.x, s.square.y, s.square.right(), s.square.bottom());
        for (const SceneCircle& c : s.scene.circles) {
            // A line width above zero marks an outlined ring of the sky. The remaining circles are
            // filled discs, which must lie wholly inside one of the two panels.
            if (c.width > 0) {  // the sky's rings
                sky.add(c.centre.x - c.radius, c.centre.y - c.radius, c.centre.x + c.radius, c.centre.y + c.radius);
                continue;
            }
            // Element discs and uv points lie in their panels.
            const auto holds = [&](const UIRect& r) {
                return inside(r, c.centre.x - c.radius, c.centre.y - c.radius) && inside(r, c.centre.x + c.radius, c.centre.y + c.radius);
            };
            EXPECT_TRUE(holds(s.arrayPanel) || holds(s.uvPanel)) << c.centre.x << "," << c.centre.y;
        }
        for (const SceneText& t : s.scene.texts) {
            Box b;
            textBox(t, b);
            // Baseline rows are picked out first because they also end in a degree sign. If the
            // sky test came before, the rows would be added to the sky box and stretch it down
            // over the list.
            const bool row = t.text.find("|V|") != std::string::npos;
            if (row || t.text == "BASELINE COHERENCY") {
                textBox(t, list);
            } else if (t.text == "N" || t.text == "E" || t.text == "S" || t.text == "W" || t.text.ends_with("°")) {
                textBox(t, sky);
            } else if (t.at.y >= size.h - 28) {
                textBox(t, controls);
            } else {
                // A footnote's line box reaches a little below its panel's edge.
                const auto grown = [](const UIRect& r) { return UIRect{r.x, r.y, r.w, r.h + 2}; };
                // What is neither list, sky nor control row has to belong to a panel, so a stray
                // text fails here instead of being passed over.
                EXPECT_TRUE(b.within(grown(s.arrayPanel)) || b.within(grown(s.uvPanel))) << t.text;
            }
        }
        // The buttons reach 4 beyond their texts on both sides, so the clickable area is kept
        // clear as well as the letters.
        for (const UIRect& r : s.buttons) controls.add(r.x, r.y, r.right(), r.bottom());
        const std::array<std::pair<const char*, const Box*>, 5> parts{
            {{"ARRAY", &array}, {"UV", &uv}, {"sky", &sky}, {"list", &list}, {"controls", &controls}}};
        // Starting j after i takes each of the ten pairs once and never compares a part with
        // itself.
        for (std::size_t i = 0; i < parts.size(); ++i)
            for (std::size_t j = i + 1; j < parts.size(); ++j)
                EXPECT_FALSE(parts[i].second->meets(*parts[j].second)) << parts[i].first << " meets " << parts[j].first;
        for (const Box* b : {&array, &uv, &list, &controls}) EXPECT_TRUE(b->empty() || b->within(view));
        EXPECT_TRUE(s.square.x >= 0 && s.square.right() <= size.w && s.square.bottom() <= size.h);
    }
    // The default page keeps the square it always had, with both panels beside it.
    const XCorrScene d = xcorrScene(XCorrInputs{}, 1270, 467, monoEstimate);
    // The height less 100 gives 367, and centring gives (1270 - 367) / 2 = 451.5. The second panel
    // starts 10 under the first, 10 + 171.5 + 10 = 191.5, and ends at 363, above the bottom of the
    // square.
    EXPECT_EQ(d.square, (UIRect{451.5, 0, 367, 367}));
    EXPECT_EQ(d.arrayPanel, (UIRect{4, 10, 171.5, 171.5}));
    EXPECT_EQ(d.uvPanel, (UIRect{4, 191.5, 171.5, 171.5}));
}

// A click is matched against the rectangles last handed over with setButtons, not against a fresh
// layout. Until then no point hits. The hits run the same cycles as tested above: range 30 to 40,
// spacing 0.50 to 0.55, reference 0 to -10.
TEST_F(XCorrState, ClicksActOnTheButtonUnderThePoint) {
    DisplayEngine engine(nullptr);
    XCorrView view;
    const XCorrScene s = xcorrScene(xcorrInputs(a, engine), 1000, 700, monoEstimate);
    EXPECT_FALSE(view.click(s.buttons[1].x + 2, s.buttons[1].y + 2, &engine, a)) << "no hit areas before a draw";
    view.setButtons(s.buttons);
    EXPECT_TRUE(view.click(s.buttons[1].x + 2, s.buttons[1].y + 2, &engine, a));
    EXPECT_FLOAT_EQ(a.xcorrDbRange.get(), 40);
    EXPECT_TRUE(view.click(s.buttons[0].x + 2, s.buttons[0].y + 2, &engine, a));
    EXPECT_FLOAT_EQ(a.xcorrSpacingLambda.get(), 0.55f);
    EXPECT_TRUE(view.click(s.buttons[2].x + 2, s.buttons[2].y + 2, &engine, a));
    EXPECT_FLOAT_EQ(a.xcorrDbRef.get(), -10);
    EXPECT_FALSE(view.click(500, 300, &engine, a));
}

TEST_F(XCorrState, RefreshRebuildsOnlyOnANewVersionAtFifteenHertz) {
    DisplayEngine engine(nullptr);
    XCorrView view;
    EXPECT_FALSE(view.advance(0.07, engine, a)) << "version 0: nothing yet";
    engine.tesmer4CHXCorrImage.assign(static_cast<std::size_t>(g * g), 1.0f);
    engine.tesmer4CHXCorrVersion = 1;
    EXPECT_FALSE(view.advance(0.03, engine, a)) << "before the tick";
    EXPECT_TRUE(view.advance(0.04, engine, a));
    EXPECT_EQ(view.bitmap().size(), kSkyBytes);
    const auto before = view.bitmap();
    a.xcorrDbRange = 60;  // no new image: the picture stays
    EXPECT_FALSE(view.advance(0.1, engine, a));
    EXPECT_EQ(view.bitmap(), before);
    engine.tesmer4CHXCorrImage.clear();  // a new version with no image keeps the picture
    engine.tesmer4CHXCorrVersion = 2;
    EXPECT_FALSE(view.advance(0.1, engine, a));
    // The version is noted although no picture came of it; otherwise the same empty image would be
    // tried again at each tick.
    EXPECT_EQ(view.lastVersion(), 2);
    EXPECT_EQ(view.bitmap(), before);
}

// Reset has to clear what the engine holds and drop the samples waiting in the channel rings, as
// old samples would otherwise feed the next image. The rings come from a hook that answers for its
// own mode, so both hooks must be asked.
TEST_F(XCorrState, ResetBlanksEmptiesAndFlushesTheRingsOfEitherFourChannelMode) {
    struct Row {
        SourceType source;
        bool flushed;
        const char* log;
    };
    for (const Row& r : {Row{SourceType::tesmer4CH, true, "XCORR: Manual reset — blanking 120 frames, buffers flushed"},
                         Row{SourceType::tesmer4CHInterleaved, true, "XCORR: Manual reset — blanking 120 frames, buffers flushed"},
                         Row{SourceType::testSignal, false, "XCORR: Manual reset — blanking 120 frames"}}) {
        DisplayEngine engine(nullptr);
        std::vector<std::unique_ptr<IQRingBuffer>> rings;
        for (int c = 0; c < 4; ++c) rings.push_back(std::make_unique<IQRingBuffer>(4096));
        std::vector<std::int16_t> block(2 * 1000, 7);
        for (auto& ring : rings) ring->writeIQ(block.data(), static_cast<std::int64_t>(block.size()));
        // Channel 2 is left out of the list although its ring exists and holds data. It must keep
        // its 1000 samples, and the null entry must be stepped over.
        DisplayEngine::ChannelRings cr{{rings[0].get(), rings[1].get(), nullptr, rings[3].get()}, {true, true, false, true}};
        // Each hook answers only for its own mode, as the source control's do.
        engine.tesmer4CHRingsHook = [&](const AppState& s) -> std::optional<DisplayEngine::ChannelRings> {
            if (s.source.get() == SourceType::tesmer4CH) return cr;
            return std::nullopt;
        };
        engine.tesmer4CHIRingsHook = [&](const AppState& s) -> std::optional<DisplayEngine::ChannelRings> {
            if (s.source.get() == SourceType::tesmer4CHInterleaved) return cr;
            return std::nullopt;
        };
        engine.tesmer4CHXCorrImage.assign(static_cast<std::size_t>(g * g), 1.0f);
        engine.tesmer4CHXCorrVersion = 5;
        // Values other than zero, so that the zeros expected after the reset can only come from
        // the reset.
        engine.tesmer4CHBaselineMags = {1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
        engine.tesmer4CHBaselinePhases = {10, 20, 30, 40, 50, 60};
        engine.tesmer4CHComplexFFT.resize(4, FFTProcessor::ComplexBins{{1, 2}, {3, 4}});
        a.source = r.source;

        // Capture starts right before the reset and the lines are compared as a whole, so a second
        // line would fail as much as a wrong one.
        bmtest::LogCapture log;
        xcorrReset(engine, a);
        EXPECT_EQ(engine.tesmer4CHXCorrBlankFrames, 120);
        EXPECT_TRUE(engine.tesmer4CHXCorrImage.empty());
        // The count goes up, not back to 0, so that a view that has seen version 5 notices the
        // change.
        EXPECT_EQ(engine.tesmer4CHXCorrVersion, 6);
        EXPECT_EQ(engine.tesmer4CHBaselineMags, std::vector<float>(6, 0.0f));
        EXPECT_EQ(engine.tesmer4CHBaselinePhases, std::vector<float>(6, 0.0f));
        for (const auto& bins : engine.tesmer4CHComplexFFT) EXPECT_TRUE(bins.real.empty() && bins.imag.empty());
        for (int c : {0, 1, 3}) EXPECT_EQ(rings[static_cast<std::size_t>(c)]->availableSamples(), r.flushed ? 0 : 1000) << c;
        EXPECT_EQ(rings[2]->availableSamples(), 1000) << "no ring of that channel in the list";
        EXPECT_EQ(log.lines(), std::vector<std::string>{r.log});
    }
}

// --- 2CH -------------------------------------------------------------------------------------------

TEST(TwoChannel, StripTexts) {
    struct Row {
        float mag, phase;
        double cf;
        std::int64_t rate;
        const char* magText;
        const char* phaseText;
        ThemeColor color;
        const char* right;
    };
    for (const Row& r : {Row{0.95f, 12.34f, 10e6, 0, "|V|=0.95", "φ=+12.3°", StandardColor::green, "10.000 MHz  1 MS/s"},
                         Row{0.80f, -5, 10e6, 99, "|V|=0.80", "φ=-5.0°", StandardColor::yellow, "10.000 MHz  12.5 kS/s"},
                         Row{0.70f, 0, 7.0746e6, 3, "|V|=0.70", "φ=+0.0°", StandardColor::red, "7.075 MHz  303.0 kS/s"},
                         Row{0, 0, 10e6, -4, "|V|=0.00", "φ=+0.0°", StandardColor::red, "10.000 MHz  1 MS/s"}}) {
        const BaselineStrip s = baselineStrip(r.mag, r.phase, r.cf, r.rate);
        ASSERT_EQ(s.left.size(), 3u);
        EXPECT_EQ(s.left[0].text, "BASELINE 0×1:");
        EXPECT_EQ(s.left[1].text, r.magText);
        EXPECT_EQ(s.left[2].text, r.phaseText);
        EXPECT_EQ(s.left[1].color, r.color) << r.mag;
        EXPECT_EQ(s.left[2].color, r.color);
        EXPECT_EQ(s.right.text, r.right);
    }
}

// The scale spans ten divisions below the reference: -20 at 5 dB each ends at -70. If the division
// is zero, negative, NaN or infinite, the span becomes 1 dB, so that later divisions by it stay
// finite.
TEST(TwoChannel, ScaleGuardsAZeroOrNegativeDbPerDivision) {
    struct Row {
        float ref, perDiv, top, bottom;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const Row& r : {Row{0, 10, 0, -100}, Row{-20, 5, -20, -70}, Row{0, 0, 0, -1}, Row{0, -5, 0, -1}, Row{0, nan, 0, -1},
                         Row{0, inf, 0, -1}}) {
        const LevelScale s = twoChannelScale(r.ref, r.perDiv);
        EXPECT_FLOAT_EQ(s.top, r.top) << r.perDiv;
        EXPECT_FLOAT_EQ(s.bottom, r.bottom) << r.perDiv;
    }
    // The spectrum stays finite and within the area with a zero scale.
    const ChannelScene c = channelScene({5, 0, -0.5f, -1, -50}, "CH0", twoChannelScale(0, 0), 400, 200, {1, 0, 0});
    for (const auto& p : c.scene.paths)
        for (const Pt& q : p.points) EXPECT_TRUE(std::isfinite(q.y) && q.y >= 0 && q.y <= 70) << q.y;
}

TEST(TwoChannel, SpectrumPointsAndWaitingChannel) {
    // Default scale: 0 … −100 dB over the top 35 % (70 of 200).
    const ChannelScene c = channelScene({0, -50, -100, 20, -150}, "CH1", twoChannelScale(0, 10), 400, 200, {1, 0, 0});
    // The trace is the last path, so it is drawn over the grid. The points are spread over the
    // whole width, 400 / (5 - 1) = 100 apart, and a level of -50 in a 100 dB span lies at 0.5 * 70
    // = 35.
    const ScenePath& line = c.scene.paths.back();
    EXPECT_FALSE(line.fillToBaseline);
    struct Row {
        std::size_t i;
        double x, y;
    };
    for (const Row& r : {Row{0, 0, 0}, Row{1, 100, 35}, Row{2, 200, 70}, Row{3, 300, 0}, Row{4, 400, 70}}) {
        EXPECT_DOUBLE_EQ(line.points[r.i].x, r.x);
        EXPECT_NEAR(line.points[r.i].y, r.y, 1e-9) << r.i;
    }
    EXPECT_EQ(c.waterfall, (UIRect{0, 70, 400, 130}));
    EXPECT_EQ(c.scene.texts.size(), 1u);
    EXPECT_EQ(c.scene.texts[0].text, "CH1");
    // One value: no grid, no trace, only the label.
    const ChannelScene w = channelScene({-10}, "CH0", twoChannelScale(0, 10), 400, 200, {1, 0, 0});
    EXPECT_TRUE(w.scene.paths.empty());
    EXPECT_EQ(w.scene.texts.size(), 1u);
}

class TwoChannelState : public UIStateTest {};

// Rows follow ticks, not engine updates: a tick compares the version with the last one seen and
// adds at most one row. Updates that arrive between two ticks are merged, and the latest spectrum
// is the one drawn.
TEST_F(TwoChannelState, WaterfallTakesOneRowPerTickWithANewVersion) {
    DisplayEngine engine(nullptr);
    ChannelView view(1);
    const ColormapTable& lut = *colormapColors(a.colormap.get());
    EXPECT_FALSE(view.advance(0.05, engine, a));
    engine.pavlix2CHDisplaySpectra[1] = std::vector<float>(256, -100);
    engine.pavlix2CHDisplaySpectra[1][7] = 0;
    engine.pavlix2CHDisplayVersion = 1;
    engine.pavlix2CHDisplayVersion = 2;  // two updates within one tick: one row
    EXPECT_TRUE(view.advance(0.05, engine, a));
    EXPECT_FALSE(view.advance(0.05, engine, a));
    EXPECT_EQ(view.bitmap().version(), 1);
    const auto& px = view.bitmap().pixels();
    // Four bytes a pixel from the start of the buffer, so value 7 begins at byte 28. At the
    // default scale 0 dB is the top, entry 255, and its neighbour at -100 dB is the bottom, entry
    // 0.
    EXPECT_EQ(px[4 * 7 + 0], static_cast<int>(lut[255].r * 255));
    EXPECT_EQ(px[4 * 6 + 1], static_cast<int>(lut[0].g * 255));
    // A zero dB/div gives a row too, never a division by zero.
    a.spectrumScalePerDiv = 0.0f;
    engine.pavlix2CHDisplayVersion = 3;
    EXPECT_TRUE(view.advance(0.05, engine, a));
    EXPECT_EQ(px[4 * 7 + 3], 255);
    // Channel 0 has no spectrum: nothing is added.
    ChannelView other(0);
    EXPECT_FALSE(other.advance(0.05, engine, a));
    EXPECT_EQ(other.bitmap().version(), 0);
}

}  // namespace
}  // namespace bm::signal_pages
