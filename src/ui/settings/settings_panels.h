/*
 * Declares panel classes that each own their model by value, built over the caller's AppState. The
 * shared base answers queries about rectangles and roles from one HitRects, which a derived draw()
 * fills, so the answers describe the latest drawing. Where a model needs the engine, the panel
 * passes the pointer on and keeps none itself.
 */
#pragma once
// The AMPLITUDE, BANDWIDTH, DISPLAY and DEMODULATOR settings panels: each draws its model's
// rows with the panel kit and keeps last frame's rectangles by name ("row:<label>",
// "button:<label>", "mode:<name>", ...) so tests click where a person would.

#include "ui/panels/panel_container.h"
#include "ui/settings/ampt_model.h"
#include "ui/settings/bw_model.h"
#include "ui/settings/demod_model.h"
#include "ui/settings/disp_model.h"
#include "ui/settings/panel_paint.h"

#include <string>

namespace bm {

// Named here only by reference or pointer, so declarations are enough.
class AppState;
class DisplayEngine;

class SettingsPanelView : public PanelView {
public:
    // Returns the live map, not a copy: its contents change when the panel draws again.
    const std::map<std::string, UIRect>& hitRects() const override { return rects_.all(); }
    const std::map<std::string, RevealRole>& revealRoles() const override { return rects_.roles(); }

protected:
    // Protected so that each panel's draw() and its helpers can record into it directly.
    HitRects rects_;
};

class AmptPanel : public SettingsPanelView {
public:
    AmptPanel(AppState& appState, DisplayEngine* engine) : model_(appState, engine) {}
    void draw(PanelRows& rows) override;
    AmptModel& model() { return model_; }

private:
    AmptModel model_;
    std::string refused_;
};

class BwPanel : public SettingsPanelView {
public:
    // Explicit, so that an AppState never converts silently into a panel.
    explicit BwPanel(AppState& appState) : model_(appState) {}
    void draw(PanelRows& rows) override;
    BwModel& model() { return model_; }

private:
    BwModel model_;
    std::string refused_;
};

class DispPanel : public SettingsPanelView {
public:
    DispPanel(AppState& appState, DisplayEngine* engine) : a_(appState), model_(appState, engine) {}
    void draw(PanelRows& rows) override;
    // The very model that draw() uses, so a change made through it shows at the next drawing.
    DispModel& model() { return model_; }

private:
    void colourRow(PanelRows& rows, const DispModel::ColourRow& row, double opacity);
    // The same AppState that model_ works on. Values are read here and the model's changes land in
    // the same place, so nothing has to be synchronised. It is held by reference and must outlive
    // the panel.
    AppState& a_;
    DispModel model_;
};

class DemodPanel : public SettingsPanelView {
public:
    explicit DemodPanel(AppState& appState) : a_(appState), model_(appState) {}
    void draw(PanelRows& rows) override;
    DemodModel& model() { return model_; }

private:
    void modeGrid(double width);
    void toggleButton(const std::string& label, bool on, const ThemeColor& onColor, double x, double y,
                      const std::function<void()>& flip, UIRect& rect);
    double slider(const char* id, double x, double y, double w, double value, double lo, double hi, double step,
                  const std::function<void(double)>& write);
    AppState& a_;
    DemodModel model_;
};

}  // namespace bm
