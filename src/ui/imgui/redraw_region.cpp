/*
 * Compares this frame's ImGui draw lists with the last frame's and turns the differences into a
 * few disjoint pixel rectangles, so that drawing can be limited to them. RedrawRegion::update
 * skips lists whose raw buffers are equal, flattens the others into triangles, bounds what
 * differs, adds live panes and images, then joins overlaps; where it cannot compare, it answers
 * with the whole window. clipToRects rewrites the draw data to one list that repeats each command
 * per rectangle, and dropHidden cuts away what later opaque commands cover. Two sets of lists,
 * lists_ and spare_, swap roles on each update.
 */
#include "ui/imgui/redraw_region.h"

#include "ui/imgui/plot_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm::ImGuiDraw {
namespace {

// An empty side is skipped rather than boxed in, as its zeros would drag the result to the origin:
// {0,0,0,0} with {50,50,60,60} must give the latter, not {0,0,60,60}. Callers can therefore start
// from a default PixelRect and accumulate.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Edges that merely touch do not count, since x1 and y1 are exclusive: {0,0,10,10} and
// {10,0,20,10} share no pixel.
bool overlaps(const PixelRect& a, const PixelRect& b) { return !intersect(a, b).empty(); }

// Past this many pieces, one bounding box is cheaper than drawing the lists once per piece.
constexpr size_t kMaxRects = 24;

}  // namespace

// An empty result is turned into all zeros, so two misses compare equal whatever rectangles they
// came from.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? PixelRect{} : r;
}

std::vector<PixelRect> disjoint(std::vector<PixelRect> rects) {
    std::erase_if(rects, [](const PixelRect& r) { return r.empty(); });
    bool joined = true;
    // A join can make a box reach a rectangle it missed before, so the search restarts after each
    // one: {0,0,10,10} and {5,5,20,20} become {0,0,20,20}, which now meets {15,0,25,4} and grows
    // to {0,0,25,20}. Every join removes one entry, so the loop ends.
    while (joined) {
        joined = false;
        for (size_t i = 0; i < rects.size() && !joined; ++i)
            for (size_t j = i + 1; j < rects.size(); ++j)
                if (overlaps(rects[i], rects[j])) {
                    rects[i] = unite(rects[i], rects[j]);
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                    joined = true;
                    break;
                }
    }
    // A single box cannot overlap anything, so the result is still disjoint; the price is that the
    // gaps between the pieces are drawn too.
    if (rects.size() > kMaxRects) {
        PixelRect all;
        for (const PixelRect& r : rects) all = unite(all, r);
        rects.assign(1, all);
    }
    return rects;
}

std::vector<PixelRect> subtract(const PixelRect& a, std::span<const PixelRect> holes) {
    std::vector<PixelRect> pieces;
    if (!a.empty()) pieces.push_back(a);
    // Each hole is cut from the pieces the earlier holes left, so the holes may overlap each other
    // while the pieces stay disjoint.
    for (const PixelRect& h : holes) {
        std::vector<PixelRect> next;
        for (const PixelRect& p : pieces) {
            const PixelRect cut = intersect(p, h);
            if (cut.empty()) {
                next.push_back(p);
                continue;
            }
            // Bands above and below the hole, then left and right of it.
            const PixelRect parts[] = {{p.x0, p.y0, p.x1, cut.y0},
                                       {p.x0, cut.y1, p.x1, p.y1},
                                       {p.x0, cut.y0, cut.x0, cut.y1},
                                       {cut.x1, cut.y0, p.x1, cut.y1}};
            // For p {0,0,10,10} and a hole {3,4,6,8} the parts are {0,0,10,4}, {0,8,10,10},
            // {0,4,3,8} and {6,4,10,8}. Where the hole reaches an edge of p, the part on that side
            // is empty.
            for (const PixelRect& q : parts)
                if (!q.empty()) next.push_back(q);
        }
        pieces = std::move(next);
    }
    return pieces;
}

PixelRect scissorOf(const ImDrawData& data, const ImVec4& c) {
    // The back-end's own arithmetic (float, then truncation), turned to top-left rows.
    const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
    const int fbHeight = static_cast<int>(data.DisplaySize.y * scale.y);
    const ImVec2 mn((c.x - off.x) * scale.x, (c.y - off.y) * scale.y);
    const ImVec2 mx((c.z - off.x) * scale.x, (c.w - off.y) * scale.y);
    if (mx.x <= mn.x || mx.y <= mn.y) return {};
    const int x = static_cast<int>(mn.x), w = static_cast<int>(mx.x - mn.x);
    // glY counts from the bottom, and truncating there is not the same as truncating top-left
    // rows. With 100 rows and a clip from y 10.5 to 20.5, glY is int(79.5) = 79 and h is 10, so
    // the box is rows 11 up to 21, not 10 up to 20.
    const int glY = static_cast<int>(static_cast<float>(fbHeight) - mx.y), h = static_cast<int>(mx.y - mn.y);
    PixelRect r{x, fbHeight - (glY + h), x + w, fbHeight - glY};
    return r.empty() ? PixelRect{} : r;
}

// Vertices are compared byte for byte, so any change of position, texture coordinate or colour
// makes the triangle a different one.
bool RedrawRegion::Triangle::operator==(const Triangle& o) const {
    return clip == o.clip && texture == o.texture && plotKey == o.plotKey && plotArea == o.plotArea &&
           std::memcmp(v, o.v, sizeof v) == 0;
}

RedrawRegion::Command RedrawRegion::Command::of(const ImDrawCmd& c) {
    PlotCommand plot;
    // The key lets sameAsBefore notice a plot whose content changed while the list's buffers
    // stayed the same.
    const std::uint64_t key = plotCommand(c, &plot) ? plot.key : 0;
    return {c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount, key};
}

PixelRect RedrawRegion::bounds(const Triangle& t) {
    // A plot carries no corners in v, so its extent comes from plotArea.
    if (t.plotKey != 0) return intersect(t.clip, t.plotArea);
    float x0 = t.v[0].pos.x, x1 = x0, y0 = t.v[0].pos.y, y1 = y0;
    for (const ImDrawVert& v : t.v) {
        x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
        y0 = std::min(y0, v.pos.y), y1 = std::max(y1, v.pos.y);
    }
    // An infinite corner gives no usable box and must not reach the integer casts below, so the
    // whole clip counts as touched.
    if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return t.clip;
    // A pixel is drawn when its centre is inside; one pixel of margin on each side.
    const auto lo = [](float v) { return static_cast<int>(std::max(std::floor(v), -1e8f)) - 1; };
    const auto hi = [](float v) { return static_cast<int>(std::min(std::ceil(v), 1e8f)) + 1; };
    // Corners from x 10.2 to 19.7 give 9 up to 21 before the clip cuts them.
    return intersect(t.clip, {lo(x0), lo(y0), hi(x1), hi(y1)});
}

// Stores the list in two forms: copies of the raw buffers, which sameAsBefore reads on the next
// frame, and triangles with pixel clips, which changedBetween compares.
void RedrawRegion::flatten(const ImDrawData& data, const ImDrawList& in, ImTextureID fontTexture, List& out) {
    out.owner = in._OwnerName ? in._OwnerName : "";
    out.vertices.assign(in.VtxBuffer.begin(), in.VtxBuffer.end());
    out.indices.assign(in.IdxBuffer.begin(), in.IdxBuffer.end());
    out.commands.clear();
    for (const ImDrawCmd& c : in.CmdBuffer) out.commands.push_back(Command::of(c));
    out.triangles.clear();
    out.starts.clear();
    out.images = {};
    out.triangles.reserve(static_cast<size_t>(in.IdxBuffer.Size) / 3);
    for (const ImDrawCmd& cmd : in.CmdBuffer) {
        // Recorded even for a command that yields no triangles, so that starts and commands share
        // their indices.
        out.starts.push_back(out.triangles.size());
        const PixelRect clip = scissorOf(data, cmd.ClipRect);
        PlotCommand plot;
        if (plotCommand(cmd, &plot)) {
            // The braces zero the vertices. Left unset, their colour bytes could make two equal
            // plots compare as different.
            Triangle t{};
            t.clip = clip;
            t.texture = cmd.TextureId;
            // Key 0 marks an ordinary triangle in bounds, so a plot whose key is 0 is stored with
            // 1.
            t.plotKey = plot.key == 0 ? 1 : plot.key;
            const ImVec4& b = plot.bounds;
            t.plotArea = b.z > b.x && b.w > b.y ? scissorOf(data, b) : PixelRect{};
            // The scissor's rounding may cut a partly covered pixel: one more on each side.
            if (!t.plotArea.empty()) t.plotArea = {t.plotArea.x0 - 1, t.plotArea.y0 - 1, t.plotArea.x1 + 1, t.plotArea.y1 + 1};
            out.triangles.push_back(t);
            continue;
        }
        for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
            Triangle t;
            for (int k = 0; k < 3; ++k) {
                const unsigned idx = cmd.IdxOffset + e + static_cast<unsigned>(k);
                // An index position past the buffer falls back to vertex 0, and a vertex past the
                // buffer to a zeroed one, so neither array is read out of range.
                const unsigned vtx = idx < static_cast<unsigned>(in.IdxBuffer.Size) ? cmd.VtxOffset + in.IdxBuffer[static_cast<int>(idx)] : 0u;
                t.v[k] = vtx < static_cast<unsigned>(in.VtxBuffer.Size) ? in.VtxBuffer[static_cast<int>(vtx)] : ImDrawVert{};
            }
            t.clip = clip;
            t.texture = cmd.TextureId;
            // Plots have left the loop body by now, so their textures do not force a redraw each
            // frame; their keys decide.
            if (t.texture != fontTexture) out.images = unite(out.images, bounds(t));
            out.triangles.push_back(t);
        }
    }
}

bool RedrawRegion::sameAsBefore(const ImDrawList& in, const List& before) {
    if (before.owner != (in._OwnerName ? in._OwnerName : "")) return false;
    // The sizes have to match before the memcmp calls below, which take their byte counts from
    // `before` and read that much from both sides.
    if (static_cast<size_t>(in.VtxBuffer.Size) != before.vertices.size() ||
        static_cast<size_t>(in.IdxBuffer.Size) != before.indices.size() ||
        static_cast<size_t>(in.CmdBuffer.Size) != before.commands.size())
        return false;
    for (int i = 0; i < in.CmdBuffer.Size; ++i)
        if (!(Command::of(in.CmdBuffer[i]) == before.commands[static_cast<size_t>(i)])) return false;
    // ImDrawVert and ImDrawIdx have no padding: equal bytes are equal vertices.
    return (in.VtxBuffer.Size == 0 ||
            std::memcmp(in.VtxBuffer.Data, before.vertices.data(), before.vertices.size() * sizeof(ImDrawVert)) == 0) &&
           (in.IdxBuffer.Size == 0 ||
            std::memcmp(in.IdxBuffer.Data, before.indices.data(), before.indices.size() * sizeof(ImDrawIdx)) == 0);
}

void RedrawRegion::changedBetween(std::span<const Triangle> was, std::span<const Triangle> now,
                                  std::vector<PixelRect>& dirty) {
    // What lies before the first and after the last changed triangle is drawn the same.
    size_t head = 0;
    while (head < was.size() && head < now.size() && was[head] == now[head]) ++head;
    size_t tail = 0;
    // The tail stops where the head ended, or a repeated triangle would be counted at both ends.
    // From A B C D to A X C D, head is 1 and tail 2, leaving B and X; from A A to A, head is 1 and
    // tail 0, leaving the second A.
    while (tail < was.size() - head && tail < now.size() - head &&
           was[was.size() - 1 - tail] == now[now.size() - 1 - tail])
        ++tail;
    // Both boxes are needed: `old` is where something may have to vanish, `fresh` where something
    // now appears. A pure insertion leaves `old` empty, and disjoint drops it later.
    PixelRect old, fresh;
    for (size_t i = head; i < was.size() - tail; ++i) old = unite(old, bounds(was[i]));
    for (size_t i = head; i < now.size() - tail; ++i) fresh = unite(fresh, bounds(now[i]));
    dirty.push_back(old);
    dirty.push_back(fresh);
}

std::vector<PixelRect> RedrawRegion::update(const ImDrawData& data, ImTextureID fontTexture,
                                            std::span<const PixelRect> live) {
    const PixelRect window{0, 0, static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x),
                           static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y)};
    // Partial drawing needs clip rectangles that map to whole pixels exactly: scale 1, origin 0.
    bool full = !valid_ || data.FramebufferScale.x != 1 || data.FramebufferScale.y != 1 || data.DisplayPos.x != 0 ||
                data.DisplayPos.y != 0 || data.DisplaySize.x != size_.x || data.DisplaySize.y != size_.y ||
                fontTexture != font_ || static_cast<size_t>(data.CmdListsCount) != lists_.size();
    // This frame's lists go into last frame's spare storage (no allocation once the sizes settle).
    std::vector<List>& current = spare_;
    current.resize(static_cast<size_t>(std::max(0, data.CmdListsCount)));
    // Lists drawn as last frame are taken over whole (last frame's storage then holds what
    // this frame's did: nothing reads it before it is overwritten).
    std::vector<bool> unchanged(current.size(), false);
    // Fixed before the loop, because a callback may set `full` halfway. The list counts still
    // match then, so lists_[i] stays valid and equal lists can still be taken over without
    // flattening.
    const bool comparable = !full;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& l = *data.CmdLists[n];
        const size_t i = static_cast<size_t>(n);
        // Tested ahead of the comparison: Command does not record a callback, so a list with one
        // could otherwise pass as unchanged.
        for (const ImDrawCmd& c : l.CmdBuffer)
            if (c.UserCallback && !plotCommand(c, nullptr)) full = true;  // what it draws is not known here
        if (comparable && sameAsBefore(l, lists_[i])) {
            // After the swap lists_[i] holds older data, so the loop below has to skip unchanged
            // lists before it looks at lists_.
            std::swap(current[i], lists_[i]);
            unchanged[i] = true;
            continue;
        }
        // Done even when the whole window will be drawn, because the next call compares against
        // the result.
        flatten(data, l, fontTexture, current[i]);
        // Another owner at the same position means the windows changed or were reordered, and
        // comparing triangles would pair unrelated windows.
        if (!full && comparable && current[i].owner != lists_[i].owner) full = true;
    }

    std::vector<PixelRect> dirty;
    if (!full) {
        dirty.assign(live.begin(), live.end());
        dirty.insert(dirty.end(), lastLive_.begin(), lastLive_.end());
        for (size_t n = 0; n < current.size(); ++n) {
            // A texture of its own may have new contents under the same vertices.
            dirty.push_back(current[n].images);
            if (unchanged[n]) continue;
            const List& nowList = current[n];
            const List& wasList = lists_[n];
            if (nowList.commands.size() == wasList.commands.size() && !nowList.starts.empty()) {
                // Command by command: a page's panes are commands of their own (a clip rectangle
                // each, a plot between them), so a change in one leaves the others alone.
                for (size_t c = 0; c < nowList.starts.size(); ++c) {
                    // The last command has no following start, so its triangles run to the end of
                    // the vector.
                    const size_t nowEnd = c + 1 < nowList.starts.size() ? nowList.starts[c + 1] : nowList.triangles.size();
                    const size_t wasEnd = c + 1 < wasList.starts.size() ? wasList.starts[c + 1] : wasList.triangles.size();
                    changedBetween(std::span(wasList.triangles).subspan(wasList.starts[c], wasEnd - wasList.starts[c]),
                                   std::span(nowList.triangles).subspan(nowList.starts[c], nowEnd - nowList.starts[c]),
                                   dirty);
                }
            } else {
                // With a different number of commands the boundaries no longer pair up. The lists
                // are compared whole, and one box may then span several panes.
                changedBetween(wasList.triangles, nowList.triangles, dirty);
            }
        }
        // Whatever lies wholly outside the window becomes empty here, and disjoint removes it.
        for (PixelRect& r : dirty) r = intersect(r, window);
        dirty = disjoint(std::move(dirty));
    } else {
        dirty.assign(1, window);
    }

    // `current` refers to spare_, so this makes the new lists the ones to compare with next time
    // and hands the old storage over for reuse.
    std::swap(lists_, spare_);
    lastLive_.assign(live.begin(), live.end());
    size_ = data.DisplaySize;
    scale_ = data.FramebufferScale;
    font_ = fontTexture;
    valid_ = true;
    lastFull_ = full;
    return dirty;
}

void clipToRects(ImDrawData* data, std::span<const PixelRect> rects, ImDrawList& out) {
    out.CmdBuffer.resize(0);
    out.VtxBuffer.resize(0);
    out.IdxBuffer.resize(0);
    if (!data) return;
    out.VtxBuffer.reserve(data->TotalVtxCount);
    out.IdxBuffer.reserve(data->TotalIdxCount);
    // Vertices and indices once; each command repeated per rectangle with its clip cut to it.
    // Clip rectangles become whole pixels, which the back-end maps back exactly at scale 1.
    std::vector<ImDrawCmd> commands;
    // With rectangles outside and commands inside, the commands keep their order within each
    // rectangle, so blending gives the same picture as the separate lists.
    for (const PixelRect& r : rects) {
        unsigned vtxBase = 0, idxBase = 0;
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                if (cmd.UserCallback && !plotCommand(cmd, nullptr)) continue;
                const PixelRect cut = intersect(scissorOf(*data, cmd.ClipRect), r);
                if (cut.empty()) continue;
                ImDrawCmd c = cmd;
                c.ClipRect = ImVec4(static_cast<float>(cut.x0), static_cast<float>(cut.y0), static_cast<float>(cut.x1),
                                    static_cast<float>(cut.y1));
                // Index values are copied unchanged, so the offsets carry the shift. If the first
                // list has 100 vertices and 150 indices, the second list's commands move by 100
                // and 150. The bases advance for every list, even when all its commands were cut.
                c.VtxOffset += vtxBase;
                c.IdxOffset += idxBase;
                commands.push_back(c);
            }
            vtxBase += static_cast<unsigned>(list->VtxBuffer.Size);
            idxBase += static_cast<unsigned>(list->IdxBuffer.Size);
        }
    }
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawVert& v : list->VtxBuffer) out.VtxBuffer.push_back(v);
        for (const ImDrawIdx& i : list->IdxBuffer) out.IdxBuffer.push_back(i);
    }
    for (const ImDrawCmd& c : commands) out.CmdBuffer.push_back(c);
    // Runs on the finished command buffer, since hiding depends on which commands come later.
    dropHidden(*data, out);
    // Static because `data` keeps the array's address after the return; the next call overwrites
    // the entry.
    static ImDrawList* one[1];  // render thread only
    one[0] = &out;
    data->CmdLists = one;
    data->CmdListsCount = 1;
    data->TotalVtxCount = out.VtxBuffer.Size;
    data->TotalIdxCount = out.IdxBuffer.Size;
}

// Works in two passes: the first collects the opaque areas with their positions in the list, the
// second cuts each command's clip by those that come after it.
void dropHidden(const ImDrawData& data, ImDrawList& list) {
    struct Cover {
        int at;
        PixelRect area;
    };
    std::vector<Cover> covers;
    for (int i = 0; i < list.CmdBuffer.Size; ++i) {
        int a[4];
        if (opaqueArea(data, list.CmdBuffer[i], a)) covers.push_back({i, {a[0], a[1], a[2], a[3]}});
    }
    if (covers.empty()) return;
    ImVector<ImDrawCmd> kept;
    std::vector<PixelRect> holes;
    for (int i = 0; i < list.CmdBuffer.Size; ++i) {
        const ImDrawCmd& cmd = list.CmdBuffer[i];
        const PixelRect clip = scissorOf(data, cmd.ClipRect);
        holes.clear();
        // The test on `at` also keeps a cover from cutting itself away.
        for (const Cover& c : covers)
            if (c.at > i && !intersect(c.area, clip).empty()) holes.push_back(c.area);
        if (holes.empty()) {
            kept.push_back(cmd);
            continue;
        }
        // When no piece is left, the command is gone. Otherwise each piece repeats the same
        // elements under a smaller clip: clip {0,0,80,100} under a cover {0,0,50,100} stays as
        // {50,0,80,100}.
        for (const PixelRect& piece : subtract(clip, holes)) {
            ImDrawCmd c = cmd;
            c.ClipRect = ImVec4(static_cast<float>(piece.x0), static_cast<float>(piece.y0), static_cast<float>(piece.x1),
                                static_cast<float>(piece.y1));
            kept.push_back(c);
        }
    }
    list.CmdBuffer.swap(kept);
}

// The areas come in draw order and are not joined, so they may overlap.
std::vector<PixelRect> opaqueAreas(const ImDrawData& data) {
    std::vector<PixelRect> out;
    for (int n = 0; n < data.CmdListsCount; ++n)
        for (const ImDrawCmd& c : data.CmdLists[n]->CmdBuffer) {
            int a[4];
            if (opaqueArea(data, c, a)) out.push_back({a[0], a[1], a[2], a[3]});
        }
    return out;
}

}  // namespace bm::ImGuiDraw
