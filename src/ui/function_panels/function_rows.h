#pragma once
// The rows of the function panels (MKR, REC, ADSB, AIS, IQout, SET) as plain data: each panel
// model lists what to draw top to bottom and the action a tap or commit runs; FunctionPanelView
// draws them with the panel kit and rows of its own (switch buttons, button rows, two-line list
// rows). The models are tested through the rows and their actions, without drawing.

#include "engine/theme.h"
#include "ui/panels/panel_container.h"
#include "ui/panels/repeat_button.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

enum class FRowKind {
    section,     // label: title
    divider,
    info,        // label, value
    cycle,       // label, value, action
    editable,    // label, value, unit, commit
    toggle,      // label, on, color (on colour), action (flips)
    stepper,     // label, value, decrement, increment, commit (optional)
    switchRow,   // label, buttons: one ON/OFF switch or segment buttons at the right
    buttons,     // buttons side by side across the row (function buttons, select buttons)
    repeatPair,  // buttons: two press-and-hold buttons
    text,        // label: wrapped text in color (size in `size`)
    twoLines,    // line1 / line2 text runs (list entries, readouts); opacity
    bigButton,   // one centred button: label, color, fill, outline, action
};

// One button of a switchRow, buttons or repeatPair row.
struct FButton {
    std::string label;
    ThemeColor color;
    ThemeColor fill{1, 1, 1, 0.06};
    ThemeColor outline{1, 1, 1, 0.15};
    double outlineWidth = 1;
    double width = 0;   // 0: share the row's width
    double height = 28;
    double fontSize = 10;
    bool enabled = true;
    std::function<void()> action;
    RevealRole reveal = RevealRole::opener;  // a segment is a choice
};

struct FRow {
    FRowKind kind = FRowKind::info;
    std::string label;
    std::string value;
    std::string unit;
    ThemeColor color = AppTheme::labelMuted;
    bool on = false;
    double size = 9;
    double opacity = 1;
    bool enabled = true;
    std::vector<FButton> buttons;
    std::vector<TextItem> line1, line2;
    double size1 = 12, size2 = 11;
    ThemeColor background{1, 1, 1, 0};
    std::function<void()> action, decrement, increment;
    std::function<void(const std::string&)> commit;
    bool hasCommit = false;
    RevealRole reveal = RevealRole::opener;  // what a tap on the row does to the panel's scroll
};

// Small builders the models use.
namespace Rows {
FRow section(std::string title);
FRow divider();
FRow info(std::string label, std::string value);
FRow cycle(std::string label, std::string value, std::function<void()> action);
FRow editable(std::string label, std::string value, std::string unit, std::function<void(const std::string&)> commit);
FRow toggle(std::string label, bool on, ThemeColor onColor, std::function<void()> flip);
FRow stepper(std::string label, std::string value, std::function<void()> dec, std::function<void()> inc,
             std::function<void(const std::string&)> commit = {});
FRow text(std::string text, ThemeColor color, double size = 9);
// The ON/OFF switch button: green on a green fill when on, muted on white when off.
FButton onOffSwitch(bool on, std::function<void()> flip);
// A selectable segment button (the same look as the switch): one of a row's choices.
FButton segment(std::string title, bool selected, std::function<void()> action, double width = 50, double height = 24);
FRow switchRow(std::string label, std::vector<FButton> buttons);
}  // namespace Rows

// The row of `rows` with a kind and label (tests); null when absent.
const FRow* findRow(const std::vector<FRow>& rows, FRowKind kind, const std::string& label);
const FRow* findRow(const std::vector<FRow>& rows, const std::string& label);
// The button of any row by its label (tests); null when absent.
const FButton* findButton(const std::vector<FRow>& rows, const std::string& label);
// Every label of rows and buttons in order (tests: what is shown).
std::vector<std::string> rowLabels(const std::vector<FRow>& rows);

// A panel drawn from a row list. `rows` is called every frame; taps and commits run after the
// frame's rows are laid out, so no action changes the rows under them (press-and-hold buttons
// run as the press demands). `extra` draws a panel's own part after the rows.
class FunctionPanelView : public PanelView {
public:
    using RowSource = std::function<std::vector<FRow>()>;
    explicit FunctionPanelView(RowSource rows);
    void draw(PanelRows& rows) override;

    // Last frame's rectangles by "row:<label>", "button:<label>" and "text:<text>"; a red text
    // (why something failed) also as "error:<text>".
    const std::map<std::string, UIRect>& hitRects() const override { return rects_; }
    const std::map<std::string, RevealRole>& revealRoles() const override { return roles_; }

protected:
    // After the rows, in the same column (panels with a part of their own).
    virtual void drawExtra(PanelRows&, std::function<void()>&) {}
    void remember(const std::string& key, RevealRole role = RevealRole::opener);

private:
    void buttonRow(const FRow& r, std::function<void()>& pending);
    RowSource source_;
    std::map<std::string, UIRect> rects_;
    std::map<std::string, RevealRole> roles_;
    std::map<std::string, std::unique_ptr<RepeatButton>> repeaters_;
    std::map<std::string, std::function<void()>> repeatActions_;
};

}  // namespace bm
