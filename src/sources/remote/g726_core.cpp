/*
 * Codes or decodes one sample per call by predicting it and handling only the difference. step()
 * builds the prediction from six past differences and two past reconstructed signals, takes the
 * step size from stepSize(), and gets a code word from quantize() or from the caller. From there
 * both directions run the same path: reconstruct() turns the code into a difference and update()
 * adapts the state for the next sample. An encoder and a decoder therefore stay in step only if
 * they start from equal states and see the same codes in the same order at the same rate.
 */
#include "sources/remote/g726_core.h"

#include <algorithm>
#include <cstdlib>

namespace bm::g726 {
namespace {

// Per-rate tables, stored for the whole code (both signs) as the standard lists them.
struct Tables {
    const int* quant;  // decision levels (log domain), ascending
    int quantSize;
    const int* dqln;   // reconstruction levels, by code
    const int* wi;     // scale-factor multiplier W(I), scaled by 32, by code
    const int* fi;     // transition factor F(I), scaled by 512, by code
};

// The by-code tables have 2^bits entries, the second half mirroring the first for negative codes:
// at 2 bits, codes 1 and 2 share 365. The decision levels cover magnitudes only, so there are
// 2^(bits-1) - 1 of them.
constexpr int kQuant16[] = {261};
constexpr int kDqln16[] = {116, 365, 365, 116};
constexpr int kWi16[] = {-704, 14048, 14048, -704};
constexpr int kFi16[] = {0, 0xE00, 0xE00, 0};

// The -2048 entries that follow stand for a zero difference: y >> 2 reaches at most 1280, so
// reconstruct() sees a negative log value and returns zero magnitude.
constexpr int kQuant24[] = {8, 218, 331};
constexpr int kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int kWi24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int kFi24[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int kQuant32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int kDqln32[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int kWi32[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                         35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int kFi32[] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr int kQuant40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int kDqln40[] = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                           566, 539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
constexpr int kWi40[] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008, 8960, 11456, 14080, 16928, 22272,
                         22272, 16928, 14080, 11456, 8960, 7008, 5728, 4512, 3200, 1856, 1312, 1280, 1248, 768, 448, 448};
constexpr int kFi40[] = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200, 0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                         0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0};

const Tables& tablesFor(int bits) {
    static const Tables t16{kQuant16, 1, kDqln16, kWi16, kFi16};
    static const Tables t24{kQuant24, 3, kDqln24, kWi24, kFi24};
    static const Tables t32{kQuant32, 7, kDqln32, kWi32, kFi32};
    static const Tables t40{kQuant40, 15, kDqln40, kWi40, kFi40};
    switch (bits) {
        case 2: return t16;
        case 3: return t24;
        case 5: return t40;
        default: return t32;
    }
}

// Number of significant bits of a non-negative value (0 for 0), at most 15.
int significantBits(int v) {
    int n = 0;
    while (n < 15 && v >= (1 << n)) ++n;
    return n;
}

// Index of the first table entry above `v` (the number of levels at or below it).
int quan(int v, const int* table, int size) {
    int i = 0;
    while (i < size && v >= table[i]) ++i;
    return i;
}

// Product of a predictor coefficient and a value in the 4-bit exponent / 6-bit mantissa format.
int fmult(int an, int srn) {
    const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    const int anexp = significantBits(anmag) - 6;
    const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    const int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
    const int retval = wanexp >= 0 ? (wanmant << wanexp) & 0x7FFF : wanmant >> -wanexp;
    // Floats of negative values are below zero, so the XOR compares signs directly. Their -0x400
    // offset leaves the low ten bits alone, which is why the masks above need no sign handling.
    return ((an ^ srn) < 0) ? -retval : retval;
}

// Value to floating format: exponent in bits 6-9, mantissa in bits 0-5, negative values offset by -0x400.
int toFloat(int value) {
    if (value == 0) return 0x20;
    const int mag = value > 0 ? value : std::min(-value, 0x7FFF);
    // Example: 100 has 7 significant bits, giving 7 << 6 plus mantissa 6400 >> 7 = 50, so 498;
    // -100 gives -526.
    const int exp = significantBits(mag);
    const int f = (exp << 6) + ((mag << 6) >> exp);
    return value > 0 ? f : f - 0x400;
}

// Blends the fast scale factor yu with the slow yl by ap: from 256 up yu alone counts, at 128 the
// result lies halfway. Adding 0x3F makes a negative correction round toward zero like a positive
// one.
int stepSize(const State& s) {
    if (s.ap >= 256) return s.yu;
    int y = s.yl >> 6;
    const int dif = s.yu - y;
    const int al = s.ap >> 2;
    if (dif > 0) y += (dif * al) >> 6;
    else if (dif < 0) y += (dif * al + 0x3F) >> 6;
    return y;
}

// Works on the logarithm of the magnitude, so dividing by the step size becomes a subtraction. At
// 4 bits with y = 544, d = 8 gives dl = 384 and dln = 248, which passes four levels: code 4, or 15
// - 4 = 11 for d = -8.
int quantize(int d, int y, const Tables& t, int bits) {
    const int dqm = std::abs(d);
    const int exp = significantBits(dqm >> 1);
    const int mant = ((dqm << 7) >> exp) & 0x7F;
    const int dl = (exp << 7) + mant;
    const int dln = dl - (y >> 2);
    const int i = quan(dln, t.quant, t.quantSize);
    const int size = t.quantSize;
    if (d < 0) return (size << 1) + 1 - i;
    if (i == 0 && bits != 2) return (size << 1) + 1;  // the standard's code for a zero difference
    return i;
}

// Quantized difference from its log value; negative results carry the sign as -0x8000 + magnitude.
int reconstruct(bool negative, int dqln, int y) {
    const int dql = dqln + (y >> 2);
    if (dql < 0) return negative ? -0x8000 : 0;
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    // With dqln = 273 and y = 544, dql is 409, dex 3 and dqt 153, so the magnitude is 19584 >> 11
    // = 9. A negative result is not plain two's complement; users mask it with 0x7FFF.
    const int dq = (dqt << 7) >> (14 - dex);
    return negative ? dq - 0x8000 : dq;
}

void update(State& s, int bits, int y, int wi, int fi, int dq, int sr, int dqsez) {
    const int pk0 = dqsez < 0 ? 1 : 0;
    const int mag = dq & 0x7FFF;

    // Transition detector.
    const int ylint = s.yl >> 15;
    const int ylfrac = (s.yl >> 10) & 0x1F;
    const int thr1 = (32 + ylfrac) << ylint;
    const int thr2 = ylint > 9 ? 31 << 10 : thr1;
    // Three quarters of thr2. The initial yl of 34816 gives thr1 = 34 << 1 = 68 and a threshold of
    // 51.
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const bool tr = s.td != 0 && mag > dqthr;

    // Scale factors.
    s.yu = std::clamp(y + ((wi - y) >> 5), 544, 5120);
    // Settles where yl is 64 times yu, which is why stepSize() shifts it right by 6.
    s.yl += s.yu + ((-s.yl) >> 6);

    int a2p = 0;
    if (tr) {
        s.a1 = s.a2 = 0;
        for (int& b : s.bn) b = 0;
    } else {
        // The coefficients move by the signs of the current and the two previous partial
        // estimates. a2 goes first, since it needs the old a1 and the limit on a1 needs the new
        // a2.
        const int pks1 = pk0 ^ s.pk1;
        a2p = s.a2 - (s.a2 >> 7);
        if (dqsez != 0) {
            const int fa1 = pks1 ? s.a1 : -s.a1;
            if (fa1 < -8191) a2p -= 0x100;
            else if (fa1 > 8191) a2p += 0xFF;
            else a2p += fa1 >> 5;
            // The limits are tested 0x80 early or late to allow for the step that would follow, so
            // a2p stays within ±12288: -12160 - 0x80 is exactly -12288.
            if (pk0 ^ s.pk2) {
                if (a2p <= -12160) a2p = -12288;
                else if (a2p >= 12416) a2p = 12288;
                else a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        s.a2 = a2p;
        s.a1 -= s.a1 >> 8;
        if (dqsez != 0) s.a1 += pks1 == 0 ? 192 : -192;
        // Keeps the pole predictor stable: with a2p at 12288, a1 may reach only ±3072.
        const int a1ul = 15360 - a2p;
        s.a1 = std::clamp(s.a1, -a1ul, a1ul);

        // Each coefficient grows when the new difference has the sign of the past one it weights,
        // so this must run before dqn is shifted.
        for (int i = 0; i < 6; ++i) {
            s.bn[i] -= s.bn[i] >> (bits == 5 ? 9 : 8);  // 40 kbit/s leaks at 2^-9
            if (mag != 0) s.bn[i] += ((dq ^ s.dqn[i]) >= 0) ? 128 : -128;
        }
    }

    for (int i = 5; i > 0; --i) s.dqn[i] = s.dqn[i - 1];
    // toFloat() does not fit here: dq has the offset sign form, and a zero magnitude still keeps
    // its sign.
    if (mag == 0) {
        s.dqn[0] = dq >= 0 ? 0x20 : 0x20 - 0x400;
    } else {
        const int exp = significantBits(mag);
        const int f = (exp << 6) + ((mag << 6) >> exp);
        s.dqn[0] = dq >= 0 ? f : f - 0x400;
    }

    s.sr2 = s.sr1;
    s.sr1 = sr <= -32768 ? 0x20 - 0x400 : toFloat(sr);

    s.pk2 = s.pk1;
    s.pk1 = pk0;

    // Set after the transition test above, which therefore uses the flag of the previous sample.
    s.td = (!tr && a2p < -11776) ? 1 : 0;

    // dml is kept at four times the scale of dms, hence the shifts by 2 here and in the comparison
    // below.
    s.dms += (fi - s.dms) >> 5;
    s.dml += ((fi << 2) - s.dml) >> 7;
    // ap drifts toward 0x200 for a changing, quiet or tonal signal and toward 0 for a steady one.
    if (tr) s.ap = 256;
    else if (y < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3)) s.ap += (0x200 - s.ap) >> 4;
    else s.ap += (-s.ap) >> 4;
}

}  // namespace

int step(State& s, int bits, int value, bool encode) {
    bits = std::clamp(bits, 2, 5);
    const Tables& t = tablesFor(bits);
    const int mask = (1 << bits) - 1;

    int sezi = 0;
    for (int i = 0; i < 6; ++i) sezi += fmult(s.bn[i] >> 2, s.dqn[i]);
    const int sez = sezi >> 1;
    const int se = (sezi + fmult(s.a2 >> 2, s.sr2) + fmult(s.a1 >> 2, s.sr1)) >> 1;
    const int y = stepSize(s);

    int code;
    if (encode) {
        // The arithmetic runs on 14-bit samples; the decoder's return scales back by 4.
        const int sl = static_cast<std::int16_t>(value) >> 2;
        code = quantize(sl - se, y, t, bits) & mask;
    } else {
        // Masking keeps the table index in range whatever higher bits the caller passes.
        code = value & mask;
    }
    const bool negative = (code & (1 << (bits - 1))) != 0;
    const int dq = reconstruct(negative, t.dqln[code], y);
    const int sr = dq < 0 ? se - (dq & 0x7FFF) : se + dq;
    const int dqsez = sr - se + sez;
    update(s, bits, y, t.wi[code], t.fi[code], dq, sr, dqsez);
    if (encode) return code;
    // Only the output is clamped; update() has already taken the unclamped sr.
    return std::clamp(sr, -8192, 8191) * 4;
}

}  // namespace bm::g726
