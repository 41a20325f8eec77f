#pragma once
// How many threads Mesa's software rasteriser (llvmpipe) gets. It reads LP_NUM_THREADS once,
// when the first context is made, so the choice is made before that from what the program is
// about to draw: the page it starts on. Other renderers ignore the variable.

#include "state/settings_enums.h"

#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct RasteriserThreadsChoice {
    std::optional<std::string> value;  // LP_NUM_THREADS to set; none: the user's own stands
    std::string logLine;               // what was chosen and why
};

// userValue: LP_NUM_THREADS as the environment has it (none when unset); startPage: the saved
// display mode (none when absent or unknown: the first page); cores: the machine's.
RasteriserThreadsChoice chooseRasteriserThreads(std::optional<std::string_view> userValue,
                                                std::optional<DisplayMode> startPage, unsigned cores);

}  // namespace bm
