"""model.py -- what the measurement must count for traffic a test drove.

An independent statement of the counting rules: site and category matching of a Host
value and a URL, and the counters each request, response and close moves, per server,
site and category. Tests compare it with what the agent reports.
"""

# The counters the model states for the server and each site, and for each category;
# agent.FIELDS names them in the agent's JSON, and tests/e2e/model_figures_test.py
# holds both lists against the keys the agent emits at each level.
COUNTERS = ("connections", "requests", "bytesSent", "bytesReceived", "errors", "aborted",
            "status3xx", "status4xx", "status5xx")
CATEGORY_COUNTERS = ("requests", "bytesSent", "errors", "aborted")
# Checked by its sign only: above zero for the categories in Expected.timed.
TIMED = "responseTime"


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


def _split_host(name):
    """(name without one trailing dot, port): the port is None when absent or empty, -1 when
    it is not a decimal number of at most 65535. A bracketed IPv6 literal keeps its colons."""
    if name.startswith("[") and "]" in name:
        end = name.index("]") + 1
        host, rest = name[:end], name[end:]
        if rest and not rest.startswith(":"):
            return host, -1
        port = rest[1:]
    else:
        host, _, port = name.partition(":")
    if host.endswith("."):
        host = host[:-1]
    if port == "":
        return host, None
    if not all(c in "0123456789" for c in port) or int(port) > 65535:
        return host, -1
    return host, int(port)


def _host_site_match(host, site, default_ports=(80,), secure=False):
    """Same text, or the same name (case and one trailing dot aside) on the same port, as a
    number: a missing or empty port is a default one. `secure` (an SSL endpoint): a host's
    port 443 also matches a name without a port."""
    host_l, site_l = host.lower(), site.lower()
    if host_l == site_l:
        return True
    host_name, host_port = _split_host(host_l)
    site_name, site_port = _split_host(site_l)
    if not host_name or host_name != site_name or -1 in (host_port, site_port):
        return False
    if host_port is None:
        return site_port is None or site_port in default_ports
    if site_port is None:
        return host_port in default_ports or (secure and host_port == 443)
    return host_port == site_port


def match_site(config, host, secure=False):
    if not host:
        return None
    for site in config["sites"]:
        for name in [site["name"]] + list(site.get("aliases", [])):
            if _host_site_match(host, name, secure=secure):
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
        """An SSL connection counts bytes only (and its connection): VOSTREL_TLS=bytes, and
        HTTP/2 negotiated by ALPN."""
        self.server["connections"] += 1
        self.server["bytesReceived"] += sent
        self.server["bytesSent"] += received

    def https_connection(self):
        """An SSL connection whose plaintext is metered: its requests count like plain HTTP's,
        with their plaintext bytes at the site and category levels; the server level counts
        the bytes on the wire instead (`wire` at the end)."""
        self.server["connections"] += 1
        return _ConnectionRecord(self, tls=True)


class _ConnectionRecord:
    def __init__(self, expected, tls=False):
        self.e = expected
        self.tls = tls  # the server level counts the wire bytes, given by wire()
        self.site = None
        self.categories = []
        self.site_connected = False
        self.answered = True  # nothing read yet: nothing owed, a close now is no abort

    def request(self, host, url, sent, received=None, status=None):
        """One request: `sent` bytes read by the server; `received` and `status` (as
        counted, Vo-Status first) when a response came, None for a request that the
        client abandoned."""
        e = self.e
        e.server["requests"] += 1
        if not self.tls:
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
            if block is not e.server or not self.tls:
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

    def wire(self, sent, received):
        """A TLS connection's bytes on the wire (handshake and records included): the server
        level's bytes."""
        self.e.server["bytesReceived"] += sent
        self.e.server["bytesSent"] += received

    def close(self):
        """The connection ends; a request read and not answered is an abort."""
        e = self.e
        if not self.answered:
            e.server["aborted"] += 1
            if self.site:
                e.sites[self.site]["aborted"] += 1
                for c in self.categories:
                    e.categories[(self.site, c)]["aborted"] += 1
