#pragma once
// Which of a row of labels to draw, one rule for every page: every k-th label from an anchor,
// for the smallest k at which no two kept labels come closer than a gap and none reaches out of
// the room it has. A label partly outside the room is never drawn (the edge would cut it), yet
// keeps its place in the count, so the kept ones stay evenly spaced as a view moves.

#include <span>
#include <vector>

namespace bm::LabelFit {

// A label's extent along its axis. One that is not finite (a point behind the eye, a column
// with no time) holds its place but is never drawn.
struct Extent {
    double lo = 0, hi = 0;
};
// A label's box on the screen, for labels that do not lie along one axis (projected ones).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The indices kept, in order. Extents are given in their order along the axis.
std::vector<int> thin(std::span<const Extent> labels, Extent room, double gap = 0, int anchor = 0);
std::vector<int> thin(std::span<const Box> labels, Box room, double gap = 0, int anchor = 0);
// A label that reaches past an end of its room, held against that end: whole, and still over its
// own mark as long as its middle lies inside the room (otherwise it is returned as it was, and
// thinning leaves it out). Axis ends keep their labels this way instead of losing them.
Extent heldInside(Extent label, Extent room);
// Whether every label is drawable as it stands: all inside the room, no two closer than gap.
bool allFit(std::span<const Extent> labels, Extent room, double gap = 0);

// A box of `width` × `height` centred on (x, y).
Box centred(double x, double y, double width, double height);

}  // namespace bm::LabelFit
