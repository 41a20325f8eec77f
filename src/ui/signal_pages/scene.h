#pragma once
// What the signal pages draw, as plain data: the models fill a Scene in the view's own
// coordinates (origin top left, y down, points) and one painter puts it on an ImDrawList.
// Tests read the scene: its texts, their anchors and colours, the trace points.

#include "engine/theme.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::signal_pages {

struct Pt {
    double x = 0, y = 0;
    bool operator==(const Pt&) const = default;
};

// Where a text's anchor point lies on its box.
enum class Anchor { centre, topLeft, rightMiddle };

struct SceneText {
    std::string text;
    Pt at;
    Anchor anchor = Anchor::centre;
    ThemeFont font{10, FontWeight::regular, true};
    ThemeColor color{1, 1, 1};
};

struct ScenePath {
    std::vector<Pt> points;
    ThemeColor color;
    double width = 1;  // stroke width; 0 for a fill
    // Fill: the area between the points and the horizontal line y = baseline, one quad per
    // segment (ImGui fills only convex shapes).
    bool fillToBaseline = false;
    double baseline = 0;
};

struct SceneCircle {
    Pt centre;
    double radius = 0;
    ThemeColor color;
    double width = 0;  // 0: filled
};

struct SceneRect {
    double x = 0, y = 0, w = 0, h = 0;
    ThemeColor color;
    double rounding = 0;
    double width = 0;  // 0: filled
};

struct Scene {
    // Drawn in this order: rects, paths, circles, texts, unless `ordered` says otherwise.
    std::vector<SceneRect> rects;
    std::vector<ScenePath> paths;
    std::vector<SceneCircle> circles;
    std::vector<SceneText> texts;

    void line(Pt a, Pt b, ThemeColor c, double w) { paths.push_back({{a, b}, c, w}); }
    void text(std::string t, Pt at, ThemeFont f, ThemeColor c, Anchor an = Anchor::centre) {
        texts.push_back({std::move(t), at, an, f, c});
    }
    // The first text equal to `t`, or null.
    const SceneText* find(std::string_view t) const {
        for (const auto& x : texts)
            if (x.text == t) return &x;
        return nullptr;
    }
};

// Width of a text in points for a font (the painter measures with the baked faces; tests use a
// fixed advance per character).
using MeasureText = std::function<double(const ThemeFont&, std::string_view)>;

// 0.6 × size per code point: a monospaced estimate for tests and for use without fonts.
double monoEstimate(const ThemeFont& f, std::string_view text);

}  // namespace bm::signal_pages
