#!/bin/sh
# CPU load of the display on a software renderer (Mesa llvmpipe), in a real X window.
#
# Starts an Xvfb server (package xvfb), opens the program in it at its default window size
# (1400 x 900) on the built-in test signal with default settings (fresh config and cache folders),
# waits for it to settle, then reads the CPU time of every thread from /proc over a measuring
# window and prints it per thread group: the main thread, llvmpipe's rasteriser threads, the rest.
# The frame rate comes from the program's own frame count at exit over the time since its first
# frame; CPU time per frame is the measuring window's CPU time over the frames drawn in it at
# that rate (on a busy machine the rate falls below 60 and cores alone would flatter).
#
# The CPU time of the whole process is its own (/proc/PID/stat, threads that ended included);
# the main thread's and llvmpipe's are read per thread, "other" is the rest.
#
# Usage: tools/perf/display_load.sh [--display N] [BINARY] [SECONDS]
#   --display N  draw in a new X server :N in the machine's namespaces; by default the script
#                runs in network and mount namespaces of its own (needs root), its server :1 there
#   BINARY       default build/src/app/brindlemoor
#   SECONDS      measuring window, default 20 (after 5 s of warm-up)
# Environment: LP_NUM_THREADS (unset, the program chooses: none for the window, two for the 3-D
# passes' own screen) and other Mesa variables pass through; BM_DISPLAY_SETTINGS names a
# settings.json to start from instead of the defaults.
set -eu

PERF_SCRIPT=$0
. "$(dirname "$0")/x_server.sh"
perf_options "$@"
shift "$PERF_SHIFT"
perf_enter_namespace "$@"

BIN=${1:-build/src/app/brindlemoor}
SECONDS_MEASURED=${2:-20}
WARMUP=5

[ -x "$BIN" ] || { echo "no program at $BIN (build it first: ninja -C build brindlemoor)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing: apt-get install xvfb" >&2; exit 1; }

WORK=$(mktemp -d)
APID=""
cleanup() {
    if [ -n "$APID" ]; then
        kill "$APID" 2>/dev/null || true
        wait "$APID" 2>/dev/null || true
    fi
    perf_stop_x
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

perf_start_x 1920x1080 "$WORK/xvfb.log"

mkdir -p "$WORK/config/brindlemoor" "$WORK/cache"
if [ -n "${BM_DISPLAY_SETTINGS:-}" ]; then cp "$BM_DISPLAY_SETTINGS" "$WORK/config/brindlemoor/settings.json"; fi
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy GALLIUM_DRIVER=llvmpipe LIBGL_ALWAYS_SOFTWARE=1

# Each log line stamped with its arrival time (the program's output is line-buffered).
mkfifo "$WORK/log.fifo"
(while IFS= read -r line; do echo "$(date +%s.%N) $line"; done <"$WORK/log.fifo" >"$WORK/app.log") &
READER=$!
"$BIN" >"$WORK/log.fifo" 2>&1 &
APID=$!

# CPU clock ticks (utime + stime) of the main thread, of llvmpipe's threads and of the whole
# process; "other" is what is left of the process's.
ticks() {
    all=$(perf_process_ticks "$APID")
    for t in /proc/"$APID"/task/*; do
        line=$(cat "$t/stat" 2>/dev/null) || continue
        # The name is in parentheses and may hold spaces; fields after it are fixed.
        name=${line#*(}
        name=${name%)*}
        rest=${line##*) }
        tid=${t##*/}
        set -- $rest
        # After the name: state(1) ... utime is field 12, stime 13 of what follows.
        shift 11
        used=$(($1 + $2))
        if [ "$tid" = "$APID" ]; then
            echo "main $used"
        else
            case "$name" in llvmpipe*) echo "llvmpipe $used" ;; esac
        fi
    done | awk -v all="${all:-0}" '{s[$1]+=$2} END {printf "%d %d %d\n", s["main"], s["llvmpipe"], all - s["main"] - s["llvmpipe"]}'
}

sleep "$WARMUP"
kill -0 "$APID" 2>/dev/null || { echo "the program ended early:" >&2; cat "$WORK/app.log" >&2; exit 1; }
T0=$(date +%s.%N)
B=$(ticks)
sleep "$SECONDS_MEASURED"
E=$(ticks)
T1=$(date +%s.%N)
kill -TERM "$APID"
wait "$APID" || true
APID=""
ENDED=$(date +%s.%N)
wait "$READER" || true

HZ=$(getconf CLK_TCK)
FRAMES=$(sed -n 's/.*exiting after \([0-9]*\) frames.*/\1/p' "$WORK/app.log")
FIRST=$(sed -n 's/^\([0-9.]*\) .*first frame drawn.*/\1/p' "$WORK/app.log" | head -1)
RENDERER=$(sed -n 's/^.*OpenGL device: //p' "$WORK/app.log" | head -1)
THREADS=$(sed -n 's/^.*software rasteriser threads: //p' "$WORK/app.log" | head -1)
echo "renderer: ${RENDERER:-unknown}, window 1400 x 900, rasteriser threads: ${THREADS:-not said}"
echo "$B $E $T0 $T1 $HZ ${FRAMES:-0} ${FIRST:-$T0} $ENDED" | awk '{
    wall = $8 - $7; fps = ($12 - $11) > 0 ? $10 / ($12 - $11) : 0;
    m = ($4 - $1) / $9 / wall; l = ($5 - $2) / $9 / wall; o = ($6 - $3) / $9 / wall;
    f = fps > 0 ? 1000 / fps : 0;
    printf "frames per second: %.1f\n", fps;
    printf "main thread:      %.2f cores, %.1f ms CPU per frame\n", m, m * f;
    printf "llvmpipe threads: %.2f cores, %.1f ms CPU per frame\n", l, l * f;
    printf "other threads:    %.2f cores, %.1f ms CPU per frame\n", o, o * f;
    printf "in all:           %.2f cores, %.1f ms CPU per frame (%.2f cores at 60 fps)\n", m + l + o, (m + l + o) * f, (m + l + o) * f * 60 / 1000;
}'
