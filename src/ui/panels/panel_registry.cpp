// Which view each settings panel shows. A panel's issue replaces its placeholder line here with
// its own constructor; nothing else needs to change.
#include "ui/df/df_panel.h"
#include "ui/panels/panel_container.h"
#include "ui/source/source_panel.h"

namespace bm {

// Builds a new view on each call and hands its ownership to the caller. The signature matches
// PanelFactory, so the container can call it whenever the open panel changes. Only the source and
// DF views receive the app state and engine; a placeholder needs just its title.
std::unique_ptr<PanelView> makePanelView(SettingsPanel panel, AppState& appState, DisplayEngine* engine) {
    (void)appState;
    (void)engine;
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new panel that has no line here.
    switch (panel) {
        case SettingsPanel::src: return std::make_unique<SourcePanel>(appState, engine);
        case SettingsPanel::ampt: return std::make_unique<PlaceholderPanel>("AMPLITUDE");
        case SettingsPanel::bw: return std::make_unique<PlaceholderPanel>("BANDWIDTH");
        case SettingsPanel::disp: return std::make_unique<PlaceholderPanel>("DISPLAY");
        case SettingsPanel::demod: return std::make_unique<PlaceholderPanel>("DEMODULATION");
        case SettingsPanel::mkr: return std::make_unique<PlaceholderPanel>("MARKERS");
        case SettingsPanel::rec: return std::make_unique<PlaceholderPanel>("RECORDING");
        case SettingsPanel::adsb: return std::make_unique<PlaceholderPanel>("ADS-B");
        case SettingsPanel::ais: return std::make_unique<PlaceholderPanel>("AIS");
        case SettingsPanel::iqout: return std::make_unique<PlaceholderPanel>("IQ OUTPUT");
        case SettingsPanel::df: return std::make_unique<DFPanel>(appState, engine);
        case SettingsPanel::settings: return std::make_unique<PlaceholderPanel>("SETTINGS");
    }
    // Reached only by a value that matches no case above, so the caller still gets a view and not
    // null.
    return std::make_unique<PlaceholderPanel>("PANEL");
}

}  // namespace bm
