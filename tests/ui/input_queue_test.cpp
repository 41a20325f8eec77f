// InputQueue under a real ImGui context: keys and clicks shorter than a frame reach ImGui's
// widgets, a frame's events keep their order, and the pointer is where the events put it.
#include "ui/imgui/input_queue.h"

#include "imgui_input_fixture.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bm {
namespace {

class InputQueueTest : public ImGuiInputTest {
protected:
    // One frame: the queue's share of input, then a window with a text field (Return commits)
    // and a button at the top left.
    void frame() override {
        ImGuiIO& io = ImGui::GetIO();
        beginFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({400, 300});
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        if (focusField) {
            ImGui::SetKeyboardFocusHere();
            focusField = false;
        }
        if (ImGui::InputText("##field", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue))
            committed.push_back(buffer);
        buttonRect = {ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y};
        if (ImGui::Button("GO", {100, 40})) ++clicks;
        ctrlSeen = ctrlSeen || (io.KeyCtrl && io.KeysDown[SDL_SCANCODE_A]);
        ImGui::End();
        ImGui::Render();
    }

    char buffer[64] = "";
    bool focusField = true;
    std::vector<std::string> committed;
    int clicks = 0;
    bool ctrlSeen = false;
    ImVec2 buttonRect;
};

TEST_F(InputQueueTest, ReturnPressedAndReleasedWithinOneFrameCommits) {
    frames(2);  // the field takes the keyboard
    push({textEvent("5001"), keyEvent(SDL_SCANCODE_RETURN, true), keyEvent(SDL_SCANCODE_RETURN, false)});
    drain();
    EXPECT_EQ(committed, std::vector<std::string>{"5001"});
}

TEST_F(InputQueueTest, EditingKeysWithinOneFrameKeepTheirOrder) {
    frames(2);
    // "50019", BackSpace, then Return; every key a quick tap, all of it within one frame.
    std::vector<SDL_Event> events;
    for (const char* c : {"5", "0", "0", "1", "9"}) events.push_back(textEvent(c));
    for (SDL_Scancode k : {SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_RETURN}) {
        events.push_back(keyEvent(k, true));
        events.push_back(keyEvent(k, false));
    }
    for (const SDL_Event& e : events) q.push(e);
    drain();
    EXPECT_EQ(committed, std::vector<std::string>{"5001"});

    // Return first, then new text: the text goes in after the commit, not before it.
    focusField = true;
    frames(2);
    push({keyEvent(SDL_SCANCODE_END, true), keyEvent(SDL_SCANCODE_END, false), keyEvent(SDL_SCANCODE_RETURN, true),
          keyEvent(SDL_SCANCODE_RETURN, false), textEvent("7")});
    drain();
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(committed[1], "5001");
}

TEST_F(InputQueueTest, ClickWithinOneFrameLandsWhereItWasPressed) {
    frames(2);
    const int x = static_cast<int>(buttonRect.x) + 50, y = static_cast<int>(buttonRect.y) + 20;
    // No motion before: the press and release carry the position.
    push({buttonEvent(true, x, y), buttonEvent(false, x, y)});
    drain();
    EXPECT_EQ(clicks, 1);
    // Two clicks and a move away, all in one frame: two clicks, then the pointer leaves.
    push({buttonEvent(true, x, y), buttonEvent(false, x, y), buttonEvent(true, x, y), buttonEvent(false, x, y),
          motionEvent(390, 290)});
    drain();
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 390);
    EXPECT_EQ(ImGui::GetIO().MousePos.y, 290);
}

TEST_F(InputQueueTest, ModifiersOfAQuickChordReachTheKey) {
    frames(2);
    // Ctrl down, A down, A up, Ctrl up within one frame, as a real keyboard reports them.
    push({keyEvent(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL), keyEvent(SDL_SCANCODE_A, true, KMOD_LCTRL),
          keyEvent(SDL_SCANCODE_A, false, KMOD_LCTRL), keyEvent(SDL_SCANCODE_LCTRL, false)});
    drain();
    EXPECT_TRUE(ctrlSeen);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl) << "Ctrl stays down after its release";
}

TEST_F(InputQueueTest, FocusLossReleasesHeldKeys) {
    frames(2);
    push({keyEvent(SDL_SCANCODE_LEFT, true)});
    frames(1);
    EXPECT_TRUE(ImGui::GetIO().KeysDown[SDL_SCANCODE_LEFT]);
    SDL_Event lost{};
    lost.type = SDL_WINDOWEVENT;
    lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    push({lost});
    frames(2);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_LEFT]);
    // Pressed again after focus returns, it counts as a new press.
    push({keyEvent(SDL_SCANCODE_LEFT, true)});
    frames(1);
    EXPECT_TRUE(ImGui::GetIO().KeysDown[SDL_SCANCODE_LEFT]);
    EXPECT_EQ(ImGui::GetIO().KeysDownDuration[SDL_SCANCODE_LEFT], 0.0f);
}

TEST_F(InputQueueTest, LeavingTheWindowForgetsThePointer) {
    push({motionEvent(10, 10)});
    frames(1);
    EXPECT_TRUE(ImGui::IsMousePosValid());
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    push({leave});
    frames(1);
    EXPECT_FALSE(ImGui::IsMousePosValid());
}

}  // namespace
}  // namespace bm
