/*
 * Filters repeated cursor positions; the test includes active, so the same place after clear() is
 * written again.
 */
#include "state/cursor_state.h"

namespace bm {

void CursorState::update(double newFrequency, float newDb) {
    if (active.get() && frequency.get() == newFrequency && db.get() == newDb) return;
    frequency = newFrequency;
    db = newDb;
    active = true;
}

void CursorState::clear() {
    if (active.get()) active = false;
}

}  // namespace bm
