#!/usr/bin/python3
"""Golden vectors for the demodulator's ladder and the LMS line enhancer.

An independent double-precision rendering of the arithmetic (stage choice, CIC3 and half-band
halving, normalised leaky LMS), written without the C++ code. Run from this folder:
    /usr/bin/python3 make_golden.py
"""
import math

# Largest clean bandwidth / stage input rate, and the non-zero outer taps of each half-band.
LIMITS = [(0, 0.0015000000000000013), (11, 0.025000000000000022), (15, 0.04899999999999999),
          (19, 0.07200000000000001), (23, 0.09100000000000003), (27, 0.10799999999999998),
          (31, 0.122), (35, 0.134), (39, 0.14400000000000002), (43, 0.15300000000000002),
          (47, 0.15999999999999998)]
HB51_MAX = 0.16699999999999998
OUTER = {
    11: [0.00604310306, -0.0493725166, 0.293329448],
    15: [-0.00144220295, 0.0130175129, -0.0616532788, 0.300077915],
    19: [0.000423665013, -0.00407173298, 0.0198956542, -0.0707400367, 0.304492503],
    23: [-0.000149877, 0.00147486303, -0.00744169392, 0.0261635222, -0.0775936991, 0.307546824],
    27: [6.37300036e-05, -0.000619851984, 0.00315125007, -0.0111731514, 0.0317188874,
         -0.0829178616, 0.309777051],
    31: [-3.09569987e-05, 0.000292720011, -0.00147703802, 0.00525390916, -0.0148563785,
         0.0364066511, -0.0869986266, 0.311409682],
}


def taps(n):
    t = [0.0] * n
    for i, v in enumerate(OUTER[n]):
        t[2 * i] = v
        t[n - 1 - 2 * i] = v
    t[n // 2] = 0.5
    return t


def plan(rate, bw):
    stages = []
    r = rate
    while r > 15800 and bw / HB51_MAX < r:
        kind = 51
        for k, lim in LIMITS:
            if bw / lim <= r:
                kind = k
                break
        stages.append(kind)
        r *= 0.5
    return stages


def halve(x, kind):
    """One halving stage over the whole complex sequence, memories starting at zero."""
    out = []
    if kind == 0:  # CIC3: (1 + z^-1)^3 / 8 at every second input
        xo = xe = 0j
        for j in range(len(x) // 2):
            e, o = x[2 * j], x[2 * j + 1]
            out.append(0.125 * (o + xe + 3 * (xo + e)))
            xo, xe = o, e
        return out
    h = taps(kind)
    row = [0j] * (kind - 1) + list(x)
    for k in range(len(x) // 2):
        out.append(sum(row[2 * k + p] * h[p] for p in range(kind)))
    return out


class Lcg:
    def __init__(self, seed):
        self.s = seed

    def next(self):  # uniform in [-1, 1)
        self.s = (self.s * 1103515245 + 12345) % 2**31
        return self.s / 2**30 - 1.0


def f32(v):
    import struct
    return struct.unpack('f', struct.pack('f', v))[0]


def ladder_case(path, rate, bw, n, tone, seed):
    g = Lcg(seed)
    x = [complex(f32(0.5 * math.cos(2 * math.pi * tone * i / rate) + 0.05 * g.next()),
                 f32(0.5 * math.sin(2 * math.pi * tone * i / rate) + 0.05 * g.next())) for i in range(n)]
    stages = plan(rate, bw)
    y = x
    for s in stages:
        y = halve(y, s)
    with open(path, 'w') as f:
        f.write(f'# ladder rate={rate} bandwidth={bw}; stages (0 = CIC3), inputs, outputs\n')
        f.write(' '.join(str(s) for s in stages) + '\n')
        f.write(f'{rate!r} {bw!r} {n} {len(y)}\n')
        for v in x:
            f.write(f'{v.real!r} {v.imag!r}\n')
        for v in y:
            f.write(f'{v.real!r} {v.imag!r}\n')


def lms_case(path, n, seed):
    g = Lcg(seed)
    x = [f32(0.3 * math.sin(2 * math.pi * 700 * i / 12000) + 0.1 * g.next()) for i in range(n)]
    taps_, delay, level = 64, 16, 70.0
    mu = f32(1e-8 * 500000 ** (level / 100))
    leak = 0.01
    L = taps_ + delay
    dl = [0.0] * L
    w = [0.0] * taps_
    idx, sigma, gamma_ = 0, 1e-10, leak
    gstep = 2 * mu
    y_all = []
    for v in x:
        dl[idx] = v
        pos = [(idx - delay - j) % L for j in range(taps_)]
        y = sum(w[j] * dl[pos[j]] for j in range(taps_))
        sigma = 0.999 * sigma + 0.001 * v * v
        s = max(sigma, 1e-10) if sigma > 1e-10 else 1e-10
        e = v - y
        gm = gamma_
        for j in range(taps_):
            w[j] = (1 - gstep * gm) * w[j] + (gstep * e / s) * dl[pos[j]]
        gamma_ = min(max(0.999 * gm + 0.001 * leak * e * e / s, 0.0001), 10.0)
        y_all.append(2 * y)
        idx = (idx + 1) % L
    with open(path, 'w') as f:
        f.write('# LMS taps=64 delay=16 level=70; count, then input and output per line\n')
        f.write(f'{n}\n')
        for a, b in zip(x, y_all):
            f.write(f'{a!r} {b!r}\n')


if __name__ == '__main__':
    ladder_case('ladder_wfm.txt', 2_000_000.0, 100_000.0, 2048, 31_000.0, 1)
    ladder_case('ladder_cic3.txt', 400_000.0, 500.0, 4096, 120.0, 2)
    lms_case('lms.txt', 3000, 3)
