// IQ forwarding control (not built yet).
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::updateForwardContext(std::optional<double>, std::optional<double>, std::optional<double>) {}

}  // namespace bm
