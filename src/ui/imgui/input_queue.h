#pragma once
// InputQueue: SDL's keyboard and pointer events on their way to Dear ImGui 1.86, which reads key
// and button *state* once per frame. A key pressed and released within one frame (a quick tap,
// xdotool's 12 ms press, any key at a low frame rate) would never be seen down. The queue hands
// over at most one transition per key and per button each frame, in the order they happened,
// and the rest in the frames after, so every press counts at any frame rate.
//
// The pointer position is the events' own window-relative position, so it stays right after the
// window moves (the back-end's global position less a cached window position does not).
//
// Main thread only: push() while polling, apply() after the back-end's NewFrame and before
// ImGui::NewFrame().

#include <SDL.h>

#include <bitset>
#include <cstdint>
#include <deque>
#include <string>

struct ImGuiIO;

namespace bm {

class InputQueue {
public:
    // Takes the events ImGui's input comes from (keys, text, mouse buttons, motion, wheel, window
    // enter/leave and focus); false for the rest, which the caller hands to the back-end.
    bool push(const SDL_Event& e);
    // Hands ImGui what this frame may take: overrides the back-end's mouse position and buttons
    // with the queue's, and leaves later transitions queued.
    void apply(ImGuiIO& io);

    bool empty() const { return queue_.empty(); }

private:
    enum class Kind { key, text, button, motion, wheel, leave, focus };
    struct Event {
        Kind kind;
        int code = 0;  // key: scancode; button: 0 left, 1 right, 2 middle
        bool down = false;
        std::uint16_t mod = 0;
        float x = 0, y = 0;  // motion, button; wheel: the steps
        std::string text;
    };
    static constexpr int kKeys = 512;  // ImGuiIO::KeysDown, indexed by scancode
    static constexpr int kButtons = 3;

    std::deque<Event> queue_;
    std::bitset<kKeys> keysDown_;
    bool buttonsDown_[kButtons] = {};
    bool pointerSeen_ = false;   // any pointer event handed over yet
    bool pointerKnown_ = false;  // in the window
    float x_ = 0, y_ = 0;
};

}  // namespace bm
