/*
 * Draws the display settings afresh each frame, reading the current values from AppState. Cycles,
 * colour rows and TRC-MEM send their changes through the model, while the other toggles write
 * their property directly. draw() empties the remembered rectangles and then records each row just
 * after submitting it, because rememberLast reads ImGui's last item. colourRow places its parts by
 * hand and ends with one item covering the whole row, so that the layout continues below it.
 */
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/settings/settings_panels.h"

#include <imgui.h>

namespace bm {

namespace {

ThemeColor rgb(const RGBColor& c, double opacity = 1) { return {c.r, c.g, c.b, opacity}; }

// Multiplies rather than replaces, so a colour already at 0.5 dimmed by 0.4 ends at 0.2.
ThemeColor dim(ThemeColor c, double opacity) {
    c.opacity *= opacity;
    return c;
}

constexpr ThemeColor kGold{1.0, 0.6, 0.25};

}  // namespace

// A colour row: ON/OFF (its own click target) and label in the row's colour while on, a colour
// well at the right. Without a switch the label always takes the colour.
void DispPanel::colourRow(PanelRows& rows, const DispModel::ColourRow& row, double opacity) {
    // The row's top-left corner. Each part is placed from it, because submitting an item moves
    // ImGui's cursor.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = 20 + 6, cy = p.y + h / 2;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const RGBColor colour = (a_.*row.color).get();
    double x = p.x + 12;
    // Every row uses the same "##switch" and "##well" ids, so the label has to set them apart. Two
    // rows with one label in this panel would clash.
    ImGui::PushID(row.label);
    if (row.isOn) {
        const bool on = (a_.*row.isOn).get();
        const ThemeColor c = dim(on ? rgb(colour) : AppTheme::labelMuted, opacity);
        const ThemeFont badge{10, FontWeight::bold, true};
        const std::string word = on ? "ON" : "OFF";
        // Centred in a slot 28 wide, so the label after it keeps its place whether the word is ON
        // or OFF.
        drawText(list, badge, x + (28 - textWidth(badge, word)) / 2, cy - 6, c, word);
        ImGui::SetCursorScreenPos({f(x), f(p.y)});
        // The word was drawn from the value read above, so a click shows in the row on the next
        // frame.
        if (ImGui::InvisibleButton("##switch", {28, f(h)})) model_.setSwitch(row, !on);
        // Must follow the button directly; a later item would replace its rectangle as the last
        // one.
        rects_.rememberLast(std::string("switch:") + row.label);
        x += 28 + 6;
        drawText(list, {12, FontWeight::medium, false}, x, cy - 7, c, row.label);
    } else {
        drawText(list, {12, FontWeight::medium, false}, x, cy - 7, dim(rgb(colour), opacity), row.label);
    }
    // The colour well, 20 pt square, 32 pt from the trailing edge.
    const double wx = p.x + rows.width() - 32 - 20;
    // For a row 300 wide the well starts at 300 - 32 - 20 = 248 from the row's left edge.
    ImGui::SetCursorScreenPos({f(wx), f(cy - 10)});
    // The stored colour has no opacity to offer, so the editor starts from 1 each frame.
    float rgba[4] = {f(colour.r), f(colour.g), f(colour.b), 1.0f};
    // ImGui makes the well as high as the font plus the padding on both sides: a 14 pt font gives
    // 14 + 2 * 3 = 20.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {3, 3});
    // Returns true on each frame in which the value changes, so dragging in the picker writes the
    // colour continuously.
    if (ImGui::ColorEdit4("##well", rgba,
                          ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel | ImGuiColorEditFlags_AlphaBar))
        model_.pickColour(row, {rgba[0], rgba[1], rgba[2], rgba[3]});
    ImGui::PopStyleVar();
    rects_.rememberLast(std::string("well:") + row.label);
    ImGui::PopID();
    // Back to the corner, so that the Dummy spans the full row. It moves the layout past the row
    // and gives the "row:" rectangle, which encloses those of the switch and the well.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(rows.width()), f(h)});
    rects_.rememberLast(std::string("row:") + row.label);
}

void DispPanel::draw(PanelRows& rows) {
    // Without this, a row that is no longer drawn, such as Cursor Color outside line mode, would
    // keep its old rectangle.
    rects_.clear();
    const auto cycle = [&](const char* label, std::string_view value, const std::function<void()>& next) {
        rows.cycle(label, std::string(value), next);
        rects_.rememberLast(std::string("row:") + label);
    };
    const auto toggle = [&](const char* label, Published<bool>& prop, const ThemeColor& onColor,
                            std::function<void(bool)> set = {}) {
        // Captures the property by reference, so the write reaches AppState itself and not a copy.
        if (!set) set = [&prop](bool on) { prop = on; };
        rows.toggle(label, prop.get(), set, onColor);
        rects_.rememberLast(std::string("row:") + label);
    };

    rows.section("DISPLAY");
    cycle("Colormap", rawValue(a_.colormap.get()), [this] { model_.nextColormap(); });
    cycle("Persist", rawValue(a_.persistenceLevel.get()), [this] { model_.nextPersistence(); });
    cycle("WF Speed", rawValue(a_.waterfallSpeed.get()), [this] { model_.nextWaterfallSpeed(); });
    toggle("WF DEMOD OVL", a_.showDemodOnWaterfall, StandardColor::cyan);
    toggle("WHITE BG", a_.spectrumWhiteBG, StandardColor::white);
    cycle("Flicker", rawValue(a_.wfFlickerMode.get()), [this] { model_.nextFlicker(); });
    cycle("Cursor", rawValue(a_.cursorReadoutMode.get()), [this] { model_.nextCursor(); });
    if (model_.showsCursorColour()) {
        static const DispModel::ColourRow cursorRow{"Cursor Color", nullptr, &AppState::cursorLineColor,
                                                    DispModel::SwitchKind::plain};
        colourRow(rows, cursorRow, 1.0);
    }
    rows.divider();

    rows.section("TRACES");
    const auto& traces = DispModel::traceRows();
    colourRow(rows, traces[0], model_.traceRowOpacity());
    // The TRACE row above is already drawn by now, so it dims from the next frame after a click
    // here.
    toggle("COLORMAP TRACE", a_.spectrumTraceColormap, kGold);
    toggle("FILL", a_.showFill, kGold);
    toggle("GRADIENT FILL", a_.spectrumFillGradient, kGold);
    for (std::size_t i = 1; i < traces.size(); ++i) colourRow(rows, traces[i], 1.0);
    // Goes through the model because switching this on may need a memory capture, which a plain
    // property write would not start.
    toggle("TRC-MEM", a_.showTraceMath, StandardColor::cyan, [this](bool on) { model_.setTraceMath(on); });
    rows.divider();

    rows.section("FREQUENCY COLORS");
    for (const auto& row : DispModel::frequencyRows()) colourRow(rows, row, 1.0);
}

}  // namespace bm
