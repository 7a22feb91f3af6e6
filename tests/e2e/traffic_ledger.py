"""traffic_ledger.py -- the known mix the Prometheus test sends to one site, and what it sent.

Every response read is entered by status class, for the site and for the category its path
belongs to, so that the test compares the exporter's counters with what the client saw. The
paths are few and fixed; each names its category here instead of matching patterns again.
"""

import collections
import re
import threading

from client import Connection

SITE = "www.alpha.test"
ALIASES = ("alpha.test",)
CODES = ("1xx", "2xx", "3xx", "4xx", "5xx", "other")

SLOW_SECONDS = 0.3  # /cgi-bin/slow.sh sleeps this long before its header
HOLD_SECONDS = 4  # /cgi-bin/hold.sh: long enough for several flushes and scrapes

CONFIG = {
    "flush_interval": 1,
    "sites": [{"name": SITE, "aliases": list(ALIASES),
               "categories": [{"name": "fast", "patterns": ["/docs/*", "/img/*", "/index.html"]},
                              {"name": "slow", "patterns": ["/cgi-bin/slow*"]}]}],
}

FAST_PATHS = ("/index.html", "/docs/page.html", "/img/a.gif")
# Path -> category (None: the site only).
CATEGORY = {"/index.html": "fast", "/docs/page.html": "fast", "/img/a.gif": "fast",
            "/docs/missing.html": "fast", "/cgi-bin/slow.sh": "slow", "/warm.html": None,
            "/old": None, "/status/500.asis": None, "/cgi-bin/hold.sh": None}

SLOW_SCRIPT = "#!/bin/sh\nsleep %s\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslow\\n'\n"


def code_of(status):
    return "%dxx" % (status // 100) if 100 <= status < 600 else "other"


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.site = collections.Counter()  # code -> responses
        self.categories = {"fast": collections.Counter(), "slow": collections.Counter()}

    def enter(self, path, status):
        code = code_of(status)
        with self.lock:
            self.site[code] += 1
            category = CATEGORY[path]
            if category:
                self.categories[category][code] += 1

    def requests(self):
        return sum(self.site.values())

    def get(self, conn, path, close=False):
        response = conn.request(path, host=SITE, close=close)
        self.enter(path, response.status)
        return response


def drive(port, ledger, fast, slow, missing=3, redirects=1, failures=1):
    """One phase of the mix: `fast` static files over keep-alive connections of five requests,
    `slow` CGI responses on connections of their own, then 404s, redirects and 500s."""
    conn = None
    for i in range(fast):
        if i % 5 == 0:
            if conn:
                conn.close()
            conn = Connection(port)
        ledger.get(conn, FAST_PATHS[i % len(FAST_PATHS)], close=(i % 5 == 4))
    if conn:
        conn.close()
    for _ in range(slow):
        conn = Connection(port)
        response = ledger.get(conn, "/cgi-bin/slow.sh", close=True)
        conn.close()
        if response.status != 200:
            raise AssertionError("the slow script did not answer: %r" % response.raw[:300])
    conn = Connection(port)
    for path, n in (("/docs/missing.html", missing), ("/old", redirects),
                    ("/status/500.asis", failures)):
        for _ in range(n):
            ledger.get(conn, path)
    conn.close()


def hold(port, ledger, n):
    """`n` requests to /cgi-bin/hold.sh at once, each on its own thread; answers the threads
    (started)."""
    def one():
        conn = Connection(port, timeout=HOLD_SECONDS + 20)
        ledger.get(conn, "/cgi-bin/hold.sh", close=True)
        conn.close()

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    return threads


# LogFormat "%h %P %u %t \"%r\" %>s %b \"%{Host}i\"" (templates/httpd.conf.in).
LOG_LINE = re.compile(r'"(?P<method>\S+) (?P<path>\S+) [^"]*" (?P<status>\d{3}) \S+ '
                      r'"(?P<host>[^"]*)"$')


def site_log(access_log):
    """The access log's lines for the site: [(path, code)] in order."""
    out = []
    with open(access_log, errors="replace") as f:
        for line in f:
            match = LOG_LINE.search(line.rstrip("\n"))
            if match and match["host"].split(":")[0] in (SITE,) + ALIASES:
                out.append((match["path"], code_of(int(match["status"]))))
    return out
