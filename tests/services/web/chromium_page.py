"""Headless Chromium driven over its DevTools protocol, for the browser tests of the web client."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-headless-shell")


def poll(predicate, timeout):
    """The predicate's first true value, or its last answer; a bound for a loaded machine, not a timing."""
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def wait_until(predicate, timeout, what):
    value = poll(predicate, timeout)
    if not value:
        raise AssertionError(f"{what}: not there after {timeout} s")
    return value


class Browser:
    """Chromium over its DevTools protocol; its log and screenshots go to `output`."""

    def __init__(self, output):
        self.output = output
        self.profile = tempfile.mkdtemp(prefix="bm_chromium_")
        self.log = open(os.path.join(output, "chromium.log"), "w")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}", "--window-size=1200,800",
             "about:blank"], stdout=self.log, stderr=subprocess.STDOUT)
        # Chromium writes the port file after creating it, and opens its first page after that:
        # both are polled, bounded for a loaded machine.
        port = wait_until(lambda: self._port(), 60, "Chromium's DevTools port")
        page = wait_until(lambda: self._page(port), 30, "Chromium's first page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60, suppress_origin=True)
        self.next_id = 0

    def _port(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"Chromium exited with {self.proc.returncode}; see chromium.log")
        try:
            with open(os.path.join(self.profile, "DevToolsActivePort")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def _page(self, port):
        try:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10))
        except OSError:
            return None
        return next((t for t in targets if t["type"] == "page"), None)

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(msg["error"])
                return msg["result"]

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return r["result"].get("value")

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(self.output, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def click(self, selector):
        rect = self.eval(f"(() => {{ const r = document.querySelector('{selector}').getBoundingClientRect();"
                         f" return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=rect[0], y=rect[1], button="left", clickCount=1)

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=20)
            shutil.rmtree(self.profile, ignore_errors=True)
            self.log.close()
