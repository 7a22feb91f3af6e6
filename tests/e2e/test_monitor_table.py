"""test_monitor_table.py -- whose descriptor table the monitor thread uses. In a worker that
one thread serves (Apache prefork, nginx) it has a table of its own with nothing open in it,
so the server's table keeps a single user; in a threaded worker (Apache event) it shares the
server's. Either way the connections the server closes end at once (the client reads the end
of the stream), and the requests are counted exactly as the server's access log has them.
E2E_ROW picks the server."""

import os
import socket
import time

import e2e_case
from e2e_case import Case, log
from client import Connection

MONITOR = "vostrel-monitor"
# Rows whose workers are served by one thread, where the monitor leaves the shared table.
OWN_TABLE_ROWS = ("apache_prefork", "iplanet6")
# Fewer than the workers: a prefork worker holds a keep-alive connection until it ends.
CONNECTIONS = 2


def descriptors(pid, tid):
    """{descriptor: what it refers to} in the table of task `tid` of process `pid`."""
    path = "/proc/%d/task/%d/fd" % (pid, tid)
    out = {}
    for name in os.listdir(path):
        try:
            out[int(name)] = os.readlink(os.path.join(path, name))
        except OSError:
            pass  # closed meanwhile
    return out


def monitor_tasks(pids):
    """{worker pid: monitor thread id} for the workers that run a monitor thread."""
    found = {}
    for pid in pids:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    if f.read().strip() == MONITOR:
                        found[pid] = int(task)
        except OSError:
            pass  # a worker that ended
    return found


def socket_inode(conn):
    """The server side's socket as /proc names it: the client's peer is the server's local."""
    peer = conn.sock.getsockname()
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    ip, port = peer
    local = "%08X:%04X" % (int.from_bytes(socket.inet_aton(ip), "little"), port)
    for row in rows:
        # The server's socket, established: its remote end is the client.
        if row[2] == local and row[3] == "01" and row[9] != "0":
            return "socket:[%s]" % row[9]
    return None


def access_lines(setup):
    """Every request the server logged, its wake-up requests among them (counted too)."""
    try:
        with open(os.path.join(setup.server.root, "logs", "access_log")) as f:
            return f.readlines()
    except OSError:
        return []


class MonitorTableTest(Case):
    def test_monitor_table(self):
        setup = self.make(servers=4, threads=4, request_interval=1)
        setup.start(shim=True)
        own_table = setup.server.row in OWN_TABLE_ROWS
        # Connections held open, so that workers serve them while the tables are read.
        conns = [Connection(setup.server.http_port) for _ in range(CONNECTIONS)]
        for conn in conns:
            self.addCleanup(conn.close)
            self.assertEqual(conn.request("/index.html", host="www.alpha.test").status, 200)
        sent = CONNECTIONS
        sockets = {socket_inode(conn) for conn in conns}
        self.assertNotIn(None, sockets, "the server's sockets are not in /proc/net/tcp")

        deadline = time.monotonic() + 10
        monitors = {}
        while time.monotonic() < deadline and not monitors:
            monitors = monitor_tasks(setup.server.worker_pids())
            time.sleep(0.1)
        self.assertTrue(monitors, "no worker runs a monitor thread\n" + setup.diagnostics())
        seen = set()
        for pid, tid in monitors.items():
            server_table = descriptors(pid, pid)
            monitor_table = descriptors(pid, tid)
            held = sockets & set(server_table.values())
            seen |= held
            log("worker %d: server's table %d descriptors (%d held connections), monitor's %d"
                % (pid, len(server_table), len(held), len(monitor_table)))
            if own_table:
                self.assertEqual(monitor_table, {}, "the monitor holds descriptors of its own")
            else:
                self.assertEqual(monitor_table, server_table, "the monitor's table is another")
        self.assertEqual(seen, sockets, "a held connection is in no worker's table")

        # A close by the server ends the connection at once, in every worker that measured.
        for conn in conns:
            conn.sock.settimeout(5)  # a close that did not end it times the read out
            response = conn.request("/index.html", host="www.alpha.test", close=True)
            self.assertEqual(response.status, 200)
            sent += 1
            self.assertEqual(conn.sock.recv(1), b"", "the server's close did not end it")
        # And the counts are the access log's.
        got = self.settled_requests(setup, sent)
        logged = len(access_lines(setup))
        log("served %d (access log), counted %d" % (logged, got))
        self.assertEqual(got, logged, setup.diagnostics())

    def settled_requests(self, setup, want, tries=5):
        got = None
        for _ in range(tries):
            got = setup.settle().server.get("requests", 0)
            if got >= want:
                break
            time.sleep(1)
        return got


if __name__ == "__main__":
    e2e_case.main()
