/*
 * Chooses which labels to show so that they stay inside a given room with a gap between them,
 * along one axis or as boxes. Both thin() overloads go through thinned(), which keeps every k-th
 * label for the smallest k that leaves no crowding. allFit() applies the same tests without
 * dropping any, and heldInside() shifts a label that sticks out over an edge.
 */
#include "ui/imgui/label_fit.h"

#include <cmath>
#include <cstddef>

namespace bm::LabelFit {

namespace {

bool finite(const Extent& e) { return std::isfinite(e.lo) && std::isfinite(e.hi); }
bool finite(const Box& b) { return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1); }

bool inside(const Extent& e, const Extent& room) { return finite(e) && e.lo >= room.lo && e.hi <= room.hi; }
bool inside(const Box& b, const Box& room) {
    return finite(b) && b.x0 >= room.x0 && b.y0 >= room.y0 && b.x1 <= room.x1 && b.y1 <= room.y1;
}

// Both comparisons are strict, so labels exactly gap apart do not crowd.
bool crowd(const Extent& a, const Extent& b, double gap) { return a.lo < b.hi + gap && b.lo < a.hi + gap; }
bool crowd(const Box& a, const Box& b, double gap) {
    return a.x0 < b.x1 + gap && b.x0 < a.x1 + gap && a.y0 < b.y1 + gap && b.y0 < a.y1 + gap;
}

// Along an axis a label can only meet its neighbours; boxes in any order are tested in pairs.
template <class Label>
bool apart(std::span<const Label> labels, const std::vector<int>& kept, double gap, bool neighboursOnly) {
    for (std::size_t i = 1; i < kept.size(); ++i)
        for (std::size_t j = neighboursOnly ? i - 1 : 0; j < i; ++j)
            if (crowd(labels[static_cast<std::size_t>(kept[j])], labels[static_cast<std::size_t>(kept[i])], gap)) return false;
    return true;
}

template <class Label>
std::vector<int> thinned(std::span<const Label> labels, const Label& room, double gap, int anchor, bool neighboursOnly) {
    const int n = static_cast<int>(labels.size());
    std::vector<int> kept;
    // At k = n only the anchor is left, so the loop always ends with an answer.
    for (int k = 1; k <= n; ++k) {
        kept.clear();
        // Steps count from the anchor, so a valid anchor that fits the room is kept at every k.
        // With anchor 0, labels 30 wide starting every 20 and a gap of 4, k = 1 crowds (20 < 34)
        // but k = 2 passes (40 >= 34), keeping 0, 2, 4.
        for (int i = 0; i < n; ++i)
            if (((i - anchor) % k + k) % k == 0 && inside(labels[static_cast<std::size_t>(i)], room)) kept.push_back(i);
        if (apart(labels, kept, gap, neighboursOnly)) return kept;
    }
    // Reached only when there are no labels, so the result is empty.
    return kept;
}

}  // namespace

std::vector<int> thin(std::span<const Extent> labels, Extent room, double gap, int anchor) {
    return thinned(labels, room, gap, anchor, true);
}

std::vector<int> thin(std::span<const Box> labels, Box room, double gap, int anchor) {
    return thinned(labels, room, gap, anchor, false);
}

// True for an empty set.
bool allFit(std::span<const Extent> labels, Extent room, double gap) {
    std::vector<int> all;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!inside(labels[i], room)) return false;
        all.push_back(static_cast<int>(i));
    }
    return apart(labels, all, gap, true);
}

Extent heldInside(Extent label, Extent room) {
    const double width = label.hi - label.lo, middle = (label.lo + label.hi) / 2;
    // A label wider than the room or centred outside it is returned unchanged. In a room of 0 to
    // 100, -5..15 has its middle at 5 and becomes 0..20, while -15..5 is centred at -5 and stays.
    if (!finite(label) || !(width <= room.hi - room.lo) || middle < room.lo || middle > room.hi) return label;
    if (label.lo < room.lo) return {room.lo, room.lo + width};
    if (label.hi > room.hi) return {room.hi - width, room.hi};
    return label;
}

Box centred(double x, double y, double width, double height) {
    return {x - width / 2, y - height / 2, x + width / 2, y + height / 2};
}

}  // namespace bm::LabelFit
