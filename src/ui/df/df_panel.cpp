// Painter of the DIRECTION FINDING panel.
#include "ui/df/df_panel.h"

#include "engine/display_engine.h"
#include "ui/df/df_panel_model.h"

#include <imgui.h>

namespace bm {

void DFPanel::draw(PanelRows& rows) {
    rects_.clear();  // the rows of this frame only
    DOAProcessor* processor = engine_ ? engine_->doaProcessor() : nullptr;
    const auto model = dfPanelRows(DFPanelInputs::of(appState_, processor));
    for (const DFRow& row : model) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        // The processor is looked up again when the row acts: the tap may come after a restart.
        auto act = [this, action = row.action](const std::string& text) {
            applyDFAction(action, text, appState_, engine_ ? engine_->doaProcessor() : nullptr);
        };
        switch (row.kind) {
            case DFRowKind::section: rows.section(row.label); break;
            case DFRowKind::divider: rows.divider(); break;
            case DFRowKind::info: rows.info(row.label, row.value); break;
            case DFRowKind::cycle: rows.cycle(row.label, row.value, [act] { act(""); }); break;
            case DFRowKind::editable: rows.editable(row.label, row.value, "", act); break;
        }
        const ImVec2 bottom = ImGui::GetCursorScreenPos();
        if (!row.label.empty())
            rects_["row:" + row.label] = {top.x, top.y, rows.width(), static_cast<double>(bottom.y - top.y)};
    }
}

}  // namespace bm
