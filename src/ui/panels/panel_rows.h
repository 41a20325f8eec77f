#pragma once
// The settings panels' row kit: section header, information, cycle, editable, toggle and stepper
// rows and the divider. A panel draws its rows top to bottom each frame through one PanelRows
// object that it owns, so the text-entry state of its editable and stepper rows lives exactly as
// long as the panel (a panel opened again starts with every row in display state).
//
//   void MyPanel::draw(PanelRows& rows) {
//       rows.section("FREQUENCY");
//       rows.info("Span", Format::freq(app.span.get()));
//       rows.cycle("Window", name, [&] { ... next ... });
//       rows.editable("Center", text, "MHz", [&](const std::string& typed) { ... parse, or keep ... });
//       rows.toggle("Peak hold", app.peakHold.get(), [&](bool on) { app.peakHold = on; });
//       rows.stepper("Avg", text, [&] { ... }, [&] { ... });  // optional onCommit as 5th argument
//       rows.divider();
//   }
//
// Rows parse and validate nothing: the callbacks do, and a refused text simply shows the old
// value again at the next frame.

#include "engine/theme.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace bm {

// Geometry of the rows (points), shared by the painter and the tests.
namespace PanelRowMetrics {
inline constexpr double padX = 16;
inline constexpr double padY = 5;           // information, cycle, editable and stepper rows
inline constexpr double togglePadY = 3;
inline constexpr double sectionTop = 14, sectionBottom = 6;
inline constexpr double dividerHeight = 13;  // 6 + 1 + 6
inline constexpr double chevronSize = 24, stepperValueWidth = 50, stepperSpacing = 8;
inline constexpr double badgeWidth = 40;
inline constexpr double fieldMinWidth = 80, fieldMaxWidth = 160;
// Row height for a value font of `valueSize` points and the row kind's vertical padding.
double rowHeight(double textHeight, double padY);
}  // namespace PanelRowMetrics

// Text-entry state of one editable or stepper row.
struct RowEditState {
    bool isEditing = false;
    std::string editText;
    bool focusPending = false;
};

class PanelRows {
public:
    // Draws the rows at the ImGui cursor, `width` points wide.
    void begin(double width);
    // The width the rows are laid out in (panels that draw rows of their own).
    double width() const { return width_; }
    void section(const std::string& title);
    void info(const std::string& label, const std::string& value);
    void cycle(const std::string& label, const std::string& value, const std::function<void()>& action);
    // A label may end in "##id" (not shown) to tell two rows of one caption apart.
    void editable(const std::string& label, const std::string& value, const std::string& unit,
                  const std::function<void(const std::string&)>& onCommit);
    void toggle(const std::string& label, bool isOn, const std::function<void(bool)>& setIsOn,
                const ThemeColor& onColor = AppTheme::traceGold);
    void stepper(const std::string& label, const std::string& value, const std::function<void()>& onDecrement,
                 const std::function<void()>& onIncrement,
                 const std::optional<std::function<void(const std::string&)>>& onCommit = std::nullopt);
    void divider();
    // Free text for a panel's own notes (muted, wrapped).
    void note(const std::string& text, const ThemeColor& color = AppTheme::labelMuted);

    // The text-entry state of a row by its label (tests and panels that reset a field).
    RowEditState* editState(const std::string& label);
    // This frame's rows of the kit by "<kind>:<label>" ("info:Span", "note:<text>"), whole width.
    const std::map<std::string, UIRect>& shownRows() const { return shown_; }

private:
    void keepShown(const std::string& key, double top);
    RowEditState& stateFor(const std::string& label);
    bool textField(RowEditState& st, double width, bool centred, const std::function<void(const std::string&)>& onCommit);
    double width_ = 0;
    std::map<std::string, RowEditState> edits_;
    std::map<std::string, UIRect> shown_;
};

}  // namespace bm
