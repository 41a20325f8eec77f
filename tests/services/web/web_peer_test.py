"""The web server against real peers on loopback: curl and plain sockets for the routes and the
hostile cases, python3-websocket for the streams, audioop (µ-law) and ffmpeg (G.726) to decode
the audio.

    web_peer_test.py <web_test_server> <resourceDir> <outputDir>
"""

import audioop
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import websocket

SERVER, RESOURCES, OUTPUT = sys.argv[1], sys.argv[2], sys.argv[3]


class Server:
    def __init__(self, resources=RESOURCES, args=(), prefix=()):
        self.proc = subprocess.Popen([*prefix, SERVER, resources, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.port = None
        ready = threading.Event()

        def drain():  # the server logs to stdout: keep reading so it never blocks
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if line.startswith("PORT "):
                    self.port = int(line.split()[1])
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        ready.wait(60)
        assert self.port, self.lines
        self.host = f"127.0.0.1:{self.port}"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.reader.join(5)
        self.proc.stdout.close()


# Holds 20 half-sent requests to the server at argv[1] (Host argv[2]) and opens another whenever
# the server lets one go; says "holding" once it holds them, and how many it opened when stdin closes.
HALF_SENDER = r"""
import select, socket, sys
port, host = int(sys.argv[1]), sys.argv[2].encode()
held, opened, said = [], 0, False
while True:
    for s in list(held):
        try:
            if s.recv(1, socket.MSG_DONTWAIT) is not None:  # answered or closed
                held.remove(s)
                s.close()
        except BlockingIOError:
            pass
        except OSError:
            held.remove(s)
            s.close()
    while len(held) < 20:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: " + host)
        held.append(s)
        opened += 1
    if not said:
        print("holding", flush=True)
        said = True
    if select.select([sys.stdin], [], [], 0.02)[0] and not sys.stdin.read(1):
        break
print(opened, flush=True)
"""


# Sends whole status requests from the addresses argv[3:] (127.0.0.x) in turn, argv[2] a second in
# all, for argv[4] seconds, and leaves every connection open without reading; prints how many it
# sent when done.
OPEN_LEAVER = r"""
import socket, sys, time
port, rate, seconds, sources = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
held, start = [], time.time()
for n in range(int(rate * seconds)):
    s = socket.socket()
    s.bind((sources[n % len(sources)], 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + str(port).encode() + b"\r\n\r\n")
    held.append(s)
    time.sleep(max(0.0, start + (n + 1) / rate - time.time()))
print(len(held), flush=True)
sys.stdin.read()
"""


def raw_request(port, data, read_timeout=10.0):
    """Sends bytes as they stand and returns everything the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


def connection_ended(sock):
    """True once the peer has closed: an end of stream, or a reset when our own late bytes (a
    client's close reply) reached a socket already closed."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def split_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def curl(args):
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, check=False)
    return split_reply(r.stdout)


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.base = f"http://{cls.server.host}"

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post(self, path, body, content_type="application/json", extra=()):
        return curl(["-X", "POST", "-H", f"Content-Type: {content_type}", *extra, "--data-binary", body,
                     self.base + path])

    def status(self):
        line, headers, body = curl([self.base + "/api/status"])
        self.assertIn("200 OK", line)
        return json.loads(body)

    def wait_status(self, key, value, timeout=30.0):
        end = time.time() + timeout
        while time.time() < end:
            s = self.status()
            if s[key] == value:
                return s
            time.sleep(0.05)
        self.fail(f"{key} never became {value}: {self.status()}")

    def test_page_is_served_without_wildcard_cors(self):
        line, headers, body = curl([self.base + "/"])
        self.assertIn("200 OK", line)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-cache, no-store")
        with open(os.path.join(RESOURCES, "WebClient.html"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertNotIn("access-control-allow-origin", headers)

    def test_status_members_in_order_and_query_ignored(self):
        line, headers, body = curl([self.base + "/api/status?x=1&y"])
        self.assertIn("200 OK", line)
        self.assertEqual(headers["content-type"], "application/json")
        text = body.decode()
        keys = list(json.loads(text).keys())
        self.assertEqual(keys, ["centerFrequency", "demodFrequency", "span", "sampleRate", "fftSize", "refLevel",
                                "scalePerDiv", "mode", "isRunning", "source", "audioSampleRate"])
        self.assertNotIn(" ", text)
        self.assertIn('"sampleRate":2000000.0', text)
        self.assertIn('"fftSize":4096,', text)
        self.assertIn('"source":"testSignal"', text)
        self.assertIn('"audioSampleRate":8000.0}', text)

    def test_freq_and_demod(self):
        line, headers, body = self.post("/api/freq", '{"frequency":7100000}')
        self.assertIn("200 OK", line)
        self.assertEqual(body, b'{"ok":true}')
        s = self.wait_status("centerFrequency", 7100000.0)
        self.assertEqual(s["demodFrequency"], 7100000.0)
        self.assertIn("200 OK", self.post("/api/demod", '{"frequency":7150000}')[0])
        s = self.wait_status("demodFrequency", 7150000.0)
        self.assertEqual(s["centerFrequency"], 7100000.0)

    def test_invalid_fields_are_refused_and_change_nothing(self):
        before = self.status()
        cases = [
            ("/api/freq", '{"frequency":"1000000"}'),         # quoted
            ("/api/freq", '{"frequency":0}'),
            ("/api/freq", '{"frequency":-5}'),
            ("/api/freq", '{"frequency":inf}'),
            ("/api/freq", '{"frequency":nan}'),
            ("/api/freq", '{"frequency":1e400}'),
            ("/api/freq", '{"frequency":1e13}'),              # beyond any receiver
            ("/api/freq", '{"frequency":1e12}'),              # the rule rigctld follows too
            ("/api/freq", '{"frequency":1e-320}'),            # subnormal: would tune to 0 Hz
            ("/api/demod", '{"frequency":1e-320}'),
            ("/api/freq", '{"frequency":0.5}'),               # below 1 Hz
            ("/api/freq", '{"frequency":0x10}'),
            ("/api/freq", ''),
            ("/api/gain", '{"refLevel":-1e9}'),
            ("/api/gain", '{"refLevel":nan}'),
            ("/api/scale", '{"scalePerDiv":0}'),
            ("/api/span", '{"span":-1}'),
            ("/api/mode", '{"mode":"FM"}'),
            ("/api/run", ''),
            ("/api/freq", 'frequency=5'),                     # not JSON
            # The member is read from the parsed object, not found in the text.
            ("/api/run", '{"action":"st}art"}'),
            ("/api/run", '{"x":{"action":"start"}}'),
            ("/api/run", '{"x":"action","y":"start"}'),
            ("/api/run", '{"action":"bogus"}'),               # an action it does not know
            ("/api/run", '{"action":"stop","action":"start"}'),
            ("/api/mode", '{"mode":"}}W}F}M}}"}'),
            ("/api/freq", '{"note":"frequency","f":7050000}'),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                line, headers, reply = self.post(path, body)
                self.assertIn("400 Bad Request", line)
                refusal = json.loads(reply)
                self.assertEqual(refusal["error"], "invalid")
                self.assertEqual(refusal["member"], {"/api/freq": "frequency", "/api/demod": "frequency",
                                                     "/api/gain": "refLevel", "/api/scale": "scalePerDiv",
                                                     "/api/span": "span", "/api/mode": "mode",
                                                     "/api/run": "action"}[path])
                self.assertTrue(refusal["takes"])
        time.sleep(0.2)
        self.assertEqual(self.status(), before)

    def test_members_in_any_order_with_escapes_decoded(self):
        self.assertIn("200 OK", self.post("/api/freq", '{"frequency":7050000,"note":"x"}')[0])
        self.wait_status("centerFrequency", 7050000.0)
        self.assertIn("200 OK", self.post("/api/demod", '{\n "note": "x",\n "frequency": 7060000\n}')[0])
        self.wait_status("demodFrequency", 7060000.0)
        self.assertIn("200 OK", self.post("/api/mode", '{"mode":"\\u006Csb","x":"y"}')[0])  # escaped "lsb"
        self.wait_status("mode", "LSB")

    def test_mode_span_gain_scale(self):
        self.assertIn("200 OK", self.post("/api/freq", '{"frequency":7000000}')[0])
        self.wait_status("demodFrequency", 7000000.0)
        self.assertIn("200 OK", self.post("/api/mode", '{"mode":"usb"}')[0])
        s = self.wait_status("mode", "USB")
        self.assertEqual(s["demodFrequency"], 7000000.0)  # kept across the switch
        self.assertIn("200 OK", self.post("/api/span", '{"span":500}')[0])
        self.wait_status("span", 1000.0)
        self.assertIn("200 OK", self.post("/api/span", '{"span":9e9}')[0])
        self.wait_status("span", 2000000.0)
        self.assertIn("200 OK", self.post("/api/gain", '{"refLevel":-10}')[0])
        self.wait_status("refLevel", -10.0)
        self.assertIn("200 OK", self.post("/api/gain", '{"refLevel":0}')[0])
        self.wait_status("refLevel", 0.0)
        self.assertIn("200 OK", self.post("/api/scale", '{"scalePerDiv":5}')[0])
        self.wait_status("scalePerDiv", 5.0)
        self.assertIn("200 OK", self.post("/api/scale", '{"scalePerDiv":10}')[0])
        self.assertIn("200 OK", self.post("/api/autoscale", '{}')[0])

    def test_run_actions(self):
        self.assertIn("200 OK", self.post("/api/run", '{"action":"stop"}')[0])
        self.wait_status("isRunning", False)
        self.assertIn("200 OK", self.post("/api/run", '{"action":"STOP"}')[0])
        self.assertIn("400 Bad Request", self.post("/api/run", '{"action":"dance"}')[0])  # not done: not 200
        time.sleep(0.1)
        self.assertFalse(self.status()["isRunning"])
        self.assertIn("200 OK", self.post("/api/run", '{"note":"x","action":"st\\u0061rt"}')[0])
        self.wait_status("isRunning", True)

    def test_no_route(self):
        for args in (["/api/freq"], ["-X", "HEAD", "/"], ["-X", "OPTIONS", "/api/freq"], ["/nothing"],
                     ["/ws/audio"], ["-H", "Upgrade: websocket", "/ws/spectrum"]):
            with self.subTest(args=args):
                line, headers, body = curl([*args[:-1], self.base + args[-1]])
                self.assertIn("404 Not Found", line)
                if args[:2] != ["-X", "HEAD"]:
                    self.assertEqual(body, b"Not Found")

    def test_header_names_in_any_case(self):
        body = b'{"frequency":7200000}'
        req = (b"POST /api/freq HTTP/1.1\r\nHOST: " + self.server.host.encode() +
               b"\r\nCONTENT-TYPE: application/json\r\nCONTENT-LENGTH: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        self.assertIn(b"200 OK", raw_request(self.server.port, req))
        self.wait_status("centerFrequency", 7200000.0)

    def test_body_sent_in_pieces(self):
        body = b'{"frequency":7300000}'
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(b"POST /api/freq HTTP/1.1\r\nHost: " + self.server.host.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                      str(len(body)).encode() + b"\r\n\r\n" + body[:5])
            time.sleep(0.2)
            s.sendall(body[5:])
            self.assertIn(b"200 OK", s.recv(4096))
        self.wait_status("centerFrequency", 7300000.0)

    # ---- Hostile peers ------------------------------------------------------------------------

    def test_oversized_body_is_refused(self):
        req = (b"POST /api/freq HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 5000\r\n\r\n" + b" " * 100)
        line, _, _ = split_reply(raw_request(self.server.port, req))
        self.assertIn("413", line)

    def test_foreign_origin_and_wrong_content_type(self):
        before = self.status()
        line = self.post("/api/freq", '{"frequency":1234567}', extra=["-H", "Origin: http://evil.example"])[0]
        self.assertIn("403 Forbidden", line)
        line = self.post("/api/freq", '{"frequency":1234567}', content_type="text/plain")[0]
        self.assertIn("415", line)
        line = curl(["-X", "POST", "--data", "frequency=1234567", self.base + "/api/freq"])[0]  # a form post
        self.assertIn("415", line)
        time.sleep(0.2)
        self.assertEqual(self.status(), before)
        # The page's own origin is welcome.
        line = self.post("/api/demod", '{"frequency":7010000}', extra=["-H", f"Origin: http://{self.server.host}"])[0]
        self.assertIn("200 OK", line)

    def test_slow_client_times_out(self):
        start = time.time()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=15) as s:
            s.sendall(b"GET /api/status HTTP/1.1\r\n")  # and nothing more
            reply = s.recv(4096)
        elapsed = time.time() - start
        self.assertIn(b"408", reply)
        self.assertLess(elapsed, 10)
        # Silent from the start: closed without a word.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=15) as s:
            self.assertEqual(s.recv(4096), b"")

    def test_half_sent_requests_from_one_peer_do_not_lock_out_the_status(self):
        # One local client holds 20 half-sent requests, opening another whenever the server lets
        # one go. It runs in a process of its own: sharing this one's interpreter lock, it could
        # hold a status poll between its connect and its request for many of its own openings.
        attacker = subprocess.Popen([sys.executable, "-c", HALF_SENDER, str(self.server.port), self.server.host],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(attacker.stdout.readline(), "holding\n")
            # Polled as a page does, through more than one header deadline of the attacker's requests.
            slowest, answers, end = 0.0, [], time.time() + 5
            while time.time() < end:
                start = time.time()
                line, _, _ = split_reply(raw_request(self.server.port, b"GET /api/status HTTP/1.1\r\nHost: " +
                                                     self.server.host.encode() + b"\r\n\r\n"))
                slowest = max(slowest, time.time() - start)
                answers.append(line)
                time.sleep(0.1)
        finally:
            attacker.stdin.close()
            opened = int(attacker.stdout.readline() or 0)
            attacker.wait(timeout=20)
        self.assertGreater(opened, 20)
        self.assertEqual([a for a in answers if "200 OK" not in a], [])
        self.assertLess(slowest, 1.0)
        refused = [l for l in self.server.lines if "too many unfinished requests from 127.0.0.1" in l]
        self.assertEqual(len(refused), 1, refused)  # at most once a minute

    def test_answered_connections_left_open_do_not_lock_out_the_status(self):
        # Four other local addresses send 80 whole requests a second and never close: an answered
        # connection must not hold a serving slot while the server waits for the peer's end.
        leaver = subprocess.Popen([sys.executable, "-c", OPEN_LEAVER, str(self.server.port), "80", "4",
                                   "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        answers = []
        try:
            # Polled as a page does, until the other addresses have sent all theirs.
            while len(answers) < 1000:
                line, _, _ = split_reply(raw_request(self.server.port, b"GET /api/status HTTP/1.1\r\nHost: " +
                                                     self.server.host.encode() + b"\r\n\r\n"))
                answers.append(line)
                if select.select([leaver.stdout], [], [], 0.05)[0]:
                    break
        finally:
            sent = int(leaver.stdout.readline() or 0)
            leaver.stdin.close()
            leaver.wait(timeout=20)
            leaver.stdout.close()
        self.assertEqual(sent, 320)
        self.assertGreaterEqual(len(answers), 20)
        ok = sum("200 OK" in a for a in answers)
        self.assertGreaterEqual(ok, 0.95 * len(answers), [a for a in answers if "200 OK" not in a][:5])
        # Every connection still ends in order: the answer, then the end of the stream.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as c:
            c.sendall(b"GET /api/status HTTP/1.1\r\nHost: " + self.server.host.encode() + b"\r\n\r\nand more")
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
        self.assertIn(b"200 OK", reply)

    def test_two_hosts_or_two_lengths_are_refused(self):
        before = self.status()
        body = b'{"frequency":7400000}'
        for what, head in (("two hosts", b"Host: " + self.server.host.encode() + b"\r\nHost: evil.example\r\n"),
                           ("two lengths", b"Host: " + self.server.host.encode() + b"\r\nContent-Length: 5\r\n")):
            with self.subTest(what=what):
                req = (b"POST /api/freq HTTP/1.1\r\n" + head + b"Content-Type: application/json\r\nContent-Length: " +
                       str(len(body)).encode() + b"\r\n\r\n" + body)
                line, _, reply = split_reply(raw_request(self.server.port, req))
                self.assertIn("400 Bad Request", line)
        time.sleep(0.2)
        self.assertEqual(self.status(), before)

    def test_foreign_host_is_refused_with_no_effect(self):
        # A page on a name that resolves to this machine: curl resolves it here, sends that Host and
        # an Origin equal to it, as a browser would after DNS rebinding.
        before = self.status()
        evil = f"evil.example:{self.server.port}"
        line, _, _ = curl(["--resolve", f"{evil}:127.0.0.1", "-X", "POST", "-H", "Content-Type: application/json",
                           "-H", f"Origin: http://{evil}", "--data-binary", '{"frequency":1234567}',
                           f"http://{evil}/api/freq"])
        self.assertIn("421", line)
        for path in ("/", "/api/status"):
            self.assertIn("421", curl(["--resolve", f"{evil}:127.0.0.1", f"http://{evil}{path}"])[0])
        self.assertIn("421", curl(["-H", f"Host: 127.0.0.1:{self.server.port + 1}", self.base + "/api/status"])[0])
        time.sleep(0.2)
        self.assertEqual(self.status(), before)
        # The machine's own names are served.
        for host in (f"localhost:{self.server.port}", f"[::1]:{self.server.port}"):
            self.assertIn("200 OK", curl(["-H", f"Host: {host}", self.base + "/api/status"])[0])


class AcceptErrors(unittest.TestCase):
    def test_out_of_descriptors_backs_off_instead_of_spinning(self):
        # Few descriptors: the clients beyond them make accept() fail until the first ones time out.
        limited = Server(prefix=["prlimit", "--nofile=9:9"])
        try:
            clients = [socket.create_connection(("127.0.0.1", limited.port)) for _ in range(12)]
            for c in clients:
                c.sendall(b"G")  # a request begun: the kernel hands the connection over at once
            time.sleep(0.5)
            before = cpu_seconds(limited.proc.pid)
            time.sleep(3)
            used = cpu_seconds(limited.proc.pid) - before
            self.assertLess(used, 1.5)  # a spinning accept loop would take the whole 3 s
            for c in clients:
                c.close()
            # The closed ones free their descriptors; the server takes a request again, within a
            # bound for a loaded machine.
            end = time.time() + 60
            line, _, _ = split_reply(raw_request(limited.port, b"GET /api/status HTTP/1.1\r\nHost: " + limited.host.encode() + b"\r\n\r\n"))
            while "200 OK" not in line and time.time() < end:
                time.sleep(0.5)
                line, _, _ = split_reply(raw_request(limited.port, b"GET /api/status HTTP/1.1\r\nHost: " + limited.host.encode() + b"\r\n\r\n"))
            self.assertIn("200 OK", line)
        finally:
            limited.close()

    def test_burst_of_connections_is_taken_without_a_retry(self):
        # A page opens its requests and streams at once, before the server (here stopped) accepts
        # any: the kernel completes every handshake, and no client waits a second to send its
        # SYN again.
        server = Server()
        clients = []
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(64):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", server.port))
                clients.append(c)
            while True:
                infos = [c.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8) for c in clients]
                self.assertEqual([i for i, info in enumerate(infos) if info[2]], [])  # tcpi_retransmits
                if all(info[0] == 1 for info in infos):  # TCP_ESTABLISHED
                    break
                time.sleep(0.001)
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
            for c in clients:
                c.close()
        try:
            line, _, _ = split_reply(raw_request(server.port, b"GET /api/status HTTP/1.1\r\nHost: " + server.host.encode() + b"\r\n\r\n"))
            self.assertIn("200 OK", line)
        finally:
            server.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class NoState(unittest.TestCase):
    def test_fallback_page_and_no_state(self):
        with tempfile.TemporaryDirectory() as empty:
            server = Server(resources=empty, args=["--no-state"])
            try:
                line, headers, body = curl([f"http://{server.host}/"])
                self.assertIn("200 OK", line)
                self.assertEqual(headers["content-type"], "text/html")
                self.assertEqual(len(body), 141)
                self.assertIn(b"WebClient.html not found.", body)
                line, _, body = curl([f"http://{server.host}/api/status"])
                self.assertIn("500 Internal Server Error", line)
                self.assertEqual(body, b'{"error":"no state"}')
            finally:
                server.close()


def spectrum_frames(ws, count, timeout=30.0):
    frames, end = [], time.time() + timeout
    while len(frames) < count and time.time() < end:
        op, data = ws.recv_data()
        if op == websocket.ABNF.OPCODE_BINARY:
            frames.append(data)
    return frames


def pong(test, ws, timeout):
    """The payload of the next pong, the stream going on meanwhile (no close)."""
    end = time.time() + timeout
    while True:
        test.assertLess(time.time(), end, "no pong")
        op, data = ws.recv_data(control_frame=True)
        test.assertNotEqual(op, websocket.ABNF.OPCODE_CLOSE, data)
        if op == websocket.ABNF.OPCODE_PONG:
            return data


def header(frame):
    center, span, ref, scale, points, demod = struct.unpack_from("<ddffId", frame, 1)
    mode = frame[37:45].rstrip(b"\0").decode()
    return dict(type=frame[0], center=center, span=span, ref=ref, scale=scale, points=points, demod=demod, mode=mode,
                flags=frame[45])


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.url = f"ws://{cls.server.host}"

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def connect(self, path, **kw):
        return websocket.create_connection(self.url + path, timeout=20, **kw)

    def test_handshake_vector_of_rfc6455(self):
        req = (b"GET /ws/audio HTTP/1.1\r\nHost: " + self.server.host.encode() + b"\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(req)
            reply = b""
            while b"\r\n\r\n" not in reply:
                reply += s.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"))
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", reply)

    def test_foreign_origin_upgrade_is_refused(self):
        with self.assertRaises(websocket.WebSocketBadStatusException) as e:
            self.connect("/ws/spectrum", origin="http://evil.example")
        self.assertEqual(e.exception.status_code, 403)

    def test_foreign_host_upgrade_is_refused(self):
        evil = f"evil.example:{self.server.port}"
        for path in ("/ws/spectrum", "/ws/audio"):
            with self.subTest(path=path):
                with self.assertRaises(websocket.WebSocketBadStatusException) as e:
                    self.connect(path, host=evil, origin=f"http://{evil}")
                self.assertEqual(e.exception.status_code, 421)

    def test_malformed_frames_are_closed_with_their_status(self):
        mask = b"\x01\x02\x03\x04"
        cases = [
            ("unmasked ping", b"\x89\x01x", 1002),
            ("RSV1 without an extension", b"\xc2\x81" + mask + b"x", 1002),
            ("ping over 125 bytes", b"\x89\xfe\x00\x7e" + mask + bytes(126), 1002),
            ("fragmented ping", b"\x09\x81" + mask + b"x", 1002),
            ("frame over the client limit", b"\x82\xfe\x13\x88" + mask, 1009),  # 5000 bytes announced
            ("16-bit length of 5", b"\x82\xfe\x00\x05" + mask + bytes(5), 1002),
            ("64-bit length of 300", b"\x82\xff" + (300).to_bytes(8, "big") + mask + bytes(300), 1002),
            *((f"close code {code}", websocket.ABNF.create_frame(struct.pack(">H", code),
                                                                 websocket.ABNF.OPCODE_CLOSE).format(), 1002)
              for code in (999, 1004, 1005, 1006, 1015, 2999, 5000)),
            ("close reason not UTF-8", websocket.ABNF.create_frame(b"\x03\xe8o\xffk", websocket.ABNF.OPCODE_CLOSE).format(),
             1007),
            ("text not UTF-8", websocket.ABNF.create_frame(b"a\xc0\xaf", websocket.ABNF.OPCODE_TEXT).format(), 1007),
            ("fragmented text not UTF-8",
             websocket.ABNF.create_frame(b"a\xe2", websocket.ABNF.OPCODE_TEXT, fin=0).format() +
             websocket.ABNF.create_frame(b"\x82", websocket.ABNF.OPCODE_CONT, fin=0).format() +
             websocket.ABNF.create_frame(b"\xff", websocket.ABNF.OPCODE_CONT).format(), 1007),
        ]
        for path in ("/ws/audio", "/ws/spectrum?fps=20"):
            for what, frame, status in cases:
                with self.subTest(path=path, what=what):
                    ws = self.connect(path)
                    ws.sock.sendall(frame)
                    end = time.time() + 30
                    while True:
                        self.assertLess(time.time(), end, "no close frame")
                        op, data = ws.recv_data(control_frame=True)
                        self.assertNotEqual(op, websocket.ABNF.OPCODE_PONG)
                        if op == websocket.ABNF.OPCODE_CLOSE:
                            break
                    self.assertEqual(struct.unpack(">H", data[:2])[0], status)
                    self.assertTrue(connection_ended(ws.sock))  # and the server closed the connection
                    ws.shutdown()

    def test_frames_a_peer_may_send_are_taken(self):
        # A character split between fragments, the registered and the applications' close codes:
        # the stream goes on (a ping is answered after them) and a close is answered in kind.
        ws = self.connect("/ws/spectrum?fps=20")
        text = "µ€😀".encode()
        ws.send_frame(websocket.ABNF.create_frame(text[:3], websocket.ABNF.OPCODE_TEXT, fin=0))
        ws.send_frame(websocket.ABNF.create_frame(text[3:], websocket.ABNF.OPCODE_CONT))
        ws.ping(b"still")
        self.assertEqual(pong(self, ws, 30), b"still")
        ws.close(status=4000, reason="bye é".encode())
        for code in (1001, 1011, 1014, 3000):
            with self.subTest(code=code):
                ws = self.connect("/ws/audio")
                ws.send_close(status=code)
                end = time.time() + 30
                while True:
                    self.assertLess(time.time(), end, "no close frame")
                    op, data = ws.recv_data(control_frame=True)
                    if op == websocket.ABNF.OPCODE_CLOSE:
                        break
                self.assertEqual(data, b"")  # the plain answer, not a protocol error
                ws.shutdown()

    def test_spectrum_formats_agree_and_find_the_tone(self):
        # The test tone sits at +250 kHz of a 2 MHz band: point 640 of 1024.
        ws = self.connect("/ws/spectrum?format=raw&width=1024&fps=20")
        raw = spectrum_frames(ws, 3)
        ws.close()
        h = header(raw[-1])
        self.assertEqual((h["type"], h["points"], h["center"], h["span"], h["mode"], h["flags"] & 1),
                         (1, 1024, 100e6, 2e6, "OFF", 1))
        self.assertEqual(len(raw[-1]), 57 + 4 * 1024)
        levels = np.frombuffer(raw[-1][57:], dtype="<f4")
        peak = int(np.argmax(levels))
        self.assertLessEqual(abs(peak - 640), 1)
        expected = np.clip(np.trunc((levels - (h["ref"] - 10 * h["scale"])) / (10 * h["scale"]) * 255), 0, 255)

        ws = self.connect("/ws/spectrum?format=u8&width=1024&fps=20")
        u8 = spectrum_frames(ws, 2)
        ws.close()
        self.assertEqual(header(u8[-1])["type"], 2)
        bytes8 = np.frombuffer(u8[-1][57:], dtype=np.uint8).astype(float)
        self.assertEqual(len(bytes8), 1024)
        self.assertLessEqual(abs(int(np.argmax(bytes8)) - 640), 1)
        self.assertLess(np.median(np.abs(bytes8 - expected)), 6)  # noise differs between frames

        ws = self.connect("/ws/spectrum?format=u4&width=1024&fps=20")
        u4 = spectrum_frames(ws, 6)
        ws.close()
        types = [f[0] for f in u4]
        self.assertEqual(types[0], 2)
        self.assertIn(3, types[1:])
        lv = None
        for f in u4:
            if f[0] == 2:
                lv = np.frombuffer(f[57:], dtype=np.uint8).astype(int)
            else:
                self.assertEqual(len(f), 57 + 512)
                d = np.frombuffer(f[57:], dtype=np.uint8)
                diffs = np.empty(1024, dtype=int)
                diffs[0::2] = d & 15
                diffs[1::2] = d >> 4
                diffs[diffs > 7] -= 16
                lv = np.clip(lv + diffs, 0, 255)
        self.assertLessEqual(abs(int(np.argmax(lv)) - 640), 1)
        self.assertLess(np.median(np.abs(lv - expected)), 8)

    def test_widths_and_overview(self):
        ws = self.connect("/ws/spectrum?format=u8&width=100&wideband=1&fps=20")
        frames = spectrum_frames(ws, 2)
        ws.close()
        self.assertEqual((frames[0][0], header(frames[0])["points"]), (2, 256))
        self.assertEqual(frames[1][0], 4)
        center, rate, low, high, m = struct.unpack_from("<ddffI", frames[1], 1)
        self.assertEqual((center, rate, m, len(frames[1])), (100e6, 2e6, 100, 57 + 100))
        self.assertLess(low, high)
        # A width beyond the cap is served at the cap, in a 16-bit-length frame.
        ws = self.connect("/ws/spectrum?format=raw&width=100000&fps=20")
        frames = spectrum_frames(ws, 1)
        ws.close()
        self.assertEqual(header(frames[0])["points"], 8192)

    def test_displaced_client_gets_4001_and_ping_is_answered(self):
        first = self.connect("/ws/spectrum?format=u8&fps=20")
        spectrum_frames(first, 1)
        first.ping()
        end = time.time() + 20
        got_pong = False
        while time.time() < end and not got_pong:
            op, data = first.recv_data(control_frame=True)
            got_pong = op == websocket.ABNF.OPCODE_PONG
        self.assertTrue(got_pong)
        second = self.connect("/ws/spectrum?format=u8&fps=20")
        end = time.time() + 20
        close = None
        while time.time() < end:
            op, data = first.recv_data(control_frame=True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                close = data
                break
        self.assertEqual(close, b"\x0f\xa1")
        self.assertTrue(spectrum_frames(second, 1))
        second.close()
        first.close()

    def audio(self, fmt, frames=12):
        ws = self.connect("/ws/audio" + (f"?format={fmt}" if fmt else ""))
        op, text = ws.recv_data()
        self.assertEqual(op, websocket.ABNF.OPCODE_TEXT)
        out = []
        while len(out) < frames:
            op, data = ws.recv_data()
            self.assertEqual(op, websocket.ABNF.OPCODE_BINARY)
            out.append(data)
        ws.close()
        return json.loads(text.decode()), out

    def assert_tone(self, pcm, rate=8000):
        pcm = np.asarray(pcm, dtype=float)
        mag = np.abs(np.fft.rfft(pcm * np.hanning(len(pcm))))
        freq = np.argmax(mag) * rate / len(pcm)
        self.assertAlmostEqual(freq, 1000, delta=rate / len(pcm) * 2)

    def test_audio_ulaw(self):
        announce, frames = self.audio(None)
        self.assertEqual(announce, {"sampleRate": 8000.0, "format": "µ-law"})
        pcm = b""
        for f in frames:
            self.assertEqual(f[0], 0x11)
            self.assertTrue(512 <= len(f) - 1 <= 1024)
            pcm += audioop.ulaw2lin(f[1:], 2)
        samples = np.frombuffer(pcm, dtype="<i2")
        self.assert_tone(samples)
        self.assertAlmostEqual(np.max(np.abs(samples)) / 32767, 0.5, delta=0.05)

    def test_audio_raw(self):
        announce, frames = self.audio("raw")
        self.assertEqual(announce["format"], "raw")
        samples = np.concatenate([np.frombuffer(f[1:], dtype="<f4") for f in frames])
        self.assertTrue(all(f[0] == 0x10 for f in frames))
        self.assert_tone(samples)

    def test_audio_g726_against_ffmpeg(self):
        for fmt, bits, label in (("g726", 4, "G726-32"), ("g726-24", 3, "G726-24"), ("g726-16", 2, "G726-16"),
                                 ("g726-40", 5, "G726-40")):
            with self.subTest(fmt=fmt):
                announce, frames = self.audio(fmt, frames=16)
                self.assertEqual(announce["format"], label)
                # Each frame ends on a byte: decode each on its own, with the state carried over, by
                # concatenating only frames whose bit count is a whole number of bytes.
                stream = b""
                for f in frames:
                    self.assertEqual(f[0], 0x12)
                    n = f[1] | (f[2] << 8)
                    self.assertEqual(len(f) - 3, (n * bits + 7) // 8)
                    if (n * bits) % 8:
                        break
                    stream += f[3:]
                self.assertGreater(len(stream), 1000)
                path = os.path.join(OUTPUT, f"audio_{fmt}.g726")
                with open(path, "wb") as out:
                    out.write(stream)
                r = subprocess.run(["ffmpeg", "-v", "error", "-f", "g726le", "-code_size", str(bits), "-ar", "8000",
                                    "-ac", "1", "-i", path, "-f", "s16le", "-"], capture_output=True, check=True)
                samples = np.frombuffer(r.stdout, dtype="<i2")[800:]
                self.assert_tone(samples)
                # Full scale 1.0 is 16384 on this path: the 0.5 tone peaks near 8192.
                self.assertAlmostEqual(np.percentile(np.abs(samples), 99) / 8192, 1.0, delta=0.3)

    def test_second_audio_client_displaces_the_first(self):
        first = self.connect("/ws/audio")
        first.recv_data()
        second = self.connect("/ws/audio?format=raw")
        end, close = time.time() + 20, None
        while time.time() < end:
            op, data = first.recv_data(control_frame=True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                close = data
                break
        self.assertEqual(close, b"\x0f\xa1")
        op, text = second.recv_data()
        self.assertEqual(json.loads(text.decode())["format"], "raw")
        second.close()
        first.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


class PeersThatPushBack(unittest.TestCase):
    """A server of its own: its memory is measured, and its main thread is held up."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_mid_frame_writes_keep_the_memory_bounded(self):
        # 4007-byte frames, every write the tail of one and the first 2000 bytes of the next, so
        # that the server never finds its input ending on a frame's end: 100 MB in all.
        ws = websocket.create_connection(f"ws://{self.server.host}/ws/spectrum?fps=20", timeout=30)
        ws.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.assertTrue(spectrum_frames(ws, 1))
        before = rss_kib(self.server.proc.pid)
        frame = websocket.ABNF.create_frame(bytes(range(256)) * 15 + bytes(159), websocket.ABNF.OPCODE_BINARY).format()
        self.assertEqual(len(frame), 4007)
        write = frame[2000:] + frame[:2000]
        ws.sock.sendall(frame[:2000])
        sent = 2000
        while sent < 100 * 1024 * 1024:
            ws.sock.sendall(write)
            sent += len(write)
        ws.sock.sendall(frame[2000:])
        ws.ping(b"all read")  # answered once the server has taken everything before it
        self.assertEqual(pong(self, ws, 120), b"all read")
        grown = rss_kib(self.server.proc.pid) - before
        ws.close()
        self.assertLess(grown, 8 * 1024, f"{grown} KiB more after 100 MB")

    def test_status_is_answered_while_the_main_thread_is_busy(self):
        # The main thread held for 3 s, as the VITA-49 listener's first start holds it while it
        # sets up its ring: the status reports what it knows, every time.
        self.server.proc.stdin.write("stall\n")
        self.server.proc.stdin.flush()
        end = time.time() + 30
        while "STALLED" not in self.server.lines:
            self.assertLess(time.time(), end)
            time.sleep(0.01)
        answers = []
        while "RESUMED" not in self.server.lines and len(answers) < 1000:
            answers.append(curl([f"http://{self.server.host}/api/status"]))
            time.sleep(0.05)
        self.assertGreaterEqual(len(answers), 1)
        for line, headers, body in answers:
            self.assertIn("200 OK", line)
            self.assertEqual(json.loads(body)["sampleRate"], 2000000.0)


class SilentAudio(unittest.TestCase):
    """The audio stream with the demodulator off: no audio flows."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(args=["--no-audio"])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def disconnected(self):
        return sum("Audio WebSocket disconnected" in l for l in self.server.lines)

    def test_closed_client_is_let_go_within_a_second(self):
        for politely in (True, False):
            with self.subTest(politely=politely):
                before = self.disconnected()
                ws = websocket.create_connection(f"ws://{self.server.host}/ws/audio", timeout=20)
                op, text = ws.recv_data()
                self.assertEqual(json.loads(text.decode())["sampleRate"], 8000.0)
                ws.ping(b"hi")
                op, data = ws.recv_data(control_frame=True)
                self.assertEqual((op, data), (websocket.ABNF.OPCODE_PONG, b"hi"))
                closed_at = time.time()
                if politely:
                    ws.close()  # a close frame, answered
                else:
                    ws.shutdown()  # the connection simply ends
                while self.disconnected() == before and time.time() < closed_at + 1.0:
                    time.sleep(0.01)
                self.assertEqual(self.disconnected(), before + 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
