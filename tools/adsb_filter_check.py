#!/usr/bin/python3
"""Where the ADS-B low-pass option (2.4 MS/s, 17 taps, 1 MHz) loses its decodes.

  tools/adsb_filter_check.py --build-dir build [--snrs 16,20] [--frames 1000] [--seed 1]

1. The filter's response, from the same design as the processor (Blackman-windowed sinc,
   unity gain at DC): gain by frequency and the share of white noise power it passes.
2. For each SNR, frames decoded by adsb_decode with its filter off, with its filter on, and with
   the filter off on a capture filtered here with numpy (taps centred, so no delay): when the
   last two agree, the processor's filtering (gain, delay, block seams) is exact and the loss
   lies in what the filter does to the signal.
3. The half-bit decision at the true bit times (adsb_gen's truth file) on |I| + |Q|, filtered and
   not, on a capture with almost no noise: the margin (first half minus second half, signed for
   the bit sent) of the worst 1 % and 5 % of bits, relative to each frame's median. A shrinking
   margin is the eye closing: pulses leaking into the other half of their bit.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np


def design(rate):
    taps = min(max(int(rate / 150000) | 1, 15), 127)
    omega = 2 * np.pi * 1e6 / rate
    n = np.arange(taps)
    m = n - (taps - 1) / 2
    h = np.where(np.abs(m) < 1e-10, omega, np.sin(omega * m) / np.where(m == 0, 1, m))
    w = 0.42 - 0.5 * np.cos(2 * np.pi * n / (taps - 1)) + 0.08 * np.cos(4 * np.pi * n / (taps - 1))
    t = (h * w).astype(np.float32).astype(np.float64)
    return t / t.sum(), m


def read_cs16(path):
    x = np.fromfile(path, dtype='<i2').astype(np.float64)
    return x[0::2] + 1j * x[1::2]


def write_cs16(path, iq):
    out = np.empty(2 * len(iq))
    out[0::2], out[1::2] = iq.real, iq.imag
    np.clip(np.round(out), -32768, 32767).astype('<i2').tofile(path)


def decoded(tools, capture, rate, truth, filt):
    run = subprocess.run([os.path.join(tools, 'adsb_decode'), '--in', capture, '--rate', str(rate), '--format', 'cs16',
                          '--filter', filt], check=True, capture_output=True, text=True)
    found = {l.strip() for l in run.stdout.splitlines() if l.strip()}
    return len(found & truth), len(found - truth)


def margins(iq, truth_file, rate):
    mag = np.abs(iq.real) + np.abs(iq.imag)
    prefix = np.concatenate([[0.0], np.cumsum(mag)])
    at = lambda x: prefix[np.floor(x).astype(int)] + (x - np.floor(x)) * mag[np.floor(x).astype(int)]
    r = rate / 1e6
    rel = []
    for line in open(truth_file):
        hexes, start = line.split()
        frame = bytes.fromhex(hexes)
        bits = np.array([(frame[k // 8] >> (7 - k % 8)) & 1 for k in range(112)])
        t0 = float(start) + 8 * r + np.arange(112) * r
        d = (at(t0 + r / 2) - at(t0)) - (at(t0 + r) - at(t0 + r / 2))
        d *= np.where(bits == 1, 1, -1)
        rel.append(d / np.median(np.abs(d)))
    rel = np.concatenate(rel)
    return np.quantile(rel, 0.01), np.quantile(rel, 0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build-dir', default='build')
    ap.add_argument('--snrs', default='16,20')
    ap.add_argument('--frames', type=int, default=1000)
    ap.add_argument('--seed', type=int, default=1)
    a = ap.parse_args()
    rate = 2400000
    tools = os.path.join(a.build_dir, 'tools', 'adsb_gen')
    taps, m = design(rate)
    print(f'{len(taps)} taps at {rate / 1e6:.1f} MS/s; white noise power passed {np.sum(taps ** 2):.3f}')
    for f in [0.5e6, 0.7e6, 0.8e6, 0.9e6, 1.0e6, 1.1e6, 1.2e6]:
        gain = abs(np.sum(taps * np.exp(-2j * np.pi * f / rate * m)))
        print(f'  {f / 1e6:.1f} MHz {20 * np.log10(gain):7.2f} dB')
    with tempfile.TemporaryDirectory(prefix='adsb_filter_') as tmp:
        capture, truth_file, filtered = (os.path.join(tmp, n) for n in ('c.cs16', 't.txt', 'f.cs16'))
        print('SNR dB | filter off | filter on | off, on a capture filtered here  (decoded / false)')
        for snr in a.snrs.split(','):
            subprocess.run([os.path.join(tools, 'adsb_gen'), '--out', capture, '--truth', truth_file, '--rate', str(rate),
                            '--snr', snr, '--frames', str(a.frames), '--format', 'cs16', '--seed', str(a.seed)],
                           check=True, stderr=subprocess.DEVNULL)
            truth = {l.split()[0].upper() for l in open(truth_file) if l.strip()}
            write_cs16(filtered, np.convolve(read_cs16(capture), taps, 'same'))
            row = [decoded(tools, capture, rate, truth, '0'), decoded(tools, capture, rate, truth, '1'),
                   decoded(tools, filtered, rate, truth, '0')]
            print(f'{float(snr):6.1f} | ' + ' | '.join(f'{ok:5d} / {false}' for ok, false in row))
        subprocess.run([os.path.join(tools, 'adsb_gen'), '--out', capture, '--truth', truth_file, '--rate', str(rate),
                        '--snr', '40', '--noise', '0.002', '--frames', '300', '--format', 'cs16', '--seed', str(a.seed)],
                       check=True, stderr=subprocess.DEVNULL)
        raw = read_cs16(capture)
        for name, iq in (('filter off', raw), ('filter on', np.convolve(raw, taps, 'same'))):
            q1, q5 = margins(iq, truth_file, rate)
            print(f'half-bit margin at the true bit times, {name}: worst 1 % {q1:.3f}, worst 5 % {q5:.3f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
