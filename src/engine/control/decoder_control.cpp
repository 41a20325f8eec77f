// ADS-B, AIS and direction-finding control (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::stopADSB(AppState&) { lastAdsbActive = false; }
void DisplayEngine::stopAIS(AppState&) { lastAisActive = false; }
void DisplayEngine::decodersTick(AppState&) {}

}  // namespace bm
