#!/bin/sh
# Frame rate and the main thread's CPU a frame of the real program at large window sizes, on a
# software renderer (Mesa llvmpipe), demodulating WFM from a streaming network receiver.
#
# Starts bm-receiver-sim (the 1-channel Tesmer at 5 MS/s, a WFM carrier 100 kHz above the tuned
# centre with a 1 kHz tone) on loopback, then for each size and page opens the program in an X
# server of its own on that page, with the receiver chosen, WFM tuned on the carrier and its
# web server on; sizes the window; starts the stream through the web API (POST /api/run) as a
# browser would; and after a warm-up counts the window's redraws as its X server saw them
# (redraws.c) and reads the main thread's and the process's CPU time over the measuring window.
# Prints per run and as medians: drawn frames a second, the main thread's CPU ms a drawn frame,
# and the whole process's cores; per run also whether the audio ring logged lost or late samples
# (each run plays into a private PulseAudio null sink, which takes audio on the machine's clock).
# Programs given together run interleaved (A B A B) per size.
#
# Usage: tools/perf/size_sweep.sh [--display N] [REPEATS] [SECONDS] [BINARY...]
#   --display N  each run's X server is :N in the machine's namespaces; by default the script
#                runs in network and mount namespaces of its own (needs root), its servers :1 there
#   REPEATS      runs per program and size, default 1; SECONDS  measuring window, default 15
#                (after 8 s of warm-up)
#   BINARY       default build/src/app/brindlemoor; several are compared interleaved
# Environment:
#   BM_SWEEP       sizes and pages, default
#                  "1600x1000:COMBO 2560x1440:COMBO 1920x1600:WATERFALL 1200x1920:WATERFALL 3840x2160:COMBO
#                  3840x2160:2D"
#                  (a page is a settings name: COMBO, 2D, WATERFALL, WATERFALL 3D with _ for space)
#   BM_RECEIVER_SIM  the simulator, default build/tools/receiver_sim/bm-receiver-sim
#   BM_PERF_RECORD a folder: each run's main thread is also sampled over its measuring window
#                  (perf record -g, which adds its own load) into FOLDER/WIDTHxHEIGHT-PAGE-runR-B.data
#                  (B: the program's place in the list)
#   LP_NUM_THREADS and other Mesa variables pass through.
# Needs root for unshare; installs xvfb, xdotool, curl, gcc, libx11-dev, libxdamage-dev and
# pulseaudio when missing (not part of make test, nor of --help).
set -eu

PERF_SCRIPT=$0
. "$(dirname "$0")/x_server.sh"
perf_options "$@"
shift "$PERF_SHIFT"
# Installed first: inside there is no network.
perf_install xvfb xdotool curl gcc libx11-dev libxdamage-dev pulseaudio
perf_enter_namespace "$@"

REPEATS=${1:-1}
SECONDS_MEASURED=${2:-15}
shift 2 || shift $#
[ $# -ge 1 ] || set -- build/src/app/brindlemoor
SWEEP=${BM_SWEEP:-1600x1000:COMBO 2560x1440:COMBO 1920x1600:WATERFALL 1200x1920:WATERFALL 3840x2160:COMBO 3840x2160:2D}
SIM=${BM_RECEIVER_SIM:-build/tools/receiver_sim/bm-receiver-sim}
WARMUP=8

for bin in "$@"; do [ -x "$bin" ] || { echo "no program at $bin (build it first: ninja -C build brindlemoor)" >&2; exit 1; }; done
[ -x "$SIM" ] || { echo "no simulator at $SIM (ninja -C build bm-receiver-sim)" >&2; exit 1; }
for tool in Xvfb xdotool curl cc python3; do command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done

WORK=$(mktemp -d)
APID=""
SIMPID=""
SOUND=""
cleanup() {
    [ -n "$APID" ] && { kill "$APID" 2>/dev/null || true; wait "$APID" 2>/dev/null || true; }
    perf_stop_x
    stop_sound
    [ -n "$SIMPID" ] && { kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; }
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
perf_build_redraws "$WORK"

"$SIM" --model tesmer --port 0 --modulation wfm >"$WORK/sim.log" 2>&1 &
SIMPID=$!
i=0
while ! grep -q "listening on" "$WORK/sim.log" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
SIM_PORT=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$WORK/sim.log" | head -1)
[ -n "$SIM_PORT" ] || { echo "the simulator did not start:" >&2; cat "$WORK/sim.log" >&2; exit 1; }

# run BINARY WIDTH HEIGHT PAGE TAG: writes "CORES FPS MAIN_MS" (perf_measure) to $WORK/last.
run() {
    home="$WORK/home"
    rm -rf "$home"
    mkdir -p "$home/.config/brindlemoor"
    # A port free now for the web server (the machine's namespace may have other servers).
    WEB_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf '{"source": "Tesmer", "tesmerIP": "127.0.0.1", "tesmerPort": %s, "tesmerSampleRateIndex": 7, "centerFrequency": 100000000.0, "demodMode": "WFM", "demodFrequency": 100100000.0, "demodLoCut": -100000.0, "demodHiCut": 100000.0, "displayMode": "%s", "webServerEnabled": true, "webServerPort": %s}\n' \
        "$SIM_PORT" "$4" "$WEB_PORT" >"$home/.config/brindlemoor/settings.json"
    perf_start_sound_server "$home"
    SOUND=$PERF_SOUND_PID
    perf_start_x "$(($2 + 64))x$(($3 + 64))" "$WORK/xvfb.log"
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" SDL_VIDEODRIVER=x11 \
        SDL_AUDIODRIVER=pulseaudio PULSE_SERVER="unix:$home/pulse.sock" XDG_RUNTIME_DIR="$home/run" \
        GALLIUM_DRIVER=llvmpipe LIBGL_ALWAYS_SOFTWARE=1 "$1" >"$home/app.log" 2>&1 &
    APID=$!
    w=$(perf_window_of Brindlemoor) || { echo "no window:" >&2; cat "$home/app.log" >&2; exit 1; }
    xdotool windowmove --sync "$w" 0 0 windowsize --sync "$w" "$2" "$3"
    perf_logged "$home/app.log" "WebServer: Listening" 20 || { echo "no web server:" >&2; cat "$home/app.log" >&2; exit 1; }
    curl -s -o "$WORK/start.out" -w '%{http_code}' -H 'Content-Type: application/json' \
        -d '{"action": "start"}' "http://127.0.0.1:$WEB_PORT/api/run" >"$WORK/start.code" || true
    [ "$(cat "$WORK/start.code")" = 200 ] || { echo "the stream did not start: $(cat "$WORK/start.out")" >&2; cat "$home/app.log" >&2; exit 1; }
    sleep "$WARMUP"
    kill -0 "$APID" 2>/dev/null || { echo "the program ended early:" >&2; cat "$home/app.log" >&2; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$w")"
    [ "$WIDTH" = "$2" ] && [ "$HEIGHT" = "$3" ] || echo "  (the window is ${WIDTH} x ${HEIGHT}, not $2 x $3)" >&2
    recorder=""
    if [ -n "${BM_PERF_RECORD:-}" ]; then
        mkdir -p "$BM_PERF_RECORD"
        perf record -q -g -t "$APID" -o "$BM_PERF_RECORD/$2x$3-$(echo "$4" | tr ' ' _)-$5.data" -- sleep "$SECONDS_MEASURED" \
            >/dev/null 2>&1 &
        recorder=$!
    fi
    perf_measure "$APID" "$w" "$SECONDS_MEASURED" "$WORK/redraws" >"$WORK/last"
    [ -z "$recorder" ] || wait "$recorder" || echo "  (perf record failed)" >&2
    kill -TERM "$APID"
    wait "$APID" 2>/dev/null || true
    APID=""
    perf_stop_x
    stop_sound
    # The audio ring logs once a second what it lost or played late ("AUDIO UNDERRUN", "AUDIO
    # OVERFLOW"): whether a frame that took too long cost the audio.
    n=$(grep -c "AUDIO UNDERRUN\|AUDIO OVERFLOW" "$home/app.log" || true)
    [ "$n" = 0 ] && echo "whole" >"$WORK/audio" || echo "losses logged in $n seconds" >"$WORK/audio"
}

stop_sound() {
    [ -n "$SOUND" ] && { kill "$SOUND" 2>/dev/null || true; wait "$SOUND" 2>/dev/null || true; }
    SOUND=""
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); WFM from bm-receiver-sim (Tesmer, 5 MS/s); ${SECONDS_MEASURED} s measured after ${WARMUP} s"
: >"$WORK/results"
for case in $SWEEP; do
    size=${case%%:*}
    page=$(echo "${case#*:}" | tr _ ' ')
    width=${size%x*}
    height=${size#*x}
    r=1
    while [ "$r" -le "$REPEATS" ]; do
        n=0
        for bin in "$@"; do
            n=$((n + 1))
            run "$bin" "$width" "$height" "$page" "run$r-$n"
            got=$(cat "$WORK/last")
            echo "$size|$page|$bin|$got" >>"$WORK/results"
            echo "$got" | awk -v s="$size" -v p="$page" -v b="$bin" -v r="$r" -v a="$(cat "$WORK/audio")" \
                '{printf "  %s %s, run %d, %s: %.1f fps, main thread %.1f ms a frame, %.2f cores, audio %s\n", s, p, r, b,
                  $2, $3, $1, a}'
        done
        r=$((r + 1))
    done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians (size, page, program: drawn frames a second, main thread's CPU a frame, cores):"
awk -F'|' '{ k = $1 "|" $2 "|" $3; if (!(k in n)) order[++m] = k; split($4, v, " "); n[k]++
             c[k, n[k]] = v[1]; f[k, n[k]] = v[2]; ms[k, n[k]] = v[3] }
    function med(a, k, n,   i, j, v, x) {
        for (i = 1; i <= n; i++) v[i] = a[k, i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { for (i = 1; i <= m; i++) { k = order[i]; split(k, p, "|")
          printf "  %-10s %-12s %s: %5.1f fps, main %5.1f ms a frame, %4.2f cores (%d runs)\n", p[1], p[2], p[3], med(f, k, n[k]), med(ms, k, n[k]), med(c, k, n[k]), n[k] } }' "$WORK/results"
