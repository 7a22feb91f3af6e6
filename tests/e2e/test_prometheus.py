"""test_prometheus.py -- a real Prometheus scrapes the agent every second while Debian's apache2
(the row's MPM, with mod_cgid) is stopped and started twice and restarted gracefully once, and
the agent itself restarts; one site, a category of static files and one of a CGI script that
sleeps. Debian's stock nginx and lighttpd run idle beside it, measured by the same agent.

Afterwards Prometheus holds one series per site and status class under one `server` name (and
one name and family for each idle server),
the raw samples add up (with no counter reset: each run continues the totals) to exactly the responses the client read and
apache2 logged, increase() and rate() answer within their extrapolation, histogram_quantile()
puts the static files below 50 ms and the script between 250 ms and 1 s, the in-flight gauges
show the requests that waited, the packaged rules and the dashboard's queries answer, and
`vostrel show` prints p50/p95/p99. The issue's expectation table, measured on this run, is
printed before the checks."""

import collections
import os
import sys
import time

import e2e_case
import ipc
import traffic_ledger as T
from client import Connection
from e2e_case import Case, log
from expectation_table import observe, print_table
from prometheus import Prometheus
from server_root import write_file
from servers import Server

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RULES = os.path.join(REPO, "packaging", "prometheus", "vostrel.rules.yml")
DASHBOARD = os.path.join(REPO, "packaging", "grafana", "vostrel.json")
# Phases of the mix around the restarts; 90 static files and 10 script responses in all.
FAST = (20, 18, 18, 18, 16)
SLOW = (2, 2, 2, 2, 2)
HOLDS = 4  # requests held open at once by /cgi-bin/hold.sh
# Idle servers of other families beside apache2, for the agent to tell apart: row -> family.
OTHERS = {"stock_nginx": "nginx", "stock_lighttpd": "lighttpd"}


def run_family(server):
    return server.row.replace("apache_", "apache2-")


def site_requests(totals):
    return totals.sites.get(T.SITE, {}).get("requests", 0) if totals else 0


class PrometheusTest(Case):
    def test_restarts_series_and_histograms(self):
        options = {"servers": 4} if e2e_case.ROW == "apache_prefork" else {}
        setup = self.make(config=T.CONFIG, cgid=True, **options)
        server = setup.server
        cgi = os.path.join(server.root, "cgi-bin")
        write_file(os.path.join(cgi, "slow.sh"), T.SLOW_SCRIPT % T.SLOW_SECONDS, 0o755)
        write_file(os.path.join(cgi, "hold.sh"), T.SLOW_SCRIPT % T.HOLD_SECONDS, 0o755)
        write_file(os.path.join(server.root, "htdocs", "warm.html"), "warm\n")
        run_start = time.time()
        setup.start()
        prom = Prometheus(setup.workdir, [setup.agent.api], rule_files=[RULES])
        self.addCleanup(prom.stop)
        prom.start()
        self.prom, self.setup_ = prom, setup
        self.pids = [setup.pid]
        name = self.name = self.server_name(setup)
        log("%s up as %s (pid %d); prometheus on port %d"
            % (server.row, name, setup.pid, prom.port))
        others = {self.start_other(setup, row): family for row, family in OTHERS.items()}
        log("beside it: %s" % others)
        self.addCleanup(lambda: log("prometheus log tail:\n" + prom.output(1500)))

        # The window starts once a scrape holds the warmed-up totals.
        self.warm_up(setup, None)
        setup.settle()
        t0 = time.time()
        self.scraped(setup, t0)
        log_start = len(T.site_log(self.access_log))
        ledger = T.Ledger()
        uncounted = 0  # warm-ups served before the site's configuration reached the process

        T.drive(server.http_port, ledger, FAST[0], SLOW[0])
        self.scraped(setup)

        log("restart 1: stop and start")
        self.stop_start(setup)
        uncounted += self.warm_up(setup, ledger)
        self.scraped(setup)
        T.drive(server.http_port, ledger, FAST[1], SLOW[1])
        self.scraped(setup)

        log("restart 2: graceful")
        old = set(server.worker_pids())
        server.graceful()
        server.wait_workers_replaced(old)
        uncounted += self.warm_up(setup, ledger)
        self.scraped(setup)
        T.drive(server.http_port, ledger, FAST[2], SLOW[2])
        self.scraped(setup)

        log("restart 3: stop and start")
        self.stop_start(setup)
        uncounted += self.warm_up(setup, ledger)
        self.scraped(setup)
        T.drive(server.http_port, ledger, FAST[3], SLOW[3])
        hold_start = time.time()
        for thread in T.hold(server.http_port, ledger, HOLDS):
            thread.join()
        hold_end = time.time()
        self.scraped(setup)

        log("agent restart")
        before_agent = setup.settle()
        setup.agent.stop()
        setup.agent.start()
        self.assertEqual(self.wait_listed(setup, server), setup.pid,
                         "the agent found another server")
        after_agent = setup.settle()
        self.scraped(setup)
        T.drive(server.http_port, ledger, FAST[4], SLOW[4])
        self.scraped(setup)
        t_end = time.time()
        show = setup.agent.command("show", "--server", str(setup.pid), "--api",
                                   setup.agent.api).stdout
        log("vostrel show:\n" + show)

        logged = T.site_log(self.access_log)[log_start:]
        counted = collections.Counter(ledger.site)
        counted["2xx"] -= uncounted
        run = dict(name=name, run_start=run_start, t0=t0, t_end=t_end, ledger=ledger,
                   counted=counted, logged=collections.Counter(code for _, code in logged),
                   uncounted=uncounted, hold=(hold_start, hold_end), holds=HOLDS,
                   pids=self.pids, family=run_family(server),
                   show=show, before_agent=before_agent, after_agent=after_agent,
                   dashboard=DASHBOARD, families=dict(others, **{name: run_family(server)}))
        seen = observe(prom, run)
        log("samples: site %s, categories %s; %d warm-ups before the configuration; %s"
            % (seen["exact_site"], seen["exact_category"], uncounted, seen["buckets"]))
        print_table(seen, run, out=sys.stdout)
        self.check(seen, run)

    # -- the steps ------------------------------------------------------------
    @property
    def access_log(self):
        return os.path.join(self.setup_.server.root, "logs", "access_log")

    def server_name(self, setup, pid=None):
        entry = [e for e in setup.agent.servers_list() if e.get("pid") == (pid or setup.pid)]
        self.assertEqual(len(entry), 1, entry)
        return entry[0]["server"]

    def wait_listed(self, setup, server, not_pid=None, timeout=20):
        """The pid of `server`'s main process once the agent lists it alive (other servers
        run beside it, so any new entry will not do)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            server.note_pids()
            master = server.master_pid()
            for entry in setup.agent.servers_list():
                if (master and master != not_pid and entry.get("pid") == master
                        and entry.get("state", "alive") == "alive"):
                    return master
            time.sleep(0.2)
        self.fail("the agent never listed %s\n%s" % (server.row, setup.diagnostics()))

    def start_other(self, setup, row):
        """An idle server of another family, measured by the same agent; stopped, and its
        System V objects checked gone, at the end. Answers its name."""
        other = Server(row, setup.workdir, agent_dir=setup.agent_dir, vostrel=setup.vostrel)

        def stop():
            try:
                other.stop()
            finally:
                other.kill()
                shmids = set(other.seen_shmids)
                if other.registration() is not None:
                    shmids.add(other.registration())
                leftovers = [left for shmid in shmids for left in ipc.remove_segment(shmid)]
            self.assertEqual(leftovers, [], "System V objects %s left behind" % row)

        self.addCleanup(stop)
        other.start()
        return self.server_name(setup, self.wait_listed(setup, other))

    def warm_up(self, setup, ledger):
        """Requests to /warm.html (the site, no category) until one is counted for the site: the
        processes have the configuration. Answers how many were served and not counted."""
        before = site_requests(setup.totals())
        sent = 0
        end = time.monotonic() + 30
        while time.monotonic() < end:
            conn = Connection(setup.server.http_port)
            response = conn.request("/warm.html", host=T.SITE, close=True)
            conn.close()
            sent += 1
            if ledger:
                ledger.enter("/warm.html", response.status)
            for _ in range(6):
                time.sleep(0.5)
                if site_requests(setup.totals()) > before:
                    counted = site_requests(setup.settle()) - before
                    return sent - counted
        self.fail("no request was counted for the site\n" + setup.diagnostics())

    def scraped(self, setup, moment=None):
        """Waits until the agent's totals are still and a scrape after that holds them."""
        if moment is None:
            setup.settle()
            moment = time.time()
        self.prom.wait_scraped_after(moment, 'vostrel_site_requests_total{site="%s"}' % T.SITE)

    def stop_start(self, setup):
        old = setup.pid
        self.assertTrue(setup.server.stop(), "apache2 did not stop\n" + setup.diagnostics())
        setup.server.start()
        setup.pid = self.wait_listed(setup, setup.server, not_pid=old)
        setup.agent.wait_config(setup.pid)
        self.pids.append(setup.pid)
        self.assertEqual(self.server_name(setup), self.name,
                         "the restarted server has another name")

    # -- the checks -------------------------------------------------------------
    def check(self, seen, run):
        ledger, counted = run["ledger"], run["counted"]
        # apache2's own log against what the client read: the same responses.
        self.assertEqual(run["logged"], +collections.Counter(ledger.site),
                         "the access log differs from the responses read")
        # One series per server, per site and code, and per category and code: apache2 under
        # one name through its restarts, beside the idle servers' one each.
        names = set(run["families"])
        self.assertEqual(seen["server_names"], names, seen["requests_series"])
        self.assertEqual(seen["requests_per_server"], {n: 1 for n in names})
        self.assertEqual(set(seen["site_code_series"]), {(n, T.SITE, c) for n in names
                                                         for c in T.CODES})
        for key, n in seen["site_code_series"].items():
            self.assertEqual(n, 1, "series of %s: %s" % (key, seen["site_series"]))
        self.assertEqual(set(seen["category_code_series"]),
                         {(n, cat, c) for n in names for cat in ("fast", "slow") for c in T.CODES})
        for key, n in seen["category_code_series"].items():
            self.assertEqual(n, 1, "series of %s" % (key,))
        # The info series: one per process (its pid), all of apache2's under its one name; the
        # family of each server its own.
        self.assertEqual(sorted(seen["info_pids"]), sorted(set(run["pids"])), seen["info"])
        self.assertEqual(seen["families"], {n: {f} for n, f in run["families"].items()},
                         seen["info"])
        # The raw samples add up to the responses counted; neither the stop/starts nor the
        # agent's restart reset them (each run continues the totals of the one before).
        for code in T.CODES:
            self.assertEqual(seen["exact_site"][code], counted[code], "site code %s" % code)
        self.assertEqual(seen["exact_requests"], sum(counted.values()), "site requests")
        self.assertEqual(seen["exact_requests"], sum(run["logged"].values()) - run["uncounted"],
                         "site requests against the access log")
        for cat in ("fast", "slow"):
            for code in T.CODES:
                self.assertEqual(seen["exact_category"][cat][code], ledger.categories[cat][code],
                                 "category %s code %s" % (cat, code))
            self.assertEqual(seen["histogram_count"][cat], sum(ledger.categories[cat].values()),
                             "observations of the %s histogram" % cat)
        self.assertEqual(seen["resets"], 0, "resets of vostrel_site_requests_total")
        self.assertEqual(site_requests(run["after_agent"]), site_requests(run["before_agent"]),
                         "show's site total after the agent's restart")
        # increase() and rate(): extrapolated, never below the exact figure.
        low, high = seen["extrapolation"]
        for code in T.CODES:
            exact, prom = counted[code], seen["increase_site"][code]
            self.assertTrue(exact * low - 1e-6 <= prom <= exact * high + 1e-6,
                            "increase() of %s: %s for %d exact (factor %.3f..%.3f)"
                            % (code, prom, exact, low, high))
        window = run["t_end"] - run["t0"]
        rate = seen["rate_requests"]
        total = sum(counted.values())
        self.assertTrue(rate is not None and total * low / window - 1e-6 <= rate
                        <= total * high / window + 1e-6, "rate(): %s" % rate)
        # The distributions: static files fast, the script as slow as it sleeps.
        quantiles = seen["quantiles"]
        self.assertIsNotNone(quantiles, seen["errors"])
        self.assertBetween(quantiles["fast"][0.5], 0, 0.05, "fast p50 %s" % quantiles)
        self.assertBetween(quantiles["slow"][0.99], 0.25, 1, "slow p99 %s" % quantiles)
        buckets = seen["buckets"] or {}
        self.assertEqual(buckets.get(("slow", "0.25")), 0, "slow responses at or below 0.25 s")
        self.assertEqual(buckets.get(("slow", "+Inf")), seen["histogram_count"]["slow"])
        self.assertEqual(buckets.get(("site", "+Inf")) - buckets.get(("site", "2.5")), HOLDS,
                         "the site's responses above 2.5 s: the held ones %s" % buckets)
        mean_slow = seen["histogram_sum"]["slow"] / seen["histogram_count"]["slow"]
        self.assertTrue(T.SLOW_SECONDS <= mean_slow < 1,
                        "mean of the slow responses %s" % mean_slow)
        # In flight: the held requests, then none.
        self.assertEqual(seen["in_flight_max"], {"server": HOLDS, "site": HOLDS})
        self.assertEqual(seen["in_flight_end"], {"server": 0, "site": 0})
        # The packaged rules evaluate; the dashboard's queries answer with data.
        self.assertEqual([r for r in seen["rules"] if r["health"] != "ok"], [])
        self.assertBetween(seen["rule_p99_slow"], 0.25, 1, "the slow p99 recording rule")
        self.assertEqual([d for d in seen["dashboard"] if not d[2]], [], "dashboard queries")
        # `vostrel show`: p50/p95/p99 per row, plausible for the categories.
        show = seen["show"] or {}
        self.assertEqual(sorted(show), ["(all)", "(no site)", "fast", "slow", T.SITE], run["show"])
        self.assertBetween(show["fast"]["P50"], 0, 0.05, run["show"])
        self.assertBetween(show["slow"]["P99"], 0.25, 1, run["show"])
        slow = show["slow"]
        self.assertBetween(slow["P50"], 0.25, slow["P95"], run["show"])
        self.assertBetween(slow["P95"], slow["P50"], slow["P99"], run["show"])

    def assertBetween(self, value, low, high, what):
        self.assertIsNotNone(value, what)
        self.assertTrue(low <= value <= high, "%s: %s not in [%s, %s]" % (what, value, low, high))


if __name__ == "__main__":
    e2e_case.main()
