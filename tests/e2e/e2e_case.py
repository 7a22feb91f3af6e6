"""e2e_case.py -- shared frame of the end-to-end tests: the row under test, the
setup's lifetime, and comparisons that print the server's and the agent's logs."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "e2e"))

import harness  # noqa: E402
import model  # noqa: E402
from client import Connection  # noqa: E402
from load import dummy_requests  # noqa: E402

__all__ = ["Case", "ONE_SLOT_ROWS", "ROW", "log", "main", "model"]

ROW = os.environ.get("E2E_ROW", "apache_event")
# Type-0 rows: one slot per worker, flushed by writes and at the worker's exit.
ONE_SLOT_ROWS = ("apache_prefork", "apache13_shim", "ibm", "stock_apache_prefork")


# Each test ends itself this long after it began, so that its cleanups still remove
# the server and the IPC objects before CTest's own timeout would kill it outright.
DEADLINE = int(os.environ.get("E2E_DEADLINE", "150"))
_started = time.monotonic()


class Deadline(Exception):
    pass


def _on_deadline(signum, frame):
    raise Deadline("the test ran out of time (%s)" % signal.Signals(signum).name)


def log(text):
    sys.stderr.write("[%6.1fs] %s\n" % (time.monotonic() - _started, text))
    sys.stderr.flush()


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        signal.signal(signal.SIGALRM, _on_deadline)
        signal.signal(signal.SIGTERM, _on_deadline)
        signal.alarm(DEADLINE)
        self.addCleanup(signal.alarm, 0)

    def make(self, row=None, **options):
        row = row or ROW
        if row in ONE_SLOT_ROWS:
            # A type-0 worker flushes every REQUEST_INTERVAL counted writes; with 1 its
            # counts reach the bucket at each response, and what a close counted at the
            # worker's next write (see probe), so exact figures are reachable while the
            # server runs.
            options.setdefault("request_interval", 1)
        setup = harness.Setup(row, **options)
        self.setup_ = setup

        def teardown():
            leftovers = setup.close()
            if not getattr(self, "leftovers_expected", False):
                self.assertEqual(leftovers, [], "System V objects left behind after the stop")

        self.addCleanup(teardown)
        return setup

    def wait_configured(self, setup, host, path="/index.html"):
        """Each process takes the published configuration at its next flush: requests for
        `host` until one is counted for a site, so that every process has the configuration."""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            conn = Connection(setup.server.http_port)
            conn.request(path, host=host, close=True)
            conn.close()
            totals = setup.totals()
            if totals and totals.sites.get(host, {}).get("requests", 0) > 0:
                return
            time.sleep(0.3)
        self.fail("no request was ever counted for a site\n" + setup.diagnostics())

    def probe(self, setup, expected=None):
        """One request on a new keep-alive connection to a host no site matches, left
        open: a type-0 worker flushes at that write what its earlier closes counted, and
        the open connection's close changes no counter the tests compare. The previous
        probe's connection is closed first."""
        self.end_probe()
        conn = Connection(setup.server.http_port)
        record = expected.connection() if expected else None
        response = conn.request("/index.html", host="probe.test")
        if record:
            record.request("probe.test", "/index.html", response.bytes_out, response.bytes_in,
                           response.counted_status)
        self._probe = conn
        self.addCleanup(conn.close)

    def assertRequestsArrive(self, setup, sent, before, what="requests"):
        """After `sent` requests since `before`, the server's request total grows by
        exactly that, once the family's flushes and exits have run: type-0 workers keep
        up to REQUEST_INTERVAL-1 writes' counts until their exit flush, so a graceful
        restart replaces them; its wake-up requests (Apache's parent connects to its own
        port) are requests too, and the access log names them."""
        access_log = os.path.join(setup.server.root, "logs", "access_log")
        if setup.server.row in ONE_SLOT_ROWS:
            old = set(setup.server.worker_pids())
            setup.server.graceful()
            setup.server.wait_workers_replaced(old)
        got = setup.settle().minus(before)
        extra = dummy_requests(access_log) - before.dummies
        self.assertEqual(got.server.get("requests"), sent + extra,
                         "%s (%d wake-up requests)\n%s" % (what, extra, setup.diagnostics()))
        return got

    def baseline(self, setup):
        """Totals to count from, with the access log's wake-up requests so far. Type-0
        workers may still hold counts of earlier traffic: they are replaced first (with
        REQUEST_INTERVAL 1 the new workers flush every request they serve, the parent's
        wake-up requests among them, before the reading)."""
        if setup.server.row in ONE_SLOT_ROWS:
            old = set(setup.server.worker_pids())
            setup.server.graceful()
            setup.server.wait_workers_replaced(old)
        before = setup.settle()
        before.dummies = dummy_requests(os.path.join(setup.server.root, "logs", "access_log"))
        return before

    def end_probe(self):
        if getattr(self, "_probe", None):
            self._probe.close()
            self._probe = None

    def settled(self, setup, expected, before, tries=5, ignore=()):
        """Totals since `before` once they equal `expected`; a flush that found the
        bucket busy (the agent consuming) is made up by the next probe's write."""
        for attempt in range(tries):
            self.probe(setup, expected)
            got = setup.settle().minus(before)
            missing = self.differences(expected, got, ignore)
            if not missing:
                break
            log("attempt %d: still differs: %s" % (attempt + 1, missing[:4]))
        return got

    @staticmethod
    def differences(expected, got, ignore=()):
        """(where, counter, expected, got) for every counter that differs."""
        out = []
        for key, want in expected.server.items():
            if got.server.get(key) != want:
                out.append(("server", key, want, got.server.get(key)))
        for site, counts in expected.sites.items():
            for key, want in counts.items():
                if got.sites.get(site, {}).get(key, 0) != want:
                    out.append((site, key, want, got.sites.get(site, {}).get(key, 0)))
        for cat, counts in expected.categories.items():
            for key, want in counts.items():
                if got.categories.get(cat, {}).get(key, 0) != want:
                    out.append((cat, key, want, got.categories.get(cat, {}).get(key, 0)))
        return [d for d in out if d[1] not in ignore]

    def assertCounts(self, setup, expected, got):
        context = "\n" + setup.diagnostics()
        want = {k: v for k, v in expected.server.items()}
        self.assertEqual({k: got.server.get(k) for k in want}, want, "server totals" + context)
        for site, counts in expected.sites.items():
            have = got.sites.get(site, {})
            self.assertEqual({k: have.get(k, 0) for k in counts}, counts, "site %s%s" % (site, context))
        for key, counts in expected.categories.items():
            have = got.categories.get(key, {})
            self.assertEqual({k: have.get(k, 0) for k in counts}, counts,
                             "category %s/%s%s" % (key[0], key[1], context))
            if key in expected.timed:
                self.assertGreater(have.get(model.TIMED, 0), 0,
                                   "response time of %s/%s%s" % (key[0], key[1], context))
        # What no site counted: a request counts at one site at most, so the agent's row is the
        # server's counts less every site's (the response time has no share without a site).
        self.assertIsNotNone(got.no_site, "no no_site from the agent" + context)
        left = {k: want[k] - sum(s.get(k, 0) for s in expected.sites.values())
                for k in want if k != model.TIMED}
        self.assertEqual({k: got.no_site.get(k) for k in left}, left, "no site" + context)


def main():
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
