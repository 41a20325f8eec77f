#pragma once
// DFPanel: the "DIRECTION FINDING" settings panel, drawn from the rows of df_panel_model.h with
// the panel kit. Main thread. It keeps the rectangles it drew last frame by row label
// ("row:<label>") for tests that click like a person.

#include "ui/panels/panel_container.h"

#include <map>
#include <string>

namespace bm {

class DFPanel : public PanelView {
public:
    DFPanel(AppState& appState, DisplayEngine* engine) : appState_(appState), engine_(engine) {}
    void draw(PanelRows& rows) override;
    const std::map<std::string, UIRect>& hitRects() const override { return rects_; }

private:
    AppState& appState_;
    DisplayEngine* engine_;
    std::map<std::string, UIRect> rects_;
};

}  // namespace bm
