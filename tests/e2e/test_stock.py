"""test_stock.py -- Debian's stock apache2 (prefork and event), nginx and lighttpd,
configured as the distribution installs them (copies of /etc/apache2, /etc/nginx and
/etc/lighttpd with ports and paths changed, two name-based sites), started with the shim through the environment alone
(VOSTREL_SERVER_CONFIG, VOSTREL_STATE_DIR): the family, the endpoint and the process
model come from the configuration tree, and every site's request count equals the
lines of its access log, the server's total equals all its logs' plain-HTTP lines, and
the stock SSL site (apache2) is an SSL endpoint: its requests are not read as HTTP."""

import os
import re
import time

import e2e_case
from e2e_case import Case, log
from client import Connection

ALPHA, BETA = "www.alpha.test", "beta.test"
# The agent's sites are the servers' name-based sites, aliases alike.
CONFIG = {
    "flush_interval": 1,
    "sites": [{"name": ALPHA, "aliases": ["alpha.test"], "categories": []},
              {"name": BETA, "aliases": ["b.test"], "categories": []}],
}


WARM_UP = "/index.html?warm-up"


def log_lines(path):
    """Lines of an access log, less the warm-up's: a server that buffers its log (lighttpd)
    may write those after the baseline is taken."""
    try:
        with open(path) as f:
            return sum(1 for line in f if "warm-up" not in line)
    except FileNotFoundError:
        return 0


def drive(port):
    """Keep-alive conversations and single requests to both sites (by their names and
    aliases), and to a host that only the default site takes. Answers how many requests
    went to each."""
    sent = {ALPHA: 0, BETA: 0}
    plan = [
        (ALPHA, ["/index.html", "/img/a.gif", "/missing.gif", "/docs/page.html"]),
        ("alpha.test", ["/index.html"]),
        (BETA, ["/docs/page.html", "/img/b.png"]),
        ("b.test", ["/shop/x/cart.html", "/nothing"]),
        ("unknown.test", ["/index.html", "/img/a.gif"]),
    ]
    for round_ in range(5):
        for host, paths in plan:
            conn = Connection(port)
            for i, path in enumerate(paths):
                # Every other round ends its conversation with Connection: close.
                conn.request(path, host=host, close=(round_ % 2 == 1 and i == len(paths) - 1))
                site = ALPHA if "alpha" in host else BETA if host in (BETA, "b.test") else None
                if site:
                    sent[site] += 1
            conn.close()
    return sent


def drive_tls(port):
    """Requests to the stock SSL site; answers how many."""
    for path in ("/index.html", "/docs/page.html", "/img/a.gif"):
        conn = Connection(port, tls=True)
        conn.request(path, host=ALPHA, close=True)
        conn.close()
    return 3


class StockTest(Case):
    def warm_up(self, setup):
        """Until a request is counted for a site: every process has the configuration."""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            conn = Connection(setup.server.http_port)
            conn.request(WARM_UP, host=ALPHA, close=True)
            conn.close()
            totals = setup.totals()
            if totals and totals.sites.get(ALPHA, {}).get("requests", 0) > 0:
                return
            time.sleep(0.3)
        self.fail("no request was ever counted for a site\n" + setup.diagnostics())

    def test_sites_counted_like_their_access_logs(self):
        setup = self.make(config=CONFIG)
        setup.start()
        server = setup.server
        log("%s up as server %s on port %d" % (server.row, setup.pid, server.http_port))

        # What the readers found, as the agent is told it: the one endpoint, the model.
        descriptor = os.path.join(setup.agent_dir, "config", "havrix.%d" % setup.pid)
        with open(descriptor) as f:
            text = f.read()
        self.assertRegex(text, r"(?m)^Listen=.*:%d\b" % server.http_port, text)
        self.assertIsNotNone(server.registration(), "no registration in the state directory")
        self.assertFalse(os.path.exists(os.path.join(server.conf_dir, "logs")),
                         "state files written into the configuration tree")

        if server.ssl_port:
            with open(os.path.join(setup.agent_dir, "logs", "web_log")) as f:
                self.assertIn("After check numHttpPort = 1  sslNumHttpPort = 1", f.read(),
                              "the SSL site's port is not an SSL endpoint")

        self.warm_up(setup)
        logs = server.site_logs()
        all_logs = list(logs.values()) + [server.default_log]
        before = setup.settle()
        logged_before = {path: log_lines(path) for path in all_logs}
        sent = drive(server.http_port)
        tls_sent = drive_tls(server.ssl_port) if server.ssl_port else 0
        log("driven: %s, %d over TLS" % (sent, tls_sent))
        for attempt in range(10):
            got = setup.settle().minus(before)
            logged = {path: log_lines(path) - logged_before[path] for path in all_logs}
            counted = {site: got.sites.get(site, {}).get("requests", 0) for site in logs}
            site_logged = {site: logged[path] for site, path in logs.items()}
            plain = sum(logged.values()) - tls_sent
            total = got.server.get("requests", 0)
            if counted == site_logged == sent and total == plain:
                break
            log("attempt %d: counted %s (total %d), logged %s (plain %d)"
                % (attempt + 1, counted, total, site_logged, plain))
            time.sleep(0.5)
        log("server totals since the start of the traffic: %s" % got.server)
        self.assertEqual(site_logged, sent, "the access logs do not show the requests sent")
        self.assertEqual(counted, site_logged, "per-site counts differ from the access logs\n"
                         + setup.diagnostics())
        self.assertEqual(total, plain, "the server's requests differ from its logs' plain-HTTP "
                         "lines\n" + setup.diagnostics())


if __name__ == "__main__":
    e2e_case.main()
