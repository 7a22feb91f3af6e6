"""test_traffic.py -- a known mix of traffic through one real server of a row gives
exactly the expected counts in the agent, and the same response bytes as without the
shim."""

import re
import socket
import time

import e2e_case
from e2e_case import Case, model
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
    # A client that sends part of a request and leaves before the response.
    partial = b"GET /img/a.gif HTTP/1.1\r\nHost: www.alpha.test\r\n"
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(partial)
        time.sleep(0.3)
    if expected:
        record = expected.connection()
        record.request(ALPHA, "/img/a.gif", len(partial))
        record.close()
    return responses


def drive_tls(port, expected=None):
    responses = []
    for path in ("/index.html", "/docs/page.html"):
        conn = Connection(port, tls=True)
        response = conn.request(path, host=ALPHA, close=True)
        conn.close()
        responses.append(("tls", path, mask_date(response.raw)))
        if expected:
            expected.tls_connection(conn.sent, conn.received)
    return responses


class TrafficTest(Case):
    def warm_up(self, setup):
        """Each process takes the published configuration at its next flush: requests
        until one is counted for a site, then the baseline."""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            conn = Connection(setup.server.http_port)
            conn.request("/index.html", host=ALPHA, close=True)
            conn.close()
            totals = setup.totals()
            if totals and totals.sites.get(ALPHA, {}).get("requests", 0) > 0:
                return
            time.sleep(0.3)
        self.fail("no request was ever counted for a site\n" + setup.diagnostics())

    def test_mix_counts_and_bytes(self):
        setup = self.make()
        kind = setup.server.kind
        # Without the shim first: the reference bytes.
        setup.start(shim=False)
        bare = drive(setup.server.http_port, kind)
        if setup.server.ssl_port:
            bare_tls = drive_tls(setup.server.ssl_port)
        setup.server.stop()

        setup.start(shim=True)
        self.warm_up(setup)
        before = self.finalise(setup)
        expected = model.Expected(setup.config)
        measured = drive(setup.server.http_port, kind, expected)
        self.assertEqual(measured, bare, "responses differ with the shim")
        after = self.finalise(setup)
        self.assertCounts(setup, expected, before, after)

        if setup.server.ssl_port:
            # SSL: bytes (and connections) only; its requests are never read.
            expected_tls = model.Expected(setup.config)
            measured_tls = drive_tls(setup.server.ssl_port, expected_tls)
            self.assertEqual(measured_tls, bare_tls, "TLS responses differ with the shim")
            final = self.finalise(setup)
            got = final.minus(after)
            for key in ("connections", "bytesSent", "bytesReceived"):
                self.assertEqual(got.server.get(key), expected_tls.server[key],
                                 "SSL %s\n%s" % (key, setup.diagnostics()))
            for key in ("requests", "status3xx", "status4xx", "status5xx", "errors"):
                self.assertEqual(got.server.get(key), 0, "SSL %s" % key)
            for site in got.sites.values():
                self.assertEqual(site.get("bytesSent", 0), 0, "SSL bytes reached a site")


if __name__ == "__main__":
    e2e_case.main()
