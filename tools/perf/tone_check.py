#!/usr/bin/python3
"""Whether a recording of played audio holds a steady tone whole.

Usage: tone_check.py FILE [--tone HZ] [--seconds S] [--rate HZ]
       tone_check.py --self-test

FILE is raw float32 mono at --rate (48 kHz). Over the last S seconds (default 10; all of it when
shorter, at least 0.5 s) it prints one line:

    VERDICT share=P dropouts=N jumps=N pitch=F

VERDICT is "yes" when the tone is whole: at least 99 % of the power (DC removed) lies within
5 Hz of the tone, no 10 ms piece holds less than half the tone's typical amplitude (a gap or a cut),
and the tone's phase never steps by more than 0.05 rad between pieces (a sample lost or repeated
moves a 1 kHz tone by 0.13 rad); otherwise "no". pitch is the tone's frequency from the phase's
slope over the span. A tone that is merely present (the old check) can fail all three.

Needs NumPy (python3-numpy). Exit status: 0 done, 1 a self-test case failed, 2 usage, 3 NumPy
missing.
"""
import sys

try:
    import numpy as np
except ImportError:
    # Said plainly, before any use: a missing module is a missing package, not a fault here.
    print("tone_check.py needs NumPy for this Python (" + sys.executable + "); on Debian: "
          "apt-get install python3-numpy", file=sys.stderr)
    sys.exit(3)

PIECE_S = 0.01
SHARE_MIN = 0.99
BAND_HZ = 5.0
JUMP_RAD = 0.05


def analyse(a, rate, tone):
    """(share, dropouts, jumps, pitch) of the tone in `a`."""
    a = np.asarray(a, dtype=np.float64)
    if len(a) < int(0.5 * rate) or not np.any(a):
        return 0.0, -1, -1, 0.0
    a = a - a.mean()
    power = np.abs(np.fft.rfft(a * np.hanning(len(a)))) ** 2
    f = np.fft.rfftfreq(len(a), 1 / rate)
    total = power[f > 20].sum()
    share = power[np.abs(f - tone) <= BAND_HZ].sum() / total if total > 0 else 0.0

    piece = int(round(PIECE_S * rate))
    n = len(a) // piece
    t = np.arange(n * piece) / rate
    z = (a[: n * piece] * np.exp(-2j * np.pi * tone * t)).reshape(n, piece).sum(axis=1)
    amp = 2 * np.abs(z) / piece
    phase = np.unwrap(np.angle(z))
    dropouts = int(np.sum(amp < 0.5 * np.median(amp)))
    jumps = int(np.sum(np.abs(np.diff(phase, 2)) > JUMP_RAD)) if n >= 3 else 0
    span = (n - 1) * PIECE_S
    pitch = tone + (phase[-1] - phase[0]) / (2 * np.pi * span) if n >= 2 else 0.0
    return float(share), dropouts, jumps, float(pitch)


def verdict(share, dropouts, jumps):
    return share >= SHARE_MIN and dropouts == 0 and jumps == 0


def report(a, rate, tone):
    share, dropouts, jumps, pitch = analyse(a, rate, tone)
    word = "yes" if verdict(share, dropouts, jumps) else "no"
    return f"{word} share={100 * share:.1f}% dropouts={dropouts} jumps={jumps} pitch={pitch:.3f}"


def self_test():
    """Clean and disturbed tones of the kinds a ring overflow or a stall makes."""
    rate, tone = 48000, 1000.0
    t = np.arange(int(4 * rate)) / rate
    clean = 0.3 * np.sin(2 * np.pi * tone * t) + 1e-3 * np.random.default_rng(1).standard_normal(len(t))
    cases = {
        "clean": (clean, True),
        "gap of 10 ms": (np.concatenate([clean[:96000], np.zeros(480), clean[96000:]]), False),
        "200 samples dropped": (np.concatenate([clean[:96000], clean[96200:]]), False),
        "one sample dropped": (np.concatenate([clean[:96000], clean[96001:]]), False),
        "every 30 ms 100 dropped": (np.concatenate([clean[i:i + 1340] for i in range(0, len(clean), 1440)]), False),
        "silence": (np.zeros(len(t)), False),
    }
    failed = 0
    for name, (signal, whole) in cases.items():
        share, dropouts, jumps, pitch = analyse(signal, rate, tone)
        ok = verdict(share, dropouts, jumps) == whole
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {report(signal, rate, tone)}")
    return 1 if failed else 0


def main(argv):
    if "--help" in argv or "-h" in argv:
        print(__doc__)
        return 0
    if "--self-test" in argv:
        return self_test()
    args = {"--tone": 1000.0, "--seconds": 10.0, "--rate": 48000.0}
    path = None
    it = iter(argv[1:])
    for arg in it:
        if arg in args:
            value = next(it, None)
            try:
                args[arg] = float(value)
            except (TypeError, ValueError):
                print(f"tone_check.py: {arg} takes a number, not {value!r}", file=sys.stderr)
                return 2
        else:
            path = arg
    if path is None:
        print(__doc__, file=sys.stderr)
        return 2
    rate = int(args["--rate"])
    try:
        a = np.fromfile(path, dtype=np.float32)
    except OSError:  # no audio at all
        a = np.zeros(0, dtype=np.float32)
    a = a[-int(args["--seconds"] * rate):]
    print(report(a, rate, args["--tone"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
