/*
 * Turns what a user would do, such as changing tab, opening a panel, clicking a row or filling a
 * field, into AppDriver calls. Targets are looked up from the program's own layout shortly before
 * they are used, because panels slide and scroll between frames. The panel steps build on each
 * other: settlePanel() waits until movement ends, scrollPanelTo() brings a row into view,
 * clickPanelRect() clicks it and typeInto() fills the field. Failure comes back as false, null or
 * an empty optional, not as a test assertion, so callers have to check the result.
 */
#include "support/app_steps.h"

#include "app/application.h"
#include "state/app_state.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/panels/panel_container.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/tab_bar.h"
#include "ui/window/toolbar.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

namespace bmtest {

using bm::UIRect;

// Runs a frame before each check and sleeps briefly after it, which gives other threads time to
// work. The last check after the limit means a limit of zero still evaluates `done` once, without
// a frame.
bool runUntil(AppDriver& d, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        d.frames(1);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// An empty `shown` is allowed and leaves only the slide to wait for; 1.0 is the panel fully in
// place.
bool waitForSlideIn(AppDriver& d, const std::function<bool()>& shown) {
    return runUntil(d, [&] { return (!shown || shown()) && d.app().mainWindow()->panels().slide() >= 1.0; });
}

// Does nothing unless BM_SHOT_DIR is set. The folder must already exist, since writing the picture
// does not create it.
void keep(const Image& img, const char* name) {
    if (const char* dir = std::getenv("BM_SHOT_DIR")) AppDriver::savePNG(img, std::string(dir) + "/" + name + ".png");
}

FrameDifference differenceFromWhole(AppDriver& d, const Image& shot) {
    const std::vector<std::uint8_t> whole = d.app().redrawLastFrameInFull();
    // Pictures of different size cannot be compared, so the result is one more than the shot's
    // pixel count, a number no real comparison can reach.
    if (whole.size() != shot.rgba.size()) return {shot.rgba.size() / 4 + 1};
    FrameDifference out;
    // Steps over four bytes a pixel and ignores alpha. Only the first difference sets the
    // position: at a width of 800, byte 6440 is pixel 1610, which is x 10, y 2.
    for (std::size_t i = 0; i < whole.size(); i += 4)
        if (whole[i] != shot.rgba[i] || whole[i + 1] != shot.rgba[i + 1] || whole[i + 2] != shot.rgba[i + 2])
            if (!out.pixels++) out.x = static_cast<int>(i / 4) % shot.width, out.y = static_cast<int>(i / 4) / shot.width;
    return out;
}

// The demodulator sits 100 kHz above the centre, well inside the 500 kHz that a rate of 1 MS/s
// gives on either side.
nlohmann::json listenerWithAMSaved(std::uint16_t port) {
    return {{"settingsSaved", true},
            {"source", "VRT Receiver"},
            {"vrtListenPort", port},
            {"vrtManualSampleRate", 1'000'000.0},
            {"centerFrequency", 100'000'000.0},
            {"demodFrequency", 100'100'000.0},
            {"demodMode", "AM"}};
}

bool startListener(AppDriver& d) {
    // The order matters: the connect row can be clicked only once the panel is open.
    if (!openSourcePanel(d) || !clickSourceRow(d, "button:connect")) return false;
    return runUntil(d, [&] { return d.state().vrtConnectionState.get() == bm::TesmerConnectionState::streaming(); },
                    std::chrono::seconds(60));
}

// Null when the panel column shows another view or none, which other steps use as the test for an
// open source panel.
bm::SourcePanel* sourcePanel(AppDriver& d) {
    return dynamic_cast<bm::SourcePanel*>(d.app().mainWindow()->panels().view());
}

// True only if the mode really changed after the click; a mode without a cell gives false.
bool clickTab(AppDriver& d, bm::DisplayMode mode) {
    for (const auto& c : bm::TabBar::cells(d.layout().tabBar, d.state()))
        if (c.mode == mode) {
            d.click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
            d.frames(3);
            return d.state().displayMode.get() == mode;
        }
    return false;
}

bool clickToolbarButton(AppDriver& d, std::string_view label) {
    // A notch moves the column a button; a button is shown only whole and clear of the cues.
    for (int tries = 0; tries < 40; ++tries) {
        // Fetched anew on each try, because every wheel notch moves the buttons.
        const bm::UIRect bar = d.layout().toolbar;
        const auto buttons = bm::Toolbar::buttons(d.state(), bar, false, d.app().mainWindow()->toolbar().first);
        const auto b = std::find_if(buttons.begin(), buttons.end(), [&](const auto& x) { return x.label == label; });
        if (b == buttons.end()) return false;
        if (b->shown) {
            d.click(b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2);
            return true;
        }
        // A button above the top of the bar needs a turn up, any other hidden one a turn down.
        // After 40 tries the search gives up.
        d.wheel(bar.x + bar.w / 2, bar.y + bar.h / 2, b->rect.y < bar.y ? 1.0f : -1.0f);
        d.frames(2);
    }
    return false;
}

bm::SourcePanel* openSourcePanel(AppDriver& d) {
    // The result is ignored, since what counts is whether the panel appears within the 120 frames
    // that follow.
    clickToolbarButton(d, "SRC");
    for (int i = 0; i < 120 && !sourcePanel(d); ++i) d.frames(1);
    if (!sourcePanel(d)) return nullptr;
    // The lambda looks the panel up at each call, so a panel that closes meanwhile gives null and
    // not a dangling pointer.
    settlePanel(d, [&]() -> const std::map<std::string, UIRect>* {
        bm::SourcePanel* p = sourcePanel(d);
        return p ? &p->hitRects() : nullptr;
    });
    return sourcePanel(d);
}

bm::SourcePanel* showSourcePanel(AppDriver& d) {
    if (sourcePanel(d))
        settlePanel(d, [&]() -> const std::map<std::string, UIRect>* {
            bm::SourcePanel* p = sourcePanel(d);
            return p ? &p->hitRects() : nullptr;
        });
    // Looked up again because settling runs frames, during which the panel may have closed.
    return sourcePanel(d) ? sourcePanel(d) : openSourcePanel(d);
}

void settlePanel(AppDriver& d, const std::function<const std::map<std::string, UIRect>*()>& rects) {
    const UIRect col = d.layout().panelColumn;
    d.moveTo(col.x + col.w / 2, col.y + col.h / 2);
    // The slide first: on a loaded machine the rectangles can stay put for a few frames while
    // the panel is still mostly out of the window, and a click there would miss it.
    runUntil(d, [&] { return !rects() || d.app().mainWindow()->panels().slide() >= 1.0; });
    // The first entry of the map stands for the whole panel, as its rows move together. No
    // rectangles at all give an empty one.
    auto firstRect = [&] {
        const auto* all = rects();
        return !all || all->empty() ? UIRect{} : all->begin()->second;
    };
    UIRect last = firstRect();
    // Ends after three frames in a row without movement, or after 200 frames. With y at 40, 30,
    // 30, 30, 30 the first step resets the count and the next three complete it.
    for (int still = 0, i = 0; still < 3 && i < 200 && rects(); ++i) {
        d.frames(1);
        if (!rects()) break;
        const UIRect now = firstRect();
        still = now.x == last.x && now.y == last.y ? still + 1 : 0;
        last = now;
    }
}

std::optional<UIRect> scrollPanelTo(AppDriver& d, const std::function<const std::map<std::string, UIRect>*()>& rects,
                                    const std::string& key) {
    const UIRect col = d.layout().panelColumn;
    for (int tries = 0;; ++tries) {
        const auto* all = rects();
        if (!all) return std::nullopt;
        const auto it = all->find(key);
        if (it == all->end()) return std::nullopt;
        const UIRect r = it->second;
        // The rows are seen above the "more" hint's band, which takes no click.
        const bm::PanelScrollHost* host = d.app().mainWindow()->panels().scrollHost();
        const double bottom = host ? col.y + host->model().rowsHeight() : col.bottom();
        // The middle of the row must be at least 6 points inside the visible part. With the column
        // from 100 to 500 that is 106 to 494, so a row centred at 510 is below and the wheel turns
        // down.
        const bool below = r.y + r.h / 2 > bottom - 6, above = r.y + r.h / 2 < col.y + 6;
        if (!below && !above) return r;
        // Tested after the visibility check, so the position reached by the 60th notch still
        // counts.
        if (tries == 60) return std::nullopt;
        // On the scroll bar's strip, where no row takes the wheel (a stepper would step).
        d.wheel(col.right() - 3, col.y + col.h / 2, below ? -1.0f : 1.0f);
        d.frames(2);
    }
}

// A negative `fromRight` clicks the middle of the row; otherwise it is the distance from the right
// edge. For a row at x 20 and 200 wide, 15 clicks at x 205.
bool clickPanelRect(AppDriver& d, const std::function<const std::map<std::string, UIRect>*()>& rects,
                    const std::string& key, double fromRight) {
    const auto r = scrollPanelTo(d, rects, key);
    if (!r) return false;
    d.click(fromRight < 0 ? r->x + r->w / 2 : r->right() - fromRight, r->y + r->h / 2);
    d.frames(2);
    return true;
}

namespace {

const std::map<std::string, UIRect>* sourceRects(AppDriver& d) {
    auto* p = sourcePanel(d);
    return p ? &p->hitRects() : nullptr;
}

}  // namespace

bool clickSourceRow(AppDriver& d, const std::string& key, double fromRight) {
    return clickPanelRect(d, [&] { return sourceRects(d); }, key, fromRight);
}

// The field must already have the focus. Going to the end first lets the backspaces remove all of
// the old text, and Return finishes the entry.
void typeInto(AppDriver& d, const std::string& text) {
    d.frames(2);
    d.key(SDLK_END);
    // More than the longest text a field holds (an address with its port, a path segment).
    for (int i = 0; i < 40; ++i) d.key(SDLK_BACKSPACE);
    d.text(text);
    d.key(SDLK_RETURN);
}

bool typeIntoPanelRow(AppDriver& d, const std::function<const std::map<std::string, UIRect>*()>& rects,
                      const std::string& key, const std::string& text, double fromRight) {
    // Stops here if the row was not reached, so the keys do not go to whatever else has the focus.
    if (!clickPanelRect(d, rects, key, fromRight)) return false;
    typeInto(d, text);
    return true;
}

bool typeIntoSourceRow(AppDriver& d, const std::string& key, const std::string& text) {
    return typeIntoPanelRow(d, [&] { return sourceRects(d); }, key, text);
}

// Rebuilds the button positions from the strip layout and the text sizes, so it has to follow any
// change in how the front panel is laid out. With a centre 308 points wide each button is 100
// wide, and index 1 has its middle at 104 + 50 = 154 from the left.
std::pair<double, double> frontPanelButton(AppDriver& d, int row, int index) {
    namespace M = bm::FrontPanelModel;
    namespace AppTheme = bm::AppTheme;
    const M::StripLayout z = M::stripLayout(d.layout().frontPanel);
    // Under the tuning-mode button, both readouts with their captions: rows 4 pt apart.
    const double rowH = 13 * 1.2 + 16;
    const double top = z.centre.y + 16 * 1.2 + 12 + 2 + AppTheme::freqLargeSize * 1.3 + 2 + 14 +
                       AppTheme::freqSmallSize * 1.3 + 2 + 20;
    const double third = (z.centre.w - 8) / 3;
    return {z.centre.x + index * (third + 4) + third / 2, top + row * (rowH + 4) + rowH / 2};
}

bool frontPanelButtonLit(AppDriver& d, int row, int index) {
    const double third = (bm::FrontPanelModel::stripLayout(d.layout().frontPanel).centre.w - 8) / 3;
    const auto [cx, cy] = frontPanelButton(d, row, index);
    const Image shot = d.capture();
    // Probes 5 points inside the left edge of the button, and takes the brightest channel so that
    // a lit colour of any hue counts.
    const std::uint8_t* p = shot.at(cx - third / 2 + 5, cy);
    return std::max({p[0], p[1], p[2]}) > 150;
}

bm::FrontPanel* frontPanel(AppDriver& d) { return dynamic_cast<bm::FrontPanel*>(d.app().mainWindow()->frontPanel()); }

int redUnderTheButtons(AppDriver& d) {
    const Image img = d.capture();
    const bm::FrontPanelModel::StripLayout z = bm::FrontPanelModel::stripLayout(d.layout().frontPanel);
    const double rowBottom = frontPanelButton(d, 1, 0).second + (13 * 1.2 + 16) / 2;
    int red = 0;
    // Scans the band from 2 to 20 points below the second button row, one sample per point, so the
    // result counts points and not pixels. A colour of (200, 60, 60) counts as red, (200, 200, 60)
    // does not.
    for (double y = rowBottom + 2; y < rowBottom + 20; y += 1)
        for (double x = z.centre.x; x < z.centre.right(); x += 1) {
            const auto* p = img.at(x, y);
            if (p[0] > 170 && p[1] < 110 && p[2] < 110) ++red;
        }
    return red;
}

// Gives the rectangle of one digit in the large readout or, with `span`, in the small one beneath
// it. `index` must be one of that readout's digits.
UIRect digitCell(const bm::WindowLayout& l, bool span, int index) {
    namespace M = bm::FrontPanelModel;
    namespace AppTheme = bm::AppTheme;
    const M::StripLayout z = M::stripLayout(l.frontPanel);
    // Laid out once at the origin only to learn the width, which is needed to centre the readout:
    // 300 points of digits in a centre of 400 start 50 in.
    const double bigW = M::digitLayout(0, 0, AppTheme::freqLargeSize).width;
    const double bigY = z.centre.y + 16 * 1.2 + 12 + 2;
    if (!span) return M::digitLayout(z.centre.x + (z.centre.w - bigW) / 2, bigY, AppTheme::freqLargeSize).digits[static_cast<std::size_t>(index)].rect;
    const double smallW = M::digitLayout(0, 0, AppTheme::freqSmallSize).width;
    // Uses the same vertical offsets as frontPanelButton(), so the two have to change together.
    const double y = bigY + AppTheme::freqLargeSize * 1.3 + 2 + 14;
    return M::digitLayout(z.centre.x + (z.centre.w - smallW) / 2, y, AppTheme::freqSmallSize).digits[static_cast<std::size_t>(index)].rect;
}

}  // namespace bmtest
