// What a panel opens is scrolled into view, in the whole program at 1400 x 900, at the smallest
// window the program allows and at 1280 x 650 (a 1280 x 720 screen less a title bar and a
// desktop's panel; the window's minimum is lowered here as a window manager may ignore it). Each
// opener is tapped where a person finds it (scrolled to the panel's foot when it lies below);
// what it opens must then show from its first row, as much of it as the panel holds, with the
// tapped row still in view at the head when not all of it fits.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/function_panels/function_rows.h"
#include "ui/panels/panel_container.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "values/enum_traits.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::runUntil;
using Rects = std::map<std::string, UIRect>;

PanelView* shown(AppDriver& d) { return d.app().mainWindow()->panels().view(); }

const Rects* rectsOf(AppDriver& d) {
    PanelView* v = shown(d);
    return v ? &v->hitRects() : nullptr;
}

// Opens a panel (as its toolbar button does: the toolbar itself scrolls in a short window and is
// not what is tested here) and waits until it has slid in and settled.
bool openPanel(AppDriver& d, const std::string& label) {
    for (SettingsPanel p : allCases<SettingsPanel>())
        if (rawValue(p) == label) d.state().activePanel = p;
    runUntil(d, [&] { return shown(d) != nullptr; });
    bmtest::settlePanel(d, [&] { return rectsOf(d); });
    return shown(d) && d.state().activePanel.get() && rawValue(*d.state().activePanel.get()) == label;
}

bool resizeTo(AppDriver& d, int w, int h) {
    SDL_SetWindowSize(d.app().window(), w, h);
    return runUntil(d, [&] {
        int ww = 0, hh = 0;
        SDL_GetWindowSize(d.app().window(), &ww, &hh);
        return ww == w && hh == h && d.layout().toolbar.right() > w - 10 && d.layout().toolbar.right() <= w;
    });
}

struct Opener {
    std::string panel;                        // its toolbar button
    std::string what;                         // for the report
    std::function<void(AppState&)> before;    // the state it starts from
    std::vector<std::string> taps;            // rows tapped in turn; the last one opens
    std::string opens;                        // a row of what it opens
    std::string typed;                        // typed into the last row tapped, when not empty
};

// What the last tap opened, seen in the panel's rows: none missing, the first in view, and the
// last in view too or the tapped row at the head of the panel.
struct Seen {
    bool ok = false;
    std::string why;
};

Seen look(AppDriver& d, const std::set<std::string>& before, const Opener& o) {
    const Rects* rects = rectsOf(d);
    if (!rects) return {false, "the panel closed"};
    if (!rects->count(o.opens)) return {false, "nothing opened: no " + o.opens};
    const UIRect col = d.layout().panelColumn;
    std::optional<UIRect> first, last;
    for (const auto& [name, r] : *rects) {
        if (before.count(name) || r.h <= 0) continue;
        if (!first || r.y < first->y) first = r;
        if (!last || r.bottom() > last->bottom()) last = r;
    }
    if (!first) return {false, "no new rows"};
    const auto where = [&](const UIRect& r) {
        return std::to_string(r.y) + " .. " + std::to_string(r.bottom()) + " in " + std::to_string(col.y) + " .. " +
               std::to_string(col.bottom());
    };
    if (first->y < col.y - 0.5 || first->bottom() > col.bottom() + 0.5) return {false, "its first row out of view: " + where(*first)};
    if (last->bottom() <= col.bottom() + 0.5) return {true, ""};
    // Taller than the view: the tapped row at the head above it, or it from the head.
    const auto tapped = rects->find(o.taps.back());
    if (tapped != rects->end() && std::abs(tapped->second.y - col.y) <= 1) return {true, ""};
    if (first->y - col.y <= 40) return {true, ""};
    return {false, "its last row below the fold (" + where(*last) + ") with room above"};
}

std::vector<Opener> openers(const std::vector<std::string>& sources) {
    std::vector<Opener> out = {
        {"SRC", "OPEN FILE", [](AppState& a) { a.source = SourceType::wavFile; }, {"button:OPEN FILE"}, "browser:..", ""},
        {"REC", "BROWSE", {}, {"button:BROWSE"}, "button:USE FOLDER", ""},
        {"REC", "Continuous on", [](AppState& a) {
             a.recordingFormat = RecordingFormat::wav;
             a.continuousRecording = false;
         },
         {"row:Continuous"}, "row:Max Total", ""},
        {"REC", "BIQ chosen", [](AppState& a) { a.recordingFormat = RecordingFormat::wav; }, {"row:BIQ"}, "row:Profile", ""},
        {"IQout", "a refused address", [](AppState& a) {
             a.forwardEnabled = false;
             a.forwardTransport = ForwardTransport::udp;
         },
         {"row:IP"}, "error:\"not-an-address\" is not an IPv4 address", "not-an-address"},
        {"DEMOD", "a mode chosen after OFF", [](AppState& a) { a.demodMode = DemodMode::off; }, {"mode:AM"},
         "stepper:SLOPE", ""},
        {"DEMOD", "CW's pitch", [](AppState& a) { a.demodMode = DemodMode::usb; }, {"mode:CW"}, "stepper:PITCH", ""},
        {"MKR", "a marker's readout", {}, {"button:ALL OFF", "button:PEAK"}, "row:readout", ""},
        {"DISP", "the cursor line's colour", [](AppState& a) { a.cursorReadoutMode = CursorReadoutMode::box; },
         {"row:Cursor"}, "row:Cursor Color", ""},
    };
    // Each source's sub-panel, picked while another source is selected.
    for (const auto& name : sources) {
        const SourceType other = name == "source:IQ File (WAV/SigMF/.wv)" ? SourceType::tesmer : SourceType::wavFile;
        out.push_back({"SRC", name, [other](AppState& a) { a.source = other; }, {name}, name, ""});
    }
    return out;
}

TEST(PanelRevealE2E, WhatEachOpenerOpensIsInViewAtEveryWindowSize) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    // Every source of the list, read from the panel itself.
    std::vector<std::string> sources;
    ASSERT_TRUE(openPanel(d, "SRC"));
    for (const auto& [name, r] : *rectsOf(d))
        if (name.rfind("source:", 0) == 0) sources.push_back(name);
    ASSERT_GT(sources.size(), 10u);

    const WindowSize smallest = minimumWindowSize();
    SDL_SetWindowMinimumSize(d.app().window(), 1, 1);
    for (const auto& [w, h] : {std::pair{1400, 900}, std::pair{smallest.width, smallest.height}, std::pair{1280, 650}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ASSERT_TRUE(resizeTo(d, w, h));
        for (const Opener& o : openers(sources)) {
            SCOPED_TRACE(o.panel + ": " + o.what);
            // Closed first: each opener starts from its panel opened afresh, scrolled to the top.
            d.state().activePanel = std::nullopt;
            ASSERT_TRUE(runUntil(d, [&] { return shown(d) == nullptr; }));
            if (o.before) o.before(d.state());
            d.frames(2);
            ASSERT_TRUE(openPanel(d, o.panel));
            const auto rects = [&] { return rectsOf(d); };
            for (std::size_t k = 0; k + 1 < o.taps.size(); ++k) ASSERT_TRUE(bmtest::clickPanelRect(d, rects, o.taps[k]));
            std::set<std::string> before;
            for (const auto& entry : *rectsOf(d)) before.insert(entry.first);
            if (o.typed.empty()) {
                ASSERT_TRUE(bmtest::clickPanelRect(d, rects, o.taps.back())) << "no " << o.taps.back();
            } else {
                ASSERT_TRUE(bmtest::typeIntoPanelRow(d, rects, o.taps.back(), o.typed)) << "no " << o.taps.back();
            }
            // A source row is not new after its own tap: its sub-panel's rows are.
            if (o.opens == o.taps.back()) before.insert(o.taps.back());
            Opener checked = o;
            if (o.opens == o.taps.back()) {
                // The first row of the sub-panel that was not there before stands for it.
                checked.opens.clear();
                runUntil(d, [&] {
                    const Rects* r = rectsOf(d);
                    if (!r) return false;
                    for (const auto& [name, rect] : *r)
                        if (!before.count(name) && rect.h > 0) {
                            checked.opens = name;
                            return true;
                        }
                    return false;
                }, std::chrono::seconds(5));
                if (checked.opens.empty()) continue;  // the same rows for both sources: nothing opened
            }
            runUntil(d, [&] { return look(d, before, checked).ok; }, std::chrono::seconds(5));
            d.frames(2);  // and it stays there
            const Seen seen = look(d, before, checked);
            EXPECT_TRUE(seen.ok) << seen.why;
        }
    }
}

}  // namespace
}  // namespace bm
