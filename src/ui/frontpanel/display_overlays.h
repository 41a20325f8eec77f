#pragma once
// What the window lays around and over the signal displays: the dB and frequency axis labels,
// the colormap legend, the word mark, the cursor readout box and the cursor line.

struct ImDrawList;

namespace bm {

class AppState;
struct WindowLayout;

namespace DisplayOverlays {
// Draws every overlay the layout has a place for; they take no input.
void draw(ImDrawList* list, const WindowLayout& layout, const AppState& appState);
}  // namespace DisplayOverlays

}  // namespace bm
