// The per-frame tick of the engine control (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::installControlHooks() {}

}  // namespace bm
