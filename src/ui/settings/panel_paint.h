#pragma once
// Small drawing pieces the settings panels and the DOPPLER page share: labelled buttons on a
// rounded fill and outline, the filter stepper (upper half steps up, lower half down, the wheel
// either way), and the rectangles of what was drawn, kept by name so tests click where a
// person would.

#include "engine/theme.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

struct ImDrawList;

namespace bm {

struct ButtonStyle {
    ThemeFont font;
    ThemeColor text;
    double padX = 0, padY = 0;
    std::optional<ThemeColor> fill;
    std::optional<ThemeColor> stroke;
    double radius = 4;
    double minWidth = 0, minHeight = 0;
};

// The size a button of `label` takes.
UIRect buttonSize(const std::string& label, const ButtonStyle& style);
// Draws the button with its top-left corner at (x, y), `width`/`height` when given (else its own
// size); true when clicked. `rect` receives the button's rectangle.
bool drawButton(const std::string& id, const std::string& label, const ButtonStyle& style, double x, double y,
                UIRect& rect, double width = 0, double height = 0);

// The filter stepper in `r`: calls `step(+1/-1)` on a click (upper/lower half) or a wheel notch;
// a notch over it is its own, never also the panel's scroll (takeWheel, ui/panels/scroll_host.h).
void drawFilterStepper(const char* id, const UIRect& r, const FrontPanelModel::FilterStepper& s,
                       const ThemeColor& color, const std::function<void(int)>& step);

// A text with its top-left corner at (x, y); returns its width.
double drawText(ImDrawList* list, const ThemeFont& font, double x, double y, const ThemeColor& color,
                const std::string& text);
double textWidth(const ThemeFont& font, const std::string& text);

// The rectangle of the ImGui item just submitted.
UIRect lastItemRect();

// Named rectangles of the last frame, with the roles of those that declare one.
class HitRects {
public:
    void clear() {
        rects_.clear();
        roles_.clear();
    }
    void set(const std::string& key, const UIRect& r, RevealRole role = RevealRole::opener) {
        rects_[key] = r;
        if (role != RevealRole::opener) roles_[key] = role;
    }
    void rememberLast(const std::string& key) { rects_[key] = lastItemRect(); }
    const std::map<std::string, UIRect>& all() const { return rects_; }
    const std::map<std::string, RevealRole>& roles() const { return roles_; }

private:
    std::map<std::string, UIRect> rects_;
    std::map<std::string, RevealRole> roles_;
};

// The left and right chevrons of a kit stepper row drawn in `row` (`width` the rows' width).
UIRect stepperDecrementRect(const UIRect& row);
UIRect stepperIncrementRect(const UIRect& row);

}  // namespace bm
