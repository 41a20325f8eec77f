#pragma once
// What of the window must be drawn again this frame. The window is kept in an offscreen buffer
// between frames; only the parts whose ImGui drawing changed, the panes the engine draws anew
// every frame and commands that show a texture of their own (its contents may change while the
// lists stay the same) are cleared and drawn again. Plots and images drawn through plot_layer.h
// are drawn again only when what they draw changed. On a software rasteriser the front panel,
// toolbar and window chrome otherwise cost a full-window fill every frame for an unchanged
// picture.
//
// Rectangles are framebuffer pixels, origin top left, [x0, x1) × [y0, y1).

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bm::ImGuiDraw {

struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const PixelRect&) const = default;
};

PixelRect intersect(const PixelRect& a, const PixelRect& b);
// Overlapping rectangles joined into their bounding boxes until no two overlap (drawing a
// command once per rectangle it touches must not blend a pixel twice); empty ones dropped.
std::vector<PixelRect> disjoint(std::vector<PixelRect> rects);
// The parts of `a` outside every rectangle of `holes`.
std::vector<PixelRect> subtract(const PixelRect& a, std::span<const PixelRect> holes);

// The scissor box the OpenGL back-end sets for a command's clip rectangle.
PixelRect scissorOf(const ImDrawData& data, const ImVec4& clipRect);

class RedrawRegion {
public:
    // The disjoint rectangles to draw again for `data` after the previous call's frame. `live`:
    // the rectangles drawn anew this frame under the ImGui layer (last frame's are added too, so
    // a pane that went away is cleared). Everything on the first frame, after invalidate(), or
    // when the size, scale, font texture or set of windows changed.
    std::vector<PixelRect> update(const ImDrawData& data, ImTextureID fontTexture, std::span<const PixelRect> live);
    void invalidate() { valid_ = false; }
    // Whether the last update asked for the whole window.
    bool lastWasFull() const { return lastFull_; }

private:
    struct Triangle {
        ImDrawVert v[3];
        PixelRect clip;
        ImTextureID texture;
        // A plot (plot_layer.h) stands as one triangle: its key and the pixels it may touch.
        std::uint64_t plotKey = 0;
        PixelRect plotArea;
        bool operator==(const Triangle& o) const;
    };
    // What of a command decides what it draws.
    struct Command {
        ImVec4 clip;
        ImTextureID texture;
        unsigned vtxOffset, idxOffset, elemCount;
        std::uint64_t plotKey;
        bool operator==(const Command& o) const {
            return clip.x == o.clip.x && clip.y == o.clip.y && clip.z == o.clip.z && clip.w == o.clip.w &&
                   texture == o.texture && vtxOffset == o.vtxOffset && idxOffset == o.idxOffset &&
                   elemCount == o.elemCount && plotKey == o.plotKey;
        }
        static Command of(const ImDrawCmd& c);
    };
    struct List {
        std::string owner;
        std::vector<Triangle> triangles;
        // The list as ImGui gave it: equal buffers draw the same triangles, which a compare of
        // the buffers finds at a fraction of the cost of flattening them.
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        std::vector<Command> commands;
        // Where each command's triangles start in `triangles` (one more entry: the end).
        std::vector<size_t> starts;
        // Where the list shows a texture of its own (drawn again every frame).
        PixelRect images;
    };
    static void flatten(const ImDrawData& data, const ImDrawList& in, ImTextureID fontTexture, List& out);
    static bool sameAsBefore(const ImDrawList& in, const List& before);
    static PixelRect bounds(const Triangle& t);
    // The bounds of what changed from `was` to `now` (one rectangle for each, maybe empty).
    static void changedBetween(std::span<const Triangle> was, std::span<const Triangle> now,
                               std::vector<PixelRect>& dirty);

    std::vector<List> lists_, spare_;
    std::vector<PixelRect> lastLive_;
    ImVec2 size_{}, scale_{};
    ImTextureID font_ = nullptr;
    bool valid_ = false;
    bool lastFull_ = true;
};

// Every command of every list of `data`, drawn once for each rectangle of `rects` it touches
// and clipped to it, in one list (`out`, which must outlive the render call); `data` is
// rewritten to hold only that list. `rects` must not overlap. Plots (plot_layer.h) are drawn
// the same way; other callbacks are left out. What a later command covers opaquely is left
// out (dropHidden).
void clipToRects(ImDrawData* data, std::span<const PixelRect> rects, ImDrawList& out);

// Cuts from `list` (clipToRects' output: clip rectangles of whole pixels at scale 1) what a later
// command covers opaquely (plot_layer.h's opaqueArea): a command wholly under one is left out,
// one partly under it is drawn only around it. clipToRects does it; on its own for tests.
void dropHidden(const ImDrawData& data, ImDrawList& list);
// Where commands of `data` cover the framebuffer opaquely (plot_layer.h's opaqueArea): the
// background need not be cleared there before the lists are drawn.
std::vector<PixelRect> opaqueAreas(const ImDrawData& data);

}  // namespace bm::ImGuiDraw
