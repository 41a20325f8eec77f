// The terrain's and the dome's levels, normals and positions worked out on the CPU against the
// implementation they were first written as (kept here, frozen, as the reference): the same to
// the bit for the grids the program fits (rows on every column, every 2nd and every 4th), grids
// at uneven steps with an open edge's or a ring's ends off the step, histories that have gone
// around the texture or have a few dozen rows, and grids coarser and finer than the history.
#include "engine/display_engine.h"
#include "engine/terrain_mesh.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace bm {
namespace {

// The first CPU implementation, as it stood: spans, neighbours and formulas worked out per point.
namespace reference {

constexpr float kPi = 3.14159265f;

struct Vec3 {
    float x = 0, y = 0, z = 0;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 normalize(Vec3 a) {
    const float l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

// Where the grid's points stand, and who stands beside whom (as the kernels' columnU, rowV and
// besideColumns have it).
class Grid {
public:
    Grid(const TerrainLevelsUniforms& u, std::span<const float> at)
        : at_(at), n_(static_cast<int>(u.gridCols)), rows_(static_cast<int>(u.gridRows)), wrap_(u.wrapCols != 0) {}

    int cols() const { return n_; }
    int rows() const { return rows_; }
    bool wrap() const { return wrap_; }

    // Beyond the ends the ring goes on around; an open edge's steps mirror.
    float columnU(int c) const {
        if (wrap_) {
            if (c < 0) return at(c + n_) - 1.0f;
            if (c >= n_) return at(c - n_) + 1.0f;
            return at(c);
        }
        if (c < 0) return 2.0f * at(0) - at(-c);
        if (c >= n_) return 2.0f * at(n_ - 1) - at(2 * (n_ - 1) - c);
        return at(c);
    }
    float rowV(int r) const {
        if (r < 0) return 2.0f * at(n_) - at(n_ + 1);
        if (r >= rows_) return 2.0f * at(n_ + rows_ - 1) - at(n_ + rows_ - 2);
        return at(n_ + r);
    }
    std::pair<int, int> besideColumns(int c, int r) const {
        const int k = std::max(static_cast<int>(at(n_ + rows_ + r)), 1);
        const int lastStep = (n_ - 1) - ((n_ - 1) & (k - 1));
        if (wrap_) return {c == 0 ? lastStep - n_ : c - k, std::min(c + k, n_)};
        if (c != n_ - 1) return {c - k, std::min(c + k, n_ - 1)};
        const int left = lastStep == c ? c - k : lastStep;
        return {left, 2 * c - left};
    }
    // A point's index, the columns wrapped around the ring or held at an open edge, the rows
    // held at theirs.
    size_t index(int c, int r) const {
        c = wrap_ ? (c < 0 ? c + n_ : (c >= n_ ? c - n_ : c)) : std::clamp(c, 0, n_ - 1);
        return static_cast<size_t>(std::clamp(r, 0, rows_ - 1)) * static_cast<size_t>(n_) +
               static_cast<size_t>(std::clamp(c, 0, n_ - 1));
    }

private:
    float at(int i) const { return at_[static_cast<size_t>(std::clamp(i, 0, static_cast<int>(at_.size()) - 1))]; }

    std::span<const float> at_;
    int n_, rows_;
    bool wrap_;
};

// The whole sample numbers k with from ≤ k < to; the nearest one to the centre when that holds none.
std::pair<int, int> span(float from, float centre, float to) {
    int first = static_cast<int>(std::ceil(from));
    const int last = static_cast<int>(std::ceil(to)) - 1;
    if (last < first) return {static_cast<int>(std::floor(centre)), static_cast<int>(std::floor(centre))};
    return {first, last};
}

// A point's level, 0 … 1: the highest texel of the history rows and columns nearer to it than
// to its neighbours. Per grid row the rows' maxima are taken once, then each column's span of them.
std::vector<float> levels(const TerrainLevelsUniforms& u, const Grid& g, const WaterfallHistory& h) {
    std::vector<float> out(static_cast<size_t>(g.cols()) * static_cast<size_t>(g.rows()), 0.0f);
    const int w = h.width;
    const int oldest = std::min<int>(static_cast<int>(std::min(u.historyDepth, u.textureHeight)), h.rows) - 1;
    if (w < 1 || oldest < 0 || h.texels.size() < static_cast<size_t>(w) * static_cast<size_t>(h.rows)) return out;
    const float fw = static_cast<float>(w), depth1 = static_cast<float>(u.historyDepth - 1u);
    const float range = std::max(u.dbMax - u.dbMin, 1e-6f);
    std::vector<float> rowMax(static_cast<size_t>(w));
    for (int y = 0; y < g.rows(); ++y) {
        const float v = g.rowV(y);
        auto [a0, a1] = span(0.5f * (g.rowV(y - 1) + v) * depth1 + 0.5f, v * depth1 + 0.5f,
                             0.5f * (v + g.rowV(y + 1)) * depth1 + 0.5f);
        a0 = std::clamp(a0, 0, oldest);
        a1 = std::clamp(a1, 0, oldest);
        std::fill(rowMax.begin(), rowMax.end(), -1e30f);
        bool any = false;
        for (int age = a0; age <= a1 && age < static_cast<int>(u.activeRows); ++age) {
            int row = static_cast<int>(u.writeRow) - 1 - age;
            if (row < 0) row += static_cast<int>(u.textureHeight);
            if (row < 0 || row >= h.rows) continue;
            const float* t = h.texels.data() + static_cast<size_t>(row) * static_cast<size_t>(w);
            for (int i = 0; i < w; ++i) rowMax[i] = rowMax[i] < t[i] ? t[i] : rowMax[i];
            any = true;
        }
        if (!any) continue;
        float* level = out.data() + static_cast<size_t>(y) * static_cast<size_t>(g.cols());
        for (int x = 0; x < g.cols(); ++x) {
            const float uc = g.columnU(x);
            const auto [left, right] = g.besideColumns(x, y);
            const auto [c0, c1] = span(0.5f * (g.columnU(left) + uc) * fw, uc * fw, 0.5f * (uc + g.columnU(right)) * fw);
            float db = -1e30f;
            for (int c = c0; c <= c1; ++c) {
                int col = g.wrap() ? (c < 0 ? c + w : (c >= w ? c - w : c)) : c;
                col = std::clamp(col, 0, w - 1);
                db = db < rowMax[col] ? rowMax[col] : db;
            }
            level[x] = std::clamp((db - u.dbMin) / range, 0.0f, 1.0f);
        }
    }
    return out;
}


void referenceTerrainMesh(const TerrainLevelsUniforms& u, std::span<const float> points, const WaterfallHistory& history,
                     TerrainMeshImages& out) {
    const Grid g(u, points);
    const size_t count = static_cast<size_t>(g.cols()) * static_cast<size_t>(std::max(g.rows(), 0));
    out.surface.assign(count * 4, 0.0f);
    out.positions.assign(count * 4, 0.0f);
    if (g.cols() < 2 || g.rows() < 2 || points.size() < static_cast<size_t>(g.cols() + 2 * g.rows())) return;
    const std::vector<float> level = levels(u, g, history);
    auto levelAt = [&](int c, int r) { return level[g.index(c, r)]; };
    auto store = [&](int x, int y, Vec3 n, Vec3 p) {
        const size_t i = g.index(x, y);
        float* s = out.surface.data() + i * 4;
        float* q = out.positions.data() + i * 4;
        s[0] = n.x, s[1] = n.y, s[2] = n.z, s[3] = level[i];
        q[0] = p.x, q[1] = p.y, q[2] = p.z, q[3] = level[i];
    };
    if (!g.wrap()) {
        // Slopes from the neighbours: x grows with u (x = 2u − 1), z falls as the rows age.
        for (int y = 0; y < g.rows(); ++y)
            for (int x = 0; x < g.cols(); ++x) {
                const auto [left, right] = g.besideColumns(x, y);
                const float dx = 2.0f * (g.columnU(right) - g.columnU(left));
                const float dz = 2.0f * (g.rowV(y + 1) - g.rowV(y - 1));
                const float dhdx = (levelAt(right, y) - levelAt(left, y)) * u.heightScale / dx;
                const float dhdz = (levelAt(x, y - 1) - levelAt(x, y + 1)) * u.heightScale / dz;
                store(x, y, normalize({-dhdx, 1.0f, -dhdz}),
                      {g.columnU(x) * 2.0f - 1.0f, levelAt(x, y) * u.heightScale, 1.0f - 2.0f * g.rowV(y)});
            }
        return;
    }
    // The dome: each point once (a column's angle and a row's latitude once each), then the
    // normal across the neighbours along the ring and up it.
    std::vector<float> sinT(g.cols()), cosT(g.cols());
    for (int x = 0; x < g.cols(); ++x) {
        const float theta = 2.0f * kPi * (g.columnU(x) - 0.5f);
        sinT[x] = std::sin(theta);
        cosT[x] = std::cos(theta);
    }
    std::vector<Vec3> point(count);
    for (int y = 0; y < g.rows(); ++y) {
        const float phi = g.rowV(y) * (0.5f * kPi - u.poleRad);
        const float c = std::cos(phi), s = std::sin(phi);
        for (int x = 0; x < g.cols(); ++x) {
            const float r = 1.0f + levelAt(x, y) * u.heightScale;
            point[g.index(x, y)] = {r * (c * sinT[x]), r * s, r * (c * cosT[x])};
        }
    }
    auto at = [&](int c, int r) { return point[g.index(c, r)]; };
    for (int y = 0; y < g.rows(); ++y)
        for (int x = 0; x < g.cols(); ++x) {
            const Vec3 p = at(x, y);
            const auto [left, right] = g.besideColumns(x, y);
            Vec3 n = cross(at(right, y) - at(left, y), at(x, y + 1) - at(x, y - 1));
            if (dot(n, p) < 0.0f) n = {-n.x, -n.y, -n.z};
            store(x, y, dot(n, n) > 0.0f ? normalize(n) : normalize(p), p);
        }
}

}  // namespace reference

constexpr int kTextureRows = 1024;  // the GL back end's waterfall texture

// A history texture `width` columns wide: relief with carriers over noise and a NaN now and then
// (no texel taken), or, for `zeros`, only +0, −0 and −1 dB, where which of two equal highest
// texels a level is taken from shows in its sign (with the scale's bottom at 0 dB).
std::vector<float> historyTexels(int width, bool zeros) {
    std::vector<float> t(static_cast<size_t>(width) * kTextureRows);
    uint32_t s = 12345;
    for (size_t i = 0; i < t.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        const float x = static_cast<float>(i % static_cast<size_t>(width)),
                    r = static_cast<float>(i / static_cast<size_t>(width));
        if (zeros)
            t[i] = (s >> 29) == 0 ? -1.0f : ((s >> 28) & 1u ? 0.0f : -0.0f);
        else if ((s >> 22) == 0)
            t[i] = std::numeric_limits<float>::quiet_NaN();
        else
            t[i] = -100.0f + 20.0f * std::sin(0.37f * x + 0.21f * r) * std::cos(0.05f * x - 0.13f * r) +
                   (static_cast<int>(x) % 53 == 7 ? 60.0f : 0.0f) + static_cast<float>(s >> 26);
    }
    return t;
}

// A grid at uneven steps of u and v (a ring's u below 1), its rows' column steps taken in turn
// from `steps`.
DisplayEngine::MeshGrid unevenGrid(int cols, int rows, bool ring, std::vector<int> steps) {
    DisplayEngine::MeshGrid g{cols, rows, {}, {}, {}};
    for (int c = 0; c < cols; ++c)
        g.u.push_back(std::pow(static_cast<float>(c) / static_cast<float>(ring ? cols : cols - 1), 1.3f));
    for (int r = 0; r < rows; ++r)
        g.v.push_back(1.0f - std::pow(1.0f - static_cast<float>(r) / static_cast<float>(rows - 1), 1.6f));
    for (int r = 0; r < rows; ++r) g.colStep.push_back(steps[static_cast<size_t>(r) % steps.size()]);
    return g;
}

// The points as the GL back end hands them over: u, v, then each row's column step.
std::vector<float> pointsOf(const DisplayEngine::MeshGrid& g) {
    std::vector<float> at = g.u;
    at.insert(at.end(), g.v.begin(), g.v.end());
    for (int r = 0; r < g.rows; ++r)
        at.push_back(g.colStep.empty() ? 1.0f : static_cast<float>(g.colStep[static_cast<size_t>(r)]));
    return at;
}

// Where two images first differ in their bits, or "" where they do not.
std::string firstDifference(const std::vector<float>& want, const std::vector<float>& got) {
    if (want.size() != got.size()) return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size());
    for (size_t i = 0; i < want.size(); ++i)
        if (std::memcmp(&want[i], &got[i], sizeof(float)) != 0)
            return "point " + std::to_string(i / 4) + " value " + std::to_string(i % 4) + ": " +
                   std::to_string(want[i]) + " wanted, " + std::to_string(got[i]) + " got";
    return "";
}

class TerrainMeshTest : public ::testing::Test {
protected:
    TerrainMeshTest() : store_(dir_.path() + "/settings.json"), a(store_) { engine_.fitMeshesToPane = true; }
    ~TerrainMeshTest() override { MainQueue::shared().clear(); }
    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState a;
    DisplayEngine engine_{nullptr};
};

TEST_F(TerrainMeshTest, LevelsNormalsAndPositionsEqualTheReferenceToTheBit) {
    const auto terrain1400 = engine_.waterfall3DGrid(a, 1400, 900);
    const auto terrain700 = engine_.waterfall3DGrid(a, 700, 350);
    a.sphereElevation = 1.484f;
    const auto domeAbove = engine_.sphericalWFGrid(a, 1400, 900);
    a.sphereElevation = 0.61f;
    const auto domeSide = engine_.sphericalWFGrid(a, 1400, 900);
    // The fitted grids hold rows on every column and on every 2nd, the dome's also on every 4th.
    auto rowsOn = [](const DisplayEngine::MeshGrid& g, int k) {
        return std::count(g.colStep.begin(), g.colStep.end(), k);
    };
    for (int k : {1, 2}) EXPECT_GT(rowsOn(terrain1400, k), 0) << k;
    for (int k : {1, 2, 4}) EXPECT_GT(rowsOn(domeAbove, k), 0) << k;
    struct Case {
        const char* name;
        DisplayEngine::MeshGrid grid;
        bool ring;
        int width;                     // of the history
        uint32_t rowsWritten, writeRow;
        bool zeros;
    };
    // The open edge's and the ring's last column off the 4-step (62 and 74 intervals).
    const std::vector<int> mixed{1, 2, 4, 4, 2, 1, 4};
    const Case cases[] = {
        {"terrain fitted to 1400 x 900, history around the texture", terrain1400, false, 1400, 5000, 300, false},
        {"terrain fitted to 700 x 350, history around the texture", terrain700, false, 1400, 5000, 1000, false},
        {"dome fitted from above, history around the texture", domeAbove, true, 1400, 5000, 7, false},
        {"dome fitted from the side, history around the texture", domeSide, true, 1400, 5000, 600, false},
        {"terrain fitted, a few dozen rows", terrain1400, false, 1400, 40, 40, false},
        {"dome fitted, a few dozen rows", domeAbove, true, 1400, 30, 30, false},
        {"terrain, uneven and mixed steps", unevenGrid(63, 20, false, mixed), false, 1400, 2000, 512, false},
        {"dome, uneven and mixed steps", unevenGrid(75, 16, true, mixed), true, 1400, 2000, 512, false},
        {"terrain finer than the history", unevenGrid(483, 77, false, mixed), false, 200, 5000, 900, false},
        {"dome finer than the history", unevenGrid(483, 77, true, mixed), true, 200, 5000, 900, false},
        {"terrain full grid", DisplayEngine::MeshGrid::even(1024, 512, false), false, 1400, 5000, 100, false},
        {"terrain, equal highest texels of either sign", unevenGrid(63, 20, false, mixed), false, 1400, 5000, 200,
         true},
        {"dome, equal highest texels of either sign", domeAbove, true, 1400, 5000, 200, true},
        {"terrain, nothing written yet", terrain700, false, 1400, 0, 0, false},
        {"a grid of one row", DisplayEngine::MeshGrid::even(64, 1, false), false, 1400, 5000, 0, false},
    };
    const std::vector<float> relief1400 = historyTexels(1400, false), relief200 = historyTexels(200, false),
                             zeros1400 = historyTexels(1400, true);
    // One set of images for the whole table too: what a call keeps for the next must not leak
    // into it when the grid, the steps or the history change.
    TerrainMeshImages kept;
    for (const Case& c : cases) {
        TerrainLevelsUniforms u;
        u.dbMin = c.zeros ? 0.0f : -120.0f;
        u.dbMax = c.zeros ? 1.0f : -30.0f;
        u.writeRow = c.writeRow;
        u.textureHeight = kTextureRows;
        u.historyDepth = 512;
        u.gridCols = static_cast<uint32_t>(c.grid.cols);
        u.gridRows = static_cast<uint32_t>(c.grid.rows);
        u.activeRows = c.rowsWritten;
        u.wrapCols = c.ring ? 1 : 0;
        u.heightScale = c.ring ? 0.15f : 0.4f;
        u.poleRad = c.ring ? 0.2f : 0.0f;
        const std::vector<float>& texels = c.zeros ? zeros1400 : c.width == 200 ? relief200 : relief1400;
        const WaterfallHistory history{texels, c.width, kTextureRows};
        const std::vector<float> points = pointsOf(c.grid);
        TerrainMeshImages want, fresh;
        reference::referenceTerrainMesh(u, points, history, want);
        workTerrainMesh(u, points, history, fresh);
        workTerrainMesh(u, points, history, kept);
        EXPECT_EQ(firstDifference(want.surface, fresh.surface), "") << c.name << ": surface";
        EXPECT_EQ(firstDifference(want.positions, fresh.positions), "") << c.name << ": positions";
        EXPECT_EQ(firstDifference(want.surface, kept.surface), "") << c.name << ": surface, images kept";
        EXPECT_EQ(firstDifference(want.positions, kept.positions), "") << c.name << ": positions, images kept";
    }
}

}  // namespace
}  // namespace bm
