#include "engine/mesh_triangles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace bm {
namespace {

// A mesh without cracks or overlaps: every edge between two rows' points, or along a row, is
// walked once each way by the triangles beside it (so both sides agree on the same edge and
// the triangles all turn the same way), except the outline, walked once.
TEST(MeshTrianglesTest, RowsOfDifferentColumnStepsJoinWithoutCracks) {
    struct Case {
        const char* name;
        int cols;
        std::vector<int> steps;
        bool ring;
    };
    const Case cases[] = {
        {"every column", 16, {1, 1, 1, 1}, true},
        {"steps growing to the opening", 64, {1, 1, 2, 2, 4, 4, 4}, true},
        {"steps jumping both ways", 64, {4, 1, 4, 2, 1, 2}, true},
        {"ring not a multiple of the step", 931, {1, 2, 4, 4, 2, 1}, true},
        {"open edge not a multiple of the step", 37, {1, 2, 4, 1}, false},
    };
    for (const Case& c : cases) {
        const int rows = static_cast<int>(c.steps.size());
        const std::vector<uint32_t> t = meshTriangles(c.cols, rows, c.steps, c.ring);
        ASSERT_EQ(t.size() % 3, 0u) << c.name;
        std::map<std::pair<uint32_t, uint32_t>, int> walked;
        for (size_t i = 0; i < t.size(); i += 3) {
            EXPECT_TRUE(t[i] != t[i + 1] && t[i + 1] != t[i + 2] && t[i] != t[i + 2]) << c.name << " triangle " << i / 3;
            for (int k = 0; k < 3; ++k) ++walked[{t[i + k], t[i + (k + 1) % 3]}];
        }
        // The outline: the first and last rows' own edges (and an open mesh's two sides).
        std::map<std::pair<uint32_t, uint32_t>, bool> outline;
        for (int r : {0, rows - 1}) {
            const std::vector<int> at = meshRowColumns(c.cols, c.steps[r], c.ring);
            const size_t n = c.ring ? at.size() : at.size() - 1;
            for (size_t k = 0; k < n; ++k) {
                const uint32_t a = static_cast<uint32_t>(r * c.cols + at[k]);
                const uint32_t b = static_cast<uint32_t>(r * c.cols + at[(k + 1) % at.size()]);
                outline[{std::min(a, b), std::max(a, b)}] = true;
            }
        }
        if (!c.ring)
            for (int r = 0; r + 1 < rows; ++r)
                for (uint32_t col : {0u, static_cast<uint32_t>(c.cols - 1)}) {
                    const uint32_t a = r * c.cols + col, b = a + c.cols;
                    outline[{a, b}] = true;
                }
        int cracks = 0;
        for (const auto& [edge, times] : walked) {
            const auto [a, b] = edge;
            const int back = walked.count({b, a}) ? walked.at({b, a}) : 0;
            const bool onOutline = outline.count({std::min(a, b), std::max(a, b)}) > 0;
            if (times != 1 || back != (onOutline ? 0 : 1)) ++cracks;
            // Only points of the rows' own columns are corners.
            const int row = static_cast<int>(a) / c.cols, col = static_cast<int>(a) % c.cols;
            const std::vector<int> at = meshRowColumns(c.cols, c.steps[row], c.ring);
            EXPECT_TRUE(std::find(at.begin(), at.end(), col) != at.end()) << c.name << " point " << a;
        }
        EXPECT_EQ(cracks, 0) << c.name;
        // Every outline edge is drawn.
        for (const auto& [edge, unused] : outline)
            EXPECT_TRUE(walked.count(edge) || walked.count({edge.second, edge.first})) << c.name;
    }
}

}  // namespace
}  // namespace bm
