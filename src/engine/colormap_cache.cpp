/*
 * Hands out read-only 256-colour tables by colormap type, building one on first request.
 * colormapColors looks in a static map under a static mutex; on a miss it calls buildColormap
 * outside the lock and stores the result. Entries are not removed, so memory is bounded by one
 * table per type.
 */
#include "engine/colormap_cache.h"

#include <map>
#include <mutex>

namespace bm {

ColormapTable buildColormap(ColormapType type) {
    using enum ColormapType;
    switch (type) {
        case pyMarrowlite: return ColormapLUT::pyMarrowlite();
        case plasma: return ColormapLUT::plasma();
        case viridis: return ColormapLUT::viridis();
        case hot: return ColormapLUT::hot();
        case grayscale: return ColormapLUT::grayscale();
        case greenPhosphor: return ColormapLUT::greenPhosphor();
        case amberPhosphor: return ColormapLUT::amberPhosphor();
        case bluePhosphor: return ColormapLUT::bluePhosphor();
        case magma: return ColormapLUT::magma();
        case inferno: return ColormapLUT::inferno();
        case cyanHot: return ColormapLUT::cyanHot();
        case fire: return ColormapLUT::fire();
        case gnu: return ColormapLUT::gnu();
        case ion: return ColormapLUT::ion();
        case lofar: return ColormapLUT::lofar();
        case zorv: return ColormapLUT::zorv();
        case space: return ColormapLUT::space();
        case cividis: return ColormapLUT::cividis();
        case turbo: return ColormapLUT::turbo();
        case mako: return ColormapLUT::mako();
        case rainbowK: return ColormapLUT::rainbowK();
        case magentaBMW: return ColormapLUT::magentaBMW();
        case embersK: return ColormapLUT::embersK();
        case tarnwick: return ColormapLUT::tarnwick();
        case monoK: return ColormapLUT::monoK();
        case pellbrook: return ColormapLUT::pellbrook();
        case outdoorAlert: return ColormapLUT::outdoorAlert();
    }
    // Reached only by a value outside the cases above, such as an integer cast to the enum; it
    // still gets a usable table.
    return ColormapLUT::pyMarrowlite();
}

std::shared_ptr<const ColormapTable> colormapColors(ColormapType type) {
    static std::mutex lock;
    static std::map<ColormapType, std::shared_ptr<const ColormapTable>> cache;
    {
        std::lock_guard g(lock);
        if (auto it = cache.find(type); it != cache.end()) return it->second;
    }
    auto table = std::make_shared<const ColormapTable>(buildColormap(type));
    std::lock_guard g(lock);
    // Threads that miss together each build a table, and the later insert replaces the earlier
    // one. Both callers keep a valid table with equal colours through their own shared_ptr.
    cache[type] = table;
    return table;
}

}  // namespace bm
