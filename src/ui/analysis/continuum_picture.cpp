/*
 * Renders the history into a ring of pixel columns in memory and mirrors that ring in a texture. A
 * sample's absolute number modulo the width fixes its ring column, so existing columns stay put
 * while head_ moves on. update() decides between redrawing everything and redrawing a few columns,
 * and notes what changed; sync() takes those notes and uploads the pixels; draw() passes the
 * texture on with its head and a running count of columns. They must be called in that order.
 */
#include "ui/analysis/continuum_picture.h"

#include "ui/analysis/continuum_page.h"
#include "ui/imgui/plot_layer.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {
namespace {

struct Rgba {
    float r, g, b, a;  // bytes as ImGui makes them from a colour: 0 … 255
};
// Rounds to the nearest byte: an opacity of 0.15 is 38.25 and becomes 38, 0.5 is 127.5 and becomes
// 128.
Rgba bytesOf(const ThemeColor& c) {
    auto byte = [](double v) { return std::floor(static_cast<float>(std::clamp(v, 0.0, 1.0)) * 255.0f + 0.5f); };
    return {byte(c.red), byte(c.green), byte(c.blue), byte(c.opacity)};
}
// Blends as the renderer does: source over, its alpha scaled by `cover`.
void over(float* px, const Rgba& c, double cover) {
    const float a = c.a / 255.0f * static_cast<float>(cover);
    px[0] = c.r * a + px[0] * (1 - a);
    px[1] = c.g * a + px[1] * (1 - a);
    px[2] = c.b * a + px[2] * (1 - a);
}
// Distance from (px, py) to the segment a … b.
double distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    // A segment of no length takes t = 0 and so measures to its one point, which renderColumn()
    // uses for a lone sample.
    const double t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

bool ContinuumPicture::update(const FullContinuumState& s, const Look& look) {
    const std::int64_t n = static_cast<std::int64_t>(s.samples.size());
    // Each sample raises both counters and a clear raises version alone. A clear followed by two
    // samples gives 3 against 2, so it is noticed even when update() did not run in between.
    const bool cleared = s.version - version_ != s.added - added_;
    // Without an area there is nothing to draw; dropping valid_ makes the next call with a real
    // size redraw everything.
    if (look.columns <= 0 || look.rows <= 0) {
        valid_ = false;
        look_ = look;
        return false;
    }
    // When as many samples have come in as there are columns, no old column is left to keep.
    if (!valid_ || !(look == look_) || cleared || s.added - added_ >= look.columns) {
        look_ = look;
        renderAll(s);
        added_ = s.added;
        first_ = s.added - n;
        version_ = s.version;
        valid_ = true;
        settleStrips(true);
        return true;
    }
    if (s.added == added_) return false;
    const std::int64_t first = s.added - n;
    const std::int64_t oldest = s.added - look_.columns;  // the leftmost sample on screen
    // The remainder of a negative number is negative in C++, so the width is added and the
    // remainder taken again. With 600 columns, sample 1200 falls in column 0.
    head_ = static_cast<int>(((s.added - 1) % look_.columns + look_.columns) % look_.columns);
    // Samples that left the history and its new first one (no band or segment before it), the
    // new samples and the one before them (the joint reaches its column).
    std::vector<std::int64_t> redo;
    // Matters when the chart is wider than the history. With 4096 samples kept, 5000 columns and
    // sample 4096 just added, sample 0 is gone and its column returns to the bare grid, while
    // sample 1 loses the segment before it. At 600 columns both are off screen and the loop does
    // not run.
    if (first != first_)
        for (std::int64_t k = std::max(first_, oldest); k <= first && k < s.added; ++k) redo.push_back(k);
    for (std::int64_t k = std::max(added_ - 1, oldest); k < s.added; ++k) redo.push_back(k);
    for (std::int64_t k : redo) renderSample(s, k);
    added_ = s.added;
    first_ = first;
    version_ = s.version;
    settleStrips(false);
    return true;
}

void ContinuumPicture::renderAll(const FullContinuumState& s) {
    const auto w = static_cast<std::size_t>(look_.columns), h = static_cast<std::size_t>(look_.rows);
    ring_.assign(w * h * 4, 0);
    // The grid: 0.5-point lines, which ImGui draws as a band fading from full at the line to
    // nothing a point away; a line at y is centred on y + 0.5 (ImGui's AddLine), so one at a whole
    // y, where the chart puts every line, fills row y.
    gridCover_.assign(h, 0.0);
    const double plotH = look_.canvasHeight - 4 - 18;
    for (int i = 0; i <= 10; ++i) {
        const double gy = ContinuumPage::gridLineY(plotH, i) + 0.5;
        for (std::size_t r = 0; r < h; ++r)
            gridCover_[r] = std::max(gridCover_[r], 1 - std::fabs(static_cast<double>(r) + 0.5 - gy));
    }
    head_ = static_cast<int>(((s.added - 1) % look_.columns + look_.columns) % look_.columns);
    const std::size_t strips = (h + stripRows - 1) / stripRows;
    hashes_.assign(strips * w, 0);
    uniform_.assign(strips, 0);
    uniformHash_.assign(strips, 0);
    // Resized and not zeroed, so that versions go on rising; from zero, a band could show new
    // pixels under a version already used.
    stripVersion_.resize(strips);
    // Set before the columns are rendered, so that renderSample() does not list each of them as
    // well.
    changes_.all = true;
    changes_.columns.clear();
    // This many consecutive numbers meet each ring column exactly once. Numbers below the oldest
    // sample, negative ones included, give the bare grid.
    for (std::int64_t k = s.added - look_.columns; k < s.added; ++k) renderSample(s, k);
}

void ContinuumPicture::renderSample(const FullContinuumState& s, std::int64_t k) {
    const std::int64_t n = static_cast<std::int64_t>(s.samples.size()), i = k - (s.added - n);
    const int column = static_cast<int>((k % look_.columns + look_.columns) % look_.columns);
    // Null past either end of the history, which leaves out the segment on that side.
    auto at = [&](std::int64_t j) { return j >= 0 && j < n ? &s.samples[static_cast<std::size_t>(j)] : nullptr; };
    if (i < 0 || i >= n)
        renderColumn(column, nullptr, nullptr, nullptr);
    else
        renderColumn(column, at(i - 1), at(i), at(i + 1));
    if (!changes_.all) changes_.columns.push_back(column);
}

// Paints a column from back to front: black, grid, band, trace. The scale must span more than
// zero, since yOf() divides by it; the view calls update() only for a chart that chart() marked as
// drawn.
void ContinuumPicture::renderColumn(int column, const float* prev, const float* value, const float* next) {
    const float top = look_.refLevel, bottom = top - 10 * look_.scalePerDiv, range = top - bottom;
    const double h = look_.canvasHeight - 4 - 18, base = h + 4;
    // As ContinuumPage::chart places a value.
    auto yOf = [&](float v) {
        const float t = std::clamp((v - bottom) / range, 0.0f, 1.0f);
        return (h + 4) - h * t;
    };
    const Rgba white = bytesOf(withOpacity(StandardColor::white, gridOpacity)), fill = bytesOf(look_.fill),
               trace = bytesOf(look_.trace);
    // Column-local x: the previous sample at 0, this one at 1 (the column's right edge), the next at 2.
    const double y = value ? yOf(*value) : 0, yp = prev ? yOf(*prev) : 0, yn = next ? yOf(*next) : 0;
    // The height of the trace at the column's centre, halfway between the two samples: 100 and 110
    // give 105, and the band fills from there down to the base.
    const double bandTop = (yp + y) / 2;
    const auto w = static_cast<std::size_t>(look_.columns);
    for (int r = 0; r < look_.rows; ++r) {
        const double yc = r + 0.5;
        float px[3] = {0, 0, 0};
        over(px, white, gridCover_[static_cast<std::size_t>(r)]);
        if (value && prev && yc >= bandTop && yc <= base) over(px, fill, 1);
        if (value) {
            double d = 1e9;
            if (prev) d = std::min(d, distance(0.5, yc, 0, yp, 1, y));
            if (next) d = std::min(d, distance(0.5, yc, 1, y, 2, yn));
            if (!prev && !next) d = distance(0.5, yc, 1, y, 1, y);
            // A 1.5-point line: full within a quarter point of its centre, fading over a point.
            const double half = (traceWidth - 1) / 2;
            // half is 0.25, so the cover is 1 at a distance of 0.25, 0.5 at 0.75 and 0 from 1.25
            // on.
            over(px, trace, std::clamp(half + 1 - d, 0.0, 1.0));
        }
        std::uint8_t* out = ring_.data() + (static_cast<std::size_t>(r) * w + static_cast<std::size_t>(column)) * 4;
        for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(px[c]), 0L, 255L));
        out[3] = 255;
    }
    // Each band's hash of this column (FNV-1a over its pixels).
    for (std::size_t strip = 0; strip < uniform_.size(); ++strip) {
        std::uint64_t hash = 1469598103934665603ull;
        // The last band may be short: 600 rows make 38 bands, the last with 8 rows.
        const int r1 = std::min(look_.rows, static_cast<int>(strip + 1) * stripRows);
        for (int r = static_cast<int>(strip) * stripRows; r < r1; ++r) {
            const std::uint8_t* p = ring_.data() + (static_cast<std::size_t>(r) * w + static_cast<std::size_t>(column)) * 4;
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            hash = (hash ^ v) * 1099511628211ull;
        }
        hashes_[strip * w + static_cast<std::size_t>(column)] = hash;
    }
}

void ContinuumPicture::settleStrips(bool all) {
    const auto w = static_cast<std::size_t>(look_.columns);
    for (std::size_t strip = 0; strip < uniform_.size(); ++strip) {
        const std::uint64_t* hs = hashes_.data() + strip * w;
        // Comparing one hash per column spares comparing pixels. hs[0] exists because update()
        // returns early when there are no columns.
        const bool uniform = std::all_of(hs, hs + w, [&](std::uint64_t v) { return v == hs[0]; });
        // Alike before and after, with the same column: the same on screen whatever moved.
        if (all || !(uniform && uniform_[strip] && uniformHash_[strip] == hs[0])) ++stripVersion_[strip];
        uniform_[strip] = uniform;
        uniformHash_[strip] = hs[0];
    }
}

std::vector<std::uint8_t> ContinuumPicture::screenPixels() const {
    std::vector<std::uint8_t> out(ring_.size());
    const int w = look_.columns;
    if (w <= 0) return out;
    for (int r = 0; r < look_.rows; ++r)
        for (int x = 0; x < w; ++x) {
            // The column n places left of the newest is n places behind head_, wrapping round. At
            // 600 wide with head_ 2, x = 599 reads column 2 and x = 596 reads column 599.
            const int c = ((head_ - (w - 1 - x)) % w + w) % w;
            std::memcpy(out.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4,
                        ring_.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c)) * 4, 4);
        }
    return out;
}

// Hands over the changes gathered since the last call and starts afresh, so there can be one
// taker. Repeats are removed, because successive updates redraw the joint's column again and each
// entry costs an upload.
ContinuumPicture::Changes ContinuumPicture::takeChanges() {
    Changes out = std::move(changes_);
    changes_ = {};
    std::sort(out.columns.begin(), out.columns.end());
    out.columns.erase(std::unique(out.columns.begin(), out.columns.end()), out.columns.end());
    return out;
}

bool ContinuumTexture::sync(ContinuumPicture& picture) {
    const auto& look = picture.look();
    if (look.columns <= 0 || look.rows <= 0) return false;
    bool all = false;
    if (!texture_ || columns_ != look.columns || rows_ != look.rows) {
        texture_ = std::make_unique<signal_pages::RgbaTexture>(look.columns, look.rows, signal_pages::RgbaTexture::Filter::nearest);
        columns_ = look.columns;
        rows_ = look.rows;
        all = true;
    }
    if (!texture_->valid()) return false;
    const ContinuumPicture::Changes changes = picture.takeChanges();
    const auto& ring = picture.ring();
    // New columns at the right move the kept picture; any other change draws it whole.
    const int advance = ((picture.head() - head_) % columns_ + columns_) % columns_;
    bool moved = !(all || changes.all);
    for (int c : changes.columns)
        if (((picture.head() - c) % columns_ + columns_) % columns_ > advance) moved = false;
    if (moved)
        taken_ += advance;
    else
        ++generation_;
    if (all || changes.all) {
        texture_->upload(ring);
    } else {
        // The ring is stored by rows, so a column's pixels are gathered into one run before the
        // upload.
        std::vector<std::uint8_t> column(static_cast<std::size_t>(rows_) * 4);
        for (int c : changes.columns) {
            for (int r = 0; r < rows_; ++r)
                std::memcpy(column.data() + static_cast<std::size_t>(r) * 4,
                            ring.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(c)) * 4, 4);
            texture_->uploadColumn(c, column.data());
        }
    }
    // Stored last, as the advance above is measured from the previous head.
    head_ = picture.head();
    return true;
}

std::uint64_t ContinuumTexture::nextOwner() {
    static std::uint64_t next = 0;  // main thread
    return ++next;
}

void ContinuumTexture::draw(void* drawList, const ContinuumPicture& picture, float x0, float y0, float x1, float y1) const {
    // After a change of size the texture matches the picture again only once sync() has run; until
    // then nothing is drawn.
    if (!texture_ || !texture_->valid() || columns_ <= 0 || picture.look().columns != columns_ || picture.look().rows != rows_)
        return;
    ImGuiDraw::ScrollingImage image;
    image.texture = texture_->imguiId();
    image.width = columns_;
    image.height = rows_;
    image.top = head_;
    image.rows = taken_;
    image.under = IM_COL32_BLACK;
    // The owner's number fills the upper half and the generation the lower, so two textures at the
    // same generation still differ.
    image.owner = owner_ << 32 ^ generation_;
    image.newestRight = true;
    image.redraw = 1;  // the joint of the trace reaches the column before a new one
    ImGuiDraw::addScrollingImage(static_cast<ImDrawList*>(drawList), image, {x0, y0}, {x1, y1});
}

std::vector<std::uint8_t> ContinuumTexture::readScreenOrder() const {
    const auto tex = texture_ ? texture_->readBack() : std::vector<std::uint8_t>{};
    if (tex.empty()) return tex;
    std::vector<std::uint8_t> out(tex.size());
    const int w = columns_;
    for (int r = 0; r < rows_; ++r)
        for (int x = 0; x < w; ++x) {
            // The mapping of screenPixels(), but with the head of the last sync, which is the one
            // the texture's pixels belong to.
            const int c = ((head_ - (w - 1 - x)) % w + w) % w;
            std::memcpy(out.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4,
                        tex.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c)) * 4, 4);
        }
    return out;
}

}  // namespace bm
