"""WebClient.html in headless Chromium, served by a running web server: the spectrum moves, and
the page's controls change the receiver's state as /api/status reports it. Screenshots of a
desktop and a phone-sized window are left in the output folder.

    web_client_chromium_test.py <web_test_server> <resourceDir> <outputDir>
"""

import json
import subprocess
import sys
import threading
import unittest
import urllib.request

from chromium_page import CHROMIUM, Browser, poll

SERVER, RESOURCES, OUTPUT = sys.argv[1], sys.argv[2], sys.argv[3]


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([SERVER, RESOURCES, "--sweep"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        cls.port = None
        ready = threading.Event()

        def drain():
            for line in cls.server.stdout:
                if line.startswith("PORT "):
                    cls.port = int(line.split()[1])
                    ready.set()
            ready.set()

        cls.reader = threading.Thread(target=drain, daemon=True)
        cls.reader.start()
        ready.wait(60)
        assert cls.port
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.browser = Browser(OUTPUT)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stdin.close()
        cls.server.wait(timeout=20)

    def status(self):
        return json.load(urllib.request.urlopen(self.base + "/api/status", timeout=10))

    def wait_for(self, predicate, timeout=30.0):
        return poll(predicate, timeout)

    def open(self):
        self.browser.call("Page.enable")
        self.browser.call("Page.navigate", url=self.base + "/")
        self.assertTrue(self.wait_for(lambda: (self.browser.eval("window.bm ? window.bm.frames : 0") or 0) >= 5, 60),
                        "the page drew no spectrum frames")

    def test_1_spectrum_moves_and_controls_change_state(self):
        self.open()
        first = self.browser.eval("[bm.frames, bm.lastPeak]")
        # New frames arrive and the peak moves with the sweeping tone.
        self.assertTrue(self.wait_for(lambda: (lambda now: now[0] > first[0] and now[1] != first[1])(
            self.browser.eval("[bm.frames, bm.lastPeak]"))), f"spectrum still at {first}")
        self.browser.screenshot("webclient_desktop.png")

        # Mode through the page's selector.
        self.browser.eval("(() => { const m = document.getElementById('mode'); m.value = 'AM';"
                          " m.dispatchEvent(new Event('change')); })()")
        self.assertEqual(self.wait_for(lambda: self.status()["mode"] == "AM" and "AM"), "AM")
        # Stop and Run by clicking the buttons.
        self.browser.click("#stop")
        self.assertTrue(self.wait_for(lambda: self.status()["isRunning"] is False))
        self.browser.click("#run")
        self.assertTrue(self.wait_for(lambda: self.status()["isRunning"] is True))
        # Frequency typed as a person does; a status poll after the field lost focus keeps it.
        self.browser.eval("(() => { const f = document.getElementById('freq'); f.focus(); f.select(); })()")
        self.browser.call("Input.insertText", text="14.2")
        self.browser.eval("document.activeElement.blur(); bm.status = null")
        self.assertTrue(self.wait_for(lambda: self.browser.eval("bm.status !== null")))
        self.assertEqual(self.browser.eval("document.getElementById('freq').value"), "14.2")
        self.browser.click("#tune")
        self.assertTrue(self.wait_for(lambda: self.status()["centerFrequency"] == 14200000.0))
        # The spectrum header follows.
        self.assertTrue(self.wait_for(lambda: self.browser.eval("bm.header.center") == 14200000.0))

    def test_3_refused_start_says_why(self):
        # A second server whose selected source, the RTL-SDR, has no driver library.
        other = subprocess.Popen([SERVER, RESOURCES, "--no-driver"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        try:
            line = ""
            while not line.startswith("PORT "):
                line = other.stdout.readline()
                self.assertTrue(line, "the second server did not start")
            base = f"http://127.0.0.1:{int(line.split()[1])}"
            self.browser.call("Page.navigate", url=base + "/")
            self.assertTrue(self.wait_for(lambda: self.browser.eval("document.getElementById('run') !== null"
                                                                    " && window.bm && window.bm.status !== null")))
            self.browser.click("#run")
            text = self.wait_for(lambda: (lambda t: "not installed" in t and t)(
                self.browser.eval("document.getElementById('notice').textContent")))
            self.assertTrue(text, "the page does not say why the start was refused")
            self.assertIn("librtlsdr not installed", text)
            self.browser.screenshot("webclient_refused_start.png")
        finally:
            other.stdin.close()
            other.wait(timeout=20)

    def test_2_phone_layout(self):
        self.browser.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2,
                          mobile=True)
        self.open()
        overflow = self.browser.eval("document.documentElement.scrollWidth")
        self.assertLessEqual(overflow, 390)
        visible = self.browser.eval("[...document.querySelectorAll('header button, header select, header input')]"
                                    ".every(e => { const r = e.getBoundingClientRect(); return r.width > 0 &&"
                                    " r.right <= 390; })")
        self.assertTrue(visible)
        self.assertGreater(self.browser.eval("document.getElementById('spectrum').getBoundingClientRect().height"), 100)
        self.browser.screenshot("webclient_phone.png")

    def test_4_every_request_the_page_sends_is_accepted(self):
        # The server reads each route's member from the parsed body and refuses what it does not
        # know: every control of the page, every choice of its selectors, must still be taken.
        self.open()
        self.browser.eval("(() => { window.posts = []; const f = window.fetch;"
                          " window.fetch = async (url, init) => { const r = await f(url, init);"
                          " if (init && init.method === 'POST') posts.push([url, init.body, r.status]); return r; }; })()")
        sent = 0
        for select in ("mode", "scale"):
            options = self.browser.eval(f"[...document.getElementById('{select}').options].map(o => o.value)")
            for value in options:
                self.browser.eval(f"(() => {{ const m = document.getElementById('{select}'); m.value = '{value}';"
                                  " m.dispatchEvent(new Event('change')); })()")
                sent += 1
        for field, value in (("ref", "-30"), ("span", "100"), ("freq", "7.1")):
            self.browser.eval(f"(() => {{ const e = document.getElementById('{field}'); e.value = '{value}';"
                              " e.dispatchEvent(new Event('change')); })()")
            sent += field != "freq"
        answered = lambda: (lambda p: len(p) >= sent and p)(self.browser.eval("window.posts"))
        for button in ("tune", "auto", "pause", "pause", "stop", "run"):
            if button == "run":  # after the stop is answered: requests on their own connections may cross
                self.assertTrue(self.wait_for(answered), f"the page sent {self.browser.eval('window.posts')}")
            self.browser.click("#" + button)
            sent += 1
        posts = self.wait_for(answered)
        self.assertTrue(posts, f"the page sent {self.browser.eval('window.posts')}")
        self.assertEqual([p for p in posts if p[2] != 200], [])
        self.assertEqual(len(posts), sent)
        self.assertEqual(self.browser.eval("document.getElementById('notice').textContent"), "")
        self.assertTrue(self.wait_for(lambda: self.status()["isRunning"] is True and self.status()["span"] == 100000.0))


if __name__ == "__main__":
    if not CHROMIUM:
        print("chromium is not installed (tools/deps/packages/web.txt lists it)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], "-v"])
