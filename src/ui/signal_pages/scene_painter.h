#pragma once
// Puts a Scene on an ImDrawList with its origin at `origin` (screen points), and measures texts
// with the baked faces for the models that place texts by their widths.

#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/scene.h"

#include <imgui.h>

namespace bm::signal_pages {

void paintScene(ImDrawList* list, const Scene& scene, ImVec2 origin);
// Bar items: outlines, fills, separators and texts (input is the page's).
void paintBarItems(ImDrawList* list, const std::vector<BarItem>& items);
// Width of a text in the baked face nearest to the font.
double measureBaked(const ThemeFont& font, std::string_view text);

}  // namespace bm::signal_pages
