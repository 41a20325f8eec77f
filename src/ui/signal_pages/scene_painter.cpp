/*
 * Turns scenes into ImGui draw calls and into pictures composed on the CPU. PicturePane::paint
 * composes a pane's filled or stroked paths into its own picture, queues that, and hands the rest
 * of the scene to paintScene, so shapes and texts land over the traces. paintScene can also draw a
 * whole scene, sending long traces and dot scatters to addPlot. Both picture classes remember what
 * their pixels were made from and raise a version when they remake them.
 */
#include "ui/signal_pages/scene_painter.h"

#include "engine/scale_up.h"
#include "ui/imgui/fonts.h"
#include "ui/signal_pages/xcorr_model.h"
#include "ui/imgui/plot_layer.h"

#include <cmath>
#include <cstring>

namespace bm::signal_pages {

namespace {
ImVec2 at(ImVec2 o, const Pt& p) { return {o.x + static_cast<float>(p.x), o.y + static_cast<float>(p.y)}; }

// Traces and scatters of at least this many points are drawn as one plain GL draw each
// (plot_layer.h); grids, outlines and short marks stay ImGui's anti-aliased shapes.
constexpr std::size_t kPlotPoints = 16;
// Filled circles this small are dots of a scatter.
constexpr double kDotRadius = 4;

ImVec4 currentClip(const ImDrawList* list) {
    const ImVec2 a = list->GetClipRectMin(), b = list->GetClipRectMax();
    return {a.x, a.y, b.x, b.y};
}
bool isDot(const SceneCircle& c) { return c.width <= 0 && c.radius > 0 && c.radius <= kDotRadius; }

// What composeScene draws of a scene's paths.
bool inPicture(const ScenePath& p) { return p.fillToBaseline || p.width > 0; }

// Equal to the bit (a trace with a gap of NaN is still the same trace).
bool samePath(const ScenePath& a, const ScenePath& b) {
    // Comparing bytes lets NaN match itself, where == would find a gapped trace changed on each
    // frame and compose it again. The sizes must be compared before memcmp, which reads
    // a.points.size() points from both sides.
    return a.color == b.color && a.width == b.width && a.fillToBaseline == b.fillToBaseline &&
           std::memcmp(&a.baseline, &b.baseline, sizeof(double)) == 0 && a.points.size() == b.points.size() &&
           (a.points.empty() || std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Pt)) == 0);
}
}  // namespace

// Measures the same way as paintScene does, so a width used to place a text agrees with the one it
// is anchored by.
double measureBaked(const ThemeFont& font, std::string_view text) {
    return Fonts::measure(Fonts::get(font), text).x;
}

// The helpers pointer is not owned and must outlive the pane, as paint hands it to composeScene.
PicturePane::PicturePane(WorkHelpers* helpers) : helpers_(helpers), owner_(ImGuiDraw::pictureOwner()) {}

// Takes the scene by value because it moves the paths out of it. A place under 1 pixel or from
// 65536 pixels up on a side shows no picture, but the remaining shapes are still painted.
void PicturePane::paint(ImDrawList* list, Scene scene, ImVec2 origin, double w, double h) {
    std::vector<ScenePath> drawn, rest;
    for (ScenePath& p : scene.paths) (inPicture(p) ? drawn : rest).push_back(std::move(p));
    scene.paths = std::move(rest);
    // On the framebuffer's pixels, the scene shifted by what the rounding took off.
    const ImGuiDraw::PicturePlace place =
        ImGuiDraw::picturePlace(origin, {origin.x + static_cast<float>(w), origin.y + static_cast<float>(h)});
    if (place.width >= 1 && place.height >= 1 && place.width < 1 << 16 && place.height < 1 << 16) {
        const double s = place.scaleX, dx = place.pixelX(origin.x), dy = place.pixelY(origin.y);
        // Whatever decides the pixels has to be in this test and in the fields saved below, or a
        // stale picture stays up. The counts are compared before std::equal, which reads as many
        // entries from paths_ as drawn holds.
        const bool same = picture_.width() == place.width && picture_.height() == place.height && dx == dx_ &&
                          dy == dy_ && s == scale_ && drawn.size() == paths_.size() &&
                          std::equal(drawn.begin(), drawn.end(), paths_.begin(), samePath);
        if (!same) {
            picture_.resize(place.width, place.height);
            Scene composed;
            // The paths go to composeScene and then on into paths_ as the next frame's key,
            // without copying their points; drawn must not be read after this.
            composed.paths = std::move(drawn);
            composeScene(picture_, composed, dx, dy, s, helpers_);
            paths_ = std::move(composed.paths);
            dx_ = dx, dy_ = dy, scale_ = s;
            ++version_;
        }
        ImGuiDraw::addPicture(list, {picture_.bgra(), picture_.width(), picture_.height(), owner_, version_}, place.at);
    }
    paintScene(list, scene, origin);
}

SkyPicture::SkyPicture() : scaler_(std::make_unique<LinearScaler>()), owner_(ImGuiDraw::pictureOwner()) {}
// Defined here, where LinearScaler is complete: the header only declares it, and unique_ptr needs
// the full type to delete it.
SkyPicture::~SkyPicture() = default;

// Scales again when the sky's version or the target size changes; a mere move reuses pixels_. A
// sky of the wrong length, or a side under 1 or over 16384 pixels, draws nothing. width_ starts at
// 0, so the first valid call scales even for version 0.
void SkyPicture::paint(ImDrawList* list, const std::vector<std::uint8_t>& sky, std::uint64_t version, ImVec2 p0, ImVec2 p1) {
    const ImGuiDraw::PicturePlace place = ImGuiDraw::picturePlace(p0, p1);
    if (sky.size() != kSkyBytes || place.width < 1 || place.height < 1 || place.width > 1 << 14 ||
        place.height > 1 << 14)
        return;
    if (shown_ != version || place.width != width_ || place.height != height_) {
        bgra_.resize(sky.size());
        // RGBA becomes BGRA: the bytes 10, 20, 30 turn into 30, 20, 10.
        for (std::size_t k = 0; k + 3 < sky.size(); k += 4) {
            bgra_[k] = sky[k + 2], bgra_[k + 1] = sky[k + 1], bgra_[k + 2] = sky[k];
            bgra_[k + 3] = 255;  // opaque, as drawn over the page's black
        }
        pixels_.resize(static_cast<std::size_t>(place.width) * static_cast<std::size_t>(place.height) * 4);
        scaler_->scale(bgra_.data(), kSkySize, kSkySize, pixels_.data(), place.width, place.height);
        shown_ = version, width_ = place.width, height_ = place.height;
        // Counted apart from the sky's version, because a resize changes the pixels of an
        // unchanged sky too.
        ++pictureVersion_;
    }
    ImGuiDraw::addPicture(list, {pixels_.data(), width_, height_, owner_, pictureVersion_}, place.at);
}

// The loops set the layers: rectangles lowest, then paths, circles and texts. For rectangles and
// circles a width of zero or less means filled.
void paintScene(ImDrawList* list, const Scene& sc, ImVec2 o) {
    for (const SceneRect& r : sc.rects) {
        const ImVec2 a{o.x + static_cast<float>(r.x), o.y + static_cast<float>(r.y)};
        const ImVec2 b{a.x + static_cast<float>(r.w), a.y + static_cast<float>(r.h)};
        if (r.width <= 0)
            list->AddRectFilled(a, b, Fonts::color(r.color), static_cast<float>(r.rounding));
        else
            list->AddRect(a, b, Fonts::color(r.color), static_cast<float>(r.rounding), 0, static_cast<float>(r.width));
    }
    std::vector<ImVec2> pts;
    std::vector<ImU32> colors;
    for (const ScenePath& p : sc.paths) {
        const ImU32 c = Fonts::color(p.color);
        if (p.points.size() >= kPlotPoints) {
            pts.clear();
            for (const Pt& q : p.points) pts.push_back(at(o, q));
            ImGuiDraw::PlotStyle style;
            style.color = c;
            style.size = static_cast<float>(p.width);
            if (p.fillToBaseline) {
                style.mode = ImGuiDraw::PlotMode::fillToBaseline;
                style.baseline = o.y + static_cast<float>(p.baseline);
            }
            ImGuiDraw::addPlot(list, pts, style, currentClip(list));
            continue;
        }
        if (p.fillToBaseline) {
            const float base = o.y + static_cast<float>(p.baseline);
            // One quad per segment, so a single point fills nothing.
            for (std::size_t k = 1; k < p.points.size(); ++k) {
                const ImVec2 a = at(o, p.points[k - 1]), b = at(o, p.points[k]);
                list->AddQuadFilled(a, b, {b.x, base}, {a.x, base}, c);
            }
            continue;
        }
        pts.clear();
        for (const Pt& q : p.points) pts.push_back(at(o, q));
        if (pts.size() == 2)
            list->AddLine(pts[0], pts[1], c, static_cast<float>(p.width));
        else if (pts.size() > 2)
            list->AddPolyline(pts.data(), static_cast<int>(pts.size()), c, 0, static_cast<float>(p.width));
    }
    // Each pass moves k on, past a run of 16 dots or more or else by one circle; a circle that is
    // no dot gives an empty run. Twenty dots of radius 2 followed by five of radius 3 make one
    // plot and five single circles.
    for (std::size_t k = 0; k < sc.circles.size();) {
        // A run of dots of one size is a scatter: one draw, each dot in its own colour.
        std::size_t end = k;
        while (end < sc.circles.size() && isDot(sc.circles[end]) && sc.circles[end].radius == sc.circles[k].radius) ++end;
        if (end - k >= kPlotPoints) {
            pts.clear();
            colors.clear();
            for (std::size_t i = k; i < end; ++i) {
                pts.push_back(at(o, sc.circles[i].centre));
                colors.push_back(Fonts::color(sc.circles[i].color));
            }
            ImGuiDraw::PlotStyle style;
            style.mode = ImGuiDraw::PlotMode::roundPoints;
            style.size = static_cast<float>(2 * sc.circles[k].radius);
            ImGuiDraw::addPlot(list, pts, style, currentClip(list), colors);
            k = end;
            continue;
        }
        const SceneCircle& c = sc.circles[k++];
        if (c.width <= 0)
            list->AddCircleFilled(at(o, c.centre), static_cast<float>(c.radius), Fonts::color(c.color));
        else
            list->AddCircle(at(o, c.centre), static_cast<float>(c.radius), Fonts::color(c.color), 0,
                            static_cast<float>(c.width));
    }
    for (const SceneText& t : sc.texts) {
        ImFont* font = Fonts::get(t.font);
        const ImVec2 size = Fonts::measure(font, t.text);
        // Texts are drawn from their top left corner, so the other anchors step back from the
        // point by the measured size; topLeft uses it as it is.
        ImVec2 p = at(o, t.at);
        if (t.anchor == Anchor::centre) p = {p.x - size.x / 2, p.y - size.y / 2};
        if (t.anchor == Anchor::rightMiddle) p = {p.x - size.x, p.y - size.y / 2};
        Fonts::draw(list, font, p, Fonts::color(t.color), t.text);
    }
}

void paintBarItems(ImDrawList* list, const std::vector<BarItem>& items) {
    for (const BarItem& b : items) {
        const ImVec2 a{static_cast<float>(b.rect.x), static_cast<float>(b.rect.y)};
        const ImVec2 e{static_cast<float>(b.rect.right()), static_cast<float>(b.rect.bottom())};
        if (b.separator) {
            list->AddRectFilled(a, e, Fonts::color(b.textColor));
            continue;
        }
        // Fill before outline, or it would cover the inner part of the line.
        if (b.fill) list->AddRectFilled(a, e, Fonts::color(*b.fill), 3);
        if (b.outline) list->AddRect(a, e, Fonts::color(*b.outline), 3, 0, 1);
        if (b.id == "value") continue;  // the text field draws its own text
        ImFont* font = Fonts::get(b.font);
        // A text 40 wide in a box 60 wide starts 10 in; one wider than its box sticks out equally
        // on both sides.
        const ImVec2 size = Fonts::measure(font, b.text);
        // Centred in the box: the baked face's width may differ from the model's estimate.
        Fonts::draw(list, font, {a.x + (e.x - a.x - size.x) / 2, a.y + (e.y - a.y - size.y) / 2}, Fonts::color(b.textColor),
                    b.text);
    }
}

}  // namespace bm::signal_pages
