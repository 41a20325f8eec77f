#include "ui/imgui/input_queue.h"

#include <imgui.h>

#include <cfloat>

namespace bm {
namespace {

// Keys that edit or move in a text field rather than type: typed text that follows one of them
// within a frame waits, because ImGui reads a frame's characters before its keys.
bool isEditingKey(int scancode, std::uint16_t mod) {
    if (mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) return true;
    switch (scancode) {
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER:
        case SDL_SCANCODE_ESCAPE:
        case SDL_SCANCODE_TAB:
        case SDL_SCANCODE_BACKSPACE:
        case SDL_SCANCODE_DELETE:
        case SDL_SCANCODE_INSERT:
        case SDL_SCANCODE_HOME:
        case SDL_SCANCODE_END:
        case SDL_SCANCODE_PAGEUP:
        case SDL_SCANCODE_PAGEDOWN:
        case SDL_SCANCODE_LEFT:
        case SDL_SCANCODE_RIGHT:
        case SDL_SCANCODE_UP:
        case SDL_SCANCODE_DOWN: return true;
        default: return false;
    }
}

int buttonIndex(Uint8 button) {
    switch (button) {
        case SDL_BUTTON_LEFT: return 0;
        case SDL_BUTTON_RIGHT: return 1;
        case SDL_BUTTON_MIDDLE: return 2;
        default: return -1;
    }
}

}  // namespace

bool InputQueue::push(const SDL_Event& e) {
    Event q{};
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const int code = e.key.keysym.scancode;
            if (code < 0 || code >= kKeys) return true;
            q.kind = Kind::key;
            q.code = code;
            q.down = e.type == SDL_KEYDOWN;
            q.mod = e.key.keysym.mod;
            break;
        }
        case SDL_TEXTINPUT:
            q.kind = Kind::text;
            q.text = e.text.text;
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int b = buttonIndex(e.button.button);
            if (b < 0) return true;
            q.kind = Kind::button;
            q.code = b;
            q.down = e.type == SDL_MOUSEBUTTONDOWN;
            q.x = static_cast<float>(e.button.x);
            q.y = static_cast<float>(e.button.y);
            break;
        }
        case SDL_MOUSEMOTION:
            q.kind = Kind::motion;
            q.x = static_cast<float>(e.motion.x);
            q.y = static_cast<float>(e.motion.y);
            break;
        case SDL_MOUSEWHEEL: {
            // One step per event, as ImGui's own SDL back-end counts them.
            const float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            q.kind = Kind::wheel;
            q.x = sign * static_cast<float>((e.wheel.x > 0) - (e.wheel.x < 0));
            q.y = sign * static_cast<float>((e.wheel.y > 0) - (e.wheel.y < 0));
            break;
        }
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                q.kind = Kind::leave;
            } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                q.kind = Kind::focus;
                q.down = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
            } else {
                return false;
            }
            break;
        default: return false;
    }
    queue_.push_back(std::move(q));
    return true;
}

void InputQueue::apply(ImGuiIO& io) {
    // What this frame has taken so far; a second transition of the same key or button, and
    // anything whose order against it ImGui could not see within one frame, waits.
    std::bitset<kKeys> keyChanged;
    bool anyKeyChanged = false, buttonChanged = false, editingKeyDown = false, wheeled = false;
    std::uint16_t frameMods = 0;
    while (!queue_.empty()) {
        Event& e = queue_.front();
        bool wait = false;
        switch (e.kind) {
            case Kind::key:
                if (keysDown_[static_cast<std::size_t>(e.code)] == e.down) break;
                // A click before the key (focus moving to a field) must land first, and vice versa.
                if (keyChanged[static_cast<std::size_t>(e.code)] || buttonChanged) {
                    wait = true;
                    break;
                }
                keysDown_[static_cast<std::size_t>(e.code)] = e.down;
                io.KeysDown[e.code] = e.down;
                keyChanged[static_cast<std::size_t>(e.code)] = true;
                anyKeyChanged = true;
                frameMods |= e.mod;
                if (e.down && isEditingKey(e.code, e.mod)) editingKeyDown = true;
                break;
            case Kind::text:
                if (editingKeyDown || buttonChanged) {
                    wait = true;
                    break;
                }
                io.AddInputCharactersUTF8(e.text.c_str());
                break;
            case Kind::button:
                if (buttonsDown_[e.code] == e.down && pointerKnown_ && x_ == e.x && y_ == e.y) break;
                if (buttonChanged || anyKeyChanged || wheeled) {
                    wait = true;
                    break;
                }
                // The press lands where it happened, even with no motion before it.
                pointerSeen_ = pointerKnown_ = true;
                x_ = e.x;
                y_ = e.y;
                if (buttonsDown_[e.code] != e.down) {
                    buttonsDown_[e.code] = e.down;
                    buttonChanged = true;
                }
                break;
            case Kind::motion:
            case Kind::leave:
                if (buttonChanged || wheeled) {
                    wait = true;
                    break;
                }
                pointerSeen_ = true;
                pointerKnown_ = e.kind == Kind::motion;
                x_ = e.x;
                y_ = e.y;
                break;
            case Kind::wheel:
                if (buttonChanged) {
                    wait = true;
                    break;
                }
                io.MouseWheelH += e.x;
                io.MouseWheel += e.y;
                wheeled = true;
                break;
            case Kind::focus:
                // Losing focus releases every key and button (ImGui clears its own at NewFrame);
                // what was pressed this frame is handed over first.
                if (!e.down && (anyKeyChanged || buttonChanged)) {
                    wait = true;
                    break;
                }
                io.AddFocusEvent(e.down);
                if (!e.down) {
                    for (int k = 0; k < kKeys; ++k)
                        if (keysDown_[static_cast<std::size_t>(k)]) io.KeysDown[k] = false;
                    keysDown_.reset();
                    for (bool& b : buttonsDown_) b = false;
                }
                break;
        }
        if (wait) break;
        queue_.pop_front();
    }

    // Modifiers: the modifier keys held, and those the keys handed over this frame were pressed
    // with (events made by other programs may carry the bits without the modifier's own key).
    auto held = [&](SDL_Scancode left, SDL_Scancode right) {
        return keysDown_[static_cast<std::size_t>(left)] || keysDown_[static_cast<std::size_t>(right)];
    };
    io.KeyCtrl = held(SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL) || (frameMods & KMOD_CTRL);
    io.KeyShift = held(SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RSHIFT) || (frameMods & KMOD_SHIFT);
    io.KeyAlt = held(SDL_SCANCODE_LALT, SDL_SCANCODE_RALT) || (frameMods & KMOD_ALT);
    io.KeySuper = held(SDL_SCANCODE_LGUI, SDL_SCANCODE_RGUI) || (frameMods & KMOD_GUI);

    for (int b = 0; b < kButtons; ++b) io.MouseDown[b] = buttonsDown_[b];
    // Until the first pointer event the back-end's own position stands.
    if (pointerSeen_) io.MousePos = pointerKnown_ ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
}

}  // namespace bm
