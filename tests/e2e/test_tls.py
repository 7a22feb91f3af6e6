"""test_tls.py -- HTTPS through Debian's servers under the shim, metered through their TLS
library: the same traffic over HTTP and over HTTPS (curl and h2load --h1, keep-alive and
not) gives the same figures per site and category and the requests and status classes the
access log shows; a known conversation over TLS gives exactly the model's counts (plaintext
bytes at the sites, wire bytes at the server level) and the same response bytes as without
the shim; VOSTREL_TLS=bytes gives the bytes-only figures of a meter that sees only sockets;
HTTP/2 negotiated by ALPN is metered stream by stream."""

import json
import os
import re
import socket
import struct
import subprocess
import time
import urllib.request

import e2e_case
from e2e_case import Case, log, model
from client import Connection
from test_traffic import first_difference, mask_date

ALPHA, BETA = "www.alpha.test", "beta.test"
BYTES = ("bytesReceived", "bytesSent")

# (host, paths, keep-alive, headers) for curl; (host, path, requests, clients) for h2load --h1.
# The 3xx is a 304 (a redirect's Location names the scheme and port, so its bytes differ).
# The documents' own time (servers.DOCUMENT_TIME): nginx answers 304 to that exact date.
NOT_MODIFIED = ("If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT",)
CURL_MIX = [
    (ALPHA, ["/index.html", "/img/a.gif", "/shop/x/cart.html", "/missing.gif",
             "/status/vo.asis"], True, ()),
    (ALPHA, ["/img/a.gif", "/index.html"], True, NOT_MODIFIED),
    (BETA, ["/docs/page.html", "/img/b.png", "/status/500.asis"], False, ()),
    ("unknown.test", ["/index.html", "/missing"], True, ()),
    ("www.alpha.test:8080", ["/big.bin", "/img/a.gif"], True, ()),
]
H2LOAD_MIX = [(ALPHA, "/img/a.gif", 60, 3), (BETA, "/docs/page.html", 30, 2)]

# Python client conversations: (host, paths); each ends with the server closing, so every
# byte the server wrote, close_notify included, is read and counted on the wire.
CONVERSATIONS = [
    (ALPHA, ["/index.html", "/img/a.gif", "/shop/x/cart.html", "/old", "/missing.gif"]),
    (BETA, ["/docs/page.html", "/img/b.png"]),
    ("unknown.test", ["/index.html"]),
    (ALPHA, ["/status/vo.asis"]),
    (BETA, ["/status/500.asis"]),
]


def access_lines(setup):
    try:
        with open(os.path.join(setup.server.root, "logs", "access_log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


LINE = re.compile(r'"(?P<request>[^"]*)" (?P<status>\d{3}) \S+ "(?P<host>[^"]*)"$')


def logged_figures(config, lines):
    """Requests and status classes per server and site, from access-log lines (the servers'
    wake-up requests left out; the document that carries "Vo-Status: 503" counts as a 5xx):
    {"server"|site: {counter: n}}, and {protocol: requests}."""
    out = {"server": dict.fromkeys(("requests", "status3xx", "status4xx", "status5xx"), 0)}
    protocols = {}
    for line in lines:
        m = LINE.search(line)
        if not m or m.group("request").startswith("OPTIONS *"):
            continue
        protocol = m.group("request").rsplit(" ", 1)[-1]
        protocols[protocol] = protocols.get(protocol, 0) + 1
        site = model.match_site(config, m.group("host"))
        cls = int(m.group("status")) // 100
        if " /status/vo." in m.group("request"):
            cls = 5  # its "Vo-Status: 503" line is what counts
        for key in ("server", site):
            if key is None:
                continue
            block = out.setdefault(key, dict.fromkeys(out["server"], 0))
            block["requests"] += 1
            if cls in (3, 4, 5):
                block["status%dxx" % cls] += 1
    return out, protocols


def curl(scheme, port, host, paths, keepalive, headers):
    command = ["curl", "-sk", "--http1.1", "--max-time", "30", "-H", "Host: %s" % host]
    if not keepalive:
        command += ["-H", "Connection: close"]
    for header in headers:
        command += ["-H", header]
    for path in paths:
        command += ["-o", "/dev/null", "%s://127.0.0.1:%d%s" % (scheme, port, path)]
    subprocess.run(command, check=True, timeout=60)


def h2load(scheme, port, host, path, requests, clients, h1=True):
    command = ["h2load", "-n", str(requests), "-c", str(clients), "-H", ":authority: %s" % host]
    if h1:
        command.append("--h1")
    else:
        command += ["-m", "10"]
    command.append("%s://127.0.0.1:%d%s" % (scheme, port, path))
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    m = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", result.stdout)
    if not m or int(m.group(2)) != requests:
        raise AssertionError("h2load did not complete %d requests:\n%s%s"
                             % (requests, result.stdout, result.stderr))
    return result.stdout


def drive_mix(scheme, port):
    for host, paths, keepalive, headers in CURL_MIX:
        curl(scheme, port, host, paths, keepalive, headers)
    for host, path, requests, clients in H2LOAD_MIX:
        h2load(scheme, port, host, path, requests, clients)


def converse_tls(port, expected=None, metered=True):
    """The conversations over TLS; answers the responses' bytes in order. With `expected`,
    records what must be counted: plaintext metered (`metered`) or bytes only."""
    responses = []
    for host, paths in CONVERSATIONS:
        conn = Connection(port, tls=True)
        record = expected.https_connection() if expected and metered else None
        for i, path in enumerate(paths):
            response = conn.request(path, host=host, close=i == len(paths) - 1)
            responses.append((host, path, mask_date(response.raw)))
            if record:
                record.request(host, path, response.plain_out, response.plain_in,
                               response.counted_status)
            if conn.eof:
                break
        conn.close()
        if record:
            record.wire(conn.sent, conn.received)
            record.close()
        elif expected:
            expected.tls_connection(conn.sent, conn.received)
    return responses


def figures_of(totals, config):
    """Every counter per site and category (the server level apart) but the response times,
    which only have to be there."""
    def counts(figures):
        return {k: v for k, v in figures.items() if k != "responseTime"}
    sites = {s["name"]: counts(totals.sites.get(s["name"], {})) for s in config["sites"]}
    return sites, {key: counts(f) for key, f in totals.categories.items()}


class TlsTest(Case):
    def warm_up(self, setup):
        self.wait_configured(setup, ALPHA)

    def phase(self, setup, drive, deadline=20):
        """Runs `drive`; answers the figures it added and the access-log lines it wrote. Quiet
        totals are not enough on a loaded machine (a flush or the agent's reading can stall past
        the quiet spell, a line can come after it): it waits, bounded, for the requests and
        status classes to equal the lines, rereading both; assertLikeAccessLog says what still
        differs."""
        before = setup.settle()
        lines_before = len(access_lines(setup))
        drive()
        got = setup.settle().minus(before)
        end = time.monotonic() + deadline
        while True:
            lines = access_lines(setup)[lines_before:]
            if not self.unlike_access_log(setup, got, lines) or time.monotonic() >= end:
                return got, lines
            time.sleep(0.3)
            now = setup.totals()
            if now is not None:
                got = now.minus(before)

    @staticmethod
    def unlike_access_log(setup, got, lines):
        """The levels (server, sites) whose requests or status classes differ from the lines."""
        logged, _ = logged_figures(setup.config, lines)
        return [key for key, counts in logged.items()
                if {k: (got.server if key == "server" else got.sites.get(key, {})).get(k, 0)
                    for k in counts} != counts]

    def assertLikeAccessLog(self, setup, got, lines, what):
        logged, _ = logged_figures(setup.config, lines)
        context = "%s\n%s" % (what, setup.diagnostics())
        for key, counts in logged.items():
            have = got.server if key == "server" else got.sites.get(key, {})
            self.assertEqual({k: have.get(k, 0) for k in counts}, counts,
                             "%s: %s against the access log" % (key, context))

    def restart_with(self, setup, env):
        old = setup.pid
        setup.server.stop()
        setup.server.extra_env.update(env)
        setup.server.start()
        setup.pid = setup.wait_server(not_pid=old)
        setup.agent.apply(setup.pid)
        setup.agent.wait_config(setup.pid)
        self.warm_up(setup)

    def server_entry(self, setup):
        for entry in setup.agent.servers_list():
            if entry.get("pid") == setup.pid:
                return entry
        self.fail("server %s not listed" % setup.pid)

    def metrics_line(self, setup):
        with urllib.request.urlopen("http://%s/metrics" % setup.agent.api, timeout=10) as reply:
            text = reply.read().decode()
        for line in text.splitlines():
            if line.startswith("vostrel_server_info{") and ',pid="%d",' % setup.pid in line:
                return line
        self.fail("no vostrel_server_info for %s:\n%s" % (setup.pid, text[:2000]))

    def test_https_like_http(self):
        setup = self.make()
        ssl_port = setup.server.ssl_port
        setup.start(shim=False)
        bare = converse_tls(ssl_port)
        setup.server.stop()

        setup.start(shim=True)
        log("%s up with the shim as server %s" % (setup.server.row, setup.pid))
        self.warm_up(setup)
        self.assertEqual(self.server_entry(setup).get("tls"), "plaintext")
        self.assertIn('tls="plaintext"', self.metrics_line(setup))

        # 1. The same traffic over HTTP and over HTTPS: the same figures at every site and
        # category, bytes included (the sites count plaintext); the server level counts the
        # same requests and status classes, and more bytes for HTTPS (the wire's).
        http, http_lines = self.phase(setup, lambda: drive_mix("http", setup.server.http_port))
        https, https_lines = self.phase(setup, lambda: drive_mix("https", ssl_port))
        self.assertLikeAccessLog(setup, http, http_lines, "HTTP")
        self.assertLikeAccessLog(setup, https, https_lines, "HTTPS")
        self.assertGreater(https.sites.get(ALPHA, {}).get("requests", 0), 60)
        self.assertEqual(figures_of(https, setup.config), figures_of(http, setup.config),
                         "HTTPS and HTTP figures differ at the sites\n" + setup.diagnostics())
        self.assertEqual(https.sites[ALPHA].get("status3xx"), 2)
        self.assertGreater(https.categories[(ALPHA, "images")].get("responseTime", 0), 0)
        for key in ("connections", "requests", "errors", "aborted", "status3xx", "status4xx",
                    "status5xx"):
            self.assertEqual(https.server.get(key), http.server.get(key), key)
        for key in BYTES:
            self.assertGreater(https.server.get(key), http.server.get(key), key)
        log("HTTP %s / HTTPS %s at the server level" % (http.server, https.server))

        # 2. A known conversation over TLS: exactly the model, and the bytes of a bare server.
        expected = model.Expected(setup.config)
        before = setup.settle()
        measured = converse_tls(ssl_port, expected)
        self.assertIsNone(first_difference(measured, bare), "TLS responses differ with the shim")
        got = self.settled(setup, expected, before)
        self.assertCounts(setup, expected, got)

        # 3. A request read and then abandoned by a client that resets the connection counts
        # at its site, and as an abort unless the server's TLS library accepted an answer:
        # mod_ssl's own BIO takes Apache's 400 before the socket refuses it (the access log
        # shows it); nginx's socket BIO fails the write.
        expected = model.Expected(setup.config)
        before = setup.settle()
        lines_before = len(access_lines(setup))
        partial = b"GET /img/a.gif HTTP/1.1\r\nHost: www.alpha.test\r\n"
        conn = Connection(ssl_port, tls=True)
        conn.send(partial)
        time.sleep(0.3)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        time.sleep(0.5)
        record = expected.https_connection()
        record.request(ALPHA, "/img/a.gif", len(partial))
        logged = [LINE.search(line) for line in access_lines(setup)[lines_before:]]
        statuses = [int(m.group("status")) for m in logged if m]
        if setup.server.kind == "apache":
            self.assertEqual(len(statuses), 1, "Apache logs the abandoned request")
            record.response(0, statuses[0])
        record.close()
        got = self.settled(setup, expected, before, ignore=BYTES)
        self.assertEqual(self.differences(expected, got, BYTES), [],
                         "an abandoned HTTPS request\n" + setup.diagnostics())
        self.assertEqual(got.sites.get(ALPHA, {}).get("bytesReceived"), len(partial))

        # 4. VOSTREL_TLS=bytes: SSL connections count their wire bytes only, as before.
        self.restart_with(setup, {"VOSTREL_TLS": "bytes"})
        self.assertEqual(self.server_entry(setup).get("tls"), "bytes")
        self.assertIn('tls="bytes"', self.metrics_line(setup))
        expected = model.Expected(setup.config)
        before = setup.settle()
        measured = converse_tls(ssl_port, expected, metered=False)
        self.assertIsNone(first_difference(measured, bare), "TLS responses differ (bytes mode)")
        got = self.settled(setup, expected, before)
        self.assertEqual(self.differences(expected, got), [],
                         "VOSTREL_TLS=bytes counted beyond bytes\n" + setup.diagnostics())
        https_bytes, lines = self.phase(setup, lambda: drive_mix("https", ssl_port))
        self.assertGreater(len(lines), 90)
        self.assertEqual(https_bytes.server.get("requests"), 0, "bytes mode counted requests")
        self.assertEqual(sum(s.get("requests", 0) for s in https_bytes.sites.values()), 0)

    def test_alpn_h2_metered(self):
        if setup_kind(self) != "nginx":
            self.skipTest("HTTP/2 over TLS is exercised with nginx")
        setup = self.make(tls_http2=True)
        setup.start(shim=True)
        self.warm_up(setup)
        ssl_port = setup.server.ssl_port
        # h2 by ALPN: each stream a request, as the access log shows them (tests/e2e/test_http2.py
        # holds every figure against the log).
        h2, lines = self.phase(setup, lambda: h2load("https", ssl_port, ALPHA, "/img/a.gif", 100,
                                                     1, h1=False))
        _, protocols = logged_figures(setup.config, lines)
        self.assertEqual(protocols, {"HTTP/2.0": 100})
        self.assertLikeAccessLog(setup, h2, lines, "h2load")
        self.assertEqual(h2.sites.get(ALPHA, {}).get("requests"), 100)
        self.assertEqual(h2.server.get("connections"), 1)
        self.assertEqual(h2.server.get("aborted"), 0)
        self.assertEqual(h2.protocols["server"], {"HTTP/1.x": 0, "HTTP/2": 100})
        for key in BYTES:
            self.assertGreater(h2.server.get(key, 0), 0, key)
            self.assertGreater(h2.sites[ALPHA].get(key, 0), 0, key)
        # The same port and path with HTTP/1.1 chosen by ALPN: metered as HTTP/1.
        h1, lines = self.phase(setup, lambda: h2load("https", ssl_port, ALPHA, "/img/a.gif", 100,
                                                     2))
        self.assertLikeAccessLog(setup, h1, lines, "h2load --h1")
        self.assertEqual(h1.sites.get(ALPHA, {}).get("requests"), 100)
        self.assertEqual(h1.protocols["server"], {"HTTP/1.x": 100, "HTTP/2": 0})


def setup_kind(case):
    from servers import ROWS
    return ROWS[e2e_case.ROW]["server"]


if __name__ == "__main__":
    e2e_case.main()
