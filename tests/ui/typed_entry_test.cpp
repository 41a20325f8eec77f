// TypedEntry under a real ImGui context, keys arriving through InputQueue as a desktop delivers
// them: every key typed after the one that opened the entry lands, at any pace, before and after
// the field has the keyboard.
#include "ui/imgui/typed_entry.h"

#include "imgui_input_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

bool digitOrPoint(ImWchar c) { return (c >= '0' && c <= '9') || c == '.'; }
bool number(ImWchar c) { return digitOrPoint(c) || c == 'e' || c == 'E' || c == '-' || c == '+'; }

class TypedEntryTest : public ImGuiInputTest {
protected:
    // One frame: while no entry is open and no field has the keyboard, a typed digit or point
    // opens one; an open entry is drawn.
    void frame() override {
        beginFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({400, 300});
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        if (entry) {
            ImGui::SetNextItemWidth(200);
            const TypedEntry::Result r = entry->draw("##entry");
            if (r == TypedEntry::Result::done) committed.push_back(entry->text());
            if (r == TypedEntry::Result::cancelled) ++cancels;
            if (r != TypedEntry::Result::editing) entry.reset();
        } else if (!TypedEntry::keyboardTaken()) {
            if (std::string typed = TypedEntry::takeTyped(digitOrPoint); !typed.empty()) entry.emplace(typed, number);
        }
        ImGui::End();
        ImGui::Render();
    }
    // A key as a keyboard gives it: down, its text (for a character), up.
    void tap(char c) {
        const char text[2] = {c, 0};
        const SDL_Scancode code = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(c));
        push({keyEvent(code, true), textEvent(text), keyEvent(code, false)});
    }
    void tap(SDL_Scancode code) { push({keyEvent(code, true), keyEvent(code, false)}); }
    // `text` a key at a time, `between` frames after each key, then Return; until it is all taken.
    void enter(const std::string& text, int between) {
        for (char c : text) {
            tap(c);
            frames(between);
        }
        tap(SDL_SCANCODE_RETURN);
        drain();
    }

    std::optional<TypedEntry> entry;
    std::vector<std::string> committed;
    int cancels = 0;
};

TEST_F(TypedEntryTest, EveryKeyLandsWhateverThePace) {
    // Frames between one key and the next: 0 is a burst faster than the frames (xdotool type),
    // 1 … 3 keys that meet the field while it takes the keyboard, 8 a slow typist.
    for (int between : {0, 1, 2, 3, 8}) {
        SCOPED_TRACE(between);
        committed.clear();
        enter("14.2", between);
        EXPECT_EQ(committed, std::vector<std::string>{"14.2"});
        EXPECT_FALSE(entry.has_value());
        // The next entry of the run alike.
        committed.clear();
        enter("7.1", between);
        EXPECT_EQ(committed, std::vector<std::string>{"7.1"});
    }
}

// The next entry typed straight after Return, all within a few frames: ImGui still reports the
// keyboard taken for a frame after the field let go, yet the key typed then opens the next entry.
TEST_F(TypedEntryTest, AnEntryTypedStraightAfterReturnKeepsItsFirstKey) {
    for (const char* typed : {"14.2", "7.1"}) {
        for (const char* p = typed; *p; ++p) tap(*p);
        tap(SDL_SCANCODE_RETURN);
    }
    drain();
    EXPECT_EQ(committed, (std::vector<std::string>{"14.2", "7.1"}));
}

TEST_F(TypedEntryTest, BackSpaceAndFilteredCharactersBeforeAndAfterTheFieldHasTheKeyboard) {
    for (int between : {0, 1, 8}) {
        SCOPED_TRACE(between);
        committed.clear();
        for (char c : std::string("1x4")) {
            tap(c);
            frames(between);
        }
        tap(SDL_SCANCODE_BACKSPACE);
        frames(between);
        enter("5e3", between);
        EXPECT_EQ(committed, std::vector<std::string>{"15e3"});
    }
}

TEST_F(TypedEntryTest, EscapeCancelsBeforeAndAfterTheFieldHasTheKeyboard) {
    for (int between : {0, 1, 8}) {
        SCOPED_TRACE(between);
        cancels = 0;
        tap('3');
        frames(between);
        tap(SDL_SCANCODE_ESCAPE);
        drain();
        EXPECT_EQ(cancels, 1);
        EXPECT_FALSE(entry.has_value());
    }
    EXPECT_TRUE(committed.empty());
    // A key that is no character (K shares its index with ImGui's own Escape) cancels nothing.
    tap('2');
    frames(4);
    tap(SDL_SCANCODE_K);
    tap(SDL_SCANCODE_RETURN);
    drain();
    EXPECT_EQ(committed, std::vector<std::string>{"2"});
}

TEST_F(TypedEntryTest, OnlyAnOpeningCharacterOpensAnEntry) {
    push({textEvent("x1")});
    frames(3);
    EXPECT_FALSE(entry.has_value()) << "x does not open an entry";
}

}  // namespace
}  // namespace bm
