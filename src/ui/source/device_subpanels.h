#pragma once
// The PlutoSDR, VITA-49 listener and remote-receiver sub-panels of the SRC panel: their rows and
// the actions behind them. Actions run on the main thread and write AppState; the live settings
// (PlutoSDR gain and gain mode, the remote receiver's RF gain) reach a streaming device through
// SourceEngine, whose engine side hands the device exchange to another thread.

#include "engine/theme.h"
#include "state/settings_enums.h"
#include "ui/source/source_panel_model.h"

#include <string>
#include <vector>

namespace bm {

class AppState;

namespace DeviceSubPanels {

// The sources whose sub-panel is built here.
bool handles(SourceType s);
// Appends the sub-panel of `s` (one of handles()).
void rows(SourcePanelModel& m, AppState& a, SourceEngine& e, SourceType s, std::vector<SrcRow>& out);

// --- PlutoSDR ------------------------------------------------------------------------------------
// Address commits use SrcText::parseAddress; a refusal leaves both values and sets `error`.
void commitPlutoAddress(AppState& a, const std::string& text, std::string& error);
void cyclePlutoSampleRate(AppState& a);
// +5 dB, from above the maximum back to the minimum. A tap in an AGC mode also makes the mode
// manual, since the radio then runs on the set gain.
void cyclePlutoGain(AppState& a, SourceEngine& e);
void cyclePlutoGainMode(AppState& a, SourceEngine& e);
// "521 kS/s", "2 MS/s", "2.500 MS/s" of the table entry at the index, clamped into the table.
std::string plutoRateText(long long index);

// --- VITA-49 listener ----------------------------------------------------------------------------
void commitVRTListenPort(AppState& a, const std::string& text);
void commitVRTManualSampleRate(AppState& a, const std::string& text);

// --- remote receiver -----------------------------------------------------------------------------
void commitHollowquestAddress(AppState& a, const std::string& text, std::string& error);
// The field opens empty: an empty or unchanged entry keeps the stored password.
void commitHollowquestPassword(AppState& a, const SecretBuffer& text);
void clearHollowquestPassword(AppState& a);
void cycleHollowquestRFGain(AppState& a, SourceEngine& e);
void cycleHollowquestAudioCompression(AppState& a);
void toggleHollowquestVideoCompression(AppState& a);
void toggleHollowquestSquelch(AppState& a);
// The host, ":" and the port; ":" alone while no host is set.
std::string hollowquestAddressString(const AppState& a);
// "Raw 64k", "G711", "G726-40" … for codes 1 … 6; "--" for any other.
std::string audioCompressionLabel(int code);
// The squelch slider's level 0 … 100 as dB: trunc(level × 1.6 − 160).
std::string squelchLevelText(double level);

// Colours of the level readouts.
ThemeColor adcColor(float dbfs);
ThemeColor sMeterColor(float db);

}  // namespace DeviceSubPanels
}  // namespace bm
