#pragma once
// The window's single-key shortcuts: one letter per settings panel, P for a screenshot, V for
// the next display mode, the space bar for run / stop, Escape to close the open panel. Runs
// before any view; keys typed into a text field never reach it.

#include "state/settings_enums.h"

#include <functional>
#include <optional>

namespace bm {

class AppState;

struct KeyPress {
    enum class Arrow { none, left, right, down, up };
    char32_t character = 0;  // the key's character without modifiers (letters in either case)
    Arrow arrow = Arrow::none;
    bool escape = false;
    bool ctrl = false, alt = false, super = false, shift = false;
};

namespace KeyRouter {
// The panel a letter opens, if any.
std::optional<SettingsPanel> panelForLetter(char letter);
// True for the letters the router acts on (the panel letters, p and v).
bool handlesLetter(char letter);
// The entry after `current` among the modes the source offers (last wraps to first); none when
// `current` is not offered.
std::optional<DisplayMode> nextDisplayMode(DisplayMode current, SourceType source);

// Handles one key-down; true when consumed. `textFieldFocused`: a text field is being edited
// (nothing acts then). Keys held with Ctrl, Alt or Super are left to others: a shortcut is
// the bare key (Shift allowed).
bool handleKeyDown(AppState& a, const KeyPress& key, bool textFieldFocused, const std::function<bool()>& screenshot);
}  // namespace KeyRouter

}  // namespace bm
