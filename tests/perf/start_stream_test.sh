#!/bin/sh
# perf_start_stream (tools/perf/x_server.sh) against a stand-in web server on 127.0.0.1 that
# answers POST /api/run with a scripted run of status codes and GET /api/status with a scripted
# run of isRunning values: a start accepted while still connecting (202) counts once the source
# runs; a refusal fails with its reason; a server not ready yet (503) is asked again.
# Usage: start_stream_test.sh SOURCE_DIR
set -eu
PERF_SCRIPT=$1/tools/perf/size_sweep.sh
. "$1/tools/perf/x_server.sh"
WORK=$(mktemp -d)
SERVER=""
trap '[ -z "$SERVER" ] || kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM

# serve RUN_CODES STATUS_VALUES: a server answering the runs in turn (the last one again
# after), on a port the kernel picks, written to $WORK/port.
serve() {
    rm -f "$WORK/port"
    /usr/bin/python3 - "$1" "$2" "$WORK/port" <<'PYEOF' &
import http.server, json, sys
runs = sys.argv[1].split(","); status = sys.argv[2].split(",")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        code = int(runs.pop(0) if len(runs) > 1 else runs[0])
        self.answer(code, {"ok": True, "pending": True} if code == 202 else
                    {"error": "Sample rate not accepted by device"} if code == 409 else
                    {"error": "not ready"} if code == 503 else {"ok": True})
    def do_GET(self):
        running = (status.pop(0) if len(status) > 1 else status[0]) == "1"
        self.answer(200, {"frequency": 1e8, "isRunning": running})
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[3] + ".tmp", "w").write(str(s.server_port)); import os; os.rename(sys.argv[3] + ".tmp", sys.argv[3])
s.serve_forever()
PYEOF
    SERVER=$!
    i=0
    while [ ! -f "$WORK/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    [ -f "$WORK/port" ] || { echo "the stand-in server did not start" >&2; exit 1; }
}
unserve() {
    kill "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
    SERVER=""
}

failures=0
# check NAME RUN_CODES STATUS_VALUES EXPECT(ok|fail) [TEXT]: TEXT in what it said on failure.
check() {
    serve "$2" "$3"
    if PERF_START_WAIT=3 perf_start_stream "$(cat "$WORK/port")" 2>"$WORK/err"; then got=ok; else got=fail; fi
    unserve
    said=$(cat "$WORK/err")
    if [ "$got" != "$4" ]; then
        echo "FAIL $1: $got, expected $4 (said: $said)"
        failures=$((failures + 1))
    elif [ -n "${5:-}" ] && ! echo "$said" | grep -qF "$5"; then
        echo "FAIL $1: said '$said', not '$5'"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

check "streaming at once" 200 0 ok
check "accepted while connecting, then running" 202 0,0,0,1 ok
check "accepted, never running" 202 0 fail "accepted (202) and not running after 3 s"
check "refused with its reason" 409 0 fail "409 {\"error\": \"Sample rate not accepted by device\"}"
check "not ready, then streaming" 503,503,200 0 ok
check "not ready, then accepted and running" 503,202 0,1 ok
check "never ready" 503 0 fail "503"
[ "$failures" = 0 ]
