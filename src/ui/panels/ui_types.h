#pragma once
// Small value types the view models hand to their painters and tests: rectangles in points
// (origin top left of the window) and styled text runs.

#include "engine/theme.h"

#include <string>

namespace bm {

// Layout is in double, the painter draws in float.
inline float f(double d) { return static_cast<float>(d); }

struct UIRect {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    bool contains(double px, double py) const { return w > 0 && h > 0 && px >= x && py >= y && px < x + w && py < y + h; }
    bool operator==(const UIRect&) const = default;
};

// What a tap on a panel row does to the panel's scroll; rows declare it (ui/panels/scroll_host.h).
enum class RevealRole {
    opener,    // what the tap makes appear is scrolled into view
    subPanel,  // an opener of a sub-panel: what appears is shown through the action below it
    choice,    // one pick among choices (formats, modes, transports): the panel stays under the pointer
    action,    // a sub-panel's action (its CONNECT)
};

// One text of a status line; `flexible` marks the spacer that takes the remaining width.
struct TextItem {
    std::string text;
    ThemeColor color;
    bool bold = false;
    bool flexible = false;
    bool operator==(const TextItem&) const = default;
};

}  // namespace bm
