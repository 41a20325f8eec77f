#pragma once
// The AUDIO, IQ, XCORR and 2CH pages of the display area: each draws its models with ImGui and
// takes its own input. Created when their display mode is entered, destroyed when it is left.

#include "ui/window/slot_views.h"

#include <memory>

namespace bm::signal_pages {

std::unique_ptr<SlotView> makeAudioPage(AppState& appState, DisplayEngine* engine);
std::unique_ptr<SlotView> makeIQPage(AppState& appState, DisplayEngine* engine);
std::unique_ptr<SlotView> makeXCorrPage(AppState& appState, DisplayEngine* engine);
std::unique_ptr<SlotView> makeTwoChannelPage(AppState& appState, DisplayEngine* engine);

}  // namespace bm::signal_pages
