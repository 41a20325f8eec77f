/*
 * Draws the rows of a settings panel with Dear ImGui and reports clicks and typed text through
 * callbacks. begin must run before the rows of each frame: it sets their width and empties the
 * record of what was shown. A row paints its texts straight into the window's draw list, which
 * leaves the cursor alone, then lets an ImGui item take the clicks or reserve the space. Each row
 * except the divider ends by recording its rectangle under a "kind:text" key. Edit states are kept
 * by label between frames, which lets a row switch between its value and a text field.
 */
#include "ui/panels/panel_rows.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>

namespace bm {

double PanelRowMetrics::rowHeight(double textHeight, double padY) { return textHeight + 2 * padY; }

namespace {

namespace M = PanelRowMetrics;

ImFont* labelFont() { return Fonts::get(AppTheme::panelLabel); }
ImFont* valueFont() { return Fonts::get(AppTheme::panelValue); }

// A text fitted into `maxWidth`: drawn smaller down to 70 % of its size, then clipped.
void drawFitted(ImDrawList* list, ImFont* font, double size, ImVec2 pos, double maxWidth, ImU32 col,
                const std::string& text, bool centred) {
    const float natural = Fonts::measure(font, text).x;
    // A text 100 wide in a space of 80 is drawn at 0.8. In a space of 50 the scale stops at 0.7,
    // so the text is 70 wide and its last 20 are clipped. The test for a positive width keeps the
    // division from meeting zero.
    double scale = natural > maxWidth && natural > 0 ? std::max(0.7, maxWidth / natural) : 1.0;
    const float drawSize = f(size * scale);
    const float w = natural * f(scale);
    float x = pos.x;
    // Never shifts left: a text still too wide after shrinking starts at the left edge, so only
    // its end is cut.
    if (centred) x += f(std::max(0.0, (maxWidth - w) / 2));
    // The last argument intersects this rectangle with the current clip, so a row scrolled partly
    // out of view does not paint outside its scroll area.
    list->PushClipRect(pos, {f(pos.x + maxWidth), pos.y + f(size) + 4}, true);
    // Half the lost height is added on top so that shrunk text stays on the row's middle: size 12
    // drawn at 9 moves down by 1.5.
    list->AddText(font, drawSize, {x, pos.y + f(size - drawSize) / 2}, col, text.c_str());
    list->PopClipRect();
}

// The text of a label: an ImGui-style "##id" suffix keeps two rows of one caption apart.
std::string shown(const std::string& label) { return label.substr(0, label.find("##")); }

}  // namespace

// Empties only the rectangles. The edit states stay, otherwise an open text field would close on
// the next frame.
void PanelRows::begin(double width) {
    // ImGui asserts on an invisible button of zero width, so the rows are kept at least 1 wide.
    width_ = std::max(1.0, width);
    shown_.clear();
}

// Call it after the row's last item: the height is the distance the cursor has moved down from
// `top`. A second row with the same key in one frame replaces the first one's rectangle.
void PanelRows::keepShown(const std::string& key, double top) {
    const double bottom = ImGui::GetCursorScreenPos().y;
    shown_[key] = {ImGui::GetCursorScreenPos().x, top, width_, std::max(0.0, bottom - top)};
}

// Creates a default state the first time a label is seen. Rows with equal labels would share one
// state and open for editing together, hence the "##id" suffix.
RowEditState& PanelRows::stateFor(const std::string& label) { return edits_[label]; }

// Only looks up, so asking about a row that was never edited or drawn gives null and adds no
// entry.
RowEditState* PanelRows::editState(const std::string& label) {
    auto it = edits_.find(label);
    return it == edits_.end() ? nullptr : &it->second;
}

void PanelRows::section(const std::string& title) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImFont* font = Fonts::get(AppTheme::panelSectionTitle);
    const double h = M::sectionTop + AppTheme::panelSectionTitle.size + M::sectionBottom;
    Fonts::draw(ImGui::GetWindowDrawList(), font, {p.x + f(M::padX), p.y + f(M::sectionTop)},
                Fonts::color(AppTheme::traceGold), title);
    // Painting did not move the cursor; this empty item reserves the height so that the next row
    // starts below the title.
    ImGui::Dummy({f(width_), f(h)});
    keepShown("section:" + title, rowTop);
}

void PanelRows::divider() {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled({p.x + f(M::padX), p.y + 6}, {p.x + f(width_ - M::padX), p.y + 7},
                                              Fonts::color(AppTheme::dividerColor));
    ImGui::Dummy({f(width_), f(M::dividerHeight)});
}

// Unlike the other rows it uses ImGui's own text item, because the height depends on how the text
// wraps; keepShown then picks up the real height from the cursor.
void PanelRows::note(const std::string& text, const ThemeColor& color) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x + f(M::padX), ImGui::GetCursorScreenPos().y + 4});
    ImGui::PushFont(labelFont());
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(color)));
    // The wrap position is relative to the window, not the screen. The cursor already stands one
    // padX in, so adding the width less two paddings ends the lines one padX before the right
    // edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + f(width_ - 2 * M::padX));
    // Takes the text literally, so a percent sign in a note is not read as a format.
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy({f(width_), 4});
    // The text itself is the key, so a note whose wording changes is recorded as a different row.
    keepShown("note:" + text, rowTop);
}

void PanelRows::info(const std::string& label, const std::string& value) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = M::rowHeight(AppTheme::panelValue.size, M::padY);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, labelFont(), {p.x + f(M::padX), cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), shown(label));
    // ImGui's draw list places text by its left edge, so the value's width is measured and
    // subtracted to align it right.
    const float vw = Fonts::measure(valueFont(), value).x;
    Fonts::draw(list, valueFont(), {p.x + f(width_ - M::padX) - vw, cy - f(AppTheme::panelValue.size / 2)},
                Fonts::color(AppTheme::labelBright), value);
    ImGui::Dummy({f(width_), f(h)});
    // The key keeps the full label with its "##id" suffix, though shown() leaves that out of the
    // painted text; two rows of one caption thus stay apart.
    keepShown("info:" + label, rowTop);
}

void PanelRows::cycle(const std::string& label, const std::string& value, const std::function<void()>& action) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = M::rowHeight(AppTheme::panelValue.size, M::padY);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, labelFont(), {p.x + f(M::padX), cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), label);
    ImFont* chevron = Fonts::get(8, FontWeight::bold, true);
    const float chW = Fonts::measure(chevron, "\u203A").x;
    const float right = p.x + f(width_ - M::padX);
    Fonts::draw(list, chevron, {right - chW, cy - 5}, Fonts::color(AppTheme::labelMuted), "\u203A");
    // The row is laid out from the right: chevron first, then a gap of 8, then the value ending
    // there.
    const float vw = Fonts::measure(valueFont(), value).x;
    Fonts::draw(list, valueFont(), {right - chW - 8 - vw, cy - f(AppTheme::panelValue.size / 2)},
                Fonts::color(AppTheme::labelBright), value);
    // The whole padded row takes the tap.
    ImGui::PushID(label.c_str());
    // The button starts at the row's untouched cursor position and also advances it, so no Dummy
    // is needed. The value was painted before the action runs, so a change shows on the next
    // frame. An empty std::function would throw if called, hence the check.
    if (ImGui::InvisibleButton("##cycle", {f(width_), f(h)}) && action) action();
    ImGui::PopID();
    keepShown("cycle:" + label, rowTop);
}

// Draws the field for a row being edited. Return closes the edit and passes the text to onCommit;
// until then the text is carried from frame to frame in the row's state.
bool PanelRows::textField(RowEditState& st, double width, bool centred,
                          const std::function<void(const std::string&)>& onCommit) {
    char buf[256];
    // The buffer holds 255 bytes and the terminator; longer text is cut here.
    std::snprintf(buf, sizeof buf, "%s", st.editText.c_str());
    ImGui::PushFont(valueFont());
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(AppTheme::traceGold)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::SetNextItemWidth(f(width));
    // Focus is requested just before the field because the call applies to the next item. It is
    // asked once per edit, since repeating it each frame would keep pulling the keyboard back to
    // this field.
    if (st.focusPending) {
        ImGui::SetKeyboardFocusHere();
        st.focusPending = false;
    }
    (void)centred;
    const bool submitted = ImGui::InputText("##field", buf, sizeof buf, ImGuiInputTextFlags_EnterReturnsTrue);
    // The buffer lives for this call only, so each frame's typing is saved back before anything
    // else can use it.
    st.editText = buf;
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    if (submitted) {
        const std::string typed = st.editText;
        // The edit is closed before the callback runs, so a callback that looks at the row's state
        // finds it finished. The text is passed as a copy, unaffected by later changes to the
        // state.
        st.isEditing = false;
        if (onCommit) onCommit(typed);
    }
    return submitted;
}

void PanelRows::editable(const std::string& label, const std::string& value, const std::string& unit,
                         const std::function<void(const std::string&)>& onCommit) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    RowEditState& st = stateFor(label);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = M::rowHeight(AppTheme::panelValue.size, M::padY);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, labelFont(), {p.x + f(M::padX), cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), shown(label));
    const float right = p.x + f(width_ - M::padX);
    ImGui::PushID(label.c_str());
    if (st.isEditing) {
        // Half the row, kept within the field limits; a 280 wide row asks for 140 before clamping.
        const double fw = std::clamp(width_ / 2, M::fieldMinWidth, M::fieldMaxWidth);
        ImGui::SetCursorScreenPos({right - f(fw), cy - f(AppTheme::panelValue.size / 2) - 3});
        textField(st, fw, false, onCommit);
    } else {
        ImFont* pencil = Fonts::get(8, FontWeight::regular, true);
        const std::string text = value + " " + unit;
        const float pw = Fonts::measure(pencil, "\u270E").x;
        const double maxValueW = std::max(40.0, width_ / 2);
        // Short text takes only its own width. With a 280 wide row the cap is 140, so a 200 wide
        // text gets 140 and drawFitted scales it by 0.7.
        const float vw = std::min(Fonts::measure(valueFont(), text).x, f(maxValueW));
        const float x0 = right - pw - 4 - vw;
        drawFitted(list, valueFont(), AppTheme::panelValue.size, {x0, cy - f(AppTheme::panelValue.size / 2)}, vw,
                   Fonts::color(AppTheme::labelBright), text, false);
        Fonts::draw(list, pencil, {right - pw, cy - 4}, Fonts::color(AppTheme::labelMuted), "\u270E");
        ImGui::SetCursorScreenPos({x0, p.y});
        // The click area runs from the value's start to the right padding over the full row
        // height; the label on the left does not react.
        if (ImGui::InvisibleButton("##edit", {right - x0, f(h)})) {
            // The edit starts from the value without its unit, so onCommit receives what the user
            // typed and not the unit text. The field itself appears on the next frame, as this
            // frame already took the display branch.
            st.editText = value;
            st.isEditing = true;
            st.focusPending = true;
        }
    }
    ImGui::PopID();
    // The field or button moved the cursor to its own place. Going back to the row's start and
    // reserving h gives both modes the same height, so the rows below do not jump when editing
    // opens.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(width_), f(h)});
    keepShown("editable:" + label, rowTop);
}

void PanelRows::toggle(const std::string& label, bool isOn, const std::function<void(bool)>& setIsOn,
                       const ThemeColor& onColor) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImFont* badgeFont = Fonts::get(11, FontWeight::bold, true);
    const double badgeH = 11 + 6;
    const double h = badgeH + 2 * M::togglePadY;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, labelFont(), {p.x + f(M::padX), cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), label);
    const float right = p.x + f(width_ - M::padX);
    const ImVec2 b0(right - f(M::badgeWidth), cy - f(badgeH / 2)), b1(right, cy + f(badgeH / 2));
    if (isOn) list->AddRectFilled(b0, b1, Fonts::color(withOpacity(onColor, 0.15)), 3);
    const char* text = isOn ? "ON" : "OFF";
    const float tw = Fonts::measure(badgeFont, text).x;
    Fonts::draw(list, badgeFont, {b0.x + (f(M::badgeWidth) - tw) / 2, cy - 6},
                Fonts::color(isOn ? onColor : AppTheme::labelMuted), text);
    ImGui::PushID(label.c_str());
    // The row stores nothing: it passes the opposite of `isOn` to the callback, and the badge
    // changes once the caller passes the new value in.
    if (ImGui::InvisibleButton("##toggle", {f(width_), f(h)}) && setIsOn) setIsOn(!isOn);
    ImGui::PopID();
    keepShown("toggle:" + label, rowTop);
}

void PanelRows::stepper(const std::string& label, const std::string& value, const std::function<void()>& onDecrement,
                        const std::function<void()>& onIncrement,
                        const std::optional<std::function<void(const std::string&)>>& onCommit) {
    const double rowTop = ImGui::GetCursorScreenPos().y;
    RowEditState& st = stateFor(label);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The taller of the text row and the padded chevron box wins, so neither runs into the next
    // row.
    const double h = std::max(M::rowHeight(AppTheme::panelValue.size, M::padY), M::chevronSize + 2 * M::padY);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, labelFont(), {p.x + f(M::padX), cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), label);
    const float right = p.x + f(width_ - M::padX);
    const float cs = f(M::chevronSize), vw = f(M::stepperValueWidth), gap = f(M::stepperSpacing);
    // Positions are worked out from the right edge: increment box, value, decrement box. The value
    // column has a fixed width, so the chevrons stay put under the pointer while the value
    // changes.
    const float xRight = right - cs, xValue = xRight - gap - vw, xLeft = xValue - gap - cs;
    ImFont* chevronFont = Fonts::get(10, FontWeight::bold, true);
    ImGui::PushID(label.c_str());
    auto chevron = [&](float x, const char* glyph, const char* id, const std::function<void()>& cb) {
        list->AddRectFilled({x, cy - cs / 2}, {x + cs, cy + cs / 2}, Fonts::color(withOpacity(StandardColor::white, 0.04)), 3);
        const float gw = Fonts::measure(chevronFont, glyph).x;
        Fonts::draw(list, chevronFont, {x + (cs - gw) / 2, cy - 6}, Fonts::color(AppTheme::traceGold), glyph);
        ImGui::SetCursorScreenPos({x, cy - cs / 2});
        // The two ids differ within the label's id scope, so the boxes of one row, and those of
        // rows with different labels, do not clash.
        if (ImGui::InvisibleButton(id, {cs, cs}) && cb) cb();
    };
    chevron(xLeft, "\u2039", "##dec", onDecrement);
    chevron(xRight, "\u203A", "##inc", onIncrement);
    // A stepper without onCommit never shows a field, even if its state still says it is being
    // edited.
    if (st.isEditing && onCommit) {
        ImGui::SetCursorScreenPos({xValue, cy - f(AppTheme::panelValue.size / 2) - 3});
        textField(st, vw, true, *onCommit);
    } else {
        drawFitted(list, valueFont(), AppTheme::panelValue.size, {xValue, cy - f(AppTheme::panelValue.size / 2)}, vw,
                   Fonts::color(AppTheme::labelBright), value, true);
        ImGui::SetCursorScreenPos({xValue, cy - cs / 2});
        // The button is submitted in either case, but a click opens the edit only when a commit
        // callback was given. The whole value text becomes the starting text, including any unit
        // the caller put in it.
        if (ImGui::InvisibleButton("##value", {vw, cs}) && onCommit) {
            st.editText = value;
            st.isEditing = true;
            st.focusPending = true;
        }
    }
    ImGui::PopID();
    // The boxes and the value left the cursor at their own positions; the row's height is reserved
    // from its start, as in editable.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(width_), f(h)});
    keepShown("stepper:" + label, rowTop);
}

}  // namespace bm
