#!/usr/bin/python3
"""Writes fast_fir_golden.txt: the complex taps of the 1025-tap band-pass for a few passbands,
from the design's description in double precision (an independent implementation).

An impulse through the filter returns these taps (the FFT scaling cancels), so the test feeds
one and compares the output. Each case line: "case loCut hiCut offset sampleRate", then lines
"k re im" for taps k = 0 … 1023 in steps of 7, and the centre tap 512.
"""
import math

CASES = [(-250.0, 250.0, 700.0, 12000.0), (300.0, 2700.0, 0.0, 8000.0),
         (-5000.0, 5000.0, 0.0, 48000.0)]


def taps(lo_cut, hi_cut, offset, fs):
    lo, hi = lo_cut + offset, hi_cut + offset
    b = (hi / fs - lo / fs) * 0.5
    w = 2 * math.pi * 0.5 * (hi / fs + lo / fs)
    out = []
    for n in range(1025):
        x = n - 512
        win = (0.3635819 - 0.4891775 * math.cos(2 * math.pi * n / 1024)
               + 0.1365995 * math.cos(4 * math.pi * n / 1024)
               - 0.0106411 * math.cos(6 * math.pi * n / 1024))
        h = 2 * b if x == 0 else math.sin(2 * math.pi * b * x) / (math.pi * x) * win
        out.append((h * math.cos(w * x), h * math.sin(w * x)))
    return out


def main():
    lines = []
    for case in CASES:
        lines.append("case " + " ".join(str(v) for v in case))
        t = taps(*case)
        for k in sorted(set(range(0, 1024, 7)) | {512}):
            lines.append(f"{k} {t[k][0]:.9g} {t[k][1]:.9g}")
    with open(__file__.replace(".py", ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
