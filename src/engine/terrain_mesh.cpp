#include "engine/terrain_mesh.h"

#include "dsp/simd_clones.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

namespace bm {
namespace {

constexpr float kPi = 3.14159265f;

// The loops over whole rows are built for AVX2 too (eight floats at a time): the same operations
// either way (no fused multiply-adds), so the same results to the bit.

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
// besideColumns have it). Asked once per column and step or per row, not per point.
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
    int step(int r) const { return std::max(static_cast<int>(at(n_ + rows_ + r)), 1); }
    std::pair<int, int> besideColumns(int c, int k) const {
        const int lastStep = (n_ - 1) - ((n_ - 1) & (k - 1));
        if (wrap_) return {c == 0 ? lastStep - n_ : c - k, std::min(c + k, n_)};
        if (c != n_ - 1) return {c - k, std::min(c + k, n_ - 1)};
        const int left = lastStep == c ? c - k : lastStep;
        return {left, 2 * c - left};
    }
    // A column as a point's: wrapped around the ring or held at an open edge.
    int column(int c) const {
        c = wrap_ ? (c < 0 ? c + n_ : (c >= n_ ? c - n_ : c)) : std::clamp(c, 0, n_ - 1);
        return std::clamp(c, 0, n_ - 1);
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

// The texel columns samples c0 … c1 of a history row of width w stand on, in the order the
// samples take them, as runs of ascending columns: around the ring a sample beyond one end is
// the column as far in from the other, at an open edge (and beyond a second turn) the end's own.
// A column read again changes no maximum, so each is read once.
void addRuns(int c0, int c1, int w, bool wrap, std::vector<std::array<int, 2>>& runs) {
    auto add = [&](int64_t from, int64_t to, int64_t shift) {
        const int64_t a = std::max<int64_t>(from, c0), b = std::min<int64_t>(to, c1);
        if (a > b) return;
        runs.push_back({static_cast<int>(std::clamp<int64_t>(a + shift, 0, w - 1)),
                        static_cast<int>(std::clamp<int64_t>(b + shift, 0, w - 1))});
    };
    if (!wrap) return add(INT_MIN, INT_MAX, 0);
    add(INT_MIN, -1, w);
    add(0, w - 1, 0);
    add(w, INT_MAX, -w);
}

// A column whose texels make one run of length L reads the highest of the first and the last 2^j
// of them (2^j ≤ L < 2^(j+1)) from the row's maxima over windows of 2^j texels; up to windows of
// 2^kWindowLevels, beyond that (and around the ring's ends) it reads its runs texel by texel.
constexpr int kWindowLevels = 5;

// Whether column x reads windows, and which (as offsets into the row's window maxima).
bool windowsOf(const TerrainStepColumns& s, int x, int w, int& from, int& to) {
    const int r = s.runsOf[x];
    if (s.runsOf[x + 1] - r != 1) return false;
    const int c0 = s.runs[r][0], c1 = s.runs[r][1];
    const int j = std::bit_width(static_cast<unsigned>(c1 - c0 + 1)) - 1;
    if (j > kWindowLevels) return false;
    from = j * w + c0;
    to = j * w + c1 - (1 << j) + 1;
    return true;
}

// What the columns of rows on column step k read (see TerrainStepColumns); fw: the history's width.
void stepColumns(const Grid& g, int k, const std::vector<float>& u, float fw, int w, TerrainStepColumns& s) {
    const size_t n = static_cast<size_t>(g.cols());
    s.step = k;
    s.left.resize(n);
    s.right.resize(n);
    s.dx.resize(n);
    s.runsOf.resize(n + 1);
    s.runs.clear();
    for (int x = 0; x < g.cols(); ++x) {
        const float uc = u[x];
        const auto [left, right] = g.besideColumns(x, k);
        s.left[x] = g.column(left);
        s.right[x] = g.column(right);
        s.dx[x] = 2.0f * (g.columnU(right) - g.columnU(left));
        s.runsOf[x] = static_cast<int>(s.runs.size());
        if (w < 1) continue;
        const auto [c0, c1] = span(0.5f * (g.columnU(left) + uc) * fw, uc * fw, 0.5f * (uc + g.columnU(right)) * fw);
        addRuns(c0, c1, w, g.wrap(), s.runs);
    }
    s.runsOf[n] = static_cast<int>(s.runs.size());
    s.from.resize(n);
    s.to.resize(n);
    s.levels = 0;
    s.inTurn.clear();
    for (int x = 0; x < g.cols(); ++x) {
        s.from[x] = s.to[x] = 0;
        if (windowsOf(s, x, w, s.from[x], s.to[x])) s.levels = std::max(s.levels, s.from[x] / w);
        else s.inTurn.push_back(x);
    }
    // Away from the ends a column's neighbours stand k columns to either side.
    s.inner = {std::min(k, g.cols()), std::max(g.cols() - k, std::min(k, g.cols()))};
    for (int x = s.inner[0]; x < s.inner[1]; ++x)
        if (s.left[x] != x - k || s.right[x] != x + k) s.inner = {0, 0};
}

// Per column, the difference of a row's values at its right and its left neighbour.
void acrossRow(const float* v, const TerrainStepColumns& s, float* __restrict out) {
    const size_t n = s.left.size(), i0 = static_cast<size_t>(s.inner[0]), i1 = static_cast<size_t>(s.inner[1]),
                 k = static_cast<size_t>(s.step);
    for (size_t x = 0; x < i0; ++x) out[x] = v[s.right[x]] - v[s.left[x]];
    for (size_t x = i0; x < i1; ++x) out[x] = v[x + k] - v[x - k];
    for (size_t x = i1; x < n; ++x) out[x] = v[s.right[x]] - v[s.left[x]];
}

// Each row's step columns, worked out once per distinct step.
void rowSteps(const Grid& g, float fw, int w, TerrainMeshImages::Work& work) {
    work.stepsUsed = 0;
    work.rowSteps.resize(static_cast<size_t>(g.rows()));
    for (int y = 0; y < g.rows(); ++y) {
        const int k = g.step(y);
        size_t i = 0;
        while (i < work.stepsUsed && work.steps[i].step != k) ++i;
        if (i == work.stepsUsed) {
            if (work.steps.size() == i) work.steps.emplace_back();
            stepColumns(g, k, work.u, fw, w, work.steps[i]);
            ++work.stepsUsed;
        }
        work.rowSteps[y] = static_cast<int>(i);
    }
}

// The rows' maxima texel by texel, the rows taken in turn: four at a time (the last of them again
// where fewer are left, which changes no maximum), so that each maximum is read and written once
// per four rows.
template <bool First>
void maxOfFourRows(const float* const* t, int w, float* m) {
    const float *t0 = t[0], *t1 = t[1], *t2 = t[2], *t3 = t[3];
    for (int i = 0; i < w; ++i) {
        float r = First ? -1e30f : m[i];
        r = r < t0[i] ? t0[i] : r;
        r = r < t1[i] ? t1[i] : r;
        r = r < t2[i] ? t2[i] : r;
        r = r < t3[i] ? t3[i] : r;
        m[i] = r;
    }
}

// The maxima over windows of 2, 4, … 2^levels texels, each level w wide after the one before
// (the row's maxima first); a window that would reach past the row's end is never read. Of equal
// highest texels (+0 and −0) a window keeps its first half's, as does a column of its two
// windows: so each takes the first of them, as texels read in turn would.
BM_SIMD_CLONES("avx2", "default")
void windowMaxima(float* m, int w, int levels) {
    for (int j = 1; j <= levels; ++j) {
        const float* __restrict a = m + static_cast<size_t>(j - 1) * static_cast<size_t>(w);
        const float* __restrict b = a + (1 << (j - 1));
        float* __restrict t = m + static_cast<size_t>(j) * static_cast<size_t>(w);
        const int last = w - (1 << j);
        for (int i = 0; i <= last; ++i) t[i] = a[i] < b[i] ? b[i] : a[i];
    }
}

// The highest of column x's texels, read in turn.
float inTurn(const TerrainStepColumns& s, int x, const float* m) {
    float db = -1e30f;
    for (int r = s.runsOf[x]; r < s.runsOf[x + 1]; ++r)
        for (int c = s.runs[r][0]; c <= s.runs[r][1]; ++c) db = db < m[c] ? m[c] : db;
    return db;
}

void rowMaxima(const std::vector<const float*>& rows, int w, float* m) {
    for (size_t j = 0; j < rows.size(); j += 4) {
        const float* t[4];
        for (size_t k = 0; k < 4; ++k) t[k] = rows[std::min(j + k, rows.size() - 1)];
        if (j == 0) maxOfFourRows<true>(t, w, m);
        else maxOfFourRows<false>(t, w, m);
    }
}

// A point's level, 0 … 1: the highest texel of the history rows and columns nearer to it than
// to its neighbours. Per grid row the rows' maxima are taken once, then each column's highest of
// them (of two windows that cover its texels, or of its texels read in turn).
void levels(const TerrainLevelsUniforms& u, const Grid& g, const WaterfallHistory& h, TerrainMeshImages::Work& work) {
    std::vector<float>& out = work.level;
    const size_t n = static_cast<size_t>(g.cols());
    out.resize(n * static_cast<size_t>(g.rows()));
    const int w = h.width;
    const int oldest = std::min<int>(static_cast<int>(std::min(u.historyDepth, u.textureHeight)), h.rows) - 1;
    if (w < 1 || oldest < 0 || h.texels.size() < static_cast<size_t>(w) * static_cast<size_t>(h.rows)) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const float depth1 = static_cast<float>(u.historyDepth - 1u);
    const float dbMin = u.dbMin, range = std::max(u.dbMax - u.dbMin, 1e-6f);
    std::vector<float>& rowMax = work.rowMax;
    int levels = 0;
    for (size_t i = 0; i < work.stepsUsed; ++i) levels = std::max(levels, work.steps[i].levels);
    rowMax.resize(static_cast<size_t>(w) * static_cast<size_t>(levels + 1));
    for (int y = 0; y < g.rows(); ++y) {
        const float v = work.v[y + 1];
        auto [a0, a1] = span(0.5f * (work.v[y] + v) * depth1 + 0.5f, v * depth1 + 0.5f,
                             0.5f * (v + work.v[y + 2]) * depth1 + 0.5f);
        a0 = std::clamp(a0, 0, oldest);
        a1 = std::clamp(a1, 0, oldest);
        std::vector<const float*>& ages = work.ages;
        ages.clear();
        for (int age = a0; age <= a1 && age < static_cast<int>(u.activeRows); ++age) {
            int row = static_cast<int>(u.writeRow) - 1 - age;
            if (row < 0) row += static_cast<int>(u.textureHeight);
            if (row < 0 || row >= h.rows) continue;
            ages.push_back(h.texels.data() + static_cast<size_t>(row) * static_cast<size_t>(w));
        }
        float* level = out.data() + static_cast<size_t>(y) * n;
        if (ages.empty()) {
            std::fill(level, level + n, 0.0f);
            continue;
        }
        rowMaxima(ages, w, rowMax.data());
        const TerrainStepColumns& s = work.steps[static_cast<size_t>(work.rowSteps[y])];
        windowMaxima(rowMax.data(), w, s.levels);
        const float* m = rowMax.data();
        for (int x = 0; x < g.cols(); ++x) {
            const float a = m[s.from[x]], b = m[s.to[x]];
            level[x] = a < b ? b : a;
        }
        for (int x : s.inTurn) level[x] = inTurn(s, x, m);
        for (size_t x = 0; x < n; ++x) level[x] = std::clamp((level[x] - dbMin) / range, 0.0f, 1.0f);
    }
}

// One row of terrain points from its levels (here), the rows' before and after it, and the
// differences of each point's neighbours' levels along the row.
struct TerrainRow {
    const float *here, *before, *after, *across, *dx, *x;
    float dz, z;
};
BM_SIMD_CLONES("avx2", "default")
void terrainRow(const TerrainRow& r, float heightScale, size_t n, float* __restrict surface,
                float* __restrict positions) {
    const float* __restrict here = r.here;
    const float* __restrict before = r.before;
    const float* __restrict after = r.after;
    const float* __restrict across = r.across;
    const float* __restrict dx = r.dx;
    const float* __restrict px = r.x;
    for (size_t x = 0; x < n; ++x) {
        const float dhdx = across[x] * heightScale / dx[x];
        const float dhdz = (before[x] - after[x]) * heightScale / r.dz;
        const Vec3 nv = normalize({-dhdx, 1.0f, -dhdz});
        float* s = surface + 4 * x;
        float* p = positions + 4 * x;
        s[0] = nv.x, s[1] = nv.y, s[2] = nv.z, s[3] = here[x];
        p[0] = px[x], p[1] = here[x] * heightScale, p[2] = r.z, p[3] = here[x];
    }
}

// Slopes from the neighbours: x grows with u (x = 2u − 1), z falls as the rows age. The
// neighbours' differences are gathered first, so that the normals are worked out four at a time.
void terrainPoints(const TerrainLevelsUniforms& u, const Grid& g, TerrainMeshImages& out) {
    TerrainMeshImages::Work& work = out.work;
    const size_t n = static_cast<size_t>(g.cols());
    const float* level = work.level.data();
    work.across.resize(n);
    work.x.resize(n);
    for (size_t x = 0; x < n; ++x) work.x[x] = work.u[x] * 2.0f - 1.0f;
    float* across = work.across.data();
    for (int y = 0; y < g.rows(); ++y) {
        const TerrainStepColumns& s = work.steps[static_cast<size_t>(work.rowSteps[y])];
        const float* here = level + static_cast<size_t>(y) * n;
        acrossRow(here, s, across);
        const TerrainRow r{here,
                           level + static_cast<size_t>(std::max(y - 1, 0)) * n,
                           level + static_cast<size_t>(std::min(y + 1, g.rows() - 1)) * n,
                           across,
                           s.dx.data(),
                           work.x.data(),
                           2.0f * (work.v[y + 2] - work.v[y]),
                           1.0f - 2.0f * work.v[y + 1]};
        terrainRow(r, u.heightScale, n, out.surface.data() + static_cast<size_t>(y) * n * 4,
                   out.positions.data() + static_cast<size_t>(y) * n * 4);
    }
}

// The dome's points, x, y and z each in a plane of gridCols × gridRows.
struct DomePlanes {
    float *x, *y, *z;
};

// One row of the dome's points, at the latitude whose cosine and sine are c and s.
void domePointsOfRow(float c, float s, float heightScale, const float* __restrict level, const float* __restrict sinT,
                     const float* __restrict cosT, size_t n, float* __restrict x, float* __restrict y,
                     float* __restrict z) {
    for (size_t i = 0; i < n; ++i) {
        const float r = 1.0f + level[i] * heightScale;
        x[i] = r * (c * sinT[i]);
        y[i] = r * s;
        z[i] = r * (c * cosT[i]);
    }
}

// One row of the dome's normals: across the neighbours along the ring (gathered into `across`)
// and up it, turned outwards.
BM_SIMD_CLONES("avx2", "default")
void domeRow(DomePlanes p, const DomePlanes across, size_t here, size_t before, size_t after, const float* level,
             size_t n, float* __restrict surface, float* __restrict positions) {
    const float* __restrict x0 = p.x + here * n;
    const float* __restrict y0 = p.y + here * n;
    const float* __restrict z0 = p.z + here * n;
    const float* __restrict xb = p.x + before * n;
    const float* __restrict yb = p.y + before * n;
    const float* __restrict zb = p.z + before * n;
    const float* __restrict xa = p.x + after * n;
    const float* __restrict ya = p.y + after * n;
    const float* __restrict za = p.z + after * n;
    const float* __restrict ax = across.x;
    const float* __restrict ay = across.y;
    const float* __restrict az = across.z;
    for (size_t x = 0; x < n; ++x) {
        const Vec3 pt{x0[x], y0[x], z0[x]};
        Vec3 nv = cross({ax[x], ay[x], az[x]}, Vec3{xa[x], ya[x], za[x]} - Vec3{xb[x], yb[x], zb[x]});
        if (dot(nv, pt) < 0.0f) nv = {-nv.x, -nv.y, -nv.z};
        const Vec3 unit = normalize(dot(nv, nv) > 0.0f ? nv : pt);
        float* s = surface + 4 * x;
        float* q = positions + 4 * x;
        s[0] = unit.x, s[1] = unit.y, s[2] = unit.z, s[3] = level[x];
        q[0] = pt.x, q[1] = pt.y, q[2] = pt.z, q[3] = level[x];
    }
}

// The dome: each point once (a column's angle and a row's latitude once each), then the
// normal across the neighbours along the ring and up it.
void domePoints(const TerrainLevelsUniforms& u, const Grid& g, TerrainMeshImages& out) {
    TerrainMeshImages::Work& work = out.work;
    const size_t n = static_cast<size_t>(g.cols()), count = n * static_cast<size_t>(g.rows());
    work.sinT.resize(n);
    work.cosT.resize(n);
    for (int x = 0; x < g.cols(); ++x) {
        const float theta = 2.0f * kPi * (work.u[x] - 0.5f);
        work.sinT[x] = std::sin(theta);
        work.cosT[x] = std::cos(theta);
    }
    work.point.resize(count * 3 + n * 3);
    const DomePlanes p{work.point.data(), work.point.data() + count, work.point.data() + 2 * count};
    const DomePlanes across{p.x + 3 * count, p.x + 3 * count + n, p.x + 3 * count + 2 * n};
    for (int y = 0; y < g.rows(); ++y) {
        const float phi = work.v[y + 1] * (0.5f * kPi - u.poleRad);
        const size_t row = static_cast<size_t>(y) * n;
        domePointsOfRow(std::cos(phi), std::sin(phi), u.heightScale, work.level.data() + row, work.sinT.data(),
                        work.cosT.data(), n, p.x + row, p.y + row, p.z + row);
    }
    for (int y = 0; y < g.rows(); ++y) {
        const TerrainStepColumns& s = work.steps[static_cast<size_t>(work.rowSteps[y])];
        const size_t row = static_cast<size_t>(y) * n;
        acrossRow(p.x + row, s, across.x);
        acrossRow(p.y + row, s, across.y);
        acrossRow(p.z + row, s, across.z);
        domeRow(p, across, static_cast<size_t>(y), static_cast<size_t>(std::max(y - 1, 0)),
                static_cast<size_t>(std::min(y + 1, g.rows() - 1)), work.level.data() + row, n,
                out.surface.data() + row * 4, out.positions.data() + row * 4);
    }
}

}  // namespace

void workTerrainMesh(const TerrainLevelsUniforms& u, std::span<const float> points, const WaterfallHistory& history,
                     TerrainMeshImages& out) {
    const Grid g(u, points);
    const size_t count = static_cast<size_t>(g.cols()) * static_cast<size_t>(std::max(g.rows(), 0));
    if (g.cols() < 2 || g.rows() < 2 || points.size() < static_cast<size_t>(g.cols() + 2 * g.rows())) {
        out.surface.assign(count * 4, 0.0f);
        out.positions.assign(count * 4, 0.0f);
        return;
    }
    // Every point is written below.
    out.surface.resize(count * 4);
    out.positions.resize(count * 4);
    TerrainMeshImages::Work& work = out.work;
    work.u.resize(static_cast<size_t>(g.cols()));
    for (int x = 0; x < g.cols(); ++x) work.u[x] = g.columnU(x);
    work.v.resize(static_cast<size_t>(g.rows()) + 2);  // from row −1 to row gridRows
    for (int y = -1; y <= g.rows(); ++y) work.v[static_cast<size_t>(y + 1)] = g.rowV(y);
    rowSteps(g, static_cast<float>(history.width), history.width, work);
    levels(u, g, history, work);
    if (g.wrap()) domePoints(u, g, out);
    else terrainPoints(u, g, out);
}

}  // namespace bm
