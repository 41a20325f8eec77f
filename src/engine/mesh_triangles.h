#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bm {

// The triangles of a cols × rows grid mesh as grid-point numbers (row × cols + column). Each
// row may use only every colStep[row]-th column (1, 2, 4 …; empty: all of them); an open edge's
// last column is always used. Neighbouring rows of different steps are joined by triangles
// that share exactly the edges of each row, so the mesh has no cracks. With one step all
// over, each cell is split as it always was. closedRing: the last column joins column 0.
std::vector<uint32_t> meshTriangles(int cols, int rows, std::span<const int> colStep, bool closedRing);

// The columns a row of the given step uses, in order.
std::vector<int> meshRowColumns(int cols, int step, bool closedRing);

}  // namespace bm
