/*
 * Draws the front panel's three zones in immediate mode and applies presses, scrolls and typed
 * frequencies to AppState, with engine calls where the engine must act. The left zone holds
 * display and trace settings, the centre the frequency readouts, recording and transport, and the
 * right the demodulator. Values, limits and refusal texts come from FrontPanelModel, so this code
 * is mostly layout, input and order of effects. Refusal texts persist between frames and are
 * dropped when their cause goes. The engine may be null: settings still change, but engine calls
 * are skipped.
 */
#include "ui/frontpanel/front_panel.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/typed_entry.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {
namespace M = FrontPanelModel;
namespace {

// What the frequency entry takes: a number in MHz, exponent included, with a point or a comma
// for the decimal mark.
bool numberCharacter(ImWchar c) { return (c >= '0' && c <= '9') || (c < 0x80 && std::strchr(".,+-*/eE", c)); }

ImVec2 v2(double x, double y) { return {f(x), f(y)}; }
ThemeColor tc(const RGBColor& c, double opacity = 1) { return {c.r, c.g, c.b, opacity}; }
ImU32 col(const ThemeColor& c) { return Fonts::color(c); }

// A null fill or stroke leaves that part out. An empty or negative rectangle draws nothing, so
// callers need not check narrow layouts.
void rrect(ImDrawList* l, const UIRect& r, const ThemeColor* fill, const ThemeColor* stroke, double lw, double radius) {
    if (r.w <= 0 || r.h <= 0) return;
    if (fill) l->AddRectFilled(v2(r.x, r.y), v2(r.right(), r.bottom()), col(*fill), f(radius));
    if (stroke) l->AddRect(v2(r.x, r.y), v2(r.right(), r.bottom()), col(*stroke), f(radius), 0, f(lw));
}

void textCentred(ImDrawList* l, const ThemeFont& font, double cx, double cy, const ThemeColor& c, std::string_view t) {
    ImFont* fo = Fonts::get(font);
    const ImVec2 s = Fonts::measure(fo, t);
    Fonts::draw(l, fo, v2(cx - s.x / 2, cy - s.y / 2), col(c), t);
}

// An invisible hit rectangle; true on a click.
bool hit(const char* id, const UIRect& r) {
    // ImGui asserts on an invisible button of zero size, so a cell squeezed to nothing counts as
    // not clicked.
    if (r.w <= 0 || r.h <= 0) return false;
    ImGui::SetCursorScreenPos(v2(r.x, r.y));
    return ImGui::InvisibleButton(id, v2(r.w, r.h));
}

// Splits a row into n equal cells with `spacing` between them.
std::vector<UIRect> cells(const UIRect& row, int n, double spacing) {
    std::vector<UIRect> out;
    // The gaps come off first: a row 200 wide in 3 cells with spacing 4 gives cells of 64 starting
    // at 0, 68 and 136. n must be at least 1.
    const double w = (row.w - spacing * (n - 1)) / n;
    for (int i = 0; i < n; ++i) out.push_back({row.x + i * (w + spacing), row.y, w, row.h});
    return out;
}

// Steps to the case after v in allCases order, wrapping at the end: with three cases, index 2 goes
// to 3 % 3 = 0. A value not in the list starts again at the first case.
template <typename E>
E nextCase(E v) {
    const auto all = allCases<E>();
    const auto it = std::find(all.begin(), all.end(), v);
    if (it == all.end()) return all.front();
    return all[static_cast<std::size_t>(it - all.begin() + 1) % all.size()];
}

const ThemeColor kWhite04{1, 1, 1, 0.04};

}  // namespace

// The id is separate from the label because the label shows the current value; an id made from it
// would change with each press.
bool FrontPanel::cycleButton(ImDrawList* l, const char* id, const UIRect& r, const std::string& label, const ThemeColor& c) {
    const ThemeColor stroke = withOpacity(c, 0.3);
    rrect(l, r, &kWhite04, &stroke, 1, 3);
    textCentred(l, {13, FontWeight::bold, true}, r.x + r.w / 2, r.y + r.h / 2, c, label);
    return hit(id, r);
}

// The label doubles as the ImGui id, so toggles in the same id scope need different labels. A
// press hands `set` the opposite of the state that was drawn; the toggle itself stores nothing.
void FrontPanel::traceToggle(ImDrawList* l, const UIRect& r, const char* label, bool on, const ThemeColor& c,
                             const std::function<void(bool)>& set) {
    const ThemeColor fill = on ? withOpacity(c, 0.15) : kWhite04, stroke = withOpacity(c, 0.4);
    rrect(l, r, &fill, on ? &stroke : nullptr, 1, 3);
    textCentred(l, {10, FontWeight::bold, false}, r.x + r.w / 2, r.y + r.h / 2, on ? c : AppTheme::labelMuted, label);
    if (hit(label, r)) set(!on);
}

// Built from the right: two arrows 20 wide end 4 inside the edge, and the value ends 2 before
// them. In a box from 0 to 200 the arrows cover 156 to 176 and 176 to 196, and the value ends at
// 154. The pushed id keeps the shared names "dec" and "inc" apart between steppers.
void FrontPanel::compactStepper(ImDrawList* l, const char* id, const UIRect& r, const std::string& label,
                                const std::string& value, const ThemeColor& c, const std::function<void()>& down,
                                const std::function<void()>& up) {
    const ThemeColor stroke = withOpacity(c, 0.2);
    rrect(l, r, &kWhite04, &stroke, 1, 3);
    ImFont* lf = Fonts::get(10, FontWeight::bold, true);
    const ImVec2 ls = Fonts::measure(lf, label);
    Fonts::draw(l, lf, v2(r.x + 4, r.y + (r.h - ls.y) / 2), col(c), label);
    const UIRect left{r.right() - 4 - 40, r.y, 20, r.h}, right{r.right() - 4 - 20, r.y, 20, r.h};
    ImFont* vf = Fonts::get(11, FontWeight::bold, true);
    const ImVec2 vs = Fonts::measure(vf, value);
    Fonts::draw(l, vf, v2(left.x - 2 - vs.x, r.y + (r.h - vs.y) / 2), col(c), value);
    const ThemeColor arrow = withOpacity(c, 0.8);
    textCentred(l, {9, FontWeight::regular, true}, left.x + 10, r.y + r.h / 2, arrow, "\u25C0");
    textCentred(l, {9, FontWeight::regular, true}, right.x + 10, r.y + r.h / 2, arrow, "\u25B6");
    ImGui::PushID(id);
    if (hit("dec", left)) down();
    if (hit("inc", right)) up();
    ImGui::PopID();
}

void FrontPanel::leftZone(ImDrawList* l, const UIRect& z) {
    double y = z.y;
    // Hands out full-width rows from the top down with a gap of 4, moving y on at each call. The
    // order of the calls is therefore the order on screen.
    auto row = [&](double h) {
        const UIRect r{z.x, y, z.w, h};
        y += h + 4;
        return r;
    };
    const ThemeColor centreColor = tc(a_.centerFreqColor.get()), demodColor = tc(a_.demodFreqColor.get());
    auto r1 = cells(row(32), 2, 3);
    if (cycleButton(l, "scale", r1[0], M::scaleLabel(a_.spectrumScalePerDiv.get()), centreColor))
        a_.spectrumScalePerDiv = M::nextScale(a_.spectrumScalePerDiv.get());
    // An empty result from nextFFTSize leaves the size as it is.
    if (cycleButton(l, "fft", r1[1], M::fftLabel(static_cast<int>(a_.fftSize.get())), AppTheme::labelBright))
        if (auto n = M::nextFFTSize(static_cast<int>(a_.fftSize.get()))) a_.fftSize = *n;
    auto r2 = cells(row(32), 2, 3);
    const PersistenceLevel pers = a_.persistenceLevel.get();
    if (cycleButton(l, "pers", r2[0], "PERS " + std::string(rawValue(pers)),
                    pers == PersistenceLevel::off ? AppTheme::labelMuted : demodColor))
        a_.persistenceLevel = nextCase(pers);
    if (cycleButton(l, "wf", r2[1], "WF " + std::string(rawValue(a_.waterfallSpeed.get())), AppTheme::labelBright))
        a_.waterfallSpeed = nextCase(a_.waterfallSpeed.get());

    // Makes a setter for a trace whose overlay builds up over time: switching it on also resets
    // the engine's trace overlays, so it starts afresh, while switching it off just stores the
    // value. The flag is captured by reference and belongs to AppState, which outlives the call.
    auto resetting = [this](Published<bool>& p) {
        return [this, &p](bool v) {
            p = v;
            if (v && engine_) engine_->resetTraceOverlays();
        };
    };
    auto r3 = cells(row(30), 3, 3);
    traceToggle(l, r3[0], "TRACE", a_.showTrace.get(), tc(a_.traceColor.get()), [this](bool v) { a_.showTrace = v; });
    traceToggle(l, r3[1], "PK HOLD", a_.showPeakHold.get(), tc(a_.peakHoldColor.get()), resetting(a_.showPeakHold));
    traceToggle(l, r3[2], "PK DECAY", a_.showPeakDecay.get(), tc(a_.peakDecayColor.get()), resetting(a_.showPeakDecay));
    auto r4 = cells(row(30), 3, 3);
    traceToggle(l, r4[0], "MIN HOLD", a_.showMinHold.get(), tc(a_.minHoldColor.get()), resetting(a_.showMinHold));
    traceToggle(l, r4[1], "MIN DECAY", a_.showMinDecay.get(), tc(a_.minDecayColor.get()), resetting(a_.showMinDecay));
    traceToggle(l, r4[2], "AVG", a_.showAverage.get(), tc(a_.avgColor.get()), resetting(a_.showAverage));
    auto r5 = cells(row(30), 3, 3);
    // Each switch on captures a new memory trace, replacing the one before; switching off leaves
    // the capture alone.
    traceToggle(l, r5[0], "MEMORY", a_.showMemoryTrace.get(), tc(a_.memoryColor.get()), [this](bool v) {
        a_.showMemoryTrace = v;
        if (v && engine_) engine_->captureMemoryTrace();
    });
    // setTraceMath is told whether a memory trace already exists and is given a way to capture
    // one. Without an engine the answer is false and the callback does nothing.
    traceToggle(l, r5[1], "TRC-MEM", a_.showTraceMath.get(), StandardColor::cyan, [this](bool v) {
        a_.setTraceMath(v, engine_ && engine_->memoryTraceInitialized, [this] {
            if (engine_) engine_->captureMemoryTrace();
        });
    });
    traceToggle(l, r5[2], "SLOW AVG", a_.showSlowAvg.get(), tc(a_.slowAvgColor.get()), resetting(a_.showSlowAvg));

    auto r6 = cells(row(32), 2, 3);
    if (cycleButton(l, "autolevel", r6[0], "AUTO LEVEL", centreColor)) {
        // Stays empty when there is no usable level: no engine set up, a spectrum that yields
        // nothing, or continuum limits that fail the test below. autoLevel is given the empty
        // value as it is, and the reference level changes just when it returns one.
        std::optional<float> peak;
        if (a_.displayMode.get() == DisplayMode::continuum) {
            const float mx = a_.continuumMaxDB.get(), mn = a_.continuumMinDB.get();
            // The maximum must be above -199 and above the minimum. The 3 dB added is headroom: a
            // maximum of -60 is passed on as -57.
            if (mx > -199 && mn < mx) peak = mx + 3;
        } else if (engine_ && engine_->isSetUp) {
            // The length is the smaller of the buffer's size and the spectrum width, so the read
            // stays inside the buffer. The width is raised to 0 first because a negative value
            // cast to size_t would become huge.
            if (auto s = M::readSpectrum(engine_->spectrumBuffer.data(),
                                         std::min<std::size_t>(engine_->spectrumBuffer.size(), static_cast<std::size_t>(std::max(0, engine_->spectrumWidth)))))
                peak = s->first;
        }
        if (auto ref = M::autoLevel(peak, a_.spectrumScalePerDiv.get(), static_cast<int>(a_.numDivisions.get())))
            a_.spectrumRefLevel = *ref;
    }
    if (cycleButton(l, "map", r6[1], "MAP " + std::string(rawValue(a_.colormap.get())), demodColor)) {
        a_.colormap = nextCase(a_.colormap.get());
        // Runs after the state is set, since it reads the new colormap back from there to build
        // the engine's table.
        if (engine_) engine_->updateColormap(*colormapColors(a_.colormap.get()));
    }

    auto avgColor = [](auto v) { return v < 2 ? AppTheme::labelMuted : StandardColor::green; };
    auto smoothColor = [](float v) { return v <= 0 ? AppTheme::labelMuted : StandardColor::green; };
    // The current value is copied when the row is drawn, and both arrows step from that copy. An
    // empty result, as at the end of the range, leaves the setting alone. The smoothing helper
    // below works alike, except that its downward step returns a plain value.
    auto averaging = [&](const char* id, const UIRect& r, const char* label, Published<AppState::Int>& p) {
        const int v = static_cast<int>(p.get());
        compactStepper(l, id, r, label, M::averagingText(v), avgColor(v), [&p, v] {
            if (auto n = M::averagingDown(v)) p = *n;
        }, [&p, v] {
            if (auto n = M::averagingUp(v)) p = *n;
        });
    };
    auto smoothing = [&](const char* id, const UIRect& r, const char* label, Published<float>& p) {
        const float v = p.get();
        compactStepper(l, id, r, label, M::formatSmooth(v), smoothColor(v), [&p, v] { p = M::smoothingDown(v); },
                       [&p, v] {
                           if (auto n = M::smoothingUp(v)) p = *n;
                       });
    };
    auto r7 = cells(row(28), 2, 3);
    averaging("avg2d", r7[0], "AVERAGE 2D", a_.traceAveraging);
    smoothing("sm2d", r7[1], "SMOOTH 2D", a_.traceSmoothing);
    auto r8 = cells(row(28), 2, 3);
    averaging("avgwf", r8[0], "AVERAGE WF", a_.traceAveragingWF);
    smoothing("smwf", r8[1], "SMOOTH WF", a_.traceSmoothingWF);
    // Drawn last, so a source without this control leaves no hole in the column. A gain above 0
    // shows green and an attenuation below 0 orange; anything else is muted.
    if (a_.hasRFGain()) {
        const auto g = a_.rfGainDB();
        const ThemeColor c = a_.rfIsGain() ? (g > 0 ? StandardColor::green : AppTheme::labelMuted)
                                           : (g < 0 ? StandardColor::orange : AppTheme::labelMuted);
        // AppState is stepped first because updateRFGain takes the state and must find the new
        // setting in it.
        compactStepper(l, "rfgain", row(28), a_.rfGainLabel(), a_.rfGainValueString(), c, [this] {
            a_.rfGainDown();
            if (engine_) engine_->updateRFGain(a_);
        }, [this] {
            a_.rfGainUp();
            if (engine_) engine_->updateRFGain(a_);
        });
    }
}

// Serves both the tuned frequency and the span. It draws digits that step by click or wheel, or a
// typed entry in their place, and returns the same height in both forms so nothing below it moves.
// The value is read once at the top, so a change made here shows in the digits on the next frame.
double FrontPanel::readout(ImDrawList* l, Readout which, double x, double y, double fs, const ThemeColor& c) {
    const M::DigitLayout d = M::digitLayout(x, y, fs);
    const bool tuned = which == Readout::tuned;
    const double value = tuned ? M::tunedFrequency(a_) : a_.span.get();
    const M::Limits stepLimits = tuned ? M::tunedStepLimits(a_) : M::Limits{M::minSpan, M::spanLimits(a_, std::nullopt).hi};
    // Both ways of changing the value, stepping and typing, end here, so the tuned and span rules
    // are chosen in one place.
    auto write = [&](double v) {
        if (tuned)
            M::setTunedFrequency(a_, v);
        else
            M::setSpan(a_, v, M::spanLimits(a_, std::nullopt));
    };
    const char* key = tuned ? "tuned" : "span";
    ImGui::PushID(key);

    // There is one entry_ for the two readouts, so opening an entry on one replaces an entry on
    // the other.
    if (entry_ && entry_->target == which) {
        // Typed entry in MHz in place of the digits.
        ImGui::SetCursorScreenPos(v2(x, y + fs * 0.2));
        ImGui::SetNextItemWidth(f(d.width));
        ImGui::PushFont(Fonts::get(14, FontWeight::bold, true));
        const TypedEntry::Result r = entry_->field.draw("##entry");
        ImGui::PopFont();
        // A text that parses within the limits is written and clears the old error. A refused one
        // changes nothing but the error, and entryErrorTarget_ tells centreZone which caption to
        // replace.
        if (r == TypedEntry::Result::done) {
            const std::string& text = entry_->field.text();
            const M::Limits entryLimits = tuned ? M::tunedStepLimits(a_) : M::spanLimits(a_, std::nullopt);
            const M::EntryResult res = tuned ? M::parseTunedMHz(text, entryLimits) : M::parseMHz(text, entryLimits);
            if (res.hz) {
                write(*res.hz);
                entryError_.clear();
            } else {
                entryError_ = res.error;
                entryErrorTarget_ = which;
                logf("Frequency entry refused: \"{}\" ({})", text, res.error);
            }
        }
        // Closes the entry on any result but editing, so a refused text closes it too. It must
        // come after the block above, where `text` is still a reference into entry_.
        if (r != TypedEntry::Result::editing) entry_.reset();
        ImGui::PopID();
        return d.height;
    }

    const M::Digits digits = M::digitsOf(value);
    ImFont* font = Fonts::get(f(fs), FontWeight::regular, true);
    bool anyHovered = false;
    for (const auto& cell : d.digits) {
        const auto i = static_cast<std::size_t>(cell.index);
        ImGui::PushID(cell.index);
        ImGui::SetCursorScreenPos(v2(cell.rect.x, cell.rect.y));
        const bool clicked = ImGui::InvisibleButton("##d", v2(cell.rect.w, cell.rect.h));
        const bool hovered = ImGui::IsItemHovered();
        anyHovered = anyHovered || hovered;
        if (clicked) {
            // ImGui reports the click on release, so the direction comes from where the button
            // went down, not from where the pointer is now.
            const bool up = M::clickStepsUp(cell.rect, ImGui::GetIO().MouseClickedPos[0].y);
            if (auto v = M::stepDigit(value, cell.index, up, stepLimits.lo, stepLimits.hi)) write(*v);
        }
        if (hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
            const float wheel = ImGui::GetIO().MouseWheel;
            if (wheel != 0) {
                // A wheel value with a fraction is taken as fine scrolling, as from a trackpad;
                // whole numbers are ordinary notches.
                const bool precise = wheel != std::round(wheel);
                // Each digit has its own accumulator, under names such as "tuned3", so a
                // part-scroll over one digit does not carry over to its neighbour. Just the sign
                // of the result is used, so one frame moves a digit by one step at most, however
                // far the wheel turned.
                const int step = scroll_[std::string(key) + std::to_string(cell.index)].feed(wheel, precise, false);
                if (step != 0)
                    if (auto v = M::stepDigit(value, cell.index, step > 0, stepLimits.lo, stepLimits.hi)) write(*v);
            }
        }
        // Leading zeros are dimmed to 0.15 but keep their hit areas, so they can still be stepped
        // up from zero.
        const ThemeColor dc = hovered ? StandardColor::white : withOpacity(c, digits.leading[i] ? 0.15 : 1.0);
        const char ch[2] = {static_cast<char>('0' + digits.digit[i]), 0};
        const ImVec2 s = font->CalcTextSizeA(f(fs), 1e9f, 0, ch);
        l->AddText(font, f(fs), v2(cell.rect.x + (cell.rect.w - s.x) / 2, cell.rect.y + (cell.rect.h - s.y) / 2), col(dc), ch);
        ImGui::PopID();
    }
    auto sep = [&](const UIRect& r, const char* t, double opacity) {
        const ImVec2 s = font->CalcTextSizeA(f(fs), 1e9f, 0, t);
        l->AddText(font, f(fs), v2(r.x + (r.w - s.x) / 2, r.y + (r.h - s.y) / 2), col(withOpacity(c, opacity)), t);
    };
    // The comma fades with the digit at index 1: while that is a leading zero, there is nothing
    // before the comma to separate.
    sep(d.comma, ",", digits.leading[1] ? 0.08 : 0.5);
    sep(d.point, ".", 0.5);

    // Typing a number while the pointer rests on the digits opens the entry (MHz).
    if (anyHovered && !TypedEntry::keyboardTaken()) {
        // Opening takes just digits, a point or a comma. Once open, the entry accepts the wider
        // set in numberCharacter, signs and exponents among them.
        std::string typed = TypedEntry::takeTyped([](ImWchar c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; });
        if (!typed.empty()) {
            // What was typed becomes the entry's first text, so the opening keystroke is not lost.
            // The digits are already drawn this frame, so the field appears on the next.
            entry_.emplace(Entry{which, TypedEntry(std::move(typed), numberCharacter)});
            entryError_.clear();
        }
    }
    ImGui::PopID();
    return d.height;
}

// Does nothing without an engine or when the model asked for no call. A source that dispatch
// cannot handle is logged and otherwise left as it was.
void FrontPanel::transport(M::TransportCall call, SourceType kind) {
    if (!engine_ || call == M::TransportCall::none) return;
    if (!M::dispatch(*engine_, a_, kind, call))
        logf("Front panel: {} cannot be started or stopped from here yet", displayName(kind));
}

// The order of steps matters here. The function row is drawn and acted on first, then outdated
// reasons are dropped, then the last run is followed up, and then the transport row is handled.
// One line of text under the buttons shows the reason that ranks highest after all that.
void FrontPanel::centreZone(ImDrawList* l, const UIRect& z) {
    const bool centreMode = a_.tuningMode.get() == TuningMode::center;
    const bool remote = a_.source.get() == SourceType::hollowquest;
    const ThemeColor modeColor = tc(centreMode ? a_.centerFreqColor.get() : a_.demodFreqColor.get());
    double y = z.y;
    // Tuning-mode button.
    {
        const ThemeColor c = remote ? AppTheme::labelMuted : modeColor;
        const UIRect r{z.x, y, z.w, 16 * 1.2 + 12};
        rrect(l, r, nullptr, &c, 1.5, 4);
        textCentred(l, {16, FontWeight::bold, false}, r.x + r.w / 2, r.y + r.h / 2, c, centreMode ? "CENTER" : "DEMOD");
        // hit comes first in the condition, so the button is submitted as an item for the remote
        // source too, but its click is ignored there.
        if (hit("tuningMode", r) && !remote) a_.tuningMode = centreMode ? TuningMode::demod : TuningMode::center;
        y += r.h + 2;
    }
    // Laid out at the origin just to learn the width, which the readout needs to be centred in the
    // zone.
    const double bigW = M::digitLayout(0, 0, AppTheme::freqLargeSize).width;
    y += readout(l, Readout::tuned, z.x + (z.w - bigW) / 2, y, AppTheme::freqLargeSize, modeColor) + 2;
    const ThemeColor caption = withOpacity(AppTheme::labelMuted, 0.7);
    const ThemeFont capFont{10, FontWeight::medium, false};
    // A refused entry says why in place of the caption of the readout it was typed on.
    auto captionOf = [&](Readout r, const char* text) {
        // y is captured by reference, so a caption must be drawn before y moves on to the next
        // item.
        const bool refused = !entryError_.empty() && entryErrorTarget_ == r;
        textCentred(l, capFont, z.x + z.w / 2, y + 6, refused ? StandardColor::red : caption,
                    refused ? entryError_ : std::string(text));
    };
    captionOf(Readout::tuned, centreMode ? "CENTER FREQUENCY (MHz)" : "DEMOD FREQUENCY (MHz)");
    y += 14;
    const double smallW = M::digitLayout(0, 0, AppTheme::freqSmallSize).width;
    y += readout(l, Readout::span, z.x + (z.w - smallW) / 2, y, AppTheme::freqSmallSize, tc(a_.spanFreqColor.get())) + 2;
    captionOf(Readout::span, "SPAN (MHz)");
    y += 14 + 4 + 2;

    // Function row, then transport row.
    struct Btn {
        const char* word;
        const char* glyph;
        ThemeColor color;
        bool on;
    };
    const bool active = M::isSourceActive(a_);
    const bool paused = a_.isPaused.get();
    const double rowH = 13 * 1.2 + 16;
    // Draws three equal buttons and returns which were clicked without acting on them, so the
    // caller decides the order of effects. A lit function button has white text and no outline; a
    // lit transport button has black text and keeps its outline. The word is the hit id, so no two
    // buttons may share one.
    auto drawRow = [&](const Btn (&btns)[3], bool transportRow) {
        const auto rs = cells({z.x, y, z.w, rowH}, 3, 4);
        std::array<bool, 3> clicked{};
        for (int i = 0; i < 3; ++i) {
            const Btn& b = btns[i];
            const UIRect& r = rs[static_cast<std::size_t>(i)];
            const ThemeColor outline = withOpacity(b.color, 0.6);
            ThemeColor textColor = b.color;
            if (b.on) {
                rrect(l, r, &b.color, transportRow ? &outline : nullptr, 1, 4);
                textColor = transportRow ? StandardColor::black : StandardColor::white;
            } else {
                rrect(l, r, nullptr, &outline, transportRow ? 1 : 1.5, 4);
            }
            ImFont* gf = Fonts::get(13, FontWeight::bold, true);
            ImFont* wf = Fonts::get(11, FontWeight::bold, true);
            const ImVec2 gs = Fonts::measure(gf, b.glyph), ws = Fonts::measure(wf, b.word);
            const double total = gs.x + 3 + ws.x, x0 = r.x + (r.w - total) / 2, cy = r.y + r.h / 2;
            Fonts::draw(l, gf, v2(x0, cy - gs.y / 2), col(textColor), b.glyph);
            Fonts::draw(l, wf, v2(x0 + gs.x + 3, cy - ws.y / 2), col(textColor), b.word);
            clicked[static_cast<std::size_t>(i)] = hit(b.word, r);
        }
        y += rowH + 4;
        return clicked;
    };
    const Btn functions[3] = {{"RECORD", "\u23FA", {1.0, 0.2, 0.6}, a_.isRecording.get()},
                              {"IQout", "\u2192", StandardColor::cyan, a_.forwardEnabled.get()},
                              {"AUTO SCALE", "\u2195", {0.2, 0.8, 0.4}, false}};
    const auto fn = drawRow(functions, false);
    // A press on either button also ends the wait for an earlier run's reason. The source is noted
    // so that the reason can be dropped when the source changes.
    if ((fn[0] || fn[1]) && engine_) {
        // One reason at a time under the buttons: the last press's.
        iqoutRefusal_.clear();
        recordRefusal_.clear();
        runRefusal_.clear();
        runPending_ = false;
        refusalSource_ = a_.source.get();
        refusedWhileStopped_ = false;
    }
    if (fn[0] && engine_) {
        if (a_.isRecording.get())
            engine_->stopRecording(a_);
        else if (M::inRecordSet(a_.source.get()) && a_.isRunning.get())
            // The recorder says at once why it did not start (no samples yet, a folder it
            // cannot write, a spectrogram it cannot build).
            recordRefusal_ = M::startRecording(*engine_, a_);
        else
            recordRefusal_ = M::recordRefusal(a_);
        // True when the source could be recorded and was merely stopped. The check further down
        // then clears the reason as soon as the source runs.
        refusedWhileStopped_ = !recordRefusal_.empty() && !a_.isRunning.get() && M::inRecordSet(a_.source.get());
    }
    if (fn[1] && engine_) {
        if (a_.forwardEnabled.get()) {
            engine_->stopForward(a_);
        } else if (a_.isRunning.get()) {
            engine_->startForward(a_);
            // Success is judged by the flag after startForward returns; if it is still off, the
            // service is asked why.
            if (!a_.forwardEnabled.get()) iqoutRefusal_ = engine_->serviceControl().forwardRefusal();
        } else {
            iqoutRefusal_ = M::iqoutRefusal(a_);
            refusedWhileStopped_ = M::inRecordSet(a_.source.get());
        }
    }
    // A reason goes once it no longer holds: another source, a start from elsewhere, or the
    // source running when the reason was that it was stopped.
    const bool moved = a_.source.get() != refusalSource_ || (refusedWhileStopped_ && a_.isRunning.get());
    // Each reason also goes when the action it refers to has succeeded, whether it was started
    // here or elsewhere.
    if (moved || a_.forwardEnabled.get()) iqoutRefusal_.clear();
    if (moved || a_.isRecording.get()) recordRefusal_.clear();
    // The demodulator's reason holds while its mode is on a source that cannot feed it, or while
    // its start is refused, however the mode was set; a mode set since the last press is what was
    // asked last.
    const std::string demodStartRefusal = engine_ ? engine_->demodStartRefusal() : std::string();
    // Works the reason out again when the source, the mode or the engine's refusal differs from
    // the last one seen. A new reason clears those of the two buttons, being the latest; an empty
    // one leaves them. On other frames the stored text stands.
    if (a_.source.get() != demodRefusalSource_ || a_.demodMode.get() != demodRefusalMode_ ||
        demodStartRefusal != demodRefusalStart_) {
        demodRefusalSource_ = a_.source.get();
        demodRefusalMode_ = a_.demodMode.get();
        demodRefusalStart_ = demodStartRefusal;
        demodRefusal_ = M::demodRefusal(a_, demodStartRefusal);
        if (!demodRefusal_.empty()) {
            iqoutRefusal_.clear();
            recordRefusal_.clear();
        }
    }
    if (fn[2]) {
        std::optional<std::pair<float, float>> hl;
        if (a_.displayMode.get() == DisplayMode::continuum) {
            const float mx = a_.continuumMaxDB.get(), mn = a_.continuumMinDB.get();
            // Padded by 3 on both sides: limits of -40 and -100 are passed on as -37 and -103.
            if (mx > -199 && mn < mx) hl = std::pair{mx + 3, mn - 3};
        } else if (engine_ && engine_->isSetUp) {
            hl = M::readSpectrum(engine_->spectrumBuffer.data(),
                                 std::min<std::size_t>(engine_->spectrumBuffer.size(), static_cast<std::size_t>(std::max(0, engine_->spectrumWidth))));
        }
        // Scale and reference level are set together from one result, so they fit each other. With
        // no usable levels both stay as they were.
        if (hl) {
            const auto sr = M::autoScale(hl->first, hl->second, static_cast<int>(a_.numDivisions.get()));
            a_.spectrumScalePerDiv = sr.scale;
            a_.spectrumRefLevel = sr.ref;
        }
    }
    // Exactly one of the first two can be lit, since RUN requires not being paused. STOP is lit
    // whenever the source is not active.
    const Btn transportBtns[3] = {{"RUN", "\u25B6", {0.2, 0.8, 0.3}, active && !paused},
                                  {"PAUSE", "\u275A\u275A", {1.0, 0.8, 0.0}, paused},
                                  {"STOP", "\u25A0", {0.9, 0.3, 0.3}, !active}};
    // What a run asked for came to, read before this frame's presses: a start's first change of
    // state reaches AppState through the main queue, drained before each frame.
    followRun();
    const auto tr = drawRow(transportBtns, true);
    const SourceType kind = a_.source.get();
    if (tr[0]) {
        // Called before the start is sent, so that the old reason is gone and the wait is already
        // set when the outcome is read on a later frame.
        runAsked();
        transport(M::run(a_), kind);
    }
    if (tr[1]) M::pause(a_);
    if (tr[2]) transport(M::stop(a_), kind);
    // The run's reason first: it says why the source gives nothing to record or forward; then
    // the last press's, then the demodulator's, which holds for as long as its mode is on.
    const std::string& pressed = iqoutRefusal_.empty() ? recordRefusal_ : iqoutRefusal_;
    // With no run refusal, the order is IQout, record, demodulator. References are used
    // throughout, so no text is copied each frame.
    const std::string& other = pressed.empty() ? demodRefusal_ : pressed;
    if (const std::string& why = runRefusal_.empty() ? other : runRefusal_; !why.empty())
        textCentred(l, capFont, z.x + z.w / 2, y + 6, StandardColor::red, why);
}

// Marks that a run was asked for on this source; followRun turns the mark into a reason or drops
// it.
void FrontPanel::runAsked() {
    runRefusal_.clear();
    runPending_ = true;
    refusalSource_ = a_.source.get();
}

// Follows one run request over several frames. While the source is neither active nor refused, the
// request stays pending and nothing is shown. Once a reason appears it is shown and the wait ends;
// if the source becomes active, the wait ends with no text. A shown reason then stays as long as
// the model keeps giving the same one.
void FrontPanel::followRun() {
    // A reason belongs to the source it was given for, so another source drops both the reason and
    // the wait.
    if (a_.source.get() != refusalSource_) {
        runPending_ = false;
        runRefusal_.clear();
        return;
    }
    if (!runPending_ && runRefusal_.empty()) return;  // the usual frame: nothing asked, nothing shown
    const bool active = M::isSourceActive(a_);
    // An active source counts as having no reason, which also removes a shown refusal when the
    // source is started from elsewhere.
    const std::string why = active ? std::string() : M::runRefusal(a_);
    if (runPending_) {
        // Nothing to say while the start is under way (a connect in progress).
        runRefusal_ = why;
        if (active || !why.empty()) runPending_ = false;
    } else if (why != runRefusal_) {
        // A different reason is not shown in place of the old one, because nobody has pressed RUN
        // for it.
        runRefusal_.clear();
    }
}

// Steps a filter edge by click or wheel and writes the result through `value`; the caller passes a
// local copy and decides whether to publish it. The upper and lower parts of the box step in
// opposite directions, as on the frequency digits.
void FrontPanel::filterStepper(ImDrawList* l, const char* id, const UIRect& r, double& value, double step, double lo,
                               double hi, const ThemeColor& color) {
    M::FilterStepper s{value, step, lo, hi, false};
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(v2(r.x, r.y));
    const bool clicked = ImGui::InvisibleButton("##fs", v2(r.w, r.h));
    const bool hovered = ImGui::IsItemHovered();
    std::optional<double> next;
    if (clicked) next = s.adjust(M::clickStepsUp(r, ImGui::GetIO().MouseClickedPos[0].y) ? step : -step);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        const float wheel = ImGui::GetIO().MouseWheel;
        if (wheel != 0) {
            // Shares scroll_ with the digits, so the ids "lo" and "hi" must stay different from
            // names such as "span2".
            const int st = scroll_[id].feed(wheel, wheel != std::round(wheel), false);
            if (st != 0) next = s.adjust(st > 0 ? step : -step);
        }
    }
    if (next) value = *next;
    // Puts the new value into the stepper before its text is made, so a step shows in the same
    // frame.
    s.value = value;
    textCentred(l, {13, FontWeight::regular, true}, r.x + r.w / 2, r.y + r.h / 2, hovered ? StandardColor::white : color,
                s.text());
    ImGui::PopID();
}

// Draws the level meter, the mode grid and the demodulator's settings from the top down. The meter
// goes by the mode at the start of the frame and the settings by the mode after the grid, so
// choosing a mode from off brings the settings at once and the meter on the next frame.
void FrontPanel::rightZone(ImDrawList* l, const UIRect& z) {
    const DemodMode mode = a_.demodMode.get();
    const ThemeColor demodColor = tc(a_.demodFreqColor.get());
    double y = z.y;
    if (mode != DemodMode::off) {
        // S-meter, 58 pt high, lifted 26 pt into the strip's top margin.
        const UIRect m{z.x, y - 26, z.w, 58};
        const float level = a_.demodSquelchSignalDB.get();
        const M::SMeter sm = M::sMeter(level, m.w);
        const double b = m.w - 8;
        const ThemeColor track{1, 1, 1, 0.06};
        rrect(l, {m.x + 4, m.y + 18, b, 18}, &track, nullptr, 0, 3);
        if (sm.segmentsDrawn > 0) {
            const auto table = colormapColors(a_.colormap.get());
            const int n = sm.segmentCount;
            const double w = b / n;
            // Spreads the colormap over the segments so that the last one gets entry 255; the 1
            // for a single segment avoids dividing by zero. With 21 segments, number 10 gets 10 /
            // 20 * 255 = 127.5, cut to 127.
            const double div = n > 1 ? n - 1 : 1;
            // Segments are drawn whole and cut at the fill width, so the bar moves smoothly
            // instead of by whole segments.
            l->PushClipRect(v2(m.x + 4, m.y + 18), v2(m.x + 4 + sm.fill, m.y + 36), true);
            for (int i = 0; i < sm.segmentsDrawn && i < n; ++i) {
                const int idx = std::clamp(static_cast<int>(static_cast<float>(i) / static_cast<float>(div) * 255.0f), 0, 255);
                const auto& e = (*table)[static_cast<std::size_t>(idx)];
                l->AddRectFilled(v2(m.x + 4 + w * i, m.y + 18), v2(m.x + 4 + w * i + w + 0.5, m.y + 36),
                                 col({e.r, e.g, e.b, 1}));
            }
            l->PopClipRect();
        }
        for (int n = 1; n <= 9; ++n) {
            // Marks are 6 dB apart from -121, so 9 falls at -73. The odd ones get a number, which
            // leaves room between the texts.
            const double x = M::sMeterX(static_cast<float>(-121 + 6 * (n - 1)), m.w) + m.x;
            l->AddRectFilled(v2(x, m.y + 14), v2(x + 1, m.y + 18), col(AppTheme::labelMuted));
            if (n % 2 == 1) textCentred(l, {9, FontWeight::bold, true}, x, m.y + 8, AppTheme::labelMuted, std::to_string(n));
        }
        // Marks above 9 count from the same -73: +20 is at -53 and +40 at -33.
        for (int k : {20, 40}) {
            const double x = M::sMeterX(static_cast<float>(-73 + k), m.w) + m.x;
            l->AddRectFilled(v2(x, m.y + 14), v2(x + 1, m.y + 18), col(withOpacity(StandardColor::red, 0.5)));
            textCentred(l, {8, FontWeight::bold, true}, x, m.y + 8, withOpacity(StandardColor::red, 0.7), "+" + std::to_string(k));
        }
        textCentred(l, {10, FontWeight::bold, true}, m.x + m.w / 2, m.y + 46, StandardColor::white, sm.reading);
        y = m.bottom() + 4;
    }
    // Mode grid.
    const DemodMode rows[2][4] = {{DemodMode::am, DemodMode::usb, DemodMode::lsb, DemodMode::cw},
                                  {DemodMode::nfm, DemodMode::wfm, DemodMode::sam, DemodMode::off}};
    for (const auto& rowModes : rows) {
        const auto rs = cells({z.x, y, z.w, 36}, 4, 3);
        for (int i = 0; i < 4; ++i) {
            const DemodMode md = rowModes[i];
            const UIRect& r = rs[static_cast<std::size_t>(i)];
            const bool sel = md == mode;
            // The outline starts fully transparent, and the rrect call below reads that as no
            // outline.
            ThemeColor text, fill, outline{0, 0, 0, 0};
            if (sel && md != DemodMode::off) {
                text = StandardColor::white, fill = withOpacity(demodColor, 0.25), outline = demodColor;
            } else if (sel) {
                text = StandardColor::white, fill = {1, 1, 1, 0.08}, outline = AppTheme::labelMuted;
            } else {
                text = md == DemodMode::off ? AppTheme::labelBright : AppTheme::labelMuted, fill = kWhite04;
            }
            rrect(l, r, &fill, outline.opacity > 0 ? &outline : nullptr, 1, 3);
            const std::string name(displayName(md));
            textCentred(l, {14, FontWeight::bold, true}, r.x + r.w / 2, r.y + r.h / 2, text, name);
            if (hit(name.c_str(), r)) a_.switchDemodMode(md);
        }
        y += 36 + 3;
    }
    y += 1;
    // Reads the mode again because a press in the grid may just have changed it; switching to off
    // hides the settings in this same frame.
    if (a_.demodMode.get() == DemodMode::off) return;

    // Passband row.
    {
        const FilterLimits lim = filterLimits(a_.demodMode.get());
        const double step = filterStep(a_.demodMode.get());
        const ThemeFont lf{11, FontWeight::medium, false};
        // A caption of 14, a gap of 3 and a box of 80 make 97, so the two groups and their gap
        // take 202 and are centred in the zone.
        const double groupW = 14 + 3 + 80, x0 = z.x + (z.w - (2 * groupW + 8)) / 2;
        textCentred(l, lf, x0 + 7, y + 11, AppTheme::labelMuted, "LO");
        // The steppers work on local copies, and the state is written below just when a copy
        // differs, so an idle frame publishes nothing.
        double lo = a_.demodLoCut.get(), hi = a_.demodHiCut.get();
        filterStepper(l, "lo", {x0 + 17, y, 80, 22}, lo, step, lim.loMin, lim.loMax, demodColor);
        textCentred(l, lf, x0 + groupW + 8 + 7, y + 11, AppTheme::labelMuted, "HI");
        filterStepper(l, "hi", {x0 + groupW + 8 + 17, y, 80, 22}, hi, step, lim.hiMin, lim.hiMax, demodColor);
        if (lo != a_.demodLoCut.get()) a_.demodLoCut = lo;
        if (hi != a_.demodHiCut.get()) a_.demodHiCut = hi;
        y += 22 + 4;
    }
    auto smallButton = [&](const char* id, const UIRect& r, const std::string& label, bool on, const ThemeColor& onFill,
                           const ThemeColor& offText) {
        const ThemeColor fill = on ? onFill : ThemeColor{1, 1, 1, 0.08};
        rrect(l, r, &fill, nullptr, 0, 4);
        textCentred(l, {11, FontWeight::bold, true}, r.x + r.w / 2, r.y + r.h / 2, on ? StandardColor::white : offText, label);
        return hit(id, r);
    };
    // The empty format hides the number and NoInput turns off ImGui's typing into a slider.
    // Opacity only dims it: a slider at 0.3 can still be moved and still writes its setting.
    auto slider = [&](const char* id, const UIRect& r, float& v, float lo, float hi, double opacity) {
        ImGui::SetCursorScreenPos(v2(r.x, r.y + 3));
        ImGui::SetNextItemWidth(f(r.w));
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, f(opacity));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 1));
        const bool changed = ImGui::SliderFloat(id, &v, lo, hi, "", ImGuiSliderFlags_NoInput);
        ImGui::PopStyleVar(2);
        return changed;
    };
    // Gives each body a button cell 49 wide and, after a gap of 4, the rest of the width for the
    // slider.
    auto row = [&](auto&& body) {
        const UIRect b{z.x, y, 49, 22}, s{z.x + 53, y, z.w - 53, 22};
        body(b, s);
        y += 22 + 4;
    };
    row([&](const UIRect& b, const UIRect& s) {
        const bool muted = a_.demodMuted.get();
        if (smallButton("mute", b, muted ? "MUTED" : "AUDIO", muted, withOpacity(StandardColor::red, 0.6), AppTheme::labelMuted))
            a_.demodMuted = !muted;
        float v = static_cast<float>(a_.demodVolume.get());
        // Rounded to hundredths: 0.456 is stored as 0.46.
        if (slider("##vol", s, v, 0, 1, 1)) a_.demodVolume = std::round(v * 100) / 100;
    });
    row([&](const UIRect& b, const UIRect& s) {
        const int decay = static_cast<int>(a_.demodAGCDecay.get());
        if (smallButton("agc", b, M::agcSpeedName(decay), a_.demodAGCOn.get(), withOpacity(StandardColor::green, 0.5),
                        AppTheme::labelMuted)) {
            // A press moves to the next decay and switches AGC on in one go; no control in this
            // row switches it off.
            a_.demodAGCOn = true;
            a_.demodAGCDecay = M::nextAGCDecay(decay);
        }
        float p = static_cast<float>(M::agcSliderPosition(static_cast<int>(a_.demodAGCThreshold.get())));
        // The slider works in positions from 0 to 100, converted to and from the threshold by the
        // model. Positions snap to multiples of 5: 47 goes to 45 and 48 to 50.
        if (slider("##agc", s, p, 0, 100, a_.demodAGCOn.get() ? 1 : 0.3))
            a_.demodAGCThreshold = M::agcThresholdFromSlider(std::round(p / 5) * 5);
    });
    row([&](const UIRect& b, const UIRect& s) {
        const NBMode nb = a_.demodNBMode.get();
        if (smallButton("nb", b, std::string(label(nb)), nb != NBMode::off, withOpacity(demodColor, 0.6), AppTheme::labelMuted))
            a_.demodNBMode = nextCase(nb);
        float v = static_cast<float>(a_.demodNBThreshold.get());
        if (slider("##nb", s, v, 0, 100, 1)) a_.demodNBThreshold = std::round(v / 5) * 5;
    });
    row([&](const UIRect& b, const UIRect& s) {
        const bool on = a_.demodNROn.get();
        const int md = static_cast<int>(a_.demodNRMode.get());
        if (smallButton("nr", b, M::nrLabel(on, md), on, withOpacity(demodColor, 0.6), StandardColor::gray)) {
            // The button runs through three states: off, mode 1, mode 2 and back to off. Leaving
            // mode 2 also puts the mode back to 1, so the next press starts from there. The slider
            // is bright in mode 1 alone.
            if (on && md == 1) {
                a_.demodNRMode = 2;
            } else {
                a_.demodNROn = !on;
                a_.demodNRMode = 1;
            }
        }
        float v = static_cast<float>(a_.demodNRLevel.get());
        if (slider("##nr", s, v, 0, 100, on && md == 1 ? 1 : 0.3)) a_.demodNRLevel = std::round(v / 5) * 5;
    });
    row([&](const UIRect& b, const UIRect& s) {
        const bool on = a_.demodSquelchOn.get();
        if (smallButton("sq", b, "SQ", on, withOpacity(StandardColor::orange, 0.6), AppTheme::labelMuted)) a_.demodSquelchOn = !on;
        float v = static_cast<float>(a_.demodSquelchLevel.get());
        if (slider("##sq", s, v, 0, 100, 1)) a_.demodSquelchLevel = std::round(v);
    });
}

// The zones run from left to right, so a new colormap chosen on the left colours the meter in the
// same frame, while a mode chosen on the right reaches the centre's refusal text on the next. The
// pushed id keeps the panel's names apart from those of other widgets in the window.
void FrontPanel::draw(const UIRect& rect, double) {
    ImDrawList* l = ImGui::GetWindowDrawList();
    l->PushClipRect(v2(rect.x, rect.y), v2(rect.right(), rect.bottom()), true);
    const M::StripLayout z = M::stripLayout(rect);
    ImGui::PushID("frontPanel");
    leftZone(l, z.left);
    centreZone(l, z.centre);
    rightZone(l, z.right);
    ImGui::PopID();
    l->PopClipRect();
}

}  // namespace bm
