// IQ-file playback and the VITA-49 listener source (not built yet).
#include "engine/display_engine.h"

namespace bm {

bool DisplayEngine::openWAVFile(const std::string&, AppState&) { return false; }
void DisplayEngine::startWAVPlayback(AppState&) {}
void DisplayEngine::stopWAVPlayback(AppState&) {}
void DisplayEngine::closeWAVFile(AppState&) {}
void DisplayEngine::connectVRT(AppState&) {}
void DisplayEngine::disconnectVRT(AppState&) {}
IQRingBuffer* DisplayEngine::filePlayerRing() const { return nullptr; }
IQRingBuffer* DisplayEngine::vrtRing() const { return nullptr; }
void DisplayEngine::filesTick(AppState&) {}

}  // namespace bm
