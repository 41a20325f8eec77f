// Network receivers: connect, disconnect, pollers, RF gain, the active ring and shutdown (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::connectTesmer(AppState&) {}
void DisplayEngine::disconnectTesmer(AppState&) {}
void DisplayEngine::connectPavlix(AppState&) {}
void DisplayEngine::disconnectPavlix(AppState&) {}
void DisplayEngine::updateRFGain(AppState&) {}
IQRingBuffer* DisplayEngine::activeRingBuffer(const AppState&) { return nullptr; }
void DisplayEngine::shutdown() {}
void DisplayEngine::networkSourcesTick(AppState&) {}

}  // namespace bm
