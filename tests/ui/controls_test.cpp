/*
 * Checks the tab row, the keyboard shortcuts and the toolbar column against the fixture's state
 * `a`. Layout functions turn a rectangle and the state into cells, buttons or cues, which the
 * tests compare with worked numbers; taps, key presses and clicks go the other way and write to
 * the state, which is then read back. Cells and buttons are snapshots, so a changed state needs a
 * new call. The chirp flag is followed through three ways out of chirp mode: the tab handler, a
 * plain write while a window exists, and the V key.
 */
#include "ui/registry/view_registry.h"
#include "ui/window/key_router.h"
#include "ui/window/main_window.h"
#include "ui/window/tab_bar.h"
#include "ui/window/toolbar.h"

#include "ui_fixture.h"

namespace bm {
namespace {

class TabBarTest : public UIStateTest {};

// The tab list is a common run of ten, combo first and doppler tenth, with the source's own tabs
// appended: 10 + 3 = 13 for the four-channel sources, 10 + 1 = 11 for the two-channel one.
TEST_F(TabBarTest, TabsOfferedPerSource) {
    struct Case {
        SourceType source;
        size_t count;
        std::vector<DisplayMode> extra;
    };
    const Case cases[] = {
        {SourceType::testSignal, 10, {}},
        {SourceType::tesmer, 10, {}},
        {SourceType::wavFile, 10, {}},
        {SourceType::rtlSDR, 10, {}},
        {SourceType::tesmer4CH, 13, {DisplayMode::tesmer4ch, DisplayMode::xcorr, DisplayMode::df}},
        {SourceType::tesmer4CHInterleaved, 13, {DisplayMode::tesmer4ch, DisplayMode::xcorr, DisplayMode::df}},
        {SourceType::pavlix2CH, 11, {DisplayMode::pavlix2ch}},
    };
    for (const auto& c : cases) {
        const auto modes = TabBar::availableModes(c.source);
        ASSERT_EQ(modes.size(), c.count) << rawValue(c.source);
        EXPECT_EQ(modes.front(), DisplayMode::combo);
        EXPECT_EQ(modes[9], DisplayMode::doppler);
        EXPECT_EQ(std::vector<DisplayMode>(modes.begin() + 10, modes.end()), c.extra);
    }
}

TEST_F(TabBarTest, CellsShareTheGroupAndOneIsSelected) {
    const UIRect bar{0, 495, 1400, 28};
    a.displayMode = DisplayMode::iq;
    auto cells = TabBar::cells(bar, a);
    ASSERT_EQ(cells.size(), 10u);
    const UIRect g = TabBar::groupRect(bar, cells.size());
    EXPECT_EQ(g.x, 64);        // 52-pt spacer + 12
    EXPECT_EQ(g.w, 900);       // capped
    EXPECT_EQ(g.h, 28);
    for (size_t i = 0; i < cells.size(); ++i) {
        // Ten cells have nine 1-point gaps between them, and 8 points more of the group go to no
        // cell: (900 - 8 - 9) / 10 = 88.3. The comparison is approximate because the width is not
        // a whole number.
        EXPECT_NEAR(cells[i].rect.w, (900.0 - 8 - 9) / 10, 1e-9);
        EXPECT_EQ(cells[i].rect.h, 24);
        EXPECT_EQ(cells[i].selected, cells[i].mode == DisplayMode::iq);
        if (i > 0) {
            EXPECT_NEAR(cells[i].rect.x, cells[i - 1].rect.right() + 1, 1e-9);
        }
    }
    // A source that hides the current mode: no tab selected, mode unchanged.
    a.source = SourceType::tesmer4CH;
    // The mode is chosen while its source offers it; after the switch the row is back to ten tabs
    // with none for xcorr, so no cell can match.
    a.displayMode = DisplayMode::xcorr;
    a.source = SourceType::tesmer;
    cells = TabBar::cells(bar, a);
    for (const auto& c : cells) EXPECT_FALSE(c.selected);
    EXPECT_EQ(a.displayMode.get(), DisplayMode::xcorr);
}

TEST_F(TabBarTest, LeavingChirpStopsTheSounder) {
    struct Case {
        DisplayMode from, to;
        bool activeBefore, activeAfter;
    };
    // Only a change from chirp to another mode clears the flag. Chirp to chirp keeps it, entering
    // chirp doesn't raise it, and iq to combo leaves even a raised flag alone.
    const Case cases[] = {
        {DisplayMode::chirp, DisplayMode::doppler, true, false},
        {DisplayMode::chirp, DisplayMode::chirp, true, true},
        {DisplayMode::doppler, DisplayMode::chirp, false, false},
        {DisplayMode::chirp, DisplayMode::combo, false, false},
        {DisplayMode::iq, DisplayMode::combo, true, true},
    };
    for (const auto& c : cases) {
        a.chirpActive = c.activeBefore;
        TabBar::onDisplayModeChange(a, c.from, c.to);
        EXPECT_EQ(a.chirpActive.get(), c.activeAfter) << rawValue(c.from) << " → " << rawValue(c.to);
    }
    TabBar::onTabTap(a, DisplayMode::audio);
    EXPECT_EQ(a.displayMode.get(), DisplayMode::audio);
}

TEST_F(TabBarTest, AnyWriterLeavingChirpStopsTheSounderWhileTheWindowLives) {
    // Has to stay alive through the writes below. They go straight to the state with no call to
    // TabBar::onDisplayModeChange, so it is the window that has to carry the change to the flag.
    MainWindow window(a, nullptr, registeredViews(), {}, {}, "1.5.41");
    a.displayMode = DisplayMode::chirp;
    a.chirpActive = true;
    a.displayMode = DisplayMode::chirp;  // the same mode again
    EXPECT_TRUE(a.chirpActive.get());
    a.displayMode = DisplayMode::iq;     // a writer other than the tabs and keys
    EXPECT_FALSE(a.chirpActive.get());
    a.displayMode = DisplayMode::chirp;  // entering never starts it
    EXPECT_FALSE(a.chirpActive.get());
}

class KeyRouterTest : public UIStateTest {
protected:
    // `text` says whether a text field is being edited. The result tells whether the key was used;
    // false means it passes on. The screenshot callback counts its calls and reports success.
    bool press(char32_t c, bool ctrl = false, bool shift = false, bool text = false) {
        KeyPress k;
        k.character = c;
        k.ctrl = ctrl;
        k.shift = shift;
        return KeyRouter::handleKeyDown(a, k, text, [this] {
            ++shots;
            return true;
        });
    }
    bool escape() {
        KeyPress k;
        k.escape = true;
        return KeyRouter::handleKeyDown(a, k, false, {});
    }
    int shots = 0;
};

TEST_F(KeyRouterTest, PanelLetters) {
    struct Case {
        char32_t key;
        std::optional<SettingsPanel> panel;
    };
    const Case cases[] = {
        {U'a', SettingsPanel::ampt}, {U'b', SettingsPanel::bw},       {U'd', SettingsPanel::disp},
        {U'm', SettingsPanel::demod}, {U'k', SettingsPanel::mkr},     {U'r', SettingsPanel::rec},
        {U's', SettingsPanel::src},  {U'g', SettingsPanel::settings}, {U'i', SettingsPanel::iqout},
        {U't', SettingsPanel::adsb}, {U'A', SettingsPanel::ampt},
    };
    for (const auto& c : cases) {
        // Each key toggles, so the outcome depends on the panel already open; starting from none
        // makes the first press open and the second close.
        a.activePanel = std::nullopt;
        EXPECT_TRUE(press(c.key));
        EXPECT_EQ(a.activePanel.get(), c.panel);
        EXPECT_TRUE(press(c.key));  // again: closed
        EXPECT_EQ(a.activePanel.get(), std::nullopt);
    }
    // A letter while another panel is open switches to its own.
    press(U'a');
    press(U'b');
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::bw);
    // Shift is the same letter.
    EXPECT_TRUE(press(U'a', false, true));
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::ampt);
}

TEST_F(KeyRouterTest, KeysThatPassOn) {
    a.activePanel = std::nullopt;
    EXPECT_FALSE(press(U'f'));  // no DF panel key
    EXPECT_FALSE(press(U'x'));
    EXPECT_FALSE(press(U'1'));
    EXPECT_FALSE(escape());      // nothing open
    // Ctrl+letter is not the letter.
    EXPECT_FALSE(press(U'a', true));
    // V alone would move combo on to spectrum, so the display mode checked below tells a Ctrl+V
    // that was passed on from one taken as V.
    EXPECT_FALSE(press(U'v', true));
    EXPECT_EQ(a.activePanel.get(), std::nullopt);
    EXPECT_EQ(a.displayMode.get(), DisplayMode::combo);
    // While a text field is edited nothing acts, Escape and space included.
    a.activePanel = SettingsPanel::src;
    const bool running = a.isRunning.get();
    EXPECT_FALSE(press(U'a', false, false, true));
    EXPECT_FALSE(press(U' ', false, false, true));
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::src);
    EXPECT_EQ(a.isRunning.get(), running);
    // Built by hand because escape() passes false for the text flag. The same key leaves the panel
    // open during editing, then closes it once the flag is false.
    KeyPress esc;
    esc.escape = true;
    EXPECT_FALSE(KeyRouter::handleKeyDown(a, esc, true, {}));
    EXPECT_TRUE(escape());
    EXPECT_EQ(a.activePanel.get(), std::nullopt);
}

TEST_F(KeyRouterTest, SpaceScreenshotAndNextMode) {
    const bool running = a.isRunning.get();
    EXPECT_TRUE(press(U' '));
    EXPECT_EQ(a.isRunning.get(), !running);
    EXPECT_TRUE(press(U' '));
    EXPECT_EQ(a.isRunning.get(), running);
    EXPECT_TRUE(press(U'p'));
    EXPECT_EQ(shots, 1);

    struct Case {
        SourceType source;
        DisplayMode from, to;
    };
    // V steps through the tabs offered for the source and wraps after the last: doppler ends the
    // test signal's ten and goes to combo, but with four channels tesmer4ch follows it and df is
    // the one that wraps. A mode missing from the list stays put, yet the key still counts as
    // used.
    const Case cases[] = {
        {SourceType::testSignal, DisplayMode::combo, DisplayMode::spectrum},
        {SourceType::testSignal, DisplayMode::doppler, DisplayMode::combo},
        {SourceType::tesmer4CH, DisplayMode::doppler, DisplayMode::tesmer4ch},
        {SourceType::tesmer4CHInterleaved, DisplayMode::df, DisplayMode::combo},
        {SourceType::pavlix2CH, DisplayMode::doppler, DisplayMode::pavlix2ch},
        {SourceType::tesmer, DisplayMode::tesmer4ch, DisplayMode::tesmer4ch},  // not offered: stays
        {SourceType::testSignal, DisplayMode::df, DisplayMode::df},
    };
    for (const auto& c : cases) {
        a.source = c.source;
        a.displayMode = c.from;
        EXPECT_TRUE(press(U'v'));
        EXPECT_EQ(a.displayMode.get(), c.to) << rawValue(c.from);
    }
    // Leaving chirp by key has to clear the flag as well, and this test constructs no MainWindow
    // to do it.
    a.source = SourceType::testSignal;
    a.displayMode = DisplayMode::chirp;
    a.chirpActive = true;
    EXPECT_TRUE(press(U'V'));
    EXPECT_EQ(a.displayMode.get(), DisplayMode::doppler);
    EXPECT_FALSE(a.chirpActive.get());
    EXPECT_EQ(a.activePanel.get(), std::nullopt);  // v never opens the AIS panel
}

class ToolbarTest : public UIStateTest {};

TEST_F(ToolbarTest, ButtonsTooltipsAndLooks) {
    const UIRect tb{1322, 28, 78, 700};
    auto buttons = Toolbar::buttons(a, tb, false);
    ASSERT_EQ(buttons.size(), 13u);
    struct Case {
        const char* label;
        const char* tooltip;
    };
    const Case cases[] = {
        {"SRC", "SRC \u2014 Shortcut: S"},     {"AMPT", "AMPT \u2014 Shortcut: A"},   {"BW", "BW \u2014 Shortcut: B"},
        {"DISP", "DISP \u2014 Shortcut: D"},   {"DEMOD", "DEMOD \u2014 Shortcut: M"}, {"MKR", "MKR \u2014 Shortcut: K"},
        {"REC", "REC \u2014 Shortcut: R"},     {"DF", "DF"},                          {"IQout", "IQout \u2014 Shortcut: I"},
        {"ADSB", "ADSB \u2014 Shortcut: T"},   {"AIS", "AIS"},                        {"PHOTO", "PHOTO \u2014 Shortcut: P"},
        {"SET", "SET \u2014 Shortcut: G"},
    };
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(buttons[i].label, cases[i].label);
        EXPECT_EQ(buttons[i].tooltip, cases[i].tooltip);
        EXPECT_FALSE(buttons[i].isActive) << buttons[i].label;
        EXPECT_EQ(buttons[i].rect, (UIRect{1322 + 6 + 1.5, 28 + 4 + 48.0 * static_cast<double>(i), 66, 44}));
    }
    EXPECT_TRUE(Toolbar::fits(tb));

    a.forwardEnabled = true;
    a.aisActive = true;
    a.activePanel = SettingsPanel::mkr;
    buttons = Toolbar::buttons(a, tb, true);
    std::vector<std::string> active;
    for (const auto& b : buttons)
        if (b.isActive) active.push_back(b.label);
    EXPECT_EQ(active, (std::vector<std::string>{"MKR", "IQout", "AIS", "PHOTO"}));
}

// The default window's toolbar (467 tall) holds nine of its 44-point buttons: the column shows
// whole buttons only, the cue that marks a cut end in room of its own below or above them.
TEST_F(ToolbarTest, AShortColumnShowsWholeButtonsClearOfItsCues) {
    const UIRect tb{1322, 28, 78, 467};
    EXPECT_FALSE(Toolbar::fits(tb));
    // Thirteen buttons need 4 + 13 × 44 + 12 × 4 = 624 points, so one point less doesn't fit. When
    // all fit, even a first index of 3 brings no cue.
    EXPECT_TRUE(Toolbar::fits({0, 0, 78, 624}));
    EXPECT_FALSE(Toolbar::fits({0, 0, 78, 623}));
    EXPECT_TRUE(Toolbar::cues({0, 0, 78, 624}, 3).empty());
    // Once scrolled, the buttons start at 18 to clear the top cue. Nine take 9 × 48 - 4 = 428 and
    // end at 446 of 467; a tenth would end at 494. So the last useful start is 13 - 9 = 4, and the
    // cases below hold 99 to 4 and -3 to 0.
    EXPECT_EQ(Toolbar::lastFirst(tb), 4);  // DEMOD … SET, nine, fit whole under the top cue
    struct Case {
        int first;
        std::vector<std::string> shown;
        double firstTop;   // the first shown button's top in the toolbar
        std::vector<bool> cues;  // up, down
    };
    const Case cases[] = {
        // ADSB, whose label the bottom cue's room would cut, is not drawn at all.
        {0, {"SRC", "AMPT", "BW", "DISP", "DEMOD", "MKR", "REC", "DF", "IQout"}, 4, {false, true}},
        {1, {"AMPT", "BW", "DISP", "DEMOD", "MKR", "REC", "DF", "IQout", "ADSB"}, 18, {true, true}},
        {4, {"DEMOD", "MKR", "REC", "DF", "IQout", "ADSB", "AIS", "PHOTO", "SET"}, 18, {true, false}},
        {99, {"DEMOD", "MKR", "REC", "DF", "IQout", "ADSB", "AIS", "PHOTO", "SET"}, 18, {true, false}},  // held at the end
        {-3, {"SRC", "AMPT", "BW", "DISP", "DEMOD", "MKR", "REC", "DF", "IQout"}, 4, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<std::string> shown;
        std::optional<double> top;
        for (const auto& b : Toolbar::buttons(a, tb, false, c.first)) {
            EXPECT_EQ(b.rect.h, 44);
            // A button out of view is marked, not cut: the height check above applies to it too,
            // and its position mustn't be taken for the first top.
            if (!b.shown) continue;
            shown.push_back(b.label);
            if (!top) top = b.rect.y - tb.y;
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(top, c.firstTop);
        std::vector<bool> cues{false, false};
        for (const auto& cue : Toolbar::cues(tb, c.first)) cues[cue.up ? 0 : 1] = true;
        EXPECT_EQ(cues, c.cues);
    }
}

TEST_F(ToolbarTest, ClicksToggleAndPhotoFlashes) {
    bool saveOk = false;
    int saves = 0;
    InstrumentToolbar toolbar([&] {
        ++saves;
        return saveOk;
    });
    const UIRect tb{0, 0, 78, 700};
    auto b = Toolbar::buttons(a, tb, false);
    toolbar.click(a, b[0], 0);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::src);
    toolbar.click(a, b[1], 0);
    EXPECT_EQ(a.activePanel.get(), SettingsPanel::ampt);
    // `b` was laid out before the clicks, so the toggle has to go by the state: this click closes
    // AMPT although the snapshot predates its opening.
    toolbar.click(a, b[1], 0);
    EXPECT_EQ(a.activePanel.get(), std::nullopt);
    toolbar.click(a, b[11], 10.0);  // PHOTO, failing
    EXPECT_FALSE(toolbar.photoFlash(10.1));
    saveOk = true;
    toolbar.click(a, b[11], 20.0);
    EXPECT_TRUE(toolbar.photoFlash(20.0));
    // The flash lasts about 0.3 s from a save that succeeded; 20.29 and 20.31 sit on either side
    // of its end, which avoids a comparison at the exact floating-point limit.
    EXPECT_TRUE(toolbar.photoFlash(20.29));
    EXPECT_FALSE(toolbar.photoFlash(20.31));
    EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace bm
