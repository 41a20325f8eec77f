#pragma once
// The mouse cursor's frequency and level over the spectrum and waterfall views. One instance
// lives for the whole run; it announces its own changes (not through AppState). Main thread.

#include "state/published.h"

namespace bm {

class CursorState : public ObservableObject {
public:
    Published<double> frequency{*this, 0.0};  // Hz
    Published<float> db{*this, -200.0f};      // dB
    Published<bool> active{*this, false};

    // No change (and no announcement) when already active at the same place; otherwise sets
    // frequency, db, then active = true (three announcements).
    void update(double newFrequency, float newDb);
    // Sets active = false only when it is active.
    void clear();
};

}  // namespace bm
