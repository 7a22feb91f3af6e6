"""test_agent_away.py -- Debian's stock nginx and apache2 stopped or restarted while their agent
is stopped: what the server counted since the agent's last reading survives its stop, and the
agent on its return adds it to the server's totals once, so that the exported totals (the JSON
API and /metrics) equal the access logs' lines. An agent that stays away while the server
restarts again and again leaves a bounded number of segments behind."""

import http.client
import os
import re
import time

import e2e_case
import ipc
from client import Connection
from e2e_case import Case, log

ALPHA, BETA = "www.alpha.test", "beta.test"
CONFIG = {
    "flush_interval": 1,
    "sites": [{"name": ALPHA, "aliases": ["alpha.test"], "categories": []},
              {"name": BETA, "aliases": ["b.test"], "categories": []}],
}
# Withdrawn runs kept for the agent per server, beside the live one.
KEPT_RUNS = 3


def drive(port, rounds):
    """Requests to both sites and to a host no site takes, some on keep-alive connections."""
    for round_ in range(rounds):
        for host, paths in ((ALPHA, ["/index.html", "/missing.gif"]), (BETA, ["/docs/page.html"]),
                            ("unknown.test", ["/index.html"])):
            conn = Connection(port)
            for i, path in enumerate(paths):
                conn.request(path, host=host, close=(round_ % 2 == 1 and i == len(paths) - 1))
            conn.close()
    return rounds * 4


def logged(server):
    """Lines of all the server's access logs."""
    total = 0
    for path in list(server.site_logs().values()) + [server.default_log]:
        try:
            with open(path) as f:
                total += sum(1 for _ in f)
        except FileNotFoundError:
            pass
    return total


def exported_requests(agent, name):
    """The server's vostrel_server_requests_total on /metrics."""
    connection = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
    try:
        connection.request("GET", "/metrics")
        page = connection.getresponse().read().decode()
    finally:
        connection.close()
    total = None
    for line in page.splitlines():
        match = re.match(r"vostrel_server_requests_total\{(.*)\} (\S+)$", line)
        if match and 'server="%s"' % name in match.group(1):
            total = (total or 0) + float(match.group(2))
    return total


def our_segments(server, agent_dir):
    """Segments that still exist among those the descriptor files, the registration and its
    Left= lines name."""
    shmids = set(ipc.descriptor_shmids(agent_dir).values())
    registration = os.path.join(server.state_dir or os.path.join(server.root, "logs"), ".vostrel")
    try:
        with open(registration) as f:
            for line in f:
                match = re.match(r"(?:Shmid=|Left=)(\d+)", line)
                if match:
                    shmids.add(int(match.group(1)))
    except FileNotFoundError:
        pass
    return {s for s in shmids if ipc.segment_size(s) is not None}


class AgentAwayTest(Case):
    def start(self):
        setup = self.make(config=CONFIG, daemonize=True)
        setup.start()
        self.wait_configured(setup, ALPHA)
        drive(setup.server.http_port, 3)
        return setup

    def stop_agent(self, setup):
        """Stops the agent once it has read everything served so far (its saved totals are
        there, so the servers leave their segment for its return)."""
        got, want = self.settled_total(setup)
        self.assertEqual(got, want, "requests against the access logs\n" + setup.diagnostics())
        setup.agent.stop()
        self.assertTrue(os.path.exists(os.path.join(setup.agent_dir, "data", "totals")))

    def settled_total(self, setup, timeout=40):
        """The server's request total and the access logs' lines once they are equal (or the
        last ones read). Both are read again each time: a worker writes a request's log line
        after its response, so a client may have its answer before the line is there."""
        end = time.monotonic() + timeout
        got = want = None
        while time.monotonic() < end:
            totals = setup.totals()
            got = totals.server.get("requests") if totals else None
            want = logged(setup.server)
            if got == want:
                break
            time.sleep(0.3)
        return got, want

    def restarted(self, setup):
        """Stops and starts the server while the agent is away; answers the segment the
        stopped run left."""
        left = setup.server.registration()
        self.assertTrue(setup.server.stop(), "the server did not stop\n" + setup.diagnostics())
        self.assertIsNotNone(ipc.segment_size(left),
                             "the stopped run's segment is gone\n" + setup.diagnostics())
        setup.server.start()
        end = time.monotonic() + 20
        while setup.server.registration() in (None, left) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertNotEqual(setup.server.registration(), left, "no new run registered")
        return left

    def assertExportedLikeTheLogs(self, setup, what):
        got, want = self.settled_total(setup)
        log("%s: %s counted, %d logged" % (what, got, want))
        self.assertEqual(got, want, "%s: requests against the access logs\n%s"
                         % (what, setup.diagnostics()))
        entry = [e for e in setup.agent.servers_list() if e.get("pid") == setup.pid]
        name = entry[0].get("server")
        self.assertEqual(exported_requests(setup.agent, name), want, "%s: /metrics" % what)

    def test_restart_while_away(self):
        setup = self.start()
        self.stop_agent(setup)
        old_pid = setup.pid
        drive(setup.server.http_port, 5)  # counted while the agent is away
        left = self.restarted(setup)
        drive(setup.server.http_port, 4)  # the new run, before the agent is back
        setup.agent.start()
        setup.pid = setup.wait_server(not_pid=old_pid)
        self.assertExportedLikeTheLogs(setup, "after a restart while the agent was away")
        # Taken once: the segment left for the agent is gone, and a later reading adds nothing.
        self.assertIsNone(ipc.segment_size(left), "the segment left for the agent stays")
        drive(setup.server.http_port, 2)
        self.assertExportedLikeTheLogs(setup, "after more traffic")
        # An agent that restarts again continues the same totals (nothing read twice).
        setup.agent.stop()
        setup.agent.start()
        setup.wait_server()
        self.assertExportedLikeTheLogs(setup, "after the agent's next restart")

    def test_stop_while_away(self):
        setup = self.start()
        self.stop_agent(setup)
        stopped_pid = setup.pid
        drive(setup.server.http_port, 5)
        left = setup.server.registration()
        self.assertTrue(setup.server.stop(), "the server did not stop\n" + setup.diagnostics())
        self.assertIsNotNone(ipc.segment_size(left),
                             "the stopped run's segment is gone\n" + setup.diagnostics())
        setup.agent.start()
        # Listed as withdrawn with its final totals: everything it served.
        got, want = self.settled_total(setup)
        self.assertEqual(got, want, "the stopped server's final totals\n" + setup.diagnostics())
        self.assertIsNone(ipc.segment_size(left), "the segment left for the agent stays")
        # Its next run continues them.
        setup.server.start()
        setup.pid = setup.wait_server(not_pid=stopped_pid)
        setup.agent.wait_config(setup.pid)
        drive(setup.server.http_port, 3)
        self.assertExportedLikeTheLogs(setup, "the next run after a stop while the agent was away")

    def test_long_absence_is_bounded(self):
        setup = self.start()
        self.stop_agent(setup)
        for cycle in range(KEPT_RUNS + 3):
            drive(setup.server.http_port, 1)
            self.restarted(setup)
            segments = our_segments(setup.server, setup.agent_dir)
            log("restart %d: segments %s" % (cycle + 1, sorted(segments)))
            self.assertLessEqual(len(segments), KEPT_RUNS + 1,
                                 "restart %d: segments pile up: %s" % (cycle + 1, segments))
            self.assertLessEqual(len(ipc.descriptor_shmids(setup.agent_dir)), KEPT_RUNS + 1,
                                 "restart %d: descriptor files pile up" % (cycle + 1))
        self.assertEqual(len(our_segments(setup.server, setup.agent_dir)), KEPT_RUNS + 1)
        # The agent's return takes what was kept and leaves the live segment alone.
        setup.agent.start()
        setup.pid = setup.wait_server()
        end = time.monotonic() + 20
        while len(our_segments(setup.server, setup.agent_dir)) > 1 and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(our_segments(setup.server, setup.agent_dir),
                         {setup.server.registration()}, setup.diagnostics())
        # What the runs beyond the kept ones counted is lost, nothing is counted twice.
        totals = setup.totals()
        self.assertLessEqual(totals.server.get("requests", 0), logged(setup.server))


if __name__ == "__main__":
    e2e_case.main()
