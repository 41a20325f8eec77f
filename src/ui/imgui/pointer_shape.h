#pragma once
// PointerShape: the pointer's shape as ImGui asks for it (an arrow, a text beam, the up-down
// arrows over a frequency digit, or none when ImGui draws its own). The SDL back-end sets it on
// the window every frame, which on X11 is a cursor request and a flush of the connection each
// frame, for a shape that almost never changes; here it is set only when the wish changes. The
// back-end's own setting is switched off with ImGuiConfigFlags_NoMouseCursorChange.
//
// Main thread only, with SDL's video subsystem running.

#include <imgui.h>

#include <SDL.h>

#include <array>
#include <functional>

namespace bm {

class PointerShape {
public:
    // What puts a shape on the window: `cursor` shown, or the pointer hidden when `shown` is
    // false. Empty: SDL_SetCursor and SDL_ShowCursor (tests pass their own).
    using Apply = std::function<void(SDL_Cursor* cursor, bool shown)>;

    explicit PointerShape(Apply apply = {});
    ~PointerShape();
    PointerShape(const PointerShape&) = delete;
    PointerShape& operator=(const PointerShape&) = delete;

    // Once a frame, after ImGui::Render(): ImGui::GetMouseCursor() and io.MouseDrawCursor.
    void follow(ImGuiMouseCursor wish, bool drawnByImGui);
    // The system cursor standing for an ImGui shape; null where the platform has none (the
    // arrow is shown in its place).
    SDL_Cursor* cursorFor(ImGuiMouseCursor shape) const;

private:
    Apply apply_;
    std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
    // What the window shows: the cursor (null: SDL's default) and whether it is shown at all.
    bool applied_ = false;
    SDL_Cursor* shownCursor_ = nullptr;
    bool shown_ = true;
};

}  // namespace bm
