/*
 * Builds the fading glow of a spectrum trace on the CPU, finds where it is visible and turns it
 * into finished pixels. A trace first becomes a range of bins per column; the accumulator fades
 * and lifts the texels and collects boxes around visible glow. Those boxes are mapped to pane
 * pixels, merged where a joint draw is cheaper, and complemented to get the empty rest of the
 * pane. The composer looks each filtered glow value up in a table prepared by setLook, which has
 * to run first, and can share the rows among helper threads.
 */
#include "engine/phosphor_image.h"

#include "engine/work_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bm {

namespace {

// The bins the trace crosses between each column and the next, [lo, hi] (the kernel's bounds).
void crossedBins(std::span<const float> trace, const PhosphorUniforms& u, int cols, std::vector<float>& lo,
                 std::vector<float>& hi) {
    // Bins per dB: dbMin lands on bin 0 and dbMax on bin height. With 256 bins over 128 dB the
    // scale is 2, so a level 10 dB above dbMin falls on bin 20. The floor of 1e-6 prevents a
    // division by zero when both limits are equal.
    const float scale = static_cast<float>(u.height) / std::max(u.dbMax - u.dbMin, 1e-6f);
    lo.resize(static_cast<size_t>(cols));
    hi.resize(static_cast<size_t>(cols));
    for (int x = 0; x < cols; ++x) {
        // The last column has no neighbour to its right and is paired with itself, so it covers
        // only its own level.
        const int next = std::min({x + 1, static_cast<int>(u.width) - 1, cols - 1});
        const float b0 = (trace[static_cast<size_t>(x)] - u.dbMin) * scale;
        const float b1 = (trace[static_cast<size_t>(next)] - u.dbMin) * scale;
        // Half a bin on either side makes the range at least one bin wide, so a flat trace still
        // meets a whole bin: a level of 10.3 gives 9.8 to 10.8 and lights bin 10. A jump from 10
        // to 14 gives 9.5 to 14.5 and lights bins 10 to 14.
        lo[static_cast<size_t>(x)] = std::min(b0, b1) - 0.5f;
        hi[static_cast<size_t>(x)] = std::max(b0, b1) + 0.5f;
    }
}

// Columns [x0, x1) of bin y, the kernel's expressions operation for operation.
inline void accumulateRow(float* row, int x0, int x1, int y, const float* lo, const float* hi,
                          const PhosphorUniforms& u) {
    const float bin = static_cast<float>(y);
    // The first padding float carries the level that crossed texels rise towards; zero or less
    // stands for full glow.
    const float target = u.padding.x > 0.0f ? u.padding.x : 1.0f;
    // Without branches, so that the loop runs four columns at a time.
    for (int x = x0; x < x1; ++x) {
        float v = row[x] * u.decayFactor;
        // Decay comes first, then the rise covers a share of what is left to the target. A texel
        // at 0.5 with decay 0.9 and rise 0.5 falls to 0.45 and, if crossed, climbs to 0.45 + 0.5 *
        // 0.55 = 0.725.
        const float risen = v + u.riseFactor * (target - v);
        v = (bin >= lo[x]) & (bin <= hi[x]) ? risen : v;
        v = v < 0.0f ? 0.0f : v;  // clamp(v, 0, 1)
        v = 1.0f < v ? 1.0f : v;
        // A glow faded below the smallest normal float is zero: the kernel keeps it, but
        // subnormal arithmetic is slow on a CPU and so faint a texel shows nowhere.
        row[x] = v < std::numeric_limits<float>::min() ? 0.0f : v;
    }
}

// Makes one box per strip that has visible glow and widens the previous box when the next strip
// touches it with the same bins. With strips of 16 columns, two neighbours lit in bins 5 to 9
// become one box over columns 0 to 32 and bins 5 to 10, ends excluded. A highest bin of -1 marks a
// dark strip.
std::vector<TexelBox> joinedStrips(std::span<const int> lowest, std::span<const int> highest, int width, int stripWidth) {
    std::vector<TexelBox> boxes;
    for (size_t s = 0; s < highest.size(); ++s) {
        if (highest[s] < 0) continue;
        const int x0 = static_cast<int>(s) * stripWidth;
        const TexelBox b{x0, std::min(width, x0 + stripWidth), lowest[s], highest[s] + 1};
        if (!boxes.empty() && boxes.back().x1 == b.x0 && boxes.back().y0 == b.y0 && boxes.back().y1 == b.y1)
            boxes.back().x1 = b.x1;
        else
            boxes.push_back(b);
    }
    return boxes;
}

}  // namespace

// The plain form of the step: it visits each texel in range and keeps no record of where the glow
// is.
void accumulatePhosphor(std::span<float> image, int width, int height, std::span<const float> trace,
                        const PhosphorUniforms& u) {
    // Columns and bins beyond the kernel's size are left alone, as its bounds check does.
    const int cols = std::min({width, static_cast<int>(u.width), static_cast<int>(trace.size())});
    const int rows = std::min(height, static_cast<int>(u.height));
    // The image must hold full rows of width texels for the rows in use; if it is shorter, nothing
    // is changed.
    if (cols <= 0 || rows <= 0 || image.size() < static_cast<size_t>(width) * static_cast<size_t>(rows)) return;
    std::vector<float> lo, hi;
    crossedBins(trace, u, cols, lo, hi);
    for (int y = 0; y < rows; ++y)
        accumulateRow(image.data() + static_cast<size_t>(y) * static_cast<size_t>(width), 0, cols, y, lo.data(),
                      hi.data(), u);
}

// Starts over with a dark image. Negative sizes become 0 and the strip width is at least 1, which
// keeps the divisions by it defined.
void PhosphorAccumulator::reset(int width, int height, int stripWidth) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    strip_ = std::max(stripWidth, 1);
    // Rounded up so that the last columns get a strip too: 100 columns in strips of 16 make 7, the
    // last one 4 columns wide.
    strips_ = (width_ + strip_ - 1) / strip_;
    image_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0.0f);
    // One flag per strip and bin. A 0 means that the strip's texels in that bin are all zero,
    // which is what lets accumulate pass over them, so code that writes to the image must keep the
    // flags in step.
    live_.assign(static_cast<size_t>(strips_) * static_cast<size_t>(height_), 0);
    boxes_.clear();
    changedFrom_ = changedTo_ = 0;
}

// Applies the same row step as accumulatePhosphor, but only to strips that still glow or that the
// trace may cross. An early return reports an empty changed range and keeps the earlier boxes,
// which still fit the untouched image.
void PhosphorAccumulator::accumulate(std::span<const float> trace, const PhosphorUniforms& u) {
    changedFrom_ = changedTo_ = 0;
    const int cols = std::min({width_, static_cast<int>(u.width), static_cast<int>(trace.size())});
    const int rows = std::min(height_, static_cast<int>(u.height));
    if (cols <= 0 || rows <= 0) return;
    crossedBins(trace, u, cols, lo_, hi_);
    // Per strip, the bins some column of it may cross.
    std::vector<float> stripLo(static_cast<size_t>(strips_), 1e30f), stripHi(static_cast<size_t>(strips_), -1e30f);
    // A strip without trace columns keeps the start values 1e30 and -1e30, a range no bin can lie
    // in.
    for (int x = 0; x < cols; ++x) {
        const size_t s = static_cast<size_t>(x / strip_);
        stripLo[s] = std::min(stripLo[s], lo_[static_cast<size_t>(x)]);
        stripHi[s] = std::max(stripHi[s], hi_[static_cast<size_t>(x)]);
    }
    std::vector<int> lowest(static_cast<size_t>(strips_), height_), highest(static_cast<size_t>(strips_), -1);
    int changedFrom = height_, changedTo = 0;
    // Runs over the full image height, not just the rows in use, because older glow above them is
    // left unfaded and still has to appear in the boxes.
    for (int y = 0; y < height_; ++y) {
        float* row = image_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
        const float bin = static_cast<float>(y);
        for (int s = 0; s < strips_; ++s) {
            uint8_t& live = live_[static_cast<size_t>(y) * static_cast<size_t>(strips_) + static_cast<size_t>(s)];
            // Columns [x0, x1) of the strip are the kernel's, [x1, end) beyond its width.
            const int x0 = s * strip_, end = std::min(width_, x0 + strip_), x1 = std::min(cols, end);
            // Wider than what a single column crosses, since it spans the whole strip;
            // accumulateRow then tests each column by itself. It may cause needless work but
            // misses no crossing.
            const bool crossed = y < rows && x0 < x1 && bin >= stripLo[static_cast<size_t>(s)] &&
                                 bin <= stripHi[static_cast<size_t>(s)];
            // Zero texels no column crosses stay zero.
            if (!live && !crossed) continue;
            if (y < rows && x0 < x1) {
                accumulateRow(row, x0, x1, y, lo_.data(), hi_.data(), u);
                changedFrom = std::min(changedFrom, y);
                // Bins are visited in rising order, so the latest one touched is the upper end,
                // one past it as in the other half-open ranges.
                changedTo = y + 1;
            }
            // Two thresholds: a texel above zero still has to fade and keeps the strip live, while
            // only one above kGlowVisible counts for the boxes.
            int above = 0, visible = 0;
            for (int x = x0; x < end; ++x) {
                above += row[x] > 0.0f;
                visible += row[x] > kGlowVisible;
            }
            // Strips can go back to dark because accumulateRow sets the tiniest values to zero.
            // From full glow with decay 0.9 that takes about 829 uncrossed frames.
            live = above > 0;
            if (visible > 0) {
                lowest[static_cast<size_t>(s)] = std::min(lowest[static_cast<size_t>(s)], y);
                highest[static_cast<size_t>(s)] = y;
            }
        }
    }
    // When no bin was touched, changedFrom still equals the height and both ends become 0, an
    // empty range.
    changedFrom_ = changedFrom < changedTo ? changedFrom : 0;
    changedTo_ = changedTo;
    boxes_ = joinedStrips(lowest, highest, width_, strip_);
}

// Finds the boxes from the image alone by scanning its texels, where the accumulator gathers them
// along the way. Invalid sizes or an image that is too short give no boxes.
std::vector<TexelBox> glowBoxes(std::span<const float> image, int width, int height, int stripWidth) {
    std::vector<TexelBox> boxes;
    if (width <= 0 || height <= 0 || stripWidth <= 0 ||
        image.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return boxes;
    const int strips = (width + stripWidth - 1) / stripWidth;
    std::vector<int> lowest(static_cast<size_t>(strips), height), highest(static_cast<size_t>(strips), -1);
    for (int y = 0; y < height; ++y) {
        const float* row = image.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int s = 0; s < strips; ++s) {
            const int x0 = s * stripWidth, x1 = std::min(width, x0 + stripWidth);
            if (std::none_of(row + x0, row + x1, [](float v) { return v > kGlowVisible; })) continue;
            lowest[static_cast<size_t>(s)] = std::min(lowest[static_cast<size_t>(s)], y);
            highest[static_cast<size_t>(s)] = y;
        }
    }
    return joinedStrips(lowest, highest, width, stripWidth);
}

// The result reaches about a texel and a pixel further than needed, so rounding cannot cut off
// glow. With 100 texels on 200 pixels, texels 10 to 20 are read by pixels 19 to 40, and the range
// returned is 15 to 44, end excluded.
PanePixels pixelsReading(const TexelBox& box, int texWidth, int texHeight, int paneWidth, int paneHeight) {
    // Pixel p samples at texel coordinate (p + 0.5) · tex / pane − 0.5 and reads the texel there
    // and the next: it reads [t0, t1) when (p + 0.5) · tex / pane lies in [t0 − 0.5, t1 + 0.5).
    auto span = [](int t0, int t1, int tex, int pane, int* p0, int* p1) {
        const double s = static_cast<double>(pane) / std::max(tex, 1);
        *p0 = std::clamp(static_cast<int>(std::floor((t0 - 1.5) * s - 0.5)) - 1, 0, pane);
        *p1 = std::clamp(static_cast<int>(std::ceil((t1 + 1.5) * s - 0.5)) + 1, 0, pane);
    };
    PanePixels p;
    span(box.x0, box.x1, texWidth, paneWidth, &p.x0, &p.x1);
    span(box.y0, box.y1, texHeight, paneHeight, &p.y0, &p.y1);
    return p;
}

// Boxes widened by their margins may overlap, so they are first merged into one vertical span per
// pixel column and then turned back into rectangles. The results do not overlap and run from left
// to right. Where two boxes stand one above the other, the gap between them is included.
std::vector<PanePixels> glowPixels(std::span<const TexelBox> boxes, int texWidth, int texHeight, int paneWidth,
                                   int paneHeight) {
    std::vector<PanePixels> out;
    if (paneWidth <= 0 || paneHeight <= 0) return out;
    // A low of paneHeight with a high of 0 marks a column no box has reached.
    std::vector<int> low(static_cast<size_t>(paneWidth), paneHeight), high(static_cast<size_t>(paneWidth), 0);
    for (const TexelBox& b : boxes) {
        const PanePixels p = pixelsReading(b, texWidth, texHeight, paneWidth, paneHeight);
        if (p.y1 <= p.y0) continue;
        for (int x = p.x0; x < p.x1; ++x) {
            low[static_cast<size_t>(x)] = std::min(low[static_cast<size_t>(x)], p.y0);
            high[static_cast<size_t>(x)] = std::max(high[static_cast<size_t>(x)], p.y1);
        }
    }
    for (int x = 0; x < paneWidth; ++x) {
        const int y0 = low[static_cast<size_t>(x)], y1 = high[static_cast<size_t>(x)];
        if (y1 <= y0) continue;
        // Neighbouring columns with equal spans extend one rectangle: columns 5 to 8, each lit
        // from 10 to 40, become {5, 10, 9, 40}.
        if (!out.empty() && out.back().x1 == x && out.back().y0 == y0 && out.back().y1 == y1)
            ++out.back().x1;
        else
            out.push_back({x, y0, x + 1, y1});
    }
    return out;
}

// Goes through the rectangles once and only tries to join each with the latest box, so they should
// come sorted by x, as glowPixels returns them. Given that order without overlaps, the boxes do
// not overlap in x either, which paneOutside depends on.
std::vector<PanePixels> boundingBoxes(std::span<const PanePixels> rects) {
    // A box costs a copy and a draw of its own: a few hundred pixels' worth.
    constexpr long kBoxCost = 2048;
    auto area = [](const PanePixels& p) { return static_cast<long>(p.x1 - p.x0) * (p.y1 - p.y0); };
    std::vector<PanePixels> out;
    // Counts the pixels of the rectangles rather than of the box, so empty space taken in by
    // earlier joins keeps counting against later ones.
    long covered = 0;  // pixels of the rects in out.back()
    for (const PanePixels& r : rects) {
        if (!out.empty()) {
            const PanePixels& b = out.back();
            const PanePixels joined{std::min(b.x0, r.x0), std::min(b.y0, r.y0), std::max(b.x1, r.x1),
                                    std::max(b.y1, r.y1)};
            // Joins while the box is at most a quarter larger than its content plus the cost of a
            // box. Two 10 by 100 rectangles 10 pixels apart need 3000 pixels against a limit of
            // 2000 * 5 / 4 + 2048 = 4548 and are joined; 100 pixels apart they need 12000 and stay
            // separate.
            if (area(joined) <= (covered + area(r)) * 5 / 4 + kBoxCost) {
                out.back() = joined;
                covered += area(r);
                continue;
            }
        }
        out.push_back(r);
        covered = area(r);
    }
    return out;
}

// Cuts what the boxes leave free into rectangles that do not overlap: full-height strips between
// the boxes, and the pieces below and above each box within its columns. In a pane of 100 by 50, a
// box over x 20 to 40 and y 10 to 30 leaves four: x 0 to 20, x 40 to 100, and y 0 to 10 and 30 to
// 50 in between.
std::vector<PanePixels> paneOutside(std::span<const PanePixels> boxes, int paneWidth, int paneHeight) {
    std::vector<PanePixels> out;
    if (paneWidth <= 0 || paneHeight <= 0) return out;
    std::vector<PanePixels> in;
    for (const PanePixels& b : boxes) {
        const PanePixels c{std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, paneWidth), std::min(b.y1, paneHeight)};
        if (c.x1 > c.x0 && c.y1 > c.y0) in.push_back(c);
    }
    std::sort(in.begin(), in.end(), [](const PanePixels& a, const PanePixels& b) { return a.x0 < b.x0; });
    // The strips below assume that a pixel column belongs to one box at most. If two boxes share
    // columns the whole pane is returned, which covers too much but leaves no gap.
    for (size_t i = 1; i < in.size(); ++i)
        if (in[i].x0 < in[i - 1].x1) return {PanePixels{0, 0, paneWidth, paneHeight}};
    int x = 0;
    for (const PanePixels& b : in) {
        if (b.x0 > x) out.push_back({x, 0, b.x0, paneHeight});
        if (b.y0 > 0) out.push_back({b.x0, 0, b.x1, b.y0});
        if (b.y1 < paneHeight) out.push_back({b.x0, b.y1, b.x1, paneHeight});
        // Marks the first column not dealt with yet; without boxes it stays 0 and the last step
        // returns the whole pane.
        x = b.x1;
    }
    if (x < paneWidth) out.push_back({x, 0, paneWidth, paneHeight});
    return out;
}

namespace {

// Copies the bytes in memory order, so the layout in the output does not depend on the byte order
// of the machine. For bgra, red and blue change places: 1, 2, 3, 4 is stored as 3, 2, 1, 4.
uint32_t packPixel(const std::array<uint8_t, 4>& rgba, bool bgra) {
    const std::array<uint8_t, 4> bytes = bgra ? std::array<uint8_t, 4>{rgba[2], rgba[1], rgba[0], rgba[3]} : rgba;
    uint32_t p = 0;
    std::memcpy(&p, bytes.data(), 4);
    return p;
}

// A bin's texel coordinate for pixel row (or column) p of a pane `pane` pixels across a
// texture `tex` texels across: the texels read and the weight of the second, clamped at the
// edges as the sampler clamps.
struct Tap {
    int a, b;
    float w;
};
// Pixel 3 of 8 over 4 texels lies at 3.5 / 8 * 4 - 0.5 = 1.25, so it reads texels 1 and 2 with
// weight 0.25. Pixel 0 lies at -0.25: both indices clamp to 0 and the weight has no effect.
Tap tapAt(int p, int tex, int pane) {
    const float uv = (static_cast<float>(p) + 0.5f) / static_cast<float>(pane);
    const float t = uv * static_cast<float>(tex) - 0.5f;
    const float f = std::floor(t);
    const int i = static_cast<int>(f);
    return {std::clamp(i, 0, tex - 1), std::clamp(i + 1, 0, tex - 1), t - f};
}

// Columns [0, n) of a row whose pixels read one texel of `lo` and of `hi` each, at weight fy:
// compose's loop, eight pixels at a time with the same operations (no fused multiply-add), so
// the same bits. Returns the columns done.
#if defined(__x86_64__)
__attribute__((target("avx2"))) int composeRow8(const float* lo, const float* hi, float fy, int n,
                                                const uint32_t* table, float scale, uint32_t bg, uint32_t* out) {
    const __m256 w = _mm256_set1_ps(fy), zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 k = _mm256_set1_ps(scale), half = _mm256_set1_ps(0.5f), floor = _mm256_set1_ps(0.002f);
    const __m256i background = _mm256_set1_epi32(static_cast<int>(bg));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 a = _mm256_loadu_ps(lo + x), b = _mm256_loadu_ps(hi + x);
        const __m256 v = _mm256_add_ps(a, _mm256_mul_ps(w, _mm256_sub_ps(b, a)));
        const __m256 c = _mm256_min_ps(_mm256_max_ps(v, zero), one);
        // Adding a half before the truncation rounds to the nearest table entry.
        const __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c, k), half));
        // The lookup happens for all eight pixels, dark ones too, so the index has to come from
        // the clamped value; the background is chosen afterwards by the mask.
        const __m256i p = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), i, 4);
        const __m256i lit = _mm256_castps_si256(_mm256_cmp_ps(v, floor, _CMP_GT_OQ));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_blendv_epi8(background, p, lit));
    }
    return x;
}
#endif

// Has to be asked before composeRow8 is called, since that function alone is built for AVX2 and
// would stop a processor without it. The answer is kept after the first call.
bool hasAvx2() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

}  // namespace

// Prepares one finished pixel for each of kSteps glow levels, so that composing needs a lookup
// instead of a blend per pixel. The table is rebuilt only when the colormap, background or byte
// order differs from the last call.
void GlowComposer::setLook(const std::array<uint8_t, 1024>& colormap, const std::array<uint8_t, 4>& background,
                           bool bgra) {
    if (!table_.empty() && colormap == colormap_ && background == background_ && bgra == bgra_) return;
    colormap_ = colormap;
    background_ = background;
    bgra_ = bgra;
    backgroundPixel_ = packPixel(background, bgra);
    table_.resize(kSteps);
    for (int q = 0; q < kSteps; ++q) {
        const float v = static_cast<float>(q) / static_cast<float>(kSteps - 1);
        // The colormap's linear filter on 256 texels, clamped at its ends.
        const float s = v * 256.0f - 0.5f;
        const float f = std::floor(s);
        // Level 0.5 gives s = 127.5, halfway between texels 127 and 128. At level 0 both indices
        // clamp to 0, at level 1 both to 255.
        const int i0 = std::clamp(static_cast<int>(f), 0, 255), i1 = std::clamp(static_cast<int>(f) + 1, 0, 255);
        const float w = s - f;
        // Opacity grows one and a half times as fast as the level and is full from two thirds
        // upwards.
        const float a = std::clamp(v * 1.5f, 0.0f, 1.0f);
        std::array<uint8_t, 4> out{};
        for (int c = 0; c < 3; ++c) {
            const float c0 = colormap[static_cast<size_t>(4 * i0 + c)], c1 = colormap[static_cast<size_t>(4 * i1 + c)];
            const float colour = (c0 + w * (c1 - c0)) / 255.0f;
            const float blended = colour * a + static_cast<float>(background[static_cast<size_t>(c)]) / 255.0f * (1.0f - a);
            out[static_cast<size_t>(c)] = static_cast<uint8_t>(std::lround(std::clamp(blended, 0.0f, 1.0f) * 255.0f));
        }
        // Alpha passes through the same blend as the colours, with a as both value and weight: 0.5
        // over an opaque background gives 0.25 + 0.5 = 0.75.
        const float alpha = a * a + static_cast<float>(background[3]) / 255.0f * (1.0f - a);
        out[3] = static_cast<uint8_t>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255.0f));
        table_[static_cast<size_t>(q)] = packPixel(out, bgra);
    }
}

// Gives the pixel compose would write for a single filtered level. Levels up to and including
// 0.002 show the background, and before setLook the result is 0.
uint32_t GlowComposer::pixelFor(float v) const {
    if (table_.empty()) return 0;
    const float c = std::clamp(v, 0.0f, 1.0f);
    return v > 0.002f ? table_[static_cast<size_t>(c * static_cast<float>(kSteps - 1) + 0.5f)] : backgroundPixel_;
}

// Writes the pixels of the box without gaps between rows, so out must have room for its width
// times its height. Without a table, or with an empty box, out is left untouched.
void GlowComposer::compose(std::span<const float> image, int texWidth, int texHeight, int paneWidth, int paneHeight,
                           const PanePixels& box, bool topDown, uint32_t* out) const {
    const int w = box.x1 - box.x0, h = box.y1 - box.y0;
    if (w <= 0 || h <= 0 || table_.empty()) return;
    const bool fits = texWidth > 0 && texHeight > 0 && paneWidth > 0 && paneHeight > 0 &&
                      image.size() >= static_cast<size_t>(texWidth) * static_cast<size_t>(texHeight);
    // Sizes that do not match the image still give a defined result, a box filled with background.
    if (!fits) {
        std::fill(out, out + static_cast<size_t>(w) * static_cast<size_t>(h), backgroundPixel_);
        return;
    }
    const uint32_t* table = table_.data();
    const uint32_t bg = backgroundPixel_;
    constexpr float kScale = static_cast<float>(kSteps - 1);
    // Columns as wide as the texels read one texel each (the second's weight is zero).
    const bool oneToOne = texWidth == paneWidth;
    std::vector<Tap> columns;
    if (!oneToOne) {
        columns.resize(static_cast<size_t>(w));
        // The horizontal taps are the same for each row, so they are worked out once per call.
        for (int x = 0; x < w; ++x) columns[static_cast<size_t>(x)] = tapAt(box.x0 + x, texWidth, paneWidth);
    }
    for (int r = 0; r < h; ++r) {
        // With topDown the highest row is written first: a box over y 10 to 14 comes out as rows
        // 13, 12, 11, 10.
        const int py = topDown ? box.y1 - 1 - r : box.y0 + r;
        const Tap row = tapAt(py, texHeight, paneHeight);
        const float* lo = image.data() + static_cast<size_t>(row.a) * static_cast<size_t>(texWidth);
        const float* hi = image.data() + static_cast<size_t>(row.b) * static_cast<size_t>(texWidth);
        const float fy = row.w;
        uint32_t* o = out + static_cast<size_t>(r) * static_cast<size_t>(w);
        if (oneToOne) {
            const float* a = lo + box.x0;
            const float* b = hi + box.x0;
            int x = 0;
#if defined(__x86_64__)
            if (vector_ && hasAvx2()) x = composeRow8(a, b, fy, w, table, kScale, bg, o);
#endif
            // Continues where the eight-wide loop stopped: of 20 columns it has done 16, and the
            // last 4 follow here. Without AVX2 it starts at 0 and does the whole row.
            for (; x < w; ++x) {
                const float v = a[x] + fy * (b[x] - a[x]);
                const float c = std::min(std::max(v, 0.0f), 1.0f);
                const uint32_t p = table[static_cast<int>(c * kScale + 0.5f)];
                o[x] = v > 0.002f ? p : bg;
            }
        } else {
            for (int x = 0; x < w; ++x) {
                const Tap& t = columns[static_cast<size_t>(x)];
                // Filters along x in both texel rows first and then between them along y.
                const float top = lo[t.a] + t.w * (lo[t.b] - lo[t.a]);
                const float bottom = hi[t.a] + t.w * (hi[t.b] - hi[t.a]);
                const float v = top + fy * (bottom - top);
                const float c = std::min(std::max(v, 0.0f), 1.0f);
                const uint32_t p = table[static_cast<int>(c * kScale + 0.5f)];
                o[x] = v > 0.002f ? p : bg;
            }
        }
    }
}

// Threads that wait between calls and join in a piece of work. The caller works too, and waits
// only for helpers that started: one woken late finds the work closed and goes back to sleep.
GlowComposer::GlowComposer() = default;
GlowComposer::~GlowComposer() = default;

// The count includes the calling thread, so 4 threads mean 3 helpers. Helpers of another number
// are dropped here, and composeAll creates new ones when it next needs them.
void GlowComposer::setThreads(int threads) {
    threads_ = std::max(threads, 1);
    if (helpers_ && helpers_->count() != threads_ - 1) helpers_.reset();
}

// Writes the boxes into out one after the other in the order given, each packed like a single
// compose call. A box of 10 by 20 takes the first 200 pixels and the next box starts at 200, so
// out must hold the sum of their areas.
void GlowComposer::composeAll(std::span<const float> image, int texWidth, int texHeight, int paneWidth,
                              int paneHeight, std::span<const PanePixels> boxes, bool topDown, uint32_t* out) {
    // Pieces of a few rows of a box each, taken in turn by whoever is free.
    struct Piece {
        PanePixels rows;
        // Position in out of the piece's first pixel. Each piece owns its own stretch of the
        // output, so threads can write side by side without a lock.
        size_t at;
    };
    constexpr int kRows = 16;
    std::vector<Piece> pieces;
    size_t at = 0;
    for (const PanePixels& b : boxes) {
        const int w = b.x1 - b.x0, h = b.y1 - b.y0;
        if (w <= 0 || h <= 0) continue;
        // In the box's row order: top first when topDown.
        for (int r = 0; r < h; r += kRows) {
            const int n = std::min(kRows, h - r);
            // For a box over y 0 to 40 with topDown, the pieces are y 24 to 40, 8 to 24 and 0 to
            // 8, placed 0, 16 and 32 rows into the box's output. Composed separately, they join up
            // as one pass over the box would.
            const PanePixels p = topDown ? PanePixels{b.x0, b.y1 - r - n, b.x1, b.y1 - r}
                                         : PanePixels{b.x0, b.y0 + r, b.x1, b.y0 + r + n};
            pieces.push_back({p, at + static_cast<size_t>(r) * static_cast<size_t>(w)});
        }
        at += static_cast<size_t>(w) * static_cast<size_t>(h);
    }
    const WorkHelpers::Part piece = [&](int i, int) {
        const Piece& p = pieces[static_cast<size_t>(i)];
        compose(image, texWidth, texHeight, paneWidth, paneHeight, p.rows, topDown, out + p.at);
    };
    // Below this many pixels waking the helpers costs more than they save.
    constexpr size_t kShared = 1 << 16;
    // By now at is the total number of pixels. A single 256 by 256 box is exactly 65536 and is
    // already shared, if there is more than one thread.
    if (threads_ < 2 || at < kShared) {
        for (size_t i = 0; i < pieces.size(); ++i) piece(static_cast<int>(i), 0);
        return;
    }
    // Created at the first job large enough to share, so a composer with small boxes starts no
    // threads.
    if (!helpers_) helpers_ = std::make_unique<WorkHelpers>(threads_ - 1);
    helpers_->run(static_cast<int>(pieces.size()), piece);
}

}  // namespace bm
