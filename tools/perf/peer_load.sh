#!/bin/sh
# Whole-program CPU of this receiver against a peer (gqrx) on the same work, on a software
# renderer (Mesa llvmpipe), each in its own X server at 1600 x 1000.
#
# Makes 4 s of a 2 MS/s WFM broadcast-like signal (carrier 250 kHz above 100 MHz, 75 kHz
# deviation, 1 kHz tone, noise 40 dB down) once: raw cf32 for gqrx (its file device string with
# repeat and throttle), the same samples as a ci16 SigMF recording for ours. Each program runs
# inside `unshare -n` (no network; gqrx probes it at start), each playing into a private
# PulseAudio server's null sink (ours through SDL's pulseaudio driver). After a warm-up it reads the CPU time of
# every thread of the process (llvmpipe's included) over the measuring window, and reports
# cores (CPU seconds per wall second), frames per second and whether the 1 kHz tone came out
# whole (tone_check.py: 99 % of the power within 5 Hz of it, no drop-out, no phase jump). Frames per second are the
# window's redraws as its X server saw them over the same window (redraws.c, built here), the
# same count for both programs.
#
# Configurations: demodulator off (FFT 8192), WFM at FFT 8192, WFM at FFT 65536. gqrx runs each
# at the rate of its list nearest to the one ours drew in the run just before (its FFT rate,
# which is its redraw rate; a rate not in its list is ignored and it draws at 25), and at its
# default 25 fps. Runs are interleaved (ours, gqrx at our rate, gqrx at 25, again), REPEATS
# times; medians are printed.
#
# Ours is opened on the recording as a person would: pointer clicks on SRC, the IQ file source,
# OPEN FILE, the file, PLAY (positions of the default layout at 1600 x 1000).
#
# Both programs are set to the same work: a Hann window, no averaging of the spectrum, the WFM
# filter 100 kHz to either side, the FFT size of the configuration. CPU is the process's own
# (/proc/PID/stat: threads that ended inside the window count too), with the main thread's
# apart for ours (ms a drawn frame).
#
# Usage: tools/perf/peer_load.sh [--display N] [REPEATS] [SECONDS] [BINARY]
#   --display N  each run's X server is :N in the machine's namespaces; by default the script
#                runs in network and mount namespaces of its own, its servers :1 there
#   REPEATS      default 3; SECONDS  measuring window, default 30 (after 8 s of warm-up)
#   BINARY       default build/src/app/brindlemoor
# Needs root for unshare. Installs tools/perf/peer_packages.txt when missing (not part of
# make test, nor of --help).
set -eu

PERF_SCRIPT=$0
. "$(dirname "$0")/x_server.sh"
perf_options "$@"
shift "$PERF_SHIFT"

REPEATS=${1:-3}
SECONDS_MEASURED=${2:-30}
BIN=$(realpath "${3:-build/src/app/brindlemoor}")
WARMUP=8
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

[ -x "$BIN" ] || { echo "no program at $BIN (build it first: ninja -C build brindlemoor)" >&2; exit 1; }
perf_install $(sed 's/#.*//' "$HERE/peer_packages.txt")
# Installed first: inside there is no network.
perf_enter_namespace "$@"

WORK=$(mktemp -d)
perf_build_redraws "$WORK"
PIDS=""
stop_all() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    PIDS=""
    perf_stop_x
}
trap 'stop_all; rm -rf "$WORK"' EXIT INT TERM

# --- the recording ---------------------------------------------------------------------------
mkdir -p "$WORK/rec"
"$PY" - "$WORK/rec" <<'PYEOF'
import json, sys
import numpy as np
out = sys.argv[1]
rate, seconds = 2_000_000, 4.0
n = int(rate * seconds)
t = np.arange(n) / rate
# Whole tone periods: the loop joins without a jump in the modulation.
phase = 2 * np.pi * 250e3 * t + (75e3 / 1e3) * np.sin(2 * np.pi * 1e3 * t)
rng = np.random.default_rng(1)
noise = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * (0.01 / np.sqrt(2))
x = (0.5 * (np.exp(1j * phase) + noise)).astype(np.complex64)
x.tofile(out + "/wfm.cf32")
iq = np.empty(2 * n, dtype=np.int16)
iq[0::2] = np.round(x.real * 32767)
iq[1::2] = np.round(x.imag * 32767)
iq.tofile(out + "/wfm.sigmf-data")
json.dump({"global": {"core:datatype": "ci16_le", "core:sample_rate": rate, "core:version": "1.0.0"},
           "captures": [{"core:sample_start": 0, "core:frequency": 100e6}], "annotations": []},
          open(out + "/wfm.sigmf-meta", "w"))
PYEOF

# --- helpers -----------------------------------------------------------------------------------
# An X server large enough for a 1600 x 1000 window where the program places it, as DISPLAY.
start_x() {
    perf_start_x 2400x1400 "$WORK/xvfb.log"
}

tone_in() { perf_tone_in "$1"; }
start_sound_server() {
    perf_start_sound_server "$1"
    PIDS="$PIDS $PERF_SOUND_PID"
}
record_sink() {
    perf_record_sink "$1"
    PIDS="$PIDS $PERF_RECORDER_PID"
}

# measure PID WINDOW: perf_measure's "CORES FPS MAIN_MS" over the measuring window after the warm-up.
measure() {
    sleep "$WARMUP"
    perf_measure "$1" "$2" "$SECONDS_MEASURED" "$WORK/redraws"
}

# ours CONFIG: writes "cores fps tone" to $WORK/last.
ours() {
    cfg=$1
    home="$WORK/ours"
    rm -rf "$home"
    mkdir -p "$home/.config/brindlemoor"
    cp "$WORK/rec/wfm.sigmf-data" "$WORK/rec/wfm.sigmf-meta" "$home/"
    case "$cfg" in
        off) demod=OFF fft=8192 ;;
        wfm8192) demod=WFM fft=8192 ;;
        wfm65536) demod=WFM fft=65536 ;;
    esac
    printf '{"demodMode": "%s", "demodFrequency": 100250000.0, "demodLoCut": -100000.0, "demodHiCut": 100000.0, "centerFrequency": 100000000.0, "fftSize": %s, "windowType": "Hann", "traceAveraging": 1}\n' \
        "$demod" "$fft" >"$home/.config/brindlemoor/settings.json"
    start_sound_server "$home"
    start_x
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" SDL_VIDEODRIVER=x11 \
        SDL_AUDIODRIVER=pulseaudio PULSE_SERVER="unix:$home/pulse.sock" XDG_RUNTIME_DIR="$home/run" \
        GALLIUM_DRIVER=llvmpipe unshare -n "$BIN" >"$home/app.log" 2>&1 &
    app=$!
    PIDS="$PIDS $app"
    w=$(perf_window_of Brindlemoor) || { echo "no window:" >&2; cat "$home/app.log" >&2; exit 1; }
    xdotool windowsize --sync "$w" 1600 1000
    sleep 1
    xdotool windowfocus --sync "$w"
    eval "$(xdotool getwindowgeometry --shell "$w")"
    # The pointer enters the window from outside (the toolkit follows it only then).
    xdotool mousemove 2390 1390 sleep 0.3
    click() { xdotool mousemove $((X + $1)) $((Y + $2)) sleep 0.2 mousedown 1 sleep 0.1 mouseup 1 sleep 2; }
    scroll_panel() {
        xdotool mousemove $((X + 1380)) $((Y + 400))
        for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool click 5 sleep 0.1; done
        sleep 1
    }
    # Waits up to 15 s for a line in the program's log.
    logged() { perf_logged "$home/app.log" "$1" 15; }
    # A loaded machine may draw a frame in seconds: each step is checked in the log and tried
    # again (Escape closes the panel).
    opened=no
    for _ in 1 2 3; do
        click 1562 54     # SRC
        click 1353 296    # IQ File (WAV/SigMF/.wv)
        click 1381 573    # OPEN FILE
        scroll_panel
        click 1292 563    # wfm.sigmf-data
        logged "Opened SigMF" && { opened=yes; break; }
        xdotool key Escape sleep 2
    done
    [ "$opened" = yes ] || { echo "ours did not open the recording:" >&2; cat "$home/app.log" >&2; exit 1; }
    playing=no
    for _ in 1 2 3; do
        scroll_panel
        click 1381 572    # PLAY
        logged "Looping back to start" && { playing=yes; break; }
    done
    [ "$playing" = yes ] || { echo "ours did not play the recording:" >&2; cat "$home/app.log" >&2; exit 1; }
    record_sink "$home"
    xdotool mousemove $((X + 700)) $((Y + 990))
    drawn=$(measure "$app" "$w")
    tone=$(tone_in "$home/audio.raw")
    kill -TERM "$app"
    wait "$app" 2>/dev/null || true
    stop_all
    echo "$drawn $tone" >"$WORK/last"
}

# gqrx CONFIG RATE: writes "cores fps tone" to $WORK/last (RATE one of gqrx's list).
gqrx_run() {
    cfg=$1
    rate=$2
    dir="$WORK/gqrx"
    rm -rf "$dir"
    mkdir -p "$dir/config/gqrx"
    case "$cfg" in
        off) demod='Demod Off' fft=8192 ;;
        wfm8192) demod='WFM (mono)' fft=8192 ;;
        wfm65536) demod='WFM (mono)' fft=65536 ;;
    esac
    cat >"$dir/config/gqrx/default.conf" <<CONF
[General]
configversion=4
crashed=false

[input]
device="file=$WORK/rec/wfm.cf32,rate=2000000,freq=100e6,repeat=true,throttle=true"
frequency=100250000
sample_rate=2000000

[receiver]
demod="$demod"
offset=250000
filter_low_cut=-100000
filter_high_cut=100000

[fft]
fft_size=$fft
fft_rate=$rate
fft_window=1
averaging=0
CONF
    start_sound_server "$dir"
    start_x
    HOME="$dir" XDG_CONFIG_HOME="$dir/config" PULSE_SERVER="unix:$dir/pulse.sock" \
        XDG_RUNTIME_DIR="$dir/run" unshare -n gqrx -c default.conf >"$dir/gqrx.log" 2>&1 &
    app=$!
    PIDS="$PIDS $app"
    w=$(perf_window_of Gqrx) || { echo "no gqrx window:" >&2; cat "$dir/gqrx.log" >&2; exit 1; }
    xdotool windowsize --sync "$w" 1600 1000
    sleep 1
    xdotool windowfocus --sync "$w"
    xdotool key ctrl+d   # start DSP
    record_sink "$dir"
    drawn=$(measure "$app" "$w")
    tone=$(tone_in "$dir/audio.raw")
    stop_all
    echo "$drawn $tone" >"$WORK/last"
}

# --- the runs ------------------------------------------------------------------------------------
RESULTS="$WORK/results"
: >"$RESULTS"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); window 1600 x 1000; ${SECONDS_MEASURED} s measured after ${WARMUP} s"
for r in $(seq "$REPEATS"); do
    for cfg in off wfm8192 wfm65536; do
        ours "$cfg"
        echo "$cfg ours $(cat "$WORK/last")" | tee -a "$RESULTS"
        # gqrx's FFT rates: any other value leaves it at 25.
        ourRate=$(awk '{n = split("60 50 30 25 20 17 15 10", r, " "); best = r[1]
            for (i = 2; i <= n; i++) if ((r[i] - $2) ^ 2 < (best - $2) ^ 2) best = r[i]; print best}' "$WORK/last")
        gqrx_run "$cfg" "$ourRate"
        echo "$cfg gqrx@ours $(cat "$WORK/last") (set to $ourRate)" | tee -a "$RESULTS"
        gqrx_run "$cfg" 25
        echo "$cfg gqrx@25 $(cat "$WORK/last")" | tee -a "$RESULTS"
    done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians (configuration, program, cores, frames per second, main thread's CPU a frame, tone whole in how many runs, lowest share of its power within 5 Hz):"
awk '{k = $1 " " $2; n[k]++; c[k, n[k]] = $3; f[k, n[k]] = $4; ms[k, n[k]] = $5; if ($6 == "yes") t[k]++; if (!(k in seen)) { seen[k] = 1; order[++m] = k }
        sh = $7; sub(/^share=/, "", sh); sub(/%$/, "", sh); if (!(k in low) || sh + 0 < low[k]) low[k] = sh + 0 }
    function med(a, k, n,   i, j, v, x) {
        for (i = 1; i <= n; i++) v[i] = a[k, i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { for (i = 1; i <= m; i++) { k = order[i]; printf "  %-22s %5.2f cores  %5.1f fps  main %5.1f ms a frame  tone whole %d/%d  share >= %.1f %%\n", k, med(c, k, n[k]), med(f, k, n[k]), med(ms, k, n[k]), t[k], n[k], low[k] } }' "$RESULTS"
