"""test_module.py -- the Apache 1.3 module row: mod_vo1 in the project's host program,
real traffic over loopback, the counts read through the agent.

The module counts through Apache's request record, not the socket: every request is
one connection, the bytes sent are the response's content length, nothing is counted
as received, and a child flushes every REQUEST_INTERVAL logged requests (1 here: what
a child logged since its last flush is lost at its exit, by design).
"""

import e2e_case
from e2e_case import Case, log, model
from client import Connection

ALPHA, BETA = "www.alpha.test", "beta.test"
# (host, URI): the host program answers /status/NNN with NNN, /vo/V with 200 and
# "Vo-Status: V", and ?body=N with N body bytes.
REQUESTS = [
    (ALPHA, "/img/a.gif?body=100"), (ALPHA, "/shop/x/cart.html"), (ALPHA, "/status/302"),
    (ALPHA, "/status/404.gif"), (ALPHA, "/"), ("alpha.test:80", "/img/x.png?body=7"),
    (BETA, "/docs/page?body=50"), (BETA, "/vo/503"), (BETA, "/status/500"),
    ("b.test:8081", "/docs/a"), ("unknown.test", "/img/a.gif"), ("", "/index.html"),
]


class ModuleExpected(model.Expected):
    """The module's rules: one connection per request, the content length as bytes
    sent, no bytes received, no category for a URI of one character."""

    def module_request(self, host, uri, status, length):
        site = model.match_site(self.config, host) if host else None
        categories = model.match_categories(self.config, site, uri) if site and len(uri) > 1 else []
        cls = status // 100
        for block in [self.server] + ([self.sites[site]] if site else []):
            block["connections"] += 1
            block["requests"] += 1
            block["bytesSent"] += length
            if cls in (3, 4, 5):
                block["status%dxx" % cls] += 1
            if cls in (4, 5):
                block["errors"] += 1
        for c in categories:
            block = self.categories[(site, c)]
            block["requests"] += 1
            block["bytesSent"] += length
            if cls in (4, 5):
                block["errors"] += 1
            if cls <= 3:
                self.timed.add((site, c))


def send(port, host, uri):
    conn = Connection(port)
    headers = () if host else ()
    if host:
        response = conn.request(uri, host=host, headers=headers)
    else:  # HTTP/1.0 without a Host header
        conn.send(("GET %s HTTP/1.0\r\n\r\n" % uri).encode())
        response = conn.read_response()
    conn.close()
    return response


class ModuleTest(Case):
    def probe(self, setup, expected=None):
        response = send(setup.server.http_port, "probe.test", "/probe")
        if expected:
            expected.module_request("probe.test", "/probe", response.counted_status,
                                    int(response.header("Content-Length") or 0))

    def test_counts_through_the_agent(self):
        # One child: a child counts its requests against the configuration copy it was
        # forked with until its first flush refreshes it, so its first request after
        # the publication (the probe below) matches no site.
        setup = self.make("module", servers=1, request_interval=1)
        # The module's clean-up does nothing while the shared parentPid is -1, which
        # the module never sets: its segment outlives the host until the next start-up
        # removes it through the registration file.
        self.leftovers_expected = True
        setup.start(shim=True)
        log("module host up as server %s" % setup.pid)
        self.probe(setup)
        before = setup.settle()
        expected = ModuleExpected(setup.config)
        for host, uri in REQUESTS:
            response = send(setup.server.http_port, host, uri)
            expected.module_request(host, uri, response.counted_status,
                                    int(response.header("Content-Length") or 0))
        got = self.settled(setup, expected, before)
        self.assertCounts(setup, expected, got)


if __name__ == "__main__":
    e2e_case.main()
