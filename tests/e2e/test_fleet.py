"""test_fleet.py -- three hosts in one Prometheus, as the README's multi-host section sets them up.

Three hosts as network and host-name namespaces made here (web1 and web2 run Debian's stock
nginx, both on port 8080, so that their servers share a stable name; web3 runs apache2 event
through `vostrel run --root`, as root with www-data workers), each with its own agent serving
TLS and basic auth from a web configuration file on its veth address. Two local Prometheus
servers (fra1 scrapes web1 and web2, ams1 scrapes web3) run the README's prometheus.yml with
file-based discovery, the CA, basic_auth, external_labels and the shipped rules; a central one
federates from both with the README's federation block. Known traffic goes to two sites on
each host; nginx on web1 stops gracefully (SIGQUIT) and starts again, apache2 on web3 stops
(SIGTERM) and starts again, web2's agent stops while its nginx restarts, and in the end
apache2 on web3 stops for good.

Through the Prometheus HTTP API: every host's series are distinct (one per host, server and
site), the sums over the window equal what was sent per host and site, the counters never
reset and the series have no hole across the restarts, the recorded series keep host and
datacenter at the central (no out-of-order samples), the dashboard's queries answer per host,
the stopped-server and agent-down alerts go pending, and the run record names apache2's root.
The issue's findings, measured on this run, are printed first. Skips with its reason where
namespaces cannot be made."""

import collections
import json
import os
import sys
import time

import e2e_case
import ipc
from agent import make_agent_dir
from client import Connection
from e2e_case import Case, log
from fleet import (PASSWORD, FleetAgent, Host, Unavailable, central_config, local_config,
                   make_pki, readme_blocks, targets_file)
from harness import paths
from model import to_yaml
from prometheus import Prometheus, increase_of, resets_of
from servers import Server, make_workdir, remove_workdir

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(REPO, "README.md")
RULES = os.path.join(REPO, "packaging", "prometheus", "vostrel.rules.yml")
DASHBOARD = os.path.join(REPO, "packaging", "grafana", "vostrel.json")

ALPHA, BETA = "www.alpha.test", "beta.test"
SITES = (ALPHA, BETA)
CONFIG = {"flush_interval": 1,
          "sites": [{"name": ALPHA, "aliases": ["alpha.test"],
                     "categories": [{"name": "docs", "patterns": ["/docs/*"]}]},
                    {"name": BETA, "aliases": ["b.test"],
                     "categories": [{"name": "images", "patterns": ["/img/*"]}]}]}
# host -> (row, datacenter)
HOSTS = {"web1": ("stock_nginx", "fra1"), "web2": ("stock_nginx", "fra1"),
         "web3": ("apache_event", "ams1")}
PATHS = ("/index.html", "/docs/page.html", "/img/a.gif", "/missing.html")  # one in four a 404
WARM = "/index.html?warm-up"


def code_of(status):
    return "%dxx" % (status // 100)


class Member:
    """One host of the fleet: its namespaces, server, agent and what was sent to it."""

    def __init__(self, test, name, index, tag, workdir, pki):
        row, self.datacenter = HOSTS[name]
        self.name = name
        self.host = test.track(Host(name, index, tag), "close")
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        self.agent_dir = make_agent_dir(self.dir)
        vostrel = paths()["vostrel"]
        self.server = Server(row, self.dir, agent_dir=self.agent_dir, vostrel=vostrel,
                             http_port=8080, ssl_port=8443)
        self.agent = FleetAgent(vostrel, self.host, self.agent_dir, self.dir, to_yaml(CONFIG), pki)
        self.sent = collections.defaultdict(collections.Counter)  # site -> code -> responses
        self.uncounted = collections.Counter()  # site -> warm-ups served before the configuration
        self.pids = []
        self.before = ({}, collections.Counter())  # sent and uncounted at the window's start
        test.addCleanup(self.close, test)

    def mark(self):
        """The window starts: what was sent before is not expected in it."""
        self.before = ({site: collections.Counter(c) for site, c in self.sent.items()},
                       collections.Counter(self.uncounted))

    def close(self, test):
        leftovers = []
        try:
            self.server.stop()
        finally:
            self.server.kill()
            self.agent.stop()
            shmids = set(self.server.seen_shmids)
            shmids |= set(ipc.descriptor_shmids(self.agent_dir).values())
            if self.server.registration() is not None:
                shmids.add(self.server.registration())
            for shmid in shmids:
                leftovers += ipc.remove_segment(shmid)
        test.assertEqual(leftovers, [], "System V objects %s left behind" % self.name)

    def start_server(self):
        with self.host.inside():
            self.server.start()
        self.pids.append(self.wait_configured())

    def wait_configured(self, timeout=30):
        """The pid of the server's new run once the agent lists it alive and configured."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.server.note_pids()
            master = self.server.master_pid()
            for entry in self.agent.servers():
                if (entry.get("pid") == master and master not in self.pids
                        and entry.get("state") == "alive" and entry.get("config_version", 0) >= 1):
                    return master
            time.sleep(0.2)
        raise AssertionError("the agent of %s never configured its server: %s\n%s\n%s"
                             % (self.name, self.agent.servers(), self.server.diagnostics(),
                                self.agent.output()))

    def site_requests(self, site):
        for entry in self.agent.stats():
            if entry.get("pid") == self.pids[-1]:
                for s in entry.get("sites", []):
                    if s.get("site") == site:
                        return s["totals"]["requests"]
                return 0
        return None

    def settle(self, quiet=2.5, timeout=30):
        """Waits until the agent's totals of the running server stop moving."""
        end = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < end:
            now = json.dumps([(e.get("server"), e.get("totals"),
                               [(s.get("site"), s.get("totals")) for s in e.get("sites", [])])
                              for e in self.agent.stats()], sort_keys=True)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(0.5)

    def warm_up(self):
        """Requests to the first site until one is counted for it: every process has the
        configuration. Entered as sent; those served before it are `uncounted`."""
        before = self.site_requests(ALPHA) or 0
        sent = 0
        end = time.monotonic() + 30
        while time.monotonic() < end:
            self.request(ALPHA, WARM)
            sent += 1
            for _ in range(6):
                time.sleep(0.5)
                if (self.site_requests(ALPHA) or 0) > before:
                    self.settle()
                    self.uncounted[ALPHA] += sent - (self.site_requests(ALPHA) - before)
                    return
        raise AssertionError("no request was counted for a site on %s\n%s"
                             % (self.name, self.server.diagnostics()))

    def request(self, site, path, conn=None):
        with self.host.inside():
            own = conn is None
            conn = conn or Connection(self.server.http_port)
            response = conn.request(path, host=site, close=own)
            if own:
                conn.close()
        self.sent[site][code_of(response.status)] += 1

    def drive(self, counts):
        """Keep-alive conversations of ten requests: `counts` is site -> requests."""
        for site, n in counts.items():
            done = 0
            while done < n:
                with self.host.inside():
                    conn = Connection(self.server.http_port)
                for i in range(min(10, n - done)):
                    self.request(site, PATHS[(done + i) % len(PATHS)], conn)
                done += min(10, n - done)
                conn.close()

    def expected(self, site, code=None):
        """What the window should count for the site (and status class)."""
        sent = self.sent[site] - self.before[0].get(site, collections.Counter())
        total = sum(sent.values()) if code is None else sent[code]
        uncounted = self.uncounted[site] - self.before[1][site]
        return total - (uncounted if code in (None, "2xx") else 0)


class FleetTest(Case):
    def track(self, thing, method):
        self.addCleanup(getattr(thing, method))
        return thing

    def test_three_hosts_two_locals_one_central(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        workdir = make_workdir("vostrel-fleet-")
        self.addCleanup(remove_workdir, workdir)
        tag = os.getpid()
        try:
            Host("probe", 9, tag).close()
        except Unavailable as error:
            self.skipTest(str(error))
        pki_dir = os.path.join(workdir, "pki")
        members = {}
        addresses = ["169.254.%d.%d" % (tag % 250 + 1, 4 * i + 2) for i in range(len(HOSTS))]
        pki = make_pki(pki_dir, addresses)
        for index, name in enumerate(HOSTS):
            members[name] = Member(self, name, index, tag, workdir, pki)
        self.members = members
        for m in members.values():
            m.agent.start()
            m.start_server()
            log("%s (%s): %s pid %d, agent at %s" % (m.name, m.host.address, m.server.row,
                                                      m.pids[-1], m.agent.target))
        proms = self.start_prometheus(workdir, pki)
        local = {"fra1": proms["fra1"], "ams1": proms["ams1"]}
        central = proms["central"]
        self.proms = proms
        for m in members.values():
            m.warm_up()
        self.scraped(members.values())
        t0 = time.time()
        for m in members.values():
            m.mark()
        start = {}  # (host, site) -> the central's value at t0
        for m in members.values():
            for site in SITES:
                start[(m.name, site)] = central.value(self.site_selector(m, site), t0)

        # Known traffic on every host and site.
        plan = {"web1": {ALPHA: 40, BETA: 20}, "web2": {ALPHA: 30, BETA: 10},
                "web3": {ALPHA: 20, BETA: 10}}
        for name, counts in plan.items():
            members[name].drive(counts)

        # nginx on web1 stops gracefully right after its traffic and starts again.
        web1, web2, web3 = members["web1"], members["web2"], members["web3"]
        web1.drive({ALPHA: 30})
        log("web1: nginx SIGQUIT and start")
        self.assertTrue(web1.server.stop(), "nginx did not stop\n" + web1.server.diagnostics())
        web1.start_server()
        web1.warm_up()
        web1.drive({ALPHA: 20, BETA: 10})

        # apache2 on web3 stops (SIGTERM) right after its traffic and starts again.
        web3.drive({ALPHA: 9})
        log("web3: apache2 SIGTERM and start")
        self.assertTrue(web3.server.stop(), "apache2 did not stop\n" + web3.server.diagnostics())
        web3.start_server()
        web3.warm_up()
        web3.drive({ALPHA: 10, BETA: 5})

        # web2's agent stops; its nginx restarts meanwhile; the agent starts again.
        web2.settle()
        log("web2: agent stopped, nginx restarted, agent started")
        web2.agent.stop()
        agent_down = self.wait_alert(local["fra1"], "VostrelAgentDown",
                                     {"instance": web2.agent.target})
        lost_from = sum(web2.sent[ALPHA].values())
        web2.drive({ALPHA: 20})
        lost = sum(web2.sent[ALPHA].values()) - lost_from
        self.assertTrue(web2.server.stop(), "nginx did not stop\n" + web2.server.diagnostics())
        with web2.host.inside():
            web2.server.start()
        web2.agent.start()
        web2.pids.append(web2.wait_configured())
        web2.warm_up()
        web2.drive({ALPHA: 10, BETA: 10})

        self.scraped(members.values())
        t1 = time.time()
        seen = self.observe(central, local, t0, t1, start)
        seen["agent_down"] = agent_down
        seen["lost_agent_down"] = lost

        # In the end apache2 on web3 stops for good: its last totals stay, and the alert goes
        # pending.
        web3.drive({ALPHA: 7})
        log("web3: apache2 stopped for good")
        self.assertTrue(web3.server.stop(), "apache2 did not stop\n" + web3.server.diagnostics())
        seen["stopped_alert"] = self.wait_alert(local["ams1"], "VostrelServerStoppedReporting",
                                                {"host": "web3"})
        t2 = time.time()
        central.wait_scraped_after(t2 - 1, self.site_selector(web3, ALPHA), timeout=30)
        seen["after_stop"] = central.value(self.site_selector(web3, ALPHA))
        seen["up_after_stop"] = central.value('vostrel_up{host="web3"}')
        seen["central_log"] = central.output(200000)
        self.print_findings(seen, start)
        self.check(seen, start)

    # -- the parts ----------------------------------------------------------------
    def start_prometheus(self, workdir, pki):
        """Two locals from the README's prometheus.yml and targets file, and the central from its
        federation block."""
        local_block, targets_block, central_block = readme_blocks(README)
        password = os.path.join(workdir, "vostrel.pass")
        with open(password, "w") as f:
            f.write(PASSWORD)
        proms = {}
        for datacenter in ("fra1", "ams1"):
            targets_dir = os.path.join(workdir, "targets-" + datacenter)
            os.makedirs(targets_dir)
            hosts = [m for m in self.members.values() if m.datacenter == datacenter]
            with open(os.path.join(targets_dir, "web.yml"), "w") as f:
                f.write(targets_file(targets_block, [m.agent.target for m in hosts], datacenter))
            config = local_config(local_block, datacenter, RULES, pki[0], password, targets_dir)
            proms[datacenter] = Prometheus(workdir, config_text=config, name="prom-" + datacenter)
        for datacenter in ("fra1", "ams1"):
            self.track(proms[datacenter], "stop").start()
        central = Prometheus(workdir, config_text=central_config(
            central_block, ["127.0.0.1:%d" % proms[d].port for d in ("fra1", "ams1")]),
            name="prom-central")
        proms["central"] = self.track(central, "stop")
        central.start()
        self.addCleanup(lambda: log("central prometheus log tail:\n" + central.output(1500)))
        return proms

    @staticmethod
    def site_selector(member, site):
        return 'vostrel_site_requests_total{host="%s",site="%s"}' % (member.name, site)

    def scraped(self, members):
        """Every agent's totals still, and the central holding a sample federated after that."""
        for m in members:
            m.settle()
        moment = time.time()
        for m in members:
            self.proms["central"].wait_scraped_after(moment, self.site_selector(m, ALPHA),
                                                     timeout=40)

    def wait_alert(self, prom, name, labels, timeout=40):
        """The first state (pending or firing) of alert `name` with these labels, and after how
        many seconds; None when it never came."""
        begin = time.monotonic()
        while time.monotonic() - begin < timeout:
            for alert in prom.alerts():
                have = alert["labels"]
                if have.get("alertname") == name and all(have.get(k) == v
                                                         for k, v in labels.items()):
                    return {"state": alert["state"], "after": time.monotonic() - begin,
                            "labels": have}
            time.sleep(0.5)
        return None

    def observe(self, central, local, t0, t1, start):
        seen = {"hosts": {}}
        for m in self.members.values():
            for site in SITES:
                samples = central.range(self.site_selector(m, site), t0 - 10, t1)
                # From the sample the window starts with (the last at or before t0) on.
                values = [v for r in samples for v in r["values"] if float(v[0]) <= t1]
                first = max([i for i, v in enumerate(values) if float(v[0]) <= t0], default=0)
                values = values[first:]
                seen["hosts"][(m.name, site)] = {
                    "series": len(samples),
                    "increase": central.value(self.site_selector(m, site), t1)
                    - start[(m.name, site)],
                    "raw_increase": increase_of(values),
                    "resets": resets_of(values),
                    "expected": m.expected(site),
                    "codes": {code: self.code_increase(central, m, site, code, t0, t1)
                              for code in ("2xx", "4xx")},
                    "expected_codes": {code: m.expected(site, code) for code in ("2xx", "4xx")},
                }
            local_prom = local[m.datacenter]
            raw = local_prom.range(self.site_selector(m, ALPHA), t0, t1)
            times = sorted(float(t) for r in raw for t, _ in r["values"])
            seen["hosts"][(m.name, "gap")] = max(
                (b - a for a, b in zip(times, times[1:])), default=None)
        seen["site_series"] = sorted(
            (r["metric"].get("host"), r["metric"].get("server"), r["metric"].get("site"),
             r["metric"].get("datacenter"))
            for r in central.query("vostrel_site_requests_total", t1))
        recorded = central.query("vostrel_site:requests:rate5m", t1)
        seen["recorded"] = sorted((r["metric"].get("host"), r["metric"].get("datacenter"),
                                   r["metric"].get("server"), r["metric"].get("site"))
                                  for r in recorded)
        seen["fleet_sum"] = {site: central.value(
            'sum(vostrel_site_requests_total{site="%s"})' % site, t1) for site in SITES}
        seen["info_root"] = {r["metric"].get("host"): r["metric"].get("root") for r in
                             central.query("vostrel_server_info", t1)}
        seen["dashboard"] = self.dashboard_answers(local["fra1"], t1)
        return seen

    @staticmethod
    def code_increase(central, m, site, code, t0, t1):
        selector = 'vostrel_site_responses_total{host="%s",site="%s",code="%s"}' % (m.name, site,
                                                                                     code)
        before, after = central.value(selector, t0) or 0, central.value(selector, t1) or 0
        return after - before

    def dashboard_answers(self, prom, at):
        """Each dashboard query with $host=web1: (title, series, hosts in the answer)."""
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        values = {"$host": "web1", "$server": ".+", "$site": ".+", "$category": ".*",
                  "$__rate_interval": "2m"}
        out = []

        def panels(items):
            for panel in items:
                yield panel
                yield from panels(panel.get("panels", []))

        for panel in panels(dashboard["panels"]):
            for target in panel.get("targets", []):
                query = target["expr"]
                for variable, value in values.items():
                    query = query.replace(variable, value)
                result = prom.query(query, at)
                out.append((panel.get("title"), len(result),
                            sorted({r["metric"].get("host") for r in result}, key=str)))
        return out

    # -- the report and the checks -----------------------------------------------------
    def print_findings(self, seen, start):
        hosts = seen["hosts"]
        w1 = hosts[("web1", ALPHA)]
        w3 = hosts[("web3", ALPHA)]
        w2 = hosts[("web2", ALPHA)]
        names = {(h, s) for h, _, s, _ in seen["site_series"]}
        lines = [
            "1. names across hosts: %d site series for %d host and site pairs; servers %s; "
            "%d recorded vostrel_site:requests:rate5m series" % (
                len(seen["site_series"]), len(names),
                sorted({s for _, s, _, _ in seen["site_series"]}), len(seen["recorded"])),
            "2. federation from two locals: recorded series %s; out-of-order lines in the "
            "central's log: %d" % (seen["recorded"],
                                   seen["central_log"].count("out-of-order")),
            "3. last interval: web1 nginx SIGQUIT %d sent, %d counted; web3 apache2 SIGTERM "
            "%d sent, %d counted; web2 nginx restarted while its agent was stopped: %d sent, "
            "%d counted (%d sent while the agent was down)" % (
                w1["expected"], w1["increase"], w3["expected"], w3["increase"],
                w2["expected"], w2["increase"], seen["lost_agent_down"]),
            "4. restarts: resets %s; longest gap between samples: web1 %.1f s, web3 %.1f s, "
            "web2 (agent down) %.1f s" % (
                {k: v["resets"] for k, v in hosts.items() if k[1] != "gap"},
                hosts[("web1", "gap")] or -1, hosts[("web3", "gap")] or -1,
                hosts[("web2", "gap")] or -1),
            "5. stopped-server alert after a clean stop: %s; agent-down: %s; web3's site total "
            "after the stop %s, vostrel_up %s" % (
                seen["stopped_alert"], seen["agent_down"], seen["after_stop"],
                seen["up_after_stop"]),
            "6. root label of web3's apache2 (vostrel run --root as root): %r" % (
                seen["info_root"].get("web3"),),
        ]
        sys.stdout.write("fleet findings:\n" + "\n".join("  " + line for line in lines) + "\n")
        sys.stdout.flush()

    def check(self, seen, start):
        hosts = seen["hosts"]
        web3_root = self.members["web3"].server.root + "/"
        # 1: one series per host, server and site; the two nginx share their server name.
        series = seen["site_series"]
        self.assertEqual(len(series), len(set(series)), series)
        self.assertEqual(sorted((h, s) for h, _, s, _ in series),
                         sorted((h, s) for h in HOSTS for s in SITES), series)
        servers = {h: srv for h, srv, _, _ in series}
        self.assertEqual(servers["web1"], servers["web2"], "the two nginx should share a name")
        self.assertEqual({h: dc for h, _, _, dc in series},
                         {h: dc for h, (_, dc) in HOSTS.items()}, series)
        # 2: the recorded series reach the central with host and datacenter, nothing dropped.
        self.assertEqual(sorted((h, dc, s) for h, dc, _, s in seen["recorded"]),
                         sorted((h, HOSTS[h][1], s) for h in HOSTS for s in SITES),
                         seen["recorded"])
        self.assertNotIn("out-of-order", seen["central_log"])
        # Sums over hosts and per host and site: what was sent, nothing lost at the restarts,
        # web2's requests sent while its agent was down included (its nginx's stopped run left
        # its segment for the agent's return).
        for (name, site), h in hosts.items():
            if site == "gap":
                continue
            self.assertEqual(h["series"], 1, (name, site, h))
            self.assertEqual(h["resets"], 0, (name, site, h))
            self.assertEqual(h["increase"], h["expected"], (name, site, h))
            self.assertEqual(h["raw_increase"], h["expected"], (name, site, h))
            self.assertEqual(h["codes"], h["expected_codes"], (name, site, h))
        for site in SITES:
            self.assertEqual(
                seen["fleet_sum"][site] - sum(start[(h, site)] for h in HOSTS),
                sum(hosts[(h, site)]["expected"] for h in HOSTS), site)
        # 4: no hole where a server restarted under its running agent: scraped every second,
        # one failed scrape allowed (web2's hole is its agent's downtime, VostrelAgentDown's).
        for name in ("web1", "web3"):
            self.assertLess(hosts[(name, "gap")], 2.5, "a hole in %s's series" % name)
        # The dashboard's queries answer for the one host chosen, never mixing hosts.
        for title, n, answer_hosts in seen["dashboard"]:
            self.assertGreater(n, 0, "dashboard panel %r has no data" % title)
            self.assertEqual(answer_hosts, ["web1"], title)
        # 5: the alerts go pending; a stopped server keeps its last totals.
        self.assertIsNotNone(seen["agent_down"], "VostrelAgentDown never went pending")
        self.assertIsNotNone(seen["stopped_alert"],
                             "VostrelServerStoppedReporting never went pending")
        self.assertEqual(seen["up_after_stop"], 0)
        self.assertEqual(seen["after_stop"] - start[("web3", ALPHA)],
                         self.members["web3"].expected(ALPHA))
        # 6: the run record of a server started as root names its root.
        self.assertEqual(seen["info_root"].get("web3"), web3_root, seen["info_root"])


if __name__ == "__main__":
    e2e_case.main()
