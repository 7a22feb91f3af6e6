"""model.py -- what the measurement must count for traffic a test drove.

An independent statement of the counting rules: site and category matching of a Host
value and a URL, and the counters each request, response and close moves, per server,
site and category. Tests compare it with what the agent reports.
"""

COUNTERS = ("connections", "requests", "bytesSent", "bytesReceived", "errors", "aborted",
            "status3xx", "status4xx", "status5xx")
CATEGORY_COUNTERS = ("requests", "bytesSent", "errors", "aborted")


def to_yaml(config):
    """The agent's YAML for a configuration given as a dict (names and patterns quoted)."""
    out = ["flush_interval: %d" % config.get("flush_interval", 1), "sites:"]
    for site in config["sites"]:
        out.append('  - name: "%s"' % site["name"])
        if site.get("aliases"):
            out.append("    aliases: [%s]" % ", ".join('"%s"' % a for a in site["aliases"]))
        if site.get("categories"):
            out.append("    categories:")
            for category in site["categories"]:
                out.append('      - name: "%s"' % category["name"])
                out.append("        patterns: [%s]" % ", ".join('"%s"' % p for p in category["patterns"]))
    return "\n".join(out) + "\n"


def _host_site_match(host, site, default_port=":80"):
    host_l, site_l = host.lower(), site.lower()
    if host_l == site_l:
        return True
    hc = host_l.find(":")
    sc = site_l.find(":")
    if hc >= 0:
        if sc < 0:
            return host_l[:hc] == site_l and default_port.startswith(host_l[hc:])
        if hc != sc or host_l[:hc] != site_l[:sc]:
            return False
        return site_l[sc:].startswith(host_l[hc:])
    return site_l.startswith(host_l) and site_l[len(host_l):] == default_port


def match_site(config, host):
    if not host:
        return None
    for site in config["sites"]:
        for name in [site["name"]] + list(site.get("aliases", [])):
            if _host_site_match(host, name):
                return site["name"]
    return None


def _pattern_match(pattern, url):
    lead = pattern.startswith("*")
    trail = pattern.endswith("*") and pattern != ""
    pieces = [p for p in pattern.split("*") if p]
    if len(pieces) == 1 and not lead and not trail:
        return url == pieces[0]
    cursor = 0
    for k, piece in enumerate(pieces):
        at = url.find(piece, cursor)
        if at < 0 or (k == 0 and not lead and at != 0):
            return False
        if k == len(pieces) - 1 and not trail and at != len(url) - len(piece):
            return False
        cursor = at + len(piece)
    return True


def match_categories(config, site_name, url):
    for site in config["sites"]:
        if site["name"] == site_name:
            return [c["name"] for c in site.get("categories", [])
                    if any(_pattern_match(p, url) for p in c["patterns"])]
    return []


def status_class(status):
    return status // 100


class Expected:
    """Accumulates the counts a test's traffic must produce."""

    def __init__(self, config):
        self.config = config
        self.server = dict.fromkeys(COUNTERS, 0)
        self.sites = {s["name"]: dict.fromkeys(COUNTERS, 0) for s in config["sites"]}
        self.categories = {(s["name"], c["name"]): dict.fromkeys(CATEGORY_COUNTERS, 0)
                           for s in config["sites"] for c in s.get("categories", [])}
        # Categories that must show a response time above zero.
        self.timed = set()

    def connection(self):
        """A plain-HTTP connection: the record of its requests in order."""
        self.server["connections"] += 1
        return _ConnectionRecord(self)

    def tls_connection(self, sent, received):
        """An SSL connection counts bytes only (and its connection)."""
        self.server["connections"] += 1
        self.server["bytesReceived"] += sent
        self.server["bytesSent"] += received


class _ConnectionRecord:
    def __init__(self, expected):
        self.e = expected
        self.site = None
        self.categories = []
        self.site_connected = False
        self.answered = True  # nothing read yet: a close now is an abort (accept resets)
        self.any_read = False

    def request(self, host, url, sent, received=None, status=None):
        """One request: `sent` bytes read by the server; `received` and `status` (as
        counted, Vo-Status first) when a response came, None for a request that the
        client abandoned."""
        e = self.e
        self.any_read = True
        e.server["requests"] += 1
        e.server["bytesReceived"] += sent
        self.site = match_site(e.config, host)
        self.categories = match_categories(e.config, self.site, url) if self.site else []
        if self.site:
            block = e.sites[self.site]
            if not self.site_connected:
                self.site_connected = True
                block["connections"] += 1
            block["requests"] += 1
            block["bytesReceived"] += sent
            for c in self.categories:
                e.categories[(self.site, c)]["requests"] += 1
        self.answered = False
        if received is not None:
            self.response(received, status)

    def response(self, received, status):
        e = self.e
        self.answered = True
        cls = status_class(status)
        targets = [e.server] + ([e.sites[self.site]] if self.site else [])
        for block in targets:
            block["bytesSent"] += received
            if cls in (3, 4, 5):
                block["status%dxx" % cls] += 1
            if cls in (4, 5):
                block["errors"] += 1
        for c in self.categories:
            block = e.categories[(self.site, c)]
            block["bytesSent"] += received
            if cls in (4, 5):
                block["errors"] += 1
            if cls <= 3:
                e.timed.add((self.site, c))

    def bytes_only(self, sent=0, received=0):
        """From here the connection is not HTTP/1 (HTTP/2, after 101 Switching Protocols):
        its bytes count at the server level only, nothing else moves, and its close is no
        abort."""
        self.e.server["bytesReceived"] += sent
        self.e.server["bytesSent"] += received
        self.answered = True
        self.any_read = True

    def close(self):
        """The connection ends; without a response since the last read it is an abort."""
        e = self.e
        if not self.answered or not self.any_read:
            e.server["aborted"] += 1
            if self.site:
                e.sites[self.site]["aborted"] += 1
                for c in self.categories:
                    e.categories[(self.site, c)]["aborted"] += 1
