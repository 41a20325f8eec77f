#pragma once
// The DF page: the direction-of-arrival polar display filling the display area. Creating the
// page starts the direction finder, destroying it (leaving the DF mode) stops it. A 15 Hz tick
// keeps the finder running on the selected 4-channel source, hands it the array settings,
// publishes the signal count and peak text, and redraws the plot when a new result arrived.
// Main thread.

#include "engine/colormap.h"
#include "ui/df/doa_polar_model.h"
#include "ui/window/slot_views.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct ImDrawList;

namespace bm {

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

    AppState& appState_;
    DisplayEngine* engine_;
    ColormapTable turboLUT_;
    double sinceTick_ = tickSeconds;  // the first frame ticks at once
    int lastVersion_ = 0;
    bool built_ = false;
    DOAPolarModel model_;
    // The wedges as an opaque picture of the disc's box, the page's grey around the disc, copied
    // into the window: the wedge of each pixel worked out once a size, the colours filled in when
    // they change (at the tick's rate; drawn as a textured quad, that frame cost several).
    void paintDisc(ImDrawList* list, std::uint32_t background);
    std::uint64_t discOwner_;
    std::uint64_t discVersion_ = 0;
    std::vector<std::uint16_t> wedgeOf_;
    std::vector<std::uint8_t> discPixels_;  // B, G, R, A
    UIRect discBox_;
    std::array<int, 360> discColors_{};
    std::uint32_t discBackground_ = 0;
    bool discFilled_ = false;
};

}  // namespace bm
