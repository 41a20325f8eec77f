// Half-band tables expanded once from their non-zero outer taps.
#include "dsp/halfband_tables.h"

#include <array>
#include <cstddef>

namespace bm {
namespace {

// Non-zero taps before the centre, outermost first; the full table is
// [o0, 0, o1, 0, …, oK, 0, 0.5, 0, oK, …, 0, o0].
template <std::size_t Taps, std::size_t Outer>
std::array<float, Taps> expand(const std::array<float, Outer>& outer) {
    // Outer taps sit at even indices and the centre 2 * Outer - 1 is odd, so the innermost pair
    // touches the centre only at this length. Three outer taps give 11: indices 0, 2, 4, the
    // centre 5, then 6, 8, 10.
    static_assert(Taps == 4 * Outer - 1);
    // Value-initialised, because the loop below never writes the odd indices; apart from the
    // centre they must stay zero.
    std::array<float, Taps> t{};
    for (std::size_t i = 0; i < Outer; ++i) {
        t[2 * i] = outer[i];
        // Mirrors the tap about the centre: with 11 taps, i = 2 fills t[4] and t[6].
        t[Taps - 1 - 2 * i] = outer[i];
    }
    t[Taps / 2] = 0.5f;
    return t;
}

// The length is given and Outer is deduced from the list. The outer taps of each list add up to
// about 0.25, so both halves and the 0.5 centre sum to 1; a changed coefficient must keep that.
const auto kHB11 = expand<11>(std::array<float, 3>{0.00604310306f, -0.0493725166f, 0.293329448f});
const auto kHB15 = expand<15>(
    std::array<float, 4>{-0.00144220295f, 0.0130175129f, -0.0616532788f, 0.300077915f});
const auto kHB19 = expand<19>(std::array<float, 5>{0.000423665013f, -0.00407173298f, 0.0198956542f,
                                                   -0.0707400367f, 0.304492503f});
// Signs alternate outwards from a positive innermost tap, so a list of even length, like this one
// of six, starts negative.
const auto kHB23 = expand<23>(std::array<float, 6>{-0.000149877f, 0.00147486303f, -0.00744169392f,
                                                   0.0261635222f, -0.0775936991f, 0.307546824f});
const auto kHB27 =
    expand<27>(std::array<float, 7>{6.37300036e-05f, -0.000619851984f, 0.00315125007f, -0.0111731514f,
                                    0.0317188874f, -0.0829178616f, 0.309777051f});
const auto kHB31 =
    expand<31>(std::array<float, 8>{-3.09569987e-05f, 0.000292720011f, -0.00147703802f, 0.00525390916f,
                                    -0.0148563785f, 0.0364066511f, -0.0869986266f, 0.311409682f});
const auto kHB35 = expand<35>(std::array<float, 9>{
    1.70179992e-05f, -0.000154249996f, 0.000762197014f, -0.00269161491f, 0.00759274978f,
    -0.0183257274f, 0.0403510034f, -0.0901982263f, 0.312646896f});
const auto kHB39 = expand<39>(std::array<float, 10>{
    -1.01750002e-05f, 8.80360021e-05f, -0.000423707999f, 0.00147725595f, -0.00414684415f,
    0.00995791331f, -0.0214335267f, 0.0435989648f, -0.0926959515f, 0.313587993f});
const auto kHB43 = expand<43>(std::array<float, 11>{
    6.76699983e-06f, -5.52749989e-05f, 0.00025654101f, -0.000874813006f, 0.00242498796f,
    -0.0057775192f, 0.0122998338f, -0.0242440514f, 0.046354305f, -0.0947299004f, 0.314339191f});
const auto kHB47 = expand<47>(std::array<float, 12>{
    -4.52999984e-06f, 3.53340001e-05f, -0.000159347997f, 0.000534078979f, -0.00146679499f,
    0.00347920903f, -0.00737943593f, 0.014393786f, -0.0265866034f, 0.0485386737f, -0.0962911546f,
    0.314906746f});
const auto kHB51 = expand<51>(std::array<float, 13>{
    3.33599996e-06f, -2.45840001e-05f, 0.000106778003f, -0.000348906993f, 0.000942390994f,
    -0.00221183011f, 0.00465750322f, -0.0090130968f, 0.016383674f, -0.0286972802f, 0.0504329205f,
    -0.0976118967f, 0.31538105f});

}  // namespace

// Each span views a namespace-scope array, so it copies nothing and stays valid while the program
// runs. The arrays may be filled during start-up, as expand is not constexpr, so another file's
// static initialiser must not rely on their contents.
std::span<const float> HB11() { return kHB11; }
std::span<const float> HB15() { return kHB15; }
std::span<const float> HB19() { return kHB19; }
std::span<const float> HB23() { return kHB23; }
std::span<const float> HB27() { return kHB27; }
std::span<const float> HB31() { return kHB31; }
std::span<const float> HB35() { return kHB35; }
std::span<const float> HB39() { return kHB39; }
std::span<const float> HB43() { return kHB43; }
std::span<const float> HB47() { return kHB47; }
std::span<const float> HB51() { return kHB51; }

std::span<const float> halfBandTable(int tapCount) {
    switch (tapCount) {
        case 11: return HB11();
        case 15: return HB15();
        case 19: return HB19();
        case 23: return HB23();
        case 27: return HB27();
        case 31: return HB31();
        case 35: return HB35();
        case 39: return HB39();
        case 43: return HB43();
        case 47: return HB47();
        case 51: return HB51();
        // Lengths go up in steps of four, so 13 or 12 ends here rather than at the nearest table.
        // Callers must check for an empty span before indexing.
        default: return {};
    }
}

}  // namespace bm
