#pragma once
// Puts a Scene on an ImDrawList with its origin at `origin` (screen points), and measures texts
// with the baked faces for the models that place texts by their widths.

#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/plot_picture.h"
#include "ui/signal_pages/scene.h"

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bm {
class LinearScaler;
}

namespace bm::signal_pages {

void paintScene(ImDrawList* list, const Scene& scene, ImVec2 origin);
// Bar items: outlines, fills, separators and texts (input is the page's).
void paintBarItems(ImDrawList* list, const std::vector<BarItem>& items);
// Width of a text in the baked face nearest to the font.
double measureBaked(const ThemeFont& font, std::string_view text);

// A pane whose grid, traces and fills are composed on the CPU into one opaque picture at the
// pane's size in whole pixels (plot_picture.h), black under them, and shown as one copy;
// composed again only when its paths, size or place change, so a still pane is not drawn
// again. The rest of the scene (rectangles, circles, texts) is ImGui's, over the picture.
class PicturePane {
public:
    explicit PicturePane(WorkHelpers* helpers = nullptr);
    // The scene's (0, 0) at `origin`, the pane w x h points.
    void paint(ImDrawList* list, Scene scene, ImVec2 origin, double w, double h);
    // Changes whenever the picture's pixels do.
    std::uint64_t version() const { return version_; }
    const PlotPicture& picture() const { return picture_; }

private:
    WorkHelpers* helpers_;
    std::uint64_t owner_;
    std::uint64_t version_ = 0;
    PlotPicture picture_;
    // What the picture was composed from.
    std::vector<ScenePath> paths_;
    double dx_ = 0, dy_ = 0, scale_ = 0;
};

// The XCORR sky (kSkySize × kSkySize RGBA bytes) scaled on the CPU to the framebuffer pixels its
// square covers (as linear filtering would) and copied into the window: drawn as a stretched
// texture, each new sky cost a frame several.
class SkyPicture {
public:
    SkyPicture();
    ~SkyPicture();
    // The sky over p0 … p1 (its square, screen points); `version` changes whenever its bytes do.
    void paint(ImDrawList* list, const std::vector<std::uint8_t>& sky, std::uint64_t version, ImVec2 p0, ImVec2 p1);

private:
    std::unique_ptr<LinearScaler> scaler_;
    std::vector<std::uint8_t> bgra_, pixels_;
    std::uint64_t shown_ = 0, pictureVersion_ = 0, owner_;
    int width_ = 0, height_ = 0;
};

}  // namespace bm::signal_pages
