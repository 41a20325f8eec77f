/*
 * Turns a key-down into a change of application state or a screenshot and reports whether the key
 * was used up. handleKeyDown turns away text entry and modified keys first, folds letters to lower
 * case, then tries the panel letters, P and V, and after them the space bar and Escape. The
 * lookups panelForLetter and nextDisplayMode change nothing themselves; a false result lets the
 * caller pass the key on.
 */
#include "ui/window/key_router.h"

#include "state/app_state.h"
#include "ui/window/tab_bar.h"

#include <algorithm>

namespace bm::KeyRouter {

std::optional<SettingsPanel> panelForLetter(char c) {
    switch (c) {
        case 'a': return SettingsPanel::ampt;
        case 'b': return SettingsPanel::bw;
        case 'd': return SettingsPanel::disp;
        case 'm': return SettingsPanel::demod;
        case 'k': return SettingsPanel::mkr;
        case 'r': return SettingsPanel::rec;
        case 's': return SettingsPanel::src;
        case 'g': return SettingsPanel::settings;
        case 'i': return SettingsPanel::iqout;
        case 't': return SettingsPanel::adsb;
        default: return std::nullopt;
    }
}

// Expects a lower-case letter: 'P' gives false here, because the case folding happens in
// handleKeyDown.
bool handlesLetter(char c) { return panelForLetter(c) || c == 'p' || c == 'v'; }

std::optional<DisplayMode> nextDisplayMode(DisplayMode current, SourceType source) {
    const auto modes = TabBar::availableModes(source);
    const auto it = std::find(modes.begin(), modes.end(), current);
    if (it == modes.end()) return std::nullopt;
    // Steps past the match and wraps by the list's length: with three modes, index 2 gives (2 + 1)
    // % 3 = 0. A match was found above, so the length is not zero.
    return modes[static_cast<std::size_t>(it - modes.begin() + 1) % modes.size()];
}

bool handleKeyDown(AppState& a, const KeyPress& key, bool textFieldFocused, const std::function<bool()>& screenshot) {
    if (textFieldFocused) return false;
    if (key.ctrl || key.alt || key.super) return false;
    char32_t c = key.character;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c >= U'a' && c <= U'z') {
        const char letter = static_cast<char>(c);
        if (auto panel = panelForLetter(letter)) {
            a.togglePanel(*panel);
            return true;
        }
        if (letter == 'p') {
            if (screenshot) screenshot();
            return true;
        }
        if (letter == 'v') {
            // Kept before the write, since the chirp test below needs the mode being left.
            const DisplayMode old = a.displayMode.get();
            if (auto next = nextDisplayMode(old, a.source.get())) a.displayMode = *next;
            if (old == DisplayMode::chirp && a.chirpActive.get()) a.chirpActive = false;
            return true;
        }
        return false;
    }
    if (c == U' ') {
        if (a.isRunning.get()) a.isRunning = false;
        else a.resumeRun();
        return true;
    }
    // Without an open panel Escape is not consumed and can go on to the page.
    if (key.escape && a.activePanel.get()) {
        a.activePanel = std::nullopt;
        return true;
    }
    return false;
}

}  // namespace bm::KeyRouter
