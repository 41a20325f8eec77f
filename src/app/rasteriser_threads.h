#pragma once
// How many threads Mesa's software rasteriser (llvmpipe) gets. It reads LP_NUM_THREADS once per
// screen, when the screen is opened, so the choice is made before that: none for the window's
// screen and two for a screen of the 3-D passes' own, or, without such a screen, by the page the
// program starts on. Other renderers ignore the variable.

#include "state/settings_enums.h"

#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct RasteriserThreadsChoice {
    std::optional<std::string> value;        // LP_NUM_THREADS for the window's screen; none: the user's own stands
    std::optional<std::string> threeDValue;  // for a screen of the 3-D passes' own; none: no such screen
    std::string logLine;                     // what was chosen and why
};

// userValue: LP_NUM_THREADS as the environment has it (none when unset); startPage: the saved
// display mode (none when absent or unknown: the first page); cores: the machine's;
// threeDScreen: whether the 3-D passes may have a screen of their own (false once one could not
// be opened: the window's screen then gets the threads a 3-D page it starts on needs).
RasteriserThreadsChoice chooseRasteriserThreads(std::optional<std::string_view> userValue,
                                                std::optional<DisplayMode> startPage, unsigned cores,
                                                bool threeDScreen = true);

}  // namespace bm
