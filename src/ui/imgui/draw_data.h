#pragma once
// One draw list for the whole frame. The OpenGL back-end uploads each list into the same buffer
// and draws it before the next upload; a software rasteriser (llvmpipe) must finish every queued
// draw before such an update, so a frame of six windows rendered the screen six times over.
// Merged, the frame is one upload and one pass.

struct ImDrawData;
struct ImDrawList;

namespace bm::ImGuiDraw {

// Rewrites `data` to hold a single list (owned by `merged`, which must outlive the render call)
// with every list's vertices, indices and commands in order. Nothing changes with one list or none.
void mergeLists(ImDrawData* data, ImDrawList& merged);

}  // namespace bm::ImGuiDraw
