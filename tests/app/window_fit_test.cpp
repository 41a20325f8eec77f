// The window on a laptop's screen: where it opens in the display's usable area, a minimum that
// fits a 1280 × 720 screen with a desktop's panel and a title bar, and at every size from that
// minimum up, labels that never cover one another nor run off their pane (the spectrum's dB and
// frequency axes, the DF compass, CHIRP's range, time and legend labels and its side column,
// AUDIO's axes, CONTINUUM's time axis, the 3-D floor, the spherical ring, XCORR's sky) and a
// toolbar that shows where it is cut.
#include "app/application.h"
#include "platform/defaults_store.h"
#include "state/app_state.h"
#include "support/program.h"
#include "ui/analysis/chirp_page.h"
#include "ui/analysis/chirp_rti.h"
#include "ui/analysis/continuum_page.h"
#include "ui/df/doa_polar_model.h"
#include "ui/doppler/doppler_model.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/imgui/label_fit.h"
#include "ui/signal_pages/audio_model.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/xcorr_model.h"
#include "ui/waterfall3d/overlays.h"
#include "ui/window/layout.h"
#include "ui/window/toolbar.h"
#include "values/enum_traits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace bm {
namespace {

namespace M = FrontPanelModel;

bool intersect(const UIRect& a, const UIRect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

std::string named(double w, double h) { return std::to_string(static_cast<int>(w)) + " x " + std::to_string(static_cast<int>(h)); }

TEST(WindowFit, TheMinimumFitsA1280By720ScreenWithAPanelAndATitleBar) {
    const WindowSize m = minimumWindowSize();
    // Plasma's 44-pt panel and a 30-pt title bar with 1-pt borders; the front panel's zones.
    EXPECT_LE(m.width + 2, 1280);
    EXPECT_LE(m.height + 44 + 30 + 1, 720);
    const WindowLayout l = computeLayout(m.width, m.height, {});
    const M::StripLayout strip = M::stripLayout(l.frontPanel);
    EXPECT_LE(strip.left.right(), strip.centre.x);
    EXPECT_LE(strip.centre.right(), strip.right.x);
    EXPECT_LE(strip.right.right(), l.frontPanel.right() - 8) << "the right zone cut off";
    EXPECT_LE(l.statusBar.bottom(), m.height);
    EXPECT_GT(l.displayRow.h, 150);
}

TEST(WindowFit, TheWindowOpensInsideTheUsableArea) {
    const WindowSize wanted{1400, 900}, least = minimumWindowSize();
    const struct {
        const char* name;
        ScreenRect usable;
        WindowFrame frame;
        ScreenRect expected;
    } cases[] = {
        // Room for the default size: centred in what the panel leaves.
        {"1920x1080, 30-pt panel", {0, 30, 1920, 1050}, {30, 1, 1, 1}, {260, 30 + 30 + 59, 1400, 900}},
        // Smaller: the room less the frame, the title bar at the top of the area.
        {"1366x768, openbox", {0, 0, 1366, 768}, {21, 1, 1, 1}, {1, 21, 1364, 746}},
        {"1280x800", {0, 0, 1280, 800}, {21, 1, 1, 1}, {1, 21, 1278, 778}},
        {"1280x720, GNOME", {0, 32, 1280, 688}, {37, 0, 0, 0}, {0, 69, 1280, 651}},
        {"1366x768, frame not known yet", {0, 0, 1366, 768}, {}, {0, 0, 1366, 768}},
        // A second display to the right.
        {"second display", {1920, 0, 1366, 768}, {21, 1, 1, 1}, {1921, 21, 1364, 746}},
        // Smaller than the minimum: the minimum, its title bar and left edge on screen.
        {"1024x600", {0, 0, 1024, 600}, {21, 1, 1, 1}, {1, 21, least.width, least.height}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScreenRect r = initialWindowPlacement(c.usable, c.frame, wanted, least);
        EXPECT_EQ(r, c.expected) << r.x << ", " << r.y << " " << r.w << " x " << r.h;
        EXPECT_GE(r.y - c.frame.top, c.usable.y) << "the title bar above the area";
        EXPECT_GE(r.x - c.frame.left, c.usable.x);
    }
}

// The sizes from the minimum up: every height (and a spread of widths) to a 4K screen.
std::vector<double> heightsFromMinimum() {
    std::vector<double> out;
    for (double h = minimumWindowSize().height; h <= 2200; h += 1) out.push_back(h);
    return out;
}
std::vector<double> widthsFromMinimum() {
    std::vector<double> out;
    for (double w = minimumWindowSize().width; w <= 3840; w += 7) out.push_back(w);
    return out;
}

TEST(WindowFit, DBLabelsNeverOverlapFromTheMinimumUp) {
    const double w = minimumWindowSize().width;
    int checked = 0;
    for (DisplayMode mode : {DisplayMode::combo, DisplayMode::spectrum, DisplayMode::continuum}) {
        LayoutInputs in;
        in.displayMode = mode;
        for (double h : heightsFromMinimum()) {
            const WindowLayout l = computeLayout(w, h, in);
            ASSERT_TRUE(l.yAxisLabels);
            const double paneH = l.yAxisLabels->h;
            for (int divisions : {1, 2, 3, 4, 5, 8, 10, 12, 15, 20}) {
                for (float perDiv : {1.0f, 10.0f, 20.0f}) {
                    const auto labels = M::yAxisLabels(-20, perDiv, divisions, paneH);
                    SCOPED_TRACE(::testing::Message() << rawValue(mode) << " at " << named(w, h) << ", " << divisions << " divisions");
                    ASSERT_FALSE(labels.empty());
                    EXPECT_EQ(labels.front().text, M::formatDB(-20)) << "the reference level unlabelled";
                    std::vector<UIRect> rects;
                    for (const auto& lab : labels) {
                        const double tw = static_cast<double>(lab.text.size()) * M::axisCharWidth;
                        rects.push_back({46 - tw, lab.pos - M::axisLabelHeight / 2, tw, M::axisLabelHeight});
                        ASSERT_GE(rects.back().y, 0);
                        ASSERT_LE(rects.back().bottom(), paneH);
                    }
                    for (std::size_t i = 1; i < rects.size(); ++i)
                        ASSERT_FALSE(intersect(rects[i - 1], rects[i])) << labels[i - 1].text << " over " << labels[i].text;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
    // At the minimum, COMBO's 64-pt spectrum keeps every third label (0, −30, −60, −90): every
    // second would put −20 6 pt under the top label, held 7 pt inside the pane.
    LayoutInputs combo;
    const WindowLayout l = computeLayout(minimumWindowSize().width, minimumWindowSize().height, combo);
    const auto labels = M::yAxisLabels(0, 10, 10, l.yAxisLabels->h);
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[1].text, "-30");
    EXPECT_EQ(labels.back().text, "-90");
}

TEST(WindowFit, FrequencyLabelsNeverOverlapFromTheMinimumUp) {
    for (double w : widthsFromMinimum()) {
        const WindowLayout l = computeLayout(w, minimumWindowSize().height, {});
        ASSERT_TRUE(l.frequencyAxis);
        const double axisW = l.frequencyAxis->w;
        for (int divisions : {2, 5, 10, 12, 20}) {
            for (double centre : {100e6, 2.4e9, 10.5e9}) {
                for (double span : {10e3, 2e6, 61.44e6}) {
                    SCOPED_TRACE(::testing::Message() << named(w, 0) << ", " << divisions << " divisions, span " << span);
                    const auto labels = M::frequencyAxisLabels(centre, span, divisions, axisW);
                    ASSERT_GE(labels.size(), 2u);
                    for (const auto& lab : labels) {
                        const double half = static_cast<double>(lab.text.size()) / 2 * M::axisCharWidth;
                        ASSERT_GE(lab.pos - half, 0) << lab.text << " cut at the left end";
                        ASSERT_LE(lab.pos + half, axisW) << lab.text << " cut at the right end";
                    }
                    for (std::size_t i = 1; i < labels.size(); ++i) {
                        const double half = (static_cast<double>(labels[i].text.size()) + labels[i - 1].text.size()) / 2 * M::axisCharWidth;
                        ASSERT_GE(labels[i].pos - labels[i - 1].pos, half) << labels[i - 1].text << " over " << labels[i].text;
                    }
                }
            }
        }
    }
}

TEST(WindowFit, TheDFCompassLettersStayClearOfTheLinesAndTheSketch) {
    LayoutInputs in;
    in.displayMode = DisplayMode::df;
    std::vector<float> flat(360, -20.0f);
    DOAResult result;
    result.azSpectrum = flat;
    result.peaks = {{90, 45, -20}};
    for (double w : {minimumWindowSize().width * 1.0, 1366.0, 1400.0, 1920.0, 3840.0}) {
        for (double h : heightsFromMinimum()) {
            const UIRect page = computeLayout(w, h, in).page;
            const DOAPolarModel m = buildDOAPolar(result, {}, page);
            SCOPED_TRACE(named(w, h));
            ASSERT_GT(m.radius, 40);
            // The parameter line (9 pt, from 10 pt in) across its 50-odd characters.
            const UIRect parameters{page.x + 10, page.y + 4, 60 * 5.5, 9};
            // The disc with its degree labels and letters reaches kDOACompassReach beyond it.
            const UIRect& s = m.sketchBox;
            const double nearX = std::clamp(m.cx, s.x, s.right()), nearY = std::clamp(m.cy, s.y, s.bottom());
            for (const UIRect& letter : m.cardinals) {
                ASSERT_FALSE(intersect(letter, m.statusBox)) << "a letter over the PEAK line";
                ASSERT_FALSE(intersect(letter, parameters));
                ASSERT_GE(letter.y, page.y);
            }
            ASSERT_GE(std::hypot(nearX - m.cx, nearY - m.cy), m.radius + kDOACompassReach) << "the compass over the array sketch";
            ASSERT_LE(m.sketchBox.bottom(), page.bottom() - 8) << "the sketch cut off at the foot";
            ASSERT_FALSE(intersect(m.sketchBox, parameters));
        }
    }
}

TEST(WindowFit, ChirpLabelsKeepTheirRoomFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::chirp;
    std::array<double, ChirpRTIBitmap::width> stamped{};
    for (std::size_t c = 0; c < stamped.size(); ++c) stamped[c] = 86400.0 + static_cast<double>(c);
    for (double w : {minimumWindowSize().width * 1.0, 1366.0, 1400.0, 1920.0, 3840.0}) {
        for (double h : heightsFromMinimum()) {
            const UIRect page = computeLayout(w, h, in).page;
            const UIRect canvas = ChirpPage::canvasRect(page), plot = ChirpPage::plotRect(page), rows = ChirpPage::rowsRect(page);
            SCOPED_TRACE(named(w, h));
            // The picture has room, and the rows of numbers are on the page beside or under it.
            ASSERT_GE(plot.h, 60);
            ASSERT_FALSE(intersect(canvas, rows));
            ASSERT_LE(rows.bottom(), page.bottom());
            ASSERT_LE(rows.right(), page.right());
            for (double stop : {0.1, 1.0, 8.0, 10.0, 80.0, 500.0, 1000.0}) {
                const auto labels = ChirpRTI::delayAxis(0, stop, plot.h);
                ASSERT_GE(labels.size(), 2u) << stop << " ms";
                for (std::size_t i = 1; i < labels.size(); ++i)
                    ASSERT_GE(labels[i - 1].y - labels[i].y, ChirpRTI::delayLabelPitch - 1e-9) << stop << " ms: " << labels[i].text;
            }
            const auto shown = ChirpRTI::legendShown(plot.h);
            ASSERT_GE(shown.size(), 3u);
            for (std::size_t i = 1; i < shown.size(); ++i)
                ASSERT_GE(plot.h * (shown[i] - shown[i - 1]) / 4, ChirpRTI::legendLabelHeight + 2);
            const auto times = ChirpRTI::timeAxis(stamped, plot.w);
            ASSERT_GE(times.size(), 2u);
            for (std::size_t i = 1; i < times.size(); ++i)
                ASSERT_GE(plot.w * (times[i].column - times[i - 1].column) / ChirpRTIBitmap::width, ChirpRTI::timeLabelWidth);
        }
    }
}

TEST(WindowFit, TheAudioSpectrumsLevelLabelsKeepApartFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::audio;
    const std::vector<float> levels(64, -40.0f);
    for (double h : heightsFromMinimum()) {
        const UIRect page = computeLayout(minimumWindowSize().width, h, in).page;
        const signal_pages::AudioLayout l = signal_pages::audioLayout(page);
        const signal_pages::Scene sc = signal_pages::audioSpectrum(levels, 4000, l.spectrum.w, l.spectrum.h, -80, -10, {1, 1, 1});
        std::vector<double> ys;
        for (const auto& t : sc.texts)
            if (t.anchor == signal_pages::Anchor::rightMiddle) ys.push_back(t.at.y);
        SCOPED_TRACE(named(minimumWindowSize().width, h));
        ASSERT_GE(ys.size(), 3u) << "the top, middle and bottom levels at least";
        for (std::size_t i = 1; i < ys.size(); ++i) ASSERT_GE(ys[i] - ys[i - 1], 8 + 2);
    }
}

TEST(WindowFit, DopplerRowsStayOnThePageFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::doppler;
    for (double w : {minimumWindowSize().width * 1.0, 1280.0, 1366.0, 1400.0, 1920.0, 3840.0}) {
        for (double h : heightsFromMinimum()) {
            const UIRect page = computeLayout(w, h, in).page;
            for (DopplerSource mode : allCases<DopplerSource>()) {
                const DopplerLayout l = dopplerLayout(page, mode);
                SCOPED_TRACE(::testing::Message() << rawValue(mode) << " at " << named(w, h));
                std::vector<UIRect> parts{l.readout, l.strip};
                for (const auto& b : l.blocks) {
                    ASSERT_GE(b.rect.w, DopplerGeometry::blockWidth(b.block)) << "a row cut by its column";
                    parts.push_back(b.rect);
                }
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    ASSERT_GE(parts[i].x, page.x);
                    ASSERT_GE(parts[i].y, page.y);
                    ASSERT_LE(parts[i].right(), page.right());
                    ASSERT_LE(parts[i].bottom(), page.bottom());
                    for (std::size_t j = i + 1; j < parts.size(); ++j) ASSERT_FALSE(intersect(parts[i], parts[j])) << i << " over " << j;
                }
            }
        }
    }
}


// The sizes a person reaches by hand: the minimum, the laptop sizes, the default and larger.
const std::vector<std::array<double, 2>>& handSizes() {
    static const std::vector<std::array<double, 2>> sizes = [] {
        std::vector<std::array<double, 2>> out;
        for (double w : {minimumWindowSize().width * 1.0, 1280.0, 1366.0, 1400.0, 1920.0, 3840.0})
            for (double h = minimumWindowSize().height; h <= 2200; h += 3) out.push_back({w, h});
        return out;
    }();
    return sizes;
}

bool meet(const LabelFit::Box& a, const LabelFit::Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
bool within(const LabelFit::Box& b, double w, double h) { return b.x0 >= 0 && b.y0 >= 0 && b.x1 <= w && b.y1 <= h; }

// The 3-D pages on 10 divisions of 2 MHz about 10 MHz.
class WindowFitState : public ::testing::Test {
protected:
    WindowFitState() : store_(dir_.path() + "/settings.json"), a(store_) {
        a.numDivisions = 10;
        a.centerFrequency = 10e6;
        a.span = 2e6;
    }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState a;
};

// Overlay labels (text and centre) of a page w × h: each whole on it, none over another.
template <class Label>
void expectApartAndWhole(const std::vector<Label>& labels, double w, double h) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const LabelFit::Box b = overlayLabelBox(labels[i].text, labels[i].centre);
        ASSERT_TRUE(within(b, w, h)) << labels[i].text << " cut by the page's edge";
        for (std::size_t j = 0; j < i; ++j)
            ASSERT_FALSE(meet(b, overlayLabelBox(labels[j].text, labels[j].centre))) << labels[j].text << " over " << labels[i].text;
    }
}

// The floor's labels at the default camera (and two others), 10 divisions on 10 MHz: apart and
// inside the page.
TEST_F(WindowFitState, TheFloorLabelsOfWaterfall3DKeepApartFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::waterfall3D;
    for (float azimuth : {0.0f, 0.5f, -1.1f}) {
        a.wf3DAzimuth = azimuth;
        for (const auto& [w, h] : handSizes()) {
            const UIRect page = computeLayout(w, h, in).page;
            const auto labels = Waterfall3DLabelOverlay::labels(a, page.w, page.h);
            SCOPED_TRACE(::testing::Message() << named(w, h) << ", azimuth " << azimuth);
            // Seen from the front, the centre's label and others (turned, the edge may run off the page).
            if (azimuth == 0) {
                ASSERT_GE(labels.size(), 2u);
                ASSERT_TRUE(std::any_of(labels.begin(), labels.end(), [](const auto& l) { return l.index == 5; })) << "the centre's label";
            }
            expectApartAndWhole(labels, page.w, page.h);
            if (HasFatalFailure()) return;
        }
    }
}

// The ring's labels, the seam's two ("9.0000 MHz" and "11.0000 MHz") among them, never over one
// another and never cut by the page's edge.
TEST_F(WindowFitState, TheSphericalRingLabelsKeepApartFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::sphericalWF;
    for (const auto& [w, h] : handSizes()) {
        const UIRect page = computeLayout(w, h, in).page;
        const auto pic = SphericalWFRingOverlay::draw(a, page.w, page.h);
        SCOPED_TRACE(named(w, h));
        ASSERT_TRUE(std::any_of(pic.labels.begin(), pic.labels.end(), [](const auto& l) { return l.major == -1; }))
            << "the high seam label";
        expectApartAndWhole(pic.labels, page.w, page.h);
        if (HasFatalFailure()) return;
    }
}

// XCORR's sky: its colours (the picture's horizon disc) stay inside the ring, off the degree labels
// and the letters, which stay on the page ("N" whole at the top).
TEST(WindowFit, TheXCorrSkyLeavesItsLabelsAndLettersClearFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::xcorr;
    for (const auto& [w, h] : handSizes()) {
        const UIRect page = computeLayout(w, h, in).page;
        const signal_pages::XCorrScene sc = signal_pages::xcorrScene({}, page.w, page.h, signal_pages::monoEstimate);
        SCOPED_TRACE(named(w, h));
        ASSERT_GT(sc.sky.w, 0);
        const double cx = sc.sky.x + sc.sky.w / 2, cy = sc.sky.y + sc.sky.h / 2, horizon = sc.sky.w / 2 * signal_pages::kSkyHorizon;
        int seen = 0;
        for (const auto& t : sc.scene.texts) {
            const bool letter = t.text == "N" || t.text == "E" || t.text == "S" || t.text == "W";
            const bool degrees = t.text.ends_with("°") && t.text.find("|V|") == std::string::npos;  // not a list row
            if (!letter && !degrees) continue;
            ++seen;
            const double tw = signal_pages::monoEstimate(t.font, t.text), th = t.font.size * 1.2;
            const LabelFit::Box b = t.anchor == signal_pages::Anchor::topLeft ? LabelFit::Box{t.at.x, t.at.y, t.at.x + tw, t.at.y + th}
                                                                              : LabelFit::centred(t.at.x, t.at.y, tw, th);
            ASSERT_TRUE(within(b, page.w, page.h)) << t.text << " cut by the page's edge";
            const double nx = std::clamp(cx, b.x0, b.x1), ny = std::clamp(cy, b.y0, b.y1);
            ASSERT_GE(std::hypot(nx - cx, ny - cy), horizon) << t.text << " on the sky's colours";
        }
        ASSERT_EQ(seen, 4 + 8);
    }
}

// CONTINUUM's time axis: about six labels from the newest back, none cut by either edge.
TEST(WindowFit, ContinuumTimeLabelsStayWholeFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::continuum;
    FullContinuumState history([] { return 3600.0; });
    for (std::size_t i = 0; i < FullContinuumState::maxSamples; ++i) history.addSample(-20);
    for (double w : widthsFromMinimum()) {
        const UIRect page = computeLayout(w, minimumWindowSize().height, in).page;
        const double width = page.w, height = page.h - ContinuumPage::barHeight;
        const auto chart = ContinuumPage::chart(history, width, height, 0, 10);
        SCOPED_TRACE(named(w, 0));
        ASSERT_GE(chart.timeLabels.size(), 4u);
        // The newest sample's time is shown, at the right edge.
        EXPECT_DOUBLE_EQ(chart.timeLabels.front().x, width);
        for (std::size_t i = 0; i < chart.timeLabels.size(); ++i) {
            const auto& t = chart.timeLabels[i];
            const double lo = t.textX - ContinuumPage::timeLabelWidth / 2, hi = t.textX + ContinuumPage::timeLabelWidth / 2;
            ASSERT_GE(lo, 0) << t.text;
            ASSERT_LE(hi, width) << t.text << " cut at the right edge";
            EXPECT_TRUE(t.x >= lo && t.x <= hi) << t.text << " not over its tick";
            if (i > 0) {
                ASSERT_GE(chart.timeLabels[i - 1].textX - ContinuumPage::timeLabelWidth / 2 - hi,
                          ContinuumPage::timeLabelPitch - ContinuumPage::timeLabelWidth);
            }
        }
    }
}

// CHIRP's line under the controls stops at the canvas: where the rows stand in a column at the
// right, it does not run through them ("dB RANGE" sits at its height).
TEST(WindowFit, TheChirpSeparatorStaysOffTheSideColumnFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::chirp;
    int beside = 0;
    for (const auto& [w, h] : handSizes()) {
        const UIRect page = computeLayout(w, h, in).page;
        const UIRect line = ChirpPage::separatorRect(page), rows = ChirpPage::rowsRect(page), canvas = ChirpPage::canvasRect(page);
        SCOPED_TRACE(named(w, h));
        ASSERT_FALSE(intersect(line, rows));
        ASSERT_LE(line.bottom(), canvas.y);
        ASSERT_EQ(line.w, canvas.w) << "the line spans the canvas";
        if (rows.y < canvas.y) ++beside;
    }
    EXPECT_GT(beside, 0) << "no size put the rows beside the canvas";
}

// AUDIO's frequency labels (spectrum and waterfall) and its level labels: apart and inside the pane.
TEST(WindowFit, AudioLabelsStayWholeInTheirPanesFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::audio;
    const std::vector<float> levels(64, -40.0f);
    for (const auto& [w, h] : handSizes()) {
        const signal_pages::AudioLayout l = signal_pages::audioLayout(computeLayout(w, h, in).page);
        SCOPED_TRACE(named(w, h));
        const auto check = [](const signal_pages::Scene& sc, double paneW, double paneH) {
            std::vector<LabelFit::Box> boxes;
            for (const auto& t : sc.texts) {
                if (t.font.size > 8) continue;  // the titles
                const double tw = signal_pages::monoEstimate(t.font, t.text);
                const double x0 = t.anchor == signal_pages::Anchor::rightMiddle ? t.at.x - tw : t.at.x - tw / 2;
                boxes.push_back({x0, t.at.y - t.font.size / 2, x0 + tw, t.at.y + t.font.size / 2});
                ASSERT_TRUE(within(boxes.back(), paneW, paneH)) << t.text << " cut by the pane's edge";
                for (std::size_t j = 0; j + 1 < boxes.size(); ++j) ASSERT_FALSE(meet(boxes[j], boxes.back())) << t.text;
            }
            ASSERT_GE(boxes.size(), 4u);
        };
        check(signal_pages::audioSpectrum(levels, 15625, l.spectrum.w, l.spectrum.h, -80, -10, {1, 1, 1}), l.spectrum.w, l.spectrum.h);
        check(signal_pages::audioWaterfall(true, 15625, l.waterfall.w, l.waterfall.h).scene, l.waterfall.w, l.waterfall.h);
    }
}

// The IQ page's phase scale (π … −π): whole inside its pane and apart.
TEST(WindowFit, TheIQPhaseScaleStaysWholeFromTheMinimumUp) {
    LayoutInputs in;
    in.displayMode = DisplayMode::iq;
    signal_pages::IQData data;
    for (const auto& [w, h] : handSizes()) {
        const UIRect pane = signal_pages::iqLayout(computeLayout(w, h, in).page).phase;
        const signal_pages::Scene sc = signal_pages::iqPhase(data, pane.w, pane.h);
        SCOPED_TRACE(named(w, h));
        std::vector<LabelFit::Box> boxes;
        for (const auto& t : sc.texts) {
            if (t.anchor != signal_pages::Anchor::rightMiddle) continue;
            const double tw = signal_pages::monoEstimate(t.font, t.text);
            boxes.push_back({t.at.x - tw, t.at.y - t.font.size / 2, t.at.x, t.at.y + t.font.size / 2});
            ASSERT_TRUE(within(boxes.back(), pane.w, pane.h)) << t.text << " cut by the pane's edge";
            for (std::size_t j = 0; j + 1 < boxes.size(); ++j) ASSERT_FALSE(meet(boxes[j], boxes.back())) << t.text;
        }
        ASSERT_GE(boxes.size(), 3u);
    }
}

// A toolbar too short for its thirteen buttons shows where it is cut: an arrow at the bottom
// before it is scrolled, at the top once scrolled to the end, at both between; none when it fits.
// At every place the cues bring the column to, the buttons it shows stand whole inside the
// toolbar and clear of the cues (a label is never under an arrow, and a click on it opens its
// panel), at least one button shows, and every button shows at one of them.
TEST_F(WindowFitState, AShortToolbarShowsWhereItIsCutAndItsButtonsWholeFromTheMinimumUp) {
    int cut = 0;
    for (const auto& [w, h] : handSizes()) {
        const UIRect tb = computeLayout(w, h, {}).toolbar;
        SCOPED_TRACE(named(w, h));
        if (Toolbar::fits(tb)) {
            ASSERT_TRUE(Toolbar::cues(tb, 0).empty());
            ASSERT_EQ(Toolbar::lastFirst(tb), 0);
            for (const auto& b : Toolbar::buttons(a, tb, false, 0)) ASSERT_TRUE(b.shown) << b.label;
            continue;
        }
        ++cut;
        const int last = Toolbar::lastFirst(tb);
        ASSERT_GE(last, 1);
        std::set<std::string> everShown;
        for (int first = 0; first <= last; ++first) {
            SCOPED_TRACE(::testing::Message() << "first " << first);
            const auto cues = Toolbar::cues(tb, first);
            ASSERT_EQ(cues.size(), first == 0 || first == last ? 1u : 2u);
            for (const auto& c : cues) {
                ASSERT_EQ(c.up, c.rect.y == tb.y);
                ASSERT_EQ(!c.up, c.rect.bottom() == tb.bottom());
                ASSERT_EQ(c.rect.w, tb.w);
                ASSERT_EQ(c.rect.h, Toolbar::cueHeight);
            }
            ASSERT_EQ(cues.front().up, first > 0);
            int shown = 0;
            for (const auto& b : Toolbar::buttons(a, tb, false, first)) {
                if (!b.shown) continue;
                ++shown;
                everShown.insert(b.label);
                ASSERT_GE(b.rect.y, tb.y) << b.label;
                ASSERT_LE(b.rect.bottom(), tb.bottom()) << b.label;
                for (const auto& c : cues)
                    ASSERT_FALSE(c.rect.y < b.rect.bottom() && b.rect.y < c.rect.bottom()) << b.label << " under a cue";
            }
            ASSERT_GE(shown, 1);
        }
        ASSERT_EQ(everShown.size(), 13u);
    }
    EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace bm
