#!/usr/bin/python3
"""Compares our ADS-B decoder with dump1090-mutability on synthetic captures.

For every sample rate and SNR it writes a capture with adsb_gen (8-bit unsigned IQ, the format
dump1090 reads with --ifile; dump1090 assumes 2.4 MS/s, so it runs on the 2.4 MS/s captures
only), decodes it with adsb_decode in each detector mode and with dump1090, and prints per SNR:
frames decoded (matched to the frames put in), false decodes (frames that were never sent) and
two CPU times (user + sys, the least of --repeats runs):
  proc    the whole process, start-up and reading the file included, for both programs;
  decode  the work after start-up: for adsb_decode what it reports itself (from just after
          loading to the last block, so ring, buffers, file reading and decoding), for
          dump1090 its whole run less its run on an empty capture.
"repeats(CRC)" counts frames the CRC-only mode reported more than once. With --check the exit
status is 1 when our best mode decodes fewer frames than dump1090 or has more false decodes at
any SNR. CPU times are reported, never checked: they depend on the machine and its load.

    /usr/bin/python3 tools/adsb_compare.py --build-dir build [--frames 2000] [--snrs 4,6,...]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile


def run_timed(cmd, repeats):
    """Runs cmd `repeats` times; returns (stdout lines, least process CPU s, least self-reported
    decode CPU s or None)."""
    best, best_decode = None, None
    for _ in range(repeats):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = cpu if best is None else min(best, cpu)
        for line in done.stderr.splitlines():
            if line.startswith('adsb_decode: decode CPU '):
                d = float(line.split()[3])
                best_decode = d if best_decode is None else min(best_decode, d)
    return done.stdout.split(), best, best_decode


def score(lines, truth):
    """(decoded, false, repeats): distinct sent frames found, outputs never sent, repeated finds."""
    frames = [l.strip('*;').upper() for l in lines if l.strip('*;')]
    found = {f for f in frames if f in truth}
    false = sum(1 for f in frames if f not in truth)
    repeats = sum(1 for f in frames if f in truth) - len(found)
    return len(found), false, repeats


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build-dir', default='build')
    ap.add_argument('--frames', type=int, default=2000)
    ap.add_argument('--snrs', default='4,6,8,10,12,14,16,20')
    ap.add_argument('--rates', default='2000000,2400000')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--dump1090', default=shutil.which('dump1090-mutability') or '/usr/bin/dump1090-mutability')
    ap.add_argument('--repeats', type=int, default=3, help='runs per decode; the least CPU time counts')
    ap.add_argument('--filter', choices=['0', '1'], default='0', help="our low-pass (the processor's default: off)")
    ap.add_argument('--check', action='store_true')
    args = ap.parse_args()

    tools = os.path.join(args.build_dir, 'tools', 'adsb_gen')
    gen, dec = os.path.join(tools, 'adsb_gen'), os.path.join(tools, 'adsb_decode')
    modes = ['Preamble', 'CRC', 'Both']
    have_dump = os.access(args.dump1090, os.X_OK)
    failures, slower = [], []
    cell = lambda ok, false, proc, decode: f' {ok:5d} /{false:2d} / {proc:5.3f} / {decode:5.3f} |'
    with tempfile.TemporaryDirectory(prefix='adsb_compare_') as tmp:
        capture, truth_file = os.path.join(tmp, 'capture.uc8'), os.path.join(tmp, 'truth.txt')
        dump_startup = 0.0
        if have_dump:
            empty = os.path.join(tmp, 'empty.uc8')
            open(empty, 'wb').close()
            _, dump_startup, _ = run_timed([args.dump1090, '--ifile', empty, '--raw'], max(args.repeats, 5))
        for rate in [int(r) for r in args.rates.split(',')]:
            print(f'\n{rate / 1e6:.1f} MS/s, {args.frames} DF17 frames per SNR, low-pass '
                  f'{"on" if args.filter == "1" else "off"}: decoded / false / CPU s proc / CPU s decode')
            head = f"{'SNR dB':>6} |" + ''.join(f" {m:>26} |" for m in modes) + \
                f" {'dump1090-mutability':>26} | repeats(CRC)"
            print(head)
            print('-' * len(head))
            for snr in [float(s) for s in args.snrs.split(',')]:
                subprocess.run([gen, '--out', capture, '--truth', truth_file, '--rate', str(rate), '--snr', str(snr),
                                '--frames', str(args.frames), '--format', 'uc8', '--seed', str(args.seed)],
                               check=True, stderr=subprocess.DEVNULL)
                with open(truth_file) as f:
                    truth = {l.split()[0].upper() for l in f if l.strip()}
                row = f'{snr:6.1f} |'
                results = {}
                repeats = 0
                for mode in modes:
                    lines, cpu, decode = run_timed([dec, '--in', capture, '--rate', str(rate), '--format', 'uc8',
                                                    '--mode', mode, '--filter', args.filter], args.repeats)
                    ok, false, rep = score(lines, truth)
                    if mode == 'CRC':
                        repeats = rep
                    results[mode] = (ok, false, cpu, decode or 0.0)
                    row += cell(ok, false, cpu, decode or 0.0)
                if have_dump and rate == 2400000:
                    lines, cpu, _ = run_timed([args.dump1090, '--ifile', capture, '--raw'], args.repeats)
                    ok, false, _ = score([l for l in lines if l.startswith('*')], truth)
                    decode = max(cpu - dump_startup, 0.0)
                    row += cell(ok, false, cpu, decode)
                    best = results['Both']
                    if best[0] < ok or best[1] > false:
                        failures.append(f'{rate} S/s, SNR {snr}: ours {best[0]}/{best[1]}, dump1090 {ok}/{false}')
                    for mode in modes:
                        if results[mode][2] > cpu or results[mode][3] > decode:
                            slower.append(f'{mode} at SNR {snr}')
                else:
                    row += f" {'n/a':>26} |"
                print(row + f' {repeats}', flush=True)
        if have_dump:
            print(f'\ndump1090 start-up (empty capture): {dump_startup:.3f} s CPU')
    if slower:
        print('Slower than dump1090 (process or decode CPU): ' + '; '.join(slower))
    if failures:
        print('\nBehind dump1090 at: ' + '; '.join(failures))
    return 1 if (args.check and failures) else 0


if __name__ == '__main__':
    sys.exit(main())
