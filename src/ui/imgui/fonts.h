#pragma once
// DejaVu Sans and Sans Mono baked into the ImGui atlas at every size the views use, with the
// symbol ranges their texts need, and a text helper that draws the few symbols no DejaVu face
// has (⏺ and friends) as primitives so that no text shows a missing-glyph box.

#include "engine/theme.h"

#include <imgui.h>

#include <string_view>

namespace bm::Fonts {

// Bakes the fonts at `pixelsPerPoint` (the drawable-to-window ratio) after the ImGui context
// exists and before its first frame. False when a font file is missing (ImGui's own font is
// used then for every size).
bool load(float pixelsPerPoint);
bool loaded();

// The baked face nearest to the request (size in points).
ImFont* get(float size, FontWeight weight, bool monospaced);
inline ImFont* get(const ThemeFont& f) { return get(f.size, f.weight, f.monospaced); }

// Size of a text in points, symbols drawn as primitives included.
ImVec2 measure(ImFont* font, std::string_view text);
// Draws a text with its top-left corner at `pos`; returns its width.
float draw(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 color, std::string_view text);

ImU32 color(const ThemeColor& c);

// True when `codepoint` is drawn by the face itself or as a primitive.
bool canDraw(ImFont* font, char32_t codepoint);

}  // namespace bm::Fonts
