"""test_load.py -- under load (ab -k -n 20000 -c 50) the request totals equal the
requests sent, exactly, once the family's flushes and exits have run."""

import time

import e2e_case
from e2e_case import ONE_SLOT_ROWS, ROW, Case, log
from load import ab

REQUESTS = 20000
CONCURRENCY = 50


class LoadTest(Case):
    def test_request_totals_are_exact(self):
        # More workers than ab has connections: a type-0 worker serves one connection at
        # a time, and at exactly its capacity Apache answers some keep-alive requests
        # short (with or without the shim).
        setup = self.make(servers=CONCURRENCY + 14 if ROW in ONE_SLOT_ROWS else 2, threads=50,
                          workers=2, request_interval=None)
        setup.start(shim=True)
        # Threaded processes take the configuration at their monitor's start and
        # every cycle: two cycles after publishing, all of them match sites.
        time.sleep(2.5)
        before = self.baseline(setup)
        result = ab(setup.server.http_port, REQUESTS, CONCURRENCY)
        log("ab: %d complete, %d failed, %d bytes" % (result.complete, result.failed,
                                                     result.transferred))
        self.assertEqual((result.complete, result.failed, result.non_2xx), (REQUESTS, 0, 0),
                         result.output)
        got = self.assertRequestsArrive(setup, REQUESTS, before)
        # Every process had the configuration before its first request (a worker takes it
        # at its first measured connection); the parent's wake-up requests carry no Host.
        self.assertEqual(got.sites.get("www.alpha.test", {}).get("requests"), REQUESTS,
                         "site requests\n" + setup.diagnostics())
        if ROW not in ONE_SLOT_ROWS:
            # (Type 0: the wake-up requests' responses are bytes sent too.)
            self.assertEqual(got.server.get("bytesSent"), result.transferred,
                             "bytes sent = what ab received\n" + setup.diagnostics())


if __name__ == "__main__":
    e2e_case.main()
