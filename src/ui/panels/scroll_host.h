#pragma once
// The vertical scroll area every settings panel is shown in, with a fade and a "▾ more" hint
// over the bottom edge while more of the panel lies below.

#include "ui/panels/ui_types.h"

#include <functional>

namespace bm {

// The measurements and the hint rule, apart from drawing (tested as a table).
struct ScrollHostModel {
    double contentHeight = 0;
    double viewportHeight = 0;
    bool scrolledToBottom = false;

    // Content taller than the view by more than a point, once the view has a height.
    bool overflowing() const { return viewportHeight > 0 && contentHeight > viewportHeight + 1; }
    // offset: the content's top edge relative to the visible top (0 at the top, negative when scrolled).
    void scrollOffsetChanged(double offset) {
        scrolledToBottom = overflowing() && offset + contentHeight <= viewportHeight + 2;
    }
    bool hintShown() const { return overflowing() && !scrolledToBottom; }
};

class PanelScrollHost {
public:
    static constexpr double fadeHeight = 22, hintFadeSeconds = 0.15;
    // Draws `content` (which lays out rows `rect.w` wide at the ImGui cursor) scrolled inside
    // `rect`; `dt` is the frame's time for the hint's fade.
    void draw(const UIRect& rect, const std::function<void(double width)>& content, double dt);
    const ScrollHostModel& model() const { return model_; }
    double hintOpacity() const { return hintOpacity_; }

private:
    ScrollHostModel model_;
    double lastOffset_ = 1;  // not a real offset: the first measurement counts as a change
    double hintOpacity_ = 0;
};

}  // namespace bm
