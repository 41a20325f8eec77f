/*
 * Draws the amplitude rows and passes every edit, click and step to the model, which does the
 * arithmetic. The rectangle record is emptied at the start of each draw and refilled as rows and
 * buttons are placed.
 */
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/settings/settings_panels.h"

#include <imgui.h>

namespace bm {

void AmptPanel::draw(PanelRows& rows) {
    rects_.clear();
    rows.section("AMPLITUDE");
    rows.editable("Ref Level", model_.refLevelText(), "dBFS", [this](const std::string& typed) {
        // The message is a member, so the note stays in later draws until a typed level is
        // accepted.
        refused_ = model_.commitRefLevel(typed) ? "" : "\u201C" + typed + "\u201D is not a number: level kept";
    });
    rects_.rememberLast("row:Ref Level");
    if (!refused_.empty()) rows.note(refused_, StandardColor::orange);

    // AUTO LEVEL and AUTO SCALE, centred side by side.
    const ButtonStyle style{{10, FontWeight::bold, true}, AppTheme::traceGold, 12, 6,
                            withOpacity(StandardColor::white, 0.06), withOpacity(AppTheme::traceGold, 0.3), 4};
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const UIRect l = buttonSize("AUTO LEVEL", style), s = buttonSize("AUTO SCALE", style);
    // Two 90-point buttons in a 300-point row start at (300 - 190) / 2 = 55.
    const double x0 = p.x + (rows.width() - (l.w + 10 + s.w)) / 2, y0 = p.y + 10;
    UIRect r;
    if (drawButton("autoLevel", "AUTO LEVEL", style, x0, y0, r)) model_.autoLevel();
    rects_.set("button:AUTO LEVEL", r);
    if (drawButton("autoScale", "AUTO SCALE", style, x0 + l.w + 10, y0, r)) model_.autoScale();
    rects_.set("button:AUTO SCALE", r);
    // The buttons were placed at absolute positions, so the cursor returns to the start and one
    // dummy item reserves their height plus 10 points above and below.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({static_cast<float>(rows.width()), static_cast<float>(l.h + 20)});

    rows.stepper("Scale dB/div", model_.scaleText(), [this] { model_.scaleDown(); }, [this] { model_.scaleUp(); });
    rects_.rememberLast("row:Scale dB/div");
}

}  // namespace bm
