/*
 * Turns lists of plain row descriptions into ImGui widgets and gathers what the user did with
 * them. The builders fill an FRow or FButton for one kind, and the find and label helpers read
 * such a list without drawing. FunctionPanelView::draw asks its source for a fresh list, lays the
 * rows out, files item rectangles under string keys and parks the tapped action in one local,
 * `pending`. That action runs after the last row and drawExtra, when nothing is still being laid
 * out. Press-and-hold buttons go another way: their RepeatButton looks the action up in
 * repeatActions_.
 */
#include "ui/function_panels/function_rows.h"

#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <imgui.h>

#include <algorithm>

namespace bm {

namespace Rows {
FRow section(std::string title) {
    FRow r;
    r.kind = FRowKind::section;
    r.label = std::move(title);
    return r;
}
FRow divider() {
    FRow r;
    r.kind = FRowKind::divider;
    return r;
}
FRow info(std::string label, std::string value) {
    FRow r;
    r.kind = FRowKind::info;
    r.label = std::move(label);
    r.value = std::move(value);
    return r;
}
FRow cycle(std::string label, std::string value, std::function<void()> action) {
    FRow r;
    r.kind = FRowKind::cycle;
    r.label = std::move(label);
    r.value = std::move(value);
    r.action = std::move(action);
    return r;
}
// `commit` has to be callable: hasCommit is set without a test, draw() wraps the function either
// way, and calling an empty std::function throws std::bad_function_call.
FRow editable(std::string label, std::string value, std::string unit, std::function<void(const std::string&)> commit) {
    FRow r;
    r.kind = FRowKind::editable;
    r.label = std::move(label);
    r.value = std::move(value);
    r.unit = std::move(unit);
    r.commit = std::move(commit);
    r.hasCommit = true;
    return r;
}
// `flip` takes no argument and draw() drops the new state the kit reports, so `flip` has to work
// out the new state from the model itself.
FRow toggle(std::string label, bool on, ThemeColor onColor, std::function<void()> flip) {
    FRow r;
    r.kind = FRowKind::toggle;
    r.label = std::move(label);
    r.on = on;
    r.color = onColor;
    r.action = std::move(flip);
    return r;
}
FRow stepper(std::string label, std::string value, std::function<void()> dec, std::function<void()> inc,
             std::function<void(const std::string&)> commit) {
    FRow r;
    r.kind = FRowKind::stepper;
    r.label = std::move(label);
    r.value = std::move(value);
    r.decrement = std::move(dec);
    r.increment = std::move(inc);
    // Tested before the move on the next line: a moved-from std::function has an unspecified
    // state, so the order decides whether hasCommit is right.
    r.hasCommit = static_cast<bool>(commit);
    r.commit = std::move(commit);
    return r;
}
// The whole text is the label, so findRow finds the row by its full wording and draw() files it
// under "text:" plus that wording.
FRow text(std::string text, ThemeColor color, double size) {
    FRow r;
    r.kind = FRowKind::text;
    r.label = std::move(text);
    r.color = color;
    r.size = size;
    return r;
}
// The width is fixed because a switchRow places its buttons by b.width and does not share out free
// space.
FButton onOffSwitch(bool on, std::function<void()> flip) {
    FButton b;
    b.label = on ? "ON" : "OFF";
    b.color = on ? StandardColor::green : AppTheme::labelMuted;
    b.fill = on ? withOpacity(StandardColor::green, 0.15) : withOpacity(StandardColor::white, 0.05);
    b.outline = on ? withOpacity(StandardColor::green, 0.5) : withOpacity(StandardColor::white, 0.15);
    b.width = 60;
    b.height = 28;
    b.fontSize = 14;
    b.action = std::move(flip);
    return b;
}
// Borrows the switch's colours for selected and unselected, then replaces caption and size. The
// choice role sets it apart from a plain switch, which stays an opener.
FButton segment(std::string title, bool selected, std::function<void()> action, double width, double height) {
    FButton b = onOffSwitch(selected, std::move(action));
    b.label = std::move(title);
    b.width = width;
    b.height = height;
    b.fontSize = 11;
    b.reveal = RevealRole::choice;
    return b;
}
FRow switchRow(std::string label, std::vector<FButton> buttons) {
    FRow r;
    r.kind = FRowKind::switchRow;
    r.label = std::move(label);
    r.buttons = std::move(buttons);
    return r;
}
}  // namespace Rows

// Returns the first match as a pointer into `rows`, so it is valid only while that vector lives
// unchanged. Do not keep the result of a search in a temporary list.
const FRow* findRow(const std::vector<FRow>& rows, FRowKind kind, const std::string& label) {
    for (const FRow& r : rows)
        if (r.kind == kind && r.label == label) return &r;
    return nullptr;
}

// Without a kind the first row carrying the label wins, so a section title hides a later row of
// the same name.
const FRow* findRow(const std::vector<FRow>& rows, const std::string& label) {
    for (const FRow& r : rows)
        if (r.label == label) return &r;
    return nullptr;
}

// Searches row by row, then left to right. For a caption several rows share, such as "ON", it
// gives the topmost one.
const FButton* findButton(const std::vector<FRow>& rows, const std::string& label) {
    for (const FRow& r : rows)
        for (const FButton& b : r.buttons)
            if (b.label == label) return &b;
    return nullptr;
}

std::vector<std::string> rowLabels(const std::vector<FRow>& rows) {
    std::vector<std::string> out;
    for (const FRow& r : rows) {
        if (r.kind == FRowKind::divider) {
            // A divider has no label, so a dash stands in for it and its place in the order stays
            // visible.
            out.emplace_back("—");
            continue;
        }
        // An unlabelled row adds only its buttons: a buttons row with PEAK and NEXT PK gives two
        // entries. A switchRow is the reverse and adds its label without the captions.
        if (!r.label.empty()) out.push_back(r.label);
        if (r.kind != FRowKind::switchRow)
            for (const FButton& b : r.buttons) out.push_back(b.label);
    }
    return out;
}

namespace {

// Measures the item ImGui was given last, so it has to be called before another item is submitted.
// The two corners become origin and size.
UIRect lastItem() {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    return {a.x, a.y, b.x - a.x, b.y - a.y};
}

// Scales the colour's own opacity and does not replace it: a 0.15 fill in a row at 0.5 ends at
// 0.075.
ThemeColor faded(ThemeColor c, double opacity) {
    c.opacity *= opacity;
    return c;
}

// A labelled face with fill and outline; true on a click.
bool face(const FButton& b, ImVec2 at, double w, double opacity) {
    // The width is a parameter because b.width may be 0, meaning a shared or default width that
    // the caller has worked out. The height comes from the button.
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + f(w), at.y + f(b.height));
    list->AddRectFilled(at, end, Fonts::color(faded(b.fill, opacity)), 4);
    list->AddRect(at, end, Fonts::color(faded(b.outline, opacity)), 4, 0, f(b.outlineWidth));
    ImFont* font = Fonts::get(f(b.fontSize), FontWeight::bold, true);
    const ImVec2 ts = Fonts::measure(font, b.label);
    Fonts::draw(list, font, {at.x + (f(w) - ts.x) / 2, at.y + (f(b.height) - ts.y) / 2}, Fonts::color(faded(b.color, opacity)),
                b.label);
    // Painting into the draw list does not move the cursor, so it is set here to lay the invisible
    // button exactly over the painted face.
    ImGui::SetCursorScreenPos(at);
    // Every face uses the same "##fb", so the caption tells neighbours apart. Equal captions in
    // different rows rely on the row index draw() pushes.
    ImGui::PushID(b.label.c_str());
    const bool hit = ImGui::InvisibleButton("##fb", {f(w), f(b.height)});
    ImGui::PopID();
    // A disabled button still occupies its rectangle and takes the click; only the result is
    // dropped.
    return hit && b.enabled;
}

// Counts 6 px after each fixed run, the last one too: runs of 40 and 60 give 112. drawLine
// advances by the same amounts, so font and gap must stay equal in both.
double itemsWidth(const std::vector<TextItem>& items, double size) {
    double w = 0;
    for (const auto& t : items)
        if (!t.flexible) w += Fonts::measure(Fonts::get(f(size), t.bold ? FontWeight::bold : FontWeight::regular, true), t.text).x + 6;
    return w;
}

// One line of text runs; a flexible item pushes the rest to the right.
void drawLine(ImDrawList* list, const std::vector<TextItem>& items, double size, ImVec2 at, double width, double opacity) {
    const double fixedW = itemsWidth(items, size);
    // The slack a flexible item takes. At width 200 with runs of 40 and 60 it is 88, so the second
    // run starts at 46 + 88 = 134 and ends 6 px before the edge. Each flexible item adds the full
    // slack, so a line has room for one. A line that is too long gets 0 and runs on.
    const double flex = std::max(0.0, width - fixedW);
    double x = at.x;
    for (const auto& t : items) {
        if (t.flexible) {
            x += flex;
            continue;
        }
        ImFont* font = Fonts::get(f(size), t.bold ? FontWeight::bold : FontWeight::regular, true);
        Fonts::draw(list, font, {f(x), at.y}, Fonts::color(faded(t.color, opacity)), t.text);
        x += Fonts::measure(font, t.text).x + 6;
    }
}

void wrapped(const std::string& text, const ThemeColor& color, double size, double width, double opacity) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos({p.x + 16, p.y + 3});
    ImGui::PushFont(Fonts::get(f(size), FontWeight::regular, true));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Fonts::color(faded(color, opacity))));
    // The wrap position is relative to the window, not the screen, and the cursor already stands
    // 16 px in. Adding width - 40 therefore wraps 24 px before the row's right edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + f(width - 40));
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // The text's height depends on how it wraps, so ImGui advances the cursor itself and this adds
    // only the gap below.
    ImGui::Dummy({f(width), 3});
}

}  // namespace

FunctionPanelView::FunctionPanelView(RowSource rows) : source_(std::move(rows)) {}

// Call it straight after the item it describes. A key used twice in a frame keeps the later
// rectangle. Openers are not stored, so a key missing from roles_ means the default role.
void FunctionPanelView::remember(const std::string& key, RevealRole role) {
    rects_[key] = lastItem();
    if (role != RevealRole::opener) roles_[key] = role;
}

void FunctionPanelView::buttonRow(const FRow& r, std::function<void()>& pending) {
    const double w = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const double gap = 6, inset = 16;
    double fixed = 0;
    int flexible = 0;
    for (const auto& b : r.buttons) {
        if (b.width > 0) fixed += b.width;
        else ++flexible;
    }
    const double n = static_cast<double>(r.buttons.size());
    // Buttons without a width split what remains after insets, fixed widths and gaps: two of them
    // in 300 px get (300 - 32 - 6) / 2 = 131 each. The floor of 10 keeps them from vanishing in a
    // narrow panel, and the test avoids dividing by zero.
    const double share = flexible ? std::max(10.0, (w - 2 * inset - fixed - gap * (n - 1)) / flexible) : 0;
    double h = 0;
    for (const auto& b : r.buttons) h = std::max(h, b.height);
    double x = p.x + inset;
    // With fixed widths only, the group is centred: four buttons of 44 in 300 px start (300 - 176
    // - 18) / 2 = 53 px in.
    if (!flexible) x = p.x + (w - fixed - gap * (n - 1)) / 2;
    for (const auto& b : r.buttons) {
        const double bw = b.width > 0 ? b.width : share;
        if (face(b, {f(x), p.y + 3}, bw, r.opacity * (b.enabled ? 1 : 0.5))) pending = b.action;
        remember("button:" + b.label, b.reveal);
        x += bw + gap;
    }
    // Each face moved the cursor, so it returns to the row's origin and one Dummy reserves the
    // full row, 3 px above and below the tallest button.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy({f(w), f(h + 6)});
}

void FunctionPanelView::draw(PanelRows& rows) {
    // Emptied first so the maps describe this frame alone. The sweep of repeaters_ at the end
    // depends on that to notice buttons that are gone.
    rects_.clear();
    roles_.clear();
    const double w = rows.width();
    // The callbacks below hold this local by reference, so they may run only while draw() is
    // active. If two fire in one frame, the later one replaces the earlier.
    std::function<void()> pending;
    const std::vector<FRow> list = source_();
    int index = 0;
    for (const FRow& r : list) {
        // Buttons of different rows may share a caption ("ON", "OFF"): each such row is its own ID
        // scope. Text rows keep their label's ID so an open field survives rows coming and going.
        const bool scoped = r.kind == FRowKind::switchRow || r.kind == FRowKind::buttons || r.kind == FRowKind::bigButton ||
                            r.kind == FRowKind::twoLines;
        if (scoped) ImGui::PushID(index);
        // Counts unscoped rows too, so a scoped row's ID is its position in the list. When a row
        // appears above it the ID changes and a press under way is lost.
        ++index;
        switch (r.kind) {
            case FRowKind::section: rows.section(r.label); break;
            case FRowKind::divider: rows.divider(); break;
            case FRowKind::info:
                rows.info(r.label, r.value);
                remember("row:" + r.label, r.reveal);
                break;
            case FRowKind::cycle:
                rows.cycle(r.label, r.value, [&pending, a = r.action] { pending = a; });
                remember("row:" + r.label, r.reveal);
                break;
            case FRowKind::editable:
                if (!r.enabled) {  // locked: shown, not editable
                    // An info row has no unit field, so the unit is joined to the value: "100"
                    // with "MHz" reads "100 MHz".
                    rows.info(r.label, r.unit.empty() ? r.value : r.value + " " + r.unit);
                    remember("row:" + r.label, r.reveal);
                    break;
                }
                // The typed text is copied into the parked closure, because the reference handed
                // to the callback need not outlive the call.
                rows.editable(r.label, r.value, r.unit,
                              [&pending, c = r.commit](const std::string& t) { pending = [c, t] { c(t); }; });
                remember("row:" + r.label, r.reveal);
                break;
            case FRowKind::toggle:
                rows.toggle(r.label, r.on, [&pending, a = r.action](bool) { pending = a; }, r.color);
                remember("row:" + r.label, r.reveal);
                break;
            case FRowKind::stepper: {
                // Stays empty for a stepper built without a commit, such as Peak Excursion, so the
                // kit is not handed an empty function to call.
                std::optional<std::function<void(const std::string&)>> commit;
                if (r.hasCommit) commit = [&pending, c = r.commit](const std::string& t) { pending = [c, t] { c(t); }; };
                rows.stepper(r.label, r.value, [&pending, a = r.decrement] { pending = a; },
                             [&pending, a = r.increment] { pending = a; }, commit);
                remember("row:" + r.label, r.reveal);
                break;
            }
            case FRowKind::switchRow: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                double h = 0, total = 0;
                for (const auto& b : r.buttons) {
                    h = std::max(h, b.height);
                    total += b.width + 4;
                }
                // Takes back the gap counted after the last button: three buttons of 44 need 3 *
                // 48 - 4 = 140.
                total -= 4;
                const double rowH = h + 8;
                Fonts::draw(ImGui::GetWindowDrawList(), Fonts::get(AppTheme::panelLabel), {p.x + 16, p.y + f(rowH / 2 - 6)},
                            Fonts::color(AppTheme::labelMuted), r.label);
                double x = p.x + w - 16 - total;
                for (const auto& b : r.buttons) {
                    // Centres a shorter button against the tallest. Only the row's opacity counts
                    // here; unlike buttonRow, a disabled button is not dimmed by itself, so the
                    // model has to fade the row.
                    if (face(b, {f(x), p.y + 4 + f((h - b.height) / 2)}, b.width, r.opacity)) pending = b.action;
                    // A lone switch is filed under its row's label, because its caption changes
                    // with its state. Segments have lasting captions and use those.
                    remember(r.buttons.size() == 1 ? "row:" + r.label : "button:" + b.label, b.reveal);
                    x += b.width + 4;
                }
                ImGui::SetCursorScreenPos(p);
                ImGui::Dummy({f(w), f(rowH)});
                break;
            }
            case FRowKind::buttons: buttonRow(r, pending); break;
            case FRowKind::repeatPair: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const double gap = 6, bw = (w - 32 - gap) / 2;
                double x = p.x + 16;
                for (const auto& b : r.buttons) {
                    // Refreshed every frame because the repeater below is built once. Its callback
                    // looks the action up by label and so gets the current closure, not the one
                    // from the frame that created it.
                    repeatActions_[b.label] = b.action;
                    auto& rb = repeaters_[b.label];
                    // Kept across frames so a hold is not restarted by each redraw. Its colour is
                    // fixed at creation, and the label is copied because the row is gone after
                    // this frame.
                    if (!rb) {
                        const std::string key = b.label;
                        rb = std::make_unique<RepeatButton>(b.label, b.color, [this, key] {
                            if (auto a = repeatActions_[key]) a();
                        });
                    }
                    ImGui::SetCursorScreenPos({f(x), p.y + 4});
                    rb->draw(bw);
                    // Also keeps the repeater alive: one whose key is not filed this frame is
                    // erased at the end of draw().
                    remember("button:" + b.label, b.reveal);
                    x += bw + gap;
                }
                ImGui::SetCursorScreenPos(p);
                ImGui::Dummy({f(w), f(RepeatButton::height + 8)});
                break;
            }
            case FRowKind::text:
                wrapped(r.label, r.color, r.size, w, r.opacity);
                remember("text:" + r.label);
                // A red line says why something failed: shown whenever it appears.
                if (r.color == StandardColor::red) remember("error:" + r.label);
                break;
            case FRowKind::twoLines: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const double inset = 12;
                // With the default sizes two lines take 12 + (11 + 4) + 10 = 37 px, and a single
                // line takes 22.
                const double h = r.size1 + (r.line2.empty() ? 0 : r.size2 + 4) + 10;
                ImDrawList* dl = ImGui::GetWindowDrawList();
                if (r.background.opacity > 0)
                    dl->AddRectFilled({p.x + 8, p.y + 1}, {p.x + f(w - 8), p.y + f(h - 1)}, Fonts::color(r.background), 3);
                // drawLine does not shorten long text, so the clip cuts it 6 px before the row's
                // right edge.
                dl->PushClipRect(p, {p.x + f(w - inset / 2), p.y + f(h)}, true);
                drawLine(dl, r.line1, r.size1, {p.x + f(inset), p.y + 4}, w - 2 * inset, r.opacity);
                if (!r.line2.empty())
                    drawLine(dl, r.line2, r.size2, {p.x + f(inset), p.y + 4 + f(r.size1) + 4}, w - 2 * inset, r.opacity);
                dl->PopClipRect();
                // Only a row with an action becomes clickable. Either branch submits one item of
                // the full row size, which remember() below then measures.
                if (r.action) {
                    ImGui::PushID(r.label.c_str());
                    if (ImGui::InvisibleButton("##line", {f(w), f(h)})) pending = r.action;
                    ImGui::PopID();
                } else {
                    ImGui::Dummy({f(w), f(h)});
                }
                remember("row:" + r.label, r.reveal);
                break;
            }
            case FRowKind::bigButton: {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                // A row without buttons gets a blank default face, 120 wide, whose empty action
                // leaves nothing to run.
                FButton b = r.buttons.empty() ? FButton{} : r.buttons.front();
                const double bw = b.width > 0 ? b.width : 120;
                if (face(b, {p.x + f((w - bw) / 2), p.y + 8}, bw, r.opacity)) pending = b.action;
                remember("button:" + b.label, b.reveal);
                ImGui::SetCursorScreenPos(p);
                ImGui::Dummy({f(w), f(b.height + 16)});
                break;
            }
        }
        if (scoped) ImGui::PopID();
    }
    // Shares `pending`, so an action from a panel's own part also waits until everything is drawn.
    drawExtra(rows, pending);
    // A hold on a button no longer listed (its row hidden) ends with it.
    for (auto it = repeaters_.begin(); it != repeaters_.end();) {
        if (!rects_.count("button:" + it->first)) it = repeaters_.erase(it);
        else ++it;
    }
    // Kept last because the action may change the very state the rows were built from; the next
    // call of the source shows the result. The test skips actions that were left empty.
    if (pending) pending();
}

}  // namespace bm
