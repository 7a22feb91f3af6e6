"""test_proxy.py -- Debian's apache2 behind a reverse proxy (Debian's nginx, unmetered, keeping
its upstream connections alive): the proxy's connections carry requests for one site after
another, so the levels must follow each connection's current site. While the proxy holds its
connections the sites' open connections add up to no more than the server's; once it is
stopped every level (open connections, pending, in flight) of the server, its sites and its
categories comes back to 0, and each site's requests equal its access log."""

import os
import shutil
import signal
import subprocess
import threading
import time

import e2e_case
from e2e_case import Case, log
from client import Connection
from servers import free_port
from test_stock import ALPHA, BETA, WARM_UP, log_lines

CONFIG = {
    "flush_interval": 1,
    "sites": [{"name": ALPHA, "aliases": ["alpha.test"],
               "categories": [{"name": "pages", "patterns": ["*.html"]}]},
              {"name": BETA, "aliases": ["b.test"],
               "categories": [{"name": "docs", "patterns": ["/docs/*"]}]}],
}

PROXY_CONF = """
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    upstream metered {{ server 127.0.0.1:{upstream}; keepalive 8; }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://metered;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
        }}
    }}
}}
"""

HOSTS = (ALPHA, BETA, "alpha.test", "unknown.test", "b.test")
PATHS = ("/index.html", "/docs/page.html", "/img/a.gif")


class Proxy:
    """Debian's nginx as a reverse proxy, run in the foreground in its own directory."""

    def __init__(self, workdir, upstream):
        self.root = os.path.join(workdir, "proxy")
        os.makedirs(self.root)
        self.port = free_port()
        with open(os.path.join(self.root, "nginx.conf"), "w") as f:
            f.write(PROXY_CONF.format(root=self.root, upstream=upstream, port=self.port))
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.root, "-c", os.path.join(self.root, "nginx.conf")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True)
        end = time.monotonic() + 20
        while True:
            try:
                Connection(self.port).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > end:
                    raise RuntimeError("the proxy did not start: %s" % self.error_log())
                time.sleep(0.1)

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGQUIT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def drive(port, rounds, failures):
    """Keep-alive conversations through the proxy, each request to the next host in turn."""
    try:
        for round_ in range(rounds):
            conn = Connection(port)
            for i in range(12):
                conn.request(PATHS[(round_ + i) % len(PATHS)], host=HOSTS[(round_ + i) % len(HOSTS)])
            conn.close()
    except Exception as error:  # noqa: BLE001 -- reported by the test
        failures.append(repr(error))


def levels(entry):
    """Every level of a server's totals, its sites' and its categories', by where it is."""
    found = {}

    def take(where, totals):
        for key in ("open_connections", "pending_requests", "in_flight_requests"):
            if key in totals:
                found["%s %s" % (where, key)] = totals[key]

    # Levels stand beside a level's totals, not among them.
    take("server", entry)
    for site in entry.get("sites", []):
        name = site.get("site", site.get("name"))
        take(name, site)
        for category in site.get("categories", []):
            take("%s/%s" % (name, category.get("category", category.get("name"))), category)
    return found


class ProxyTest(Case):
    def test_levels_follow_each_connection_and_come_back_to_zero(self):
        setup = self.make(config=CONFIG)
        setup.start()
        server = setup.server
        log("%s up as server %s on port %d" % (server.row, setup.pid, server.http_port))
        end = time.monotonic() + 30
        while True:
            conn = Connection(server.http_port)
            conn.request(WARM_UP, host=ALPHA, close=True)
            conn.close()
            totals = setup.totals()
            if totals and totals.sites.get(ALPHA, {}).get("requests", 0) > 0:
                break
            self.assertLess(time.monotonic(), end, "no request was ever counted for a site\n"
                            + setup.diagnostics())
            time.sleep(0.3)
        logs = server.site_logs()
        before = setup.settle()
        logged_before = {site: log_lines(path) for site, path in logs.items()}

        proxy = Proxy(setup.workdir, server.http_port)
        self.addCleanup(proxy.stop)
        failures = []
        clients = [threading.Thread(target=drive, args=(proxy.port, 15, failures))
                   for _ in range(6)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        self.assertEqual(failures, [], "requests through the proxy failed\n" + proxy.error_log())

        # The proxy still holds its upstream connections: each is open at one site at most.
        held = levels(setup.settle().raw)
        log("levels while the proxy holds its connections: %s" % held)
        sites_open = sum(v for k, v in held.items()
                         if k.endswith(" open_connections") and not k.startswith("server "))
        self.assertLessEqual(sites_open, held.get("server open_connections", 0), held)

        proxy.stop()
        for attempt in range(20):
            now = setup.settle()
            after = levels(now.raw)
            if after and all(v == 0 for v in after.values()):
                break
            log("attempt %d: levels %s" % (attempt + 1, after))
            time.sleep(0.5)
        self.assertTrue(after, "no levels reported\n" + setup.diagnostics())
        self.assertEqual({k: v for k, v in after.items() if v != 0}, {},
                         "levels left after every connection closed\n" + setup.diagnostics())
        got = now.minus(before)
        for site, path in logs.items():
            self.assertEqual(got.sites.get(site, {}).get("requests", 0),
                             log_lines(path) - logged_before[site], site)


if __name__ == "__main__":
    e2e_case.main()
