// Recording control (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::startRecording(AppState&) {}
void DisplayEngine::stopRecording(AppState&) {}
void DisplayEngine::updateRecordingStats(AppState&) {}

}  // namespace bm
