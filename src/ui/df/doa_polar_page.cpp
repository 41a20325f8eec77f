// Painter and tick of the DF page.
#include "ui/df/doa_polar_page.h"

#include "decoders/doa/doa_processor.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <string>

namespace bm {

namespace {

ImVec2 v(PolarPoint p) { return {f(p.x), f(p.y)}; }
ImU32 rgb(double r, double g, double b, double a = 1) { return Fonts::color(ThemeColor{r, g, b, a}); }
ImU32 grey(double w, double a = 1) { return rgb(w, w, w, a); }

// Rings, spokes, cardinal letters and degree labels around the disc.
void drawCompass(ImDrawList* list, const DOAPolarModel& m) {
    // Everything here hangs on the model's centre and radius. Offsets added to r are points, so
    // the letters and labels keep their distance from the disc whatever its size.
    const double cx = m.cx, cy = m.cy, r = m.radius;
    const ImU32 stroke = grey(0.3);
    for (double ring : m.compassRings) list->AddCircle({f(cx), f(cy)}, f(ring), stroke, 128, 0.5f);
    // Twelve spokes, one every 30°. They begin at a tenth of R so that they do not run together at
    // the centre, and end 10 points beyond the disc.
    for (int t = 0; t < 360; t += 30)
        list->AddLine(v(polarPoint(cx, cy, 0.1 * r, t)), v(polarPoint(cx, cy, r + 10, t)), stroke, 0.5f);
    ImFont* cardinal = Fonts::get(12, FontWeight::bold, true);
    const char* letters[] = {"N", "E", "S", "W"};
    // The order of letters must match m.cardinals: index 0 is north, the one drawn in red.
    for (int k = 0; k < 4; ++k) {
        const UIRect& box = m.cardinals[static_cast<std::size_t>(k)];
        const ImU32 col = k == 0 ? Fonts::color(StandardColor::red) : Fonts::color(StandardColor::white);
        Fonts::draw(list, cardinal, {f(box.x), f(box.y)}, col, letters[k]);
    }
    ImFont* small = Fonts::get(7, FontWeight::regular, true);
    for (int t = 30; t < 360; t += 30) {
        // The four multiples of 90 already carry a cardinal letter, which leaves eight labels: 30,
        // 60, 120, 150, 210, 240, 300 and 330.
        if (t % 90 == 0) continue;
        const PolarPoint p = polarPoint(cx, cy, r + 14, t);
        Fonts::draw(list, small, {f(p.x - 8), f(p.y - 5)}, grey(0.4), std::to_string(t) + "°");
    }
}

// Centres in x only: b gives the left edge and width, while top is an absolute y. A text 60 wide
// in a box at x 100, width 200, starts at 100 + 70 = 170; one wider than the box overhangs both
// sides equally.
void drawCentred(ImDrawList* list, ImFont* font, const UIRect& b, double top, ImU32 col, const std::string& text) {
    const float w = Fonts::measure(font, text).x;
    Fonts::draw(list, font, {f(b.x + (b.w - w) / 2), f(top)}, col, text);
}

}  // namespace

// The engine may be null: the page then still builds and paints a model, from an empty result.
DOAPolarPage::DOAPolarPage(AppState& appState, DisplayEngine* engine)
    : appState_(appState), engine_(engine), turboLUT_(ColormapLUT::turbo()) {
    // Starts the finder unless the compute pass, seeing the DF mode first, already did.
    if (engine_) engine_->dfPageTick(appState_);
}

DOAPolarPage::~DOAPolarPage() {
    if (engine_) engine_->stopDOA();
}

// Compares what the finder offers with what the model was built from, and rebuilds only on a
// difference: a new result version, another rectangle, a changed refusal text, or no model yet.
// With no engine or no processor the version counts as 0.
void DOAPolarPage::tick(const UIRect& rect) {
    int version = 0;
    std::string refusal;
    if (engine_) {
        // No compute pass runs on this page: the tick keeps the finder and its status going.
        engine_->dfPageTick(appState_);
        if (DOAProcessor* p = engine_->doaProcessor()) version = p->getResult().version;
        refusal = engine_->dfStartRefusal();
    }
    if (version != lastVersion_ || !built_ || !(rect == model_.bounds) || refusal != lastRefusal_) {
        lastVersion_ = version;
        // Must come before the model is built, because refusal is moved into the inputs there and
        // its text is gone afterwards.
        lastRefusal_ = refusal;
        DOAProcessor* p = engine_ ? engine_->doaProcessor() : nullptr;
        model_ = buildDOAPolar(p ? p->getResult() : DOAResult{}, DOAPolarInputs::of(&appState_, std::move(refusal)), rect);
        built_ = true;
    }
}

void DOAPolarPage::draw(const UIRect& rect, double dt) {
    sinceTick_ += dt;
    // A changed rectangle ticks at once, so the model is not painted at its old place for the rest
    // of the interval. The timer restarts from 0 and drops the excess: with 20 ms frames the
    // fourth reaches 80 ms, past the 66.7 ms limit, which gives 12.5 ticks a second.
    if (sinceTick_ >= tickSeconds || !(rect == model_.bounds)) {
        sinceTick_ = 0;
        tick(rect);
    }
    paint();
}

void DOAPolarPage::paint() {
    const DOAPolarModel& m = model_;
    const UIRect& b = m.bounds;
    // A pane with no room shows nothing; a small one keeps its labels inside it.
    if (m.radius <= 0) return;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Intersects with the clip already in force. The early return stands above this line, so each
    // push meets its pop.
    list->PushClipRect({f(b.x), f(b.y)}, {f(b.right()), f(b.bottom())}, true);
    paintInside(list);
    list->PopClipRect();
}

void DOAPolarPage::paintInside(ImDrawList* list) {
    const DOAPolarModel& m = model_;
    const UIRect& b = m.bounds;
    // Opaque: a scissored clear, not a texture read and a blend a pixel over the whole page.
    const ImU32 background = grey(0.05);
    ImGuiDraw::addFill(list, {f(b.x), f(b.y)}, {f(b.right()), f(b.bottom())}, background);
    ImFont* mono10 = Fonts::get(10, FontWeight::regular, true);
    // Without a spectrum only the compass is drawn, and the waiting text or refusal takes the
    // status line's place; outline, peaks and sketch are left out.
    if (m.waiting) {
        drawCompass(list, m);
        drawCentred(list, mono10, b, m.statusBox.y, Fonts::color(m.refused ? StandardColor::red : StandardColor::gray),
                    m.waitingText);
        return;
    }
    // The disc goes first: its picture is opaque over its whole box, corners included, and would
    // cover compass lines drawn before it. It gets the same background colour as the fill, so the
    // box does not show.
    disc_.paint(list, m, turboLUT_, background);
    drawCompass(list, m);
    std::vector<ImVec2> outline;
    outline.reserve(m.outline.size());
    for (const PolarPoint& p : m.outline) outline.push_back(v(p));
    list->AddPolyline(outline.data(), static_cast<int>(outline.size()), grey(1, 0.85), ImDrawFlags_Closed, 1.5f);

    ImFont* bold10 = Fonts::get(10, FontWeight::bold, true);
    for (const auto& p : m.peaks) {
        list->AddCircleFilled(v(p.center), 4, rgb(1, 1, 0));
        Fonts::draw(list, bold10, v(p.labelPos), Fonts::color(StandardColor::yellow), p.label);
    }
    drawCentred(list, mono10, b, m.statusBox.y, Fonts::color(StandardColor::green), m.statusLine);
    Fonts::draw(list, Fonts::get(9, FontWeight::regular, true), {f(b.x + 10), f(b.y + 4)}, grey(1, 0.5),
                m.parameterLine);

    // The array sketch.
    const UIRect& s = m.sketchBox;
    list->AddRectFilled({f(s.x), f(s.y)}, {f(s.right()), f(s.bottom())}, grey(0.02, 0.85));
    list->AddRect({f(s.x), f(s.y)}, {f(s.right()), f(s.bottom())}, grey(0.25), 0, 0, 0.5f);
    drawCentred(list, Fonts::get(12, FontWeight::bold, true), s, s.y + 2,
                Fonts::color(withOpacity(StandardColor::cyan, 0.8)), "ARRAY");
    const ImU32 faint = grey(1, 0.15);
    const PolarPoint a = m.sketchCenter;
    list->AddCircle(v(a), f(m.sketchRadius), faint, 64, 0.5f);
    const UIRect& plot = m.sketchPlot;
    list->AddLine({f(plot.x), f(a.y)}, {f(plot.right()), f(a.y)}, faint, 0.5f);
    list->AddLine({f(a.x), f(plot.y)}, {f(a.x), f(plot.bottom())}, faint, 0.5f);
    ImFont* mono9 = Fonts::get(9, FontWeight::regular, true);
    const char* letters[] = {"N", "E", "S", "W"};
    for (int k = 0; k < 4; ++k) {
        // k times 90° clockwise from the top gives N, E, S, W in turn; the shift by 4 and 6 moves
        // from the text's centre to its top-left corner.
        const PolarPoint p = polarPoint(a.x, a.y, m.sketchRadius + 12, 90.0 * k);
        Fonts::draw(list, mono9, {f(p.x - 4), f(p.y - 6)}, grey(1, 0.45), letters[k]);
    }
    static const ThemeColor elementColors[] = {{1.0, 0.3, 0.3}, {1.0, 0.6, 0.1}, {0.3, 0.7, 1.0}, {0.3, 1.0, 0.4}};
    ImFont* bold11 = Fonts::get(11, FontWeight::bold, true);
    for (int k = 0; k < 4; ++k) {
        const ImU32 col = Fonts::color(elementColors[k]);
        list->AddCircleFilled(v(m.elements[k]), 7, col);
        Fonts::draw(list, bold11, v(m.elementLabels[k]), col, std::to_string(k));
    }
    // The width is measured first so that the text ends 4 points inside the box's right edge.
    const float rw = Fonts::measure(mono9, m.ratioText).x;
    Fonts::draw(list, mono9, {f(s.right() - 4 - rw), f(s.bottom() - 12)}, grey(1, 0.5), m.ratioText);
}

// The owner id is taken once and goes with version_ into each addPicture call.
DiscPicture::DiscPicture() : owner_(ImGuiDraw::pictureOwner()) {}

// Works in two cached stages: wedgeOf_ depends on the place, pixels_ on that map plus the wedge
// colours and background. A frame that changes neither goes straight to addPicture with the same
// version.
void DiscPicture::paint(ImDrawList* list, const DOAPolarModel& m, const ColormapTable& table, std::uint32_t background) {
    if (m.radius <= 0) return;
    const ImGuiDraw::PicturePlace place =
        ImGuiDraw::picturePlace({f(m.cx - m.radius), f(m.cy - m.radius)}, {f(m.cx + m.radius), f(m.cy + m.radius)});
    // Checked before the product below: a negative side would turn into a huge size_t, and the
    // upper limit of 16384 a side bounds the buffers.
    if (place.width < 1 || place.height < 1 || place.width > 1 << 14 || place.height > 1 << 14) return;
    const std::size_t n = static_cast<std::size_t>(place.width) * static_cast<std::size_t>(place.height);
    if (!(place == place_) || wedgeOf_.size() != n) {
        // A pixel is its centre's wedge (i° … i+1°, clockwise from north), or outside the disc.
        wedgeOf_.assign(n, 0xFFFF);
        pixels_.assign(n * 4, 0);
        const double r2 = m.radius * m.radius;
        for (int j = 0; j < place.height; ++j)
            for (int i = 0; i < place.width; ++i) {
                // From framebuffer pixel to points, taken at the pixel's centre: at scale 2, pixel
                // 200 lies at 200.5 / 2 = 100.25.
                const double dx = (place.x + i + 0.5) / place.scaleX - m.cx, dy = (place.y + j + 0.5) / place.scaleY - m.cy;
                if (dx * dx + dy * dy > r2) continue;
                // With x first and y negated, 0° is up and angles grow clockwise. A pixel straight
                // right of the centre gives 90; one straight left gives -90, which becomes 270
                // below.
                double deg = std::atan2(dx, -dy) * 180 / std::numbers::pi;
                if (deg < 0) deg += 360;
                // A tiny negative angle plus 360 can round to exactly 360, an index past the last
                // wedge, hence the limit of 359.
                wedgeOf_[static_cast<std::size_t>(j) * place.width + i] = static_cast<std::uint16_t>(std::min(359, static_cast<int>(deg)));
            }
        place_ = place;
        // The pixels were just zeroed, so they must be coloured again even if no colour changed.
        filled_ = false;
    }
    if (!filled_ || colors_ != m.colorIndex || background_ != background) {
        std::array<ImU32, 360> colors;
        for (std::size_t i = 0; i < 360; ++i) {
            const ColormapEntry& e = table[static_cast<std::size_t>(m.colorIndex[i])];
            // Converted once per wedge, not once per pixel.
            colors[i] = ImGuiDraw::pictureColor(rgb(e.r, e.g, e.b));
        }
        const std::uint32_t outside = ImGuiDraw::pictureColor(background);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint16_t w = wedgeOf_[k];
            const std::uint32_t c = w == 0xFFFF ? outside : colors[w];
            std::memcpy(&pixels_[4 * k], &c, 4);
        }
        colors_ = m.colorIndex;
        background_ = background;
        filled_ = true;
        // Raised with every refill, so the picture never changes under an old version number.
        ++version_;
    }
    ImGuiDraw::addPicture(list, {pixels_.data(), place.width, place.height, owner_, version_}, place.at);
}

}  // namespace bm
