#include "ui/imgui/fonts.h"
#include "ui/panels/panel_container.h"
#include "ui/panels/panel_rows.h"
#include "ui/panels/repeat_button.h"
#include "ui/panels/scroll_host.h"
#include "ui/registry/view_registry.h"
#include "ui/settings/settings_panels.h"

#include "ui_fixture.h"

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>

namespace bm {
namespace {

TEST(ScrollHostModel, HintRule) {
    struct Case {
        double content, viewport, offset;
        bool overflowing, hint;
        double rows;  // the height the rows are seen in: less the hint's band while overflowing
    };
    const Case cases[] = {
        {400, 400, 0, false, false, 400},    // exactly as tall
        {401, 400, 0, false, false, 400},    // within a point
        {402.5, 400, 0, true, true, 384},    // more, at the top
        {600, 400, -214, true, false, 384},  // within 2 points of the end, above the band
        {600, 400, -213, true, true, 384},
        {600, 400, -198, true, true, 384},   // the end behind the band: more lies below
        {600, 0, 0, false, false, 0},        // not measured yet
        {600, 10, 0, true, true, 0},         // no room for rows beside the band
    };
    for (const auto& c : cases) {
        ScrollHostModel m{c.content, c.viewport};
        m.scrollOffsetChanged(c.offset);
        EXPECT_EQ(m.overflowing(), c.overflowing) << c.content << " in " << c.viewport;
        EXPECT_EQ(m.hintShown(), c.hint) << c.content << " in " << c.viewport << " at " << c.offset;
        EXPECT_EQ(m.rowsHeight(), c.rows) << c.content << " in " << c.viewport;
    }
    // Shrinking until it fits hides the hint at once; growing at the end keeps it hidden.
    ScrollHostModel m{600, 400};
    m.scrollOffsetChanged(0);
    m.contentHeight = 390;
    EXPECT_FALSE(m.hintShown());
    m.contentHeight = 600;
    m.scrollOffsetChanged(-216);
    m.contentHeight = 800;
    EXPECT_FALSE(m.hintShown());
}

TEST(RevealTracker, ScrollToShow) {
    struct Case {
        double keep, top, bottom, want;
        std::optional<double> action = std::nullopt;
    };
    // The view is 0 … 400.
    const Case cases[] = {
        {100, 120, 200, 0},    // in view
        {380, 400, 500, 100},  // below: its foot at the view's foot
        {380, 400, 900, 380},  // taller than the view: the kept row at the head
        {-100, -80, -20, -100},  // above: the kept row at the head
        {-500, -80, -20, -80},   // above, the kept row far above it: from its own head
        {-50, 10, 700, 10},      // the kept row already out of view: not pulled back in
        {0, 0, 400, 0},        // exactly the view
        {380.5, 400.2, 500.3, 101},  // in whole points: the foot inside
        {10.5, 400.2, 900, 400},     // the kept row far above: what is new from its own head
        {10.5, 200.2, 900, 10},      // the kept row at the head, what is new below it in whole points
        // A sub-panel through its action (the action's foot is the block's foot).
        {300, 328, 480, 80, 480},   // all of it with the tapped row: its action at the foot
        {50, 78, 470, 70, 470},     // not with the tapped row: from its head, the tapped row partly out
        {100, 128, 560, 160, 560},  // taller than the view: its action at the foot, its head out
        {380, 400, 900, 380, 430},  // its action near its head: the kept row at the head
        {10, 400, 900, 400, 700},   // the kept row far above: from its head, its action in view
        {-100, -80, 350, -50, 350},  // above and taller than the view: its action at the foot
    };
    for (const auto& c : cases)
        EXPECT_EQ(RevealTracker::scrollToShow(c.keep, c.top, c.bottom, 0, 400, c.action), c.want)
            << c.keep << " " << c.top << " " << c.bottom << " " << c.action.value_or(-1);
}

// What a tap on a row with a declared role does when rows come: a pick among choices moves
// nothing (an error still shows), an opener shows what it opened, a sub-panel's opener shows it
// through the sub-panel's action. The view is 0 … 400.
TEST(RevealTracker, WhatATapDoesByTheRowsRole) {
    using R = RevealTracker::Rects;
    using Role = RevealRole;
    // A list of choices inside a row of its own, an opener, and a sub-panel's action below.
    const R panel{{"row:Transport", {0, 100, 280, 28}}, {"button:UDP", {150, 104, 44, 20}},
                  {"button:ZMQ", {200, 104, 44, 20}},   {"row:WAV", {0, 140, 280, 25}},
                  {"cycle:WAV", {0, 140, 280, 25}},     {"source:Pavlix", {0, 300, 280, 28}},
                  {"row:Address", {0, 340, 280, 24}},   {"button:connect", {60, 380, 160, 32}}};
    const RevealTracker::Roles roles{{"button:UDP", Role::choice}, {"button:ZMQ", Role::choice},
                                     {"row:WAV", Role::choice},    {"source:Pavlix", Role::subPanel},
                                     {"button:connect", Role::action}};
    struct Case {
        const char* what;
        double x, y;  // the tap
        R added;      // the rows the tap makes appear (and rows they move)
        double want;
    };
    const Case cases[] = {
        {"a choice's new rows stay below", 210, 110, {{"row:Bind port", {0, 420, 280, 24}}}, 0},
        {"the choice in a row of the kit's own twin", 100, 150, {{"row:Int Time", {0, 430, 280, 24}}}, 0},
        {"an error after a choice shows", 210, 110, {{"error:refused", {0, 430, 280, 16}}}, 46},
        {"an opener in the same row shows what it opens", 100, 115, {{"row:Bind port", {0, 420, 280, 24}}}, 44},
        {"a sub-panel through its action", 100, 310, {{"row:RF Gain", {0, 364, 280, 24}}}, 12},
        {"an opener's new rows only", 100, 350, {{"row:RF Gain", {0, 364, 280, 24}}}, 0},
        {"a sub-panel already there, nothing new: shown through its action", 100, 310, {}, 12},
        {"an opener, nothing new: nothing moves", 100, 350, {}, 0},
        {"a sub-panel with its action not all in view with the tapped row: the tapped row goes",
         100, 310,
         {{"row:Gain", {0, 330, 280, 24}}, {"row:Notes", {0, 354, 280, 306}}, {"button:connect", {60, 680, 160, 32}}},
         312},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R rows = panel;
        RevealTracker t;
        EXPECT_EQ(t.update(rows, 0, 400, roles), 0);
        t.tapped(rows, c.x, c.y, roles);
        EXPECT_EQ(t.update(rows, 0, 400, roles), 0);
        for (const auto& [name, r] : c.added) rows[name] = r;  // new, or moved down by what is
        EXPECT_EQ(t.update(rows, 0, 400, roles), c.want);
    }
}

// A pick among choices keeps the picked row where the pointer found it, whatever the pick adds
// or removes around it, until the person scrolls or taps again. The view is 100 … 500.
TEST(RevealTracker, APickedChoiceStaysWhereItWasTapped) {
    using R = RevealTracker::Rects;
    using Role = RevealRole;
    const R panel{{"section:FORMAT", {0, 100, 280, 30}}, {"row:SigMF", {0, 300, 280, 25}},
                  {"row:strf", {0, 325, 280, 25}},       {"row:SIGPROC", {0, 350, 280, 25}},
                  {"row:Author", {0, 375, 280, 24}}};
    const RevealTracker::Roles roles{{"row:SigMF", Role::choice}, {"row:strf", Role::choice}, {"row:SIGPROC", Role::choice}};
    const auto shift = [](R& rows, double from, double by) {
        for (auto& [name, r] : rows)
            if (r.y >= from) r.y += by;
    };
    struct Case {
        const char* what;
        std::function<void(R&)> after;  // the rows as the pick leaves them
        double want;                    // the scroll that puts strf back where it was tapped
        bool holding;
        double viewTop = 100;
    };
    const Case cases[] = {
        {"the rows below go: nothing moves", [](R& r) { r.erase("row:Author"); }, 0, true},
        {"a row above goes", [&](R& r) { r.erase("row:SigMF"); shift(r, 325, -25); }, -25, true},
        {"rows above come", [&](R& r) { shift(r, 300, 40); r["row:Notes"] = {0, 300, 280, 40}; }, 40, true},
        {"the column moves with its rows", [&](R& r) { shift(r, 0, 10); }, 0, true, 110},
        {"the pick takes its own row away", [](R& r) { r.erase("row:strf"); }, 0, false},
        {"an error shows: it moves the panel, and the row is let go",
         [](R& r) { r["error:refused"] = {0, 510, 280, 16}; }, 26, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R rows = panel;
        RevealTracker t;
        EXPECT_EQ(t.update(rows, 100, 500, roles), 0);
        t.tapped(rows, 140, 337, roles);
        EXPECT_TRUE(t.holding());
        EXPECT_FALSE(t.armed());
        EXPECT_EQ(t.update(rows, 100, 500, roles), 0) << "the frame of the tap";
        c.after(rows);
        EXPECT_EQ(t.update(rows, c.viewTop, c.viewTop + 400, roles), c.want);
        EXPECT_EQ(t.holding(), c.holding);
    }

    // Held until the person scrolls: then what moves the row stays moved.
    R rows = panel;
    RevealTracker t;
    t.update(rows, 100, 500, roles);
    t.tapped(rows, 140, 337, roles);
    t.update(rows, 100, 500, roles);
    shift(rows, 0, 20);
    EXPECT_EQ(t.update(rows, 100, 500, roles), 20);
    shift(rows, 0, -20);  // the scroll took it back
    EXPECT_EQ(t.update(rows, 100, 500, roles), 0);
    t.personScrolled();
    EXPECT_FALSE(t.holding());
    shift(rows, 0, -65);
    EXPECT_EQ(t.update(rows, 100, 500, roles), 0);
    // A tap on a row that is no choice holds nothing.
    t.tapped(rows, 140, 320, roles);
    EXPECT_FALSE(t.holding());
}

TEST(RevealTracker, WhatATapOpensAndErrorsAreShown) {
    using R = RevealTracker::Rects;
    RevealTracker t;
    R rows{{"row:A", {0, 0, 280, 20}}, {"button:OPEN FILE", {16, 350, 248, 30}}};
    EXPECT_EQ(t.update(rows, 0, 400), 0) << "the panel's first frame";
    rows["row:B"] = {0, 450, 280, 20};
    EXPECT_EQ(t.update(rows, 0, 400), 0) << "a row that no tap opened stays where it is";

    // A tap on OPEN FILE; the browser comes a frame or two later, taller than the room below.
    t.tapped(rows, 100, 360);
    EXPECT_TRUE(t.armed());
    EXPECT_EQ(t.update(rows, 0, 400), 0);
    rows["browser:path"] = {0, 390, 280, 24};
    rows["browser:a.wav"] = {0, 414, 280, 20};
    EXPECT_EQ(t.update(rows, 0, 400), 34) << "the browser's foot at the view's foot";
    for (auto& [name, r] : rows) r.y -= 34;
    rows["browser:z.wav"] = {0, 400, 280, 500};
    EXPECT_EQ(t.update(rows, 0, 400), 316) << "too tall: OPEN FILE at the head";
    for (auto& [name, r] : rows) r.y -= 316;

    // The person scrolls: later rows stay where they come.
    t.personScrolled();
    rows["browser:zz.wav"] = {0, 900, 280, 20};
    EXPECT_EQ(t.update(rows, 0, 400), 0);

    // An error line shows whenever it appears, with the button above it; a new text is new.
    R err{{"button:connect", {16, 380, 248, 30}}, {"row:Rate", {0, 340, 280, 24}}};
    RevealTracker e;
    EXPECT_EQ(e.update(err, 0, 400), 0);
    err["error"] = {0, 420, 280, 16};
    err["error:refused"] = err["error"];
    EXPECT_EQ(e.update(err, 0, 400), 36);
    for (auto& [name, r] : err) r.y -= 36;
    EXPECT_EQ(e.update(err, 0, 400), 0) << "shown once";
    for (auto& [name, r] : err) r.y += 100;  // the person scrolled up
    EXPECT_EQ(e.update(err, 0, 400), 0) << "the same error is not pulled back";
    err.erase("error:refused");
    err["error:timed out"] = err["error"];
    EXPECT_EQ(e.update(err, 0, 400), 100);

    // An error already there when the panel opens is shown on its first frame.
    RevealTracker first;
    R open{{"button:connect", {16, 500, 248, 30}}, {"error", {0, 540, 280, 16}}};
    EXPECT_EQ(first.update(open, 0, 400), 156);

    // A tapped row that goes (RECORD becomes STOP): the row above what is new is kept instead.
    RevealTracker gone;
    R rec{{"row:A", {0, 0, 280, 20}}, {"row:Format", {0, 290, 280, 30}}, {"button:RECORD", {16, 330, 120, 28}}};
    gone.update(rec, 0, 400);
    gone.tapped(rec, 20, 340);
    rec.erase("button:RECORD");
    rec["button:STOP"] = {16, 330, 120, 28};
    rec["text:refused"] = {0, 380, 280, 60};
    EXPECT_EQ(gone.update(rec, 0, 400), 40);
}

class ContainerTest : public UIStateTest {
protected:
    SettingsPanelContainer c{a, nullptr, makePanelView};
};

TEST_F(ContainerTest, OpensSlidesSwapsAndCloses) {
    c.update(0, 0.016);
    EXPECT_FALSE(c.shownPanel());
    a.activePanel = SettingsPanel::ampt;
    c.update(0, 0.1);
    EXPECT_EQ(c.shownPanel(), SettingsPanel::ampt);
    EXPECT_NEAR(c.slide(), 0.5, 1e-9);
    c.update(0, 0.1);
    EXPECT_EQ(c.slide(), 1);
    PanelView* first = c.view();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(dynamic_cast<AmptPanel*>(first), nullptr) << "the registry's AMPT panel";
    // Another panel: new content in place, no slide.
    a.activePanel = SettingsPanel::bw;
    c.update(0, 0.016);
    EXPECT_EQ(c.shownPanel(), SettingsPanel::bw);
    EXPECT_EQ(c.slide(), 1);
    // Closed by code: slides out over 0.2 s, then the panel object is gone.
    a.activePanel = std::nullopt;
    c.update(0, 0.1);
    EXPECT_EQ(c.shownPanel(), SettingsPanel::bw);
    c.update(0, 0.1);
    EXPECT_FALSE(c.shownPanel());
    EXPECT_EQ(c.view(), nullptr);
    const UIRect col{1042, 28, 280, 467};
    EXPECT_EQ(c.columnRect(col).x, 1042 + 280);
}

TEST_F(ContainerTest, AClosedPanelLeavesNoTimerForTheNextOpening) {
    a.activePanel = SettingsPanel::src;
    c.update(0, 0.2);
    c.pointerEntered();
    c.pointerLeft(10);  // armed for 13 s
    a.activePanel = std::nullopt;  // closed by its shortcut before that
    c.update(11, 0.2);
    c.update(11.2, 0.2);
    EXPECT_FALSE(c.shownPanel());
    a.activePanel = SettingsPanel::ampt;
    c.update(12, 0.2);
    c.update(13.5, 0.016);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::ampt);
    EXPECT_FALSE(c.dismissPending());
}

TEST_F(ContainerTest, AutoCloseAfterThePointerLeaves) {
    a.activePanel = SettingsPanel::src;
    c.update(0, 0.2);
    // Opening arms nothing.
    c.update(100, 0.016);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::src);
    c.pointerEntered();
    c.pointerLeft(100);
    c.update(102.9, 0.016);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::src);
    c.pointerEntered();  // back within 3 s: disarmed
    EXPECT_FALSE(c.dismissPending());
    c.update(104, 0.016);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::src);
    c.pointerLeft(104);
    // Another panel opened meanwhile is closed when the time runs out.
    a.activePanel = SettingsPanel::rec;
    c.update(106.9, 0.016);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::rec);
    c.update(107.0, 0.016);
    EXPECT_EQ(a.activePanel.get(), std::nullopt);
    // A backdrop click closes and disarms.
    a.activePanel = SettingsPanel::disp;
    c.pointerLeft(200);
    c.backdropClick();
    EXPECT_EQ(a.activePanel.get(), std::nullopt);
    EXPECT_FALSE(c.dismissPending());
}

// The rows under a real ImGui context without a renderer: clicks and typing go through ImGui's
// input state, as in the program.
class RowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        Fonts::load(1.0f);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 600);
        io.KeyMap[ImGuiKey_Enter] = 13;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame of the panel: rows drawn 280 wide from the top left.
    void frame(const std::function<void(PanelRows&)>& body, ImVec2 mouse = {-1, -1}, bool down = false,
               bool enter = false, const char* typed = nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        io.KeysDown[13] = enter;
        if (typed) io.AddInputCharactersUTF8(typed);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({280, 600});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        rows.begin(280);
        body(rows);
        ImGui::End();
        ImGui::PopStyleVar(2);
        ImGui::Render();
    }
    void click(const std::function<void(PanelRows&)>& body, ImVec2 at) {
        frame(body, at);
        frame(body, at, true);
        frame(body, at, false);
    }
    PanelRows rows;
};

TEST(RepeatClock, PressHoldAndRelease) {
    // Frames at 60 Hz: (held until, frames fed) → actions.
    struct Case {
        double holdFor;
        int actions;
    };
    const Case cases[] = {
        {0.10, 1},   // a short click runs once
        {0.39, 1},   // released inside the delay: no repeat
        {0.46, 2},   // first repeat at 0.45 s
        {1.00, 13},  // 0 s, then 0.45 … 1.00 s every 0.05 s
    };
    for (const auto& c : cases) {
        RepeatClock clock;
        int actions = 0;
        for (int i = 0; i / 60.0 <= c.holdFor + 1e-9; ++i) actions += clock.update(true, i / 60.0);
        actions += clock.update(false, c.holdFor + 0.02);
        EXPECT_EQ(actions, c.actions) << "held " << c.holdFor << " s";
        EXPECT_FALSE(clock.isPressed());
    }
    // The arrows without a first delay: one step at the press, then 20 a second.
    RepeatClock arrow(0);
    int steps = 0;
    for (int i = 0; i <= 60; ++i) steps += arrow.update(true, i / 60.0);
    EXPECT_EQ(steps, 21);
    // A stalled frame runs the action once, not the ticks it missed; a new press starts over.
    RepeatClock clock;
    EXPECT_EQ(clock.update(true, 0), 1);
    EXPECT_EQ(clock.update(true, 2.0), 1);
    EXPECT_EQ(clock.update(true, 2.01), 0);
    EXPECT_EQ(clock.update(false, 2.02), 0);
    EXPECT_EQ(clock.update(true, 2.03), 1);
}

TEST_F(RowsTest, RepeatButtonRepeatsOnlyWhileHeldAndDrawn) {
    int calls = 0;
    RepeatButton button("FREQ \u25B6", AppTheme::traceGold, [&] { ++calls; });
    auto body = [&](PanelRows&) { button.draw(200); };
    frame(body, {50, 10});
    for (int i = 0; i < 60; ++i) frame(body, {60 + i * 0.5f, 10}, true);  // held 1 s, moving
    EXPECT_NEAR(calls, 13, 1);
    EXPECT_TRUE(button.isPressed());
    // The page is left while the button is held: frames without it run nothing, and when it is
    // drawn again the old press is over.
    const int before = calls;
    for (int i = 0; i < 60; ++i) frame([](PanelRows&) {}, {50, 10}, true);
    EXPECT_EQ(calls, before);
    frame(body, {50, 10}, true);
    EXPECT_FALSE(button.isPressed());
    EXPECT_EQ(calls, before);
    frame(body, {50, 10}, false);
    EXPECT_FALSE(button.isPressed());
}

TEST_F(RowsTest, EveryFaceDrawsTheSymbolsTheTextsUse) {
    ASSERT_TRUE(Fonts::loaded()) << "DejaVu fonts (fonts-dejavu-core) missing";
    const char32_t symbols[] = {U'⏺', U'▶', U'◀', U'■', U'❚', U'▲', U'▾', U'λ', U'φ', U'π', U'Δ', U'µ', U'±',
                                U'°', U'—', U'−', U'×', U'✓', U'↑', U'↓', U'•', U'‹', U'›', U'✎'};
    for (float size : {8.0f, 9.0f, 10.0f, 11.0f, 13.0f, 14.0f, 16.0f})
        for (FontWeight w : {FontWeight::regular, FontWeight::bold})
            for (bool mono : {true, false}) {
                ImFont* f = Fonts::get(size, w, mono);
                for (char32_t c : symbols) EXPECT_TRUE(Fonts::canDraw(f, c)) << size << " U+" << std::hex << int(c);
            }
    // A text with a symbol drawn as a primitive measures like one with the glyph.
    ImFont* f = Fonts::get(10, FontWeight::bold, true);
    EXPECT_GT(Fonts::measure(f, "\u23FA REC").x, Fonts::measure(f, " REC").x);
}

TEST_F(RowsTest, CycleToggleAndStepperTaps) {
    int cycles = 0, dec = 0, inc = 0;
    bool on = false;
    // Heights: cycle 23 (13 + 2·5), toggle 23 (17 + 2·3), stepper 34 (24 + 2·5).
    auto body = [&](PanelRows& r) {
        r.cycle("Window", "Hann", [&] { ++cycles; });
        r.toggle("Hold", on, [&](bool v) { on = v; });
        r.stepper("Avg", "4", [&] { ++dec; }, [&] { ++inc; });
    };
    click(body, {20, 10});   // the cycle row's label acts like its value
    EXPECT_EQ(cycles, 1);
    click(body, {20, 30});   // the toggle row's label
    EXPECT_TRUE(on);
    click(body, {250, 30});  // and its badge
    EXPECT_FALSE(on);
    // Stepper chevrons: right one at 240…264, left one at 240 − 8 − 50 − 8 − 24 = 150…174.
    click(body, {252, 46 + 17});
    click(body, {160, 46 + 17});
    click(body, {160, 46 + 17});
    EXPECT_EQ(inc, 1);
    EXPECT_EQ(dec, 2);
    // No onCommit: a tap on the value opens nothing.
    click(body, {205, 46 + 17});
    EXPECT_EQ(rows.editState("Avg")->isEditing, false);
}

TEST_F(RowsTest, EditableRowOpensCommitsAndCloses) {
    std::vector<std::string> commits;
    std::string value = "10.000";
    auto body = [&](PanelRows& r) { r.editable("Center", value, "MHz", [&](const std::string& t) { commits.push_back(t); }); };
    frame(body);
    click(body, {30, 10});  // the label does nothing
    EXPECT_FALSE(rows.editState("Center")->isEditing);
    click(body, {250, 10});  // the value with its pencil opens the field with the value
    ASSERT_TRUE(rows.editState("Center")->isEditing);
    EXPECT_EQ(rows.editState("Center")->editText, "10.000");
    frame(body);
    frame(body);
    frame(body, {-1, -1}, false, false, "5");
    frame(body, {-1, -1}, false, true);  // Return
    frame(body);
    // The field opens with its text selected: typing replaces it.
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0], "5");
    EXPECT_FALSE(rows.editState("Center")->isEditing);
    // Submitting an unchanged field hands over the value as it was.
    click(body, {250, 10});
    frame(body);
    frame(body);
    frame(body, {-1, -1}, false, true);
    frame(body);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1], "10.000");
}

// The scroll host under a real ImGui context, with a filter stepper among its rows: what one
// wheel notch does, and a pick at the panel's foot that takes rows away below it.
class ScrollHostTest : public RowsTest {
protected:
    static constexpr UIRect area{0, 0, 280, 200};

    // Rows: a head row, the stepper, eight fillers, two choices, and three rows below them
    // while the first choice is picked.
    void content(double width, RevealTracker::Rects& shown, RevealTracker::Roles& roles) {
        rows.begin(width);
        rows.info("Head", "");
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const UIRect stepper{p.x + 40, p.y + 6, 100, 18};
        const FrontPanelModel::FilterStepper s{value, 50, -1000, 1000, false};
        drawFilterStepper("LO", stepper, s, AppTheme::traceGold, [&](int d) { value = s.adjust(50.0 * d).value_or(value); });
        ImGui::SetCursorScreenPos(p);
        ImGui::Dummy({f(width), 30});
        for (int i = 0; i < 8; ++i) rows.info("Filler " + std::to_string(i), "");
        rows.cycle("A", "", [&] { firstPicked = true; });
        rows.cycle("B", "", [&] { firstPicked = false; });
        if (firstPicked)
            for (int i = 0; i < 3; ++i) rows.info("Below " + std::to_string(i), "");
        shown = rows.shownRows();
        shown["stepper:LO"] = stepper;
        roles = {{"cycle:A", RevealRole::choice}, {"cycle:B", RevealRole::choice}};
        seen = shown;
    }
    void frame(ImVec2 mouse, float wheel = 0, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60;
        io.MousePos = mouse;
        io.MouseWheel = wheel;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({400, 600});
        ImGui::Begin("column", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoScrollWithMouse);
        host.draw(area, [this](double w, RevealTracker::Rects& s, RevealTracker::Roles& r) { content(w, s, r); }, 1.0 / 60);
        ImGui::End();
        ImGui::Render();
    }
    // A notch at `at`, the pointer there a frame before, then frames for the scroll to show.
    void notch(ImVec2 at, float wheel) {
        frame(at);
        frame(at, wheel);
        frame(at);
        frame(at);
    }
    ImVec2 middleOf(const std::string& row) const {
        const UIRect r = seen.at(row);
        return {f(r.x + r.w / 2), f(r.y + r.h / 2)};
    }
    double top(const std::string& row) const { return seen.at(row).y; }
    double end() const {
        double bottom = 0;
        for (const auto& [name, r] : seen) bottom = std::max(bottom, r.bottom());
        return bottom;
    }

    PanelScrollHost host;
    RevealTracker::Rects seen;
    double value = 0;
    bool firstPicked = true;
};

TEST_F(ScrollHostTest, ANotchOverAStepperStepsItAndElsewhereScrollsThePanel) {
    frame({300, 300});
    frame({300, 300});
    ASSERT_TRUE(host.model().overflowing());
    const double step = std::floor(std::min(5.0 * ImGui::GetFontSize(), 0.67 * host.model().rowsHeight()));
    const double filler = top("info:Filler 0");

    notch(middleOf("stepper:LO"), -1);
    EXPECT_EQ(value, -50);
    EXPECT_EQ(top("info:Filler 0"), filler) << "the panel scrolled with the stepper's notch";
    // The pointer arriving on the stepper with the notch, in one frame.
    frame(middleOf("info:Head"));
    frame(middleOf("stepper:LO"), 1);
    frame(middleOf("stepper:LO"));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(top("info:Filler 0"), filler);
    // A stepper at its limit still takes the notch: the panel stays.
    value = -1000;
    notch(middleOf("stepper:LO"), -1);
    EXPECT_EQ(value, -1000);
    EXPECT_EQ(top("info:Filler 0"), filler);
    value = 0;

    // Beside the stepper, on its own row, and on the other rows: the panel scrolls, nothing steps.
    notch({240, f(seen.at("stepper:LO").y + 9)}, -1);
    EXPECT_EQ(top("info:Filler 0"), filler - step);
    notch(middleOf("info:Filler 5"), 1);
    EXPECT_EQ(top("info:Filler 0"), filler);
    EXPECT_EQ(value, 0);
}

TEST_F(ScrollHostTest, APickAtTheFootKeepsTheRowUnderThePointer) {
    frame({300, 300});
    frame({300, 300});
    for (int i = 0; i < 6; ++i) notch({200, 100}, -1);
    const double rowsBottom = area.y + host.model().rowsHeight();
    ASSERT_EQ(end(), rowsBottom) << "scrolled to the foot";
    EXPECT_FALSE(host.model().hintShown());

    // B takes the three rows below it away; B and A stay where they were seen.
    const double a = top("cycle:A"), b = top("cycle:B");
    const ImVec2 at = middleOf("cycle:B");
    frame(at);
    frame(at, 0, true);
    frame(at);
    ASSERT_FALSE(firstPicked);
    for (int i = 0; i < 5; ++i) frame(at);
    EXPECT_EQ(top("cycle:B"), b);
    EXPECT_EQ(top("cycle:A"), a);
    EXPECT_LT(end(), rowsBottom) << "room below the end";
    EXPECT_FALSE(host.model().hintShown()) << "nothing more lies below";

    // A second pick where A was seen is A; its rows come below it and nothing moves.
    frame(middleOf("cycle:A"));
    frame(middleOf("cycle:A"), 0, true);
    frame(middleOf("cycle:A"));
    frame(middleOf("cycle:A"));
    EXPECT_TRUE(firstPicked);
    EXPECT_EQ(top("cycle:A"), a);
    frame(middleOf("cycle:B"));
    frame(middleOf("cycle:B"), 0, true);
    frame(middleOf("cycle:B"));
    for (int i = 0; i < 3; ++i) frame(middleOf("cycle:B"));
    ASSERT_FALSE(firstPicked);
    EXPECT_EQ(top("cycle:B"), b);

    // The room goes as the person scrolls up and does not come back.
    notch({200, 100}, 1);
    EXPECT_GT(top("cycle:B"), b);
    notch({200, 100}, 1);
    for (int i = 0; i < 4; ++i) notch({200, 100}, -1);
    EXPECT_EQ(end(), rowsBottom) << "the foot of the rows at the foot of the view again";
}

}  // namespace
}  // namespace bm
