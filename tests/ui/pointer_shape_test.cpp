// The pointer's shape is put on the window when ImGui's wish changes, not every frame: on X11
// each setting is a request and a flush of the connection.
#include "ui/imgui/pointer_shape.h"

#include <gtest/gtest.h>

#include <vector>

namespace bm {
namespace {

struct Frame {
    ImGuiMouseCursor wish;
    bool drawnByImGui = false;
};

TEST(PointerShape, IsSetOnlyWhenWhatImGuiAsksForChanges) {
    // Without a video subsystem there are no system cursors: every shown shape is the arrow's
    // stand-in, and what is left to change is whether the pointer is shown.
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<bool> applied;  // shown, per setting made
    };
    const Case cases[] = {
        {"the same shape frame after frame", {{ImGuiMouseCursor_Arrow}, {ImGuiMouseCursor_Arrow}, {ImGuiMouseCursor_Arrow}}, {true}},
        {"hidden for a while", {{ImGuiMouseCursor_Arrow}, {ImGuiMouseCursor_None}, {ImGuiMouseCursor_None}, {ImGuiMouseCursor_Arrow}},
         {true, false, true}},
        {"drawn by ImGui", {{ImGuiMouseCursor_Arrow, true}, {ImGuiMouseCursor_TextInput, true}, {ImGuiMouseCursor_Arrow}},
         {false, true}},
        {"a shape the platform lacks", {{ImGuiMouseCursor_ResizeNS}, {ImGuiMouseCursor_Arrow}}, {true}},
    };
    for (const Case& c : cases) {
        std::vector<bool> applied;
        PointerShape shape([&](SDL_Cursor*, bool shown) { applied.push_back(shown); });
        for (const Frame& f : c.frames) shape.follow(f.wish, f.drawnByImGui);
        EXPECT_EQ(applied, c.applied) << c.name;
    }
}

}  // namespace
}  // namespace bm
