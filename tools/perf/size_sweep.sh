#!/bin/sh
# Frame rate and the main thread's CPU a frame of the real program at large window sizes and on
# every page, on a software renderer (Mesa llvmpipe), fed by bm-receiver-sim streaming on
# loopback; gqrx beside it on the same samples where it has the view.
#
# For each case it opens the program in an X server of its own on the case's page, with the
# case's receiver chosen and its web server on (WFM tuned on the simulator's carrier, 100 kHz
# above the centre, where the source has a demodulator); sizes the window; starts the stream
# through the web API (POST /api/run) as a browser would (a 202, still connecting, is followed
# on /api/status until the source streams); and after a warm-up counts the window's redraws as
# its X server saw them (redraws.c) and reads the main thread's, the process's and the X
# server's CPU time over the measuring window. Prints per run and as medians: drawn frames a
# second, the main thread's CPU ms a drawn frame, the whole process's cores and the X server's
# CPU ms a drawn frame (its copies of what the window presents); per run also whether the audio
# ring logged lost or late samples (each run plays into a private PulseAudio null sink, which
# takes audio on the machine's clock). Analysis pages are printed beside COMBO with the same
# source and size in the same run. Programs given together run interleaved (A B A B) per case.
# A run that fails (no window, no stream) says why and is left out; the others go on, and the
# sweep ends with status 1.
#
# Groups of cases (BM_GROUPS, default "moving 3d pages"):
#   moving   COMBO and 2D at 1920x1080, 2560x1440, 3840x2160 on the moving signal (a chirp
#            sweeping the span, a carrier hopping every half second, the WFM carrier, noise;
#            Tesmer 1CH at 5 MS/s) under the default CRT persistence, and gqrx at each size on the
#            same samples (written once to a cf32 file it plays with throttle and repeat), its
#            FFT at 4096 points and 60 a second, WFM on the same carrier
#   3d       WATERFALL 3D and SPHERICAL WF at 1920x1080 and 3840x2160 on the moving signal
#   pages    every analysis page with its live source, at 1400x900, 1920x1080 and 3840x2160, each
#            source's COMBO first: IQ, AUDIO, CONTINUUM, DOPPLER (Pavlix, 2 MS/s, WFM); 4CH, XCORR,
#            DF (Tesmer 4CH coherent, 1 MS/s a channel); 2CH (Pavlix 2CH); CHIRP (test signal);
#            the receivers stream the moving signal
#   classic  the last rounds' sweep, kept comparable: 1600x1000 and 2560x1440 COMBO, 1920x1600 and
#            1200x1920 WATERFALL, 3840x2160 COMBO and 2D, the WFM carrier alone (Tesmer 1CH, 5 MS/s)
#   all      every group above
#
# Usage: tools/perf/size_sweep.sh [--display N] [REPEATS] [SECONDS] [BINARY...]
#   --display N  each run's X server is :N in the machine's namespaces; by default the script
#                runs in network and mount namespaces of its own (needs root), its servers :1 there
#   REPEATS      runs per program and case, default 1; SECONDS  measuring window, default 15
#                (after 8 s of warm-up); a run takes about SECONDS + 15 s
#   BINARY       default build/src/app/brindlemoor; several are compared interleaved
# Environment:
#   BM_GROUPS    the groups to run, e.g. "moving" or "3d pages"
#   BM_SIZES     only these sizes, e.g. "3840x2160"
#   BM_PAGES     only these pages (settings names, _ for a space: COMBO 2D WATERFALL WATERFALL_3D
#                SPHERICAL_WF IQ AUDIO CONTINUUM DOPPLER 4CH XCORR DF 2CH CHIRP) and gqrx for the
#                peer; an analysis page keeps its source's COMBO for comparison. So "2D at 4K" is
#                BM_GROUPS=moving BM_SIZES=3840x2160 BM_PAGES=2D, and "IQ at 1920x1080" is
#                BM_GROUPS=pages BM_SIZES=1920x1080 BM_PAGES=IQ
#   BM_SWEEP     the cases themselves instead of groups, each WIDTHxHEIGHT:PAGE[:SOURCE[:SIGNAL]]
#                with SOURCE tesmer (default), tesmer4, pavlix, pavlix2 or test, SIGNAL carrier
#                (default) or moving, and PAGE gqrx for the peer (on tesmer's samples)
#   BM_LOGS      a folder: each run's program log is kept there as WIDTHxHEIGHT-PAGE-SOURCE-SIGNAL-runR-B.log
#   BM_RECEIVER_SIM  the simulator, default build/tools/receiver_sim/bm-receiver-sim
#   BM_PERF_RECORD a folder: each run's main thread is also sampled over its measuring window
#                  (perf record -g, which adds its own load) into
#                  FOLDER/WIDTHxHEIGHT-PAGE-SOURCE-SIGNAL-runR-B.data (B: the program's place in the list)
#   LP_NUM_THREADS and other Mesa variables pass through.
# Needs root for unshare; installs xvfb, xdotool, curl, gcc, libx11-dev, libxdamage-dev and
# pulseaudio when missing, and gqrx-sdr when a gqrx case is chosen (not part of make test, nor
# of --help).
set -eu

PERF_SCRIPT=$0
. "$(dirname "$0")/x_server.sh"
perf_options "$@"
shift "$PERF_SHIFT"

# --- the cases -----------------------------------------------------------------------------------
group_cases() {
    case "$1" in
        moving)
            for s in 1920x1080 2560x1440 3840x2160; do
                echo "$s:COMBO:tesmer:moving $s:gqrx:tesmer:moving $s:2D:tesmer:moving"
            done
            ;;
        3d)
            for s in 1920x1080 3840x2160; do echo "$s:WATERFALL_3D:tesmer:moving $s:SPHERICAL_WF:tesmer:moving"; done
            ;;
        pages)
            for s in 1400x900 1920x1080 3840x2160; do
                echo "$s:COMBO:pavlix:moving $s:IQ:pavlix:moving $s:AUDIO:pavlix:moving $s:CONTINUUM:pavlix:moving"
                echo "$s:DOPPLER:pavlix:moving"
                echo "$s:COMBO:tesmer4:moving $s:4CH:tesmer4:moving $s:XCORR:tesmer4:moving $s:DF:tesmer4:moving"
                echo "$s:COMBO:pavlix2:moving $s:2CH:pavlix2:moving"
                echo "$s:COMBO:test:carrier $s:CHIRP:test:carrier"
            done
            ;;
        classic)
            echo "1600x1000:COMBO:tesmer:carrier 2560x1440:COMBO:tesmer:carrier 1920x1600:WATERFALL:tesmer:carrier"
            echo "1200x1920:WATERFALL:tesmer:carrier 3840x2160:COMBO:tesmer:carrier 3840x2160:2D:tesmer:carrier"
            ;;
        all) for g in moving 3d pages classic; do group_cases "$g"; done ;;
        *) echo "unknown group '$1' (moving, 3d, pages, classic, all)" >&2; return 1 ;;
    esac
}

# Cases in full (WxH:PAGE:SOURCE:SIGNAL), then the BM_SIZES and BM_PAGES filters; a kept
# analysis page keeps the COMBO of its source and size.
expand_cases() {
    if [ -n "${BM_SWEEP:-}" ]; then
        for c in $BM_SWEEP; do
            echo "$c" | awk -F: '{ printf "%s:%s:%s:%s\n", $1, $2, ($3 == "" ? "tesmer" : $3), ($4 == "" ? "carrier" : $4) }'
        done
    else
        for g in ${BM_GROUPS:-moving 3d pages}; do group_cases "$g"; done | tr ' ' '\n' | grep .
    fi | awk -v sizes="${BM_SIZES:-}" -v pages="${BM_PAGES:-}" -F: '
        BEGIN { ns = split(sizes, S, " "); for (i = 1; i <= ns; i++) ws[S[i]] = 1
                np = split(pages, P, " "); for (i = 1; i <= np; i++) wp[P[i]] = 1 }
        { n++; c[n] = $0; size[n] = $1; page[n] = $2; src[n] = $3 " " $4
          keep[n] = (ns == 0 || ($1 in ws)) && (np == 0 || ($2 in wp))
          if (keep[n] && $2 !~ /^(COMBO|2D|WATERFALL|WATERFALL_3D|SPHERICAL_WF|gqrx)$/) wanted[$1 " " src[n]] = 1 }
        END { for (i = 1; i <= n; i++)
                  if (keep[i] || (page[i] == "COMBO" && ((size[i] " " src[i]) in wanted))) print c[i] }'
}

if [ -z "${BM_SWEEP:-}" ]; then
    for g in ${BM_GROUPS:-moving 3d pages}; do group_cases "$g" >/dev/null || exit 1; done
fi
CASES=$(expand_cases)
[ -n "$CASES" ] || { echo "no case left to run (BM_GROUPS, BM_SIZES, BM_PAGES, BM_SWEEP)" >&2; exit 1; }
for c in $CASES; do
    echo "$c" | grep -Eq '^[0-9]+x[0-9]+:[A-Za-z0-9_]+:(tesmer|tesmer4|pavlix|pavlix2|test):(carrier|moving)$' ||
        { echo "not a case: $c (WIDTHxHEIGHT:PAGE[:tesmer|tesmer4|pavlix|pavlix2|test[:carrier|moving]])" >&2; exit 1; }
done
GQRX=no
echo "$CASES" | grep -q ':gqrx:' && GQRX=yes

# Installed first: inside there is no network.
perf_install xvfb xdotool curl gcc libx11-dev libxdamage-dev pulseaudio
[ "$GQRX" = no ] || perf_install gqrx-sdr
perf_enter_namespace "$@"

REPEATS=${1:-1}
SECONDS_MEASURED=${2:-15}
shift 2 || shift $#
[ $# -ge 1 ] || set -- build/src/app/brindlemoor
SIM=${BM_RECEIVER_SIM:-build/tools/receiver_sim/bm-receiver-sim}
WARMUP=8
# The simulator's carrier and the tuned centre; the same in every program.
CENTRE=100000000
OFFSET=100000

for bin in "$@"; do [ -x "$bin" ] || { echo "no program at $bin (build it first: ninja -C build brindlemoor)" >&2; exit 1; }; done
[ -x "$SIM" ] || { echo "no simulator at $SIM (ninja -C build bm-receiver-sim)" >&2; exit 1; }
for tool in Xvfb xdotool curl cc python3; do command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done
[ "$GQRX" = no ] || command -v gqrx >/dev/null || { echo "gqrx is missing (apt-get install gqrx-sdr)" >&2; exit 1; }

WORK=$(mktemp -d)
APID=""
SOUND=""
SIMS=""
cleanup() {
    [ -n "$APID" ] && { kill "$APID" 2>/dev/null || true; wait "$APID" 2>/dev/null || true; }
    perf_stop_x
    stop_sound
    for p in $SIMS; do kill "$p" 2>/dev/null || true; done
    for p in $SIMS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
perf_build_redraws "$WORK"

stop_sound() {
    [ -n "$SOUND" ] && { kill "$SOUND" 2>/dev/null || true; wait "$SOUND" 2>/dev/null || true; }
    SOUND=""
}

# end_run: ends the run's program, its X server and its sound server.
end_run() {
    [ -n "$APID" ] && { kill -TERM "$APID" 2>/dev/null || true; wait "$APID" 2>/dev/null || true; }
    APID=""
    perf_stop_x
    stop_sound
}

# sim_start MODEL SIGNAL: starts a simulator of that model and signal unless one runs (one a
# model and signal, kept for the whole sweep); in the script's own shell, so it is stopped at
# the end. sim_port MODEL SIGNAL: its port.
sim_start() {
    log="$WORK/sim-$1-$2.log"
    [ -f "$log" ] && return 0
    "$SIM" --model "$1" --port 0 --modulation wfm --offset "$OFFSET" --signal "$2" >"$log" 2>&1 &
    SIMS="$SIMS $!"
    i=0
    while ! grep -q "listening on" "$log" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    [ -n "$(sim_port "$1" "$2")" ] || { echo "the simulator did not start:" >&2; cat "$log" >&2; exit 1; }
}
sim_port() {
    sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$WORK/sim-$1-$2.log" | head -1
}

# settings_for SOURCE SIGNAL PAGE WEBPORT: the program's settings.json for a case.
settings_for() {
    wfm=", \"demodMode\": \"WFM\", \"demodFrequency\": $((CENTRE + OFFSET)).0, \"demodLoCut\": -100000.0, \"demodHiCut\": 100000.0"
    case "$1" in
        tesmer) src="\"source\": \"Tesmer\", \"tesmerIP\": \"127.0.0.1\", \"tesmerPort\": $(sim_port tesmer "$2"), \"tesmerSampleRateIndex\": 7$wfm" ;;
        tesmer4) src="\"source\": \"Tesmer 4CH Coherent\", \"tesmerIP\": \"127.0.0.1\", \"tesmerPort\": $(sim_port tesmer "$2"), \"tesmerSampleRateIndex\": 7" ;;
        pavlix) src="\"source\": \"Pavlix\", \"pavlixIP\": \"127.0.0.1\", \"pavlixPort\": $(sim_port pavlix "$2"), \"pavlixSampleRateIndex\": 0$wfm" ;;
        pavlix2) src="\"source\": \"Pavlix 2CH\", \"pavlixIP\": \"127.0.0.1\", \"pavlixPort\": $(sim_port pavlix "$2")" ;;
        test) src="\"source\": \"Test Signal\"" ;;
    esac
    printf '{%s, "centerFrequency": %s.0, "displayMode": "%s", "webServerEnabled": true, "webServerPort": %s}\n' \
        "$src" "$CENTRE" "$3" "$4"
}

# measure_window PID WINDOW WIDTH HEIGHT NAME: sizes nothing; warms up, checks the size, records
# when asked, and writes perf_measure's "CORES FPS MAIN_MS X_MS" to $WORK/last.
measure_window() {
    sleep "$WARMUP"
    kill -0 "$1" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    eval "$(xdotool getwindowgeometry --shell "$2")"
    [ "$WIDTH" = "$3" ] && [ "$HEIGHT" = "$4" ] || echo "  (the window is ${WIDTH} x ${HEIGHT}, not $3 x $4)" >&2
    recorder=""
    if [ -n "${BM_PERF_RECORD:-}" ]; then
        mkdir -p "$BM_PERF_RECORD"
        perf record -q -g -t "$1" -o "$BM_PERF_RECORD/$5.data" -- sleep "$SECONDS_MEASURED" >/dev/null 2>&1 &
        recorder=$!
    fi
    perf_measure "$1" "$2" "$SECONDS_MEASURED" "$WORK/redraws" "$PERF_XPID" >"$WORK/last"
    [ -z "$recorder" ] || wait "$recorder" || echo "  (perf record failed)" >&2
}

# run BINARY WIDTH HEIGHT PAGE SOURCE SIGNAL TAG: one run of ours; "CORES FPS MAIN_MS" to
# $WORK/last, the audio's verdict to $WORK/audio.
run() {
    home="$WORK/home"
    rm -rf "$home"
    mkdir -p "$home/.config/brindlemoor"
    # A port free now for the web server (the machine's namespace may have other servers).
    WEB_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    case "$5" in
        tesmer | tesmer4) sim_start tesmer "$6" ;;
        pavlix | pavlix2) sim_start pavlix "$6" ;;
    esac
    settings_for "$5" "$6" "$4" "$WEB_PORT" >"$home/.config/brindlemoor/settings.json"
    perf_start_sound_server "$home"
    SOUND=$PERF_SOUND_PID
    perf_start_x "$(($2 + 64))x$(($3 + 64))" "$WORK/xvfb.log"
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" SDL_VIDEODRIVER=x11 \
        SDL_AUDIODRIVER=pulseaudio PULSE_SERVER="unix:$home/pulse.sock" XDG_RUNTIME_DIR="$home/run" \
        GALLIUM_DRIVER=llvmpipe LIBGL_ALWAYS_SOFTWARE=1 "$1" >"$home/app.log" 2>&1 &
    APID=$!
    w=$(perf_window_of Brindlemoor) || { echo "no window:" >&2; cat "$home/app.log" >&2; end_run; return 1; }
    xdotool windowmove --sync "$w" 0 0 windowsize --sync "$w" "$2" "$3"
    perf_logged "$home/app.log" "WebServer: Listening" 20 || { echo "no web server:" >&2; cat "$home/app.log" >&2; end_run; return 1; }
    perf_start_stream "$WEB_PORT" || { cat "$home/app.log" >&2; end_run; return 1; }
    measure_window "$APID" "$w" "$2" "$3" "$2x$3-$4-$5-$6-$7" || { cat "$home/app.log" >&2; end_run; return 1; }
    end_run
    # The audio ring logs once a second what it lost or played late ("AUDIO UNDERRUN", "AUDIO
    # OVERFLOW"): whether a frame that took too long cost the audio.
    [ -z "${BM_LOGS:-}" ] || { mkdir -p "$BM_LOGS" && cp "$home/app.log" "$BM_LOGS/$2x$3-$(echo "$4" | tr ' ' _)-$5-$6-$7.log"; }
    losses=$(grep -c "AUDIO UNDERRUN\|AUDIO OVERFLOW" "$home/app.log" || true)
    [ "$losses" = 0 ] && echo "whole" >"$WORK/audio" || echo "losses logged in $losses seconds" >"$WORK/audio"
}

# gqrx_run WIDTH HEIGHT SIGNAL TAG: gqrx on the samples the Tesmer simulator streams (5 MS/s),
# from a file it plays with throttle and repeat, in a window of the same size, its FFT the size
# of ours (4096) at 60 a second, WFM on the same carrier; "CORES FPS MAIN_MS" to $WORK/last.
gqrx_run() {
    file="$WORK/$3.cf32"
    if [ ! -f "$file" ]; then
        "$SIM" --write-file "$file" --rate 5e6 --seconds 4 --modulation wfm --offset "$OFFSET" --signal "$3" \
            >"$WORK/write.log" 2>&1 || { echo "the samples were not written:" >&2; cat "$WORK/write.log" >&2; rm -f "$file"; return 1; }
    fi
    dir="$WORK/gqrx"
    rm -rf "$dir"
    mkdir -p "$dir/config/gqrx"
    cat >"$dir/config/gqrx/default.conf" <<CONF
[General]
configversion=4
crashed=false

[input]
device="file=$file,rate=5000000,freq=$CENTRE,repeat=true,throttle=true"
frequency=$((CENTRE + OFFSET))
sample_rate=5000000

[receiver]
demod="WFM (mono)"
offset=$OFFSET
filter_low_cut=-100000
filter_high_cut=100000

[fft]
fft_size=4096
fft_rate=60
fft_window=1
averaging=0
CONF
    perf_start_sound_server "$dir"
    SOUND=$PERF_SOUND_PID
    perf_start_x "$(($1 + 64))x$(($2 + 64))" "$WORK/xvfb.log"
    HOME="$dir" XDG_CONFIG_HOME="$dir/config" PULSE_SERVER="unix:$dir/pulse.sock" \
        XDG_RUNTIME_DIR="$dir/run" unshare -n gqrx -c default.conf >"$dir/gqrx.log" 2>&1 &
    APID=$!
    w=$(perf_window_of Gqrx) || { echo "no gqrx window:" >&2; cat "$dir/gqrx.log" >&2; end_run; return 1; }
    xdotool windowmove --sync "$w" 0 0 windowsize --sync "$w" "$1" "$2"
    sleep 1
    xdotool windowfocus --sync "$w"
    xdotool key ctrl+d   # start DSP
    measure_window "$APID" "$w" "$1" "$2" "$1x$2-gqrx-tesmer-$3-$4" || { cat "$dir/gqrx.log" >&2; end_run; return 1; }
    end_run
    echo "not checked" >"$WORK/audio"
}

# result SIZE PAGE SOURCE PROGRAM RUN: keeps and prints the run's figures.
result() {
    got=$(cat "$WORK/last")
    echo "$1|$2|$3|$4|$got" >>"$WORK/results"
    echo "$got" | awk -v s="$1" -v p="$2" -v c="$3" -v b="$4" -v r="$5" -v a="$(cat "$WORK/audio")" \
        '{printf "  %s %s (%s), run %d, %s: %.1f fps, main thread %.1f ms a frame, %.2f cores, X server %.1f ms a frame, audio %s\n",
          s, p, c, r, b, $2, $3, $1, $4, a}'
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); receivers from bm-receiver-sim (WFM carrier $OFFSET Hz up;" \
    "moving: with a chirp and a hopping carrier); ${SECONDS_MEASURED} s measured after ${WARMUP} s"
echo "cases: $(echo $CASES)"
: >"$WORK/results"
FAILED=0
for case in $CASES; do
    size=${case%%:*}
    rest=${case#*:}
    page=$(echo "${rest%%:*}" | tr _ ' ')
    rest=${rest#*:}
    source=${rest%%:*}
    signal=${rest#*:}
    width=${size%x*}
    height=${size#*x}
    r=1
    while [ "$r" -le "$REPEATS" ]; do
        n=0
        for bin in "$@"; do
            n=$((n + 1))
            # The peer runs once a repeat, whatever the programs compared. A run that fails says
            # why and is left out; the others go on.
            if [ "$page" = gqrx ]; then
                [ "$n" = 1 ] || continue
                bin=gqrx
                gqrx_run "$width" "$height" "$signal" "run$r" && ran=yes || ran=no
            else
                run "$bin" "$width" "$height" "$page" "$source" "$signal" "run$r-$n" && ran=yes || ran=no
            fi
            if [ "$ran" = yes ]; then
                result "$size" "$page" "$source $signal" "$bin" "$r"
            else
                echo "  $size $page ($source $signal), run $r, $bin: FAILED (above), left out"
                FAILED=$((FAILED + 1))
            fi
        done
        r=$((r + 1))
    done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians (size, page, source and signal, program: drawn frames a second, main thread's CPU a frame, cores, the X server's CPU a frame;"
echo "  beside an analysis page, COMBO with the same source, size and program, and the page's main thread over COMBO's):"
awk -F'|' '{ k = $1 "|" $2 "|" $3 "|" $4; if (!(k in n)) order[++m] = k; split($5, v, " "); n[k]++
             c[k, n[k]] = v[1]; f[k, n[k]] = v[2]; ms[k, n[k]] = v[3]; xs[k, n[k]] = v[4] }
    function med(a, k, n,   i, j, v, x) {
        for (i = 1; i <= n; i++) v[i] = a[k, i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { for (i = 1; i <= m; i++) { k = order[i]; split(k, p, "|")
          line = sprintf("  %-10s %-12s %-15s %s: %5.1f fps, main %5.1f ms a frame, %4.2f cores, X server %4.1f ms a frame (%d runs)",
                         p[1], p[2], p[3], p[4], med(f, k, n[k]), med(ms, k, n[k]), med(c, k, n[k]), med(xs, k, n[k]), n[k])
          ck = p[1] "|COMBO|" p[3] "|" p[4]
          analysis = p[2] !~ /^(COMBO|2D|WATERFALL|WATERFALL 3D|SPHERICAL WF|gqrx)$/
          if (analysis && (ck in n)) {
              cm = med(ms, ck, n[ck])
              line = line sprintf("; COMBO %5.1f fps, main %5.1f ms; main %s x COMBO", med(f, ck, n[ck]), cm,
                                  cm > 0 ? sprintf("%.1f", med(ms, k, n[k]) / cm) : "-")
          }
          print line } }' "$WORK/results"
[ "$FAILED" = 0 ] || { echo "$FAILED runs failed (above)"; exit 1; }
