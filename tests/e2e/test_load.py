"""test_load.py -- under load (ab -k -n 20000 -c 50) the request totals equal the
requests sent, exactly, once the family's flushes and exits have run."""

import os
import time

import e2e_case
from e2e_case import ONE_SLOT_ROWS, ROW, Case, log
from load import ab, dummy_requests

REQUESTS = 20000
CONCURRENCY = 50


class LoadTest(Case):
    def test_request_totals_are_exact(self):
        # Enough workers for every connection of ab: a type-0 worker serves one
        # connection at a time, and an idle keep-alive one would hold it.
        # Threaded Apache gets room above the concurrency: at exactly its capacity the
        # event MPM answers some keep-alive requests short (with or without the shim).
        setup = self.make(servers=CONCURRENCY if ROW in ONE_SLOT_ROWS else 2, threads=50,
                          workers=2, request_interval=None)
        setup.start(shim=True)
        access_log = os.path.join(setup.server.root, "logs", "access_log")
        # Threaded processes take the configuration at their monitor's start and
        # every cycle: two cycles after publishing, all of them match sites.
        time.sleep(2.5)
        before = setup.settle()
        dummies_before = dummy_requests(access_log)
        result = ab(setup.server.http_port, REQUESTS, CONCURRENCY)
        log("ab: %d complete, %d failed, %d bytes" % (result.complete, result.failed,
                                                     result.transferred))
        self.assertEqual((result.complete, result.failed, result.non_2xx), (REQUESTS, 0, 0),
                         result.output)
        if ROW in ONE_SLOT_ROWS:
            # A type-0 worker keeps up to REQUEST_INTERVAL-1 writes' counts until its exit
            # flush: a graceful restart replaces every worker.
            old = set(setup.server.worker_pids())
            setup.server.graceful()
            setup.server.wait_workers_replaced(old)
        got = setup.settle().minus(before)
        # The parent's wake-up requests of the restart are requests on our port too.
        extra = dummy_requests(access_log) - dummies_before
        self.assertEqual(got.server.get("requests"), REQUESTS + extra,
                         "server requests (%d wake-up requests)\n%s" % (extra, setup.diagnostics()))
        if ROW not in ONE_SLOT_ROWS:
            # Each worker's first requests before its first flush match no site in type 0;
            # threaded processes had the configuration before the load.
            self.assertEqual(got.sites.get("www.alpha.test", {}).get("requests"), REQUESTS,
                             "site requests\n" + setup.diagnostics())
            self.assertEqual(got.server.get("bytesSent"), result.transferred,
                             "bytes sent = what ab received\n" + setup.diagnostics())


if __name__ == "__main__":
    e2e_case.main()
