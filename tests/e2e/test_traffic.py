"""test_traffic.py -- a known mix of traffic through one real server of a row gives
exactly the expected counts in the agent, and the same response bytes as without the
shim."""

import re
import socket
import struct
import time

import e2e_case
from e2e_case import Case, log, model
from client import Connection

ALPHA, BETA = "www.alpha.test", "beta.test"


def paths_for(kind):
    """The documents for each status; lighttpd has CGI where the others have asis."""
    if kind == "lighttpd":
        return {"err500": "/status/500.sh", "vo": "/status/vo.html"}
    return {"err500": "/status/500.asis", "vo": "/status/vo.asis"}


# Keep-alive connections and single requests; each connection talks to one host.
# (host, [(path, close)]): `close` asks the server to end the connection after it.
def conversations(kind):
    p = paths_for(kind)
    return [
        (ALPHA, [("/index.html", False), ("/img/a.gif", False), ("/shop/x/cart.html", False),
                 ("/old", False), ("/missing.gif", False), (p["vo"], False)]),
        ("alpha.test:80", [("/docs/page.html", True)]),
        (BETA, [("/docs/page.html", False), ("/img/b.png", False), (p["err500"], False)]),
        ("b.test:8081", [("/docs/page.html?x=1", False)]),
        ("unknown.test", [("/index.html", False), ("/missing", False)]),
        ("www.alpha.test:8080", [("/big.bin", False), ("/img/a.gif", True)]),
        # The trailing dot names the same host; ports are whole numbers, not prefixes of
        # the default 80 or of a site's 8081.
        ("www.alpha.test.", [("/img/a.gif", False)]),
        ("WWW.Alpha.Test.:80", [("/index.html", True)]),
        ("www.alpha.test:8", [("/img/a.gif", True)]),
        ("b.test:80", [("/docs/page.html", True)]),
    ]


def mask_date(raw):
    """The Date header tells the time of day; only its value is masked."""
    return re.sub(rb"\r\nDate: [^\r]*", lambda m: b"\r\nDate: " + b"x" * (len(m.group(0)) - 8), raw)


def drive(port, kind, expected=None):
    """Runs the mix; answers every response's bytes in order. With `expected`, records
    what the measurement must count."""
    responses = []
    for host, requests in conversations(kind):
        conn = Connection(port)
        record = expected.connection() if expected else None
        for path, close in requests:
            if conn.eof:  # the server ended it (Apache after a 500): go on on a new one
                conn.close()
                if record:
                    record.close()
                conn = Connection(port)
                record = expected.connection() if expected else None
            response = conn.request(path, host=host, close=close)
            responses.append((host, path, mask_date(response.raw)))
            if record:
                record.request(host, path, response.bytes_out, response.bytes_in,
                               response.counted_status)
        conn.close()
        if record:
            record.close()
    # A client that connects and leaves before sending anything.
    socket.create_connection(("127.0.0.1", port)).close()
    if expected:
        expected.connection().close()
    # A client that sends part of a request and leaves before the response. It resets
    # the connection (linger 0) so that the server cannot answer: after a plain close a
    # server may still write its 400 into the socket, and that write would count.
    partial = b"GET /img/a.gif HTTP/1.1\r\nHost: www.alpha.test\r\n"
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(partial)
        time.sleep(0.3)  # the server reads the part first
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if expected:
        record = expected.connection()
        record.request(ALPHA, "/img/a.gif", len(partial))
        record.close()
    return responses


def drive_tls(port, expected=None):
    """Two HTTPS requests, each on a connection the server closes. Their plaintext is metered
    through the server's TLS library (the default VOSTREL_TLS=plaintext): requests at the
    site, plaintext bytes there, wire bytes at the server level (test_tls.py holds the
    bytes-only mode)."""
    responses = []
    for path in ("/index.html", "/docs/page.html"):
        conn = Connection(port, tls=True)
        response = conn.request(path, host=ALPHA, close=True)
        conn.close()
        responses.append(("tls", path, mask_date(response.raw)))
        if expected:
            record = expected.https_connection()
            record.request(ALPHA, path, response.plain_out, response.plain_in,
                           response.counted_status)
            record.wire(conn.sent, conn.received)
            record.close()
    return responses


def first_difference(measured, bare):
    """None when both runs got the same bytes; else where the first response differs."""
    if len(measured) != len(bare):
        return "%d responses with the shim, %d without" % (len(measured), len(bare))
    for (host, path, got), (_, _, want) in zip(measured, bare):
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            return "%s %s: lengths %d/%d, first difference at byte %d:\n  with    %r\n  without %r" % (
                host, path, len(got), len(want), at, got[max(0, at - 40):at + 40],
                want[max(0, at - 40):at + 40])
    return None


class TrafficTest(Case):
    def warm_up(self, setup):
        """Each process takes the published configuration at its next flush: requests
        until one is counted for a site, then the baseline."""
        self.wait_configured(setup, ALPHA)

    def test_mix_counts_and_bytes(self):
        setup = self.make()
        kind = setup.server.kind
        # Without the shim first: the reference bytes.
        setup.start(shim=False)
        log("%s up without the shim on port %d" % (setup.server.row, setup.server.http_port))
        bare = drive(setup.server.http_port, kind)
        if setup.server.ssl_port:
            bare_tls = drive_tls(setup.server.ssl_port)
        setup.server.stop()

        setup.start(shim=True)
        log("up with the shim as server %s; configuration published" % setup.pid)
        self.warm_up(setup)
        log("configuration taken")
        self.probe(setup)
        before = setup.settle()
        self.end_probe()  # frees a one-worker server for the mix
        expected = model.Expected(setup.config)
        measured = drive(setup.server.http_port, kind, expected)
        log("mix driven")
        self.assertIsNone(first_difference(measured, bare), "responses differ with the shim")
        got = self.settled(setup, expected, before)
        self.assertCounts(setup, expected, got)

        if setup.server.ssl_port:
            # HTTPS: counted like HTTP through the server's TLS library.
            expected_tls = model.Expected(setup.config)
            after = setup.settle()
            measured_tls = drive_tls(setup.server.ssl_port, expected_tls)
            self.assertIsNone(first_difference(measured_tls, bare_tls),
                              "TLS responses differ with the shim")
            got = self.settled(setup, expected_tls, after)
            self.assertEqual(self.differences(expected_tls, got), [],
                             "HTTPS traffic counted unlike HTTP\n" + setup.diagnostics())

if __name__ == "__main__":
    e2e_case.main()
