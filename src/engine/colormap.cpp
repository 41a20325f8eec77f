/*
 * Builds 256-entry colour tables, with alpha 1 throughout, along two routes. Most maps list a few
 * colour stops as floats, which are interpolated each time the map is asked for. The others start
 * as 17 packed anchor words that are expanded to 256 words at compile time, and only the
 * conversion to floats happens in the call. Each function returns a fresh table and the only
 * shared data is constant, so calls do not depend on one another or on their order.
 */
#include "engine/colormap.h"

#include <algorithm>
#include <vector>

namespace bm::ColormapLUT {

// Needs at least one stop, in ascending order of position, the first at 0 and the last at 1:
// outside that range the line through the nearest pair would simply be extended. A single stop
// gives one flat colour, since lo and hi are then the same.
ColormapTable interpolateColormap(std::initializer_list<ColormapStop> stopList) {
    const std::vector<ColormapStop> stops(stopList);
    const int n = static_cast<int>(stops.size());
    ColormapTable table{};
    for (int i = 0; i < 256; ++i) {
        const float t = static_cast<float>(i) / 255.0f;
        // The last stop never serves as the lower end, so t = 1 interpolates to it with f = 1.
        int lo = 0;
        // Keeps the last stop at or below t without leaving early, which is right only for
        // ascending positions. Where two stops share a position the later one wins, which makes a
        // hard colour edge there.
        for (int k = 0; k <= n - 2; ++k)
            if (stops[k].position <= t) lo = k;
        const int hi = std::min(n - 1, lo + 1);
        const float d = stops[hi].position - stops[lo].position;
        // The test on d avoids dividing by zero when both ends are the same stop or share a
        // position.
        const float f = d <= 0 ? 0.0f : (t - stops[lo].position) / d;
        const ColormapStop& a = stops[lo];
        const ColormapStop& b = stops[hi];
        table[i] = {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, 1.0f};
    }
    return table;
}

// Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the top byte is ignored. The
// word 0xFF7100 becomes (1, 113/255, 0), about (1, 0.443, 0).
ColormapTable fromPacked(const std::array<uint32_t, 256>& words) {
    ColormapTable table{};
    for (int i = 0; i < 256; ++i) {
        const uint32_t w = words[i];
        table[i] = {static_cast<float>((w >> 16) & 0xFF) / 255.0f, static_cast<float>((w >> 8) & 0xFF) / 255.0f,
                    static_cast<float>(w & 0xFF) / 255.0f, 1.0f};
    }
    return table;
}

namespace {

// The packed maps are defined by every 16th word and the last; the words between follow a
// straight line per channel, which reproduces each map's look.
constexpr std::array<uint32_t, 256> packedFromAnchors(const std::array<uint32_t, 17>& anchors) {
    std::array<uint32_t, 256> words{};
    for (int seg = 0; seg < 16; ++seg) {
        const int i0 = seg * 16;
        // 256 words leave 255 steps for 16 segments, so the last one is a step shorter, from 240
        // to 255. This puts the 17th anchor exactly on the final word.
        const int i1 = seg == 15 ? 255 : i0 + 16;
        const uint32_t a = anchors[seg], b = anchors[seg + 1];
        // Both ends are included, so an inner anchor's word is written by two segments. They
        // agree: the first ends on a full step of cb - ca, and the second starts with a step of
        // zero.
        for (int i = i0; i <= i1; ++i) {
            uint32_t w = 0;
            for (int shift = 16; shift >= 0; shift -= 8) {
                // The channels go to signed int before they are subtracted, because a falling
                // channel has a negative difference that would wrap in unsigned arithmetic.
                const int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
                // Integer division cuts toward zero, so the rounding below needs a branch for each
                // sign. From 140 down to 122 over 16 words, the fourth word has num = -72, or -4.5
                // steps: the negative branch gives -5 and so 135, while the positive formula would
                // give -4.
                const int num = (cb - ca) * (i - i0);
                const int den = i1 - i0;
                // Round half away from zero, in integers so the table is a compile-time constant.
                const int step = num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
                // The rounded step never passes the anchor at either end, so the sum stays within
                // 0 to 255 and cannot spill into the neighbouring channel's bits.
                w |= static_cast<uint32_t>(ca + step) << shift;
            }
            words[i] = w;
        }
    }
    return words;
}

// Each anchor list must hold all 17 words. A shorter one would still compile, with the missing
// anchors set to zero, and the top of the map would fade to black.
constexpr auto kRainbowK = packedFromAnchors({0x0035F9, 0x0059CA, 0x00739D, 0x318476, 0x3F944E, 0x42A51B, 0x6AAF0F,
                                              0x91B915, 0xB5C11B, 0xD8C921, 0xF7CC25, 0xFEB91D, 0xFFA312, 0xFF8B07,
                                              0xFF7100, 0xFF5300, 0xFF2A00});
constexpr auto kMagentaBMW = packedFromAnchors({0x000558, 0x000B7E, 0x0010A6, 0x0016CD, 0x001CEB, 0x001FFB, 0x5A1FFF,
                                                0x8F1FFF, 0xB81EFF, 0xD929FF, 0xF141FF, 0xFD61FF, 0xFF83FF, 0xFFA0FF,
                                                0xFFBAFF, 0xFFD4FF, 0xFEEBFE});
constexpr auto kEmbersK = packedFromAnchors({0x111111, 0x38100B, 0x590606, 0x740203, 0x8D0302, 0xA70603, 0xC20A03,
                                             0xDC1604, 0xF32B06, 0xFE4F0A, 0xFF7310, 0xFD9216, 0xF8AF20, 0xF1CA3B,
                                             0xF7DD78, 0xFDEFBB, 0xFFFFFF});
constexpr auto kTarnwick = packedFromAnchors({0x010103, 0x000032, 0x000055, 0x00266A, 0x014E72, 0x017261, 0x008C3D,
                                              0x0C9A05, 0x789D00, 0xAC8E01, 0xC57301, 0xD24F00, 0xE72400, 0xFF4444,
                                              0xFF8282, 0xFFCACA, 0xFFFAFA});
// Not the same ramp as grayscale(): the anchors are unevenly spaced. Word 16 is 0x14, or 20, and
// word 128 is 0x77, or 119, where an even ramp has 16 and 128.
constexpr auto kMonoK = packedFromAnchors({0x000000, 0x141414, 0x212121, 0x2E2E2E, 0x3B3C3C, 0x4A4A4A, 0x595959,
                                           0x686868, 0x777777, 0x878787, 0x989898, 0xA8A8A8, 0xB9B9B9, 0xCBCBCB,
                                           0xDCDCDC, 0xEEEEEE, 0xFFFFFF});
// Brightness falls before it rises: the map starts mid-grey, is darkest at word 112 and then
// climbs through red to pink. The lowest level is therefore not the darkest colour.
constexpr auto kPellbrook = packedFromAnchors({0x8C8C8C, 0x7A7A7A, 0x696969, 0x575757, 0x464646, 0x2E2D2D, 0x161515,
                                               0x120305, 0x3B0108, 0x65020D, 0x930A19, 0xC11326, 0xD51450, 0xE5147F,
                                               0xEF2BB7, 0xF861E3, 0xFFC8F5});
// Runs from near-white down to dark grey at word 176, and only the part above that carries colour.
// Low levels are thus the light ones.
constexpr auto kOutdoorAlert = packedFromAnchors({0xF5F5F5, 0xE1E1E1, 0xCECECE, 0xBABABA, 0xA7A7A7, 0x949494, 0x808080,
                                                  0x6D6D6D, 0x5A5A5A, 0x464646, 0x333333, 0x202020, 0x500B0B, 0xD11D1D,
                                                  0xFF6B00, 0xFFB51E, 0xFFF9D2});

// magma and inferno share positions and their first two colours.
ColormapTable magmaLike(ColormapStop s2, ColormapStop s3, ColormapStop s4, ColormapStop s5) {
    return interpolateColormap({{0, 0, 0, 0.016f}, {0.2f, 0.12f, 0.04f, 0.24f}, s2, s3, s4, s5});
}

}  // namespace

// The uneven positions give the colours bands of different widths. The first stop above zero,
// 0.169, falls between entries 43 and 44, so the rise from black to blue takes about 43 entries.
ColormapTable pyMarrowlite() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.169f, 0, 0, 1},
                                {0.341f, 0, 1, 1},
                                {0.471f, 0, 1, 0},
                                {0.604f, 1, 1, 0},
                                {0.851f, 1, 0, 0},
                                {1, 1, 0, 0.502f}});
}
// The stops are a quarter apart, so each segment spans about 64 entries. The lowest entry is a
// dark blue, not black.
ColormapTable plasma() {
    return interpolateColormap({{0, 0.05f, 0.03f, 0.53f},
                                {0.25f, 0.49f, 0.01f, 0.66f},
                                {0.5f, 0.8f, 0.2f, 0.47f},
                                {0.75f, 0.97f, 0.55f, 0.04f},
                                {1, 0.94f, 0.98f, 0.13f}});
}
ColormapTable viridis() {
    return interpolateColormap({{0, 0.27f, 0, 0.33f},
                                {0.25f, 0.28f, 0.47f, 0.64f},
                                {0.5f, 0.13f, 0.66f, 0.52f},
                                {0.75f, 0.54f, 0.8f, 0.22f},
                                {1, 0.99f, 0.91f, 0.14f}});
}
// Red, green and blue fill up one after the other, each over about a third of the range. Entry 42
// has t near 0.165, halfway to 0.33, and so is half red; entry 128 lies about 0.52 of the way from
// red to yellow.
ColormapTable hot() { return interpolateColormap({{0, 0, 0, 0}, {0.33f, 1, 0, 0}, {0.66f, 1, 1, 0}, {1, 1, 1, 1}}); }
// An even ramp needs no stops: entry i is i / 255 in each channel.
ColormapTable grayscale() {
    ColormapTable t{};
    for (int i = 0; i < 256; ++i) {
        const float v = static_cast<float>(i) / 255.0f;
        t[i] = {v, v, v, 1.0f};
    }
    return t;
}
// The green, amber and blue phosphor maps use the same seven positions, so a given level falls in
// the same segment in each. Change the positions together to keep that.
ColormapTable greenPhosphor() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.15f, 0, 0.08f, 0},
                                {0.35f, 0, 0.3f, 0.02f},
                                {0.55f, 0, 0.6f, 0.05f},
                                {0.75f, 0.05f, 0.85f, 0.1f},
                                {0.9f, 0.3f, 0.95f, 0.3f},
                                {1, 0.7f, 1, 0.7f}});
}
ColormapTable amberPhosphor() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.15f, 0.16f, 0.05f, 0},
                                {0.35f, 0.47f, 0.16f, 0},
                                {0.55f, 0.78f, 0.39f, 0},
                                {0.75f, 1, 0.71f, 0.08f},
                                {0.9f, 1, 0.85f, 0.4f},
                                {1, 1, 0.94f, 0.7f}});
}
ColormapTable bluePhosphor() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.15f, 0, 0.02f, 0.16f},
                                {0.35f, 0.04f, 0.12f, 0.51f},
                                {0.55f, 0.12f, 0.31f, 0.86f},
                                {0.75f, 0.39f, 0.71f, 1},
                                {0.9f, 0.7f, 0.88f, 1},
                                {1, 0.86f, 0.94f, 1}});
}
ColormapTable magma() {
    return magmaLike({0.4f, 0.47f, 0.11f, 0.43f}, {0.6f, 0.82f, 0.27f, 0.2f}, {0.8f, 0.99f, 0.67f, 0.12f},
                     {1, 0.99f, 0.99f, 0.75f});
}
ColormapTable inferno() {
    return magmaLike({0.4f, 0.59f, 0.16f, 0.11f}, {0.6f, 0.88f, 0.39f, 0.02f}, {0.8f, 0.98f, 0.82f, 0.2f},
                     {1, 0.99f, 1, 0.64f});
}
// White sits in the middle, at 0.5, and the colours above it turn yellow and then a darker red.
// The brightest entry therefore marks a middle level, not the top.
ColormapTable cyanHot() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.2f, 0, 0.2f, 0.24f},
                                {0.4f, 0, 0.78f, 0.86f},
                                {0.5f, 1, 1, 1},
                                {0.7f, 1, 0.86f, 0.2f},
                                {0.85f, 1, 0.3f, 0.1f},
                                {1, 0.8f, 0.1f, 0.05f}});
}
// Red never falls from stop to stop, while blue peaks at 0.24, fades to zero by 0.65 and returns
// only near the top to finish on white.
ColormapTable fire() {
    return interpolateColormap({{0, 0, 0, 0.12f},
                                {0.24f, 0.4f, 0, 0.85f},
                                {0.35f, 0.55f, 0, 0.75f},
                                {0.47f, 0.67f, 0, 0.5f},
                                {0.55f, 0.85f, 0.06f, 0.15f},
                                {0.65f, 0.94f, 0.3f, 0},
                                {0.75f, 1, 0.55f, 0},
                                {0.85f, 1, 0.8f, 0},
                                {0.95f, 1, 1, 0.37f},
                                {1, 1, 1, 1}});
}
// Above 0.76 the red fades into grey, which then brightens to the end, so the top levels are told
// apart by lightness and not by hue.
ColormapTable gnu() {
    return interpolateColormap({{0, 0, 0, 0.08f},
                                {0.1f, 0, 0, 0.98f},
                                {0.22f, 0.3f, 0.4f, 0.96f},
                                {0.32f, 0.55f, 0.8f, 0.8f},
                                {0.4f, 0.05f, 0.76f, 0.05f},
                                {0.5f, 0.96f, 0.98f, 0.03f},
                                {0.58f, 1, 0.75f, 0},
                                {0.68f, 1, 0.25f, 0},
                                {0.76f, 1, 0.01f, 0},
                                {0.85f, 0.87f, 0.42f, 0.42f},
                                {0.93f, 0.68f, 0.68f, 0.68f},
                                {1, 0.94f, 0.94f, 0.94f}});
}
ColormapTable ion() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.15f, 0, 0, 0.38f},
                                {0.26f, 0, 0.25f, 0.2f},
                                {0.33f, 0, 0.5f, 0},
                                {0.45f, 0.45f, 0.5f, 0.45f},
                                {0.55f, 0.68f, 0.1f, 0.67f},
                                {0.65f, 0.9f, 0.11f, 0.47f},
                                {0.75f, 1, 0.34f, 0.24f},
                                {0.85f, 1, 0.71f, 0.23f},
                                {0.95f, 1, 0.94f, 0.46f},
                                {1, 1, 0.94f, 0.66f}});
}
// Blue fades out between 0.25 and 0.5 while red rises, so the middle passes through purple and not
// through green.
ColormapTable lofar() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.08f, 0, 0, 0.3f},
                                {0.25f, 0, 0, 0.98f},
                                {0.35f, 0.25f, 0, 0.75f},
                                {0.45f, 0.6f, 0, 0.4f},
                                {0.5f, 0.98f, 0, 0},
                                {0.58f, 1, 0.2f, 0},
                                {0.67f, 1, 0.5f, 0},
                                {0.78f, 1, 0.96f, 0},
                                {0.88f, 1, 1, 0.43f},
                                {1, 1, 1, 1}});
}
// The second stop is at 0.05, so black gives way to almost full blue within the first 13 entries
// and even weak levels are coloured. The top darkens again, from full red to half red.
ColormapTable zorv() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.05f, 0, 0, 0.99f},
                                {0.2f, 0, 0.44f, 0.83f},
                                {0.35f, 0, 0.76f, 0.53f},
                                {0.45f, 0.1f, 1, 0.44f},
                                {0.55f, 0.41f, 1, 0.29f},
                                {0.63f, 0.79f, 1, 0.1f},
                                {0.68f, 1, 0.96f, 0},
                                {0.78f, 1, 0.66f, 0},
                                {0.88f, 1, 0.26f, 0},
                                {0.93f, 1, 0, 0},
                                {1, 0.5f, 0, 0}});
}
// A plain grey ramp up to white at 0.5, then quickly changing colours above it. The closest stops
// there are 0.04 apart, about ten entries, so small level differences in the upper half show as
// different hues.
ColormapTable space() {
    return interpolateColormap({{0, 0, 0, 0},
                                {0.25f, 0.31f, 0.31f, 0.31f},
                                {0.5f, 1, 1, 1},
                                {0.55f, 1, 0.68f, 1},
                                {0.6f, 1, 0.5f, 1},
                                {0.65f, 0.77f, 0.04f, 0.08f},
                                {0.7f, 1, 0.25f, 0},
                                {0.76f, 1, 0.65f, 0},
                                {0.82f, 1, 0.96f, 0},
                                {0.87f, 0, 0.77f, 0.08f},
                                {0.91f, 0, 1, 1},
                                {0.95f, 0.25f, 0.5f, 1},
                                {1, 0.25f, 0.25f, 0.54f}});
}
// Red and green both rise at each stop, so lightness keeps the order of the levels even where blue
// falls.
ColormapTable cividis() {
    return interpolateColormap({{0, 0, 0.13f, 0.3f},
                                {0.15f, 0.13f, 0.23f, 0.41f},
                                {0.3f, 0.3f, 0.36f, 0.46f},
                                {0.45f, 0.47f, 0.46f, 0.45f},
                                {0.6f, 0.62f, 0.56f, 0.4f},
                                {0.75f, 0.78f, 0.68f, 0.3f},
                                {0.9f, 0.94f, 0.81f, 0.16f},
                                {1, 0.99f, 0.91f, 0.21f}});
}
// Both ends are dark and the middle is bright, so hue and not brightness tells low levels from
// high ones.
ColormapTable turbo() {
    return interpolateColormap({{0, 0.19f, 0.07f, 0.23f},
                                {0.07f, 0.25f, 0.14f, 0.56f},
                                {0.15f, 0.17f, 0.36f, 0.87f},
                                {0.25f, 0.1f, 0.6f, 0.93f},
                                {0.35f, 0.16f, 0.79f, 0.71f},
                                {0.45f, 0.37f, 0.9f, 0.41f},
                                {0.55f, 0.66f, 0.94f, 0.2f},
                                {0.65f, 0.9f, 0.85f, 0.13f},
                                {0.75f, 0.99f, 0.68f, 0.1f},
                                {0.85f, 0.96f, 0.43f, 0.11f},
                                {0.93f, 0.82f, 0.19f, 0.1f},
                                {1, 0.48f, 0.01f, 0.01f}});
}
ColormapTable mako() {
    return interpolateColormap({{0, 0.04f, 0.02f, 0.07f},
                                {0.15f, 0.14f, 0.07f, 0.27f},
                                {0.3f, 0.23f, 0.17f, 0.52f},
                                {0.45f, 0.2f, 0.36f, 0.64f},
                                {0.6f, 0.14f, 0.56f, 0.62f},
                                {0.75f, 0.27f, 0.73f, 0.58f},
                                {0.88f, 0.62f, 0.87f, 0.7f},
                                {1, 0.85f, 0.96f, 0.87f}});
}
// The packed maps are converted to floats on each call; the 256 words themselves are compile-time
// constants and are only read here.
ColormapTable rainbowK() { return fromPacked(kRainbowK); }
ColormapTable magentaBMW() { return fromPacked(kMagentaBMW); }
ColormapTable embersK() { return fromPacked(kEmbersK); }
ColormapTable tarnwick() { return fromPacked(kTarnwick); }
ColormapTable monoK() { return fromPacked(kMonoK); }
ColormapTable pellbrook() { return fromPacked(kPellbrook); }
ColormapTable outdoorAlert() { return fromPacked(kOutdoorAlert); }

}  // namespace bm::ColormapLUT
