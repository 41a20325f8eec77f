#!/bin/sh
# Frame rate, CPU and the main thread's CPU a frame of the WATERFALL 3D and SPHERICAL WF pages on
# a software renderer (Mesa llvmpipe) in a real X window at the default size (1400 x 900), with
# COMBO's beside them (CPU a frame of the 3-D pages against the 2-D one's), for programs compared
# (A B A B interleaved, so that a change in the machine's load hits both alike), with medians.
#
# Each run is tools/perf/display_load.sh on the built-in test signal with default settings and
# the page chosen in settings.json.
#
# Usage: tools/perf/view3d_fps.sh [--display N] [REPEATS] [SECONDS] BINARY [BINARY_B]
#   --display N  each run's X server is :N in the machine's namespaces; by default the runs are
#                in network and mount namespaces of their own (needs root), as display_load.sh's
#   REPEATS      runs per program and page, default 3
#   SECONDS      measuring window of each run, default 15
#   A binary finds its shaders beside it (resources/shaders), as the program always does.
# Each run's program chooses its rasteriser threads (none for the window, two for the 3-D passes'
# own screen; see its log); LP_NUM_THREADS set here overrides that for every run. Any number of programs may be given (a wrapper script
# that sets the environment and execs the program counts as one).
set -eu

PERF_SCRIPT=$0
. "$(dirname "$0")/x_server.sh"
perf_options "$@"
shift "$PERF_SHIFT"
perf_enter_namespace "$@"
DISPLAY_OPTION=${PERF_DISPLAY:+--display $PERF_DISPLAY}

REPEATS=${1:-3}
SECONDS_MEASURED=${2:-15}
shift 2 || true
[ $# -ge 1 ] || { echo "usage: $0 [--display N] [REPEATS] [SECONDS] BINARY [BINARY_B]" >&2; exit 1; }
HERE=$(dirname "$0")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for page in "COMBO" "WATERFALL 3D" "SPHERICAL WF"; do
    printf '{"displayMode": "%s"}\n' "$page" >"$WORK/settings.json"
    : >"$WORK/results"
    r=1
    while [ "$r" -le "$REPEATS" ]; do
        for bin in "$@"; do
            out=$(BM_DISPLAY_SETTINGS="$WORK/settings.json" "$HERE/display_load.sh" $DISPLAY_OPTION "$bin" "$SECONDS_MEASURED")
            fps=$(echo "$out" | sed -n 's/^frames per second: //p')
            cores=$(echo "$out" | sed -n 's/^in all: *\([0-9.]*\) cores.*/\1/p')
            ms=$(echo "$out" | sed -n 's/^in all: *[0-9.]* cores, \([0-9.]*\) ms.*/\1/p')
            main=$(echo "$out" | sed -n 's/^main thread: *[0-9.]* cores, \([0-9.]*\) ms.*/\1/p')
            echo "$bin $fps $cores $ms $main" >>"$WORK/results"
            echo "  $page, run $r, $bin: $fps fps, $cores cores, $ms ms CPU a frame ($main on the main thread)"
        done
        r=$((r + 1))
    done
    for bin in "$@"; do
        grep "^$bin " "$WORK/results" | awk -v page="$page" -v bin="$bin" '
            { fps[NR] = $2; cores[NR] = $3; ms[NR] = $4; main[NR] = $5 }
            function median(a, n,   i, j, t) {
                for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            }
            END { printf "%s, %s: median %.1f fps, %.2f cores, %.1f ms CPU a frame, %.1f on the main thread (%d runs)\n", page, bin, median(fps, NR), median(cores, NR), median(ms, NR), median(main, NR), NR }'
    done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
