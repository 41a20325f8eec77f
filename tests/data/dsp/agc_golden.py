#!/usr/bin/python3
"""Writes agc_golden.txt: AGC outputs for a stepped tone, computed sample by sample from the
algorithm's description in double precision (an independent implementation of the block).

Input (also built by the C++ test): n = 0 … 5999, amplitude 0.001 (n < 2000), 0.5 (n < 3500),
then 0.0001; I = float32(a·cos(0.0625·n)), Q = float32(a·sin(0.0625·n)).
Each case line: "case agcOn useHang threshold manualGain slope decay sampleRate", then lines
"n I Q" for every 37th output sample.
"""
import math
import numpy as np

N = 6000
CASES = [
    (True, False, -100, 30, 0, 200, 8000.0),
    (True, True, -40, 30, 20, 100, 8000.0),
    (True, False, -60, 30, 50, 50, 12000.0),
]


def amplitude(n):
    return 0.001 if n < 2000 else (0.5 if n < 3500 else 0.0001)


def make_input():
    out = []
    for n in range(N):
        a = amplitude(n)
        out.append((float(np.float32(a * math.cos(0.0625 * n))),
                    float(np.float32(a * math.sin(0.0625 * n)))))
    return out


def run(case, samples):
    agc_on, use_hang, threshold, manual_gain, slope, decay, fs = case
    knee = threshold / 20.0
    gain_slope = slope / 100.0
    fixed_gain = 0.7 * 10 ** (knee * (gain_slope - 1))
    attack_rise = 1 - math.exp(-1 / (fs * 0.002))
    attack_fall = 1 - math.exp(-1 / (fs * 0.005))
    d = fs * decay * 0.001
    decay_rise = 1 - math.exp(-1 / (0.3 * d))
    hang_time = int(d)
    decay_fall = 1 - math.exp(-1 / (fs * 0.05)) if use_hang else 1 - math.exp(-1 / d)
    delay = min(max(int(np.float32(fs) * np.float32(0.015)), 1), 2047)
    window = min(max(int(np.float32(fs) * np.float32(0.018)), 1), 2047)

    dI = [0.0] * delay
    dQ = [0.0] * delay
    mag = [-8.0] * window
    dptr = mpos = 0
    peak = -8.0
    attack_ave = decay_ave = -5.0
    hang_timer = 0
    out = []
    for i, q in samples:
        oi, oq = dI[dptr], dQ[dptr]
        dI[dptr], dQ[dptr] = i, q
        dptr = (dptr + 1) % delay
        m = math.log10(max(abs(i), abs(q)) + 1e-8)
        oldest = mag[mpos]
        mag[mpos] = m
        mpos = (mpos + 1) % window
        if m > peak:
            peak = m
        elif oldest == peak:
            peak = max(-8.0, max(mag))
        a = attack_rise if peak > attack_ave else attack_fall
        attack_ave = (1 - a) * attack_ave + a * peak
        if not use_hang:
            b = decay_rise if peak > decay_ave else decay_fall
            decay_ave = (1 - b) * decay_ave + b * peak
        elif peak > decay_ave:
            decay_ave = (1 - decay_rise) * decay_ave + decay_rise * peak
            hang_timer = 0
        elif hang_timer >= hang_time:
            decay_ave = (1 - decay_fall) * decay_ave + decay_fall * peak
        else:
            hang_timer += 1
        level = max(attack_ave, decay_ave)
        g = fixed_gain if level <= knee else 0.7 * 10 ** (level * (gain_slope - 1))
        out.append((oi * g, oq * g))
    return out


def main():
    samples = make_input()
    lines = []
    for case in CASES:
        lines.append("case " + " ".join(str(int(v)) if isinstance(v, bool) else str(v) for v in case))
        out = run(case, samples)
        for n in range(0, N, 37):
            lines.append(f"{n} {out[n][0]:.9g} {out[n][1]:.9g}")
    with open(__file__.replace(".py", ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
