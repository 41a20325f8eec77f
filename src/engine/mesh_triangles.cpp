#include "engine/mesh_triangles.h"

#include <algorithm>

namespace bm {

std::vector<int> meshRowColumns(int cols, int step, bool closedRing) {
    std::vector<int> at;
    step = std::max(step, 1);
    for (int c = 0; c < cols; c += step) at.push_back(c);
    if (!closedRing && !at.empty() && at.back() != cols - 1) at.push_back(cols - 1);
    return at;
}

std::vector<uint32_t> meshTriangles(int cols, int rows, std::span<const int> colStep, bool closedRing) {
    std::vector<uint32_t> out;
    if (cols < 2 || rows < 2) return out;
    auto stepOf = [&](int r) { return r < static_cast<int>(colStep.size()) ? colStep[r] : 1; };
    out.reserve(static_cast<size_t>(cols) * static_cast<size_t>(rows - 1) * 6);
    std::vector<int> below = meshRowColumns(cols, stepOf(0), closedRing);
    for (int r = 0; r + 1 < rows; ++r) {
        std::vector<int> above = meshRowColumns(cols, stepOf(r + 1), closedRing);
        const uint32_t lo = static_cast<uint32_t>(r * cols), hi = lo + static_cast<uint32_t>(cols);
        // Around a ring the walk ends back at column 0, which stands as column cols.
        if (closedRing) {
            below.push_back(cols);
            above.push_back(cols);
        }
        auto at = [cols](int c) { return static_cast<uint32_t>(c == cols ? 0 : c); };
        // Zip the two rows together, always stepping along the one whose next column comes
        // first (the lower row on a tie: a cell of two equal rows gives the usual pair).
        size_t i = 0, j = 0;
        while (i + 1 < below.size() || j + 1 < above.size()) {
            const bool alongBelow =
                j + 1 == above.size() || (i + 1 < below.size() && below[i + 1] <= above[j + 1]);
            if (alongBelow) {
                for (uint32_t p : {lo + at(below[i]), lo + at(below[i + 1]), hi + at(above[j])}) out.push_back(p);
                ++i;
            } else {
                for (uint32_t p : {hi + at(above[j]), lo + at(below[i]), hi + at(above[j + 1])}) out.push_back(p);
                ++j;
            }
        }
        if (closedRing) above.pop_back();
        below = std::move(above);
    }
    return out;
}

}  // namespace bm
