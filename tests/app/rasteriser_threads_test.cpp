// The software rasteriser's threads for the window's screen and the 3-D passes' own, the user's
// own choice kept.
#include "app/rasteriser_threads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bm {
namespace {

// With a screen of their own for the 3-D passes (the usual case): none for the window's screen
// and two for theirs, whatever the starting page; one core gets none anywhere.
TEST(RasteriserThreads, TheThreeDPassesGetAScreenWithTwoThreadsUnlessTheUserChose) {
    const struct {
        std::optional<std::string_view> user;
        std::optional<DisplayMode> page;
        unsigned cores;
        std::optional<std::string> value, threeD;
        std::string log;
    } cases[] = {
        {std::nullopt, std::nullopt, 8, "0", "2",
         "Brindlemoor: software rasteriser threads: none for the 2-D passes, drawn on the main thread "
         "(LP_NUM_THREADS=0); 2 for the 3-D passes, on a screen of their own (LP_NUM_THREADS=2)"},
        {std::nullopt, DisplayMode::combo, 2, "0", "2", ""},
        {std::nullopt, DisplayMode::waterfall3D, 32, "0", "2", ""},
        {std::nullopt, DisplayMode::sphericalWF, 4, "0", "2", ""},
        {std::nullopt, DisplayMode::waterfall3D, 1, "0", std::nullopt,
         "Brindlemoor: software rasteriser threads: none, drawn on the main thread (LP_NUM_THREADS=0): starting on "
         "WATERFALL 3D, one core only"},
        {std::nullopt, DisplayMode::combo, 0, "0", std::nullopt, ""},  // the count unknown
        {"5", DisplayMode::combo, 8, std::nullopt, std::nullopt,
         "Brindlemoor: software rasteriser threads: LP_NUM_THREADS=5 as set in the environment"},
        {"0", DisplayMode::waterfall3D, 8, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const RasteriserThreadsChoice got = chooseRasteriserThreads(c.user, c.page, c.cores);
        SCOPED_TRACE(got.logLine);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.threeDValue, c.threeD);
        if (!c.log.empty()) {
            EXPECT_EQ(got.logLine, c.log);
        }
    }
}

// Without that screen (it could not be opened) the window's threads follow the starting page.
TEST(RasteriserThreads, WithoutAThreeDScreenChosenByTheStartingPageUnlessTheUserChose) {
    const struct {
        std::optional<std::string_view> user;
        std::optional<DisplayMode> page;
        unsigned cores;
        std::optional<std::string> value;
        std::string log;
    } cases[] = {
        {std::nullopt, std::nullopt, 8, "0",
         "Brindlemoor: software rasteriser threads: none, drawn on the main thread (LP_NUM_THREADS=0): starting on "
         "COMBO, its frame fits the main thread"},
        {std::nullopt, DisplayMode::combo, 8, "0", ""},
        {std::nullopt, DisplayMode::spectrum, 8, "0", ""},
        {std::nullopt, DisplayMode::waterfall, 16, "0", ""},
        {std::nullopt, DisplayMode::xcorr, 8, "0", ""},
        {std::nullopt, DisplayMode::waterfall3D, 8, "2",
         "Brindlemoor: software rasteriser threads: 2 (LP_NUM_THREADS=2): starting on WATERFALL 3D, whose mesh needs "
         "more than one core"},
        {std::nullopt, DisplayMode::sphericalWF, 4, "2", ""},
        {std::nullopt, DisplayMode::sphericalWF, 32, "2", ""},
        {std::nullopt, DisplayMode::waterfall3D, 2, "2", ""},
        {std::nullopt, DisplayMode::waterfall3D, 1, "0",
         "Brindlemoor: software rasteriser threads: none, drawn on the main thread (LP_NUM_THREADS=0): starting on "
         "WATERFALL 3D, one core only"},
        {std::nullopt, DisplayMode::waterfall3D, 0, "0", ""},  // the count unknown
        {"5", DisplayMode::combo, 8, std::nullopt,
         "Brindlemoor: software rasteriser threads: LP_NUM_THREADS=5 as set in the environment"},
        {"0", DisplayMode::waterfall3D, 8, std::nullopt, ""},
        {"", DisplayMode::sphericalWF, 8, std::nullopt, ""},  // set, if empty: llvmpipe's own default
    };
    for (const auto& c : cases) {
        const RasteriserThreadsChoice got = chooseRasteriserThreads(c.user, c.page, c.cores, /*threeDScreen=*/false);
        SCOPED_TRACE(got.logLine);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.threeDValue, std::nullopt);
        if (!c.log.empty()) {
            EXPECT_EQ(got.logLine, c.log);
        }
        const std::string shown = c.value ? "LP_NUM_THREADS=" + *c.value : "LP_NUM_THREADS=" + std::string(*c.user);
        EXPECT_NE(got.logLine.find(shown), std::string::npos);
    }
}

}  // namespace
}  // namespace bm
