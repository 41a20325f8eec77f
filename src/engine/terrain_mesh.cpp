#include "engine/terrain_mesh.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bm {
namespace {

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

}  // namespace

void workTerrainMesh(const TerrainLevelsUniforms& u, std::span<const float> points, const WaterfallHistory& history,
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

}  // namespace bm
