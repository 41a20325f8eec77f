#pragma once
// The 4CH page: the four channels of a 4-channel receiver in a 2 × 2 grid, each with its
// spectrum, a scrolling 256 × 200 waterfall and its packet counters. Each cell polls the
// engine's display version every 0.05 s and adds a waterfall row when it changed.

#include "engine/colormap.h"
#include "ui/signal_pages/rgba_texture.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "ui/panels/ui_types.h"
#include "ui/window/slot_views.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bm {

class AppState;
class IQRingBuffer;

// One cell's waterfall picture: 256 × 200 RGBA, row 0 the newest.
class ChannelWaterfall : public signal_pages::WaterfallBitmap {
public:
    static constexpr int width = 256, height = 200;
    ChannelWaterfall() : WaterfallBitmap(width, height) {}
    std::int64_t lastSpectraVersion = 0;
    // A new top row from the spectrum (dB, display order), levels from refLevel − 10 ×
    // scalePerDiv (entry 0) to refLevel (entry 255). An empty spectrum does nothing. True when
    // a row was added.
    bool feed(const std::vector<float>& spectrum, const ColormapTable& colors, float refLevel, float scalePerDiv);
};

namespace GridPage {

inline constexpr double pollInterval = 0.05;
// The four cells (channel order 0 … 3) inside the page rectangle.
std::array<UIRect, 4> cells(const UIRect& page);
// The page outside the four cells (the padding, the gaps between them and the spacer below),
// as rectangles that overlap neither each other nor a cell.
std::vector<UIRect> gaps(const UIRect& page);
// The spectrum band of a cell (height 0.35 H) and its waterfall band below.
struct CellBands {
    UIRect spectrum, waterfall;
};
CellBands bands(const UIRect& cell);
// The spectrum trace in a band: empty for fewer than 2 values.
struct Pt {
    double x, y;
};
std::vector<Pt> trace(const std::vector<float>& spectrum, const UIRect& band, float refLevel, float scalePerDiv);
// "12345p" (dim white) or "12345p 3d" (red) from a ring's counters.
struct Counters {
    std::string text;
    ThemeColor color;
};
Counters counters(std::int64_t received, std::int64_t dropped);
// The channel rings of the selected 4-channel source (null entries where none).
std::array<IQRingBuffer*, 4> channelRings(const AppState& appState, const DisplayEngine* engine);

}  // namespace GridPage

class Tesmer4CHGridView : public SlotView {
public:
    Tesmer4CHGridView(AppState& appState, DisplayEngine* engine);
    void draw(const UIRect& rect, double dt) override;
    // One poll of every cell (the 0.05 s timer); rows added.
    int poll();
    const ChannelWaterfall& waterfall(int channel) const { return cells_[static_cast<std::size_t>(channel)].wf; }

private:
    struct Cell {
        ChannelWaterfall wf;
        std::unique_ptr<signal_pages::WaterfallTexture> texture;  // made at the first draw, with the GL context
    };
    AppState& a_;
    DisplayEngine* engine_;
    std::array<Cell, 4> cells_;
    double sincePoll_ = 0;
};

}  // namespace bm
