#!/bin/sh
# The CPU time of a clean build, as CI sees it (no ccache): configures a fresh build tree, builds
# everything with ninja under /usr/bin/time and prints user+sys and wall time, then the steps'
# times from .ninja_log summed by kind. user+sys is the fair figure on a shared machine; the
# per-kind sums are wall times of the steps, so they inflate with the machine's load.
# Usage: tools/build_time.sh [BUILD_DIR] [JOBS]   (defaults: build-time, 4)
set -eu
src="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build-time}"
jobs="${2:-4}"
rm -rf "$dir"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CCACHE_DISABLE=1 /usr/bin/time -f '%U %S %e' -o "$dir/build_time.txt" ninja -C "$dir" -j "$jobs" >/dev/null
read -r user sys wall < "$dir/build_time.txt"
steps=$(grep -c . "$dir/.ninja_log")
echo "clean build, ninja -j$jobs, $((steps - 1)) steps"
awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN {
  printf "CPU user %.1f min + sys %.1f min = %.1f min; wall %.1f min\n", u/60, s/60, (u+s)/60, w/60 }'
/usr/bin/python3 - "$dir" <<'PY'
import json, os, sys
d = sys.argv[1]
flags = {}
for e in json.load(open(os.path.join(d, "compile_commands.json"))):
    out = e["command"].split(" -o ", 1)[1].split(" ", 1)[0]
    flags[out] = e["command"]
sums = {}
for line in open(os.path.join(d, ".ninja_log")):
    if line.startswith("#"):
        continue
    start, end, _, out, _ = line.rstrip("\n").split("\t")
    cmd = flags.get(out)
    if cmd is None:
        kind = "links and other steps"
    else:
        san = "ASan/UBSan " if "-fsanitize=address" in cmd else "TSan " if "-fsanitize=thread" in cmd else ""
        kind = san + ("test sources" if out.startswith("tests/") else "library sources")
    sums[kind] = sums.get(kind, 0) + (int(end) - int(start)) / 1000
for kind in sorted(sums):
    print(f"  {kind:28s} {sums[kind] / 60:6.1f} min (step wall time)")
PY
