/*
 * Draws the Doppler correction page afresh each frame and turns presses and typing into calls on
 * its DopplerModel. draw clears the recorded rectangles and texts, asks dopplerLayout where the
 * blocks go for the present source, and hands each block to the helper that draws it. The helpers
 * read strings and states from the model as they draw, so a press in one block can already show in
 * a later block, while the readout, drawn first, follows a frame later. Between frames the page
 * keeps widget state: repeat clocks, typed fields and the last rectangles and texts.
 */
#include "ui/doppler/doppler_page.h"

#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bm {

namespace {

const ThemeColor kMuted = AppTheme::labelMuted;
constexpr ThemeFont mono(float size, FontWeight w = FontWeight::regular) { return {size, w, true}; }

// Seconds since the system clock's epoch, fractions included. The constructor that takes an engine
// gives this to the model as its clock.
double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Without an engine the calls come back empty. Otherwise the lambdas hold the raw engine pointer
// and a reference to the state, so both must outlive the model that stores them.
DopplerEngineCalls callsFor(AppState& a, DisplayEngine* e) {
    if (!e) return {};
    return {[e] { e->resetDopplerPhase(); }, [e, &a] { e->serviceControl().startRigctld(a); },
            [e, &a] { e->resetDopplerForRigctld(a); }};
}

}  // namespace

// Draws the text whole and records where it can be seen. The return value is the full width, not
// the clipped one, so a caller that adds it to its x keeps the same spacing whether or not the
// text is cut.
double DopplerPage::label(const ThemeFont& font, double x, double y, const ThemeColor& c, const std::string& t) {
    const double w = drawText(ImGui::GetWindowDrawList(), font, x, y, c, t);
    UIRect r{x, y, w, font.size};
    if (clip_) {
        // Both edges are worked out before r changes, since right() depends on x and w. With a
        // clip from 100 to 200, a text 50 wide at 180 is recorded as 180 to 200; one starting at
        // 210 gets width 0 and is not recorded.
        const double l = std::max(r.x, clip_->x), rt = std::min(r.right(), clip_->right());
        r.x = l;
        r.w = std::max(0.0, rt - l);
    }
    if (r.w > 0) texts_.push_back({t, r});
    return w;
}

void DopplerPage::centred(const ThemeFont& font, double cx, double y, const ThemeColor& c, const std::string& t) {
    label(font, cx - textWidth(font, t) / 2, y, c, t);
}

DopplerPage::DopplerPage(AppState& appState, DisplayEngine* engine)
    : DopplerPage(appState, callsFor(appState, engine), wallClock) {}

// The page and its model work on the caller's AppState through a reference, so the state must
// outlive the page.
DopplerPage::DopplerPage(AppState& appState, DopplerEngineCalls calls, std::function<double()> now)
    : a_(appState), model_(appState, std::move(calls), std::move(now)) {}

// Stacks the title, the offset, its caption and the clock downwards from y and returns the y below
// them, 138 further down. The offset's slot stays 56 high at any text size, so the lines under it
// do not move when a long number shrinks.
double DopplerPage::readout(double x, double y, double w) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const bool on = model_.enabled();
    const double cx = x + w / 2;
    y += 20;
    centred(mono(13, FontWeight::bold), cx, y, on ? StandardColor::green : kMuted, "DOPPLER CORRECTION");
    y += 13 + 4;
    // The offset on one line, shrunk to fit down to half its size. The large face holds digits
    // only, so the unit comes from a text face scaled to the same size.
    const std::string offset = model_.offsetReadout();
    // Cuts at the last space and leaves that space with the unit: "12.5 Hz" gives "12.5" and "
    // Hz". With no space, substr takes the whole text as the number and the unit is empty.
    const std::size_t split = offset.rfind(' ');
    const std::string number = offset.substr(0, split), unit = split == std::string::npos ? "" : offset.substr(split);
    ImFont* digits = Fonts::get(mono(56, FontWeight::medium));
    ImFont* letters = Fonts::get(mono(28, FontWeight::medium));
    const auto widthAt = [](ImFont* font, double size, const std::string& t) {
        return static_cast<double>(font->CalcTextSizeA(f(size), 1e9f, 0, t.c_str()).x);
    };
    const double natural = widthAt(digits, 56, number) + widthAt(letters, 56, unit);
    // Leaves 16 on each side. The floor of 1 also guards the division below, which runs just when
    // natural is greater than avail and so cannot be zero.
    const double avail = std::max(1.0, w - 32);
    // With 400 available, a natural width of 500 gives 0.8 and a size of 44.8. A width of 1000
    // would need 0.4 but stops at 0.5, leaving 500 to overflow; draw's clip rectangle cuts the
    // rest.
    const double scale = natural > avail ? std::max(0.5, avail / natural) : 1.0;
    const double size = 56 * scale;
    const ThemeColor c = on ? StandardColor::green : withOpacity(kMuted, 0.5);
    // Centres the scaled text across the column and in its 56-high slot: at scale 0.8 it starts
    // 5.6 lower.
    const double x0 = cx - natural * scale / 2, ty = y + 56 * (1 - scale) / 2;
    list->AddText(digits, f(size), {f(x0), f(ty)}, Fonts::color(c), number.c_str());
    list->AddText(letters, f(size), {f(x0 + widthAt(digits, size, number)), f(ty)}, Fonts::color(c), unit.c_str());
    // Held within its column (an offset of many digits is cut at the column's edge).
    const double left = std::max(x0, x), right = std::min(x0 + natural * scale, x + w);
    rects_.set("readout", {left, y, std::max(0.0, right - left), 56});
    y += 56 + 4;
    centred(mono(12), cx, y, kMuted, "Hz offset");
    y += 12 + 4;
    centred(mono(13, FontWeight::medium), cx, y, withOpacity(kMuted, 0.5), model_.clockText());
    return y + 13 + 12;
}

// Lays the buttons out from left to right, each starting 8 after the right edge of the one before,
// and returns the y below the row. The row height is taken from the last button drawn.
double DopplerPage::sourceSelector(double x, double y) {
    double bx = x + 16, h = 0;
    for (DopplerSource s : allCases<DopplerSource>()) {
        const DopplerText t = model_.sourceButtonText(s);
        // The file source is left out of the green highlight even while it is the selected one;
        // its state can show through the text and colour the model gives.
        const bool sel = model_.sourceSelected(s) && s != DopplerSource::file;
        const ButtonStyle style{mono(12, FontWeight::bold), t.color, 14, 7,
                                sel ? withOpacity(StandardColor::green, 0.15) : withOpacity(StandardColor::white, 0.001),
                                sel ? withOpacity(StandardColor::green, 0.4) : withOpacity(StandardColor::white, 0.1), 4};
        UIRect r;
        if (drawButton("source:" + t.text, t.text, style, bx, y, r)) model_.chooseSource(s);
        // The name is built from the text on the button, so two sources with the same text would
        // overwrite each other's rectangle.
        rects_.set("source:" + t.text, r);
        bx = r.right() + 8;
        h = r.h;
    }
    return y + h + 12;
}

// Draws the glyph and lays an invisible button over it, centred on cy. The width returned is the
// fixed 22 of the hit area, not the glyph's, so the row does not depend on the font.
double DopplerPage::arrow(const std::string& key, const char* glyph, double x, double cy, RepeatClock& clock,
                          const std::function<void()>& action) {
    const ThemeFont font{18, FontWeight::regular, false};
    const double w = 22, h = 24;
    drawText(ImGui::GetWindowDrawList(), font, x + (w - textWidth(font, glyph)) / 2, cy - 10, StandardColor::cyan, glyph);
    ImGui::SetCursorScreenPos({f(x), f(cy - h / 2)});
    ImGui::PushID(key.c_str());
    ImGui::InvisibleButton("##arrow", {f(w), f(h)});
    // Reads the state of the item just submitted, so it must directly follow the invisible button.
    // It returns how many times to act this frame: a return of 3 runs the action three times
    // below.
    const int runs = clock.updateItem();
    ImGui::PopID();
    rects_.set(key, {x, cy - h / 2, w, h});
    for (int i = 0; i < runs; ++i) action();
    return w;
}

// Shows the model's text while idle and the user's own text while editing. The steps depend on
// their order: the buffer is refreshed according to last frame's active flag, the input is drawn,
// and then the flag is updated for the next frame. Once the field is left, the next frame puts the
// model's text back, which also replaces a text that was refused.
double DopplerPage::field(const std::string& key, Field& fd, const std::string& shown, double x, double cy, double w,
                          const ThemeColor& color, const std::function<bool(std::string_view)>& commit) {
    const double h = 15 + 10;
    ImGui::SetCursorScreenPos({f(x), f(cy - h / 2)});
    ImGui::PushID(key.c_str());
    ImGui::PushFont(Fonts::get(mono(15, FontWeight::medium)));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(color)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(Fonts::color({1, 1, 1, 0.08})));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {8, 5});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3);
    ImGui::SetNextItemWidth(f(w));
    // Skipped during editing, or each frame would overwrite what is being typed. A longer text is
    // cut to the 63 characters that fit before the terminator.
    if (!fd.active) std::snprintf(fd.buf.data(), fd.buf.size(), "%s", shown.c_str());
    // A text that reads as a number takes effect as it is typed.
    if (ImGui::InputText("##field", fd.buf.data(), fd.buf.size())) fd.refused = !commit(fd.buf.data());
    // A refusal is dropped when the field is entered again or an edit is accepted. Leaving the
    // field does not clear it, so the warning under the row stays until then.
    if (ImGui::IsItemActivated()) fd.refused = false;
    fd.active = ImGui::IsItemActive();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    ImGui::PopID();
    rects_.set(key, lastItemRect());
    return w;
}

// One row centred on cy, with cx moved on by the width each helper returns plus a gap of 8. The
// result is 58 below the y passed in, or 72 when the refusal line is shown.
double DopplerPage::fixedControls(double x, double y, double w) {
    y += 8;
    centred(mono(12, FontWeight::bold), x + w / 2, y, kMuted, "FIXED OFFSET");
    y += 12 + 10;
    const double cy = y + 14;
    double cx = x + 16;
    label(mono(12, FontWeight::bold), cx, cy - 7, kMuted, "OFFSET");
    // The label has a fixed column of 70, whatever its text measures, so the OFFSET and RATE rows
    // line up. The refusal text's 78 is this column plus the gap.
    cx += 70 + 8;
    cx += arrow("fixed:down", "\u25C0", cx, cy, offsetDownClock_, [this] { model_.offsetDown(); }) + 8;
    cx += field("fixed:field", offsetField_, model_.offsetFieldText(), cx, cy, 140, StandardColor::green,
                [this](std::string_view t) { return model_.commitOffset(t); }) + 8;
    cx += arrow("fixed:up", "\u25B6", cx, cy, offsetUpClock_, [this] { model_.offsetUp(); }) + 8;
    cx += label(mono(11), cx, cy - 6, kMuted, "Hz") + 8;
    UIRect r;
    const ButtonStyle step{mono(12, FontWeight::bold), StandardColor::yellow, 8, 5, std::nullopt,
                           withOpacity(StandardColor::yellow, 0.3), 3};
    if (drawButton("fixed:step", model_.offsetStepLabel(), step, cx, cy - 11, r)) model_.nextOffsetStep();
    rects_.set("fixed:step", r);
    cx = r.right() + 8;
    const ButtonStyle zero{mono(11, FontWeight::bold), DopplerModel::zeroColor, 10, 5, std::nullopt,
                           withOpacity(DopplerModel::zeroColor, 0.3), 3};
    if (drawButton("fixed:zero", "ZERO", zero, cx, cy - 10, r)) model_.zero();
    rects_.set("fixed:zero", r);
    y = cy + 14;
    // Read after the field is drawn, so the message appears in the same frame as the edit that was
    // refused.
    if (offsetField_.refused) {
        label(mono(10), x + 16 + 78, y + 2, StandardColor::orange, "not a number: offset kept");
        y += 14;
    }
    return y;
}

// The rate row is built like the one in fixedControls, with a second row for start, zero and
// elapsed time. A refused rate pushes that second row down by 14 instead of drawing over it.
double DopplerPage::rampControls(double x, double y, double w) {
    y += 8;
    centred(mono(12, FontWeight::bold), x + w / 2, y, kMuted, "LINEAR RAMP");
    y += 12 + 10;
    double cy = y + 14;
    double cx = x + 16;
    label(mono(12, FontWeight::bold), cx, cy - 7, kMuted, "RATE");
    cx += 70 + 8;
    cx += arrow("ramp:down", "\u25C0", cx, cy, rateDownClock_, [this] { model_.rateDown(); }) + 8;
    cx += field("ramp:field", rateField_, model_.rateFieldText(), cx, cy, 120, StandardColor::cyan,
                [this](std::string_view t) { return model_.commitRate(t); }) + 8;
    cx += arrow("ramp:up", "\u25B6", cx, cy, rateUpClock_, [this] { model_.rateUp(); }) + 8;
    cx += label(mono(11), cx, cy - 6, kMuted, "Hz/s") + 8;
    UIRect r;
    const ButtonStyle step{mono(12, FontWeight::bold), StandardColor::yellow, 8, 5, std::nullopt,
                           withOpacity(StandardColor::yellow, 0.3), 3};
    if (drawButton("ramp:step", model_.rateStepLabel(), step, cx, cy - 11, r)) model_.nextRateStep();
    rects_.set("ramp:step", r);
    y = cy + 14;
    if (rateField_.refused) {
        label(mono(10), x + 16 + 78, y + 2, StandardColor::orange, "not a number: rate kept");
        y += 14;
    }

    // START/STOP, ZERO, elapsed time.
    y += 10 + 4;
    cy = y + 15;
    cx = x + 16;
    // Read once before the button, so its text colour and fill agree for the whole frame. A press
    // then shows in them one frame later, but the elapsed text is asked for after the press.
    const bool ramping = model_.ramping();
    const ButtonStyle ss{mono(13, FontWeight::bold), ramping ? StandardColor::white : StandardColor::green, 20, 8,
                         ramping ? withOpacity(StandardColor::red, 0.5) : withOpacity(StandardColor::green, 0.15),
                         std::nullopt, 4};
    if (drawButton("ramp:startStop", model_.startStopText(), ss, cx, cy - 14.5, r)) model_.startStop();
    rects_.set("ramp:startStop", r);
    cx = r.right() + 12;
    const ButtonStyle zero{mono(11, FontWeight::bold), DopplerModel::zeroColor, 10, 5, std::nullopt,
                           withOpacity(DopplerModel::zeroColor, 0.3), 3};
    if (drawButton("ramp:zero", "ZERO", zero, cx, cy - 10, r)) model_.rampZero();
    rects_.set("ramp:zero", r);
    cx = r.right() + 12;
    if (const auto e = model_.elapsedText()) label(mono(12), cx, cy - 7, kMuted, *e);
    return cy + 15;
}

// Draws one block per call, inside the rectangle the layout gave it. Blocks that have no case here
// draw nothing.
void DopplerPage::rigctldBlock(DopplerBlock b, const UIRect& rect) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const double x = rect.x, w = rect.w;
    double y = rect.y;
    // An information row: its texts kept within the block's column (a long bird name or offset
    // is cut at the column's edge rather than drawn over the next one).
    const auto infoRow = [&](const char* name, const std::vector<std::pair<DopplerText, ThemeFont>>& values) {
        // Two clips work together: the ImGui one cuts the pixels and clip_ cuts the rectangles
        // that label records. Both must be undone at the end, or later blocks would be cut to this
        // column.
        clip_ = rect;
        list->PushClipRect({f(x), f(y)}, {f(rect.right()), f(y + 32)}, true);
        double cx = x + 16;
        const double rowH = 22;
        cx += label(mono(15), cx, y + (rowH - 15) / 2, kMuted, name) + 8;
        for (const auto& [t, font] : values) cx += label(font, cx, y + (rowH - font.size) / 2, t.color, t.text) + 8;
        list->PopClipRect();
        clip_.reset();
    };
    switch (b) {
        case DopplerBlock::rigBase:
            centred(mono(12, FontWeight::bold), x + w / 2, y, kMuted, "RIGCTLD DOPPLER");
            // infoRow captures y by reference, so this step moves the Base row below the heading.
            y += 12 + 10;
            infoRow("Base:", {{model_.baseText(), mono(17, FontWeight::bold)}});
            break;
        case DopplerBlock::rigOffset: infoRow("Offset:", {{model_.rigOffsetText(), mono(19, FontWeight::bold)}}); break;
        case DopplerBlock::rigRetune: infoRow("Retune at:", {{{model_.retuneText(), kMuted}, mono(15)}}); break;
        case DopplerBlock::rigServer: infoRow("Server:", {{model_.serverText(), mono(15)}}); break;
        case DopplerBlock::rigMode: {
            std::vector<std::pair<DopplerText, ThemeFont>> mode;
            // A single text is drawn regular. With several, the second is regular and the others
            // bold, so three texts come out bold, regular, bold.
            const auto texts = model_.modeTexts();
            for (std::size_t i = 0; i < texts.size(); ++i)
                mode.push_back({texts[i], texts.size() == 1 || i == 1 ? mono(15) : mono(15, FontWeight::bold)});
            infoRow("Mode:", mode);
            break;
        }
        case DopplerBlock::rigChip: {
            label(mono(13), x + 16, y + 6, kMuted, "Reset on connect");
            const bool on = model_.resetOnConnect();
            const ButtonStyle chip{mono(13, FontWeight::bold), on ? StandardColor::green : kMuted, 14, 6,
                                   on ? withOpacity(StandardColor::green, 0.15) : withOpacity(StandardColor::white, 0.06),
                                   withOpacity(StandardColor::white, 0.15), 4};
            const std::string chipText = on ? "ON" : "OFF";
            UIRect r;
            // buttonSize must get the same text and style as drawButton for the chip to end 16
            // inside the block's right edge. ON and OFF may differ in width, so the left edge may
            // move.
            if (drawButton("rigctld:chip", chipText, chip, x + w - 16 - buttonSize(chipText, chip).w, y, r))
                model_.toggleResetOnConnect();
            rects_.set("rigctld:chip", r);
            break;
        }
        case DopplerBlock::rigButtons: {
            // ZERO and RESET together in the middle.
            const ButtonStyle zero{mono(13, FontWeight::bold), kMuted, 22, 8, withOpacity(StandardColor::white, 0.06),
                                   withOpacity(StandardColor::white, 0.15), 4};
            const ButtonStyle reset{mono(13, FontWeight::bold), DopplerModel::lightRed, 22, 8,
                                    withOpacity(StandardColor::red, 0.12), withOpacity(StandardColor::red, 0.4), 4};
            // Measured first so that the pair is centred as one: widths of 80 and 90 with the gap
            // of 14 make 184, which starts 108 into a block 400 wide.
            const double total = buttonSize("ZERO", zero).w + 14 + buttonSize("RESET", reset).w;
            double cx = x + (w - total) / 2;
            UIRect r;
            if (drawButton("rigctld:zero", "ZERO", zero, cx, y, r)) model_.zero();
            rects_.set("rigctld:zero", r);
            cx = r.right() + 14;
            if (drawButton("rigctld:reset", "RESET", reset, cx, y, r)) model_.reset();
            rects_.set("rigctld:reset", r);
            break;
        }
        default: break;
    }
}

// The dot is 10 wide and starts 10 in, and a gap of 16 follows, so the first text begins 36 from
// the strip's left edge.
void DopplerPage::statusStrip(const UIRect& r) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled({f(r.x), f(r.y)}, {f(r.right()), f(r.bottom())}, Fonts::color({1, 1, 1, 0.03}), 4);
    const double cy = r.y + r.h / 2;
    double cx = r.x + 10;
    const bool on = model_.enabled();
    list->AddCircleFilled({f(cx + 5), f(cy)}, 5,
                          Fonts::color(on ? StandardColor::green : withOpacity(StandardColor::gray, 0.3)));
    cx += 10 + 16;
    const auto texts = model_.statusTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ThemeFont font = mono(11, i == 0 ? FontWeight::bold : FontWeight::regular);
        cx += drawText(list, font, cx, cy - 6, texts[i].color, texts[i].text) + 16;
    }
    rects_.set("strip", r);
}

// The lists are cleared before anything is drawn because the helpers fill them as they go;
// clearing later would lose this frame's entries.
void DopplerPage::draw(const UIRect& rect, double) {
    rects_.clear();
    texts_.clear();
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The waterfall beneath keeps the frame pass going but is not shown in this mode.
    list->AddRectFilled({f(rect.x), f(rect.y)}, {f(rect.right()), f(rect.bottom())}, Fonts::color(AppTheme::windowBg));
    list->AddRectFilled({f(rect.x), f(rect.y)}, {f(rect.right()), f(rect.bottom())},
                        Fonts::color(withOpacity(StandardColor::black, 0.85)));
    // Worked out before the source buttons run, so choosing another source brings in its blocks on
    // the next frame.
    const DopplerLayout l = dopplerLayout(rect, a_.dopplerSource.get());
    list->PushClipRect({f(l.readout.x), f(l.readout.y)}, {f(l.readout.right()), f(l.readout.bottom())}, true);
    readout(l.readout.x, l.readout.y, l.readout.w);
    list->PopClipRect();
    for (const auto& [b, r] : l.blocks) {
        switch (b) {
            case DopplerBlock::sources: sourceSelector(r.x, r.y); break;
            case DopplerBlock::fixed: fixedControls(r.x, r.y, r.w); break;
            case DopplerBlock::ramp: rampControls(r.x, r.y, r.w); break;
            case DopplerBlock::note:
                if (const auto note = model_.sourceNote()) label(mono(13), r.x + 16, r.y + 20, withOpacity(kMuted, 0.5), *note);
                break;
            default: rigctldBlock(b, r); break;
        }
    }
    statusStrip(l.strip);
}

}  // namespace bm
