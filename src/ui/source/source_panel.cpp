/*
 * Paints the source settings as rows and turns clicks into calls on the model. Each frame, draw()
 * asks SourcePanelModel for fresh rows, paints them in order and notes their rectangles by name. A
 * click on a row only stores a closure in `pending`, which runs once the frame's rows are
 * finished; the file browser acts at the end of its own drawing instead. Between frames the panel
 * holds the browser and the half-typed password, and drops each when the row it belongs to is
 * gone.
 */
#include "ui/source/source_panel.h"

#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <filesystem>

namespace bm {

namespace {

// While a field is edited ImGui keeps copies of its text of its own (wide and UTF-8 buffers,
// the text at focus, the undo record) and of the characters typed: once the password field
// lets go of the keyboard they are wiped, so no copy of the password outlives its own pages.
void wipeImGuiTextCopies() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiInputTextState& s = g.InputTextState;
    if (s.ID != 0 && g.ActiveId == s.ID) ImGui::ClearActiveID();
    // The wipes run over Capacity rather than Size, because an ImVector that has shrunk keeps its
    // old block: a password of 12 characters cut back to 3 could still leave the rest beyond the
    // current size.
    wipeBytes(s.TextW.Data, static_cast<std::size_t>(s.TextW.Capacity) * sizeof(ImWchar));
    wipeBytes(s.TextA.Data, static_cast<std::size_t>(s.TextA.Capacity));
    wipeBytes(s.InitialTextA.Data, static_cast<std::size_t>(s.InitialTextA.Capacity));
    wipeBytes(&s.Stb, sizeof s.Stb);  // holds the undo record's characters
    s.CurLenW = s.CurLenA = 0;
    s.TextAIsValid = false;
    s.ID = 0;  // the next field to take the keyboard starts afresh
    ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    wipeBytes(queue.Data, static_cast<std::size_t>(queue.Capacity) * sizeof(ImWchar));
}

// No engine (panel tests without one): nothing can be started.
class NoSourceEngine : public SourceEngine {
public:
    // Answering false makes the model show its yellow note in place of the connection button, and
    // makes connectAction return before it reaches start or stop.
    bool available(SourceType) const override { return false; }
    void start(SourceType, AppState&) override {}
    void stop(SourceType, AppState&) override {}
    void leave(SourceType, AppState&) override {}
    void updateGain(AppState&) override {}
    bool openFile(const std::string&, AppState&) override { return false; }
    void setPlayerLooping(bool) override {}
};

std::unique_ptr<SourceEngine> engineFor(DisplayEngine* e) {
    if (e) return std::make_unique<FacadeSourceEngine>(*e);
    return std::make_unique<NoSourceEngine>();
}

// Reads the rectangle of the item ImGui laid out last, so it has to be called straight after that
// item. Corners become origin and size: (10, 20) to (110, 45) gives {10, 20, 100, 25}.
UIRect lastItem() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

// A padded word over a rounded fill and outline; the whole rectangle takes the click.
// With `fullWidth` the padded word is stretched to the row less 16 pt each side, the word centred.
bool wordButton(const std::string& id, const std::string& word, const ThemeColor& color, double width, double fontSize,
                double padX, double padY, double rowPad, UIRect& hitRect, bool fullWidth = false) {
    ImFont* font = Fonts::get(f(fontSize), FontWeight::bold, true);
    const ImVec2 tw = Fonts::measure(font, word);
    const double bw = fullWidth ? std::max(0.0, width - 2 * 16) : tw.x + 2 * padX, bh = fontSize + 2 * padY;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 b0(p.x + f((width - bw) / 2), p.y + f(rowPad));
    const ImVec2 b1(b0.x + f(bw), b0.y + f(bh));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(b0, b1, Fonts::color(withOpacity(StandardColor::white, 0.06)), 4);
    list->AddRect(b0, b1, Fonts::color(withOpacity(color, 0.3)), 4, 0, 1);
    Fonts::draw(list, font, {b0.x + f((bw - tw.x) / 2), b0.y + f(padY)}, Fonts::color(color), word);
    ImGui::SetCursorScreenPos(b0);
    ImGui::PushID(id.c_str());
    const bool hit = ImGui::InvisibleButton("##b", {f(bw), f(bh)});
    ImGui::PopID();
    // Taken before the Dummy below, which then becomes the last item. For the same reason the
    // caller uses hitRect and cannot call remember() for this button.
    hitRect = lastItem();
    ImGui::SetCursorScreenPos({p.x, b1.y + f(rowPad)});
    ImGui::Dummy({f(width), 0});
    return hit;
}

// Caption at the left, value at the right in its own colour.
void countLine(const std::string& label, const std::string& value, const ThemeColor& color, double width) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = 13 + 10;
    ImDrawList* list = ImGui::GetWindowDrawList();
    Fonts::draw(list, Fonts::get(AppTheme::panelLabel), {p.x + 16, p.y + 7}, Fonts::color(AppTheme::labelMuted), label);
    ImFont* vf = Fonts::get(AppTheme::panelValue);
    const float vw = Fonts::measure(vf, value).x;
    Fonts::draw(list, vf, {p.x + f(width - 16) - vw, p.y + 5}, Fonts::color(color), value);
    // The text is painted straight to the draw list, which does not move ImGui's cursor; this
    // Dummy reserves the 23 pt so that the next row starts below.
    ImGui::Dummy({f(width), f(h)});
}

void textLine(const std::string& text, const ThemeColor& color, double width, double size = 10) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImFont* font = Fonts::get(f(size), FontWeight::regular, true);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Long text such as a path or an error is cut at the right margin rather than wrapped, so the
    // row keeps the height of one line.
    list->PushClipRect(p, {p.x + f(width - 16), p.y + f(size + 8)}, true);
    Fonts::draw(list, font, {p.x + 16, p.y + 2}, Fonts::color(color), text);
    list->PopClipRect();
    ImGui::Dummy({f(width), f(size + 6)});
}

// Tries the folder of the open recording first, then HOME, then the root. An unset and an empty
// HOME both fall through to the root.
std::string startFolder(const AppState& a) {
    if (const auto& url = a.wavFileURL.get(); url && !url->empty())
        return std::filesystem::path(*url).parent_path().string();
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return "/";
}

}  // namespace

SourcePanel::SourcePanel(AppState& appState, DisplayEngine* engine)
    : SourcePanel(appState, engineFor(engine), std::make_unique<NetworkSourceDiscovery>()) {}

// The model is given *engine_ and *discovery_, the members, since the parameters have been moved
// from by then. This relies on the header declaring engine_ and discovery_ before model_: members
// are built in that order and destroyed in reverse, so the model goes before the objects it was
// given.
SourcePanel::SourcePanel(AppState& appState, std::unique_ptr<SourceEngine> engine, std::unique_ptr<SourceDiscovery> discovery)
    : appState_(appState), engine_(std::move(engine)), discovery_(std::move(discovery)),
      model_(std::make_unique<SourcePanelModel>(appState, *engine_, *discovery_)) {}

SourcePanel::~SourcePanel() = default;

// Call it directly after the item it names. The opener role is the default and is not stored, so a
// name without an entry in roles_ reads as an opener.
void SourcePanel::remember(const std::string& key, RevealRole role) {
    rects_[key] = lastItem();
    if (role != RevealRole::opener) roles_[key] = role;
}

void SourcePanel::draw(PanelRows& rows) {
    rects_.clear();
    roles_.clear();
    width_ = rows.width();
    const double w = width_;
    // Taps run after the frame's rows are laid out, so no action changes the rows under them.
    std::function<void()> pending;
    std::string pendingCommitLabel;
    // The rows are a local list built for this frame. The closures below copy a row's action
    // rather than refer to the row, and there is a single `pending`, so at most one such action
    // runs per frame, the last one stored.
    auto rowList = model_->rows();
    int deviceIndex = 0;
    bool passwordShown = false;
    for (auto& r : rowList) {
        switch (r.kind) {
            case SrcRowKind::section: rows.section(r.label); break;
            case SrcRowKind::divider: rows.divider(); break;
            case SrcRowKind::info:
                rows.info(r.label, r.value);
                remember("row:" + r.label, r.reveal);
                break;
            case SrcRowKind::cycle:
                rows.cycle(r.label, r.value, [&pending, a = r.action] { pending = a; });
                remember("row:" + r.label, r.reveal);
                break;
            case SrcRowKind::editable:
                // The typed text is captured by value, because the string the callback receives
                // need not live until `pending` runs at the end of the frame.
                rows.editable(r.label, r.value, r.detail, [&pending, c = r.commit](const std::string& t) { pending = [c, t] { c(t); }; });
                remember("row:" + r.label, r.reveal);
                break;
            case SrcRowKind::toggle:
                // A toggle row's colour, when set, is its on colour.
                rows.toggle(r.label, r.on, [&pending, s = r.setOn](bool on) { pending = [s, on] { s(on); }; },
                            r.color == ThemeColor{} ? AppTheme::traceGold : r.color);
                remember("row:" + r.label, r.reveal);
                break;
            case SrcRowKind::source: {
                // The rows painted by hand follow one pattern: read the cursor, paint at that
                // position, then lay an InvisibleButton over the same rectangle. The button takes
                // the click and also moves the layout on by the row's height, here 28.
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const double h = 14 + 14;
                ImDrawList* list = ImGui::GetWindowDrawList();
                if (r.selected) list->AddRectFilled(p, {p.x + f(w), p.y + f(h)}, Fonts::color(withOpacity(StandardColor::white, 0.03)));
                const ImVec2 c(p.x + 16 + 7, p.y + f(h / 2));
                list->AddCircle(c, 7, Fonts::color(r.selected ? AppTheme::traceGold : AppTheme::labelMuted), 24, 1.5f);
                if (r.selected) list->AddCircleFilled(c, 4, Fonts::color(AppTheme::traceGold), 16);
                ImFont* font = Fonts::get(AppTheme::panelValue);
                Fonts::draw(list, font, {p.x + 16 + 14 + 10, c.y - f(AppTheme::panelValue.size / 2)},
                            Fonts::color(r.selected ? AppTheme::labelBright : AppTheme::labelMuted), r.label);
                if (r.dot) list->AddCircleFilled({p.x + f(w - 16 - 4), c.y}, 4, Fonts::color(*r.dot), 16);
                ImGui::PushID(r.label.c_str());
                if (ImGui::InvisibleButton("##src", {f(w), f(h)})) pending = r.action;
                ImGui::PopID();
                remember("source:" + r.label, r.reveal);
                break;
            }
            case SrcRowKind::button: {
                UIRect hit;
                if (wordButton(r.label, r.label, r.color, w, 11, 20, 7, 10, hit, r.fullWidth)) pending = r.action;
                // The connection button's label changes with its state (PLAY, STOP, "..."), so its
                // rectangle goes under the fixed name "button:connect". OPEN FILE is recognised by
                // its exact label, which fileRows sets; changing the text in one place alone would
                // lose the key and the browser.
                const std::string key = "button:" + (r.label == "OPEN FILE" ? r.label : std::string("connect"));
                rects_[key] = hit;
                if (r.reveal != RevealRole::opener) roles_[key] = r.reveal;
                if (r.label == "OPEN FILE" && browser_) drawBrowser(rows, w);
                break;
            }
            case SrcRowKind::find: {
                UIRect hit;
                if (wordButton("find", r.label, r.color, w, 10, 8, 5, 2, hit)) pending = r.action;
                rects_["find"] = hit;
                break;
            }
            case SrcRowKind::deviceRow: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const double h = r.detail.empty() ? 26 : 38;
                ImDrawList* list = ImGui::GetWindowDrawList();
                list->AddRectFilled(p, {p.x + f(w), p.y + f(h)}, Fonts::color(withOpacity(StandardColor::white, 0.03)));
                Fonts::draw(list, Fonts::get(11, FontWeight::bold, true), {p.x + 16, p.y + 6}, Fonts::color(r.color), r.label);
                ImFont* vf = Fonts::get(10, FontWeight::regular, true);
                const float vw = Fonts::measure(vf, r.value).x;
                Fonts::draw(list, vf, {p.x + f(w - 16) - vw, p.y + 7}, Fonts::color(withOpacity(StandardColor::white, 0.8)), r.value);
                if (!r.detail.empty())
                    Fonts::draw(list, Fonts::get(9, FontWeight::regular, true), {p.x + 16, p.y + 22},
                                Fonts::color(withOpacity(StandardColor::white, 0.4)), r.detail);
                // The index is the ID because two devices may carry the same label, and equal IDs
                // would make ImGui mix up their clicks. It goes up at the remember() below, giving
                // device:0, device:1 and so on.
                ImGui::PushID(deviceIndex);
                if (ImGui::InvisibleButton("##dev", {f(w), f(h)})) pending = r.action;
                ImGui::PopID();
                remember(fmt::format("device:{}", deviceIndex++), r.reveal);
                break;
            }
            case SrcRowKind::emptyText:
            case SrcRowKind::errorLine:
            case SrcRowKind::note:
                textLine(r.label, r.color, w);
                remember(r.kind == SrcRowKind::errorLine ? "error" : "row:" + r.label);
                // Named by its text too, so each new reason is new to the panel and shown.
                if (r.kind == SrcRowKind::errorLine) remember("error:" + r.label);
                break;
            case SrcRowKind::countLine:
                countLine(r.label, r.value, r.color, w);
                remember("row:" + r.label);
                break;
            case SrcRowKind::password:
                drawPassword(r, w, pending);
                passwordShown = true;
                break;
            case SrcRowKind::squelch: drawSquelch(r, w, pending); break;
            case SrcRowKind::positionBar: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const ImVec2 a(p.x + 16, p.y + 4), b(p.x + f(w - 16), p.y + 8);
                ImDrawList* list = ImGui::GetWindowDrawList();
                list->AddRectFilled(a, b, Fonts::color(withOpacity(StandardColor::white, 0.1)), 2);
                // Here fraction runs from 0 to 1. With w = 300 the bar spans 16 to 284, so it is
                // 268 wide and a fraction of 0.25 fills 67 of it.
                const float fillW = (b.x - a.x) * f(std::clamp(r.fraction, 0.0, 1.0));
                if (fillW > 0) list->AddRectFilled(a, {a.x + fillW, b.y}, Fonts::color(withOpacity(AppTheme::traceGold, 0.6)), 2);
                ImGui::Dummy({f(w), 12});
                remember("bar");
                break;
            }
        }
    }
    // Typed text does not outlive its row.
    if (!passwordShown && passwordEdit_.open) {
        // Covers a field that vanishes without a submit, for instance when another source is
        // picked. No InputText runs any more to report that the field was left, so ImGui's copies
        // have to be wiped from here.
        passwordEdit_ = {};
        wipeImGuiTextCopies();
    }
    // OPEN FILE's action only raises browserRequested, and that action runs at the end of draw(),
    // so the request is seen here in the next frame. The same button closes a browser that is
    // open, and opening it anew begins at startFolder again.
    if (model_->browserRequested) {
        model_->browserRequested = false;
        if (browser_)
            browser_.reset();
        else
            browser_ = std::make_unique<FileBrowserModel>(startFolder(appState_), probeRecordingDuration);
    }
    // The browser goes away with the OPEN FILE row (while playing) and with the file source.
    if (appState_.source.get() != SourceType::wavFile ||
        appState_.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing)
        browser_.reset();
    // Runs last, because the action may change the source, start playback or close the panel, and
    // this frame has finished with its rows and the browser by now.
    if (pending) pending();
}

void SourcePanel::drawPassword(const SrcRow& r, double w, std::function<void()>& pending) {
    PasswordEdit& st = passwordEdit_;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = AppTheme::panelValue.size + 2 * PanelRowMetrics::padY;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    Fonts::draw(list, Fonts::get(AppTheme::panelLabel), {p.x + 16, cy - f(AppTheme::panelLabel.size / 2)},
                Fonts::color(AppTheme::labelMuted), r.label);
    const float right = p.x + f(w - 16);
    ImGui::PushID("password");
    // The row has two forms. Closed, it shows r.value and perhaps CLEAR; a click on the value
    // empties the edit text and opens the field. Open, it stays a field until Enter submits it or
    // draw() finds the row gone.
    if (st.open) {
        const double fw = std::clamp(w / 2, PanelRowMetrics::fieldMinWidth, PanelRowMetrics::fieldMaxWidth);
        ImGui::SetCursorScreenPos({right - f(fw), cy - f(AppTheme::panelValue.size / 2) - 3});
        ImGui::PushFont(Fonts::get(AppTheme::panelValue));
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(AppTheme::traceGold)));
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
        ImGui::SetNextItemWidth(f(fw));
        // Focus is asked for once, on the field's first frame. Asking each frame would take the
        // keyboard back whenever the user clicked elsewhere.
        if (st.focusPending) {
            ImGui::SetKeyboardFocusHere();
            st.focusPending = false;
        }
        // ImGui edits the text in place, in the secret's own pages.
        constexpr std::size_t kFieldBytes = 256;
        const bool submitted =
            ImGui::InputText("##field", st.text.editBuffer(kFieldBytes), kFieldBytes,
                             ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_Password);
        st.text.takeEdit();
        // IsItemDeactivated looks at the last item, so it has to follow InputText with no widget
        // between. It is true after Enter as well as after leaving the field; st.text is not
        // touched, so a submit below still has the typed text.
        if (ImGui::IsItemDeactivated()) wipeImGuiTextCopies();
        ImGui::PopStyleColor(2);
        ImGui::PopFont();
        rects_["row:" + r.label] = lastItem();
        if (submitted) {
            st.open = false;
            // The secret is moved into the closure and the member gets a new empty buffer, so the
            // panel itself keeps no copy while the commit waits for the end of the frame.
            pending = [c = r.commitSecret, typed = std::move(st.text)] { c(typed); };
            st.text = SecretBuffer();
        }
    } else {
        ImFont* vf = Fonts::get(AppTheme::panelValue);
        const float vw = Fonts::measure(vf, r.value).x;
        const float x0 = right - vw;
        Fonts::draw(list, vf, {x0, cy - f(AppTheme::panelValue.size / 2)}, Fonts::color(AppTheme::labelBright), r.value);
        ImGui::SetCursorScreenPos({x0 - 8, p.y});
        if (ImGui::InvisibleButton("##edit", {right - x0 + 8, f(h)})) {
            st.text.clear();
            st.open = true;
            st.focusPending = true;
        }
        rects_["row:" + r.label] = lastItem();
        if (r.action) {
            // CLEAR forgets the stored password (the only way to remove it).
            ImFont* bf = Fonts::get(9, FontWeight::bold, true);
            const std::string word = "CLEAR";
            const float bw = Fonts::measure(bf, word).x + 10;
            const ImVec2 b0(x0 - 16 - bw, cy - 8), b1(x0 - 16, cy + 8);
            list->AddRect(b0, b1, Fonts::color(withOpacity(AppTheme::labelMuted, 0.6)), 3, 0, 1);
            Fonts::draw(list, bf, {b0.x + 5, cy - 5}, Fonts::color(AppTheme::labelMuted), word);
            ImGui::SetCursorScreenPos(b0);
            if (ImGui::InvisibleButton("##clear", {b1.x - b0.x, b1.y - b0.y})) pending = r.action;
            rects_["clear:" + r.label] = lastItem();
        }
    }
    ImGui::PopID();
    // The cursor returns to the row's origin and one Dummy claims the whole row, so the height is
    // the same in both forms.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(w), f(h)});
}

void SourcePanel::drawSquelch(const SrcRow& r, double w, std::function<void()>& pending) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double h = 10 + 8 + 6;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = p.y + f(h / 2);
    ImFont* font = Fonts::get(10, FontWeight::bold, true);
    const ThemeColor c = r.on ? StandardColor::orange : AppTheme::labelMuted;
    const float tw = Fonts::measure(font, r.label).x;
    const ImVec2 b0(p.x + 16, cy - 9), b1(b0.x + tw + 16, cy + 9);
    list->AddRectFilled(b0, b1, Fonts::color(r.on ? withOpacity(StandardColor::orange, 0.15) : withOpacity(StandardColor::white, 0.04)), 3);
    if (r.on) list->AddRect(b0, b1, Fonts::color(withOpacity(StandardColor::orange, 0.4)), 3, 0, 1);
    Fonts::draw(list, font, {b0.x + 8, cy - 6}, Fonts::color(c), r.label);
    ImGui::SetCursorScreenPos(b0);
    if (ImGui::InvisibleButton("##sq", {b1.x - b0.x, b1.y - b0.y})) pending = r.action;
    rects_["sq"] = lastItem();
    if (r.on) {
        const float valueW = 36;
        // The slider takes what is left between the switch and a 36 pt column for the value. With
        // w = 300 and a label 60 wide it runs from 100 to 240; on a panel too narrow for it, only
        // the switch and the value are drawn.
        const float x0 = b1.x + 8, x1 = p.x + f(w - 16) - valueW - 8;
        if (x1 > x0) {
            ImGui::SetCursorScreenPos({x0, cy - 8});
            ImGui::SetNextItemWidth(x1 - x0);
            // Here fraction is a level from 0 to 100, unlike the position bar, where it is 0 to 1.
            float v = f(std::clamp(r.fraction, 0.0, 100.0));
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {4, 1});
            if (ImGui::SliderFloat("##squelch", &v, 0, 100, "", ImGuiSliderFlags_NoInput) && r.setValue)
                pending = [s = r.setValue, v] { s(v); };
            ImGui::PopStyleVar();
            rects_["slider:squelch"] = lastItem();
        }
        ImFont* vf = Fonts::get(10, FontWeight::medium, true);
        const float vw = Fonts::measure(vf, r.value).x;
        Fonts::draw(list, vf, {p.x + f(w - 16) - vw, cy - 6}, Fonts::color(StandardColor::orange), r.value);
    }
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(w), f(h)});
}

void SourcePanel::drawBrowser(PanelRows& rows, double w) {
    FileBrowserModel& b = *browser_;
    textLine(b.folder().string(), AppTheme::labelMedium, w, 9);
    remember("browser:folder");
    // The typed path: a folder is entered, a file is opened.
    rows.editable("Path", b.folder().string(), "", [this](const std::string& text) {
        // typed() enters a folder by itself and returns nothing; a path comes back only for a
        // file. Opening that file destroys the browser inside this callback, so the reference b is
        // dead afterwards.
        if (auto file = browser_->typed(text)) {
            model_->openFile(file->string());
            browser_.reset();
        }
    });
    remember("browser:path");
    // The callback above may have closed the browser, which leaves b dangling, so nothing below
    // may run then.
    if (!browser_) return;
    if (!b.error().empty()) {
        textLine(b.error(), StandardColor::red, w);
        remember("error:" + b.error());
    }
    // Clicks are only noted while the list is drawn, since up() and enter() change the entries
    // that the loop is walking through.
    std::string chosen;
    bool goUp = false;
    const auto row = [&](const std::string& id, const std::string& name, const std::string& right, const ThemeColor& c) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const double h = 20;
        ImDrawList* list = ImGui::GetWindowDrawList();
        ImFont* font = Fonts::get(10, FontWeight::regular, true);
        const float rw = Fonts::measure(font, right).x;
        // The right-hand text starts at w - 16 - rw and the name is clipped 8 pt before that, so a
        // long file name cannot run into the size and duration.
        list->PushClipRect(p, {p.x + f(w - 24) - rw, p.y + f(h)}, true);
        Fonts::draw(list, font, {p.x + 16, p.y + 4}, Fonts::color(c), name);
        list->PopClipRect();
        Fonts::draw(list, font, {p.x + f(w - 16) - rw, p.y + 4}, Fonts::color(AppTheme::labelMuted), right);
        ImGui::PushID(id.c_str());
        const bool hit = ImGui::InvisibleButton("##e", {f(w), f(h)});
        ImGui::PopID();
        remember("browser:" + id);
        return hit;
    };
    if (row("..", "..", "", AppTheme::labelBright)) goUp = true;
    for (const auto& e : b.entries()) {
        if (e.isFolder) {
            if (row(e.name, e.name + "/", "", AppTheme::labelBright)) chosen = e.name;
        } else {
            const std::string right = FileBrowserModel::sizeText(e.bytes) + "  " +
                                      (e.duration ? SrcText::wavDuration(*e.duration) : std::string(Format::kNoTime));
            if (row(e.name, e.name, right, AppTheme::traceGold)) chosen = e.name;
        }
    }
    if (b.entries().empty()) {
        textLine("No recordings here", StandardColor::gray, w);
        remember("browser:empty");
    }
    if (goUp) {
        b.up();
    } else if (!chosen.empty()) {
        const auto path = b.folder() / chosen;
        std::error_code ec;
        // The disk is asked again instead of relying on isFolder, as the entry may have changed
        // since the listing. The error_code form does not throw: an entry that is gone counts as
        // not a folder and goes to openFile.
        if (std::filesystem::is_directory(path, ec)) {
            b.enter(path);
        } else {
            model_->openFile(path.string());
            browser_.reset();
        }
    }
}

}  // namespace bm
