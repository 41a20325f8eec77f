"""The browser client of the whole program in headless Chromium, as the README describes it: on
the built-in test signal (no sample ring) the page's controls work, no spectrum comes and its state
line says why; with a receiver started from the page's Run button (bm-receiver-sim plays it) its
spectrum and waterfall canvases fill, and once stopped the line says so.

    web_program_chromium_test.py <brindlemoor> <bm-receiver-sim> <outputDir>
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from chromium_page import CHROMIUM, Browser, poll, wait_until

PROGRAM, SIM, OUTPUT = sys.argv[1], sys.argv[2], sys.argv[3]

# What a person sees of the stream, in canvas pixels around the simulator's carrier (100 kHz above
# the centre in a 2 MHz span: 55 % across) and elsewhere: the spectrum trace in its colour above
# the bottom rows, and bright pixels in the waterfall's newest rows.
CANVAS_PIXELS = """(() => {
  const s = document.getElementById('spectrum'), w = document.getElementById('waterfall');
  const near = (x, width) => Math.abs(x / width - 0.55) < 0.02;
  const sd = s.getContext('2d').getImageData(0, 0, s.width, s.height - 3).data;
  const trace = [0, 0];
  for (let i = 0; i < sd.length; i += 4)
    if (sd[i] > 200 && sd[i + 1] > 110 && sd[i + 1] < 200 && sd[i + 2] < 110)
      trace[near((i / 4) % s.width, s.width) ? 0 : 1]++;
  const rows = Math.min(4, w.height), wd = w.getContext('2d').getImageData(0, 0, w.width, rows).data;
  const bright = [0, 0];
  for (let i = 0; i < wd.length; i += 4)
    if (wd[i] + wd[i + 1] + wd[i + 2] > 300) bright[near((i / 4) % w.width, w.width) ? 0 : 1]++;
  return [trace, bright];
})()"""


class Output:
    """A process's output lines, read as they come."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def find(self, pattern):
        with self.lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def text(self):
        with self.lock:
            return "\n".join(self.lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """brindlemoor on a settings file of its own, headless, with its web server on."""

    def __init__(self, settings):
        self.home = tempfile.TemporaryDirectory(prefix="bm_web_program_")
        config = os.path.join(self.home.name, "config", "brindlemoor")
        os.makedirs(config)
        env = dict(os.environ, HOME=self.home.name, XDG_CONFIG_HOME=os.path.join(self.home.name, "config"),
                   SDL_VIDEODRIVER="offscreen", SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=os.path.join(self.home.name, "audio.raw"))
        # Another test can take the port between its release here and the program's bind: the
        # program says so, and another port is tried.
        for _ in range(3):
            self.port = free_port()
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump(dict(settings, settingsSaved=True, webServerEnabled=True, webServerPort=self.port), f)
            self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         text=True)
            self.out = Output(self.proc)
            # The whole program starting on a loaded machine: a generous bound.
            if poll(lambda: self.out.find(r"WebServer: (Listening on port|bind\(\) failed)"), 90):
                if self.out.find(f"WebServer: Listening on port {self.port}$"):
                    return
            self.stop()
        raise AssertionError("the web server did not listen\n" + self.out.text())

    def status(self):
        return json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/status", timeout=10))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.thread.join(timeout=10)
        self.proc.stdout.close()
        self.home.cleanup()


class ProgramPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser(OUTPUT)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def open(self, program):
        self.browser.call("Page.enable")
        self.browser.call("Page.navigate", url=f"http://127.0.0.1:{program.port}/")
        wait_until(lambda: self.browser.eval("window.bm ? window.bm.status !== null : false"), 60,
                   "the page's first status")

    def status_line(self):
        return self.browser.eval("document.getElementById('status').textContent") or ""

    def test_1_test_signal_controls_but_no_spectrum(self):
        program = Program({})
        try:
            self.open(program)
            self.assertEqual(program.status()["source"], "testSignal")
            # The page reads the state: a mode chosen on it reaches the program.
            self.browser.eval("(() => { const m = document.getElementById('mode'); m.value = 'AM';"
                              " m.dispatchEvent(new Event('change')); })()")
            self.assertTrue(poll(lambda: program.status()["mode"] == "AM", 30))
            # The spectrum stream has no sample ring to read: no frames, nothing drawn.
            self.assertTrue(poll(lambda: program.out.find("WebServer: Spectrum connected"), 30), program.out.text())
            time.sleep(2)
            self.assertEqual(self.browser.eval("bm.frames"), 0)
            self.assertEqual(self.browser.eval(CANVAS_PIXELS), [[0, 0], [0, 0]])
            # The state line says what the page reads, not "connecting…": the source, that it
            # runs and why no spectrum comes; Stop and Run on the page show in it.
            line = poll(lambda: (lambda t: t if "running" in t else None)(self.status_line()), 30)
            self.assertIsNotNone(line, self.status_line())
            for part in ("10.000000 MHz", "AM", "Test Signal", "no spectrum: this source delivers no IQ samples"):
                self.assertIn(part, line)
            self.assertNotIn("connecting", line)
            self.browser.screenshot("webprogram_test_signal.png")
            self.browser.click("#stop")
            self.assertTrue(poll(lambda: "stopped" in self.status_line(), 30), self.status_line())
            self.browser.click("#run")
            self.assertTrue(poll(lambda: "running" in self.status_line(), 30), self.status_line())
        finally:
            program.stop()

    def test_2_receiver_started_from_the_page_draws_its_spectrum(self):
        sim = subprocess.Popen([SIM, "--model", "tesmer", "--port", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        sim_out = Output(sim)
        program = None
        try:
            listening = wait_until(lambda: sim_out.find(r"listening on [0-9.]+:(\d+)"), 30, "the simulator's port")
            program = Program({"source": "Tesmer", "tesmerIP": "127.0.0.1", "tesmerPort": int(listening.group(1))})
            self.open(program)
            self.assertEqual(self.browser.eval("bm.frames"), 0)
            self.browser.click("#run")
            self.assertTrue(poll(lambda: (self.browser.eval("bm.frames") or 0) >= 5, 60),
                            "no spectrum frames after Run\n" + program.out.text())
            # The page's canvases: the trace spans the spectrum, the waterfall's newest rows are lit.
            # The canvases: the carrier's peak in the spectrum and its line in the waterfall.
            poll(lambda: (lambda p: p[0][0] > 20 and p[1][0] > 0)(self.browser.eval(CANVAS_PIXELS)), 30)
            self.browser.screenshot("webprogram_receiver.png")
            trace, bright = self.browser.eval(CANVAS_PIXELS)
            self.assertGreater(trace[0], 20, "no spectrum peak at the carrier")
            self.assertLess(trace[1], trace[0], "the trace stands as high elsewhere")
            self.assertGreater(bright[0], 0, "no carrier line in the waterfall")
            self.assertEqual(bright[1], 0, "a line elsewhere in the waterfall")
            self.assertTrue(program.status()["isRunning"])
            self.assertIn("running", self.status_line())
            # Stopped from the page: the frames end, and the line says so rather than keeping
            # the last frame's "running".
            self.browser.click("#stop")
            self.assertTrue(poll(lambda: not program.status()["isRunning"], 30))
            self.assertTrue(poll(lambda: "stopped" in self.status_line(), 30), self.status_line())
            self.assertIn("no spectrum while stopped", self.status_line())
        finally:
            if program:
                program.stop()
            sim.send_signal(signal.SIGINT)
            sim.wait(timeout=30)
            sim_out.thread.join(timeout=10)
            sim.stdout.close()


if __name__ == "__main__":
    if not CHROMIUM:
        print("chromium is not installed (tools/deps/packages/web.txt lists it)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], "-v"])
