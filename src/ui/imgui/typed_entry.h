#pragma once
// TypedEntry: a text field that a keystroke opens, starting with that keystroke. Dear ImGui 1.86
// gives a field the keyboard only on the frame after it is asked to, and then selects its whole
// text: the next key would replace what was typed, and keys typed in between would go nowhere.
// Until the field has the keyboard the entry takes the keys itself (characters, BackSpace,
// Return, Escape); the field then starts with the caret after the text, nothing selected.
//
// Main thread, between ImGui::NewFrame and ImGui::Render, inside a window.

#include <imgui.h>

#include <string>

namespace bm {

class TypedEntry {
public:
    enum class Result { editing, done, cancelled };
    // Which characters the field takes; the rest are dropped.
    using Accepts = bool (*)(ImWchar);

    // `typed`: the characters that opened the entry.
    TypedEntry(std::string typed, Accepts accepts);

    // Draws the field at the cursor (the next item width applies). Return ends it (`done`, the
    // text in text()); Escape, or a click outside the field once it has the keyboard, cancels.
    Result draw(const char* id);
    const std::string& text() const { return text_; }

    // This frame's typed characters when the first of them is one `opens` accepts: taken out of
    // ImGui's queue (nothing else reads them) and returned; otherwise empty, the queue untouched.
    static std::string takeTyped(Accepts opens);
    // A text field has the keyboard now. (ImGui's WantTextInput tells of the frame before: just
    // after a field lets go it still says yes, and the key typed then would go nowhere.)
    static bool keyboardTaken();

private:
    static int callback(ImGuiInputTextCallbackData* data);

    std::string text_;
    Accepts accepts_;
    bool focusAsked_ = false;
    bool caretPlaced_ = false;  // the field has the keyboard, nothing selected, the caret after the text
};

}  // namespace bm
