#include "app/rasteriser_threads.h"

#include "values/enum_traits.h"

#include <fmt/format.h>

#include <algorithm>

namespace bm {
namespace {

// llvmpipe wakes each of its threads for every render target of a frame (idle, they wait and
// cost nothing). A 2-D frame is a few
// milliseconds of drawing and, bounded to what changes, fits the main thread's frame period
// with room to spare (the waking would cost more than the drawing: 0.39 cores at 60 fps on 8
// cores against 0.23 on the main thread). A 3-D page's mesh is about a period of one core's
// setting up and rasterising: two threads take the rasterising off the main thread, whose setting
// up of the triangles then sets the rate; more only add waking. (The dome at 1400 x 900 on an
// 8-core EPYC: 57 fps on the main thread, 59 with two threads; on cores shared half and half with
// another busy process, as on a core half as fast, 25 and 32.) So the 3-D passes draw on a screen
// of their own with two threads, whichever page the program starts on, and the 2-D passes on the
// window's, with none.
constexpr unsigned kThreeDThreads = 2;

bool isThreeD(DisplayMode m) { return m == DisplayMode::waterfall3D || m == DisplayMode::sphericalWF; }

}  // namespace

RasteriserThreadsChoice chooseRasteriserThreads(std::optional<std::string_view> userValue,
                                                std::optional<DisplayMode> startPage, unsigned cores,
                                                bool threeDScreen) {
    if (userValue)
        return {std::nullopt, std::nullopt,
                fmt::format("Brindlemoor: software rasteriser threads: LP_NUM_THREADS={} as set in the environment",
                            *userValue)};
    const DisplayMode page = startPage.value_or(DisplayMode::combo);
    const std::string_view name = rawValue(page);
    const unsigned threads = std::min(cores, kThreeDThreads);
    if (threeDScreen && threads > 1)
        return {"0", std::to_string(threads),
                fmt::format("Brindlemoor: software rasteriser threads: none for the 2-D passes, drawn on the main thread "
                           "(LP_NUM_THREADS=0); {} for the 3-D passes, on a screen of their own (LP_NUM_THREADS={})",
                           threads, threads)};
    if (isThreeD(page) && threads > 1)
        return {std::to_string(threads), std::nullopt,
                fmt::format("Brindlemoor: software rasteriser threads: {} (LP_NUM_THREADS={}): starting on {}, whose mesh needs "
                           "more than one core",
                           threads, threads, name)};
    const char* why = !isThreeD(page) ? "its frame fits the main thread" : cores == 0 ? "the cores not known" : "one core only";
    return {"0", std::nullopt,
            fmt::format("Brindlemoor: software rasteriser threads: none, drawn on the main thread (LP_NUM_THREADS=0): "
                        "starting on {}, {}",
                        name, why)};
}

}  // namespace bm
