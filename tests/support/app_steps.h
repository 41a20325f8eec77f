#pragma once
// Steps the end-to-end tests share on top of AppDriver: waiting for a condition over frames,
// keeping a screenshot for a person, and working the panels (the source panel above all) as a user
// does: tapping rows and typing into them.

#include "state/settings_enums.h"
#include "support/app_driver.h"
#include "ui/panels/ui_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace bm {
class FrontPanel;
class SourcePanel;
struct WindowLayout;
}  // namespace bm

namespace bmtest {

// Runs frames until `done` holds or `limit` passes; the last answer of `done`.
bool runUntil(AppDriver& d, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs frames until the open panel has slid fully in and `shown` (when given) holds. The slide
// takes 0.2 s of clock time, which a frame count does not give where frames are drawn fast, and
// clicks on a sliding panel miss their rows.
bool waitForSlideIn(AppDriver& d, const std::function<bool()>& shown = {});

// Clicks the tab of the display mode (when the source offers it) and runs three frames; true
// when the mode is shown.
bool clickTab(AppDriver& d, bm::DisplayMode mode);

// Clicks the toolbar button with this label as a person would: where the column is cut, it is
// first scrolled with the wheel until the button is shown. True once the button was clicked.
bool clickToolbarButton(AppDriver& d, std::string_view label);

// Saves the picture as NAME.png in $BM_SHOT_DIR when that is set.
void keep(const Image& img, const char* name);

// The pixels of `shot`, the frame just drawn by parts, that differ from the same frame drawn
// whole, and where the first one is (in pixels); every pixel when the two differ in size.
struct FrameDifference {
    std::size_t pixels = 0;
    int x = -1, y = -1;
};
FrameDifference differenceFromWhole(AppDriver& d, const Image& shot);

// The source panel while it is the open panel, else null.
bm::SourcePanel* sourcePanel(AppDriver& d);
// Opens SRC from the toolbar, puts the pointer on the panel at once (a panel the pointer has
// left closes itself after 3 s) and waits until it stops sliding, so clicks land on its rows.
bm::SourcePanel* openSourcePanel(AppDriver& d);
// The source panel open and staying open: one already open may be on its way out (CONNECT
// closes it, and so does the pointer away from it for 3 s), so the pointer is put on it and,
// once it has slid fully in or out, it is opened again when it went.
bm::SourcePanel* showSourcePanel(AppDriver& d);
// Puts the pointer on the open panel and waits until it has slid fully in and its rectangles
// stop moving (how many frames a slide takes depends on how fast frames are drawn). `rects()` is
// null once the panel is gone.
void settlePanel(AppDriver& d, const std::function<const std::map<std::string, bm::UIRect>*()>& rects);
// Scrolls the open panel until the named rectangle of `rects()` is inside its column: where it
// then is, or none when there is no such rectangle.
std::optional<bm::UIRect> scrollPanelTo(AppDriver& d, const std::function<const std::map<std::string, bm::UIRect>*()>& rects,
                                        const std::string& key);
// Scrolls the open panel until the named rectangle of `rects()` is inside its column, then clicks
// its middle (or `fromRight` points left of its right edge). False when there is no such rectangle.
bool clickPanelRect(AppDriver& d, const std::function<const std::map<std::string, bm::UIRect>*()>& rects,
                    const std::string& key, double fromRight = -1);
// The same for the source panel's rows.
bool clickSourceRow(AppDriver& d, const std::string& key, double fromRight = -1);

// Replaces the text of the field just opened for editing: End, the old text erased, `text`, Enter.
void typeInto(AppDriver& d, const std::string& text);
// Opens the named row of the open panel on its value (a click `fromRight` points left of its
// right edge) and replaces its text. False when there is no such row.
bool typeIntoPanelRow(AppDriver& d, const std::function<const std::map<std::string, bm::UIRect>*()>& rects,
                      const std::string& key, const std::string& text, double fromRight = 20);
// The same for the source panel's rows.
bool typeIntoSourceRow(AppDriver& d, const std::string& key, const std::string& text);

// Saved settings with the VITA-49 listener selected on `port` at 1 MS/s, tuned to 100 MHz, and AM
// saved on 100.1 MHz: a program that demodulates a sender's tone as soon as it listens.
nlohmann::json listenerWithAMSaved(std::uint16_t port);
// LISTEN in the source panel, then frames until the listener streams. Its first start makes the
// ring (seconds of samples) off the main thread: a while on a loaded machine.
bool startListener(AppDriver& d);

// The middle of a front-panel button, in window points: `row` 0 is the function row (RECORD,
// IQout, AUTO SCALE), 1 the transport row (RUN, PAUSE, STOP); `index` 0 … 2 from the left.
std::pair<double, double> frontPanelButton(AppDriver& d, int row, int index);

// True while a front-panel button is lit: filled with its colour just inside its left edge, where
// no text is drawn (an unlit button shows the dark panel there, inside its outline).
bool frontPanelButtonLit(AppDriver& d, int row, int index);

// The window's front panel, null while it has none.
bm::FrontPanel* frontPanel(AppDriver& d);
// Red pixels of the caption line under the transport row, where a press that started nothing
// says why.
int redUnderTheButtons(AppDriver& d);

// A digit cell of the front panel's tuned (54 pt) or span (44 pt) readout, in window points.
bm::UIRect digitCell(const bm::WindowLayout& l, bool span, int index);

}  // namespace bmtest
