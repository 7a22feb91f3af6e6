"""test_framing.py -- traffic real clients send that a meter reading only the first read
of each request gets wrong: pipelined requests, interim responses, heads split into single
bytes or with the Host far down, HTTP/2 (prior knowledge and Upgrade: each stream a request),
and CGI scripts run
by mod_cgid's daemon. Each row is
driven against a real server under the shim and checked against the agent's counts and
the server's own access log; the rows' counted-vs-true table goes to the test's log."""

import os
import re
import shutil
import socket
import subprocess
import time

import e2e_case
from e2e_case import Case, log, model
from client import Connection

ALPHA, BETA = "www.alpha.test", "beta.test"
BYTES = ("bytesReceived", "bytesSent")


def access_lines(setup):
    try:
        with open(os.path.join(setup.server.root, "logs", "access_log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def logged(lines, protocol="HTTP/1.1"):
    """Requests of these access-log lines served with `protocol` (wake-ups excluded)."""
    return sum(1 for line in lines if ' %s"' % protocol in line and '"OPTIONS *' not in line)


def read_responses(conn, count, head=False):
    return [conn.read_response(head=head) for _ in range(count)]


# -- the rows: each drives one input, records what must be counted, and answers what the
# server's access log must show for it ({protocol: requests}) and counters not comparable,
# or None when the server does not offer what the row needs.

def row_pipelined(port, expected):
    paths = ["/index.html", "/img/a.gif", "/docs/page.html"]
    requests = [("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (p, ALPHA)).encode() for p in paths]
    conn = Connection(port)
    conn.send(b"".join(requests))  # one send: the server reads them in one call
    record = expected.connection()
    for request, response, path in zip(requests, read_responses(conn, 3), paths):
        record.request(ALPHA, path, len(request), len(response.raw), response.counted_status)
    conn.close()
    record.close()
    return {"HTTP/1.1": 3}, ()


def row_expect_continue(port, expected):
    # The body reads like a request for another site: it must stay a body.
    body = ("GET /docs/page.html HTTP/1.1\r\nHost: %s\r\n\r\n" % BETA).encode()
    head = ("POST /index.html HTTP/1.1\r\nHost: %s\r\nExpect: 100-continue\r\n"
            "Content-Length: %d\r\n\r\n" % (ALPHA, len(body))).encode()
    conn = Connection(port)
    conn.send(head)
    interim = conn.read_response()
    if interim.status != 100:
        raise AssertionError("expected 100 Continue, got %d" % interim.status)
    conn.send(body)
    final = conn.read_response()
    record = expected.connection()
    record.request(ALPHA, "/index.html", len(head) + len(body),
                   len(interim.raw) + len(final.raw), final.counted_status)
    conn.close()
    record.close()
    return {"HTTP/1.1": 1}, ()


def row_byte_at_a_time(port, expected):
    request = ("GET /img/a.gif HTTP/1.1\r\nUser-Agent: slow\r\nHost: %s\r\n\r\n" % ALPHA).encode()
    conn = Connection(port)
    for i in range(len(request)):
        conn.send(request[i:i + 1])
        time.sleep(0.002)  # each byte its own segment, read on its own
    response = conn.read_response()
    record = expected.connection()
    record.request(ALPHA, "/img/a.gif", len(request), len(response.raw), response.counted_status)
    conn.close()
    record.close()
    return {"HTTP/1.1": 1}, ()


def row_host_far_down(port, expected):
    padding = "".join("X-Pad-%02d: %s\r\n" % (i, "p" * 800) for i in range(10))[:8100]
    padding = padding[:padding.rfind("\r\n") + 2]
    padding += "X-Fill: %s\r\n" % ("f" * (8100 - len(padding) - 10))  # 8,100 bytes in all
    request = ("GET /img/a.gif HTTP/1.1\r\n%sHost: %s\r\n\r\n" % (padding, ALPHA)).encode()
    conn = Connection(port)
    conn.send(request)
    response = conn.read_response()
    record = expected.connection()
    record.request(ALPHA, "/img/a.gif", len(request), len(response.raw), response.counted_status)
    conn.close()
    record.close()
    return {"HTTP/1.1": 1}, ()


def row_h2c_prior_knowledge(port, expected):
    result = subprocess.run(["h2load", "-n", "100", "-c", "1", "-m", "10",
                             "-H", ":authority: %s" % ALPHA,
                             "http://127.0.0.1:%d/index.html" % port],
                            capture_output=True, text=True, timeout=60)
    m = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", result.stdout)
    if not m or int(m.group(2)) != 100:
        raise AssertionError("h2load did not complete 100 requests:\n" + result.stdout + result.stderr)
    record = expected.connection()
    for _ in range(100):  # HTTP/2 from the first byte: each stream a request
        record.request(ALPHA, "/index.html", 0, 0, 200)
    record.close()
    return {"HTTP/2.0": 100}, BYTES


def row_h2c_upgrade(port, expected):
    # One URL: Apache ends an upgraded connection after its first stream (GOAWAY), so a
    # second request would need a new connection. The client's preface after the 101 is
    # where a first-read meter saw a second request.
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "--http2", "-H", "Host: %s" % ALPHA,
                             "-w", "%{http_version}", "http://127.0.0.1:%d/index.html" % port],
                            capture_output=True, text=True, timeout=60)
    if result.stdout.strip() == "1.1":
        return None  # mod_http2 offers no Upgrade under this MPM (prefork)
    if result.stdout.strip() != "2":
        raise AssertionError("curl did not upgrade to h2c: %r %r" % (result.stdout, result.stderr))
    record = expected.connection()
    # The upgrade request is a request at alpha, stream 1 of the HTTP/2 that follows the 101:
    # its answer there is its status.
    record.request(ALPHA, "/index.html", 0, 0, 200)
    record.close()
    # The server logs the 101 on the HTTP/1.1 request and the answer on the HTTP/2 stream.
    return {"HTTP/1.1": 1, "HTTP/2.0": 1}, BYTES


def row_cgid_gets(port, expected):
    # mod_cgid's daemon (forked by the parent, serving the workers over a Unix socket) and the
    # scripts it forks must count nothing of their own: 10 requests, 10 connections.
    for _ in range(10):
        conn = Connection(port)
        response = conn.request("/cgi-bin/hello.sh", host=ALPHA, close=True)
        if response.status != 200 or b"hello from cgi" not in response.body:
            raise AssertionError("the CGI script did not answer: %r" % response.raw[:200])
        record = expected.connection()
        record.request(ALPHA, "/cgi-bin/hello.sh", response.bytes_out, response.bytes_in,
                       response.counted_status)
        conn.close()
        record.close()
    return {"HTTP/1.1": 10}, ()


def row_cgid_post(port, expected):
    body = b"name=value&" * 40
    conn = Connection(port)
    response = conn.request("/cgi-bin/hello.sh", host=ALPHA, method="POST", body=body, close=True)
    if response.status != 200:
        raise AssertionError("the CGI script did not answer the POST: %r" % response.raw[:200])
    record = expected.connection()
    record.request(ALPHA, "/cgi-bin/hello.sh", response.bytes_out, response.bytes_in,
                   response.counted_status)
    conn.close()
    record.close()
    return {"HTTP/1.1": 1}, ()


ROWS = [
    ("3 pipelined GETs in one send", row_pipelined, "3 requests at alpha"),
    ("POST with Expect: 100-continue", row_expect_continue, "1 request at alpha; body not a head"),
    ("a request sent one byte at a time", row_byte_at_a_time, "1 request at alpha"),
    ("Host after 8,100 bytes of other headers", row_host_far_down, "1 request at alpha"),
    ("h2c prior knowledge, 100 GETs (h2load)", row_h2c_prior_knowledge, "100 requests at alpha"),
    ("h2c through Upgrade (curl)", row_h2c_upgrade, "1 request at alpha, answered on stream 1"),
    ("mod_cgid, 10 CGI GETs", row_cgid_gets, "10 connections, 10 requests, 0 aborted"),
    ("mod_cgid, one plain POST", row_cgid_post, "1 request"),
]


def summary(got, probes):
    """What the meter counted for a row, its settling probes (no site) taken out."""
    alpha = got.sites.get(ALPHA, {})
    beta = got.sites.get(BETA, {})
    return "%d requests (alpha %d, beta %d), 4xx+5xx %d, aborted %d" % (
        got.server.get("requests", 0) - probes, alpha.get("requests", 0), beta.get("requests", 0),
        got.server.get("status4xx", 0) + got.server.get("status5xx", 0),
        got.server.get("aborted", 0))


class FramingTest(Case):
    def warm_up(self, setup):
        self.wait_configured(setup, ALPHA)

    def test_rows(self):
        if not shutil.which("h2load"):
            self.skipTest("h2load (Debian's nghttp2-client) is missing; see tools/deps.sh")
        setup = self.make(h2c=True, cgid=True)
        setup.start(shim=True)
        log("%s up with the shim as server %s" % (setup.server.row, setup.pid))
        self.warm_up(setup)
        port = setup.server.http_port
        table = []
        failures = []
        for name, drive, truth in ROWS:
            self.probe(setup)
            before = setup.settle()
            self.end_probe()
            lines_before = len(access_lines(setup))
            expected = model.Expected(setup.config)
            outcome = drive(port, expected)
            if outcome is None:
                log("%s: not offered by %s, skipped" % (name, setup.server.row))
                table.append((name, "-", truth, "not offered"))
                continue
            server_logged, ignore = outcome
            own = expected.server["requests"]
            got = self.settled(setup, expected, before, ignore=ignore)
            probes = expected.server["requests"] - own  # settling's own probe requests
            new_lines = access_lines(setup)[lines_before:]
            differences = self.differences(expected, got, ignore)
            for key in ignore:  # bytes not known to the client tool: they must still move
                if got.server.get(key, 0) <= 0:
                    differences.append(("server", key, "> 0", got.server.get(key, 0)))
            seen = {p: logged(new_lines, p) for p in server_logged}
            seen["HTTP/1.1"] = logged(new_lines) - probes
            for protocol, count in server_logged.items():
                if seen[protocol] != count:
                    differences.append(("access log", protocol, count, seen[protocol]))
            if differences:
                failures.append((name, differences, new_lines[-8:]))
            table.append((name, summary(got, probes), truth,
                          ", ".join("%d %s" % (n, p) for p, n in sorted(server_logged.items()))))
        log("counted vs true on %s (access log):" % setup.server.row)
        for name, counted, truth, served in table:
            log("  %-40s | %-52s | %s (served: %s)" % (name, counted, truth, served))
        self.assertEqual(failures, [], "rows that differ\n" + setup.diagnostics())


if __name__ == "__main__":
    e2e_case.main()
