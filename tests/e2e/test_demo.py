"""test_demo.py -- `make demo`'s demonstration as a newcomer meets it: it ends by saying where
the dashboard is, and that page, the JSON API and /metrics answer while it keeps serving, until
its --seconds bound or until the user stops it (Ctrl-C), after which nothing of it is left."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "tools", "e2e", "demo.py")


DASHBOARD = re.compile(r"== the dashboard is at (http://127\.0\.0\.1:\d+/) ")


class Demo:
    """demo.py in a process group of its own, its output read as it comes."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, DEMO] + list(args),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True,
                                        start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def wait_for(self, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            match = pattern.search(self.output())
            if match:
                return match
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        return None

    def end(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            return None


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return response.status, response.read().decode("utf-8", "replace")


class DemoTest(unittest.TestCase):
    def assertServes(self, demo, what):
        match = demo.wait_for(DASHBOARD, 90)
        self.assertIsNotNone(match, "%s: no dashboard line\n%s" % (what, demo.output()))
        base = match.group(1)
        status, page = fetch(base)
        self.assertEqual(status, 200, what)
        self.assertIn("<html", page.lower(), what)
        status, stats = fetch(base + "api/v1/stats")
        self.assertIn('"servers"', stats, what)
        status, metrics = fetch(base + "metrics")
        self.assertRegex(metrics, r"(?m)^vostrel_server_requests_total\{.*\} [1-9]", what)
        self.assertIsNone(demo.process.poll(), "%s: the demonstration is gone while it should "
                          "serve\n%s" % (what, demo.output()))
        return base

    def assertGone(self, demo, base, status, what):
        self.assertEqual(status, 0, "%s: status %s\n%s" % (what, status, demo.output()))
        self.assertIn("== stopped the server and the agent", demo.output(), what)
        self.assertNotIn("Traceback", demo.output(), what)
        self.assertNotIn("System V objects the server left", demo.output(), what)
        with self.assertRaises(OSError, msg="%s: the agent still answers" % what):
            fetch(base + "metrics")

    def test_serves_until_its_bound(self):
        demo = Demo("--seconds", "14")
        started = time.monotonic()
        base = self.assertServes(demo, "--seconds 14")
        self.assertIn("until 14 s after the start (--seconds)", demo.output())
        status = demo.end(60)
        self.assertGreaterEqual(time.monotonic() - started, 13, demo.output())
        self.assertGone(demo, base, status, "--seconds 14")

    def test_serves_until_the_user_stops_it(self):
        demo = Demo()
        try:
            # Its traffic takes 20 s; then it serves on with no bound.
            base = self.assertServes(demo, "no bound")
            self.assertIn("until you stop it (Ctrl-C)", demo.output())
            time.sleep(2)
            self.assertIsNone(demo.process.poll(), demo.output())
            os.killpg(demo.process.pid, signal.SIGINT)  # what Ctrl-C sends the terminal's group
            status = demo.end(60)
        finally:
            if demo.process.poll() is None:
                os.killpg(demo.process.pid, signal.SIGKILL)
        self.assertGone(demo, base, status, "Ctrl-C")


if __name__ == "__main__":
    unittest.main(verbosity=2)
