"""e2e_case.py -- shared frame of the end-to-end tests: the row under test, the
setup's lifetime, and comparisons that print the server's and the agent's logs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "e2e"))

import harness  # noqa: E402
import model  # noqa: E402

ROW = os.environ.get("E2E_ROW", "apache_event")
# Type-0 rows: one slot per worker, flushed by writes and at the worker's exit.
ONE_SLOT_ROWS = ("apache_prefork", "apache13_shim", "ibm")


class Case(unittest.TestCase):
    maxDiff = None

    def make(self, row=None, **options):
        row = row or ROW
        if row in ONE_SLOT_ROWS:
            # A worker flushes every counted write; what its closes counted arrives at
            # its exit flush (a graceful restart), so exact figures are reachable.
            options.setdefault("request_interval", 1)
        setup = harness.Setup(row, **options)
        self.setup_ = setup

        def teardown():
            leftovers = setup.close()
            self.assertEqual(leftovers, [], "System V objects left behind after the stop")

        self.addCleanup(teardown)
        return setup

    def finalise(self, setup):
        """Makes every count reach the agent: type-0 workers only flush what their
        closes counted at exit, so they are replaced by a graceful restart."""
        if setup.server.row in ONE_SLOT_ROWS:
            old = set(setup.server.worker_pids())
            setup.server.graceful()
            setup.server.wait_workers_replaced(old)
        return setup.settle()

    def assertCounts(self, setup, expected, before, after):
        got = after.minus(before)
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
                self.assertGreater(have.get("responseTime", 0), 0,
                                   "response time of %s/%s%s" % (key[0], key[1], context))


def main():
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
