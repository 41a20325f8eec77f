#pragma once
// The DF page: the direction-of-arrival polar display filling the display area. Creating the
// page starts the direction finder, destroying it (leaving the DF mode) stops it. A 15 Hz tick
// keeps the finder running on the selected 4-channel source, hands it the array settings,
// publishes the signal count and peak text, and redraws the plot when a new result arrived.
// While the finder's start is refused (no thread, no memory) the reason stands in red where the
// waiting text would. Main thread.

#include "engine/colormap.h"
#include "ui/df/doa_polar_model.h"
#include "ui/imgui/plot_layer.h"
#include "ui/window/slot_views.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImDrawList;

namespace bm {

// The disc's wedges as an opaque picture of the framebuffer pixels its box covers, the page's
// grey around the disc, copied into the window: the wedge of each pixel worked out once a
// place, the colours filled in when they change (at the tick's rate; drawn as a textured quad,
// that frame cost several).
class DiscPicture {
public:
    DiscPicture();
    void paint(ImDrawList* list, const DOAPolarModel& model, const ColormapTable& colors, std::uint32_t background);
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }  // tests

private:
    std::uint64_t owner_;
    std::uint64_t version_ = 0;
    std::vector<std::uint16_t> wedgeOf_;
    std::vector<std::uint8_t> pixels_;  // B, G, R, A
    ImGuiDraw::PicturePlace place_;
    std::array<int, 360> colors_{};
    std::uint32_t background_ = 0;
    bool filled_ = false;
};

class DOAPolarPage : public SlotView {
public:
    static constexpr double tickSeconds = 1.0 / 15;

    DOAPolarPage(AppState& appState, DisplayEngine* engine);
    ~DOAPolarPage() override;
    void draw(const UIRect& rect, double dt) override;

    // The model drawn last (tests read it back).
    const DOAPolarModel& model() const { return model_; }
    int lastVersion() const { return lastVersion_; }

private:
    void tick(const UIRect& rect);
    void paint();
    void paintInside(ImDrawList* list);

    AppState& appState_;
    DisplayEngine* engine_;
    ColormapTable turboLUT_;
    double sinceTick_ = tickSeconds;  // the first frame ticks at once
    int lastVersion_ = 0;
    std::string lastRefusal_;
    bool built_ = false;
    DOAPolarModel model_;
    DiscPicture disc_;
};

}  // namespace bm
