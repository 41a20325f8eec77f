// IQ forwarding: the facade calls of the engine; ServiceControl runs the forwarder or publisher.
#include "engine/display_engine.h"

namespace bm {

void DisplayEngine::startForward(AppState& appState) { serviceControl().startForward(appState); }

void DisplayEngine::stopForward(AppState& appState) { serviceControl().stopForward(appState); }

void DisplayEngine::updateForwardContext(std::optional<double> centerFreq, std::optional<double> sampleRate,
                                         std::optional<double> gain) {
    serviceControl().updateForwardContext(centerFreq, sampleRate, gain);
}

}  // namespace bm
