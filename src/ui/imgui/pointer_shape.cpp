/*
 * Keeps the window's pointer in step with the shape ImGui wishes for, calling SDL only when
 * something visible changes. The constructor creates the system cursors once, follow picks one
 * each frame and compares it with what was last applied, and the destructor frees them.
 */
#include "ui/imgui/pointer_shape.h"

#include <utility>

namespace bm {

PointerShape::PointerShape(Apply apply) : apply_(std::move(apply)) {
    if (!apply_)
        apply_ = [](SDL_Cursor* cursor, bool shown) {
            if (shown && cursor) SDL_SetCursor(cursor);
            SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
        };
    // The shapes the back-end would use.
    cursors_[ImGuiMouseCursor_Arrow] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    cursors_[ImGuiMouseCursor_TextInput] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
    cursors_[ImGuiMouseCursor_ResizeAll] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEALL);
    cursors_[ImGuiMouseCursor_ResizeNS] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENS);
    cursors_[ImGuiMouseCursor_ResizeEW] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEWE);
    cursors_[ImGuiMouseCursor_ResizeNESW] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENESW);
    cursors_[ImGuiMouseCursor_ResizeNWSE] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZENWSE);
    cursors_[ImGuiMouseCursor_Hand] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
    cursors_[ImGuiMouseCursor_NotAllowed] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_NO);
}

PointerShape::~PointerShape() {
    for (SDL_Cursor* c : cursors_)
        if (c) SDL_FreeCursor(c);
}

SDL_Cursor* PointerShape::cursorFor(ImGuiMouseCursor shape) const {
    // ImGuiMouseCursor_None is negative, so it ends here too and never indexes the array.
    if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) return nullptr;
    return cursors_[static_cast<size_t>(shape)];
}

void PointerShape::follow(ImGuiMouseCursor wish, bool drawnByImGui) {
    const bool shown = !drawnByImGui && wish != ImGuiMouseCursor_None;
    SDL_Cursor* cursor = shown ? cursorFor(wish) : nullptr;
    // A shape without a system cursor falls back to the arrow; if that is null as well, the
    // default apply_ leaves SDL's current cursor in place.
    if (shown && !cursor) cursor = cursors_[ImGuiMouseCursor_Arrow];
    // A hidden pointer keeps the shape it had; only showing it again may change that.
    if (applied_ && shown == shown_ && (!shown || cursor == shownCursor_)) return;
    apply_(cursor, shown);
    applied_ = true;
    shown_ = shown;
    // Hiding leaves shownCursor_ alone. Text beam, hidden, hidden, text beam gives three calls of
    // apply_: the repeated hide is skipped.
    if (shown) shownCursor_ = cursor;
}

}  // namespace bm
