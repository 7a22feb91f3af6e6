"""test_http2.py -- HTTP/2 through Debian's servers under the shim, held against their own
access logs: nginx ("listen ... ssl http2", two workers) and apache2 event with mod_http2 over
TLS and as h2c (prior knowledge and Upgrade), driven by h2load (connections with concurrent
streams, a missing page, a 5xx), curl --http2, nghttp (with a pushed image) and headless
Chromium loading a page of images from two sites. Every request the log shows is counted once,
at its site and categories, with its status class and its protocol (a Host of :443 on the SSL
port is the site's); streams the client resets before their answers, or leaves unanswered when
it closes, are aborts; streams nginx refuses beyond its stream limit are no requests (the
client's retries are); on Apache, which logs a stream the client reset before its answer with
the status its handler set, such a stream is an abort as on HTTP/1 (closed before any response
byte) and one reset during its body is answered; responses are byte-identical with and without
the shim.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import e2e_case
from e2e_case import Case, log, model
from h2_client import H2Connection
from servers import ROWS
from test_tls import access_lines, h2load

ALPHA, BETA = "www.alpha.test", "beta.test"
KIND = ROWS[e2e_case.ROW]["server"]
IMAGES = 12  # per site on Chromium's page

LINE = re.compile(r'"(?P<method>\S+) (?P<target>\S+) (?P<protocol>HTTP/[\d.]+)" (?P<status>\d{3}) '
                  r'\S+ "(?P<host>[^"]*)"$')


def logged(config, lines, secure=True):
    """What the access-log lines say must be counted: {level: {counter: n}} for the server,
    each site and each (site, category), and {level: {protocol: n}}. Apache logs an upgraded
    request twice, its 101 on HTTP/1.1 and its answer on HTTP/2: the 101 line is no request.
    nginx logs a request whose client gave up as 499: an abort, no status class."""
    counts, protocols = {}, {}
    for line in lines:
        m = LINE.search(line)
        if not m or m.group("target") == "*" or m.group("status") == "101":
            continue
        site = model.match_site(config, m.group("host"), secure=secure)
        status = int(m.group("status"))
        cls = 5 if "/status/vo." in m.group("target") else status // 100
        protocol = "HTTP/2" if m.group("protocol") == "HTTP/2.0" else "HTTP/1.x"
        levels = ["server"]
        if site:
            levels.append(site)
            levels += [(site, c) for c in model.match_categories(config, site, m.group("target"))]
        for level in levels:
            block = counts.setdefault(level, {"requests": 0, "aborted": 0, "status3xx": 0,
                                              "status4xx": 0, "status5xx": 0})
            block["requests"] += 1
            if status == 499:
                block["aborted"] += 1
            elif cls in (3, 4, 5) and isinstance(level, str):
                block["status%dxx" % cls] += 1
            by = protocols.setdefault(level, {"HTTP/1.x": 0, "HTTP/2": 0})
            by[protocol] += 1
    return counts, protocols


def run(command, timeout=90):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (command[0], result.returncode,
                                                        result.stdout[-2000:], result.stderr[-2000:]))
    return result.stdout


def curl_http2(scheme, port, host, paths):
    command = ["curl", "-sk", "--http2" if scheme == "https" else "--http2-prior-knowledge",
               "--max-time", "30", "-H", "Host: %s" % host]
    for path in paths:
        command += ["-o", "/dev/null", "%s://127.0.0.1:%d%s" % (scheme, port, path)]
    run(command)


def drive_h2load_tls(setup):
    port = setup.server.ssl_port
    urls = ["https://127.0.0.1:%d%s" % (port, p)
            for p in ("/img/a.gif", "/docs/page.html", "/missing.gif", "/status/500.asis",
                      "/shop/x/cart.html")]
    out = run(["h2load", "-n", "200", "-c", "4", "-m", "10", "-H", ":authority: %s" % ALPHA]
              + urls)
    # h2load takes 4xx and 5xx answers for failures: every request must be done, none errored.
    m = re.search(r"requests: 200 total, 200 started, (\d+) done, \d+ succeeded, \d+ failed, "
                  r"(\d+) errored", out)
    if not m or m.group(1) != "200" or m.group(2) != "0":
        raise AssertionError("h2load did not get 200 answers:\n%s" % out)


def drive_curl_tls(setup):
    port = setup.server.ssl_port
    curl_http2("https", port, ALPHA, ["/index.html", "/img/a.gif", "/old", "/status/vo.asis"])
    curl_http2("https", port, BETA, ["/docs/page.html", "/img/b.png", "/missing"])
    curl_http2("https", port, "unknown.test", ["/index.html"])
    # On an SSL endpoint a Host's :443 is the site's default port, HTTP/2 and HTTP/1 alike.
    curl_http2("https", port, "beta.test:443", ["/docs/page.html"])
    run(["curl", "-sk", "--http1.1", "-o", "/dev/null", "-H", "Host: www.alpha.test:443",
         "https://127.0.0.1:%d/img/a.gif" % port])


def drive_nghttp_tls(setup):
    port = setup.server.ssl_port
    run(["nghttp", "-n", "-m", "3", "-H", ":authority: %s" % BETA]
        + ["https://127.0.0.1:%d%s" % (port, p) for p in ("/docs/page.html", "/img/b.png")])


def drive_h2c_prior_knowledge(setup):
    port = setup.server.http_port
    h2load("http", port, BETA, "/docs/page.html", 60, 2, h1=False)
    # One URL a connection: Debian's curl fails (16) reusing a prior-knowledge connection to
    # Apache, with or without the shim.
    for path in ("/img/a.gif", "/missing.gif", "/status/500.asis"):
        curl_http2("http", port, ALPHA, [path])


def drive_h2c_upgrade(setup):
    port = setup.server.http_port
    for host, path in ((ALPHA, "/img/a.gif"), (BETA, "/docs/page.html"), (ALPHA, "/nothing")):
        out = run(["curl", "-s", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                   "-H", "Host: %s" % host, "http://127.0.0.1:%d%s" % (port, path)])
        if out.strip() != "2":
            raise AssertionError("curl did not upgrade to h2c: %r" % out)
    # nghttp upgrades with its first URL, then asks for the others as streams of its own.
    run(["nghttp", "-nu", "-H", ":authority: %s" % ALPHA]
        + ["http://127.0.0.1:%d%s" % (port, p) for p in ("/index.html", "/img/a.gif", "/old")])


def drive_nghttp_push(setup):
    # The page's answer pushes /img/b.png (the server's configuration): a request of its own.
    out = run(["nghttp", "-nv", "-H", ":authority: %s" % ALPHA,
               "https://127.0.0.1:%d/h2/push.html" % setup.server.ssl_port])
    if "PUSH_PROMISE" not in out:
        raise AssertionError("the server pushed nothing:\n%s" % out[-2000:])


def write_browser_pages(docroot, port):
    os.makedirs(os.path.join(docroot, "h2", "img"), exist_ok=True)
    with open(os.path.join(docroot, "h2", "push.html"), "w") as f:
        f.write('<img src="/img/b.png">\n')
    images = []
    for i in range(IMAGES):
        for host in (ALPHA, BETA):
            name = "%s-%d.gif" % (host.split(".")[-2], i)
            with open(os.path.join(docroot, "h2", "img", name), "wb") as f:
                f.write(b"GIF89a" + bytes([i]) * (200 + 37 * i))
            images.append('<img src="https://%s:%d/h2/img/%s">' % (host, port, name))
    images.append('<img src="https://%s:%d/h2/img/none.gif">' % (BETA, port))
    with open(os.path.join(docroot, "h2", "page.html"), "w") as f:
        f.write("<html><body>%s</body></html>\n" % "\n".join(images))


def drive_chromium(setup):
    chromium = shutil.which("chromium")
    port = setup.server.ssl_port
    with tempfile.TemporaryDirectory() as profile:
        command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--user-data-dir=%s" % profile,
                   "--ignore-certificate-errors",
                   "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (ALPHA, BETA),
                   "--virtual-time-budget=10000", "--dump-dom"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        for page in ("/h2/page.html", "/docs/page.html"):
            out = run(command + ["https://%s:%d%s" % (ALPHA, port, page)], timeout=120)
            if "<body>" not in out:
                raise AssertionError("Chromium loaded no page: %r" % out[:500])


# (name, drive, where: "tls" or "h2c")
DRIVES = [
    ("h2load, 4 connections x 10 streams, 5 paths", drive_h2load_tls, "tls"),
    ("curl, 3 sites and :443, 3xx 4xx 5xx, one HTTP/1.1", drive_curl_tls, "tls"),
    ("nghttp, 3 concurrent streams", drive_nghttp_tls, "tls"),
    ("nghttp, a page and the image it pushes", drive_nghttp_push, "tls"),
    ("headless Chromium, 24 images from 2 sites", drive_chromium, "tls"),
    ("h2c prior knowledge (h2load, curl)", drive_h2c_prior_knowledge, "h2c"),
    ("h2c through Upgrade (curl, nghttp -u)", drive_h2c_upgrade, "h2c"),
]


def mask_date(raw):
    return re.sub(rb"(?im)^(date|last-modified|etag): .*$", rb"\1: -", raw)


def responses(setup):
    """Response heads and bodies of a few requests over HTTP/2 (TLS), the dates masked."""
    port = setup.server.ssl_port
    out = []
    for host, path in ((ALPHA, "/index.html"), (ALPHA, "/img/a.gif"), (BETA, "/docs/page.html"),
                       (ALPHA, "/missing.gif"), (ALPHA, "/status/500.asis"), (ALPHA, "/big.bin")):
        result = subprocess.run(["curl", "-sk", "--http2", "-i", "-H", "Host: %s" % host,
                                 "https://127.0.0.1:%d%s" % (port, path)],
                                capture_output=True, timeout=30, check=True)
        out.append((host, path, mask_date(result.stdout)))
    return out


class Http2Test(Case):
    def make_server(self):
        setup = self.make(workers=2, tls_http2=True, h2c=KIND == "apache")
        write_browser_pages(os.path.join(setup.server.root, "htdocs"), setup.server.ssl_port)
        return setup

    def warm_up(self, setup):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            curl_http2("https", setup.server.ssl_port, ALPHA, ["/index.html"])
            totals = setup.totals()
            if totals and totals.sites.get(ALPHA, {}).get("requests", 0) > 0:
                return
            time.sleep(0.3)
        self.fail("no HTTP/2 request was ever counted for a site\n" + setup.diagnostics())

    def phase(self, setup, drive, secure=True, reading=lambda lines: lines, deadline=20):
        """The counts a drive added and the log lines it wrote. Quiet totals are not enough:
        a loaded machine can hold a worker's flush, or the agent's reading, past the quiet
        spell, and a line can be written after the totals settled. So it waits, bounded, for
        the counts to equal the lines (`reading` turns them into what is counted), rereading
        both; the callers' assertions then say what still differs."""
        before = setup.settle()
        lines_before = len(access_lines(setup))
        drive(setup)
        settled = time.monotonic()
        got = setup.settle().minus(before)
        quiet = time.monotonic()
        end = quiet + deadline
        first = None
        while True:
            lines = access_lines(setup)[lines_before:]
            missing = self.differences(setup, got, reading(lines), secure)
            if not missing or time.monotonic() >= end:
                break
            if first is None:
                first = missing
                log("after settling, %d lines, differences %s; unconsumed in the buckets: %s"
                    % (len(lines), missing[:4], self.unconsumed(setup)))
            time.sleep(0.3)
            now = setup.totals()
            if now is not None:
                got = now.minus(before)
        if missing:
            log("counts still differ from the log %.1f s after the drive: %s"
                % (time.monotonic() - settled, missing[:6]))
        elif time.monotonic() - quiet > 0.1:
            log("counts reached the log %.1f s after the totals had settled (%.1f s after "
                "the drive)" % (time.monotonic() - quiet, time.monotonic() - settled))
        return got, lines

    @staticmethod
    def unconsumed(setup):
        """What the workers flushed that the agent has not consumed yet (diagnostics)."""
        result = setup.agent.command("show", "--direct", "--json", "--server", str(setup.pid),
                                     check=False)
        if result.returncode != 0:
            return result.stderr[-300:]
        keep = ("requests", "http2_requests", "connections")
        try:
            return [{"server": {k: e.get("totals", {}).get(k) for k in keep},
                     "sites": {s.get("site", s.get("name")): {k: s.get("totals", {}).get(k)
                                                              for k in keep}
                               for s in e.get("sites", [])}}
                    for e in json.loads(result.stdout).get("servers", [])]
        except (ValueError, AttributeError, TypeError):
            return result.stdout[:500]

    def differences(self, setup, got, lines, secure=True):
        """(level, counter, logged, counted) wherever the counts differ from the log."""
        want, protocols = logged(setup.config, lines, secure)
        out = []
        for level, counts in want.items():
            if level == "server":
                have = got.server
            elif isinstance(level, tuple):
                have = got.categories.get(level, {})
            else:
                have = got.sites.get(level, {})
            for key, value in counts.items():
                if key.startswith("status") and isinstance(level, tuple):
                    continue  # a category's records count no classes
                if have.get(key, 0) != value:
                    out.append((level, key, value, have.get(key, 0)))
        for level, counts in protocols.items():
            for protocol, value in counts.items():
                counted = got.protocols.get(level, {}).get(protocol, 0)
                if counted != value:
                    out.append((level, protocol, value, counted))
        return out

    def test_counts_equal_the_access_log(self):
        for tool in ("h2load", "nghttp", "curl", "chromium"):
            if not shutil.which(tool):
                self.skipTest("%s is missing; see tools/deps.sh" % tool)
        setup = self.make_server()
        setup.start(shim=True)
        log("%s up with the shim as server %s" % (setup.server.row, setup.pid))
        self.warm_up(setup)
        table, failures = [], []
        for name, drive, where in DRIVES:
            if where == "h2c" and KIND != "apache":
                continue
            got, lines = self.phase(setup, drive, where == "tls")
            served, protocols = logged(setup.config, lines, where == "tls")
            differences = self.differences(setup, got, lines, where == "tls")
            server = served.get("server", {})
            table.append((name, "%d (%d HTTP/2)" % (server.get("requests", 0),
                                                    protocols.get("server", {}).get("HTTP/2", 0)),
                          "%d (%d HTTP/2)" % (got.server.get("requests", 0),
                                              got.protocols.get("server", {}).get("HTTP/2", 0))))
            if got.server.get("bytesSent", 0) <= 0 or got.server.get("bytesReceived", 0) <= 0:
                differences.append(("server", "bytes", "> 0", got.server))
            if differences:
                failures.append((name, differences, lines[-6:]))
        log("HTTP/2 on %s: served (access log) vs counted:" % setup.server.row)
        for name, served, counted in table:
            log("  %-46s | served %-16s | counted %s" % (name, served, counted))
        self.assertEqual(failures, [], "drives whose counts differ\n" + setup.diagnostics())

    def test_resets_and_abandoned_streams_are_aborts(self):
        if KIND != "nginx":
            self.skipTest("a stream that waits on its answer is made with nginx's proxy")
        setup = self.make_server()
        # The upstream of /slow/: connections wait in its backlog, never answered.
        hole = socket.socket()
        hole.bind(("127.0.0.1", setup.server.slow_port))
        hole.listen(64)
        self.addCleanup(hole.close)
        setup.start(shim=True)
        self.warm_up(setup)

        def drive(setup):
            conn = H2Connection(setup.server.ssl_port, ALPHA)
            reset = [conn.request("/slow/img/%d.gif" % i) for i in range(3)]
            answered = conn.request("/img/a.gif")
            self.assertTrue(conn.ping_pong(), "the server never answered the PING")
            for stream in reset:
                conn.reset(stream)
            self.assertTrue(conn.ping_pong())
            conn.goaway_and_close()
            # Two more left waiting when their connection ends.
            conn = H2Connection(setup.server.ssl_port, BETA)
            for i in range(2):
                conn.request("/slow/docs/%d" % i)
            self.assertTrue(conn.ping_pong())
            conn.close()
            self.assertGreater(answered, 0)

        got, lines = self.phase(setup, drive)
        served, _ = logged(setup.config, lines)
        self.assertEqual(served["server"]["aborted"], 5, "nginx logs five 499s:\n%s" % lines)
        self.assertEqual(self.differences(setup, got, lines), [],
                         "resets against the access log\n%s" % setup.diagnostics())
        self.assertEqual(got.categories.get((ALPHA, "images"), {}).get("aborted"), 3)
        self.assertEqual(got.categories.get((BETA, "everything"), {}).get("aborted"), 2)

    def test_refused_streams_are_no_requests(self):
        if KIND != "nginx":
            self.skipTest("the server's stream limit is nginx's http2_max_concurrent_streams")
        setup = self.make_server()
        # One stream at a time per connection: a stream beyond it is refused (REFUSED_STREAM)
        # before nginx makes a request of it, so its log has no line for it.
        config = setup.server.recipe.config_path
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("keepalive_requests 100000;",
                                 "keepalive_requests 100000;\n    http2_max_concurrent_streams 1;"))
        hole = socket.socket()  # /slow/'s upstream: never answers, holds the one stream
        hole.bind(("127.0.0.1", setup.server.slow_port))
        hole.listen(64)
        self.addCleanup(hole.close)
        setup.start(shim=True)
        self.warm_up(setup)
        sent = {"streams": 0, "refused": 0}
        images = ["/img/a.gif", "/docs/page.html", "/missing.gif", "/img/b.png"]

        def drive(setup):
            for round_ in range(3):
                conn = H2Connection(setup.server.ssl_port, ALPHA if round_ % 2 == 0 else BETA)
                waiting, *others = conn.requests_at_once(["/slow/wait.gif"] + images)
                how = conn.wait_ended(others)
                sent["streams"] += 1 + len(others)
                refused = [images[i] for i, s in enumerate(others) if how[s] == "refused"]
                self.assertEqual(len(refused), len(images),
                                 "the one stream is taken: nginx refuses the others %s" % how)
                sent["refused"] += len(refused)
                conn.reset(waiting)  # an abort (499)
                self.assertTrue(conn.ping_pong())
                conn.goaway_and_close()
                # The client asks again, one stream at a time: these are the requests.
                conn = H2Connection(setup.server.ssl_port, conn.authority)
                for path in refused:
                    stream = conn.request(path)
                    sent["streams"] += 1
                    self.assertEqual(conn.wait_ended([stream])[stream], "end", path)
                conn.close()

        got, lines = self.phase(setup, drive)
        served, _ = logged(setup.config, lines)
        log("refused streams on %s: sent %d streams (%d refused), logged %d, counted %d "
            "(%d aborted, logged %d)"
            % (setup.server.row, sent["streams"], sent["refused"], served["server"]["requests"],
               got.server.get("requests", 0), got.server.get("aborted", 0),
               served["server"]["aborted"]))
        self.assertEqual(served["server"]["requests"], sent["streams"] - sent["refused"])
        self.assertEqual(self.differences(setup, got, lines), [],
                         "refused streams against the access log\n%s" % setup.diagnostics())

    def test_streams_above_the_servers_goaway_are_no_requests(self):
        if KIND != "nginx":
            self.skipTest("nginx's keepalive_requests ends an HTTP/2 connection by GOAWAY")
        setup = self.make_server()
        # Two requests a connection: nginx answers GOAWAY naming the second stream the last,
        # and ignores the streams after it, which its log has no line for.
        config = setup.server.recipe.config_path
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("keepalive_requests 100000;", "keepalive_requests 2;"))
        setup.start(shim=True)
        self.warm_up(setup)
        sent = {"streams": 0, "ignored": 0}
        paths = ["/img/a.gif", "/docs/page.html", "/missing.gif", "/img/b.png", "/index.html"]

        def drive(setup):
            for round_ in range(3):
                conn = H2Connection(setup.server.ssl_port, ALPHA if round_ % 2 == 0 else BETA)
                streams = conn.requests_at_once(paths)
                sent["streams"] += len(streams)
                how = conn.wait_ended(streams[:2])
                self.assertEqual(list(how.values()), ["end", "end"], how)
                self.assertTrue(any(f[0] == 7 for f in conn.frames()), "no GOAWAY")
                ignored = [paths[i] for i, s in enumerate(streams) if conn.ended(s) is None]
                self.assertEqual(len(ignored), len(paths) - 2, conn.frames())
                sent["ignored"] += len(ignored)
                conn.close()
                # The client asks again for what was ignored, two a connection.
                for at in range(0, len(ignored), 2):
                    conn = H2Connection(setup.server.ssl_port, conn.authority)
                    again = [conn.request(path) for path in ignored[at:at + 2]]
                    sent["streams"] += len(again)
                    self.assertEqual(set(conn.wait_ended(again).values()), {"end"})
                    conn.close()

        got, lines = self.phase(setup, drive)
        served, _ = logged(setup.config, lines)
        log("streams above nginx's GOAWAY on %s: sent %d streams (%d ignored), logged %d, "
            "counted %d" % (setup.server.row, sent["streams"], sent["ignored"],
                            served["server"]["requests"], got.server.get("requests", 0)))
        self.assertEqual(served["server"]["requests"], sent["streams"] - sent["ignored"])
        self.assertEqual(self.differences(setup, got, lines), [],
                         "streams above a GOAWAY against the access log\n%s"
                         % setup.diagnostics())

    def test_apache_client_resets_are_aborts_before_the_answer(self):
        if KIND != "apache":
            self.skipTest("mod_http2's handling of a client's reset")
        setup = self.make(workers=2, tls_http2=True, cgid=True)
        # A CGI that answers only after the client gave up on it.
        cgi = os.path.join(setup.server.root, "cgi-bin", "slow.sh")
        with open(cgi, "w") as f:
            f.write("#!/bin/sh\nsleep 2\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate\\n'\n")
        os.chmod(cgi, 0o755)
        setup.start(shim=True)
        self.warm_up(setup)
        sent = {"before": 0, "during": 0}

        def drive(setup):
            for round_ in range(2):
                host = ALPHA if round_ == 0 else BETA
                # Reset before any response byte: the CGI is still asleep.
                conn = H2Connection(setup.server.ssl_port, host)
                slow = [conn.request("/cgi-bin/slow.sh?%d" % i) for i in range(2)]
                self.assertTrue(conn.ping_pong())
                self.assertFalse([f for f in conn.frames() if f[0] == 1 and f[2] in slow],
                                 "a CGI answered before its reset")
                for stream in slow:
                    conn.reset(stream)
                sent["before"] += len(slow)
                # Reset after the answer's head, its body held by a 16-byte window.
                answered = conn.request("/img/a.gif")
                self.assertEqual(conn.wait_ended([answered])[answered], "end")
                conn.goaway_and_close()
                conn = H2Connection(setup.server.ssl_port, host, initial_window=16)
                big = conn.request("/big.bin")
                self.assertTrue(conn.wait_head(big), "no head for /big.bin")
                conn.reset(big)
                sent["during"] += 1
                self.assertTrue(conn.ping_pong())
                conn.goaway_and_close()
            # Apache logs each stream when its handler ends: the CGIs' after their sleep.
            end = time.monotonic() + 30
            while time.monotonic() < end:
                if sum("slow.sh" in line for line in access_lines(setup)) >= sent["before"]:
                    break
                time.sleep(0.2)

        # Apache logs the status its handler set, answered or not; as on HTTP/1 (a connection
        # closed before any response byte), a stream reset before its answer's head is an
        # abort with no status class: nginx logs it 499, which is what the log is read as.
        def our_rules(lines):
            return [LINE.sub(lambda m: m.group(0).replace(
                '" %s ' % m.group("status"), '" 499 ', 1), line) if "/cgi-bin/slow.sh" in line
                else line for line in lines]

        got, lines = self.phase(setup, drive, reading=our_rules)
        slow = [line for line in lines if "/cgi-bin/slow.sh" in line]
        log("Apache's lines for streams reset before their answer:\n  %s" % "\n  ".join(slow))
        log("Apache's lines for /big.bin: %s" % [line for line in lines if "/big.bin" in line])
        self.assertEqual(len(slow), sent["before"], lines)
        as_our_rules = our_rules(lines)
        served, _ = logged(setup.config, as_our_rules)
        log("client resets on %s: sent %d reset before the head, %d during the body; logged %d "
            "requests; counted %d requests, %d aborted (our reading of the log: %d)"
            % (setup.server.row, sent["before"], sent["during"], len(lines),
               got.server.get("requests", 0), got.server.get("aborted", 0),
               served["server"]["aborted"]))
        self.assertEqual(served["server"]["aborted"], sent["before"])
        self.assertEqual(self.differences(setup, got, as_our_rules), [],
                         "client resets against the access log\n%s" % setup.diagnostics())

    def test_responses_are_byte_identical(self):
        setup = self.make_server()
        setup.start(shim=False)
        bare = responses(setup)
        setup.server.stop()
        setup.start(shim=True)
        self.warm_up(setup)
        measured = responses(setup)
        for want, have in zip(bare, measured):
            self.assertEqual(have, want, "%s%s differs with the shim" % want[:2])
        self.assertEqual(len(measured), len(bare))


if __name__ == "__main__":
    e2e_case.main()
