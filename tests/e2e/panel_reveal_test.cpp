// What a panel opens is scrolled into view, in the whole program at 1400 x 900, at the smallest
// window the program allows and at 1280 x 650 (a 1280 x 720 screen less a title bar and a
// desktop's panel; the window's minimum is lowered here as a window manager may ignore it). Each
// opener is tapped where a person finds it (scrolled to the panel's foot when it lies below);
// what it opens must then show from its first row, as much of it as the panel holds, with the
// tapped row still in view at the head when not all of it fits. A pick among choices (formats,
// modes, transports) keeps the picked row where it was, so a quick second pick lands where it
// was aimed, at the panel's foot too; a source row shows its sub-panel through CONNECT, which is
// then clicked where it is. One wheel notch acts on one thing: over a stepper that takes the
// wheel it steps that value and the panel stays; anywhere else the panel scrolls and no setting
// changes. The "more" hint has a band of its own under the rows: no row is drawn where it is.
#include "app/application.h"
#include "files/file_fixtures.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "receiver_sim/receiver_sim.h"
#include "ui/function_panels/function_rows.h"
#include "ui/panels/panel_container.h"
#include "ui/panels/scroll_host.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "values/enum_traits.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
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

// Closes the open panel and waits until it has gone.
bool closePanel(AppDriver& d) {
    d.state().activePanel = std::nullopt;
    return runUntil(d, [&] { return shown(d) == nullptr; });
}

const PanelScrollHost& host(AppDriver& d) { return *d.app().mainWindow()->panels().scrollHost(); }

// The default window and the one the faults were seen at (below the smallest the program asks
// for: the minimum is lowered where these are used, as a window manager may ignore it).
const std::pair<int, int> kSizes[] = {{1400, 900}, {1229, 640}};

// Runs `check` with the window at its default size, then at the smallest the program allows.
void atDefaultAndSmallest(AppDriver& d, const std::function<void()>& check) {
    const WindowSize smallest = minimumWindowSize();
    for (const auto& [w, h] : {std::pair{1400, 900}, std::pair{smallest.width, smallest.height}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ASSERT_TRUE(resizeTo(d, w, h));
        check();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The band of the open panel a person sees: the column less the "more" hint's band at its foot
// while the panel overflows.
double viewBottom(AppDriver& d) {
    const PanelScrollHost* host = d.app().mainWindow()->panels().scrollHost();
    return host ? d.layout().panelColumn.y + host->model().rowsHeight() : d.layout().panelColumn.bottom();
}

bool inView(AppDriver& d, const UIRect& r) {
    return r.h > 0 && r.y >= d.layout().panelColumn.y - 0.5 && r.bottom() <= viewBottom(d) + 0.5;
}

std::string span(const UIRect& r) { return std::to_string(r.y) + " .. " + std::to_string(r.bottom()); }

struct Opener {
    std::string panel;                        // its toolbar button
    std::string what;                         // for the report
    std::function<void(AppState&)> before;    // the state it starts from
    std::vector<std::string> taps;            // rows tapped in turn; the last one opens
    std::string opens;                        // a row of what it opens
    std::string typed;                        // typed into the last row tapped, when not empty
    std::string action = {};                  // the action of what it opens (a sub-panel's CONNECT)
};

// What the last tap opened, seen in the panel's rows: none missing, the first in view, and the
// last in view too or the tapped row at the head of the panel. A sub-panel's action is in view,
// and its first row too unless the two do not fit in the view together.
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
    if (const auto a = o.action.empty() ? rects->end() : rects->find(o.action); a != rects->end()) {
        if (!inView(d, a->second)) return {false, "its action out of view: " + span(a->second)};
        if (a->second.bottom() - first->y > viewBottom(d) - col.y) return {true, ""};
    }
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
        {"IQout", "a refused address", [](AppState& a) {
             a.forwardEnabled = false;
             a.forwardTransport = ForwardTransport::udp;
         },
         {"row:IP"}, "error:\"not-an-address\" is not an IPv4 address", "not-an-address"},
        {"MKR", "a marker's readout", {}, {"button:ALL OFF", "button:PEAK"}, "row:readout", ""},
        {"DISP", "the cursor line's colour", [](AppState& a) { a.cursorReadoutMode = CursorReadoutMode::box; },
         {"row:Cursor"}, "row:Cursor Color", ""},
    };
    // Each source's sub-panel, picked while another source is selected.
    for (const auto& name : sources) {
        const SourceType other = name == "source:IQ File (WAV/SigMF/.wv)" ? SourceType::tesmer : SourceType::wavFile;
        out.push_back({"SRC", name, [other](AppState& a) { a.source = other; }, {name}, name, "", "button:connect"});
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
            ASSERT_TRUE(closePanel(d));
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


struct Pick {
    std::string row;
    std::function<bool(const AppState&)> chosen;
};

struct Choices {
    std::string panel;
    std::function<void(AppState&)> before;
    std::vector<Pick> picks;  // in turn, each aimed where the panel showed it when it opened
};

std::vector<Choices> choiceLists() {
    const auto format = [](RecordingFormat f) { return [f](const AppState& a) { return a.recordingFormat.get() == f; }; };
    const auto mode = [](DemodMode m) { return [m](const AppState& a) { return a.demodMode.get() == m; }; };
    const auto transport = [](ForwardTransport t) { return [t](const AppState& a) { return a.forwardTransport.get() == t; }; };
    return {
        {"REC", [](AppState& a) { a.recordingFormat = RecordingFormat::wav; },
         {{"row:BIQ", format(RecordingFormat::biq)},
          {"row:strf", format(RecordingFormat::strf)},
          {"row:SIGPROC", format(RecordingFormat::sigproc)},
          {"row:BIQ", format(RecordingFormat::biq)},
          {"row:WAV", format(RecordingFormat::wav)}}},
        {"DEMOD", [](AppState& a) { a.demodMode = DemodMode::off; },
         {{"mode:AM", mode(DemodMode::am)}, {"mode:CW", mode(DemodMode::cw)}, {"mode:OFF", mode(DemodMode::off)},
          {"mode:USB", mode(DemodMode::usb)}}},
        {"IQout", [](AppState& a) {
             a.forwardEnabled = false;
             a.forwardTransport = ForwardTransport::udp;
         },
         {{"button:ZMQ", transport(ForwardTransport::zmq)}, {"button:UDP", transport(ForwardTransport::udp)},
          {"button:ZMQ", transport(ForwardTransport::zmq)}}},
    };
}

TEST(PanelRevealE2E, APickAmongChoicesLeavesTheListUnderThePointer) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    atDefaultAndSmallest(d, [&] {
        for (const Choices& list : choiceLists()) {
            SCOPED_TRACE(list.panel);
            ASSERT_TRUE(closePanel(d));
            list.before(d.state());
            d.frames(2);
            ASSERT_TRUE(openPanel(d, list.panel));
            // Each pick is aimed where its row was seen before the pick ahead of it; only a row
            // not in view then is scrolled to first, as a person does.
            const auto rects = [&] { return rectsOf(d); };
            Rects seen = *rectsOf(d);
            for (const Pick& p : list.picks) {
                SCOPED_TRACE(p.row);
                ASSERT_TRUE(seen.count(p.row)) << "no " << p.row;
                if (!inView(d, seen.at(p.row))) {
                    ASSERT_TRUE(bmtest::scrollPanelTo(d, rects, p.row));
                    seen = *rectsOf(d);
                }
                const UIRect aim = seen.at(p.row);
                ASSERT_TRUE(inView(d, aim)) << p.row << ": " << span(aim);
                d.click(aim.x + aim.w / 2, aim.y + aim.h / 2);
                EXPECT_TRUE(p.chosen(d.state())) << "the pick landed elsewhere";
                d.frames(3);  // what the pick shows has come, and any scroll it made
                const Rects* now = rectsOf(d);
                ASSERT_TRUE(now && now->count(p.row));
                EXPECT_EQ(now->at(p.row).y, aim.y) << "the picked row moved from under the pointer";
            }
        }
    });
}

// Scrolls the open panel with the wheel (on the scroll bar's strip, where no row takes it) until
// its rows stop moving: `down` to its foot, else to its head.
void scrollToEnd(AppDriver& d, bool down) {
    const UIRect col = d.layout().panelColumn;
    for (int k = 0; k < 40; ++k) {
        const Rects before = *rectsOf(d);
        d.wheel(col.right() - 3, col.y + col.h / 2, down ? -1.0f : 1.0f);
        d.frames(2);
        if (*rectsOf(d) == before) return;
    }
}

// A pick at the foot of a panel that takes rows away below it: the tapped row stays where the
// pointer found it, so a second pick a moment later where the next row was seen picks that row.
TEST(PanelRevealE2E, APickAtThePanelsFootKeepsTheTappedRowUnderThePointer) {
    const auto format = [](RecordingFormat f) { return [f](const AppState& a) { return a.recordingFormat.get() == f; }; };
    const auto mode = [](DemodMode m) { return [m](const AppState& a) { return a.demodMode.get() == m; }; };
    const std::vector<Choices> lists = {
        // strf takes SigMF's rows away; SIGPROC is the row below it.
        {"REC", [](AppState& a) { a.recordingFormat = RecordingFormat::sigmf; },
         {{"row:strf", format(RecordingFormat::strf)}, {"row:SIGPROC", format(RecordingFormat::sigproc)}}},
        // OFF takes every row below the grid away; NFM begins OFF's row of the grid.
        {"DEMOD", [](AppState& a) { a.demodMode = DemodMode::wfm; },
         {{"mode:OFF", mode(DemodMode::off)}, {"mode:NFM", mode(DemodMode::nfm)}}},
    };
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    SDL_SetWindowMinimumSize(d.app().window(), 1, 1);
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ASSERT_TRUE(resizeTo(d, w, h));
        for (const Choices& list : lists) {
            SCOPED_TRACE(list.panel);
            ASSERT_TRUE(closePanel(d));
            list.before(d.state());
            d.frames(2);
            ASSERT_TRUE(openPanel(d, list.panel));
            // At the foot, or as near it as leaves the first pick in view.
            scrollToEnd(d, true);
            ASSERT_TRUE(bmtest::scrollPanelTo(d, [&] { return rectsOf(d); }, list.picks[0].row));
            const Rects seen = *rectsOf(d);
            const UIRect first = seen.at(list.picks[0].row), second = seen.at(list.picks[1].row);
            ASSERT_TRUE(inView(d, first) && inView(d, second)) << span(first) << ", " << span(second);
            d.click(first.x + first.w / 2, first.y + first.h / 2);
            ASSERT_TRUE(list.picks[0].chosen(d.state()));
            // A quarter of a second, as a person takes to move to the next row.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            while (std::chrono::steady_clock::now() < until) {
                d.frames(1);
                ASSERT_TRUE(rectsOf(d) && rectsOf(d)->count(list.picks[0].row));
                ASSERT_EQ(rectsOf(d)->at(list.picks[0].row).y, first.y) << "the picked row moved from under the pointer";
            }
            d.click(second.x + second.w / 2, second.y + second.h / 2);
            EXPECT_TRUE(list.picks[1].chosen(d.state())) << "the second pick landed elsewhere";
        }
    }
}

// The README's walkthrough: pick a network receiver in SRC, type the simulator's address, press
// CONNECT, all where the panel shows them after the pick, without a scroll.
TEST(PanelRevealE2E, ASourceRowShowsItsSubPanelThroughConnect) {
    struct Receiver {
        SourceType source;
        sim::SimModel model;
    };
    const Receiver receivers[] = {{SourceType::tesmer, sim::SimModel::tesmer}, {SourceType::pavlix, sim::SimModel::pavlix}};
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    atDefaultAndSmallest(d, [&] {
        for (const Receiver& r : receivers) {
            const std::string name(displayName(r.source));
            SCOPED_TRACE(name);
            sim::ReceiverSimConfig c;
            c.model = r.model;
            sim::ReceiverSim rx(c);
            ASSERT_TRUE(rx.start());
            ASSERT_TRUE(closePanel(d));
            ASSERT_TRUE(openPanel(d, "SRC"));
            const auto rects = [&] { return rectsOf(d); };
            ASSERT_TRUE(bmtest::clickPanelRect(d, rects, "source:" + name));
            ASSERT_EQ(d.state().source.get(), r.source);
            d.frames(3);
            const Rects* now = rectsOf(d);
            ASSERT_TRUE(now && now->count("row:Address") && now->count("button:connect"));
            EXPECT_TRUE(inView(d, now->at("row:Address"))) << "Address: " << span(now->at("row:Address"));
            ASSERT_TRUE(inView(d, now->at("button:connect"))) << "CONNECT: " << span(now->at("button:connect"));
            // Typed where it is: the row is in view, so this scrolls nothing.
            ASSERT_TRUE(bmtest::typeIntoPanelRow(d, rects, "row:Address", "127.0.0.1:" + std::to_string(rx.port())));
            now = rectsOf(d);
            ASSERT_TRUE(now && now->count("button:connect"));
            const UIRect connect = now->at("button:connect");
            ASSERT_TRUE(inView(d, connect)) << "CONNECT after the address: " << span(connect);
            d.click(connect.x + connect.w / 2, connect.y + connect.h / 2);
            const auto& state = *d.state().connectionStateOf(r.source);
            EXPECT_TRUE(runUntil(d, [&] { return state.get() == TesmerConnectionState::streaming(); }, std::chrono::seconds(30)))
                << state.get().description();
        }
    });
}


// The steppers that take the wheel, with the saved setting each writes (DEMOD on WFM).
struct WheelStepper {
    std::string row;
    std::string key;
    double step, lo, hi;
};
const WheelStepper kSteppers[] = {{"stepper:LO", "demodLoCut_WFM", 5000, -200000, -50000},
                                  {"stepper:HI", "demodHiCut_WFM", 5000, 50000, 200000},
                                  {"stepper:THRESH", "demodAGCThreshold", 5, -160, 0},
                                  {"stepper:SLOPE", "demodAGCSlope", 1, 0, 10}};

const WheelStepper* stepperAt(const Rects& rows, double x, double y) {
    for (const WheelStepper& s : kSteppers)
        if (const auto r = rows.find(s.row); r != rows.end() && r->second.contains(x, y)) return &s;
    return nullptr;
}

// The saved settings that differ between two saves.
std::set<std::string> changed(const nlohmann::json& a, const nlohmann::json& b) {
    std::set<std::string> out;
    for (const auto& [k, v] : a.items())
        if (!b.contains(k) || b[k] != v) out.insert(k);
    for (const auto& [k, v] : b.items())
        if (!a.contains(k)) out.insert(k);
    return out;
}

// How far the panel's rows moved: the topmost row seen both times.
double moved(const Rects& before, const Rects& after) {
    std::optional<UIRect> top;
    for (const auto& [name, r] : before)
        if (r.h > 0 && after.count(name) && (!top || r.y < top->y)) top = r;
    if (!top) return 0;
    for (const auto& [name, r] : before)
        if (r == *top) return after.at(name).y - r.y;
    return 0;
}

// Whether a notch in `down`'s direction has anything to scroll to.
bool canScroll(AppDriver& d, bool down) {
    const ScrollHostModel& m = host(d).model();
    return down ? m.offset + m.contentHeight > m.rowsHeight() + 0.5 : m.offset < -0.5;
}

// One notch at (x, y) and what it did: to the rows and to the saved settings.
struct Notch {
    const WheelStepper* stepper;  // the stepper under the pointer, if any
    bool couldScroll;
    double moved;
    nlohmann::json before, after;
};

Notch notch(AppDriver& d, double x, double y, bool down) {
    d.moveTo(x, y);
    const Rects rows = *rectsOf(d);
    Notch n{stepperAt(rows, x, y), canScroll(d, down), 0, d.savedSettings(), {}};
    d.wheel(x, y, down ? -1.0f : 1.0f);
    d.frames(2);
    n.moved = moved(rows, *rectsOf(d));
    n.after = d.savedSettings();
    return n;
}

std::string where(double x, double y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

// Checks one notch by the rule; `expected` follows what the steps should have saved.
void check(const Notch& n, bool down, nlohmann::json& expected, const std::string& at) {
    const std::set<std::string> diff = changed(n.before, n.after);
    if (n.stepper) {
        SCOPED_TRACE(n.stepper->row + " at " + at);
        EXPECT_EQ(n.moved, 0) << "the panel scrolled with a stepper's notch";
        const double was = n.before[n.stepper->key].get<double>();
        const double now = std::clamp(was + (down ? -n.stepper->step : n.stepper->step), n.stepper->lo, n.stepper->hi);
        EXPECT_EQ(diff, now == was ? std::set<std::string>{} : std::set<std::string>{n.stepper->key})
            << "the notch did not step the value under it";
        expected[n.stepper->key] = now;
        return;
    }
    SCOPED_TRACE("at " + at);
    EXPECT_TRUE(diff.empty()) << "a notch off every stepper changed " << *diff.begin();
    if (n.couldScroll) {
        EXPECT_NE(n.moved, 0) << "the panel did not scroll";
    } else {
        EXPECT_EQ(n.moved, 0);
    }
}

TEST(PanelRevealE2E, ANotchOverAStepperStepsItAndElsewhereScrollsThePanel) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(3);
    SDL_SetWindowMinimumSize(d.app().window(), 1, 1);
    // WFM picked as a person does, with its passband.
    ASSERT_TRUE(openPanel(d, "DEMOD"));
    ASSERT_TRUE(bmtest::clickPanelRect(d, [&] { return rectsOf(d); }, "mode:WFM"));
    ASSERT_EQ(d.state().demodMode.get(), DemodMode::wfm);
    const nlohmann::json initial = d.savedSettings();
    ASSERT_EQ(initial["demodLoCut_WFM"].get<double>(), -100000);
    ASSERT_EQ(initial["demodHiCut_WFM"].get<double>(), 100000);
    nlohmann::json expected = initial;
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ASSERT_TRUE(resizeTo(d, w, h));
        for (SettingsPanel p : allCases<SettingsPanel>()) {
            SCOPED_TRACE(std::string(rawValue(p)));
            ASSERT_TRUE(closePanel(d));
            ASSERT_TRUE(openPanel(d, std::string(rawValue(p))));
            // Down the panel to its foot and back up to its head, the pointer somewhere else on
            // the rows at every notch.
            const UIRect col = d.layout().panelColumn;
            int k = 0;
            for (bool down : {true, false}) {
                for (int extra = 0; extra < 2 && k < 120; ++k) {
                    const double rows = host(d).model().rowsHeight();
                    const double x = col.x + 20 + std::fmod(k * 57.0, col.w - 30);
                    const double y = col.y + 8 + std::fmod(k * 41.0, rows - 16);
                    const Notch n = notch(d, x, y, down);
                    check(n, down, expected, where(x, y));
                    if (!n.couldScroll && !n.stepper) ++extra;
                }
            }
            if (p != SettingsPanel::demod) continue;
            // Each stepper, and beside it on its own row.
            for (const WheelStepper& s : kSteppers) {
                SCOPED_TRACE(s.row);
                const auto r = bmtest::scrollPanelTo(d, [&] { return rectsOf(d); }, s.row);
                ASSERT_TRUE(r);
                const Notch on = notch(d, r->x + r->w / 2, r->y + r->h / 2, true);
                ASSERT_NE(on.stepper, nullptr);
                check(on, true, expected, where(r->x + r->w / 2, r->y + r->h / 2));
                const UIRect now = rectsOf(d)->at(s.row);
                check(notch(d, col.right() - 30, now.y + now.h / 2, true), true, expected,
                      where(col.right() - 30, now.y + now.h / 2));
            }
        }
    }
    // What was saved at exit: the stepped values, nothing else.
    const nlohmann::json saved = d.savedSettings();
    EXPECT_EQ(changed(expected, saved), std::set<std::string>{});
    for (const WheelStepper& s : kSteppers)
        EXPECT_EQ(saved[s.key], expected[s.key]) << s.key << " was " << initial[s.key];
}

// The band at the foot of the column under the rows: nothing but the hint's text is drawn in it.
struct Band {
    int rowPixels = 0;   // bright pixels left and right of the hint's text
    int hintPixels = 0;  // the text's own
};

Band band(AppDriver& d) {
    const UIRect col = d.layout().panelColumn;
    const bmtest::Image img = d.capture();
    Band b;
    const double mid = col.x + col.w / 2;
    for (double y = col.bottom() - ScrollHostModel::hintBand + 0.5; y < col.bottom(); y += 1)
        for (double x = col.x + 2.5; x < col.right() - 8; x += 1) {
            const std::uint8_t* p = img.at(x, y);
            if (std::max({p[0], p[1], p[2]}) < 70) continue;
            (std::abs(x - mid) < 30 ? b.hintPixels : b.rowPixels)++;
        }
    return b;
}

int redPixels(AppDriver& d, const UIRect& r) {
    const bmtest::Image img = d.capture();
    int n = 0;
    for (double y = r.y + 0.5; y < r.bottom(); y += 1)
        for (double x = r.x + 0.5; x < r.right(); x += 1) {
            const std::uint8_t* p = img.at(x, y);
            if (p[0] > 150 && p[1] < 90 && p[2] < 90) ++n;
        }
    return n;
}

TEST(PanelRevealE2E, TheMoreHintLiesUnderTheRowsNotOverThem) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    namespace fs = std::filesystem;
    const fs::path home = d.home();
    bmtest::writeBytes(home / "tone.wav", bmtest::auxiWav(48000, 7.1e6, bmtest::iqPattern(12000)));
    bmtest::writeText(home / "damaged.wav", "not a recording at all");
    d.frames(3);
    SDL_SetWindowMinimumSize(d.app().window(), 1, 1);
    const auto src = [&] { return rectsOf(d); };
    for (const auto& [w, h] : kSizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        ASSERT_TRUE(resizeTo(d, w, h));
        // The list of sources, its foot under the hint.
        d.state().source = SourceType::testSignal;
        ASSERT_TRUE(closePanel(d));
        ASSERT_TRUE(openPanel(d, "SRC"));
        ASSERT_TRUE(host(d).model().hintShown());
        ASSERT_TRUE(host(d).model().overflowing());
        Band b = band(d);
        EXPECT_EQ(b.rowPixels, 0) << "a row drawn in the hint's band";
        EXPECT_GT(b.hintPixels, 0) << "no hint";

        // A recording opened: its file's rows and PLAY at the foot.
        ASSERT_TRUE(bmtest::clickPanelRect(d, src, "source:IQ File (WAV/SigMF/.wv)"));
        ASSERT_TRUE(bmtest::clickPanelRect(d, src, "button:OPEN FILE"));
        ASSERT_TRUE(bmtest::clickPanelRect(d, src, "browser:tone.wav"));
        ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
        d.frames(5);
        ASSERT_TRUE(host(d).model().overflowing());
        EXPECT_EQ(band(d).rowPixels, 0) << "a row drawn in the hint's band";

        // A damaged one: its error line is shown whole, above the band.
        ASSERT_TRUE(bmtest::clickPanelRect(d, src, "button:OPEN FILE"));
        ASSERT_TRUE(bmtest::clickPanelRect(d, src, "browser:damaged.wav"));
        ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get().kind() == WAVPlaybackState::Kind::error; }));
        d.frames(5);
        ASSERT_TRUE(rectsOf(d)->count("error"));
        const UIRect error = rectsOf(d)->at("error");
        const UIRect col = d.layout().panelColumn;
        EXPECT_GE(error.y, col.y);
        EXPECT_LE(error.bottom(), col.bottom() - ScrollHostModel::hintBand);
        EXPECT_GT(redPixels(d, error), 20) << "the error line is not to be read";
        ASSERT_TRUE(host(d).model().overflowing());
        EXPECT_EQ(band(d).rowPixels, 0) << "a row drawn in the hint's band";
        bmtest::keep(d.capture(), ("hint-" + std::to_string(w)).c_str());
    }
}

}  // namespace
}  // namespace bm
