/*
 * Draws the demodulator panel from top to bottom: the mode grid, then passband, audio and AGC rows
 * that appear only while a mode other than off is chosen. Most controls are placed at absolute
 * positions inside a row of fixed height, and the layout cursor is moved on afterwards. Values are
 * read from AppState on each draw. Steps, mode, blanker and decay clicks go through the model,
 * whereas toggles and sliders write their properties directly. Each control's rectangle is
 * recorded under a text key as it is drawn.
 */
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"
#include "ui/settings/settings_panels.h"

#include <imgui.h>

namespace bm {

namespace {

constexpr ThemeFont kLabelFont = AppTheme::panelLabel;
constexpr double kPadX = 16;

ThemeColor accentOf(const AppState& a) {
    const RGBColor c = a.demodFreqColor.get();
    return {c.r, c.g, c.b, 1};
}

// One row of the panel: its top-left corner and height; the cursor moves below it on end().
struct Row {
    ImVec2 p;
    double h;
    double width;
    // The position is taken at construction, so a row must be created before its contents are
    // drawn and only after the previous row has ended.
    Row(double height, double w) : p(ImGui::GetCursorScreenPos()), h(height), width(w) {}
    double cy() const { return p.y + h / 2; }
    void end() const {
        // Items drawn in the row may have left the cursor anywhere. Going back to the corner and
        // submitting one dummy of the full size makes the next row start at the same place
        // whatever was drawn.
        ImGui::SetCursorScreenPos(p);
        ImGui::Dummy({f(width), f(h)});
    }
};

}  // namespace

// The caller owns the state: `on` only selects the look, and `flip` does the writing. A click
// therefore shows its new colour at the next draw. `rect` is filled in for the caller, who uses it
// to place what stands beside the button.
void DemodPanel::toggleButton(const std::string& label, bool on, const ThemeColor& onColor, double x, double y,
                              const std::function<void()>& flip, UIRect& rect) {
    ButtonStyle s{{10, FontWeight::bold, true}, on ? onColor : AppTheme::labelMuted, 10, 5,
                  on ? withOpacity(onColor, 0.15) : withOpacity(StandardColor::white, 0.04), std::nullopt, 3};
    if (on) s.stroke = withOpacity(onColor, 0.4);
    // The label is part of the widget id, so two toggles in this panel need different labels. The
    // test of `flip` matters because calling an empty std::function throws.
    if (drawButton("toggle:" + label, label, s, x, y, rect) && flip) flip();
}

double DemodPanel::slider(const char* id, double x, double y, double w, double value, double lo, double hi, double step,
                          const std::function<void(double)>& write) {
    ImGui::SetCursorScreenPos({f(x), f(y)});
    ImGui::SetNextItemWidth(f(w));
    float v = f(value);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {4, 2});
    // The widget edits a float copy, not the property. The empty format hides the number, and the
    // NoInput flag turns off typing a value into the slider.
    if (ImGui::SliderFloat(id, &v, f(lo), f(hi), "", ImGuiSliderFlags_NoInput)) {
        const double snapped = DemodModel::snap(v, lo, hi, step);
        // Writes happen only when the snapped value differs from the stored one. With a step of 5,
        // dragging from 35 to 37.2 snaps back to 35 and writes nothing.
        if (snapped != value) write(snapped);
    }
    // This must balance the push above on every path, or the padding would leak into later
    // widgets.
    ImGui::PopStyleVar();
    // Skips the two leading characters of the id, so "##volume" is recorded as "slider:volume".
    // Ids passed in must therefore start with "##". This and the next line refer to the last item,
    // so no other widget may come between them and the slider.
    rects_.rememberLast(std::string("slider:") + (id + 2));
    return lastItemRect().h;
}

void DemodPanel::modeGrid(double width) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Four cells share what is left after two side margins and three gaps of 4: a width of 300
    // gives (300 - 32 - 12) / 4 = 64.
    const double cellW = (width - 2 * kPadX - 3 * 4) / 4, cellH = 28;
    const ThemeColor accent = accentOf(a_);
    // Read once before the loop, so a click handled halfway through cannot make two cells look
    // selected in the same draw.
    const DemodMode current = a_.demodMode.get();
    for (std::size_t i = 0; i < DemodModel::modeGrid.size(); ++i) {
        const DemodMode m = DemodModel::modeGrid[i];
        const bool selected = current == m, off = m == DemodMode::off;
        ButtonStyle s{{10, FontWeight::bold, true}, AppTheme::labelMuted, 0, 0, withOpacity(StandardColor::white, 0.04),
                      std::nullopt, 3};
        // A selected mode takes the accent colour, but a selected off button stays neutral. When
        // not selected, off gets brighter text than the other modes.
        if (selected && !off) {
            s.text = StandardColor::white;
            s.fill = withOpacity(accent, 0.25);
            s.stroke = accent;
        } else if (selected) {
            s.text = StandardColor::white;
            s.fill = withOpacity(StandardColor::white, 0.08);
            s.stroke = AppTheme::labelMuted;
        } else if (off) {
            s.text = AppTheme::labelBright;
        }
        // The remainder gives the column and the whole quotient the row: index 5, WFM, lands in
        // column 1 of row 1, counting from 0.
        const double x = p.x + kPadX + static_cast<double>(i % 4) * (cellW + 4);
        const double y = p.y + 6 + static_cast<double>(i / 4) * (cellH + 4);
        const std::string name(displayName(m));
        UIRect r;
        if (drawButton("mode:" + name, name, s, x, y, r, cellW, cellH)) model_.chooseMode(m);
        rects_.set("mode:" + name, r, RevealRole::choice);
    }
    ImGui::SetCursorScreenPos(p);
    // Reserves 6 + 56 + 4 + 6 = 72 points for exactly two rows of cells. A ninth mode would need a
    // third row and a larger height here.
    ImGui::Dummy({f(width), f(6 + 2 * cellH + 4 + 6)});
}

void DemodPanel::draw(PanelRows& rows) {
    rects_.clear();
    const double width = rows.width();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ThemeColor accent = accentOf(a_);
    rows.section("DEMODULATOR");
    modeGrid(width);
    // The mode is read again after the grid has handled its clicks. When it is off, the rectangle
    // record holds the grid buttons alone, since it was emptied at the start.
    if (!model_.showsSettings()) return;

    // A label of fixed width, then a filter stepper, then an optional unit.
    const auto stepperRow = [&](const char* label, double labelW, double stepperW,
                                const FrontPanelModel::FilterStepper& s, const std::function<void(int)>& step,
                                const char* unit, double padY) {
        // The control is 18 points high with the padding added above and below, so padding of 4
        // gives a 26-point row and 2 gives 22.
        const Row row(18 + 2 * padY, width);
        const double x = row.p.x + kPadX;
        drawText(list, kLabelFont, x, row.cy() - 6, AppTheme::labelMuted, label);
        const UIRect r{x + labelW + 8, row.cy() - 9, stepperW, 18};
        drawFilterStepper(label, r, s, accent, step);
        rects_.set(std::string("stepper:") + label, r);
        if (unit) drawText(list, {10, FontWeight::regular, true}, r.right() + 8, row.cy() - 6, AppTheme::labelMuted, unit);
        row.end();
    };

    rows.divider();
    rows.section("PASSBAND");
    stepperRow("LO", 24, 100, model_.loStepper(), [this](int d) { model_.stepLo(d); }, nullptr, 4);
    stepperRow("HI", 24, 100, model_.hiStepper(), [this](int d) { model_.stepHi(d); }, nullptr, 4);
    if (model_.showsPitch())
        stepperRow("PITCH", 44, 100, model_.pitchStepper(), [this](int d) { model_.stepPitch(d); }, nullptr, 4);

    rows.divider();
    rows.section("AUDIO");
    // One rectangle serves all the blocks below. Each button overwrites it and the slider beside
    // it starts 8 points after its right edge, so the button has to be drawn first.
    UIRect r;
    {
        const Row row(28, width);
        toggleButton("MUTE", a_.demodMuted.get(), StandardColor::red, row.p.x + kPadX, row.cy() - 10,
                     [this] { a_.demodMuted = !a_.demodMuted.get(); }, r);
        rects_.set("toggle:MUTE", r);
        const double sx = r.right() + 8;
        slider("##volume", sx, row.cy() - 8, row.p.x + width - kPadX - sx, a_.demodVolume.get(), 0, 1, 0.01,
               [this](double v) { a_.demodVolume = v; });
        row.end();
    }
    {
        const Row row(28, width);
        toggleButton("SQ", a_.demodSquelchOn.get(), StandardColor::orange, row.p.x + kPadX, row.cy() - 10,
                     [this] { a_.demodSquelchOn = !a_.demodSquelchOn.get(); }, r);
        rects_.set("toggle:SQ", r);
        const double sx = r.right() + 8;
        // Space for the readout is taken from the slider only while squelch is on. The switch is
        // read after the toggle was handled, so this width and the readout below agree even in the
        // draw where it is clicked.
        const double readoutW = a_.demodSquelchOn.get() ? 32 + 8 : 0;
        slider("##squelch", sx, row.cy() - 8, row.p.x + width - kPadX - readoutW - sx, a_.demodSquelchLevel.get(), 0, 100,
               1, [this](double v) { a_.demodSquelchLevel = v; });
        if (a_.demodSquelchOn.get()) {
            const ThemeFont font{9, FontWeight::medium, true};
            const std::string t = model_.squelchText();
            const double right = row.p.x + width - kPadX;
            // Subtracting the measured width aligns the number to the right margin, so its right
            // edge stays put as the digits change.
            drawText(list, font, right - textWidth(font, t), row.cy() - 5,
                     model_.squelchOpen() ? StandardColor::green : StandardColor::orange, t);
        }
        row.end();
    }
    {
        const Row row(28, width);
        // Colours are chosen before the button is handled, so a click that changes the blanker
        // mode recolours it at the next draw.
        const bool on = a_.demodNBMode.get() != NBMode::off;
        const ThemeColor c = on ? accent : AppTheme::labelMuted;
        const ButtonStyle s{{11, FontWeight::bold, true}, c, 6, 4, std::nullopt, on ? accent : withOpacity(c, 0.3), 4, 40, 24};
        if (drawButton("nb", std::string(label(a_.demodNBMode.get())), s, row.p.x + kPadX, row.cy() - 12, r))
            model_.nextBlanker();
        rects_.set("button:NB", r);
        const double sx = r.right() + 8;
        // The threshold slider is drawn whether or not the blanker is on, so its level can be set
        // beforehand.
        slider("##nbThreshold", sx, row.cy() - 8, row.p.x + width - kPadX - sx, a_.demodNBThreshold.get(), 0, 100, 5,
               [this](double v) { a_.demodNBThreshold = v; });
        row.end();
    }
    {
        const Row row(28, width);
        toggleButton("NR", a_.demodNROn.get(), accent, row.p.x + kPadX, row.cy() - 10,
                     [this] { a_.demodNROn = !a_.demodNROn.get(); }, r);
        rects_.set("toggle:NR", r);
        const double sx = r.right() + 8;
        slider("##nrLevel", sx, row.cy() - 8, row.p.x + width - kPadX - sx, a_.demodNRLevel.get(), 0, 100, 5,
               [this](double v) { a_.demodNRLevel = v; });
        row.end();
    }
    if (model_.showsSMeter()) {
        const Row row(22, width);
        drawText(list, kLabelFont, row.p.x + kPadX, row.cy() - 6, AppTheme::labelMuted, "S-METER");
        drawText(list, {10, FontWeight::medium, true}, row.p.x + kPadX + 56 + 8, row.cy() - 6, model_.sMeterColor(),
                 model_.sMeterText());
        // The texts go straight to the draw list and create no widget, so the whole row's
        // rectangle is given explicitly.
        rects_.set("row:S-METER", {row.p.x, row.p.y, width, row.h});
        row.end();
    }

    rows.divider();
    rows.section("AGC");
    {
        const Row row(28, width);
        toggleButton("HANG", a_.demodAGCHang.get(), accent, row.p.x + kPadX, row.cy() - 10,
                     [this] { a_.demodAGCHang = !a_.demodAGCHang.get(); }, r);
        rects_.set("toggle:HANG", r);
        row.end();
    }
    {
        const Row row(32, width);
        const double cellW = (width - 2 * kPadX - 3 * 4) / 4;
        for (std::size_t i = 0; i < DemodModel::decays.size(); ++i) {
            const auto& d = DemodModel::decays[i];
            // Selection is an exact match in milliseconds. A stored decay that is not in the
            // table, such as 500, leaves all the buttons unlit.
            const bool selected = a_.demodAGCDecay.get() == d.ms;
            ButtonStyle s{{9, FontWeight::bold, true}, selected ? accent : AppTheme::labelMuted, 0, 0,
                          selected ? withOpacity(accent, 0.15) : withOpacity(StandardColor::white, 0.04), std::nullopt, 3};
            if (selected) s.stroke = withOpacity(accent, 0.4);
            const double x = row.p.x + kPadX + static_cast<double>(i) * (cellW + 4);
            if (drawButton(std::string("decay:") + d.label, d.label, s, x, row.cy() - 12, r, cellW, 24))
                model_.chooseDecay(d.ms);
            rects_.set(std::string("decay:") + d.label, r, RevealRole::choice);
        }
        row.end();
    }
    // The narrower controls leave room for the unit, which starts 16 + 52 + 8 + 60 + 8 = 144
    // points from the row's left edge here and at 124 in the slope row.
    stepperRow("THRESH", 52, 60, model_.thresholdStepper(), [this](int d) { model_.stepThreshold(d); }, "dB", 2);
    stepperRow("SLOPE", 52, 40, model_.slopeStepper(), [this](int d) { model_.stepSlope(d); }, "dB", 2);
}

}  // namespace bm
