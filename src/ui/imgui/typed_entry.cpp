/*
 * Runs a text entry that opens on the first key typed, without losing keys struck before its field
 * is active. takeTyped empties ImGui's character queue into a string that seeds a TypedEntry, and
 * draw then runs each frame until it returns done or cancelled. Until the callback has placed the
 * caret, draw handles the keys itself; afterwards InputText does.
 */
#include "ui/imgui/typed_entry.h"

#include <imgui_internal.h>

#include <cstdio>
#include <utility>

namespace bm {

namespace {

// U+00E9 becomes the bytes C3 A9.
void appendUTF8(std::string& s, unsigned c) {
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The last character of UTF-8 text removed.
void eraseLast(std::string& s) {
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.back());
        s.pop_back();
        // Continuation bytes look like 10xxxxxx, so removal goes on until a lead or ASCII byte is
        // gone: C3 A9 loses both.
        if ((c & 0xC0) != 0x80) break;
    }
}

bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

}  // namespace

TypedEntry::TypedEntry(std::string typed, Accepts accepts) : accepts_(accepts) {
    // Bytes from 0x80 up belong to multi-byte characters and cannot be judged singly, so they
    // bypass accepts_.
    for (unsigned char c : typed)
        if (c >= 0x80 || accepts_(c)) text_.push_back(static_cast<char>(c));
}

std::string TypedEntry::takeTyped(Accepts opens) {
    ImVector<ImWchar>& q = ImGui::GetIO().InputQueueCharacters;
    // Only the first character decides; if it does not open an entry, the queue is left untouched
    // for others.
    if (q.empty() || !opens(q[0])) return {};
    std::string typed;
    for (ImWchar c : q) appendUTF8(typed, c);
    q.resize(0);
    return typed;
}

bool TypedEntry::keyboardTaken() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

int TypedEntry::callback(ImGuiInputTextCallbackData* data) {
    auto* self = static_cast<TypedEntry*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) return self->accepts_(data->EventChar) ? 0 : 1;
    // Done once: repeating it would pin the caret to the end and undo selections.
    if (!self->caretPlaced_) {
        data->CursorPos = data->BufTextLen;
        data->ClearSelection();
        self->caretPlaced_ = true;
    }
    return 0;
}

TypedEntry::Result TypedEntry::draw(const char* id) {
    ImGuiIO& io = ImGui::GetIO();
    if (!caretPlaced_) {
        // The keys are the entry's until the field's text is set up to take them.
        for (ImWchar c : io.InputQueueCharacters)
            if (accepts_(c)) appendUTF8(text_, c);
        // Emptied so that InputText does not insert the same characters again.
        io.InputQueueCharacters.resize(0);
        if (pressed(ImGuiKey_Escape)) return Result::cancelled;
        if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) return Result::done;
        if (pressed(ImGuiKey_Backspace)) eraseLast(text_);
    }
    if (!focusAsked_) {
        ImGui::SetKeyboardFocusHere();
        focusAsked_ = true;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", text_.c_str());
    const bool entered = ImGui::InputText(
        id, buf, sizeof buf,
        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter,
        &TypedEntry::callback, this);
    text_ = buf;
    if (entered) return Result::done;
    if (ImGui::IsItemActive()) return Result::editing;
    // Reached while the field is inactive, which includes the wait for focus; only Escape or a
    // click elsewhere ends the entry then.
    if (pressed(ImGuiKey_Escape) || (!ImGui::IsItemHovered() && ImGui::IsMouseClicked(0))) return Result::cancelled;
    return Result::editing;
}

}  // namespace bm
