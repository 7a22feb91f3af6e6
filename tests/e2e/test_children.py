"""test_children.py -- Debian's apache2 with several children that the MPM is free to reap,
spawn and recycle: the counted requests (less the aborted ones) equal the server's own access
log while it runs, after a graceful restart, and after the stop named by the test
(`-k stop` or `-k graceful-stop`). E2E_ROW picks the MPM."""

import os
import signal
import time

import e2e_case
from e2e_case import ROW, Case, log
from load import ab, dummy_requests

# Per MPM: the children and the load. Threaded: four children of four threads, spare bounds
# that make the MPM reap children after a burst; prefork: eight workers to start, room up to
# sixteen, spare bounds that reap. Every child is recycled after 100 connections.
SHAPES = {
    "apache_event": dict(servers=4, threads=4, concurrency=12,
                         mpm=dict(min_spare=4, max_spare=8, max_connections=100)),
    "apache_worker": dict(servers=4, threads=4, concurrency=12,
                          mpm=dict(min_spare=4, max_spare=8, max_connections=100)),
    "apache_prefork": dict(servers=8, threads=1, concurrency=6,
                           mpm=dict(min_spare=2, max_spare=4, limit=16, max_connections=100)),
}


def access_lines(setup):
    try:
        with open(ChildrenTest.access_log(setup)) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


class ChildrenTest(Case):
    @staticmethod
    def access_log(setup):
        return os.path.join(setup.server.root, "logs", "access_log")

    def start(self):
        shape = SHAPES[ROW]
        # No write-count flush: the counts arrive by the monitor's interval and the exits.
        setup = self.make(servers=shape["servers"], threads=shape["threads"], mpm=shape["mpm"],
                          request_interval=1000000)
        setup.start(shim=True)
        time.sleep(2)  # every child takes the configuration within a second
        self.first = setup.totals()
        self.logged_before = access_lines(setup)
        self.dummies_before = dummy_requests(self.access_log(setup))
        return setup, shape["concurrency"]

    def served_and_counted(self, setup, wait=True):
        """(lines in the access log since the start, requests - aborted since the start)."""
        got = setup.settle() if wait else setup.totals()
        self.assertIsNotNone(got, "the agent lost the server\n" + setup.diagnostics())
        got = got.minus(self.first)
        counted = got.server.get("requests", 0) - got.server.get("aborted", 0)
        return access_lines(setup) - self.logged_before, counted, got

    def assertExact(self, setup, when, wait=True):
        served, counted, got = self.served_and_counted(setup, wait)
        log("%s: served %d (access log), counted %d" % (when, served, counted))
        self.assertEqual(counted, served, "%s\n%s" % (when, setup.diagnostics()))
        return got

    def load(self, setup, concurrency):
        # A child that the MPM recycles or reaps closes its idle keep-alive connections, and ab
        # reports a request it was sending on one as failed: the access log, not ab, is the
        # truth here, so only the bulk of the load must have been served.
        # -r: ab would otherwise give up at the first such reset.
        keep = ab(setup.server.http_port, 4000, concurrency, extra=("-r",))
        self.assertGreaterEqual(keep.complete, 3900, keep.output)
        # Without keep-alive every request is a connection: children are recycled.
        fresh = ab(setup.server.http_port, 1500, concurrency, keepalive=False, extra=("-r",))
        self.assertGreaterEqual(fresh.complete, 1450, fresh.output)
        if keep.failed or fresh.failed:
            log("ab: %d and %d requests failed" % (keep.failed, fresh.failed))

    def run_and_stop(self, stop_signal, stop_name):
        setup, concurrency = self.start()
        pids_before = set(setup.server.worker_pids())
        self.load(setup, concurrency)
        time.sleep(3)  # idle: the MPM reaps the children above its spare bound
        got = self.assertExact(setup, "running, after the load")
        # Every request but Apache's own wake-up requests carried the site's Host.
        wakeups = dummy_requests(self.access_log(setup)) - self.dummies_before
        self.assertEqual(got.sites.get("www.alpha.test", {}).get("requests"),
                         got.server.get("requests") - wakeups,
                         "site requests\n" + setup.diagnostics())
        log("children before %s, now %s" % (sorted(pids_before), setup.server.worker_pids()))

        old = set(setup.server.worker_pids())
        setup.server.graceful()
        setup.server.wait_workers_replaced(old)
        self.load(setup, concurrency)
        self.assertExact(setup, "after a graceful restart and more load")

        self.load(setup, concurrency)
        master = setup.server.master_pid()
        os.kill(master, stop_signal)
        end = time.monotonic() + 30
        while time.monotonic() < end and setup.server.process_tree():
            time.sleep(0.1)
        self.assertFalse(setup.server.process_tree(), "the server did not stop")
        # The agent reads the withdrawn segment once more and keeps the final totals.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            entry = [s for s in setup.agent.servers_list() if s.get("pid") == setup.pid]
            if entry and entry[0].get("state") == "withdrawn":
                break
            time.sleep(0.2)
        self.assertExact(setup, "after %s" % stop_name, wait=False)

    def test_stop(self):
        self.run_and_stop(signal.SIGTERM, "-k stop")

    def test_graceful_stop(self):
        self.run_and_stop(signal.SIGWINCH, "-k graceful-stop")


if __name__ == "__main__":
    e2e_case.main()
