// Which view each settings panel shows. A panel's issue replaces its placeholder line here with
// its own constructor; nothing else needs to change.
#include "ui/registry/view_registry.h"

#include "ui/df/df_panel.h"
#include "ui/function_panels/decoder_panels.h"
#include "ui/function_panels/iq_output_panel.h"
#include "ui/function_panels/marker_panel.h"
#include "ui/function_panels/recording_panel.h"
#include "ui/function_panels/settings_panel.h"
#include "ui/settings/settings_panels.h"
#include "ui/source/source_panel.h"

namespace bm {

// The caller owns the returned view, and each call builds a new one, so whatever a panel keeps in
// its own members is gone once that view is destroyed. The engine pointer is handed on unchecked,
// and the panels built from appState alone never receive it.
std::unique_ptr<PanelView> makePanelView(SettingsPanel panel, AppState& appState, DisplayEngine* engine) {
    (void)appState;
    (void)engine;
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a SettingsPanel value added without its line here.
    switch (panel) {
        case SettingsPanel::src: return std::make_unique<SourcePanel>(appState, engine);
        case SettingsPanel::ampt: return std::make_unique<AmptPanel>(appState, engine);
        case SettingsPanel::bw: return std::make_unique<BwPanel>(appState);
        case SettingsPanel::disp: return std::make_unique<DispPanel>(appState, engine);
        case SettingsPanel::demod: return std::make_unique<DemodPanel>(appState);
        case SettingsPanel::mkr: return std::make_unique<MKRPanel>(appState, engine);
        case SettingsPanel::rec: return std::make_unique<RECPanel>(appState);
        case SettingsPanel::adsb: return std::make_unique<ADSBPanel>(appState, engine);
        case SettingsPanel::ais: return std::make_unique<AISPanel>(appState, engine);
        case SettingsPanel::iqout: return std::make_unique<IQOutPanel>(appState, engine);
        case SettingsPanel::df: return std::make_unique<DFPanel>(appState, engine);
        case SettingsPanel::settings: return std::make_unique<SETPanel>(appState, engine);
    }
    // Every case returns, so this is reached only when the enum holds a value that matches none of
    // them. The caller still gets a view it can draw, not null.
    return std::make_unique<PlaceholderPanel>("PANEL");
}

}  // namespace bm
