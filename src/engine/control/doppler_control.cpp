// The Doppler reset hooks: the oscillator phase, and the clean start of a rigctld-driven pass.
#include "engine/display_engine.h"
#include "state/app_state.h"

#include <chrono>
#include <memory>

namespace bm {

namespace {
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void DisplayEngine::resetDopplerPhase() {
    dopplerNCO_.resetPhase();
    // Only a running ramp has timing to restart; an idle one starts counting at its next step.
    dopplerRamp.restart(monotonicSeconds());
}

void DisplayEngine::resetDopplerForRigctld(AppState& appState) {
    if (serviceControl_) {
        if (NetworkServerService* server = serviceControl_->rigctldServer()) server->resetDopplerState();
    }
    postDopplerZero(appState);
}

void DisplayEngine::postDopplerZero(AppState& appState) {
    AppState* state = &appState;  // lives for the whole run
    std::weak_ptr<bool> alive = aliveToken_;
    MainQueue::shared().post([this, state, alive] {
        state->dopplerBaseFrequency = 0.0;
        state->dopplerOffsetHz = 0.0;
        state->dopplerRateHzPerSec = 0.0;
        if (alive.lock()) resetDopplerPhase();
    });
}

}  // namespace bm
