// Which view fills each slot of the main window. Replace a `return nullptr` with the view's
// constructor when it exists; nothing else needs to change.
#include "ui/registry/view_registry.h"

#include "ui/analysis/aux_column.h"
#include "ui/analysis/chirp_page.h"
#include "ui/analysis/continuum_page.h"
#include "ui/analysis/tesmer4ch_grid_view.h"
#include "ui/df/doa_polar_page.h"
#include "ui/doppler/doppler_page.h"
#include "ui/frontpanel/display_overlays.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/signal_pages/pages.h"
#include "ui/waterfall3d/waterfall3d_pages.h"

namespace bm {
namespace {

// A null result is a normal answer meaning that this mode has no page object, so a caller has to
// test it before drawing. Otherwise the caller receives a newly built page and owns it.
std::unique_ptr<SlotView> makePageView(DisplayMode mode, AppState& appState, DisplayEngine* engine) {
    switch (mode) {
        case DisplayMode::combo:
        case DisplayMode::spectrum:
        // The three modes share one return through fallthrough. A mode moved out of this group
        // needs its own return, or it would take on the next one below.
        case DisplayMode::waterfall: return nullptr;  // the GPU views themselves
        case DisplayMode::waterfall3D: return std::make_unique<Waterfall3DPage>(appState, engine);
        case DisplayMode::sphericalWF: return std::make_unique<SphericalWFPage>(appState, engine);
        case DisplayMode::continuum: return std::make_unique<FullContinuumView>(appState, engine);
        // The signal pages come from factory functions, so their concrete classes need not be
        // known here.
        case DisplayMode::audio: return signal_pages::makeAudioPage(appState, engine);
        case DisplayMode::iq: return signal_pages::makeIQPage(appState, engine);
        case DisplayMode::chirp: return std::make_unique<ChirpRTIWaterfall>(appState, engine);
        case DisplayMode::doppler: return std::make_unique<DopplerPage>(appState, engine);
        case DisplayMode::tesmer4ch: return std::make_unique<Tesmer4CHGridView>(appState, engine);
        case DisplayMode::xcorr: return signal_pages::makeXCorrPage(appState, engine);
        case DisplayMode::df: return std::make_unique<DOAPolarPage>(appState, engine);
        case DisplayMode::pavlix2ch: return signal_pages::makeTwoChannelPage(appState, engine);
    }
    // A value outside the enum ends up here and looks to the caller just like a mode without a
    // page.
    return nullptr;
}

std::unique_ptr<SlotView> makeFrontPanel(AppState& appState, DisplayEngine* engine) {
    return std::make_unique<FrontPanel>(appState, engine);
}

// The auxiliary column in the window's slot (it needs no frame time).
class AuxColumnView : public SlotView {
public:
    AuxColumnView(AppState& appState, DisplayEngine* engine) : column_(appState, engine) {}
    // The unnamed second parameter is required by the SlotView signature and is dropped here.
    void draw(const UIRect& rect, double) override { column_.draw(rect); }

private:
    AuxPanel column_;
};

}  // namespace

// This only fills a table of functions. No view is constructed until one of the entries is called,
// so the table needs neither an AppState nor an engine.
WindowViews registeredViews() {
    WindowViews views;
    views.page = makePageView;
    views.frontPanel = makeFrontPanel;
    // The explicit return type is needed for the signature to match the other factories, as
    // make_unique alone would give a pointer to AuxColumnView. The lambda captures nothing, so it
    // does not depend on this function's locals.
    views.auxColumn = [](AppState& appState, DisplayEngine* engine) -> std::unique_ptr<SlotView> {
        return std::make_unique<AuxColumnView>(appState, engine);
    };
    views.overlays = DisplayOverlays::draw;
    views.panel = makePanelView;
    return views;
}

}  // namespace bm
