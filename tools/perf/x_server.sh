# Sourced by the scripts here: their --help, a private namespace and the X server they draw in.
#
# By default a script runs in network and mount namespaces of its own, with a private
# /tmp/.X11-unix, and its X server is display :1 there: nothing another user or script runs on
# the machine can reach it or take its number, and its programs reach no network. With
# --display N it stays in the machine's namespaces and starts its server as :N (which must be
# free); that needs no root.

# Prints the script's leading comment (its usage) when asked, and sets PERF_DISPLAY from a
# leading --display N; the caller shifts PERF_SHIFT arguments.
perf_options() {
    for a in "$@"; do
        case "$a" in
            -h | --help)
                sed -n '2,/^set -eu/p' "$PERF_SCRIPT" | sed '$d; s/^# \{0,1\}//'
                exit 0
                ;;
        esac
    done
    PERF_SHIFT=0
    if [ "${1:-}" = "--display" ]; then
        [ -n "${2:-}" ] || { echo "--display needs a display number" >&2; exit 1; }
        case "$2" in *[!0-9]*) echo "--display needs a display number, not $2" >&2; exit 1 ;; esac
        PERF_DISPLAY=$2
        PERF_SHIFT=2
    fi
}

# Runs the script again inside namespaces of its own unless --display was given or it is
# already inside them.
perf_enter_namespace() {
    [ -n "${PERF_DISPLAY:-}" ] && return 0
    [ -n "${BM_PERF_PRIVATE:-}" ] && return 0
    unshare --net --mount true 2>/dev/null ||
        { echo "no private namespace (needs root): give --display N to use the machine's" >&2; exit 1; }
    mkdir -p /tmp/.X11-unix
    BM_PERF_PRIVATE=1 exec unshare --net --mount --propagation private sh -c '
        ip link set lo up && mount -t tmpfs -o mode=1777 perf-x11 /tmp/.X11-unix || exit 1
        exec "$@"' sh "$PERF_SCRIPT" "$@"
}

# perf_start_x WIDTHxHEIGHT LOG: starts Xvfb, waits until it takes connections, exports DISPLAY
# and sets PERF_XPID.
perf_start_x() {
    if [ -n "${PERF_DISPLAY:-}" ]; then
        n=$PERF_DISPLAY
        lock=""
    else
        # Alone in this /tmp/.X11-unix; the lock files in /tmp are the machine's.
        n=1
        lock=-nolock
        rm -f /tmp/.X11-unix/X1
    fi
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb ":$n" $lock -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$fifo" >"$2" 2>&1 &
    PERF_XPID=$!
    # The number comes once the server takes connections; nothing when it could not start.
    ready=""
    read -r ready <"$fifo" || true
    rm -f "$fifo"
    [ -n "$ready" ] || { echo "the X server did not start on :$n:" >&2; cat "$2" >&2; exit 1; }
    DISPLAY=":$n"
    export DISPLAY
}

# perf_stop_x: ends the server and waits for it (the next one takes the same number).
perf_stop_x() {
    if [ -n "${PERF_XPID:-}" ]; then
        kill "$PERF_XPID" 2>/dev/null || true
        wait "$PERF_XPID" 2>/dev/null || true
        PERF_XPID=""
    fi
}

# CPU clock ticks (user and system) of a process so far, threads that ended included.
perf_process_ticks() {
    sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'
}

# perf_window_of NAME: the id of the visible window whose name matches, waited for (20 s).
perf_window_of() {
    i=0
    while [ $i -lt 100 ]; do
        w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

# perf_build_redraws DIR: builds redraws.c (a window's redraws as its X server sees them) into
# DIR/redraws.
perf_build_redraws() {
    cc -O2 -Wall -o "$1/redraws" "$(dirname "$PERF_SCRIPT")/redraws.c" -lX11 -lXdamage
}

# CPU clock ticks of a process's main thread.
perf_main_ticks() {
    sed 's/^.*) //' "/proc/$1/task/$1/stat" 2>/dev/null | awk '{print $12 + $13}'
}

# perf_measure PID WINDOW SECONDS REDRAWS [XPID]: over the next SECONDS, prints "CORES FPS
# MAIN_MS": the process's CPU cores, the window's redraws a second (REDRAWS, from
# perf_build_redraws) and the main thread's CPU milliseconds a redraw; given the X server's
# PID, then also "X_MS", the server's CPU milliseconds a redraw (it copies what the window
# presents into its screen).
perf_measure() {
    out=$(mktemp)
    "$4" "$2" "$3" >"$out" &
    counter=$!
    t0=$(date +%s.%N)
    b=$(perf_process_ticks "$1")
    bm=$(perf_main_ticks "$1")
    bx=0
    [ -z "${5:-}" ] || bx=$(perf_process_ticks "$5")
    sleep "$3"
    e=$(perf_process_ticks "$1")
    em=$(perf_main_ticks "$1")
    ex=0
    [ -z "${5:-}" ] || ex=$(perf_process_ticks "$5")
    t1=$(date +%s.%N)
    wait "$counter" || { echo "could not count the window's redraws" >&2; rm -f "$out"; exit 1; }
    echo "$b $e $t0 $t1 $(getconf CLK_TCK) $(cut -d' ' -f1 "$out") $bm $em $bx $ex ${5:+x}" |
        awk '{wall = $4 - $3; fps = $6; main = ($8 - $7) / $5; x = ($10 - $9) / $5;
              printf "%.2f %.1f %.1f", ($2 - $1) / $5 / wall, fps, (fps > 0 ? 1000 * main / (fps * wall) : 0)
              if ($11 == "x") printf " %.1f", (fps > 0 ? 1000 * x / (fps * wall) : 0)}'
    rm -f "$out"
}

# perf_install PACKAGE...: installs the Debian packages that are missing (before entering the
# private namespace, which has no network).
perf_install() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        echo "installing:$missing"
        flock /tmp/apt.lock sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing" >/dev/null
    fi
}

# perf_logged FILE TEXT SECONDS: waits up to SECONDS for a line holding TEXT in FILE.
perf_logged() {
    i=0
    while [ $i -lt $(($3 * 5)) ]; do
        grep -q "$2" "$1" && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

# perf_tone_in FILE: whether a float32 mono 48 kHz file holds the 1 kHz tone whole over its last
# 10 s: prints "yes" or "no", then the share of power within 5 Hz of it, the 10 ms drop-outs, the
# phase jumps and the pitch (tone_check.py).
perf_tone_in() {
    /usr/bin/python3 "$(dirname "$PERF_SCRIPT")/tone_check.py" "$1" --seconds 10
}

# perf_start_sound_server DIR: a sound server of its own in DIR (its runtime folder too: a second
# one would refuse to start) with a null sink "perf" that takes audio on the machine's clock, as a
# sound card does (SDL's disk and dummy drivers take what their sleeps allow, so they cannot judge
# the audio); sets PERF_SOUND_PID. A program plays to it with SDL_AUDIODRIVER=pulseaudio,
# PULSE_SERVER=unix:DIR/pulse.sock and XDG_RUNTIME_DIR=DIR/run.
perf_start_sound_server() {
    mkdir -p "$1/run"
    HOME="$1" XDG_RUNTIME_DIR="$1/run" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        -L "module-null-sink sink_name=perf" \
        -L "module-native-protocol-unix socket=$1/pulse.sock auth-anonymous=1" >"$1/pulse.log" 2>&1 &
    PERF_SOUND_PID=$!
    i=0
    while [ ! -S "$1/pulse.sock" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -S "$1/pulse.sock" ] || { echo "the sound server did not start:" >&2; cat "$1/pulse.log" >&2; exit 1; }
    # It keeps real-time priority for its sink's thread only; its main thread, which passes the
    # sink's requests on to the player, runs at normal priority, where a process starting on its
    # core has held it up for 60 ms and the stream ran dry. Raised where this user may.
    chrt -f -p 10 "$PERF_SOUND_PID" 2>/dev/null || true
}

# perf_record_sink DIR: records what the null sink of the server in DIR plays, float32 mono
# 48 kHz, to DIR/audio.raw; sets PERF_RECORDER_PID.
perf_record_sink() {
    PULSE_SERVER="unix:$1/pulse.sock" XDG_RUNTIME_DIR="$1/run" parec -d perf.monitor --raw --format=float32le --rate=48000 \
        --channels=1 >"$1/audio.raw" 2>/dev/null &
    PERF_RECORDER_PID=$!
}

# perf_start_stream PORT: starts the program's source through its web API on 127.0.0.1:PORT
# (POST /api/run start), as a browser would. 200: it streams. 202: accepted and still
# connecting, so /api/status is asked until it runs. 503 (no frame drawn yet): asked again. Any
# other answer, or no stream within PERF_START_WAIT seconds (default 30), fails with the answer
# on stderr.
perf_start_stream() {
    wait_for=${PERF_START_WAIT:-30}
    answer=$(mktemp)
    i=0
    while :; do
        code=$(curl -s -o "$answer" -w '%{http_code}' -H 'Content-Type: application/json' \
            -d '{"action": "start"}' "http://127.0.0.1:$1/api/run") || code=000
        [ "$code" = 503 ] && [ $i -lt $((wait_for * 2)) ] || break
        sleep 0.5
        i=$((i + 1))
    done
    body=$(cat "$answer")
    rm -f "$answer"
    case "$code" in
        200) return 0 ;;
        202)
            i=0
            while [ $i -lt $((wait_for * 2)) ]; do
                curl -s "http://127.0.0.1:$1/api/status" | grep -Eq '"isRunning": *true' && return 0
                sleep 0.5
                i=$((i + 1))
            done
            echo "the stream did not start: accepted (202) and not running after $wait_for s" >&2
            ;;
        *) echo "the stream did not start: $code $body" >&2 ;;
    esac
    return 1
}
