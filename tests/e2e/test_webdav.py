"""test_webdav.py -- Debian's apache2 serving a WebDAV share (mod_dav_fs) under the shim:
every method the server takes (PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK, PUT,
DELETE, and PATCH and REPORT, which it refuses) is a request of its site and of the
share's category, exactly as many as the site's access log lines."""

import re
import time

import e2e_case
from e2e_case import Case, log
from client import Connection
from test_stock import ALPHA, BETA, WARM_UP, log_lines

CONFIG = {
    "flush_interval": 1,
    "sites": [{"name": ALPHA, "aliases": ["alpha.test"],
               "categories": [{"name": "share", "patterns": ["/dav/*"]}]},
              {"name": BETA, "aliases": ["b.test"], "categories": []}],
}

LOCK_BODY = (b'<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">'
             b"<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
             b"</D:lockinfo>")
PROPPATCH_BODY = (b'<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" '
                  b'xmlns:Z="urn:t"><D:set><D:prop><Z:note>x</Z:note></D:prop></D:set>'
                  b"</D:propertyupdate>")
REPORT_BODY = b'<?xml version="1.0"?><D:version-tree xmlns:D="DAV:"/>'


def conversation(port, round_):
    """One keep-alive conversation of a WebDAV client on its own collection; answers the
    (method, status) pairs it was given."""
    base = "/dav/r%d" % round_
    conns = [Connection(port)]
    answers = []

    def send(method, path, headers=(), body=b""):
        response = conns[-1].request(path, host=ALPHA, method=method, headers=headers,
                                     body=body)
        answers.append((method, response.status))
        # A refused method with a body ends the conversation: the client opens another.
        if (response.header("Connection") or "").lower() == "close":
            conns[-1].close()
            conns.append(Connection(port))
        return response

    destination = ("Destination", "http://%s:%d%s/moved.txt" % (ALPHA, port, base))
    send("MKCOL", base + "/")
    send("PUT", base + "/a.txt", body=b"hello")
    send("PROPFIND", base + "/", headers=[("Depth", "1")])
    send("PROPPATCH", base + "/a.txt", body=PROPPATCH_BODY)
    lock = send("LOCK", base + "/a.txt", headers=[("Timeout", "Second-60")], body=LOCK_BODY)
    token = lock.header("Lock-Token") or "<opaquelocktoken:none>"
    send("UNLOCK", base + "/a.txt", headers=[("Lock-Token", token)])
    send("COPY", base + "/a.txt", headers=[("Destination", destination[1].replace(
        "moved", "copy"))])
    send("MOVE", base + "/a.txt", headers=[destination])
    send("PATCH", base + "/moved.txt", body=b"x")
    send("REPORT", base + "/", body=REPORT_BODY)
    send("OPTIONS", base + "/")
    send("GET", base + "/moved.txt")
    send("DELETE", base + "/")
    conns[-1].close()
    return answers


class WebDavTest(Case):
    def test_every_method_counted_at_its_site_and_category(self):
        setup = self.make(config=CONFIG, dav=True)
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

        alpha_log = server.site_logs()[ALPHA]
        before = setup.settle()
        logged_before = log_lines(alpha_log)
        answers = []
        for round_ in range(3):
            answers += conversation(server.http_port, round_)
        log("answers: %s" % answers)
        # The share works: the methods it takes succeed, the ones it refuses are answered.
        by_method = dict(answers)
        for method in ("MKCOL", "PUT", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK", "COPY",
                       "MOVE", "DELETE", "GET"):
            self.assertLess(by_method[method], 300, "%s was not served: %s" % (method, answers))
        for method in ("PATCH", "REPORT"):
            self.assertGreaterEqual(by_method[method], 400, answers)

        for attempt in range(10):
            got = setup.settle().minus(before)
            logged = log_lines(alpha_log) - logged_before
            site = got.sites.get(ALPHA, {}).get("requests", 0)
            share = got.categories.get((ALPHA, "share"), {}).get("requests", 0)
            if site == logged == share == len(answers):
                break
            log("attempt %d: site %d, share %d, logged %d, sent %d"
                % (attempt + 1, site, share, logged, len(answers)))
            time.sleep(0.5)
        with open(alpha_log) as f:
            methods = re.findall(r'"([A-Z]+) /dav/', f.read())
        self.assertEqual(sorted(set(methods)), sorted(set(m for m, _ in answers)),
                         "the access log does not show every method sent")
        self.assertEqual(logged, len(answers), "the access log does not show the requests sent")
        self.assertEqual(site, logged, "the site's requests differ from its access log\n"
                         + setup.diagnostics())
        self.assertEqual(share, logged, "the share's category missed requests")


if __name__ == "__main__":
    e2e_case.main()
