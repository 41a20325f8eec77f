#pragma once
// A real ImGui context fed through InputQueue with SDL events as a desktop delivers them, for
// tests of widgets that take the keyboard and the pointer.
#include "ui/imgui/input_queue.h"

#include <SDL.h>
#include <imgui.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>

namespace bm {

inline SDL_Event keyEvent(SDL_Scancode code, bool down, std::uint16_t mod = 0) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = SDL_GetKeyFromScancode(code);
    e.key.keysym.mod = mod;
    return e;
}

inline SDL_Event textEvent(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    return e;
}

inline SDL_Event buttonEvent(bool down, int x, int y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}

inline SDL_Event motionEvent(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

class ImGuiInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        // The SDL back-end's key map: ImGui looks keys up by scancode.
        io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
        io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
        io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
        io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
        io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
        io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
        io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    void push(std::initializer_list<SDL_Event> events) {
        for (const SDL_Event& e : events) ASSERT_TRUE(q.push(e));
    }
    // One frame of the test's window, opened with beginFrame().
    virtual void frame() = 0;
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Frames until the queue is empty and two more, so the last release is seen.
    void drain() {
        for (int i = 0; i < 100 && !q.empty(); ++i) frame();
        frames(2);
    }
    // The queue's share of this frame's input, then ImGui's frame.
    void beginFrame() {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60;
        q.apply(io);
        ImGui::NewFrame();
    }

    InputQueue q;
};

}  // namespace bm
