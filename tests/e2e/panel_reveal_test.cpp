// What a panel opens is scrolled into view, in the whole program at 1400 x 900, at the smallest
// window the program allows and at 1280 x 650 (a 1280 x 720 screen less a title bar and a
// desktop's panel; the window's minimum is lowered here as a window manager may ignore it). Each
// opener is tapped where a person finds it (scrolled to the panel's foot when it lies below);
// what it opens must then show from its first row, as much of it as the panel holds, with the
// tapped row still in view at the head when not all of it fits. A pick among choices (formats,
// modes, transports) moves nothing, so a quick second pick lands where it was aimed; a source row
// shows its sub-panel through CONNECT, which is then clicked where it is.
#include "app/application.h"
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

// Closes the open panel and waits until it has gone.
bool closePanel(AppDriver& d) {
    d.state().activePanel = std::nullopt;
    return runUntil(d, [&] { return shown(d) == nullptr; });
}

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

// The band of the open panel a person sees: the column less the "more" hint at its foot while
// it is shown.
double viewBottom(AppDriver& d) {
    const PanelScrollHost* host = d.app().mainWindow()->panels().scrollHost();
    const bool hint = host && host->model().hintShown();
    return d.layout().panelColumn.bottom() - (hint ? PanelScrollHost::hintLineHeight : 0);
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

}  // namespace
}  // namespace bm
