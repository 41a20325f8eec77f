// Demodulation and chirp-sounder control (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::startDemod(IQRingBuffer*, AppState&) {}
void DisplayEngine::stopDemod(AppState&) {}
void DisplayEngine::updateDemodState(AppState&) {}

}  // namespace bm
