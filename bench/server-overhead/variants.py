"""variants.py -- the servers the benchmark compares: each kind bare (the baseline: no meter,
access log off), under our shim, and with what a user would run instead to meter it (Apache's
ExtendedStatus page or nginx's stub_status scraped every second, an access log being tailed).
Each variant is one real server from tools/e2e, its configuration edited here, with the
reader of its meter running beside it.
"""

import http.client
import os
import subprocess
import threading
import time

import harness

# Three sites and five categories published: the shim does its matching on every request.
CONFIG = {
    "flush_interval": 5,
    "sites": [
        {"name": "www.one.test", "aliases": ["one.test"],
         "categories": [{"name": "pages", "patterns": ["*.html"]},
                        {"name": "images", "patterns": ["/img/*", "*.gif", "*.png"]}]},
        {"name": "www.two.test", "aliases": ["two.test:8080"],
         "categories": [{"name": "docs", "patterns": ["/docs/*"]},
                        {"name": "checkout", "patterns": ["/shop/*/cart*"]}]},
        {"name": "www.three.test",
         "categories": [{"name": "everything", "patterns": ["*"]}]},
    ],
}
HOST, PATH = "www.one.test", "/index.html"

# The lines of the e2e templates this file rewrites (checked: a changed template fails loudly).
APACHE_LOG = "CustomLog %s/logs/access_log common\n"
NGINX_LOG = "access_log %s/logs/access_log withpid;\n"
NGINX_LOCATION = "        location = /old { return 302 /index.html; }\n"

# What a user tails to meter: the combined format with the response time.
APACHE_METER_LOG = ('LogFormat "%%h %%l %%u %%t \\"%%r\\" %%>s %%b \\"%%{Referer}i\\" '
                    '\\"%%{User-agent}i\\" %%D" meter\nCustomLog %s/logs/access_log meter\n')
NGINX_METER_LOG = ("log_format meter '$remote_addr - $remote_user [$time_local] \"$request\" "
                   "$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\" "
                   "$request_time';\naccess_log %s/logs/access_log meter;\n")
APACHE_STATUS = ("LoadModule status_module /usr/lib/apache2/modules/mod_status.so\n"
                 "ExtendedStatus On\n<Location /server-status>\n    SetHandler server-status\n"
                 "    Require all granted\n</Location>\n")
NGINX_STATUS = "        location = /nginx_status { stub_status; }\n"
# In every answer of the status page; Apache's only with ExtendedStatus on.
STATUS_MARK = {"apache": b"Total Accesses:", "nginx": b"Active connections:"}

# Which meter each variant carries: (label, shim, log kept, status page).
# The second baseline is the control: its ratio to the first is the benchmark's resolution.
METERS = [("baseline", False, False, False),
          ("baseline2", False, False, False),
          ("vostrel", True, False, False),
          ("status", False, False, True),
          ("log+tail", False, True, False)]
LABELS = {"apache": {"status": "ExtendedStatus+scrape"},
          "nginx": {"status": "stub_status+scrape"}}

# Server kind -> e2e row and the process set-up for one CPU (see README).
KINDS = {"prefork": "apache_prefork", "event": "apache_event", "nginx": "iplanet6"}


def server_options(kind, connections):
    if kind == "prefork":  # one process per connection: every wrk connection is served
        return dict(servers=connections)
    if kind == "event":
        # One child. Its threads outnumber the connections: with no idle thread left, event
        # closes kept-alive connections (wrk's read errors), which is not what we measure.
        return dict(servers=1, threads=max(25, 2 * connections))
    return dict(workers=1)  # one event loop saturates one CPU; more only switch on it


def _replace(text, old, new):
    if old not in text:
        raise RuntimeError("the e2e template no longer has %r" % old)
    return text.replace(old, new)


class Variant:
    def __init__(self, kind, meter, connections, cpu, **options):
        self.kind = kind
        self.meter, self.shim, self.log, self.status = next(m for m in METERS if m[0] == meter)
        self.server_kind = "nginx" if kind == "nginx" else "apache"
        self.label = LABELS[self.server_kind].get(meter, meter)
        self.setup = harness.Setup(KINDS[kind], config=CONFIG, agent=self.shim,
                                   **server_options(kind, connections), **options)
        self.server = self.setup.server
        self.server.cpus = cpu
        try:
            self._edit_config()
        except BaseException:
            self.setup.close()
            raise
        self.reader = None
        self.scraper = None
        self.scrape_errors = []
        self.scrapes = 0
        self.logged = 0  # bytes
        self._stop = threading.Event()

    @property
    def access_log(self):
        return os.path.join(self.server.root, "logs", "access_log")

    def _edit_config(self):
        path, root = self.server.config_path, self.server.root
        with open(path) as f:
            text = f.read()
        if self.server_kind == "apache":
            text = _replace(text, APACHE_LOG % root, APACHE_METER_LOG % root if self.log else "")
            if self.status:
                text += APACHE_STATUS
        else:
            text = _replace(text, NGINX_LOG % root, NGINX_METER_LOG % root if self.log
                            else "access_log off;\n")
            if self.status:
                text = _replace(text, NGINX_LOCATION, NGINX_LOCATION + NGINX_STATUS)
        with open(path, "w") as f:
            f.write(text)

    def start(self):
        self.setup.start(shim=self.shim)
        if self.log:
            # tail -F follows the log across the truncations between runs.
            open(self.access_log, "a").close()
            self.reader = subprocess.Popen(["tail", "-n", "0", "-F", self.access_log],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.status:
            self.scraper = threading.Thread(target=self._scrape, daemon=True)
            self.scraper.start()

    def _scrape(self):
        path = "/server-status?auto" if self.server_kind == "apache" else "/nginx_status"
        while not self._stop.wait(1.0):
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.server.http_port,
                                                        timeout=5)
                connection.request("GET", path)
                response = connection.getresponse()
                body = response.read()
                connection.close()
                if response.status != 200 or STATUS_MARK[self.server_kind] not in body:
                    self.scrape_errors.append("status %d" % response.status)
                else:
                    self.scrapes += 1
            except OSError as error:
                self.scrape_errors.append(str(error))

    def after_run(self):
        """Keeps the tailed log small: a truncation, as a rotation would."""
        if self.log:
            self.logged += os.path.getsize(self.access_log)
            os.truncate(self.access_log, 0)

    def requests_counted(self, want, timeout=2 * CONFIG["flush_interval"] + 2):
        """The requests the agent shows for our server (the shim really measured), once they
        are `want` or after two of its consumptions."""
        end = time.monotonic() + timeout
        while True:
            totals = self.setup.totals()
            counted = totals.server.get("requests", 0) if totals else 0
            if counted >= want or time.monotonic() > end:
                return counted
            time.sleep(0.5)

    def close(self):
        """Stops the reader, the server and its agent; answers the System V objects the
        server left (removed here)."""
        self._stop.set()
        try:
            if self.scraper:
                self.scraper.join(timeout=10)
            if self.reader:
                self.reader.kill()
                self.reader.wait(timeout=10)
        finally:
            leftovers = self.setup.close()
        return leftovers
