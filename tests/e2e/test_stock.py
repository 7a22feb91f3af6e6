"""test_stock.py -- Debian's stock apache2 (prefork and event), nginx and lighttpd,
configured as the distribution installs them (copies of /etc/apache2, /etc/nginx and
/etc/lighttpd with ports and paths changed, two name-based sites), started with the shim through the environment alone
(VOSTREL_SERVER_CONFIG, VOSTREL_STATE_DIR): the family, the endpoint and the process
model come from the configuration tree, and every site's request count equals the
lines of its access log, the server's total equals all its logs' lines, and the stock
SSL site (apache2) is an SSL endpoint, its requests metered through the TLS library (and
so counted for the site their Host names)."""

import grp
import os
import re
import subprocess
import time

import e2e_case
import ipc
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
        self.wait_configured(setup, ALPHA, WARM_UP)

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

        # The agent names the family the readers found, not the shim's type.
        family = {"stock_apache_prefork": "apache2-prefork", "stock_apache_event": "apache2-event",
                  "stock_nginx": "nginx", "stock_lighttpd": "lighttpd",
                  "run_nginx": "nginx", "run_lighttpd": "lighttpd"}[server.row]
        entry = [e for e in setup.agent.servers_list() if e.get("pid") == setup.pid]
        self.assertEqual([e.get("family") for e in entry], [family], entry)
        self.assertTrue(entry[0].get("server", "").startswith(family + ":"), entry)

        self.assertDoctorFindsItMetered(setup)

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
            # HTTPS is metered through the TLS library like HTTP: the SSL site's requests
            # (Host www.alpha.test, logged by the stock SSL site) count for that site.
            expected = dict(site_logged)
            expected[ALPHA] += tls_sent
            everything = sum(logged.values())
            total = got.server.get("requests", 0)
            if counted == expected and site_logged == sent and total == everything:
                break
            log("attempt %d: counted %s (total %d), logged %s (all %d, %d over TLS)"
                % (attempt + 1, counted, total, site_logged, everything, tls_sent))
            time.sleep(0.5)
        log("server totals since the start of the traffic: %s" % got.server)
        self.assertEqual(site_logged, sent, "the access logs do not show the requests sent")
        self.assertEqual(counted, expected, "per-site counts differ from the access logs\n"
                         + setup.diagnostics())
        self.assertEqual(total, everything, "the server's requests differ from its logs' "
                         "lines\n" + setup.diagnostics())

    def assertDoctorFindsItMetered(self, setup):
        """`vostrel doctor PID` with the agent's directory and address from a configuration
        file alone (as the package's /etc/vostrel/vostrel.yaml gives them): the server, its
        registration in the state directory and the agent's listing all found, whatever the
        server did to its own environment (nginx writes its title over it)."""
        config = os.path.join(setup.workdir, "doctor.yaml")
        with open(config, "w") as f:
            f.write("agent_dir: %s\nlisten: %s\n" % (setup.agent_dir, setup.agent.api))
        env = dict(os.environ, VOSTREL_CONFIG=config)
        for name in ("VOSTREL_AGENT_DIR", "VOSTREL_API", "LD_PRELOAD", "VOSTREL_STATE_DIR"):
            env.pop(name, None)
        for pid in [setup.pid] + setup.server.worker_pids()[:1]:
            result = subprocess.run([setup.vostrel, "doctor", str(pid)], env=env,
                                    capture_output=True, text=True, timeout=30)
            what = "doctor %d (server %d):\n%s%s" % (pid, setup.pid, result.stdout,
                                                      result.stderr)
            self.assertEqual(result.returncode, 0, what)
            self.assertNotIn("problem:", result.stdout, what)
            registration = os.path.join(setup.server.state_dir, ".vostrel")
            self.assertIn("ok: %s: " % registration, result.stdout, what)
            self.assertIn("ok: the agent at %s lists server %d as alive"
                          % (setup.agent.api, setup.pid), result.stdout, what)

    def test_restart_cycles_leave_nothing(self):
        """Started the Debian way (daemonizing), restarted gracefully and stopped five
        times: while it runs exactly one descriptor file, named after the process that
        stays, and one segment; after each stop none of them."""
        setup = self.make(config=CONFIG, daemonize=True)
        # As installed: the servers' users may write the agent's config directory (a
        # launcher that already dropped its privileges hands over from there).
        config = os.path.join(setup.agent_dir, "config")
        os.chown(config, 0, grp.getgrnam("www-data").gr_gid)
        os.chmod(config, 0o2770)
        server = setup.server
        masters = []  # the processes that stayed, cycle by cycle
        for cycle in range(5):
            what = "cycle %d" % (cycle + 1)
            if cycle == 0:
                setup.start()
            else:
                server.start()
                setup.pid = setup.wait_server(not_pid=setup.pid)
            shmid = self.assertOneRegistration(setup, what)
            masters.append(server.master_pid())
            self.assertCountsSomething(setup, what)
            self.assertNoLauncherListed(setup, masters, what)
            old = set(server.worker_pids())
            server.graceful()
            server.wait_workers_replaced(old)
            self.assertEqual(self.assertOneRegistration(setup, what + ", after a graceful "
                                                        "restart"), shmid)
            self.assertCountsSomething(setup, what + ", after a graceful restart")
            self.assertTrue(server.stop(), "%s: the server did not stop\n%s"
                            % (what, setup.diagnostics()))
            self.assertIsNone(ipc.segment_size(shmid), "%s: segment %d left" % (what, shmid))
            # `vostrel run` keeps the record that names the server for its next start.
            left = [name for name in os.listdir(config)
                    if not (server.profile.get("run") and name.startswith("run."))]
            self.assertEqual(left, [], "%s: files left in the agent's config directory" % what)

    def assertNoLauncherListed(self, setup, masters, what):
        """A hand-over is not a withdrawal: the agent lists the live server once, under its
        master's pid and its own name (never NAME#PID), and lists as withdrawn only servers
        that stopped (the earlier cycles' masters), never a launcher."""
        listed = setup.agent.servers_list()
        alive = [e for e in listed if e.get("state", "alive") == "alive"]
        self.assertEqual([e.get("pid") for e in alive], [masters[-1]], "%s: %s" % (what, listed))
        self.assertNotIn("#", alive[0].get("server", ""), "%s: %s" % (what, alive))
        withdrawn = [e.get("pid") for e in listed if e.get("state") == "withdrawn"]
        self.assertTrue(set(withdrawn) <= set(masters[:-1]),
                        "%s: withdrawn %s, stopped masters %s" % (what, withdrawn, masters[:-1]))

    def assertOneRegistration(self, setup, what):
        """The one descriptor file names the server's main process (its pid file's) and the
        registered segment; answers the segment."""
        end = time.monotonic() + 10
        while True:
            master = setup.server.master_pid()
            files = ipc.descriptor_shmids(setup.agent_dir)
            if (master and list(files) == ["havrix.%d" % master]) or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(list(files), ["havrix.%s" % master], what)
        shmid = setup.server.registration()
        self.assertEqual(files["havrix.%d" % master], shmid, what)
        self.assertIsNotNone(ipc.segment_size(shmid), what)
        return shmid

    def assertCountsSomething(self, setup, what):
        """A request to a site is counted (the server serves and its processes have the
        configuration)."""
        setup.pid = setup.server.master_pid()
        setup.agent.wait_config(setup.pid)
        first = setup.totals()
        before = first.sites.get(ALPHA, {}).get("requests", 0) if first else 0
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                conn = Connection(setup.server.http_port)
                conn.request(WARM_UP, host=ALPHA, close=True)
                conn.close()
            except OSError:
                pass  # still restarting
            totals = setup.totals()
            if totals and totals.sites.get(ALPHA, {}).get("requests", 0) > before:
                return
            time.sleep(0.3)
        self.fail("%s: no request was counted\n%s" % (what, setup.diagnostics()))


if __name__ == "__main__":
    e2e_case.main()
