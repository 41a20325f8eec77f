#!/usr/bin/python3
"""Decodes adsb_gen signals at each rate and SNR and tabulates the frames found by where they
start within a sample, with false decodes (frames that were never sent).

  tools/adsb_phase_table.py --build-dir build [--rates 2000000,2400000] [--snrs 16,20]
                            [--frames 2000] [--seed 1] [--mode Preamble] [--filter 0] [--offset 0]

--offset HZ gives every frame a carrier offset uniform within ±HZ (adsb_gen --offset).
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--rates", default="2000000,2400000")
    ap.add_argument("--snrs", default="16,20")
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--mode", default=None, help="decoder mode (default: the decoder's own)")
    ap.add_argument("--filter", default=None, help="0 or 1 (default: the decoder's own)")
    ap.add_argument("--offset", default="0", help="carrier offsets uniform within ± this, Hz")
    a = ap.parse_args()
    tools = os.path.join(a.build_dir, "tools", "adsb_gen")
    bands = [(0.0, 0.1), (0.1, 0.2), (0.2, 0.3), (0.3, 0.4), (0.4, 0.6), (0.6, 0.7), (0.7, 0.8), (0.8, 0.9), (0.9, 1.0)]
    print("rate     snr  decoded/sent  false  cpu_s   " + "  ".join(f"{lo:.1f}-{hi:.1f}" for lo, hi in bands))
    with tempfile.TemporaryDirectory() as tmp:
        for rate in a.rates.split(","):
            totals = [0, 0, 0, 0.0]  # decoded, sent, false, CPU s over the SNRs
            for snr in a.snrs.split(","):
                sig, truth = os.path.join(tmp, "sig.u8"), os.path.join(tmp, "truth.txt")
                subprocess.run([os.path.join(tools, "adsb_gen"), "--out", sig, "--truth", truth, "--rate", rate,
                                "--snr", snr, "--frames", str(a.frames), "--seed", str(a.seed),
                                "--offset", a.offset],
                               check=True, stderr=subprocess.DEVNULL)
                cmd = [os.path.join(tools, "adsb_decode"), "--in", sig, "--rate", rate]
                if a.mode:
                    cmd += ["--mode", a.mode]
                if a.filter:
                    cmd += ["--filter", a.filter]
                run = subprocess.run(cmd, check=True, capture_output=True, text=True)
                cpu = next((l.split()[-2] for l in run.stderr.splitlines() if "decode CPU" in l), "?")
                found = collections.Counter(l.strip() for l in run.stdout.splitlines() if l.strip())
                sent = []
                for line in open(truth):
                    hexes, start = line.split()
                    sent.append((hexes, float(start)))
                sentCount = collections.Counter(h for h, _ in sent)
                false = sum(n for h, n in found.items() if h not in sentCount)
                left = dict(found)
                perBand = [[0, 0] for _ in bands]
                decoded = 0
                for h, start in sent:
                    frac = start - int(start)
                    b = next(k for k, (lo, hi) in enumerate(bands) if lo <= frac < hi or (hi == 1.0 and frac >= lo))
                    perBand[b][1] += 1
                    if left.get(h, 0) > 0:
                        left[h] -= 1
                        perBand[b][0] += 1
                        decoded += 1
                print(f"{rate:8} {snr:>3}  {decoded:5}/{len(sent):<5}  {false:5}  {cpu:6}  " +
                      "  ".join(f"{d:3}/{n:<3}" for d, n in perBand))
                totals = [totals[0] + decoded, totals[1] + len(sent), totals[2] + false,
                          totals[3] + (float(cpu) if cpu != "?" else 0.0)]
            print(f"{rate:8} all  {totals[0]:5}/{totals[1]:<5}  {totals[2]:5}  {totals[3]:6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
